// The user-name mask and the log-folder listing the runtime handlers reply with.
#include "grpc/runtime_handlers.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace stdfs = std::filesystem;

TEST(RuntimeHandlers, MaskedUserName) {
  struct Case {
    std::string name, want;
  };
  // Eight bytes or fewer come back whole; "123456789" has nine, so its first and last four stay
  // around the stars. In "abcé12345" a four-byte head would split "é", so the head shrinks to
  // "abc".
  const std::vector<Case> cases = {
      {"", ""},
      {"12345678", "12345678"},
      {"123456789", "1234***6789"},
      {"user@example.com", "user***.com"},
      // Cuts move to whole characters: "é" is two bytes.
      {"abcé12345", "abc***2345"},
      {"12345abcé", "1234***bcé"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(masked_user_name(c.name), c.want) << c.name;
    EXPECT_TRUE(is_valid_utf8(masked_user_name(c.name))) << c.name;
  }
}

TEST(RuntimeHandlers, LogFilesNewestFirstWithoutEmptyFilesFoldersOrLinks) {
  test::TempDir dir;
  // The temporary stream closes at the end of its statement, before utimensat runs, so flushing
  // the text can't overwrite the chosen time.
  auto write = [&](const char* name, const char* text, std::time_t mtime) {
    std::ofstream(dir.path() / name) << text;
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (dir.path() / name).c_str(), times, 0);
  };
  // Expected order matches neither creation, name nor size order, so it can come from the times
  // alone. The empty file has the newest time and would lead the list if it were kept.
  write("old.log", "o", 1000);
  write("new.log", "nn", 3000);
  write("middle.log", "mmm", 2000);
  write("empty.log", "", 4000);
  stdfs::create_directory(dir.path() / "folder.log");
  stdfs::create_symlink(dir.path() / "new.log", dir.path() / "link.log");
  const std::vector<LogFileRow> rows = list_log_files(dir.path());
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const LogFileRow& r : rows) got.emplace_back(r.name, r.size);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"new.log", 2}, {"middle.log", 3}, {"old.log", 1}}));
  // A folder that does not exist gives an empty list.
  EXPECT_TRUE(list_log_files(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace qv::grpc
