/*
 * Checks the written-range list of a temporary file record, first as list arithmetic and then over
 * real temporary files laid over files of a memory provider. Ranges are inclusive pairs of byte
 * offsets, and they decide which bytes a read takes from the temporary file and which from the
 * source. The table tests build a record from a list, apply one operation and compare a copy of
 * the result. The fixture tests write through an entry, fetch the record from it, and use the
 * provider's call log to see whether the source was asked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "api/localfs/apilocalfile.h"
#include "support/write_fixture.h"
#include "entry/local_tmp_file.h"

namespace qv {
namespace {

using test::bytes;
using test::pattern;
using test::put_file;
using test::run_sync;
namespace fs = std::filesystem;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sets the list directly, without merging, so a case must pass ranges that are already sorted and
// apart. The record has neither a temporary file nor a source.
std::shared_ptr<LocalTmpFile> record_with(std::vector<ByteRange> ranges) {
  auto record = std::make_shared<LocalTmpFile>();
  record->written_ranges.set(std::move(ranges));
  return record;
}

// A write is given as offset and count, a range as first and last byte, so 5 bytes at 5 become {5,
// 9}. Ranges that merely touch are joined too: 9 and 10 are neighbours, while a write of 11 to 18
// leaves bytes 10 and 19 as gaps. A write whose last byte would pass kMax changes nothing.
TEST(LocalTmpRanges, MergeKeepsTheListSortedWithoutOverlapsOrTouches) {
  struct Case {
    std::vector<ByteRange> before;
    std::uint64_t offset, n;
    std::vector<ByteRange> after;
  };
  const Case cases[] = {
      {{}, 5, 5, {{5, 9}}},
      {{{0, 9}}, 10, 10, {{0, 19}}},                       // touching at the end
      {{{10, 19}}, 5, 5, {{5, 19}}},                       // touching at the start
      {{{0, 9}, {20, 29}}, 5, 21, {{0, 29}}},              // bridges two
      {{{0, 9}, {20, 29}}, 11, 8, {{0, 9}, {11, 18}, {20, 29}}},  // one-byte gaps remain
      {{{0, 99}}, 10, 11, {{0, 99}}},                      // already covered
      {{{100, 109}}, 110, 5, {{100, 114}}},
      {{{100, 114}}, 200, 1, {{100, 114}, {200, 200}}},
      {{{100, 114}, {200, 200}}, 90, 116, {{90, 205}}},    // swallows everything
      {{{0, 4}, {10, 14}, {20, 24}, {40, 44}}, 3, 20, {{0, 24}, {40, 44}}},
      {{{50, 59}}, 0, 10, {{0, 9}, {50, 59}}},             // before the first, apart
      {{{5, 9}}, 0, 0, {{5, 9}}},                          // nothing written
      {{{0, 9}}, kMax - 4, 5, {{0, 9}, {kMax - 4, kMax}}},  // up to the last offset
      {{{0, 9}}, kMax - 4, 10, {{0, 9}}},                  // past the number range: ignored
  };
  for (const auto& c : cases) {
    auto record = record_with(c.before);
    merge_written_range(*record, c.offset, c.n);
    EXPECT_EQ(written_ranges_copy(*record), c.after) << "offset " << c.offset << " n " << c.n;
  }
}

// The length is a count, so the last byte kept is length - 1: cutting at 25 turns {20, 29} into
// {20, 24}. A range that starts at the length itself goes completely, as {20, 29} does at 20, and
// a length beyond the list changes nothing.
TEST(LocalTmpRanges, TruncateCutsAtTheNewLength) {
  struct Case {
    std::vector<ByteRange> before;
    std::uint64_t length;
    std::vector<ByteRange> after;
  };
  const std::vector<ByteRange> two = {{0, 9}, {20, 29}};
  const Case cases[] = {
      {two, 25, {{0, 9}, {20, 24}}}, {two, 20, {{0, 9}}}, {two, 10, {{0, 9}}},
      {two, 5, {{0, 4}}},           {two, 0, {}},        {two, 100, two},
      {{{100, 114}, {200, 200}}, 105, {{100, 104}}},
  };
  for (const auto& c : cases) {
    auto record = record_with(c.before);
    truncate_written_ranges(*record, c.length);
    EXPECT_EQ(written_ranges_copy(*record), c.after) << "length " << c.length;
  }
}

// Both ends of the request are inclusive. The split holds the written parts first and the gaps
// second, each clipped to the request: 15 to 34 over {10, 19} and {30, 39} gives 15-19 and 30-34
// as written and 20-29 as the gap. The kMax cases fail if the code steps past the last offset and
// wraps to 0.
TEST(LocalTmpRanges, SplitsARequestIntoWrittenPartsAndGaps) {
  struct Case {
    std::vector<ByteRange> list;
    std::uint64_t first, last;
    RangeSplit split;
  };
  const std::vector<ByteRange> two = {{10, 19}, {30, 39}};
  const Case cases[] = {
      {two, 0, 49, {{{10, 19}, {30, 39}}, {{0, 9}, {20, 29}, {40, 49}}}},
      {two, 12, 15, {{{12, 15}}, {}}},
      {two, 15, 34, {{{15, 19}, {30, 34}}, {{20, 29}}}},
      {two, 20, 29, {{}, {{20, 29}}}},
      {{}, 0, 0, {{}, {{0, 0}}}},
      {{{0, kMax}}, kMax - 1, kMax, {{{kMax - 1, kMax}}, {}}},
      {{{5, 9}}, 0, kMax, {{{5, 9}}, {{0, 4}, {10, kMax}}}},
  };
  for (const auto& c : cases) {
    auto record = record_with(c.list);
    EXPECT_EQ(local_written_ranges_in(*record, c.first, c.last), c.split) << c.first << ".." << c.last;
  }
}

TEST(LocalTmpRanges, ConstructorsOfCompleteAndReattachedRecords) {
  auto complete = local_tmp_file_complete(nullptr, 10);
  EXPECT_TRUE(complete->complete);
  EXPECT_FALSE(complete->source);
  EXPECT_EQ(written_ranges_copy(*complete), (std::vector<ByteRange>{{0, 9}}));
  // An inclusive range cannot express zero bytes, so a complete file of length 0 has an empty
  // list.
  EXPECT_TRUE(written_ranges_copy(*local_tmp_file_complete(nullptr, 0)).empty());

  test::MemoryProvider mem;
  auto cloud = entry_new(new_entry("7", "a.bin", FileType::RegularFile, 42), mem);
  auto re = local_tmp_file_reattach(nullptr, {{1, 2}}, *cloud);
  EXPECT_FALSE(re->complete);
  ASSERT_TRUE(re->source);
  EXPECT_EQ(written_ranges_copy(*re), (std::vector<ByteRange>{{1, 2}}));
  // Reattaching also stores the cloud entry's size, 42, as the known length in its cells, because
  // the temporary file's own length may be shorter.
  EXPECT_EQ(cloud->cells().known_length.get(), std::optional<std::uint64_t>(42));
  EXPECT_EQ(&re->source.lock()->cells(), &cloud->cells());
}

// The record lives in the cells of the entry it overlays: it reaches that entry while anybody
// holds a copy, and goes with the last one.
TEST(LocalTmpRanges, ARecordDoesNotKeepTheEntryItOverlaysAlive) {
  test::MemoryProvider mem;
  auto cloud = entry_new(new_entry("7", "a.bin", FileType::RegularFile, 42), mem);
  auto copy = entry_clone(*cloud);
  // The lambda's strong reference ends with this statement, so from here only the entry's cell
  // keeps the record alive.
  std::weak_ptr<LocalTmpFile> record = [&] {
    auto made = local_tmp_file_reattach(nullptr, {{1, 2}}, *cloud);
    cloud->cells().local_entry.set(made);
    return made;
  }();
  cloud.reset();
  ASSERT_FALSE(record.expired());
  auto source = overlaid_entry(*record.lock());
  ASSERT_TRUE(source);
  EXPECT_EQ(&(*source)->cells(), &copy->cells());
  EXPECT_EQ(entry_id(**source), "7");
  // The result holds a handle on the entry, which would keep the shared cells and the record alive
  // after copy is dropped.
  source = Result<EntryHandle>{};
  copy.reset();
  EXPECT_TRUE(record.expired());

  LocalTmpFile orphan;
  // The entry dies at the end of this statement. The source still tests as set, but the entry can
  // no longer be reached, hence NotFound instead of a record that counts as having no source.
  orphan.source = entry_new(new_entry("8", "b.bin", FileType::RegularFile, 1), mem);
  EXPECT_TRUE(orphan.source);
  EXPECT_EQ(overlaid_entry(orphan).error().kind(), ErrorKind::NotFound);
}

// ---- records over real temporary files ---------------------------------------------------

class LocalTmpRecordTest : public test::EntryFixture {};

TEST_F(LocalTmpRecordTest, OverlayTakesWrittenBytesLocallyAndTheRestFromTheCloud) {
  auto file = cloud_file("doc.txt", pattern(100, 'a'));
  // Three bytes at offset 40 are written through handle 1, which gives the range {40, 42}; the
  // reads below use that same handle.
  ASSERT_TRUE(run_sync(entry_write(file, 1, bytes("XYZ"), 40)));
  auto record = entry_local_entry(*file);
  ASSERT_TRUE(record && record->source);
  EXPECT_EQ(written_ranges_copy(*record), (std::vector<ByteRange>{{40, 42}}));

  auto expected = pattern(100, 'a');
  std::copy_n("XYZ", 3, expected.begin() + 40);
  EXPECT_EQ(run_sync(local_tmp_read(record, 1, 0, 100)).value(), expected);
  EXPECT_EQ(run_sync(lazy_read_with_local_ranges(record, 0, 100)).value(), expected);
  // A window across the written range, each slice in its place.
  EXPECT_EQ(run_sync(local_tmp_read(record, 1, 38, 7)).value(), Bytes(expected.begin() + 38, expected.begin() + 45));
  // Offset plus length would exceed 64 bits here. The read has to stop at the file's end and
  // return the 59 bytes from 41 to 99.
  EXPECT_EQ(run_sync(lazy_read_with_local_ranges(record, 41, kMax)).value(), Bytes(expected.begin() + 41, expected.end()));
  EXPECT_TRUE(run_sync(local_tmp_read(record, 1, 100, 10)).value().empty());
}

// An empty list beside a non-empty temporary file is taken as lost, not as "nothing written". The
// first read then fills it from the file's length, 10 bytes becoming {0, 9}.
TEST_F(LocalTmpRecordTest, AFileWhoseListWasLostCountsAsWrittenInFull) {
  auto file = cloud_file("doc.txt", pattern(20, 'a'));
  const auto path = tmp_dir() / "stored.tmp";
  put_file(path, bytes("0123456789"));
  auto local = run_sync(local_fs_root_api_handle()->load_tmp_local_file(path.string())).value();
  auto record = local_tmp_file_reattach(local, {}, *file);
  EXPECT_EQ(run_sync(lazy_read_with_local_ranges(record, 0, 10)).value(), bytes("0123456789"));
  EXPECT_EQ(written_ranges_copy(*record), (std::vector<ByteRange>{{0, 9}}));
  // An empty file empties the list.
  put_file(path, {});
  EXPECT_EQ(run_sync(lazy_read_with_local_ranges(record, 0, 20)).value(), pattern(20, 'a'));
  EXPECT_TRUE(written_ranges_copy(*record).empty());
}

// Without a source every byte comes from the temporary file, so there is nothing to tell apart and
// the list stays empty even after a write.
TEST_F(LocalTmpRecordTest, WritesToANewFileRecordNoRanges) {
  auto created = run_sync(entry_create_file(folder, "new.txt", 3, kOpenWriteCreate, true, false)).value();
  auto record = entry_local_entry(*created);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->source);
  ASSERT_TRUE(run_sync(local_tmp_file_io(record, 3, bytes("hello"), 0)));
  EXPECT_TRUE(written_ranges_copy(*record).empty());
  EXPECT_EQ(run_sync(local_tmp_read(record, 3, 0, 5)).value(), bytes("hello"));
}

TEST_F(LocalTmpRecordTest, CloseClosesTheTemporaryFileThenTheSource) {
  auto file = cloud_file("doc.txt", pattern(10, 'a'));
  ASSERT_TRUE(run_sync(entry_write(file, 7, bytes("x"), 0)));
  auto record = entry_local_entry(*file);
  mem->account().calls.clear();
  ASSERT_TRUE(run_sync(local_tmp_close(record, 7)));
  EXPECT_FALSE(LOCAL_FS_ROOT_API()->openfile_table().get(7));
  EXPECT_EQ(mem->account().calls_snapshot(), (std::vector<std::string>{"close_file doc.txt fh 7"}));
  // The temporary file's handle is gone now: that failure keeps the source untouched.
  mem->account().calls.clear();
  EXPECT_FALSE(run_sync(local_tmp_close(record, 7)));
  EXPECT_TRUE(mem->account().calls_snapshot().empty());
}

TEST_F(LocalTmpRecordTest, CloseForDeleteSkipsCloseFailuresAndHonoursTheDeleteFlag) {
  for (const bool permanently : {false, true}) {
    auto file = cloud_file("doc.txt", pattern(10, 'a'));
    ASSERT_TRUE(run_sync(entry_write(file, 7, bytes("x"), 0)));
    auto record = entry_local_entry(*file);
    // The id of the local entry is its path on disk, taken now to check the file after the
    // deletion.
    const auto temp = entry_id(*record->local);
    mem->account().calls.clear();
    logs.lines.clear();
    // Handle 99 was never opened: its close fails and is logged once.
    ASSERT_TRUE(run_sync(local_tmp_close_for_delete(record, {7, 99}, true, permanently)));
    EXPECT_EQ(logs.count(LogLevel::Warn, "close file failed when delete"), 1u);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(written_ranges_copy(*record).empty());
    // The delete is the one call the source gets: handle 7 is closed on the temporary file and
    // never at the provider.
    EXPECT_EQ(mem->account().calls_snapshot(),
              (std::vector<std::string>{permanently ? "delete_file doc.txt permanently" : "delete_file doc.txt"}));
  }
}

TEST_F(LocalTmpRecordTest, CloseForDeleteLeavesTheSourceWhenTheTemporaryFileStays) {
  auto file = cloud_file("doc.txt", pattern(10, 'a'));
  ASSERT_TRUE(run_sync(entry_write(file, 7, bytes("x"), 0)));
  auto record = entry_local_entry(*file);
  // With the temporary file already gone its deletion fails, and that failure must stop the call
  // before the source is deleted, although also_source is true.
  fs::remove(entry_id(*record->local));
  mem->account().calls.clear();
  EXPECT_FALSE(run_sync(local_tmp_close_for_delete(record, {}, true, true)));
  EXPECT_TRUE(mem->account().calls_snapshot().empty());
  ASSERT_TRUE(mem->file(entry_id(*file)));

  // Without also_source the cloud file is never asked.
  auto other = cloud_file("two.txt", pattern(10, 'b'));
  ASSERT_TRUE(run_sync(entry_write(other, 8, bytes("x"), 0)));
  mem->account().calls.clear();
  ASSERT_TRUE(run_sync(local_tmp_close_for_delete(entry_local_entry(*other), {8}, false, true)));
  EXPECT_TRUE(mem->account().calls_snapshot().empty());
}

TEST_F(LocalTmpRecordTest, RenameGoesToTheSourceOnly) {
  auto file = cloud_file("doc.txt", pattern(10, 'a'));
  ASSERT_TRUE(run_sync(entry_write(file, 7, bytes("x"), 0)));
  auto record = entry_local_entry(*file);
  const auto temp_name = entry_name(*record->local);
  ASSERT_TRUE(run_sync(local_tmp_rename(record, "renamed.txt")));
  EXPECT_EQ(mem->file(entry_id(*file))->name, "renamed.txt");
  EXPECT_EQ(entry_name(*record->local), temp_name);

  auto created = run_sync(entry_create_file(folder, "new.txt", 3, kOpenWriteCreate, true, false)).value();
  mem->account().calls.clear();
  // A record without a source has nothing to rename, which counts as success.
  ASSERT_TRUE(run_sync(local_tmp_rename(entry_local_entry(*created), "other.txt")));
  EXPECT_TRUE(mem->account().calls_snapshot().empty());
}

TEST_F(LocalTmpRecordTest, BindingAStoredFileKeepsAnAttachedOne) {
  auto file = cloud_file("doc.txt", pattern(10, 'a'));
  const auto path = tmp_dir() / "stored.tmp";
  put_file(path, bytes("0123456789ABCDEF"));
  ASSERT_TRUE(run_sync(entry_bind_local_file(file, path.string(), {{0, 15}})));
  auto record = entry_local_entry(*file);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->source);
  EXPECT_FALSE(record->complete);
  EXPECT_EQ(written_ranges_copy(*record), (std::vector<ByteRange>{{0, 15}}));
  EXPECT_EQ(entry_attr_snapshot(*file).size, 16u);

  put_file(tmp_dir() / "other.tmp", bytes("xy"));
  // The second binding reports success but is ignored: the record stays the same object and the
  // size stays 16, not the 2 bytes of other.tmp.
  ASSERT_TRUE(run_sync(entry_bind_local_file(file, (tmp_dir() / "other.tmp").string(), {})));
  EXPECT_EQ(entry_local_entry(*file), record);
  EXPECT_EQ(entry_attr_snapshot(*file).size, 16u);

  auto missing = run_sync(entry_bind_local_file(cloud_file("x.txt", {}), (tmp_dir() / "gone").string(), {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace qv
