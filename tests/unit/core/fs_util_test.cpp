/*
 * Tests the file helpers against a real temporary folder and the text helpers against literal
 * strings. The file tests look at the disk afterwards, not just at the returned result: mode bits,
 * the number of entries, whether a link is still a link. Failures are checked by the system error
 * code they carry.
 */
#include "core/fs_util.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

#include "core/text.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class FsUtilTest : public ::testing::Test {
 protected:
  // Must stay ahead of dir_: members are initialised in declaration order, and dir_ takes its path
  // from this one.
  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(FsUtilTest, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
  auto path = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(path, "first", 0600));
  // Passes no mode, so the 0600 seen below can come only from the first write.
  ASSERT_TRUE(write_file_atomic(path, "second"));
  EXPECT_EQ(read_file(path).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, which stat keeps in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file keeps its mode";
  // A temporary file left beside the target would raise this count above 1.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(FsUtilTest, AtomicWriteThroughASymlinkKeepsTheLink) {
  fs::create_directories(dir_ / "real");
  auto target = dir_ / "real" / "config.toml";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  fs::create_symlink(target, dir_ / "config.toml");
  ASSERT_TRUE(write_file_atomic(dir_ / "config.toml", "new"));
  // Renaming a new file over the link itself would turn it into a regular file and leave the
  // target with "old"; the two checks catch both effects.
  EXPECT_TRUE(fs::is_symlink(dir_ / "config.toml"));
  EXPECT_EQ(read_file(target).value(), "new");
}

TEST_F(FsUtilTest, AtomicWriteIntoMissingFolderFailsAndKeepsNothing) {
  auto r = write_file_atomic(dir_ / "missing" / "x.toml", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // The missing parent folder is not created; the system's ENOENT is handed on.
  EXPECT_EQ(r.error().os_code(), ENOENT);
}

TEST_F(FsUtilTest, ReadMissingFileReportsEnoent) {
  auto r = read_file(dir_ / "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ENOENT);
}

TEST_F(FsUtilTest, CreateDirsMakesParentsWithMode) {
  auto p = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(p, 0700));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder that already exists counts as success, so callers need not check first.
  EXPECT_TRUE(create_dirs(p));
}

TEST(TextTest, Utf8ValidationAndRepair) {
  EXPECT_TRUE(is_valid_utf8("abc 中文 ↳"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
  // one. The bad byte becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(to_lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_lossy_utf8("a\xe4\xb8"), "a\xEF\xBF\xBD");  // truncated sequence: one replacement
}

TEST(TextTest, UnicodeWhitespaceSplitAndTrim) {
  // U+3000 separates words like a plain space, and runs of whitespace yield no empty pieces.
  EXPECT_EQ(split_unicode_whitespace("  prog   /a b \u3000c "),
            (std::vector<std::string>{"prog", "/a", "b", "c"}));
  EXPECT_TRUE(split_unicode_whitespace(" \t\n ").empty());
  EXPECT_EQ(trim_unicode_whitespace("\u00a0 x y \u2003"), "x y");
  EXPECT_EQ(trim_start_unicode_whitespace("  x "), "x ");
}

}  // namespace
}  // namespace qv
