// The pump and the reader share one queue per run, a byte budget and a stop flag. A run that
// was stopped or replaced can no longer reach the stream: its flag is set and its queue's
// receiver is gone, so a late chunk of an old run never lands in a new segment.
#include "api/upload_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/download_task_info.h"
#include "core/channels.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/task_events.h"
#include "entry/entry_read.h"
#include "net/http_client.h"
#include "net/throttler.h"

namespace qv {

namespace {

// Guards g_clock, which may be replaced while streams start pumps on other threads.
std::mutex g_clock_mutex;
std::shared_ptr<const AsyncClock> g_clock;

// Returns a shared owner, so a pump keeps the clock it started with even if another is set
// meanwhile.
std::shared_ptr<const AsyncClock> stream_clock() {
  std::lock_guard lock(g_clock_mutex);
  return g_clock ? g_clock : system_async_clock();
}

using PumpItem = std::variant<std::string, AppError>;

// Bytes queued and not yet taken. The reader sends one wake-up for every chunk it takes; the
// pump waits for one whenever the queue holds too much. A wake-up nobody waits for is kept.
struct PumpBudget {
  PumpBudget() {
    auto [tx, rx] = make_unbounded_channel<char>();
    wake_tx = std::move(tx);
    wake_rx = std::move(rx);
  }
  // The result is ignored on purpose: a wake-up that can't be delivered has no pump left to help.
  void wake() const { (void)wake_tx.try_send('w'); }
  Sender<char> wake_tx;
  Receiver<char> wake_rx;
  // Raised by the pump before it queues a chunk and lowered by the reader once it takes one.
  std::atomic<std::uint64_t> used{0};
  const std::uint64_t capacity = kUploadPumpBudget;
  // The pump waits for room.
  std::atomic<bool> waiting{false};
};

// Handed to the pump by value, so the coroutine owns all it needs and can outlive the stream's
// switch to a newer run.
struct PumpRun {
  EntryHandle source;
  Sender<PumpItem> tx;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<PumpBudget> budget;
  std::uint64_t offset = 0;
  std::shared_ptr<DownloadTaskInfo> record;
};

void warn(std::string message) { log_event(LogLevel::Warn, "upload_stream", std::move(message)); }

// Reads the source from run.offset to its end and queues the chunks, reopening at the first byte
// not yet queued when a body fails, stalls or ends early. It ends by finishing, by being stopped,
// or by queueing one AppError as its last item.
boost::asio::awaitable<void> upload_stream_pump(PumpRun run) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto clock = stream_clock();
  const std::uint64_t size = entry_size(*run.source);
  std::uint64_t offset = run.offset;
  // Counts failed opens and broken bodies together for the whole run; progress does not reset it.
  // The first try is followed by at most kUploadPumpAttempts retries.
  int attempts = 0;
  const auto stopped = [&run] { return run.stop->load(std::memory_order_acquire); };
  while (offset < size && !stopped()) {
    auto opened = co_await read_from_url(std::nullopt, run.source, offset, size - offset, false);
    if (!opened) {
      if (++attempts > kUploadPumpAttempts) {
        (void)run.tx.try_send(PumpItem(opened.error()));
        co_return;
      }
      warn(fmt::format("upload stream pump open error (retry {}/{}): {}", attempts, kUploadPumpAttempts,
                       opened.error().message()));
      co_await clock->sleep(kUploadPumpRetryDelay);
      continue;
    }
    bool failed = false;
    {
      UrlRangeBody body(std::move(*opened), offset, size - offset);
      for (;;) {
        if (stopped()) co_return;
        // Whichever finishes first wins and the other is cancelled; index 1 means the sleep ended
        // before a chunk came. The time limit thus applies to each chunk, not to the whole
        // transfer.
        std::variant<Result<std::optional<std::string>>, std::monostate> item =
            co_await (body.next() || clock->sleep(kUploadPumpInactivity));
        if (item.index() == 1) {
          warn(fmt::format("upload stream pump inactivity timeout at offset {}", offset));
          failed = true;
          break;
        }
        auto& chunk = std::get<0>(item);
        if (!chunk) {
          warn(fmt::format("upload stream pump chunk error at offset {}: {}", offset, chunk.error().message()));
          failed = true;
          break;
        }
        // The end of the body is not an error in itself; whether it came too early is decided
        // after the loop by comparing offset with size.
        if (!*chunk) break;
        std::string bytes = std::move(**chunk);
        if (bytes.empty()) continue;
        const std::uint64_t n = bytes.size();
        // A chunk larger than the whole budget passes once the queue is empty.
        for (;;) {
          const std::uint64_t used = run.budget->used.load(std::memory_order_acquire);
          // Say the capacity is 8 and 6 bytes are queued: a chunk of 2 passes, while a chunk of 3
          // waits. A chunk of 10 passes only when used is 0; without that case it would wait for
          // ever.
          if (used == 0 || used + n <= run.budget->capacity) break;
          run.budget->waiting.store(true, std::memory_order_release);
          // A kept wake-up may be older than this wait, so waking proves nothing by itself and the
          // loop checks the room again.
          const bool woken = (co_await run.budget->wake_rx.receive()).has_value();
          run.budget->waiting.store(false, std::memory_order_release);
          if (!woken) co_return;
        }
        // Counted before sending, because the reader may take the chunk at once, and subtracting
        // first would wrap the unsigned counter.
        run.budget->used.fetch_add(n, std::memory_order_acq_rel);
        if (stopped() || run.tx.try_send(PumpItem(std::move(bytes))) != SendStatus::Sent) {
          run.budget->used.fetch_sub(n, std::memory_order_acq_rel);
          run.budget->wake();
          co_return;
        }
        // Moves only after the queue has accepted the chunk, so a reopened source neither repeats
        // nor skips bytes.
        offset += n;
        // Throttling comes after the chunk is queued: it delays the next read, not the bytes the
        // reader is already waiting for.
        co_await throttle_download(n);
        run.record->downloaded.fetch_add(n, std::memory_order_relaxed);
        co_await throttler_consume(run.record->speed, n);
      }
    }
    // With all bytes queued, a late failure of the body no longer matters.
    if (offset >= size) break;
    // Reached both after a failure and after a body that ended short; the failed flag only selects
    // the text of the final error.
    if (++attempts > kUploadPumpAttempts) {
      (void)run.tx.try_send(PumpItem(
          failed ? AppError(ErrorKind::GeneralFailure, fmt::format("upload stream pump exceeded retries at offset {}", offset))
                 : AppError(ErrorKind::GeneralFailure, fmt::format("upload stream pump short read: {}/{}", offset, size))));
      co_return;
    }
    co_await clock->sleep(kUploadPumpRetryDelay);
  }
}

// Takes the entry by value, so the prefetch running on its own keeps the entry alive.
ApiTask<Bytes> lazy_read_task(EntryHandle entry, std::uint64_t offset, std::uint64_t length) {
  co_return co_await entry_lazy_read(std::move(entry), offset, length);
}

}  // namespace

struct UploadStream::State {
  // Direct form.
  EntryHandle entry;
  std::uint64_t prefetch_offset = 0;
  std::uint64_t prefetch_length = 0;
  TaskHandle<Result<Bytes>> prefetch_task;

  // Pumped form (source set).
  EntryHandle source;
  Receiver<PumpItem> receiver;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<PumpBudget> budget;
  TaskHandle<void> pump_task;
  // Offset of the next byte the reader will get from leftover and queue together. Empty means the
  // run is unusable and the next read has to start a new one.
  std::optional<std::uint64_t> position;
  // The tail of a chunk that went past the end of the last segment. It is already off the budget.
  std::optional<std::string> leftover;
  std::shared_ptr<DownloadTaskInfo> record;
  std::shared_ptr<DownloadTaskGuard> download_guard;

  // Sets the flag as well as aborting, so a pump that is still running sees it at its next check.
  // The leftover is dropped because it belongs to the old run's position.
  void stop_pump() {
    if (stop_flag) stop_flag->store(true, std::memory_order_release);
    pump_task.abort();
    pump_task = {};
    leftover.reset();
  }

  // The flag, budget and queue are all new objects; the old pump keeps its own copies, so its late
  // counting cannot disturb the new run. Replacing the receiver discards whatever the old run had
  // queued.
  void spawn_pump(const boost::asio::any_io_executor& ex, std::uint64_t offset) {
    stop_pump();
    stop_flag = std::make_shared<std::atomic<bool>>(false);
    budget = std::make_shared<PumpBudget>();
    auto [tx, rx] = make_unbounded_channel<PumpItem>();
    pump_task = spawn(ex, upload_stream_pump(PumpRun{source, std::move(tx), stop_flag, budget, offset, record}));
    receiver = std::move(rx);
    position = offset;
  }

  ApiTask<Bytes> read_pumped(std::uint64_t offset, std::uint64_t length) {
    // Reading on from the last position keeps the pump; any other offset restarts it there.
    if (!position || *position != offset) spawn_pump(co_await boost::asio::this_coro::executor, offset);
    Bytes out;
    out.reserve(length);
    // Takes only what the segment still needs. With a length of 10 and chunks of 4, it takes 4, 4
    // and 2, and the other 2 bytes become the leftover that starts the next segment.
    const auto take = [&](std::string chunk) {
      const std::size_t n = std::min<std::size_t>(chunk.size(), length - out.size());
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (n < chunk.size()) leftover = chunk.substr(n);
    };
    if (leftover) {
      std::string rest = std::move(*leftover);
      leftover.reset();
      take(std::move(rest));
    }
    while (out.size() < length) {
      std::optional<PumpItem> item = co_await receiver.receive();
      // The queue ended before the segment was full. Asking for more than the source still holds
      // ends here too, so callers limit the last segment to the bytes that remain.
      if (!item) {
        position.reset();
        co_return fail(ErrorKind::GeneralFailure, "upload stream pump closed before segment was complete");
      }
      if (auto* error = std::get_if<AppError>(&*item)) {
        // Clearing the position makes a repeated read of the same segment start a new pump instead
        // of waiting on one that has given up.
        position.reset();
        co_return fail(std::move(*error));
      }
      std::string chunk = std::move(std::get<std::string>(*item));
      // Frees the room for the whole chunk, even if part of it becomes leftover, and only then
      // wakes the pump, which would otherwise still find the queue full.
      budget->used.fetch_sub(chunk.size(), std::memory_order_acq_rel);
      budget->wake();
      if (!chunk.empty()) take(std::move(chunk));
    }
    *position += length;
    co_return out;
  }

  // Reads one segment and starts the next one in the background. A failed read returns before any
  // prefetch is started, so repeating it reads from the source again.
  ApiTask<Bytes> read_direct(std::uint64_t offset, std::uint64_t length) {
    Result<Bytes> got = fail(ErrorKind::GeneralFailure, "");
    // The prefetch is used only if both offset and length match the request; otherwise it is
    // aborted and the segment is read anew.
    if (prefetch_task.valid() && prefetch_offset == offset && prefetch_length == length) {
      TaskHandle<Result<Bytes>> task = std::move(prefetch_task);
      prefetch_task = {};
      JoinResult<Result<Bytes>> joined = co_await task.join();
      if (!joined) co_return fail(ErrorKind::GeneralFailure, fmt::format("upload prefetch join: {}", joined.error().text));
      got = std::move(*joined);
    } else {
      prefetch_task.abort();
      prefetch_task = {};
      got = co_await entry_lazy_read(entry, offset, length);
    }
    if (!got) co_return fail(got.error());
    const std::uint64_t size = entry_size(*entry);
    // The bytes that must come: with size 10, offset 8 and length 4 that is 2. An offset at or
    // past the end expects none, which also keeps the subtraction from wrapping.
    const std::uint64_t due = offset < size ? std::min(length, size - offset) : 0;
    if (got->size() > length) got->resize(length);
    // A short read before the end would hand the caller a segment with a hole after it.
    if (got->size() < due) {
      co_return fail(ErrorKind::UnexpectedEof, fmt::format("upload of {}: the source ended at {} of {} bytes",
                                                           debug_quote(entry_full_path(*entry)),
                                                           offset + got->size(), size));
    }
    const std::uint64_t next = offset + got->size();
    if (next < size) {
      prefetch_offset = next;
      prefetch_length = length;
      prefetch_task = spawn(co_await boost::asio::this_coro::executor, lazy_read_task(entry, next, length));
    }
    co_return std::move(*got);
  }
};

// True when the content has to come over HTTP from a linked entry: there is no local copy, the
// link's API is an HTTP source, and the multithreaded downloader is not chosen for copies. A link
// whose own target has a source and a further link is excluded as well.
bool upload_stream_pumps(const Entry& entry) {
  if (entry_local_entry(entry)) return false;
  EntryHandle linked = entry_linked_entry(entry);
  if (!linked) return false;
  auto api = entry_api(*linked);
  if (!api || api->data_source_type() != DataSourceType::HttpUrl) return false;
  if (api->downloader_config().use_multithread_downloader_for_copy) return false;
  if (EntryHandle target = entry_target_link(*linked); target && entry_source_ref(*target) && entry_linked_entry(*target)) {
    return false;
  }
  return true;
}

UploadStream::UploadStream(EntryHandle entry) : s_(std::make_unique<State>()) {
  // Decides the form once for the stream's life: source is set only here, and read_segment chooses
  // by it. The entry must not be null and is moved last, since the lines above still use it.
  if (upload_stream_pumps(*entry)) {
    s_->source = entry_linked_entry(*entry);
    auto [record, guard] = new_download_task_info(ACTIVE_DOWNLOAD_TASKS(), *s_->source, true,
                                                  {own_process_caller("upload")});
    s_->record = std::move(record);
    s_->download_guard = std::move(guard);
  }
  s_->entry = std::move(entry);
}

// The pump is stopped before its receiver goes, and the download guard is released only after
// that, so the record stays registered while the pump may still update it.
UploadStream::~UploadStream() {
  s_->stop_pump();
  s_->receiver = {};
  s_->download_guard.reset();
  s_->prefetch_task.abort();
}

bool UploadStream::pumped() const { return s_->source != nullptr; }

// Covers the current run only, as each new pump starts with a fresh budget.
std::uint64_t UploadStream::queued_bytes() const { return s_->budget ? s_->budget->used.load() : 0; }

bool UploadStream::pump_waits_for_room() const { return s_->budget && s_->budget->waiting.load(); }

ApiTask<Bytes> UploadStream::read_segment(std::uint64_t offset, std::uint64_t length) {
  // An empty segment is answered without starting a pump or touching the prefetch.
  if (length == 0) co_return Bytes{};
  if (s_->source) co_return co_await s_->read_pumped(offset, length);
  co_return co_await s_->read_direct(offset, length);
}

std::unique_ptr<UploadStream> new_upload_stream(EntryHandle entry) {
  return std::make_unique<UploadStream>(std::move(entry));
}

// A null clock brings back the system clock. Pumps already running keep the one they took at their
// start.
void set_upload_stream_clock(std::shared_ptr<const AsyncClock> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

}  // namespace qv
