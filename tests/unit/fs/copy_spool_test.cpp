/*
 * Feeds chosen sequences of offset and length to the copy spool of an upload task and checks
 * whether a complete file can be taken from it and what stays on disk. Each test attaches a
 * CopySpool to a new task, sends chunks through copy_spool_write_stream, then either takes the
 * file, releases the task or drops it. The fixture holds the temporary directory, and the helpers
 * run the coroutines to their end before the next check.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <numeric>

#include "api/download_task_info.h"  // own_process_caller
#include "fs/copy_spool.h"
#include "support/test_support.h"
#include "transfers/upload_task.h"

namespace qv {
namespace {

// The multiplier is odd, so the values repeat only after 256 bytes (3, 10, 17, ...); a chunk put
// at a wrong place within that span shows up when contents are compared.
std::vector<std::uint8_t> source_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  return test::file_content<std::vector<std::uint8_t>>(p);
}

std::size_t files_in(const std::filesystem::path& dir) {
  // A folder that was never created counts as 0, so tests can check for leftovers without knowing
  // whether the spool got as far as making it.
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

class CopySpoolTest : public ::testing::Test {
 protected:
  UploadTaskHandle new_task() {
    UploadTaskRecord record;
    record.filename = "f.bin";
    return std::make_shared<UploadTask>(own_process_caller("copy"), TransferStatus(TransferState::Transfer),
                                        TransferStatus(TransferState::Transfer), 0, TransferTaskType::Copy,
                                        record, nullptr, FileTime{}, FileTime{});
  }
  void write(UploadTask& task, const std::vector<std::uint8_t>& source, std::uint64_t offset, std::size_t len) {
    std::span<const std::uint8_t> chunk;
    // The guard keeps subspan within bounds. With 300 source bytes, offset 250 and length 100 this
    // yields 50 real bytes, and the padding below adds 50 more of 0xee.
    if (offset < source.size()) chunk = std::span(source).subspan(offset, std::min<std::size_t>(len, source.size() - offset));
    // Chunks past the source's end come from a source that grew: its bytes are made up.
    std::vector<std::uint8_t> extra;
    if (chunk.size() < len) {
      extra.assign(chunk.begin(), chunk.end());
      extra.resize(len, 0xee);
      chunk = extra;
    }
    test::run_sync([&]() -> boost::asio::awaitable<bool> {
      co_await copy_spool_write_stream(task, chunk, offset);
      co_return true;
    }());
  }
  bool release(UploadTask& task) {
    return test::run_sync([&]() -> boost::asio::awaitable<bool> {
      co_await release_upload_task_spool(task);
      co_return true;
    }());
  }

  test::TempDir dir;
};

TEST_F(CopySpoolTest, WritesInOrderMakeTheFileAndIrregularOnesDiscardIt) {
  struct Write {
    std::uint64_t offset;
    std::size_t len;
  };
  struct Case {
    const char* name;
    std::uint64_t size;
    std::vector<Write> writes;
    bool handed_over;
  };
  // A chunk fits when it starts where the previous one ended and stays within the size: 0+100,
  // 100+150 and 250+50 complete 300, while 250+100 would reach 350. In the last case the second
  // chunk begins 100 bytes before the buffer's edge and ends 100 after it.
  const std::vector<Case> cases = {
      {"three chunks then one past the end is ignored", 300, {{0, 100}, {100, 150}, {250, 50}, {300, 10}}, true},
      {"empty chunk at a wrong offset changes nothing", 300, {{0, 100}, {77, 0}, {100, 200}}, true},
      {"a repeated chunk discards", 300, {{0, 100}, {0, 100}, {100, 200}}, false},
      {"a gap discards", 300, {{0, 100}, {150, 150}}, false},
      {"a chunk running past the size discards", 300, {{0, 100}, {100, 150}, {250, 100}}, false},
      {"a first chunk not at 0 discards", 300, {{100, 200}}, false},
      {"an incomplete spool is not handed over", 300, {{0, 100}}, false},
      {"one chunk larger than the buffer", kCopySpoolBufferBytes + 5, {{0, kCopySpoolBufferBytes + 5}}, true},
      {"chunks across the buffer's edge",
       kCopySpoolBufferBytes + 300,
       {{0, kCopySpoolBufferBytes - 100}, {kCopySpoolBufferBytes - 100, 200}, {kCopySpoolBufferBytes + 100, 200}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps the file counts independent.
    const auto folder = dir.path() / "spool" / c.name;
    const auto source = source_bytes(c.size);
    auto task = new_task();
    set_upload_task_spool(*task, std::make_shared<CopySpool>(folder, c.size));
    for (const auto& w : c.writes) write(*task, source, w.offset, w.len);
    // Fetched before the release, which detaches the spool from the task.
    auto spool = upload_task_spool(*task);
    auto path = test::run_sync(take_spooled_file(spool));
    ASSERT_EQ(path.has_value(), c.handed_over);
    if (path) {
      EXPECT_EQ(path->parent_path(), folder);
      EXPECT_EQ(path->filename().string().size(), 36u);
      EXPECT_EQ(read_all(*path), source);
      // The file is the caller's now: releasing the task keeps it.
      release(*task);
      EXPECT_TRUE(std::filesystem::exists(*path));
      std::filesystem::remove(*path);
    } else {
      // Counted before the release and while the local pointer still holds the spool, so neither
      // of these can be what removed the partial file.
      EXPECT_EQ(files_in(folder), 0u);
      release(*task);
    }
    EXPECT_EQ(upload_task_spool(*task), nullptr);
  }
}

TEST_F(CopySpoolTest, ReleaseAndDroppingRemoveTheFileAndADisabledSpoolStaysOff) {
  const auto folder = dir.path() / "s";
  const auto source = source_bytes(1000);
  // Released half-way: the partial file goes.
  auto task = new_task();
  set_upload_task_spool(*task, std::make_shared<CopySpool>(folder, source.size()));
  write(*task, source, 0, 400);
  ASSERT_EQ(files_in(folder), 1u);
  release(*task);
  EXPECT_EQ(files_in(folder), 0u);
  // A task dropped with its spool leaves nothing behind either.
  task = new_task();
  // The test keeps no pointer of its own, so the spool's lifetime hangs on the task.
  set_upload_task_spool(*task, std::make_shared<CopySpool>(folder, source.size()));
  write(*task, source, 0, 400);
  ASSERT_EQ(files_in(folder), 1u);
  task.reset();
  EXPECT_EQ(files_in(folder), 0u);
  // After a discard, in-order writes start nothing new.
  task = new_task();
  auto spool = std::make_shared<CopySpool>(folder, source.size());
  set_upload_task_spool(*task, spool);
  write(*task, source, 5, 10);
  // This write alone would complete the file; it is refused only because the one at offset 5
  // already turned the spool off.
  write(*task, source, 0, 1000);
  EXPECT_TRUE(spool->state.disabled);
  EXPECT_EQ(spool->state.written, 0u);
  EXPECT_EQ(files_in(folder), 0u);
  EXPECT_EQ(test::run_sync(take_spooled_file(spool)), std::nullopt);
  // A task without a spool is left alone.
  auto bare = new_task();
  write(*bare, source, 0, 10);
  EXPECT_EQ(upload_task_spool(*bare), nullptr);
}

TEST_F(CopySpoolTest, AFolderThatCannotBeMadeTurnsTheSpoolOff) {
  // A plain file where the folder should be.
  const auto blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "x";
  auto task = new_task();
  // A directory cannot be created beneath a regular file, so the failure comes when the spool
  // first needs its folder.
  auto spool = std::make_shared<CopySpool>(blocker / "sub", 10);
  set_upload_task_spool(*task, spool);
  const auto source = source_bytes(10);
  write(*task, source, 0, 4);
  EXPECT_TRUE(spool->state.disabled);
  EXPECT_FALSE(spool->state.file.has_value());
  // Continues exactly at 4 and would reach the full 10 bytes, so a count still at 0 shows that the
  // spool stayed off.
  write(*task, source, 4, 6);
  EXPECT_EQ(spool->state.written, 0u);
  EXPECT_EQ(test::run_sync(take_spooled_file(spool)), std::nullopt);
}

}  // namespace
}  // namespace qv
