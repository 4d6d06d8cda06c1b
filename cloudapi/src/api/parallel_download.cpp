/*
 * Fills a preallocated temporary file by running one coroutine per byte range of an HTTP source,
 * and keeps a sidecar of per-chunk byte counts so a later run can continue. The entry is first
 * checked and split into a plan; then matching sidecar counts become the starting offsets, and
 * workers and one flusher are spawned around a shared ParallelRunState. Workers write fragments,
 * raise their counters and wake the flusher, which syncs the data and rewrites the sidecar. The
 * coordinator collects one result per worker, stops and joins the flusher, writes a last sidecar,
 * and only then judges completeness from the counters.
 */
#include "api/parallel_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/localfs/localfs_io.h"
#include "entry/entry_read.h"
#include "net/http_client.h"
#include "core/runtime.h"
#include "core/text.h"

namespace qv {

using localfs_io::blocking;

namespace {

// Used for the resume log line; offsets 0 and 8388608 give "[0, 8388608]".
std::string join_offsets(const std::vector<std::uint64_t>& offsets) {
  return fmt::format("[{}]", fmt::join(offsets, ", "));
}

// All of the bytes at offset.
Result<void> write_at(int fd, std::uint64_t offset, const char* data, std::size_t size,
                      const std::string& path) {
  // pwrite may accept fewer bytes than asked, so the loop goes on with the rest. A size of 0
  // writes nothing and succeeds.
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again at the same offset.
      if (errno == EINTR) continue;
      return fail_io(errno, path);
    }
    // Zero bytes written without an error would repeat forever, so it is turned into EIO.
    if (n == 0) return fail_io(EIO, path);
    // Pointer, remaining size and offset must move together: after 3 of 10 bytes at offset 100,
    // the next call writes 7 bytes at 103.
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Adapts UrlRangeBody to the interface the workers read from, so they don't depend on how a range
// is fetched.
class UrlBodyFragments final : public ParallelRangeBody {
 public:
  UrlBodyFragments(UrlReadResponse response, std::uint64_t offset, std::uint64_t length)
      : body_(std::move(response), offset, length) {}
  ApiTask<std::optional<std::string>> next() override { return body_.next(); }

 private:
  UrlRangeBody body_;
};

ApiTask<std::unique_ptr<ParallelRangeBody>> open_url_range(EntryHandle source, std::uint64_t offset,
                                                           std::uint64_t length) {
  auto response = co_await read_from_url(std::nullopt, source, offset, length, false);
  // The error goes back unchanged; the worker counts it as one of the chunk's retries.
  if (!response) co_return fail(response.error());
  // The body is positioned at the offset even when the server ignored the range.
  std::unique_ptr<ParallelRangeBody> body =
      std::make_unique<UrlBodyFragments>(std::move(*response), offset, length);
  co_return body;
}

// Syncs the data file and writes the snapshot taken before the sync.
ApiTask<void> flush_snapshot(const std::string& sidecar, const std::shared_ptr<ParallelRunState>& run) {
  // Must come before the sync. Workers keep writing meanwhile, and a count read after the sync
  // could include bytes written too late for it; this way such bytes are merely missing from the
  // record until the next flush.
  ParallelProgress snapshot = run->snapshot();
  const int fd = run->data->fd();
  const std::string& path = run->data->path();
  auto synced = co_await blocking([&]() -> Result<void> {
    if (::fdatasync(fd) != 0) return fail_io(errno, path);
    return {};
  });
  // Without a successful sync the sidecar is left as it was, with its older, lower counts.
  if (!synced) co_return fail(synced.error());
  co_return co_await write_sidecar(sidecar, std::move(snapshot));
}

struct WorkerEnd {
  std::size_t index = 0;
  Result<void> result;
};

// Wraps a worker so that an exception also becomes a result: the coordinator expects one message
// from each worker and treats a missing one as a lost task.
boost::asio::awaitable<void> run_worker(std::size_t index, std::shared_ptr<ParallelRunState> run,
                                        Sender<WorkerEnd> done) {
  WorkerEnd end{index, Result<void>{}};
  try {
    end.result = co_await parallel_chunk_worker(index, run);
  } catch (const std::exception& e) {
    end.result = fail(ErrorKind::GeneralFailure,
                      fmt::format("parallel download task panicked: {}", e.what()));
  } catch (...) {
    end.result = fail(ErrorKind::GeneralFailure, "parallel download task panicked: unknown");
  }
  // Raised here as well as in the coordinator, so the other workers can stop before the message
  // has been received.
  if (!end.result) run->stop_flag.store(true);
  (void)done.try_send(std::move(end));
}

// Aborts the tasks still running when the run is left (the caller was cancelled).
struct AbortOnExit {
  // The flusher is pushed first, and the coordinator relies on that when it joins the front task.
  std::vector<TaskHandle<void>> tasks;
  AbortOnExit() = default;
  // A copy would abort the same tasks when it went out of scope, while the run still needs them.
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() {
    for (auto& t : tasks) t.abort();
  }
};

}  // namespace

// ---- plan and qualification ----

std::optional<ParallelPlan> parallel_download_plan(std::uint64_t file_size,
                                                   std::uint8_t max_download_threads) {
  // A limit of 0 counts as one thread, which then yields no plan.
  const std::uint64_t threads = std::max<std::uint64_t>(max_download_threads, 1);
  // Whole 16 MiB units in the file: 31 MiB gives 1 and so no plan, 32 MiB gives 2.
  const std::uint64_t units = std::max<std::uint64_t>(file_size / kParallelMinChunk, 1);
  if (std::min(threads, units) < 2) return std::nullopt;
  ParallelPlan plan;
  plan.file_size = file_size;
  // For 100 MiB and 8 threads there are 6 units, so n is 6 and chunk_size is 104857600 / 6 =
  // 17476266; the 4 bytes left over go to the last chunk, which is 17476270 long.
  plan.n = std::min({threads, units, kParallelMaxChunks});
  plan.chunk_size = file_size / plan.n;
  return plan;
}

// Each failed condition answers none, which the caller turns into false before it has touched the
// file system.
std::optional<ParallelSource> parallel_download_source(const Entry& entry) {
  if (entry_local_entry(entry)) return std::nullopt;
  EntryHandle source = entry_linked_entry(entry);
  if (!source) return std::nullopt;
  auto api = entry_api(*source);
  if (!api || api->data_source_type() != DataSourceType::HttpUrl) return std::nullopt;
  const CloudAPIDownloaderConfig config = api->downloader_config();
  if (config.use_multithread_downloader_for_copy) return std::nullopt;
  if (EntryHandle target = entry_target_link(*source)) {
    if (entry_source_ref(*target) && entry_linked_entry(*target)) return std::nullopt;
  }
  // The size is that of the linked source, the entry whose bytes are fetched, not of the entry
  // passed in.
  auto plan = parallel_download_plan(entry_size(*source), config.max_download_threads);
  if (!plan) return std::nullopt;
  return ParallelSource{std::move(source), *plan};
}

// ---- sidecar ----

std::optional<std::vector<std::uint64_t>> sidecar_resume_offsets(std::string_view text,
                                                                 const ParallelPlan& plan) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto record = parse_parallel_progress(text);
  if (!record) return std::nullopt;
  // Counts mean something only for identical chunk borders. A changed thread limit can change n
  // and with it the borders, so such a record is refused. The size check also keeps the indexing
  // below in bounds.
  if (record->version != 1 || record->file_size != plan.file_size || record->chunk_size != plan.chunk_size ||
      record->num_chunks != plan.n || record->consumed.size() != plan.n) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> offsets(plan.n);
  for (std::uint64_t i = 0; i < plan.n; ++i) {
    // A complete chunk stays complete even when its length is not a multiple of the step.
    const std::uint64_t v = record->consumed[i];
    // A count of 10 MiB in a 17 MiB chunk resumes at 8 MiB and fetches the last 2 MiB again. A
    // count above the length is capped to it.
    offsets[i] = v >= plan.len(i) ? plan.len(i) : v / kParallelFlushStep * kParallelFlushStep;
  }
  return offsets;
}

boost::asio::awaitable<std::optional<std::vector<std::uint64_t>>> load_sidecar(
    std::string sidecar_path, std::uint64_t file_size, std::uint64_t chunk_size, std::uint64_t n) {
  auto text = co_await blocking([&]() { return localfs_io::read_small_file(sidecar_path); });
  // Both a failed read and a read without content lead to a fresh start.
  if (!text || !*text) co_return std::nullopt;
  // The plan's fields are in the order file_size, n, chunk_size, unlike this function's
  // parameters.
  co_return sidecar_resume_offsets(**text, ParallelPlan{file_size, n, chunk_size});
}

ApiTask<void> write_sidecar(std::string sidecar_path, ParallelProgress record) {
  const std::string text = serialize_parallel_progress(record);
  // The temporary name lies in the same directory, so the rename replaces the sidecar in one step
  // and a reader sees the old or the new record, not half of one. The name is fixed, so two writes
  // for one sidecar must not overlap.
  const std::string tmp = sidecar_path + ".tmp";
  co_return co_await blocking([&]() -> Result<void> {
    if (auto w = localfs_io::write_whole_file(tmp, text); !w) return w;
    if (::rename(tmp.c_str(), sidecar_path.c_str()) != 0) return fail_io(errno, sidecar_path);
    return {};
  });
}

// ---- run state ----

ParallelRunState::ParallelRunState(ParallelPlan p, const std::vector<std::uint64_t>& resume)
    : plan(p), consumed(std::make_unique<std::atomic<std::uint64_t>[]>(p.n)) {
  // An empty vector means a fresh start: each missing offset counts as 0. The sum makes the
  // overall progress begin at the resumed bytes.
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < plan.n; ++i) {
    const std::uint64_t v = i < resume.size() ? resume[i] : 0;
    consumed[i].store(v);
    sum += v;
  }
  downloaded.store(sum);
  auto [tx, rx] = make_channel<char>(1);
  flush_tx = std::move(tx);
  flush_rx = std::move(rx);
}

ParallelProgress ParallelRunState::snapshot() const {
  ParallelProgress p;
  p.version = 1;
  p.file_size = plan.file_size;
  p.chunk_size = plan.chunk_size;
  // The narrowing loses nothing for a plan from parallel_download_plan, which caps n at 16.
  p.num_chunks = static_cast<std::uint8_t>(plan.n);
  p.consumed.reserve(plan.n);
  // Workers only raise these counters, so a snapshot taken during a download can lag behind the
  // file but not run ahead of it.
  for (std::uint64_t i = 0; i < plan.n; ++i) p.consumed.push_back(consumed[i].load());
  return p;
}

Result<void> check_parallel_complete(const ParallelProgress& snapshot, const ParallelPlan& plan,
                                     const std::string& data_path) {
  for (std::uint64_t i = 0; i < plan.n; ++i) {
    // A chunk the snapshot has no count for is treated as empty. The check is needed because a
    // worker stopped by the flag returns success with its chunk unfinished.
    const std::uint64_t have = i < snapshot.consumed.size() ? snapshot.consumed[i] : 0;
    if (have < plan.len(i)) {
      return fail(ErrorKind::GeneralFailure,
                  fmt::format("parallel download of {} incomplete: chunk {} holds {}/{}", data_path,
                              i, have, plan.len(i)));
    }
  }
  return {};
}

// ---- workers ----

ApiTask<void> parallel_chunk_worker(std::size_t index, std::shared_ptr<ParallelRunState> run) {
  using namespace boost::asio::experimental::awaitable_operators;
  const ParallelPlan plan = run->plan;
  const std::uint64_t start = plan.start(index);
  const std::uint64_t end = plan.end(index);
  const std::uint64_t len = end - start;
  const ParallelDownloadOptions& options = run->options;
  // Starts at the resume offset. From here on this local copy leads and the shared counter follows
  // it.
  std::uint64_t done = run->consumed[index].load();
  // One budget for the whole chunk, covering open errors, stream errors, timeouts and short
  // bodies. Progress doesn't reset it: five failures are retried, the sixth ends the chunk.
  unsigned retries = 0;

  for (;;) {
    // Also catches a chunk that was complete in the sidecar, which thus needs no request.
    if (run->stop_flag.load() || start + done >= end) co_return Result<void>{};
    // Asks only for what is missing, so a retry after 5 MiB of a chunk continues at start + 5 MiB.
    auto opened = co_await options.open_range(run->source, start + done, end - (start + done));
    if (!opened) {
      ++retries;
      if (retries > kParallelChunkRetries) co_return fail(opened.error());
      provider_log(LogLevel::Warn,
                   fmt::format("parallel_download chunk {}: open error (retry {}/{}) at {}: {}", index,
                               retries, kParallelChunkRetries, start + done, opened.error().message()));
      co_await options.clock->sleep(options.retry_pause);
      continue;
    }
    std::unique_ptr<ParallelRangeBody> body = std::move(*opened);
    // Set when a failure inside the loop uses up the retries. The break then leads to the shared
    // clean-up below, which either fails with it or pauses and reopens.
    std::optional<AppError> final_error;
    for (;;) {
      if (run->stop_flag.load()) co_return Result<void>{};
      auto next_item = body->next();
      // A new timer for each fragment: the limit bounds the silence between fragments, not the
      // length of the transfer.
      auto limit = options.clock->sleep(options.inactivity_limit);
      // Whichever finishes first cancels the other. Index 0 is the body's answer, index 1 the
      // timer.
      std::variant<Result<std::optional<std::string>>, std::monostate> item =
          co_await (std::move(next_item) || std::move(limit));
      if (item.index() == 1) {
        provider_log(LogLevel::Warn,
                     fmt::format("parallel_download chunk {}: inactivity timeout at {} ({}/{})", index,
                                 start + done, done, len));
        if (++retries > kParallelChunkRetries) {
          final_error = AppError(ErrorKind::GeneralFailure,
                                 fmt::format("parallel chunk {} inactivity-timeout retries exhausted at {}/{}",
                                             index, done, len));
        }
        break;
      }
      Result<std::optional<std::string>>& fragment = std::get<0>(item);
      if (!fragment) {
        provider_log(LogLevel::Warn,
                     fmt::format("parallel_download chunk {}: stream error at {} ({}/{}): {}", index,
                                 start + done, done, len, fragment.error().message()));
        if (++retries > kParallelChunkRetries) {
          final_error = AppError(ErrorKind::GeneralFailure,
                                 fmt::format("parallel chunk {} exceeded retries at {}/{}: {}", index,
                                             done, len, fragment.error().message()));
        }
        break;
      }
      // The body ended. If bytes are still missing this is a failed attempt, and the next request
      // starts where this body stopped.
      if (!*fragment) {
        if (done >= len) co_return Result<void>{};
        if (++retries > kParallelChunkRetries) {
          final_error = AppError(ErrorKind::GeneralFailure,
                                 fmt::format("parallel chunk {} short read: {}/{}", index, done, len));
        }
        break;
      }
      const std::string& bytes = **fragment;
      // An empty fragment is no end of body; it changes no counter and only restarts the timer.
      if (bytes.empty()) continue;
      // Cuts off anything beyond the chunk's end, which would otherwise overwrite the start of the
      // next worker's chunk.
      const std::uint64_t k = std::min<std::uint64_t>(len - done, bytes.size());
      const std::uint64_t at = start + done;
      {
        // The lock is held for the write alone. The progress report and the throttles below can
        // wait long, and holding it there would block the other workers.
        auto permit = co_await run->data->lock().lock();
        const int fd = run->data->fd();
        const std::string& path = run->data->path();
        auto written = co_await blocking(
            [&]() { return write_at(fd, at, bytes.data(), static_cast<std::size_t>(k), path); });
        // A local write error ends the chunk at once; only failures of the source are retried.
        if (!written) co_return fail(written.error());
      }
      const std::uint64_t prev = done;
      done += k;
      // Stored only now that the bytes are written.
      run->consumed[index].store(done);
      // fetch_add returns the old value, so k is added again to get the total including this
      // fragment.
      const std::uint64_t total = run->downloaded.fetch_add(k) + k;
      if (options.report_progress) co_await options.report_progress(run->task, total);
      if (run->record) {
        run->record->downloaded.fetch_add(k);
        co_await throttler_consume(run->record->speed, k);
      }
      co_await throttler_consume(GLOBAL_RATE_LIMITER().download_throttler, k);
      // Wakes the flusher when a 4 MiB border is crossed or the chunk is complete: going from 3 to
      // 5 MiB signals, from 5 to 7 MiB does not.
      if (done / kParallelFlushStep > prev / kParallelFlushStep || done == len) run->signal_flush();
      if (done >= len) co_return Result<void>{};
    }
    // Lets go of the old response before the pause, not when the next one is opened.
    body.reset();
    if (final_error) co_return fail(std::move(*final_error));
    co_await options.clock->sleep(options.retry_pause);
  }
}

boost::asio::awaitable<void> sidecar_flusher(std::string sidecar_path,
                                             std::shared_ptr<ParallelRunState> run) {
  for (;;) {
    auto signal = co_await run->flush_rx.receive();
    // The flusher's own reference to the run keeps the sender alive, so a normal end takes both
    // the stop flag and a wake-up.
    if (!signal || run->flusher_stop.load()) co_return;
    auto flushed = co_await flush_snapshot(sidecar_path, run);
    // A failed flush costs only resume progress, so the download goes on and the next signal tries
    // again.
    if (!flushed) {
      provider_log(LogLevel::Warn,
                   fmt::format("parallel_download: sidecar flush failed: {}", flushed.error().message()));
    }
  }
}

// ---- the operation ----

ParallelRangeOpener url_range_opener() { return &open_url_range; }

ParallelDownloadOptions default_parallel_download_options() {
  ParallelDownloadOptions options;
  options.open_range = url_range_opener();
  options.clock = system_async_clock();
  options.report_progress = localfs_upload_hooks().report_progress;
  return options;
}

ApiTask<bool> parallel_download_to_local(EntryHandle entry, std::string temp_file_path,
                                         std::shared_ptr<UploadTask> task) {
  co_return co_await parallel_download_to_local_with(std::move(entry), std::move(temp_file_path),
                                                     std::move(task), default_parallel_download_options());
}

ApiTask<bool> parallel_download_to_local_with(EntryHandle entry, std::string temp_file_path,
                                              std::shared_ptr<UploadTask> task,
                                              ParallelDownloadOptions options) {
  auto qualified = parallel_download_source(*entry);
  if (!qualified) co_return false;
  const ParallelPlan plan = qualified->plan;
  const std::string sidecar = localfs_upload_sidecar_path(temp_file_path);

  // A sidecar counts bytes of the data file: without a data file of full length it is stale.
  auto length = co_await blocking([&]() -> Result<std::uint64_t> {
    struct stat st {};
    if (::stat(temp_file_path.c_str(), &st) != 0) return fail_io(errno, temp_file_path);
    return static_cast<std::uint64_t>(st.st_size);
  });
  std::optional<std::vector<std::uint64_t>> resume;
  // A shorter file can't hold all the bytes the sidecar may count. A longer one is accepted and
  // cut to size below.
  if (length && *length >= plan.file_size) {
    resume = co_await load_sidecar(sidecar, plan.file_size, plan.chunk_size, plan.n);
  }
  if (resume) {
    provider_log(LogLevel::Info,
                 fmt::format("parallel_download: resuming {} from sidecar; per-chunk offsets={}",
                             temp_file_path, join_offsets(*resume)));
  } else {
    provider_log(LogLevel::Info,
                 fmt::format("parallel_download: starting {} fresh, n={}, chunk_size={}, file_size={}",
                             temp_file_path, plan.n, plan.chunk_size, plan.file_size));
  }

  const bool fresh = !resume;
  auto opened = co_await blocking([&]() -> Result<LocalOpenFileHandle> {
    // An older sidecar must not outlive a fresh start: the file is about to be resized.
    if (fresh && ::unlink(sidecar.c_str()) != 0 && errno != ENOENT) return fail_io(errno, sidecar);
    // Opened without a truncate flag, since a resumed run needs the bytes already there.
    auto file = LocalOpenFile::open("/", temp_file_path, localfs_flags::kReadWrite | localfs_flags::kCreate);
    if (!file) return fail(file.error());
    // Gives the file its full length at once, so each worker can write at its own offset and a
    // later run's length check passes. From now on the length says nothing about completeness; the
    // counters do.
    if (auto t = localfs_io::set_length((*file)->fd(), plan.file_size); !t) return fail(t.error());
    return std::move(*file);
  });
  if (!opened) co_return fail(opened.error());

  auto run = std::make_shared<ParallelRunState>(plan, resume.value_or(std::vector<std::uint64_t>{}));
  run->source = qualified->source;
  run->task = task;
  run->data = std::move(*opened);
  run->options = std::move(options);
  if (!run->options.clock) run->options.clock = system_async_clock();

  const std::uint64_t downloaded = run->downloaded.load();
  // Reported before any worker starts, so a resumed task shows its earlier bytes straight away.
  if (run->options.report_progress) co_await run->options.report_progress(task, downloaded);

  {
    auto listed = new_download_task_info(ACTIVE_DOWNLOAD_TASKS(), *run->source, true,
                                         {own_process_caller("upload-parallel")});
    listed.first->workers.store(static_cast<std::uint32_t>(plan.n));
    listed.first->downloaded.fetch_add(downloaded);
    run->record = std::move(listed.first);
    run->record_guard = std::move(listed.second);
  }
  co_await throttler_consume(run->record->speed, downloaded);

  auto ex = co_await boost::asio::this_coro::executor;
  // Declared after the run state and therefore destroyed before this function's reference to it.
  AbortOnExit tasks;
  auto ends = make_unbounded_channel<WorkerEnd>();
  Receiver<WorkerEnd> done_rx = std::move(ends.second);
  tasks.tasks.push_back(spawn(ex, sidecar_flusher(sidecar, run)));
  for (std::size_t i = 0; i < plan.n; ++i) {
    tasks.tasks.push_back(spawn(ex, run_worker(i, run, ends.first)));
  }
  // The queue ends when the last worker has gone.
  ends.first = Sender<WorkerEnd>();

  std::optional<AppError> first_error;
  for (std::size_t ended = 0; ended < plan.n; ++ended) {
    std::optional<WorkerEnd> end = co_await done_rx.receive();
    // No message left although workers are outstanding: one ended without reporting. Waiting on
    // would not help, so the others are told to stop.
    if (!end) {
      run->stop_flag.store(true);
      if (!first_error) {
        first_error = AppError(ErrorKind::GeneralFailure, "parallel download task panicked: lost");
      }
      break;
    }
    if (!end->result) {
      run->stop_flag.store(true);
      // Only the first error is kept; the later ones are dropped.
      if (!first_error) first_error = std::move(end->result.error());
    }
  }

  // The flusher ends at its next wake-up; waiting for it keeps its write apart from the last.
  run->flusher_stop.store(true);
  run->signal_flush();
  (void)co_await tasks.tasks.front().join();

  // Runs after failures too, so the sidecar can record what the workers wrote since the last
  // flush. Its own failure is only logged, as the outcome depends on the counters in memory.
  auto final_flush = co_await flush_snapshot(sidecar, run);
  if (!final_flush) {
    provider_log(LogLevel::Warn, fmt::format("parallel_download: final sidecar flush failed: {}",
                                             final_flush.error().message()));
  }
  if (first_error) co_return fail(std::move(*first_error));
  if (auto complete = check_parallel_complete(run->snapshot(), plan, temp_file_path); !complete) {
    co_return fail(complete.error());
  }
  provider_log(LogLevel::Info, fmt::format("parallel_download: completed {}, file_size={}, n={}",
                                           temp_file_path, plan.file_size, plan.n));
  co_return true;
}

}  // namespace qv
