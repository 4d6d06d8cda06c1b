/*
 * Exercises how entries are written, cut, flushed, created, closed and deleted, checking the
 * outcome against plain byte vectors, the provider's recorded calls, captured log lines and the
 * number of temporary files. A change to a cloud file goes into a temporary file, attached to the
 * entry by a record that lists the written byte ranges, and reads lay those ranges over the cloud
 * bytes. If the provider writes in place and no record is attached, the change goes to the
 * provider itself. Most steps run to completion one by one through run_sync, while run_together is
 * used where operations have to meet halfway. The delete tests add a second provider with slow
 * deletes and a handle table, because open handles decide how long a temporary file lives.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <regex>

#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "fs/fs_ops.h"
#include "support/write_fixture.h"

namespace qv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::bytes;
using test::pattern;
using test::run_sync;
// As a write offset this value means the current end of the file: on a 1000-byte file a 3-byte
// write lands at 1000 and leaves 1003 bytes.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Runs several operations on one io_context so that they interleave at their waits.
template <class... Tasks>
void run_together(Tasks... tasks) {
  // The tasks are spawned from left to right, and asio::detached drops their outcome, so a task
  // has to report through variables it captures by reference.
  asio::io_context io;
  (asio::co_spawn(io, std::move(tasks), asio::detached), ...);
  // Returns once no task has work left, so captured locals of the caller outlive the tasks. One
  // thread runs them all, which means they switch only where a co_await suspends and plain shared
  // variables need no lock.
  io.run();
}

class EntryWriteTest : public test::EntryFixture {};

// ---- the reference model ------------------------------------------------------------------

// Random writes, length changes (shrinking, growing, to zero) and flushes on a cloud file of a
// provider without in-place writes; after every step both overlay reads must give exactly the
// bytes of a plain vector that took the same steps.
TEST_F(EntryWriteTest, RandomChangesKeepTheContentByteExact) {
  // Fixed seeds make a failure repeatable with the same standard library; the mapping done by
  // uniform_int_distribution may differ between libraries. Each seed works on a file of its own.
  for (const std::uint32_t seed : {7u, 1234u, 99991u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Both bounds are inclusive and lo must not exceed hi, so a caller that passes size - 1 has to
    // rule out size 0 first.
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
      return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    };
    Bytes model = pattern(300, 'a');
    auto file = cloud_file("model-" + std::to_string(seed) + ".bin", model);
    VirtualFs vfs;
    const std::uint64_t fh = 5;
    // set_file_size looks the entry up by handle number, so the file has to be in the table;
    // entry_write and entry_flush get the entry directly.
    vfs.fh_table->insert(fh, {}, file);

    for (int step = 0; step < 250; ++step) {
      const auto op = pick(0, 9);
      std::string what;
      // Of the ten equally likely values, 0 to 4 write, 5 to 7 change the length and 8 to 9 flush.
      if (op <= 4) {  // write
        const bool at_end = pick(0, 9) == 0;
        // Offsets reach up to 40 bytes past the end, so that some writes leave a gap. With 300
        // bytes, writing 10 at 320 gives 330 bytes, and 300 to 319 must read as zeros.
        std::uint64_t offset = at_end ? kMax : pick(0, model.size() + 40);
        Bytes data(pick(0, 40));
        for (auto& b : data) b = static_cast<std::uint8_t>('A' + pick(0, 25));
        what = "write " + std::to_string(data.size()) + " at " + (at_end ? "end" : std::to_string(offset));
        ASSERT_TRUE(run_sync(mark_entry_written(file)));
        auto n = run_sync(entry_write(file, fh, data, offset));
        ASSERT_TRUE(n) << what << ": " << n.error().message();
        ASSERT_EQ(*n, data.size());
        // The model needs the real position, taken before it grows. Left at the maximum, offset +
        // data.size() would wrap around: 5 bytes would give an end of 4.
        if (at_end) offset = model.size();
        // This also holds for empty data: a write of 0 bytes at 320 into 300 bytes extends the
        // model to 320, and the entry is expected to do the same.
        if (model.size() < offset + data.size()) model.resize(offset + data.size(), 0);
        std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
      } else if (op <= 7) {  // length change through the file-system layer
        // One length change in six goes straight to zero, since a random length would rarely hit
        // that case.
        const std::uint64_t length = pick(0, 5) == 0 ? 0 : pick(0, model.size() + 60);
        what = "set_file_size " + std::to_string(length);
        auto cut = run_sync(set_file_size(vfs, fh, length, 0));
        ASSERT_TRUE(cut) << what << ": " << cut.error().message();
        model.resize(length, 0);
      } else {
        what = "flush";
        ASSERT_TRUE(run_sync(entry_flush(file, fh)));
        EXPECT_EQ(file->cells().write_state.get(), 0);
      }
      SCOPED_TRACE("step " + std::to_string(step) + " " + what);
      ASSERT_EQ(entry_size(*file), model.size());
      auto record = entry_local_entry(*file);
      if (!record) continue;  // nothing changed yet
      ASSERT_TRUE(record->source);
      auto whole = run_sync(local_tmp_read(record, fh, 0, model.size()));
      ASSERT_TRUE(whole) << whole.error().message();
      ASSERT_EQ(*whole, model);
      // Asks for 100 bytes more than there are; the read has to stop at the end of the file and
      // not pad the result.
      auto lazy = run_sync(lazy_read_with_local_ranges(record, 0, model.size() + 100));
      ASSERT_TRUE(lazy) << lazy.error().message();
      ASSERT_EQ(*lazy, model);
      // An empty model has no position to start from, and size() - 1 would wrap to the largest
      // value.
      if (!model.empty()) {
        const auto at = pick(0, model.size() - 1);
        const auto len = pick(1, 50);
        // Cuts the window at the end of the file: with 300 bytes, at 290 and len 50 the end is 300
        // and the window holds 10 bytes. The first read below gets this exact length, the second
        // gets the uncut len and has to clip it itself.
        const auto end = std::min<std::uint64_t>(model.size(), at + len);
        const Bytes window(model.begin() + static_cast<std::ptrdiff_t>(at), model.begin() + static_cast<std::ptrdiff_t>(end));
        ASSERT_EQ(run_sync(local_tmp_read(record, fh, at, end - at)).value(), window);
        ASSERT_EQ(run_sync(lazy_read_with_local_ranges(record, at, len)).value(), window);
      }
      // The cloud copy itself never changes before an upload.
      ASSERT_EQ(mem->file(entry_id(*file))->content, pattern(300, 'a'));
    }
  }
  // One temporary file for each of the three seeds: cutting to zero, growing again and flushing
  // must all keep using the file made by the first change.
  EXPECT_EQ(temp_files(), 3u);
}

// Growing or shrinking a partly written file keeps the cloud bytes that remain in it.
TEST_F(EntryWriteTest, SizeChangesNeverTurnCloudBytesIntoZeros) {
  struct Step {
    char kind;  // 'w' write "XY" at n, 't' length n
    std::uint64_t n;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the third case "XY" covers bytes 10 and 11, the cut to 11 keeps only the X, and growing to
  // 80 must give zeros from 11 on, neither the old Y nor cloud bytes. In the fourth, the cut to 30
  // gives up the cloud bytes from 30 on, so after growing to 90 they read as zeros except for the
  // "XY" at 40.
  const Case cases[] = {
      {"grow after a write", {{'w', 10}, {'t', 150}}},
      {"shrink above the written range", {{'w', 10}, {'t', 50}}},
      {"shrink into the written range then grow", {{'w', 10}, {'t', 11}, {'t', 80}}},
      {"shrink, grow, write in the zeros", {{'t', 30}, {'t', 90}, {'w', 40}}},
      {"shrink then write past the end", {{'t', 30}, {'w', 60}}},
      {"grow first, write later", {{'t', 120}, {'w', 0}}},
  };
  std::uint64_t fh = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes model = pattern(100, 'a');
    auto file = cloud_file(std::string(c.name) + ".txt", model);
    // Open temporary files are looked up by handle number, so each case takes a number of its own.
    ++fh;
    for (const auto& s : c.steps) {
      if (s.kind == 'w') {
        ASSERT_TRUE(run_sync(entry_write(file, fh, bytes("XY"), s.n)));
        if (model.size() < s.n + 2) model.resize(s.n + 2, 0);
        model[s.n] = 'X';
        model[s.n + 1] = 'Y';
      } else {
        ASSERT_TRUE(run_sync(entry_truncate_write(file, fh, s.n, 0)));
        // resize covers both directions: it drops the tail when shrinking and appends zeros when
        // growing.
        model.resize(s.n, 0);
      }
    }
    auto record = entry_local_entry(*file);
    ASSERT_TRUE(record);
    EXPECT_EQ(run_sync(local_tmp_read(record, fh, 0, model.size())).value(), model);
    EXPECT_EQ(run_sync(lazy_read_with_local_ranges(record, 0, model.size())).value(), model);
  }
}

TEST_F(EntryWriteTest, ALengthChangeCutsRangesAndLowersTheKnownLength) {
  auto file = cloud_file("doc.txt", pattern(300, 'a'));
  ASSERT_TRUE(run_sync(entry_write(file, 1, Bytes(10, 'x'), 100)));
  ASSERT_TRUE(run_sync(entry_write(file, 1, Bytes(5, 'y'), 110)));
  ASSERT_TRUE(run_sync(entry_write(file, 1, Bytes(1, 'z'), 200)));
  auto record = entry_local_entry(*file);
  // Ranges include both ends. The 10 bytes at 100 cover 100 to 109 and the 5 bytes at 110 cover
  // 110 to 114; as they touch, they are merged into one range. The single byte at 200 stays apart
  // as {200, 200}.
  EXPECT_EQ(written_ranges_copy(*record), (std::vector<ByteRange>{{100, 114}, {200, 200}}));
  // Writes leave the source's known length alone: all 300 cloud bytes can still show through
  // between the ranges.
  EXPECT_EQ(entry_known_length(*record->source.lock()), 300u);
  ASSERT_TRUE(run_sync(entry_truncate_write(file, 1, 105, 0)));
  // A length of 105 makes 104 the last byte, so the first range is cut there and the one at 200
  // disappears.
  EXPECT_EQ(written_ranges_copy(*record), (std::vector<ByteRange>{{100, 104}}));
  // The source's length has to fall along with the cut. If it stayed at 300, growing the file
  // again would bring back cloud bytes where zeros belong.
  EXPECT_EQ(entry_known_length(*record->source.lock()), 105u);
  EXPECT_EQ(entry_size(*file), 105u);
  // Overwrite: length 0 empties the list.
  ASSERT_TRUE(run_sync(entry_truncate_write(file, 1, 0, 0)));
  EXPECT_TRUE(written_ranges_copy(*record).empty());
  EXPECT_EQ(entry_size(*file), 0u);
  // Reading 10 bytes from an empty file succeeds with no bytes and is not an error.
  EXPECT_TRUE(run_sync(local_tmp_read(record, 1, 0, 10)).value().empty());
}

// ---- where a change goes --------------------------------------------------------------------

TEST_F(EntryWriteTest, TheFirstChangeCreatesOneTemporaryFileAndNamesTheUploadTarget) {
  struct Case {
    std::string name;
    bool truncate;
    std::string suffix;  // of the upload target after the UUID
  };
  // The suffix starts at the last dot, so "archive.tar.gz" gives ".gz". A name whose only dot
  // comes first has none, the same rule as std::filesystem::path::extension.
  const Case cases[] = {{"report.txt", false, ".txt"},
                        {"archive.tar.gz", true, ".gz"},
                        {"README", false, ""},
                        {".profile", true, ""}};
  // Matches a random UUID in lower case: the third group starts with the version digit 4, the
  // fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::uint64_t fh = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = cloud_file(c.name, pattern(50, 'a'));
    // Earlier cases logged similar lines; clearing them lets the counts below cover this case
    // alone.
    logs.lines.clear();
    const auto before = temp_files();
    ++fh;
    if (c.truncate) {
      ASSERT_TRUE(run_sync(entry_truncate_write(file, fh, 20, 0)));
    } else {
      ASSERT_EQ(run_sync(entry_write(file, fh, bytes("abc"), 0)).value(), 3u);
    }
    const auto what = std::string(c.truncate ? "truncate" : "write");
    EXPECT_EQ(logs.count(LogLevel::Debug, "create local file of /docs/" + c.name + " from " + what + " success"), 1u);
    EXPECT_EQ(temp_files(), before + 1);
    // The upload goes to a new path, so the entry remembers the id of the cloud file that the
    // upload is to replace.
    EXPECT_EQ(entry_replaced_id(*file), entry_id(*file));
    const auto target = entry_upload_target(*file);
    ASSERT_TRUE(target);
    ASSERT_TRUE(target->starts_with("/docs/")) << *target;
    // Skips the 6 characters of "/docs/"; the assertion before it guarantees that they are there.
    const auto file_name = target->substr(6);
    // Has to be an assertion that stops the test: on a name shorter than 36 characters, substr(36)
    // below would throw.
    ASSERT_EQ(file_name.size(), 36 + c.suffix.size()) << *target;
    EXPECT_TRUE(std::regex_match(file_name.substr(0, 36), uuid)) << *target;
    EXPECT_EQ(file_name.substr(36), c.suffix);
    auto record = entry_local_entry(*file);
    ASSERT_TRUE(record && record->source);
    // Cutting to 20 leaves 20 cloud bytes in use, while a write keeps all 50.
    EXPECT_EQ(entry_known_length(*record->source.lock()), c.truncate ? 20u : 50u);
    EXPECT_EQ(entry_name(*record->local).size(), 36u);
    EXPECT_EQ(fs::path(entry_id(*record->local)).parent_path(), tmp_dir());

    // A second change reuses the file and says nothing about creating one.
    logs.lines.clear();
    ASSERT_TRUE(run_sync(entry_write(file, fh, bytes("d"), 3)));
    ASSERT_TRUE(run_sync(entry_truncate_write(file, fh, 10, 0)));
    EXPECT_EQ(logs.count(LogLevel::Debug, "create local file"), 0u);
    // The same record object must still be attached, not an equal new one, or the ranges written
    // before would be lost.
    EXPECT_EQ(entry_local_entry(*file), record);
    EXPECT_EQ(entry_upload_target(*file), target);
    EXPECT_EQ(temp_files(), before + 1);
  }
  // Cloud content is untouched by all of it.
  const auto calls = mem->account().calls_snapshot();
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                           [](const std::string& c) { return c.starts_with("write") || c.starts_with("truncate"); }));
}

TEST_F(EntryWriteTest, AProviderThatWritesInPlaceGetsTheChangeItself) {
  // Without a temporary file attached, this flag sends writes and length changes straight to the
  // provider.
  mem->caps.support_direct_write = true;
  auto file = cloud_file("inplace.txt", pattern(1000, 'a'));
  // The end-of-file offset writes at the current size.
  EXPECT_EQ(run_sync(entry_write(file, 1, bytes("xyz"), kMax)).value(), 3u);
  EXPECT_EQ(entry_size(*file), 1003u);
  // A write inside the file keeps the size, because the new size is the larger of the old one and
  // offset plus length: here 0 + 10 against 1003, in the next write 2000 + 10.
  ASSERT_TRUE(run_sync(entry_write(file, 1, Bytes(10, 'q'), 0)));
  EXPECT_EQ(entry_size(*file), 1003u);
  ASSERT_TRUE(run_sync(entry_write(file, 1, Bytes(10, 'q'), 2000)));
  EXPECT_EQ(entry_size(*file), 2010u);
  auto content = mem->file(entry_id(*file))->content;
  ASSERT_EQ(content.size(), 2010u);
  EXPECT_EQ(Bytes(content.begin() + 1000, content.begin() + 1003), bytes("xyz"));
  ASSERT_TRUE(run_sync(entry_truncate_write(file, 1, 7, 0)));
  EXPECT_EQ(mem->file(entry_id(*file))->content.size(), 7u);
  EXPECT_EQ(entry_size(*file), 7u);
  // Nothing is waiting for an upload, so there is no record, no id to replace and no target path.
  EXPECT_FALSE(entry_local_entry(*file));
  EXPECT_FALSE(entry_replaced_id(*file));
  EXPECT_FALSE(entry_upload_target(*file));
  EXPECT_EQ(temp_files(), 0u);

  // A failing provider write leaves the size alone.
  mem->account().failing.insert("write");
  EXPECT_FALSE(run_sync(entry_write(file, 1, bytes("abc"), 100)));
  EXPECT_EQ(entry_size(*file), 7u);
}

TEST_F(EntryWriteTest, AnAttachedTemporaryFileWinsOverInPlaceWrites) {
  auto file = cloud_file("doc.txt", pattern(20, 'a'));
  ASSERT_TRUE(run_sync(entry_write(file, 1, bytes("XY"), 0)));
  // Switched on only after the first write has attached a temporary file. From then on changes
  // must keep going there; sending them to the provider would split the content over two places.
  mem->caps.support_direct_write = true;
  mem->account().calls.clear();
  ASSERT_TRUE(run_sync(entry_write(file, 1, bytes("Z"), 5)));
  ASSERT_TRUE(run_sync(entry_truncate_write(file, 1, 15, 0)));
  EXPECT_TRUE(mem->account().calls_snapshot().empty());
  // The cut to 15 leaves both ranges whole, since they end at 1 and 5.
  EXPECT_EQ(written_ranges_copy(*entry_local_entry(*file)), (std::vector<ByteRange>{{0, 1}, {5, 5}}));
}

TEST_F(EntryWriteTest, AFailedCreationWritesNothingAndTheNextChangeTriesAgain) {
  auto file = cloud_file("doc.txt", pattern(20, 'a'));
  // Held by pointer so that the block can be lifted in the middle of the test, before the results
  // are checked and the write is tried again.
  auto blocked = std::make_unique<BlockedTempFolders>(*this);
  auto written = run_sync(entry_write(file, 1, bytes("abc"), 30));
  auto cut = run_sync(entry_truncate_write(file, 1, 5, 0));
  blocked.reset();
  ASSERT_FALSE(written);
  ASSERT_FALSE(cut);
  EXPECT_EQ(logs.count(LogLevel::Error, "create local file of /docs/doc.txt from write error " +
                                            written.error().diagnostic()), 1u);
  // Two, because the write and the truncate each try to create the file; the first failure does
  // not keep the second from trying.
  EXPECT_EQ(logs.count(LogLevel::Error, "entry /docs/doc.txt create local file failed"), 2u);
  // The text without the diagnostic is counted as well, which shows that no second line with a
  // different error was logged.
  EXPECT_EQ(logs.count(LogLevel::Error, "create local file of /docs/doc.txt from write error"), 1u);
  EXPECT_EQ(logs.count(LogLevel::Error, "create local file of /docs/doc.txt from truncate error"), 1u);
  // The record's creator logs before the write does.
  auto first = std::find_if(logs.lines.begin(), logs.lines.end(),
                            [](const auto& l) { return l.first == LogLevel::Error; });
  // Stops the test before first is dereferenced if nothing was logged as an error.
  ASSERT_NE(first, logs.lines.end());
  EXPECT_TRUE(first->second.starts_with("entry /docs/doc.txt create local file failed"));
  EXPECT_FALSE(entry_local_entry(*file));
  EXPECT_EQ(entry_size(*file), 20u);
  // The target is chosen before the file is created and survives the failure, so a later attempt
  // does not pick another path.
  const auto target = entry_upload_target(*file);
  EXPECT_TRUE(target);

  // Usable again: the next write creates the file, keeping the target chosen before.
  ASSERT_TRUE(run_sync(entry_write(file, 1, bytes("abc"), 30)));
  EXPECT_TRUE(entry_local_entry(*file));
  EXPECT_EQ(entry_upload_target(*file), target);
  EXPECT_EQ(entry_size(*file), 33u);
}

// Two first writes that meet make one temporary file, and both land in it.
TEST_F(EntryWriteTest, ConcurrentFirstWritesShareOneTemporaryFile) {
  auto file = cloud_file("doc.txt", pattern(100, 'a'));
  Result<std::uint64_t> a = 0, b = 0;
  // The lambdas are named locals because a coroutine lambda reaches its captures through the
  // closure object, which has to live until run_together returns.
  auto write_a = [&]() -> asio::awaitable<void> { a = co_await entry_write(file, 4, bytes("AAAA"), 10); };
  auto write_b = [&]() -> asio::awaitable<void> { b = co_await entry_write(file, 4, bytes("BBBB"), 200); };
  run_together(write_a(), write_b());
  ASSERT_TRUE(a && b);
  // Both writes start with no record attached; the one that comes second has to use the file of
  // the first instead of making its own.
  EXPECT_EQ(temp_files(), 1u);
  EXPECT_EQ(entry_size(*file), 204u);
  auto record = entry_local_entry(*file);
  // The second write ends at 204, so bytes 100 to 199 lie between the cloud content and "BBBB" and
  // must be zeros.
  auto expected = pattern(100, 'a');
  expected.resize(204, 0);
  std::fill_n(expected.begin() + 10, 4, 'A');
  std::fill_n(expected.begin() + 200, 4, 'B');
  EXPECT_EQ(run_sync(local_tmp_read(record, 4, 0, 204)).value(), expected);
}

// Reads that run while a write is under way see the file before or after it, never a file
// whose written bytes the list does not show yet (which would read as written in full).
TEST_F(EntryWriteTest, ReadsDuringAWriteSeeOldOrNewContent) {
  auto file = cloud_file("doc.txt", pattern(200, 'a'));
  // Attaches the temporary file up front, because the readers need its record before the
  // concurrent write starts.
  ASSERT_TRUE(run_sync(entry_write(file, 4, bytes("X"), 0)));
  auto record = entry_local_entry(*file);
  auto before = pattern(200, 'a');
  before[0] = 'X';
  auto after = before;
  std::fill_n(after.begin() + 150, 20, 'W');
  bool done = false;
  int reads = 0, bad = 0;
  auto write = [&]() -> asio::awaitable<void> {
    (void)co_await entry_write(file, 4, Bytes(20, 'W'), 150);
    done = true;
  };
  auto read = [&]() -> asio::awaitable<void> {
    // The second condition guarantees at least one read even if the write finishes before a reader
    // gets its turn.
    while (!done || reads == 0) {
      auto got = co_await local_tmp_read(record, 4, 0, 200);
      ++reads;
      // A failed read counts as bad too. Any mixture of old and new bytes differs from both
      // vectors and is caught here.
      if (!got || (*got != before && *got != after)) ++bad;
      // Gives the other tasks a turn. If a read finished without suspending, this loop would
      // otherwise hold the only thread and the write could never set done.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  run_together(write(), read(), read());
  EXPECT_EQ(bad, 0) << "of " << reads;
  EXPECT_EQ(run_sync(local_tmp_read(record, 4, 0, 200)).value(), after);
}

// ---- flush, marks and sizes through the file-system layer ------------------------------

TEST_F(EntryWriteTest, FlushReportsAndClearsTheWrittenState) {
  mem->caps.support_direct_write = true;
  auto file = cloud_file("doc.txt", pattern(10, 'a'));
  mem->account().calls.clear();
  // The returned value tells whether there was anything written to flush. An unmarked entry gives
  // false without reaching the provider.
  EXPECT_FALSE(run_sync(entry_flush(file, 1)).value());
  EXPECT_TRUE(mem->account().calls_snapshot().empty());

  ASSERT_TRUE(run_sync(mark_entry_written(file)));
  mem->account().failing.insert("flush");
  auto failed = run_sync(entry_flush(file, 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "flush of doc.txt failed");
  // A failed flush must leave the mark in place, or the next flush would take the entry for
  // unchanged and skip the provider.
  EXPECT_EQ(file->cells().write_state.get(), 1);
  mem->account().failing.clear();
  EXPECT_TRUE(run_sync(entry_flush(file, 1)).value());
  // The successful flush cleared the mark, so a second one has nothing to do.
  EXPECT_FALSE(run_sync(entry_flush(file, 1)).value());

  // With a temporary file the flush goes to it, never to the provider.
  mem->caps.support_direct_write = false;
  auto other = cloud_file("other.txt", pattern(10, 'a'));
  ASSERT_TRUE(run_sync(mark_entry_written(other)));
  ASSERT_TRUE(run_sync(entry_write(other, 2, bytes("x"), 0)));
  // Cleared after the write, so that only calls made by the flush can show up.
  mem->account().calls.clear();
  EXPECT_TRUE(run_sync(entry_flush(other, 2)).value());
  EXPECT_TRUE(mem->account().calls_snapshot().empty());
}

TEST_F(EntryWriteTest, MarkingCancelsQueuedUploadsOnceUntilTheNextFlush) {
  std::vector<std::string> removed;
  TransferHooks hooks;
  hooks.remove_upload_tasks_for_path = [&](std::string key) -> asio::awaitable<void> {
    removed.push_back(key);
    co_return;
  };
  set_transfer_hooks(hooks);
  auto file = cloud_file("doc.txt", pattern(10, 'a'));
  insert_file_hash(file->cells().hashes, HashType::Md5, "abc");
  // A write time close to zero serves as a marker: any update to the current time is certain to be
  // larger.
  file->cells().attrib.write([](EntryAttr& a) { a.write_time = FileTime{1}; });

  ASSERT_TRUE(run_sync(mark_entry_written(file)));
  EXPECT_EQ(file->cells().write_state.get(), 1);
  // Hashes describe the old content, so they are dropped as soon as the entry is marked.
  EXPECT_TRUE(entry_hashes(*file).empty());
  EXPECT_GT(entry_attr_snapshot(*file).write_time.intervals, 1u);
  // Sets the marker again to show that a repeated mark still renews the write time, although it
  // does not cancel uploads a second time.
  file->cells().attrib.write([](EntryAttr& a) { a.write_time = FileTime{1}; });
  ASSERT_TRUE(run_sync(mark_entry_written(file)));
  EXPECT_GT(entry_attr_snapshot(*file).write_time.intervals, 1u);
  EXPECT_EQ(removed, (std::vector<std::string>{entry_id(*file)}));

  // The flush takes the state back to 0, which makes the next mark a first one again and cancels
  // uploads once more.
  ASSERT_TRUE(run_sync(entry_flush(file, 1)));
  ASSERT_TRUE(run_sync(mark_entry_written(file)));
  EXPECT_EQ(removed.size(), 2u);
}

TEST_F(EntryWriteTest, SetFileSizeSkipsAnUnchangedSizeAndUnknownHandles) {
  std::vector<std::string> removed;
  TransferHooks hooks;
  hooks.remove_upload_tasks_for_path = [&](std::string key) -> asio::awaitable<void> {
    removed.push_back(key);
    co_return;
  };
  set_transfer_hooks(hooks);
  VirtualFs vfs;
  auto file = cloud_file("doc.txt", pattern(10, 'a'));
  vfs.fh_table->insert(3, {}, file);

  auto missing = run_sync(set_file_size(vfs, 9, 5, 0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "find_entry_by_fh 9 not found in fh_table");

  // Marker for the call that follows: asking for the size the file already has must leave the
  // time, the written state, the queued uploads and the content as they are.
  file->cells().attrib.write([](EntryAttr& a) { a.write_time = FileTime{1}; });
  ASSERT_TRUE(run_sync(set_file_size(vfs, 3, 10, 0)));
  EXPECT_EQ(file->cells().write_state.get(), 0);
  EXPECT_EQ(entry_attr_snapshot(*file).write_time.intervals, 1u);
  EXPECT_TRUE(removed.empty());
  EXPECT_FALSE(entry_local_entry(*file));

  // A real change takes the full path: the entry is marked, queued uploads are cancelled once and
  // the cut goes to a temporary file.
  ASSERT_TRUE(run_sync(set_file_size(vfs, 3, 4, 0)));
  EXPECT_EQ(file->cells().write_state.get(), 1);
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_EQ(entry_size(*file), 4u);
  EXPECT_EQ(run_sync(local_tmp_read(entry_local_entry(*file), 3, 0, 10)).value(), pattern(4, 'a'));
}

// ---- creation ------------------------------------------------------------------------------

// Under the Windows name mapping only; without it a name is created as given.
TEST_F(EntryWriteTest, CreatedNamesLoseTrailingWhiteSpaceOnly) {
  struct Case {
    bool windows;
    std::string given, created;
  };
  // Besides spaces and tabs there is white space of more than one UTF-8 byte, which has to go as a
  // whole. White space at the front or in the middle stays. The escape before ".txt" ends at the
  // dot; a hex digit in that place would become part of it.
  const Case cases[] = {{true, "a.txt  ", "a.txt"},
                        {true, " b.txt", " b.txt"},
                        {true, "c.txt\t", "c.txt"},
                        {true, "d.txt\xC2\xA0", "d.txt"},
                        {true, "e \xE3\x80\x80.txt\xE3\x80\x80", "e \xE3\x80\x80.txt"},
                        {false, "f.txt  ", "f.txt  "},
                        {false, "g.txt\t", "g.txt\t"}};
  std::uint64_t fh = 40;
  for (const auto& c : cases) {
    set_windows_name_mapping(c.windows);
    auto created = run_sync(entry_create_file(folder, c.given, ++fh, kOpenWriteCreate, false, false));
    ASSERT_TRUE(created) << c.given;
    EXPECT_EQ(entry_name(**created), c.created);
    EXPECT_FALSE(entry_local_entry(**created));
  }
  // Turns the mapping off again, so that tests running later in the same process create names as
  // given.
  set_windows_name_mapping(false);
}

// The provider's default file creation attaches a temporary file without a source.
TEST_F(EntryWriteTest, DefaultCreateFileAttachesATemporaryFileWithoutSource) {
  auto created = run_sync(mem->create_file(folder, "new.txt", 6, kOpenWriteCreate, true));
  ASSERT_TRUE(created) << created.error().message();
  auto record = entry_local_entry(**created);
  ASSERT_TRUE(record);
  // A new file has no cloud content to lay the ranges over, hence no source and an empty list.
  EXPECT_FALSE(record->source);
  EXPECT_FALSE(record->complete);
  EXPECT_TRUE(written_ranges_copy(*record).empty());
  // The temporary file is already open under the handle passed to create_file.
  EXPECT_TRUE(LOCAL_FS_ROOT_API()->openfile_table().get(6));
  EXPECT_EQ(logs.count(LogLevel::Debug, "create local file from create_file of /docs/new.txt success"), 1u);
  EXPECT_EQ(temp_files(), 1u);

  auto blocked = std::make_unique<BlockedTempFolders>(*this);
  auto failed = run_sync(mem->create_file(folder, "bad.txt", 7, kOpenWriteCreate, true));
  blocked.reset();
  ASSERT_FALSE(failed);
  EXPECT_EQ(logs.count(LogLevel::Error, "create local file from create_file of /docs/bad.txt error " +
                                            failed.error().diagnostic()), 1u);
  // Still the one file from the first creation: the failed one leaves nothing behind.
  EXPECT_EQ(temp_files(), 1u);
}

TEST_F(EntryWriteTest, CreateWithMarkFlushesAsWrittenAndWritesStayLocal) {
  auto created = run_sync(entry_create_file(folder, "new.txt", 8, kOpenWriteCreate, true, true)).value();
  EXPECT_EQ(created->cells().write_state.get(), 1);
  // The new file counts as written although no byte was, so even an empty one is reported by its
  // first flush.
  EXPECT_TRUE(run_sync(entry_flush(created, 8)).value());
  EXPECT_FALSE(run_sync(entry_flush(created, 8)).value());
  ASSERT_TRUE(run_sync(entry_write(created, 8, bytes("hello"), 0)));
  // Appends at 5, right after "hello", which gives 6 bytes.
  ASSERT_TRUE(run_sync(entry_write(created, 8, bytes("!"), kMax)));
  EXPECT_EQ(entry_size(*created), 6u);
  EXPECT_EQ(run_sync(local_tmp_read(entry_local_entry(*created), 8, 0, 6)).value(), bytes("hello!"));
  // Unlike an edited cloud file, a created one gets no separate upload target from its first
  // write.
  EXPECT_FALSE(entry_upload_target(*created));
}

// ---- closing and deleting ------------------------------------------------------------------

// A provider whose close of one handle fails and whose deletes wait for the next turn of the
// loop, as a real provider waits for its server.
class SlowMemoryProvider : public test::MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  // No close fails while this is 0, since the tests number their handles from 1.
  std::uint64_t failing_close_fh = 0;
  // Copies the derived type. With the inherited version, a clone would lose the two overrides
  // below and the handle number set above.
  CloudStorageApiHandle clone_box() const override { return std::make_shared<SlowMemoryProvider>(*this); }
  ApiTask<void> close_file(EntryHandle entry, std::uint64_t fh) const override {
    // Closes through the base first, so the call is recorded even for the handle that then reports
    // a failure.
    auto closed = co_await MemoryProvider::close_file(entry, fh);
    if (fh == failing_close_fh) co_return fail(ErrorKind::GeneralFailure, "close " + std::to_string(fh));
    co_return closed;
  }
  ApiTask<void> delete_file(EntryHandle entry, bool permanently) const override {
    // Suspends for one turn of the loop before deleting. This opens the window in which another
    // task can meet a running deletion.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return co_await MemoryProvider::delete_file(entry, permanently);
  }
};

class EntryDeleteTest : public test::EntryFixture {
 protected:
  void SetUp() override {
    // Has to come first: the members used below, such as providers, are set up by the base
    // fixture.
    EntryFixture::SetUp();
    slow = std::make_shared<SlowMemoryProvider>("Slow", "u2");
    providers.add(slow);
    // Collects the paths passed to the hook; the tests read them as the sign that a deletion went
    // through.
    set_forget_file_properties_hook([this](const std::string& path, const EntryKey&) { forgotten.push_back(path); });
  }
  EntryHandle slow_file(const std::string& name, Bytes content) {
    const auto id = slow->add("root", name, false, std::move(content));
    auto file = slow->entry_of(id);
    // The entry comes straight from the provider, so its parent is set by hand to the folder the
    // other tests use.
    entry_set_parent(*file, folder);
    return file;
  }
  std::shared_ptr<SlowMemoryProvider> slow;
  std::vector<std::string> forgotten;
  VirtualFs vfs;
};

TEST_F(EntryDeleteTest, AnEditedCloudFileLosesItsTemporaryFileAndItsCloudCopy) {
  for (const bool permanently : {false, true}) {
    auto file = cloud_file("doc.txt", pattern(10, 'a'));
    ASSERT_TRUE(run_sync(entry_write(file, 2, bytes("x"), 0)));
    // Taken before the deletion, because afterwards no record is left to ask for the path.
    const auto temp = entry_id(*entry_local_entry(*file)->local);
    ASSERT_TRUE(run_sync(entry_close_handle(file, 2)));
    mem->account().calls.clear();
    ASSERT_TRUE(run_sync(entry_delete(vfs, file, permanently)));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(entry_local_entry(*file));
    EXPECT_FALSE(mem->file(entry_id(*file)));
    EXPECT_EQ(mem->account().calls_snapshot(),
              (std::vector<std::string>{permanently ? "delete_file doc.txt permanently" : "delete_file doc.txt"}));
    EXPECT_EQ(forgotten.back(), "/docs/doc.txt");
  }
  EXPECT_EQ(forgotten.size(), 2u);
}

// As on a local disk: the cloud copy goes at once, the open handles keep the temporary file
// (and read and write it) until the last one is closed, and nothing is uploaded.
TEST_F(EntryDeleteTest, AFileDeletedWhileOpenKeepsItsTemporaryFileUntilItsLastHandleCloses) {
  std::vector<std::string> queued;
  TransferHooks hooks;
  // Notes each request for an upload instead of starting one; the list has to stay empty to the
  // end.
  hooks.add_upload_task = [&](Requester, EntryHandle e, bool) -> asio::awaitable<Result<void>> {
    queued.push_back(entry_name(*e));
    co_return Result<void>{};
  };
  set_transfer_hooks(hooks);
  auto file = cloud_file("doc.txt", pattern(10, 'a'));
  vfs.fh_table->insert(2, {}, file);
  ASSERT_TRUE(run_sync(entry_open_file(file, 2, kOpenWriteCreate)));
  ASSERT_TRUE(run_sync(entry_write(file, 2, bytes("x"), 0)));
  // A second handle, opened after the first write: it reads the temporary file too.
  vfs.fh_table->insert(3, {}, file);
  ASSERT_TRUE(run_sync(entry_open_file(file, 3, 0)));
  const auto temp = entry_id(*entry_local_entry(*file)->local);
  mem->account().calls.clear();
  ASSERT_TRUE(run_sync(entry_delete(vfs, file, false)));
  EXPECT_EQ(mem->account().calls_snapshot(), std::vector<std::string>{"delete_file doc.txt"});
  EXPECT_FALSE(mem->file(entry_id(*file)));
  EXPECT_TRUE(file->cells().deleted.get());
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_TRUE(vfs.fh_table->find(2));
  // The open handles stay reachable by number but no longer by path, so a lookup of the path does
  // not find handles of a deleted file.
  EXPECT_TRUE(vfs.fh_table->open_handles_of_path("/docs/doc.txt").empty());
  ASSERT_TRUE(run_sync(entry_write(file, 2, bytes("yz"), 1)));
  // The "x" written before the deletion and the "yz" written after it are read together through
  // the other handle, so both share one temporary file.
  EXPECT_EQ(run_sync(entry_read(file, 3, 0, 3, std::nullopt, 0)), bytes("xyz"));

  ASSERT_TRUE(run_sync(close_file(vfs, 2, 0, false)));
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_EQ(run_sync(entry_read(file, 3, 0, 3, std::nullopt, 0)), bytes("xyz"));
  ASSERT_TRUE(run_sync(close_file(vfs, 3, 0, false)));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(entry_local_entry(*file));
  EXPECT_EQ(vfs.fh_table->size(), 0u);
  EXPECT_TRUE(queued.empty());
}

TEST_F(EntryDeleteTest, EntriesWithoutACloudCopyOfTheirOwnCallNoProvider) {
  auto created = run_sync(entry_create_file(folder, "new.txt", 3, kOpenWriteCreate, true, true)).value();
  entry_set_parent(*created, folder);
  const auto temp = entry_id(*entry_local_entry(*created)->local);
  auto linked = cloud_file("link.txt", {});
  linked->cells().linked_entry.set(cloud_file("target.txt", pattern(5, 'a')));
  auto pending = cloud_file("pending.txt", {});
  // Only the target is set, without a record: a target path alone marks the entry as having no
  // cloud copy of its own yet.
  set_locked_optional_text(pending->cells().upload_target, std::string("/docs/pending-upload.txt"));
  mem->account().calls.clear();
  for (const auto& e : {EntryHandle(created), linked, pending}) {
    ASSERT_TRUE(run_sync(entry_delete(vfs, e, false))) << entry_name(*e);
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(mem->account().calls_snapshot(), std::vector<std::string>{});
  EXPECT_EQ(forgotten, (std::vector<std::string>{"/docs/new.txt", "/docs/link.txt", "/docs/pending.txt"}));
}

TEST_F(EntryDeleteTest, AFailedDeleteAtTheProviderIsReported) {
  auto plain = cloud_file("plain.txt", pattern(5, 'a'));
  // Naming the file makes only its deletion fail; a bare operation name, as in the in-place test,
  // is enough to fail the operation itself.
  mem->account().failing.insert("delete_file plain.txt");
  auto failed = run_sync(entry_delete(vfs, plain, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "delete_file of plain.txt failed");
  // The hook must not run when the deletion failed, since the file still exists.
  EXPECT_TRUE(forgotten.empty());
  // Still a live file: a later change attaches a temporary file as usual.
  ASSERT_TRUE(run_sync(entry_write(plain, 1, bytes("x"), 0)));
  EXPECT_TRUE(entry_local_entry(*plain));

  // Through the record: the temporary file goes, the failure of the cloud copy is returned.
  auto edited = cloud_file("edited.txt", pattern(5, 'a'));
  ASSERT_TRUE(run_sync(entry_write(edited, 4, bytes("x"), 0)));
  const auto temp = entry_id(*entry_local_entry(*edited)->local);
  mem->account().failing.insert("delete_file edited.txt");
  auto through = run_sync(entry_delete(vfs, edited, false));
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().text(), "delete_file of edited.txt failed");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(entry_local_entry(*edited));
  // The edit is gone along with its temporary file, but the cloud copy is still there, so the
  // error has to reach the caller.
  EXPECT_TRUE(mem->file(entry_id(*edited)));
  EXPECT_TRUE(forgotten.empty());
}

TEST_F(EntryDeleteTest, ClosingAllHandlesGoesOnPastAFailure) {
  auto file = slow_file("doc.txt", pattern(5, 'a'));
  for (std::uint64_t fh : {1, 2, 3}) vfs.fh_table->insert(fh, {}, file);
  slow->failing_close_fh = 1;
  // The failure of handle 1 is returned only after 2 and 3 were closed too, and all three leave
  // the table, the failing one included.
  auto closed = run_sync(entry_close_all_handles(vfs, file));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "close 1");
  EXPECT_EQ(vfs.fh_table->size(), 0u);
  EXPECT_EQ(slow->account().calls_snapshot(),
            (std::vector<std::string>{"close_file doc.txt fh 1", "close_file doc.txt fh 2", "close_file doc.txt fh 3"}));

  // The delete drops that failure and deletes all the same.
  vfs.fh_table->insert(1, {}, file);
  ASSERT_TRUE(run_sync(entry_delete(vfs, file, false)));
  EXPECT_FALSE(slow->file(entry_id(*file)));
}

TEST_F(EntryDeleteTest, CloseHandleClosesTheTemporaryFileTheSourceAndTheEntry) {
  auto file = cloud_file("doc.txt", pattern(5, 'a'));
  ASSERT_TRUE(run_sync(entry_write(file, 9, bytes("x"), 0)));
  mem->account().calls.clear();
  ASSERT_TRUE(run_sync(entry_close_handle(file, 9)));
  EXPECT_FALSE(LOCAL_FS_ROOT_API()->openfile_table().get(9));
  // One call is for the record's source and one for the entry. They look alike because both stand
  // for the same cloud file.
  EXPECT_EQ(mem->account().calls_snapshot(),
            (std::vector<std::string>{"close_file doc.txt fh 9", "close_file doc.txt fh 9"}));
  // The temporary file's handle is gone: the source is skipped, the entry is not.
  mem->account().calls.clear();
  ASSERT_TRUE(run_sync(entry_close_handle(file, 9)));
  EXPECT_EQ(mem->account().calls_snapshot(), (std::vector<std::string>{"close_file doc.txt fh 9"}));
}

// A write that meets a running deletion never attaches a temporary file to the deleted entry.
TEST_F(EntryDeleteTest, AWriteDuringADeletionAttachesNothing) {
  auto file = slow_file("doc.txt", pattern(10, 'a'));
  Result<void> deleted;
  Result<std::uint64_t> written = 0;
  auto remove = [&]() -> asio::awaitable<void> { deleted = co_await entry_delete(vfs, file, false); };
  auto write = [&]() -> asio::awaitable<void> {
    // Starts once the deletion holds the entry's lock and waits for its provider.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    written = co_await entry_write(file, 1, bytes("late"), 0);
  };
  // The deletion is passed first so that it starts first; the write gives up one turn and then
  // runs into it.
  run_together(remove(), write());
  ASSERT_TRUE(deleted);
  ASSERT_FALSE(written);
  // The write waits for the deletion to finish and then finds the entry gone, instead of creating
  // a temporary file that nobody would remove.
  EXPECT_EQ(written.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(entry_local_entry(*file));
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_EQ(entry_size(*file), 10u);
}

}  // namespace
}  // namespace qv
