/*
 * Checks how a key file is created, reused, raced for and refused, and how text sealed with its
 * key opens again or fails to. Each test works in its own temporary directory and goes through
 * load_or_create_local_key, which returns the key stored at a path or makes one there. The sealing
 * test makes two key files, so it can show that a text sealed under one key does not open under
 * the other.
 */
#include "crypt/local_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "core/fs_util.h"
#include "support/test_support.h"

namespace qv {
namespace {

mode_t file_mode(const std::filesystem::path& p) {
  // Zeroed first, so that a file that is missing gives mode 0, which fails the comparison with
  // 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(LocalKey, CreatedOncePrivateAndReused) {
  test::TempDir dir;
  // Nothing here creates "sub", so the call has to make the parent folder as well.
  const auto file = dir.path() / "sub" / "credentials.key";
  auto first = load_or_create_local_key(file);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(file_mode(file), 0600u);
  auto again = load_or_create_local_key(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
}

TEST(LocalKey, ConcurrentCreatorsAgreeOnOneKey) {
  test::TempDir dir;
  const auto file = dir.path() / "credentials.key";
  std::vector<LocalKey> keys(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Each thread writes its own element of a vector that is already at full size, so no lock is
    // needed.
    threads.emplace_back([&, i] { keys[i] = load_or_create_local_key(file).value(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys.front());
  EXPECT_EQ(load_or_create_local_key(file).value(), keys.front());
}

TEST(LocalKey, AFileOfTheWrongSizeIsRefusedAndKept) {
  test::TempDir dir;
  const auto file = dir.path() / "credentials.key";
  ASSERT_TRUE(write_file_atomic(file, "short", 0600));
  auto key = load_or_create_local_key(file);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), ErrorKind::InvalidData);
  // Overwriting the file with a new key would make texts sealed under the old one unreadable.
  EXPECT_EQ(read_file(file).value(), "short");
}

TEST(LocalKey, SealedTextsOpenOnlyWithTheirKeyAndUndamaged) {
  test::TempDir dir;
  const LocalKey key = load_or_create_local_key(dir.path() / "a.key").value();
  const LocalKey other = load_or_create_local_key(dir.path() / "b.key").value();
  const auto sealed = seal_text(key, "proxy secret").value();
  EXPECT_EQ(sealed.find("proxy secret"), std::string::npos);
  EXPECT_EQ(open_sealed_text(key, sealed).value(), "proxy secret");
  EXPECT_NE(seal_text(key, "proxy secret").value(), sealed);  // a fresh nonce each time
  EXPECT_FALSE(open_sealed_text(other, sealed));
  std::string damaged = sealed;
  // Picks a letter that differs from the present one, so the text surely changes yet stays in the
  // base64 alphabet.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(open_sealed_text(key, damaged));
  EXPECT_FALSE(open_sealed_text(key, "not base64 at all"));
  EXPECT_FALSE(open_sealed_text(key, "QUJD"));  // shorter than nonce and tag
  EXPECT_EQ(seal_text(key, "").value(), "");
  EXPECT_EQ(open_sealed_text(key, "").value(), "");
}

}  // namespace
}  // namespace qv
