/*
 * Checks the names proposed for local folder accounts, and the mapping between a mount point as
 * requested and its place below an optional local root.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "grpc/account_handlers.h"
#include "grpc/mount_handlers.h"

namespace qv::grpc {
namespace {

TEST(LocalFolderNames, BaseName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/Photos", "Photos"}, {"/srv/Photos/", "Photos"}, {"D:\\Photos", "Photos"},
      {"E:\\", "E"},             {"/", "root"},              {"", "root"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(local_folder_base_name(path), want) << path;
}

TEST(LocalFolderNames, SuffixesAppendToTheCurrentName) {
  std::string name = "Docs";
  std::vector<std::string> tried = {name};
  // Each candidate becomes the input of the next round, so the suffixes pile up instead of
  // replacing one another.
  for (int counter = 1; counter <= 3; ++counter) tried.push_back(name = next_free_name_candidate(name, counter));
  EXPECT_EQ(tried, (std::vector<std::string>{"Docs", "Docs (1)", "Docs (1) (2)", "Docs (1) (2) (3)"}));
}

TEST(MountPointForms, UnderTheLocalRoot) {
  struct Case {
    std::optional<std::string> root;
    std::string requested, internal;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/mnt/x", "/mnt/x"},
      {std::string("/data"), "/x", "/data/x"},
      {std::string("/data"), "//x", "/data/x"},
      {std::string("/data"), "x", "/data/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal_mount_point(c.requested, c.root), c.internal) << c.requested;
    // With a root, leading slashes are reduced to one, so the way back is not exact: "//x" is
    // stored as "/data/x" and comes out as "/x". Without a root the text passes through unchanged.
    const std::string external =
        c.root ? fmt::format("/{}", c.requested.substr(c.requested.find_first_not_of('/'))) : c.requested;
    EXPECT_EQ(external_mount_point(c.internal, c.root), external);
  }
  // A path outside the root has no prefix to strip and is returned as it is.
  EXPECT_EQ(external_mount_point("/elsewhere", std::string("/data")), "/elsewhere");
  EXPECT_EQ(external_mount_point("/data", std::string("/data")), "");
}

}  // namespace
}  // namespace qv::grpc
