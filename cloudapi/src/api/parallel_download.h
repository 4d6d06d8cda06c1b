// Filling a local-folder upload's temporary file from an HTTP source in parallel ranges, with
// a progress sidecar that lets a later run resume.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api.h"
#include "api/localfs/apilocalfile.h"
#include "core/channels.h"
#include "api/download_task_info.h"
#include "entry/entry.h"

namespace qv {

// True when the temporary file holds the complete content, false when the download does not
// qualify (nothing touched), an error when it failed (file and sidecar stay for a resume).
ApiTask<bool> parallel_download_to_local(EntryHandle entry, std::string temp_file_path,
                                         std::shared_ptr<UploadTask> task);

// ---- the parts of a run --------------------------------------------------------------------

inline constexpr std::uint64_t kParallelFlushStep = 4ULL * 1024 * 1024;
inline constexpr std::uint64_t kParallelMinChunk = 16ULL * 1024 * 1024;
inline constexpr std::uint64_t kParallelMaxChunks = 16;
// Failures of any kind one chunk may have; the next one ends it.
inline constexpr unsigned kParallelChunkRetries = 5;

// n contiguous chunks; the last one also holds the remainder of file_size / n.
struct ParallelPlan {
  std::uint64_t file_size = 0;
  std::uint64_t n = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t start(std::uint64_t i) const { return i * chunk_size; }
  std::uint64_t end(std::uint64_t i) const { return i + 1 == n ? file_size : (i + 1) * chunk_size; }
  std::uint64_t len(std::uint64_t i) const { return end(i) - start(i); }
  bool operator==(const ParallelPlan&) const = default;
};
// None when fewer than two chunks of at least 16 MiB fit the size or the download threads.
std::optional<ParallelPlan> parallel_download_plan(std::uint64_t file_size,
                                                   std::uint8_t max_download_threads);

// The source entry and plan of an entry whose content qualifies, none otherwise.
struct ParallelSource {
  EntryHandle source;
  ParallelPlan plan;
};
std::optional<ParallelSource> parallel_download_source(const Entry& entry);

// Resume offsets of a sidecar's text when it is a record of the plan (each chunk's count
// rounded down to 4 MiB, a complete chunk at its length); none otherwise.
std::optional<std::vector<std::uint64_t>> sidecar_resume_offsets(std::string_view text,
                                                                 const ParallelPlan& plan);
// Resume offsets of the sidecar when it matches the plan (each chunk's count rounded down to
// 4 MiB, a complete chunk at its length); none when missing, unreadable or not matching.
// Never fails.
boost::asio::awaitable<std::optional<std::vector<std::uint64_t>>> load_sidecar(
    std::string sidecar_path, std::uint64_t file_size, std::uint64_t chunk_size, std::uint64_t n);
// Writes the record to "<path>.tmp" and renames that over the sidecar.
ApiTask<void> write_sidecar(std::string sidecar_path, ParallelProgress record);

// The body of one ranged response, its first fragment at the range's first byte; none at its end.
class ParallelRangeBody {
 public:
  virtual ~ParallelRangeBody() = default;
  virtual ApiTask<std::optional<std::string>> next() = 0;
};
// Opens the range [offset, offset + length) of the source.
using ParallelRangeOpener = std::function<ApiTask<std::unique_ptr<ParallelRangeBody>>(
    EntryHandle source, std::uint64_t offset, std::uint64_t length)>;
// A ranged read of the source's download address, without a request time-out.
ParallelRangeOpener url_range_opener();

struct ParallelDownloadOptions {
  ParallelRangeOpener open_range;
  // Times the inactivity limit and the retry pauses.
  std::shared_ptr<const AsyncClock> clock;
  std::chrono::milliseconds inactivity_limit{30000};
  std::chrono::milliseconds retry_pause{200};
  // The task's transferred byte count (may hold the caller while the task is paused).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<UploadTask> task, std::uint64_t bytes)>
      report_progress;
};
// Ranged reads of download addresses, the system clock, the upload hooks' progress report.
ParallelDownloadOptions default_parallel_download_options();

ApiTask<bool> parallel_download_to_local_with(EntryHandle entry, std::string temp_file_path,
                                              std::shared_ptr<UploadTask> task,
                                              ParallelDownloadOptions options);

// The state one run shares between its chunk workers and the sidecar flusher.
struct ParallelRunState {
  ParallelRunState(ParallelPlan plan, const std::vector<std::uint64_t>& resume);

  ParallelPlan plan;
  EntryHandle source;
  std::shared_ptr<UploadTask> task;
  // The data file: one descriptor, every write under its lock.
  LocalOpenFileHandle data;
  // Bytes of each chunk on disk; chunk i's count is written only by worker i, after the write.
  std::unique_ptr<std::atomic<std::uint64_t>[]> consumed;
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> flusher_stop{false};
  // Holds at most one pending wake-up, so signals coalesce.
  Sender<char> flush_tx;
  Receiver<char> flush_rx;
  std::shared_ptr<DownloadTaskInfo> record;
  // Keeps the record listed while any task of the run still holds the state.
  std::shared_ptr<DownloadTaskGuard> record_guard;
  ParallelDownloadOptions options;

  void signal_flush() { (void)flush_tx.try_send('f'); }
  // Each counter read on its own.
  ParallelProgress snapshot() const;
};

// Fetches chunk `index` until it is complete, the run stops or its retries are spent.
ApiTask<void> parallel_chunk_worker(std::size_t index, std::shared_ptr<ParallelRunState> run);
// Writes a snapshot after each wake-up until told to stop; the data file is synced first, so
// a sidecar never counts bytes the disk may not hold.
boost::asio::awaitable<void> sidecar_flusher(std::string sidecar_path,
                                             std::shared_ptr<ParallelRunState> run);
// Fails unless every chunk of the snapshot is complete.
Result<void> check_parallel_complete(const ParallelProgress& snapshot, const ParallelPlan& plan,
                                     const std::string& data_path);

}  // namespace qv
