/*
 * Checks that the SHA-1 of a byte range covers what a read of that range returns, with a real file
 * behind a local provider that is found through the provider lookup.
 */
#include "transfers/entry_digest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "api/localfs/apilocalfile.h"
#include "api/provider_registry.h"
#include "crypt/stored_cipher.h"
#include "support/test_support.h"

namespace qv {
namespace {

TEST(EntryDigest, HashesTheBytesTheReadReturns) {
  test::TempDir dir;
  std::string content(100, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir.path() / "f", std::ios::binary) << content;
  auto api = std::make_shared<LocalFsAPI>(dir.path().string());
  auto table = std::make_shared<ProviderTable>();
  table->add(api);
  set_provider_lookup(table);
  EntryAttr a;
  a.id = (dir.path() / "f").string();
  a.name = "f";
  a.filetype = FileType::RegularFile;
  a.size = content.size();
  EntryHandle entry = entry_new(a, *api);
  // The file has 100 bytes, so asking for 20 from offset 90 yields 10, and the digest covers just
  // those.
  auto tail = test::run_sync(sha1_hex_of_entry_range(entry, 90, 20));
  ASSERT_TRUE(tail) << tail.error().message();
  EXPECT_EQ(*tail, sha1_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()) + 90, 10)));
  EXPECT_EQ(test::run_sync(sha1_hex_of_entry_range(entry, 0, 0)).value(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // A read that fails is the digest's failure.
  LocalFsAPI unregistered(dir.path().string() + "/elsewhere");
  EXPECT_FALSE(test::run_sync(sha1_hex_of_entry_range(entry_new(a, unregistered), 0, 10)));
  // The lookup outlives this test, so it is cleared for later ones.
  set_provider_lookup(nullptr);
}

}  // namespace
}  // namespace qv
