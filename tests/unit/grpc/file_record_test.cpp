/*
 * Exercises path handling and record building for gRPC file listings. The path tests are tables of
 * inputs and expected results: normalising separators, testing and removing a token's root,
 * converting tick counts to protobuf timestamps, and composing download addresses. The
 * fixture-based tests then turn in-memory entries into protobuf records, where those pieces meet:
 * the same entry yields a different address or different flags depending on the token, the stored
 * properties record and the disk cache callback in the context it is given.
 */
#include "grpc/file_record.h"

#include <gtest/gtest.h>

#include "quorvalent.pb.h"
#include "support/write_fixture.h"

namespace qv::grpc {
namespace {

// Pins which parts of a path are rewritten. Repeated slashes and "." components collapse, but ".."
// stays, so this normalisation must not be relied on to keep a path inside a folder. A trailing
// slash is dropped from "/a//b/", yet the converted "C:\Users\me\" keeps its one.
TEST(FileRecordPaths, SlashForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"", ""},
      {"/a/b", "/a/b"},
      {"/a//b/", "/a/b"},
      {"\\a\\b", "/a/b"},
      {"C:\\Users\\me\\new", "C:/Users/me/new"},
      {"C:\\Users\\me\\", "C:/Users/me/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/a/../b"},
      {"///", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(slash_form(in), want) << in;
}

// The token-root rule of listings: whole components, exact bytes, a trailing "/" of the root
// ignored; a path outside the root keeps its form (and is not listed by the callers).
TEST(FileRecordPaths, ListedPathsAgainstTheTokenRoot) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
    const char* seen;
  };
  // The root must match whole components, so "/ab/c.txt" is outside "/a" although the strings
  // share a prefix. The root itself is seen as "/", never as an empty path, and both "/" and "" as
  // roots contain everything unchanged.
  const Case cases[] = {
      {"/a/b/c.txt", "/a", true, "/b/c.txt"}, {"/a", "/a", true, "/"},         {"/a/", "/a", true, "/"},
      {"/ab/c.txt", "/a", false, "/ab/c.txt"}, {"/x/y", "/a", false, "/x/y"}, {"/A/b", "/a", false, "/A/b"},
      {"/a/b", "/a/", true, "/b"},             {"/x/y", "/", true, "/x/y"},   {"/x/y", "", true, "/x/y"},
      {"/", "/a", false, "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_is_prefix_or_root(c.path, c.root), c.inside) << c.path << " in " << c.root;
    EXPECT_EQ(path_below_prefix(c.path, c.root), c.seen) << c.path << " in " << c.root;
  }
}

TEST(FileRecordPaths, TimeConversion) {
  struct Case {
    std::uint64_t ticks;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // A tick is 100 ns, and protobuf wants nanos to be non-negative, so times before the epoch round
  // down to the earlier second. Half a second before, 5,000,000 ticks, becomes -1 s plus
  // 500,000,000 ns; a single tick before becomes -1 s plus 999,999,900 ns.
  const std::vector<Case> cases = {
      {kUnixEpochIntervals, 0, 0},
      {kUnixEpochIntervals + 5'000'000, 0, 500'000'000},
      {kUnixEpochIntervals - 5'000'000, -1, 500'000'000},
      {kUnixEpochIntervals - 10'000'000, -1, 0},
      {kUnixEpochIntervals - 1, -1, 999'999'900},
      {kUnixEpochIntervals + 17'000'000'000'000'000ULL, 1'700'000'000, 0},
      {0, -11'644'473'600, 0},
  };
  for (const auto& c : cases) {
    const auto ts = filetime_to_timestamp(FileTime{c.ticks});
    EXPECT_EQ(ts.seconds(), c.seconds) << c.ticks;
    EXPECT_EQ(ts.nanos(), c.nanos) << c.ticks;
  }
}

TEST(FileRecordPaths, DownloadUrlPath) {
  const std::string file = "/Cloud(user)/a b/c.txt";
  // The braces are literal text in the result: the three placeholders are left for the receiver of
  // the record to fill in.
  const std::string prefix = "/static/{SCHEME}/{HOST}/{PREVIEW}/";
  struct Case {
    std::optional<RecordToken> token;
    std::string want;
  };
  // The token's root is removed before encoding, and the slashes that remain inside the path
  // become %2F, so the file is one URL segment. With root "/Cloud(user)" the file "/Cloud(user)/a
  // b/c.txt" shrinks to "a%20b%2Fc.txt", with or without a trailing slash on the root. Root
  // "/Cloud" is only a string prefix, so nothing is removed.
  const std::vector<Case> cases = {
      {std::nullopt, prefix + "Cloud%28user%29%2Fa%20b%2Fc.txt"},
      // A full-access caller's address carries its credential too: the streaming route needs one.
      {RecordToken{"dev", true, "/"}, prefix + "Cloud%28user%29%2Fa%20b%2Fc.txt?token=dev"},
      {RecordToken{"t1", false, "/"}, prefix + "Cloud%28user%29%2Fa%20b%2Fc.txt?token=t1"},
      {RecordToken{"t2", false, "/Cloud(user)"}, prefix + "a%20b%2Fc.txt?token=t2"},
      {RecordToken{"t3", false, "/Cloud(user)/"}, prefix + "a%20b%2Fc.txt?token=t3"},
      // A root the file is not under leaves the path whole.
      {RecordToken{"t4", false, "/Other"}, prefix + "Cloud%28user%29%2Fa%20b%2Fc.txt?token=t4"},
      {RecordToken{"t5", false, "/Cloud"}, prefix + "Cloud%28user%29%2Fa%20b%2Fc.txt?token=t5"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_url_path_for(file, c.token), c.want) << c.want;
  // Leading slashes are dropped while inner ones are escaped, and a non-ASCII character is escaped
  // byte by byte in its UTF-8 form.
  EXPECT_EQ(encode_url_path_part("//x/\xC3\xA9~-_."), "x%2F%C3%A9~-_.");
}

TEST(FileRecordPaths, StripTokenRoot) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/", "/a/b", "/a/b"},   {"/a", "/b/c", "/b/c"}, {"/a", "/ab", "/ab"},
      {"/a", "/a/x", "/x"},    {"/a", "/a", "/"},      {"/a/", "/a/x/y", "/x/y"},
      {"/Cloud(user)", "/Cloud(user)", "/"},
  };
  for (const auto& [root, path, want] : cases) {
    quorvalent::QuorvalentFile f;
    f.set_full_path_name(path);
    // A marker value that must survive: stripping rewrites only the full path and leaves an
    // address already in the record alone.
    f.mutable_download_url_path()->set_download_url_path("keep");
    strip_token_root(f, root);
    EXPECT_EQ(f.full_path_name(), want) << root << " " << path;
    EXPECT_EQ(f.download_url_path().download_url_path(), "keep");
  }
}

class FileRecordBuild : public test::EntryFixture {};

TEST_F(FileRecordBuild, FolderAndFileFields) {
  mem->caps.can_search = true;
  mem->caps.can_add_share_link = true;
  mem->caps.is_cloud_api = true;
  const auto file = mem->entry_of(mem->add(entry_id(*folder), "c.txt", false, test::bytes("hello")));
  // The record's path and address include the folder's name, so the file needs its parent link
  // before it is converted.
  entry_set_parent(*file, folder);
  insert_file_hash(file->cells().hashes, HashType::Md5, "m5");
  insert_file_hash(file->cells().hashes, HashType::Sha1, "s1");

  // An empty context means no token and no disk cache callback, so the address below carries no
  // query.
  const auto d = entry_to_proto_file(folder, {});
  EXPECT_EQ(d.file_type(), quorvalent::Directory);
  EXPECT_TRUE(d.is_directory());
  EXPECT_TRUE(d.is_cloud_directory());
  EXPECT_FALSE(d.has_download_url_path());
  EXPECT_TRUE(d.can_create_encrypted_folder());
  EXPECT_TRUE(d.can_search());
  EXPECT_TRUE(d.can_add_share_link());
  EXPECT_EQ(d.full_path_name(), "/docs");
  EXPECT_EQ(d.cloud_api().name(), "Mem");
  EXPECT_TRUE(d.has_create_time());

  const auto f = entry_to_proto_file(file, {});
  EXPECT_EQ(f.file_type(), quorvalent::File);
  EXPECT_EQ(f.size(), 5u);
  EXPECT_TRUE(f.is_cloud_file());
  // The provider's capabilities are switched on above, yet these flags stay false for a file: they
  // are reported on folders only.
  EXPECT_FALSE(f.can_search());
  EXPECT_FALSE(f.can_add_share_link());
  EXPECT_FALSE(f.can_create_encrypted_folder());
  EXPECT_EQ(f.download_url_path().download_url_path(), "/static/{SCHEME}/{HOST}/{PREVIEW}/docs%2Fc.txt");
  // With the caller's token the record's address, its preview switch filled in, is the one
  // GetDownloadUrlPath gives for the caller's path of the file.
  const std::vector<std::pair<RecordToken, std::string>> callers = {
      {RecordToken{"dev", true, "/"}, "/docs/c.txt"},
      {RecordToken{"api", false, "/docs"}, "/c.txt"},
  };
  for (const auto& [token, client_path] : callers) {
    std::string url = entry_to_proto_file(file, {token, {}}).download_url_path().download_url_path();
    // The 9 is the length of "{PREVIEW}". Filling in "false" matches the second argument of
    // download_url_path below, so the two strings can be compared whole.
    url.replace(url.find("{PREVIEW}"), 9, "false");
    DownloadUrlQuery query;
    query.credential = token.credential;
    EXPECT_EQ(url, download_url_path(client_path, false, query));
    EXPECT_TRUE(url.ends_with("?token=" + token.credential)) << url;
  }
  // Copied into an ordered map because protobuf map iteration has no defined order. The keys are
  // the numeric hash types, 1 for MD5 and 2 for SHA-1.
  const std::map<std::uint32_t, std::string> hashes(f.file_hashes().begin(), f.file_hashes().end());
  EXPECT_EQ(hashes, (std::map<std::uint32_t, std::string>{{1, "m5"}, {2, "s1"}}));
  EXPECT_FALSE(f.has_file_buffer_disk_cache_enabled());
  EXPECT_FALSE(f.has_file_buffer_disk_cache_rules());
}

TEST_F(FileRecordBuild, PropertiesRecordOverridesProvider) {
  mem->caps.can_search = true;
  // A stored record wins even when it holds only defaults: its false hides the provider's true.
  // The second half reverses both values to show that the record, not a combination of the two,
  // decides.
  set_entry_properties(folder->cells().properties, EntryProperties{});
  EXPECT_FALSE(entry_to_proto_file(folder, {}).can_search());
  EntryProperties p;
  p.can_search = true;
  set_entry_properties(folder->cells().properties, p);
  mem->caps.can_search = false;
  EXPECT_TRUE(entry_to_proto_file(folder, {}).can_search());
}

TEST_F(FileRecordBuild, CloudRootIdAndDiskCacheRule) {
  auto top = entry_new_qualified(new_entry("root", "Mem", FileType::Directory, 0), *mem);
  // Sharing the folder's parent places this entry beside "/docs", outside the rule set up below.
  entry_set_parent(*top, entry_parent(*folder));
  const auto file = mem->entry_of(mem->add(entry_id(*folder), "v.mkv", false, test::bytes("x")));
  entry_set_parent(*file, folder);
  RecordContext context;
  std::vector<std::string> asked;
  // The callback answers by path: no value leaves the record's cache fields unset, which is
  // distinct from a cache switched off.
  context.disk_cache_rules = [&](std::string_view path) -> std::optional<DiskCacheFolderSetting> {
    asked.emplace_back(path);
    if (!std::string_view(path).starts_with("/docs")) return std::nullopt;
    DiskCacheFolderSetting rule;
    rule.max_file_size = 9;
    rule.extensions = {"mkv"};
    rule.extension_filter_mode = ExtensionFilterMode::Include;
    return rule;
  };
  const auto root_record = entry_to_proto_file(top, context);
  EXPECT_EQ(root_record.id(), "{Mem-u1}root");
  EXPECT_TRUE(root_record.is_cloud_root());
  EXPECT_FALSE(root_record.has_file_buffer_disk_cache_enabled());

  const auto f = entry_to_proto_file(file, context);
  ASSERT_TRUE(f.has_file_buffer_disk_cache_enabled());
  EXPECT_TRUE(f.file_buffer_disk_cache_enabled());
  // The rule itself has no path set, so the one reported is the path of the file it was asked for.
  EXPECT_EQ(f.file_buffer_disk_cache_rules().path(), "/docs/v.mkv");
  EXPECT_EQ(f.file_buffer_disk_cache_rules().max_file_size(), 9u);
  EXPECT_EQ(f.file_buffer_disk_cache_rules().extension_filter_mode(), quorvalent::Include);
  EXPECT_EQ(f.file_buffer_disk_cache_rules().extensions(0), "mkv");
}

}  // namespace
}  // namespace qv::grpc
