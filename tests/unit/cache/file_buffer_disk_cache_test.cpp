/*
 * Checks the byte layout of disk cache files, the keys and paths they are stored under, and the
 * import of a freshly uploaded local file into the cache. The format tests build files with
 * cache_file_bytes() and feed them to the reader through a descriptor. The import tests go through
 * a fixture that installs an in-memory index as the current cache, makes an entry with a matching
 * local file, runs the import to its end, and then looks at both the file on disk and the index.
 * The cache must be installed before an import and removed afterwards, because the import finds it
 * through that installed pointer. uploaded() must run before import() or attach(), since both work
 * on the path it stores last.
 */
#include "cache/file_buffer_disk_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "api/localfs/apilocalfile.h"
#include "entry/local_tmp_file.h"
#include "support/memory_provider.h"
#include "support/test_support.h"
#include "entry/upload_complete.h"
#include "support/prerequisite.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::run_sync;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes read_all(const fs::path& p) {
  return test::file_content<Bytes>(p);
}

// Parent folders are created first because cache paths lie two levels below the root. An existing
// file is truncated, so a shorter content leaves no tail of the earlier one.
void write_all(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A cache file as the cache writes it: header, content at 64, then the range records.
Bytes cache_file_bytes(std::uint64_t size, const Bytes& content, const std::vector<CacheRange>& ranges,
                       std::uint32_t version = kCacheFileVersion, std::string_view magic = kCacheFileMagic) {
  // The header is encoded properly first and then patched, so a case can carry a wrong magic or
  // version while its size and range count stay right.
  auto header = encode_cache_header(size, static_cast<std::uint32_t>(ranges.size()));
  std::copy(magic.begin(), magic.end(), header.begin());
  // Only the low byte of the version is replaced; the other three keep what the encoder wrote, so
  // this serves for versions below 256.
  header[8] = static_cast<std::uint8_t>(version);
  // Zero-filled to the full size: content shorter than size leaves a gap of zeros, as a partly
  // cached file needs, and longer content is cut. With size 10 and two ranges the result is 64 +
  // 10 + 2 * 16 = 106 bytes.
  Bytes out(64 + size);
  std::copy(header.begin(), header.end(), out.begin());
  std::copy_n(content.begin(), std::min<std::uint64_t>(content.size(), size), out.begin() + 64);
  for (const auto& r : ranges) {
    const auto rec = encode_cache_range(r);
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

// ---- format ------------------------------------------------------------------------------

TEST(DiskCacheFormat, HeaderBytesAreLittleEndianWithSizeAtOffsetTwelve) {
  // Every byte of both numbers differs, so a swapped byte or a shifted field shows up in the
  // comparison.
  const auto h = encode_cache_header(0x0102030405060708ULL, 0x0A0B0C0DU);
  const std::vector<std::uint8_t> expect_start = {'Q', 'V', 'F', 'C', 'A', 'C', 'H', 'E',
                                                  2, 0, 0, 0,
                                                  0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                                  0x0D, 0x0C, 0x0B, 0x0A};
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.begin() + 24), expect_start);
  EXPECT_TRUE(std::all_of(h.begin() + 24, h.end(), [](std::uint8_t b) { return b == 0; }));
  const auto back = decode_cache_header(h.data(), h.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->file_size, 0x0102030405060708ULL);
  EXPECT_EQ(back->range_count, 0x0A0B0C0DU);
  // A record is two 8-byte little-endian numbers, start then end: the low byte 0x33 of 0x2233
  // lands at offset 8 and 0x22 at offset 9.
  const auto r = encode_cache_range({0x11, 0x2233});
  EXPECT_EQ(r[0], 0x11);
  EXPECT_EQ(r[8], 0x33);
  EXPECT_EQ(r[9], 0x22);
  EXPECT_EQ(decode_cache_range(r.data()), (CacheRange{0x11, 0x2233}));
}

// One file image and what the reader must make of it. expected_size is the size the caller asks
// for, which some cases set apart from the size stored in the header.
struct RangeCase {
  const char* what;
  Bytes file;
  std::uint64_t expected_size;
  // nullopt means the file was refused; an empty vector means a valid file that holds no ranges
  // yet.
  std::optional<std::vector<CacheRange>> ranges;
};

TEST(DiskCacheFormat, ReadingTheRangeTable) {
  const Bytes content = bytes_of("0123456789");
  const std::vector<CacheRange> two{{0, 4}, {6, 10}};
  Bytes cut = cache_file_bytes(10, content, two);
  // 106 bytes become 103, so 13 of the second record's 16 bytes remain and only the first record
  // can be read.
  cut.resize(cut.size() - 3);  // the second record is short
  Bytes counted_more = cache_file_bytes(10, content, two);
  // Offset 20 is the low byte of the range count, which follows the 8-byte size at offset 12.
  counted_more[20] = 5;  // five records announced, two stored
  const std::vector<RangeCase> cases = {
      {"two records", cache_file_bytes(10, content, two), 10, two},
      {"no records", cache_file_bytes(10, content, {}), 10, std::vector<CacheRange>{}},
      {"size one byte larger", cache_file_bytes(10, content, two), 11, std::nullopt},
      {"size one byte smaller", cache_file_bytes(10, content, two), 9, std::nullopt},
      {"wrong magic", cache_file_bytes(10, content, two, 2, "QVFCACHF"), 10, std::nullopt},
      {"wrong version", cache_file_bytes(10, content, two, 1), 10, std::nullopt},
      {"shorter than a header", Bytes(63, 0), 0, std::nullopt},
      {"table cut short", cut, 10, std::vector<CacheRange>{{0, 4}}},
      {"fewer records than counted", counted_more, 10, two},
      // A torn or foreign table claims nothing rather than bytes that are not there.
      {"empty record", cache_file_bytes(10, content, {{3, 3}}), 10, std::nullopt},
      {"records out of order", cache_file_bytes(10, content, {{6, 8}, {0, 4}}), 10, std::nullopt},
      {"touching records", cache_file_bytes(10, content, {{0, 4}, {4, 8}}), 10, std::nullopt},
      {"overlapping records", cache_file_bytes(10, content, {{0, 5}, {4, 8}}), 10, std::nullopt},
      {"record past the file", cache_file_bytes(10, content, {{0, 99}}), 10, std::nullopt},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    // One path serves all cases, since write_all() truncates what the previous case left.
    const auto path = dir.path() / "f.cache";
    write_all(path, c.file);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The descriptor stays with the caller, which closes it after the read.
    EXPECT_EQ(read_cache_file_ranges(fd, c.expected_size), c.ranges) << c.what;
    ::close(fd);
  }
}

TEST(DiskCacheFormat, DiskUsageFallsBackWhenTheFileCannotBeQueried) {
  test::TempDir dir;
  // The second argument is the answer given when the file cannot be queried, here because it does
  // not exist.
  EXPECT_EQ(file_disk_usage((dir.path() / "missing").string(), 77), 77u);
  write_all(dir.path() / "f", Bytes(10000, 1));
  // The fallback of 1 is far below 10000, so it cannot be mistaken for a measured result. The
  // measured usage comes in whole 512-byte units.
  const auto usage = file_disk_usage((dir.path() / "f").string(), 1);
  EXPECT_GE(usage, 10000u);
  EXPECT_EQ(usage % 512, 0u);
}

// ---- naming ------------------------------------------------------------------------------

TEST(DiskCacheNaming, IdentityTextKeyAndPath) {
  // The hash kind is set but the hash is not, so the kind must leave no trace in the text.
  CacheIdentity id{"Mem", "f1", std::nullopt, HashType::Md5, 10, true, FileTime{77}};
  // Without a hash the name carries the size and write time: a changed file gets a new name.
  EXPECT_EQ(cache_identity_text(id), "Mem_f1_10_77");
  auto changed = id;
  changed.size = 11;
  EXPECT_NE(cache_identity_text(changed), cache_identity_text(id));
  changed = id;
  changed.write_time = FileTime{78};
  EXPECT_NE(cache_identity_text(changed), cache_identity_text(id));
  // With a hash the text is kind, hash and size alone. Provider, file id and write time drop out,
  // so entries with the same hash and size share one cache file.
  const std::vector<std::pair<HashType, std::string>> kinds = {
      {HashType::Md5, "md5_abc_10"}, {HashType::Sha1, "sha1_abc_10"}, {HashType::PikPakSha1, "pikpaksha1_abc_10"}};
  for (const auto& [kind, text] : kinds) {
    id.hash = "abc";
    id.hash_kind = kind;
    EXPECT_EQ(cache_identity_text(id), text);
  }
  // SHA-256 of "abc".
  EXPECT_EQ(disk_cache_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Text that already is 64 hex digits serves as the key unchanged, with its mixed case kept. One
  // non-hex character or a 65th digit sends it through SHA-256 instead.
  const std::string hex64 = "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  EXPECT_EQ(disk_cache_key(hex64), hex64);
  const std::string not_hex = "g" + hex64.substr(1);
  EXPECT_NE(disk_cache_key(not_hex), not_hex);
  EXPECT_EQ(disk_cache_key(not_hex).size(), 64u);
  EXPECT_NE(disk_cache_key(hex64 + "0"), hex64 + "0");
  // The first two pairs of key characters become folder levels, and a trailing slash on the root
  // must not be doubled.
  EXPECT_EQ(disk_cache_path("/c/root", "ba7816bf"), "/c/root/ba/78/ba7816bf.cache");
  EXPECT_EQ(disk_cache_path("/c/root/", "ba7816bf"), "/c/root/ba/78/ba7816bf.cache");
}

TEST(DiskCacheNaming, IdentityTakesSha1ThenMd5ThenPikPakSha1) {
  test::MemoryProvider provider;
  // Hashes are added from the lowest rank to the highest, so each step shows the new one
  // displacing those already present. Adding SHA-1 first would hide the other two.
  auto e = entry_new(new_entry("f1", "a.bin", FileType::RegularFile, 42), provider);
  auto id = cache_identity_of(*e, false);
  EXPECT_EQ(id.provider_name, "Mem");
  EXPECT_EQ(id.file_id, "f1");
  EXPECT_EQ(id.size, 42u);
  EXPECT_FALSE(id.allowed);
  EXPECT_FALSE(id.hash);
  insert_file_hash(e->cells().hashes, HashType::PikPakSha1, "p");
  EXPECT_EQ(cache_identity_text(cache_identity_of(*e, true)), "pikpaksha1_p_42");
  insert_file_hash(e->cells().hashes, HashType::Md5, "m");
  EXPECT_EQ(cache_identity_text(cache_identity_of(*e, true)), "md5_m_42");
  insert_file_hash(e->cells().hashes, HashType::Sha1, "s");
  EXPECT_EQ(cache_identity_text(cache_identity_of(*e, true)), "sha1_s_42");
}

// ---- import ------------------------------------------------------------------------------

// A cache store kept in memory: an index with its running total, the byte limit, and an
// eviction that drops the oldest records with their files.
class MemoryDiskCache : public FileBufferDiskCache {
 public:
  // What index_insert() was given for one key, plus stamp, a number that grows with each insertion
  // and lets evict() find the oldest.
  struct Record {
    std::uint64_t size = 0;
    std::vector<CacheRange> ranges;
    std::uint64_t usage = 0;
    std::uint64_t stamp = 0;
  };
  std::string root;
  // Zero means no limit.
  std::uint64_t limit = 0;
  // Copied into the identity by rules_allow(); false stands for folder rules that refuse the file.
  bool allowed = true;
  std::map<std::string, Record> index;
  // Sum of the usage values that index_insert() added and evict() took away. Tests that clear
  // index directly leave it standing, which does not matter while limit is 0, because evict() then
  // skips its loop.
  std::uint64_t total = 0;
  std::uint64_t counter = 0;
  // Keys passed to begin_import(), in call order. An empty list proves that an import ended before
  // it started to write.
  std::vector<std::string> removed_channels;
  std::vector<std::string> ended_imports;
  int evictions = 0;
  std::vector<std::string> evicted;

  CacheIdentity rules_allow(const Entry& entry) const override { return cache_identity_of(entry, allowed); }
  DiskCacheSettings settings() const override { return {root, limit}; }
  // nullopt marks an unknown key, as distinct from a known key with no ranges.
  std::optional<std::vector<CacheRange>> index_ranges(const std::string& key) const override {
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    return it->second.ranges;
  }
  void index_insert(const std::string& key, std::uint64_t size, std::vector<CacheRange> ranges,
                    std::uint64_t usage) override {
    // A key inserted again replaces its record, so its old usage has to leave the total first or
    // it would be counted twice.
    if (auto it = index.find(key); it != index.end()) total -= it->second.usage;
    index[key] = Record{size, std::move(ranges), usage, ++counter};
    total += usage;
  }
  boost::asio::awaitable<void> begin_import(const std::string& key) override {
    removed_channels.push_back(key);
    co_return;
  }
  void end_import(const std::string& key) override { ended_imports.push_back(key); }
  // Counts each call, even one that finds nothing to drop. With a limit of 10000 and two files
  // using 8192 bytes each, the total of 16384 drops to 8192 after one round and the loop stops.
  void evict() override {
    ++evictions;
    // The emptiness check guards the dereference of begin() below.
    while (limit != 0 && total > limit && !index.empty()) {
      auto oldest = index.begin();
      for (auto it = index.begin(); it != index.end(); ++it) {
        if (it->second.stamp < oldest->second.stamp) oldest = it;
      }
      total -= oldest->second.usage;
      // The error code overload keeps a file that is already gone from throwing.
      std::error_code ec;
      fs::remove(disk_cache_path(root, oldest->first), ec);
      evicted.push_back(oldest->first);
      // Erased last, because the steps above still read the key and usage through this iterator.
      index.erase(oldest);
    }
  }
};

// Gives each test a new store and temporary folder, and helpers that derive the expected key and
// path through the cache's own naming functions.
class DiskCacheImport : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = std::make_shared<MemoryDiskCache>();
    // The folder is only named here, not created, so a test can tell from its existence whether an
    // import wrote anything.
    cache->root = (dir.path() / "cache").string();
    set_file_buffer_disk_cache(cache);
  }
  // The store is installed outside the fixture, so it would stay in place for the next test if it
  // were not taken out here.
  void TearDown() override { set_file_buffer_disk_cache(nullptr); }

  // An uploaded file of the account and its local temporary file holding content.
  std::shared_ptr<Entry> uploaded(const Bytes& content, std::uint64_t entry_size, const std::string& id = "f1") {
    local_path = (dir.path() / ("tmp-" + id)).string();
    write_all(local_path, content);
    return entry_new(new_entry(id, "a.bin", FileType::RegularFile, entry_size), provider);
  }
  // Worked out from the entry's current state, so a hash added later changes the key.
  std::string key_of(const Entry& e) { return disk_cache_key(cache_identity_text(cache_identity_of(e, true))); }
  std::string cache_path_of(const Entry& e) { return disk_cache_path(cache->root, key_of(e)); }
  Result<void> import(EntryHandle e) { return run_sync(import_file_to_disk_cache(e, local_path)); }
  // Attaches a temporary-file record to the entry.
  void attach(const std::shared_ptr<Entry>& e, std::vector<ByteRange> ranges, bool with_source, bool complete) {
    auto record = std::make_shared<LocalTmpFile>();
    // Loads the file that the last uploaded() call wrote.
    auto local = run_sync(local_fs_root_api_handle()->load_tmp_local_file(local_path));
    // A failed ASSERT leaves only this helper, not the test that called it; the entry then has no
    // record attached.
    ASSERT_TRUE(local) << local.error().message();
    record->local = *local;
    record->written_ranges.set(std::move(ranges));
    // A source marks the temporary file as lying over an existing cloud file, where unwritten
    // parts are not in the local copy.
    if (with_source) record->source = entry_clone(*e);
    record->complete = complete;
    // Set last, when the record is already filled in.
    e->cells().local_entry.set(record);
  }

  // Declared first and so destroyed last: the folder outlives the other members.
  test::TempDir dir;
  test::MemoryProvider provider;
  std::shared_ptr<MemoryDiskCache> cache;
  std::string local_path;
};

// 64 header bytes, 10 of content and one 16-byte range record make 90.
TEST_F(DiskCacheImport, TenByteFileGivesNinetyByteCacheFile) {
  const Bytes content = bytes_of("abcdefghij");
  auto e = uploaded(content, 10);
  ASSERT_TRUE(import(e));
  const auto stored = read_all(cache_path_of(*e));
  ASSERT_EQ(stored.size(), 90u);
  // Magic, version 2, size 10 as eight bytes, then a count of one range as four bytes.
  const Bytes header = {'Q', 'V', 'F', 'C', 'A', 'C', 'H', 'E', 2, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 24), header);
  EXPECT_EQ(Bytes(stored.begin() + 24, stored.begin() + 64), Bytes(40, 0));
  EXPECT_EQ(Bytes(stored.begin() + 64, stored.begin() + 74), content);
  // Start 0 and end 10: the end is exclusive, so it equals the file size.
  const Bytes range = {0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(stored.begin() + 74, stored.end()), range);
  // The name comes from the key; the index holds the whole range with the file's usage.
  const auto key = key_of(*e);
  EXPECT_EQ(fs::path(cache_path_of(*e)).parent_path(), fs::path(cache->root) / key.substr(0, 2) / key.substr(2, 2));
  ASSERT_EQ(cache->index.count(key), 1u);
  EXPECT_EQ(cache->index[key].ranges, (std::vector<CacheRange>{{0, 10}}));
  EXPECT_EQ(cache->index[key].size, 10u);
  // The index holds the space the file takes on disk, not its length of 90.
  EXPECT_EQ(cache->index[key].usage, file_disk_usage(cache_path_of(*e), 0));
  // The key is announced once before writing and released once afterwards.
  EXPECT_EQ(cache->removed_channels, std::vector<std::string>{key});
  EXPECT_EQ(cache->ended_imports, std::vector<std::string>{key});
  // No limit: nothing is evicted.
  EXPECT_EQ(cache->evictions, 0);
}

TEST_F(DiskCacheImport, ContentLargerThanOneChunkIsCopiedWhole) {
  // 524411 bytes: two full pieces of 262144 and a short one of 123, so both the loop and its
  // remainder are covered.
  Bytes content(262144 * 2 + 123);
  // i * 7 alone would repeat every 256 bytes and look the same at each piece's start. Adding i /
  // 251 shifts it: byte 0 is 0, while byte 262144 is 1044 mod 256 = 20, so a piece copied to the
  // wrong place shows.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  auto e = uploaded(content, content.size());
  ASSERT_TRUE(import(e));
  const auto stored = read_all(cache_path_of(*e));
  ASSERT_EQ(stored.size(), 64 + content.size() + 16);
  EXPECT_EQ(Bytes(stored.begin() + 64, stored.begin() + 64 + static_cast<std::ptrdiff_t>(content.size())), content);
}

TEST_F(DiskCacheImport, FilesThatAreNotTakenLeaveTheCacheAlone) {
  struct Case {
    const char* what;
    Bytes content;
    std::uint64_t entry_size;
    bool allowed;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"empty file", {}, 0, true, 0},
      {"folder rules refuse", bytes_of("abcdefghij"), 10, false, 0},
      {"size differs from the entry's", bytes_of("abcdefghij"), 11, true, 0},
      {"larger than the limit", bytes_of("abcdefghij"), 10, true, 9},
  };
  for (const auto& c : cases) {
    cache->allowed = c.allowed;
    cache->limit = c.limit;
    auto e = uploaded(c.content, c.entry_size);
    // A file that is not taken counts as success, not as an error, since the upload itself has
    // already worked.
    EXPECT_TRUE(import(e)) << c.what;
    EXPECT_TRUE(cache->index.empty()) << c.what;
    // Not even the root folder may appear. As no case changes the store, nothing has to be reset
    // between them.
    EXPECT_FALSE(fs::exists(cache->root)) << c.what;
  }
  // A local file that cannot be read is skipped too.
  auto e = uploaded(bytes_of("abc"), 3);
  // Changed after uploaded(), which would otherwise overwrite it. The last case left allowed at
  // true and a limit of 9, above the 3 bytes here, so only the missing file can stop this import.
  local_path = (dir.path() / "missing").string();
  EXPECT_TRUE(import(e));
  EXPECT_TRUE(cache->index.empty());
}

// The local file has 3 bytes and the entry says 0, yet the import goes ahead and uses the local
// length: 64 + 3 + 16 = 83 bytes.
TEST_F(DiskCacheImport, EntrySizeZeroIsNotCompared) {
  auto e = uploaded(bytes_of("abc"), 0);
  ASSERT_TRUE(import(e));
  EXPECT_EQ(read_all(cache_path_of(*e)).size(), 64u + 3 + 16);
}

TEST_F(DiskCacheImport, WithoutAnInstalledCacheNothingIsCached) {
  // Only the installed pointer is cleared; the fixture still holds the store, so its root can be
  // checked below.
  set_file_buffer_disk_cache(nullptr);
  auto e = uploaded(bytes_of("abc"), 3);
  EXPECT_TRUE(import(e));
  EXPECT_FALSE(fs::exists(cache->root));
}

TEST_F(DiskCacheImport, NonZeroLimitEvictsOlderFilesAfterTheImport) {
  // One file of 6000 bytes fits below this limit and two do not. The ids differ because entries
  // without a hash get their key from the id.
  cache->limit = 10000;
  // An older file already in the cache.
  auto old_entry = uploaded(Bytes(6000, 'o'), 6000, "old");
  ASSERT_TRUE(import(old_entry));
  const auto old_path = cache_path_of(*old_entry);
  ASSERT_TRUE(fs::exists(old_path));
  // Eviction runs after every import under a limit, even when the total is still below it.
  EXPECT_EQ(cache->evictions, 1);
  EXPECT_TRUE(cache->evicted.empty());

  auto e = uploaded(Bytes(6000, 'n'), 6000, "new");
  ASSERT_TRUE(import(e));
  EXPECT_EQ(cache->evictions, 2);
  EXPECT_EQ(cache->evicted, std::vector<std::string>{key_of(*old_entry)});
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_TRUE(fs::exists(cache_path_of(*e)));
  // The evicted file's usage has left the total, and only the new file's remains.
  EXPECT_EQ(cache->total, cache->index[key_of(*e)].usage);
}

TEST_F(DiskCacheImport, KeyHeldWholeIsSkippedAndKeyHeldPartlyIsRewritten) {
  auto e = uploaded(bytes_of("abcdefghij"), 10);
  const auto key = key_of(*e);
  // Only the index knows the key; no file is written, so a file at the path afterwards would prove
  // a copy was made.
  cache->index_insert(key, 10, {{0, 10}}, 4096);
  ASSERT_TRUE(import(e));
  EXPECT_FALSE(fs::exists(cache_path_of(*e)));
  EXPECT_TRUE(cache->removed_channels.empty());
  EXPECT_EQ(cache->index[key].usage, 4096u);

  // Held with a part only, and its cache file holds that part.
  cache->index_insert(key, 10, {{0, 4}}, 4096);
  // Content "abcd" with size 10 leaves six zero bytes that the import must fill.
  write_all(cache_path_of(*e), cache_file_bytes(10, bytes_of("abcd"), {{0, 4}}));
  ASSERT_TRUE(import(e));
  const auto stored = read_all(cache_path_of(*e));
  // The whole image is compared, so the old record for bytes 0 to 4 must be gone and not merely
  // followed by a new one.
  EXPECT_EQ(stored, cache_file_bytes(10, bytes_of("abcdefghij"), {{0, 10}}));
  EXPECT_EQ(cache->index[key].ranges, (std::vector<CacheRange>{{0, 10}}));
  // A single entry: the first import was skipped before it announced the key, the second was not.
  EXPECT_EQ(cache->removed_channels, std::vector<std::string>{key});
}

TEST_F(DiskCacheImport, ExistingCompleteCacheFileIsAdoptedWithoutCopying) {
  auto e = uploaded(bytes_of("abcdefghij"), 10);
  const auto key = key_of(*e);
  // The stored content differs from the local file, so a copy would show.
  const Bytes existing = cache_file_bytes(10, bytes_of("ZZZZZZZZZZ"), {{0, 10}});
  write_all(cache_path_of(*e), existing);
  // The index is empty, so the decision rests on the file's header and ranges. Its content is not
  // compared with the local file.
  ASSERT_TRUE(import(e));
  EXPECT_EQ(read_all(cache_path_of(*e)), existing);
  ASSERT_EQ(cache->index.count(key), 1u);
  EXPECT_EQ(cache->index[key].ranges, (std::vector<CacheRange>{{0, 10}}));
  EXPECT_EQ(cache->index[key].usage, file_disk_usage(cache_path_of(*e), 0));
  EXPECT_TRUE(cache->removed_channels.empty());
}

TEST_F(DiskCacheImport, UnusableExistingCacheFilesAreRewritten) {
  // None of these reads back as exactly one range from 0 to 10 for a size of 10. The two halves
  // cover all bytes, but the reader refuses records that touch.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"other ranges", cache_file_bytes(10, bytes_of("ZZZZ"), {{0, 4}})},
      {"other size", cache_file_bytes(11, bytes_of("ZZZZZZZZZZZ"), {{0, 11}})},
      {"two ranges covering all", cache_file_bytes(10, bytes_of("ZZZZZZZZZZ"), {{0, 5}, {5, 10}})},
      {"garbage", Bytes(200, 'g')},
  };
  for (const auto& [what, existing] : cases) {
    // Otherwise the key recorded by the previous case would count as held whole and the import
    // would stop early.
    cache->index.clear();
    auto e = uploaded(bytes_of("abcdefghij"), 10);
    write_all(cache_path_of(*e), existing);
    ASSERT_TRUE(import(e)) << what;
    EXPECT_EQ(read_all(cache_path_of(*e)), cache_file_bytes(10, bytes_of("abcdefghij"), {{0, 10}})) << what;
  }
}

TEST_F(DiskCacheImport, OnlyTemporaryFilesHoldingTheWholeContentAreImported) {
  struct Case {
    const char* what;
    // Ends are inclusive here, unlike in CacheRange: {0, 9} is all ten bytes.
    std::vector<ByteRange> ranges;
    bool with_source;
    bool complete;
    // Without a source the file is imported even if no range was recorded. Over a cloud file the
    // ranges must join up from byte 0 to 9, so {0, 3} with {4, 9} is enough and {0, 3} with {5, 9}
    // lacks byte 4.
    bool imported;
  };
  const std::vector<Case> cases = {
      {"created new", {}, false, false, true},
      {"complete copy", {{0, 9}}, false, true, true},
      {"over a cloud file, all written", {{0, 9}}, true, false, true},
      {"over a cloud file, written in two ranges", {{0, 3}, {4, 9}}, true, false, true},
      {"over a cloud file, head only", {{0, 8}}, true, false, false},
      {"over a cloud file, tail only", {{1, 9}}, true, false, false},
      {"over a cloud file, hole inside", {{0, 3}, {5, 9}}, true, false, false},
      {"over a cloud file, nothing written", {}, true, false, false},
  };
  for (const auto& c : cases) {
    // Both index and files are cleared; a leftover of either would let the next case be skipped or
    // adopted and hide its own result.
    cache->index.clear();
    std::error_code ec;
    fs::remove_all(cache->root, ec);
    auto e = uploaded(bytes_of("abcdefghij"), 10);
    attach(e, c.ranges, c.with_source, c.complete);
    ASSERT_TRUE(import(e)) << c.what;
    EXPECT_EQ(fs::exists(cache_path_of(*e)), c.imported) << c.what;
    EXPECT_EQ(cache->index.size(), c.imported ? 1u : 0u) << c.what;
  }
}

TEST_F(DiskCacheImport, ShortCopyLeavesNoCacheFile) {
  // A system file that reports a length of 4096 but reads far fewer bytes.
  const std::string sys = "/sys/devices/system/cpu/online";
  struct stat st {};
  // The test depends on the reported length being larger than what can be read, so it does not run
  // where the system gives another size.
  if (::stat(sys.c_str(), &st) != 0 || st.st_size != 4096) QV_MISSING_PREREQUISITE("no system file " + sys + " of 4096 bytes");
  // A size of 0 switches off the comparison with the entry, which would otherwise end the import
  // before the copy.
  auto e = entry_new(new_entry("f1", "online", FileType::RegularFile, 0), provider);
  ASSERT_TRUE(run_sync(import_file_to_disk_cache(e, sys)));
  EXPECT_FALSE(fs::exists(cache_path_of(*e)));
  EXPECT_TRUE(cache->index.empty());
}

TEST_F(DiskCacheImport, UnwritableCacheRootIsAnIoError) {
  // A plain file where the root folder belongs makes creating folders fail even for root, whom
  // permission bits would not stop.
  write_all(cache->root, bytes_of("a file, not a folder"));
  auto e = uploaded(bytes_of("abcdefghij"), 10);
  auto r = import(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(cache->index.empty());
}

}  // namespace
}  // namespace qv
