/*
 * Moves log lines from many threads into a dated file written by one background thread.
 * RollingFileWriter::write pushes text into a bounded queue and wakes the receiver; run_writer
 * drains the queue into a RollingLogFile, which changes file with the date, replaces further
 * repeats of a run of lines with a summary, and cuts the file when it outgrows its size limit. The
 * RollingLogFile lives inside that thread and needs no locks; the queue, counters and flags of
 * LineChannel are what the two sides share. The thread ends when the last copy of the writer is
 * gone or file work fails.
 */
#include "core/rolling_file_appender.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/text.h"

namespace qv {

namespace {

// A period counts only when the history holds it twice, so with 20 keys the longest one that can
// be found is 10 lines.
constexpr std::size_t kHistoryLimit = 20;
constexpr std::size_t kMaxCyclePeriod = 20;
constexpr std::size_t kCutScanBytes = 4096;
constexpr std::size_t kCopyChunk = 65536;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(errno, path.string());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

ssize_t read_some(int fd, char* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

Result<std::uint64_t> seek(int fd, off_t offset, int whence, const std::filesystem::path& path) {
  off_t pos = ::lseek(fd, offset, whence);
  if (pos < 0) return fail_io(errno, path.string());
  return static_cast<std::uint64_t>(pos);
}

// The text of an error as the standard-error line shows it.
std::string error_text(const AppError& e) {
  if (const auto* io = std::get_if<IoError>(&e.payload())) return io->display();
  return e.message();
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A bounded multi-producer queue of lines (D. Vyukov's array queue): producers never wait and
// never lock; a full queue refuses the line.
class BoundedLineQueue {
 public:
  // Capacity must be a power of two, because capacity - 1 serves as the mask that maps a growing
  // position to a cell. Each cell starts with its own index as seq, which marks it free for the
  // first lap.
  explicit BoundedLineQueue(std::size_t capacity)
      : cells_(new Cell[capacity]), mask_(capacity - 1) {
    for (std::size_t i = 0; i < capacity; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  // seq tells the state of the cell for position pos: equal means free, smaller means it still
  // holds a line from the lap before, so the queue is full, and larger means another producer took
  // this position and pos must be read again. value is moved from only on success.
  bool try_push(std::string& value) {
    Cell* cell = nullptr;
    std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    for (;;) {
      cell = &cells_[pos & mask_];
      std::size_t seq = cell->seq.load(std::memory_order_acquire);
      auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (dif == 0) {
        if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;
      } else {
        pos = enqueue_pos_.load(std::memory_order_relaxed);
      }
    }
    cell->value = std::move(value);
    cell->seq.store(pos + 1, std::memory_order_release);
    return true;
  }

  // A cell is ready when seq is pos + 1. False can also mean that a producer has claimed the cell
  // and not yet stored its line; the wake after that push brings the receiver back.
  bool try_pop(std::string& out) {
    Cell* cell = nullptr;
    std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    for (;;) {
      cell = &cells_[pos & mask_];
      std::size_t seq = cell->seq.load(std::memory_order_acquire);
      auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
      if (dif == 0) {
        if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;
      } else {
        pos = dequeue_pos_.load(std::memory_order_relaxed);
      }
    }
    out = std::move(cell->value);
    cell->value = std::string();
    // Frees the cell for the next lap. With four cells, position 1 starts at seq 1, a push makes
    // it 2 and this makes it 1 + 3 + 1 = 5, the next position that maps to the same cell.
    cell->seq.store(pos + mask_ + 1, std::memory_order_release);
    return true;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    std::string value;
  };
  std::unique_ptr<Cell[]> cells_;
  std::size_t mask_;
  alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
  alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
};

}  // namespace

namespace detail {

struct LineChannel {
  explicit LineChannel(std::shared_ptr<std::atomic<std::uint64_t>> dropped_counter)
      : queue(kLogQueueCapacity), dropped(std::move(dropped_counter)) {}

  void wake() {
    signal.fetch_add(1, std::memory_order_release);
    signal.notify_one();
  }

  BoundedLineQueue queue;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::atomic<bool> receiver_closed{false};
  std::atomic<bool> senders_gone{false};
  // Bumped after every push and when the last sender leaves; the receiver sleeps on it.
  std::atomic<std::uint32_t> signal{0};
  // Lines queued and lines handled so far, for flush.
  std::atomic<std::uint64_t> pushed{0};
  std::atomic<std::uint64_t> handled{0};
};

// Shared by every copy of one RollingFileWriter; its end closes the queue for the receiver.
struct LineSender {
  explicit LineSender(std::shared_ptr<LineChannel> ch) : channel(std::move(ch)) {}
  // The flag must be set before the wake. The other way round, the receiver could wake, find a
  // sender still present and sleep for good.
  ~LineSender() {
    channel->senders_gone.store(true, std::memory_order_release);
    channel->wake();
  }
  LineSender(const LineSender&) = delete;
  LineSender& operator=(const LineSender&) = delete;

  std::shared_ptr<LineChannel> channel;
};

struct WriterTaskState {
  // Destroying a joinable std::thread ends the process, so a task nobody joined is detached. The
  // thread holds its own reference to the channel and does not use this state.
  ~WriterTaskState() {
    if (thread.joinable()) thread.detach();
  }
  std::thread thread;
  std::shared_future<Result<void>> result;
  std::once_flag join_once;
};

}  // namespace detail

// ---- clock and names ---------------------------------------------------------------------------

RollingClock RollingClock::system() {
  return RollingClock{
      [] {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        ::localtime_r(&t, &tm);
        return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                           std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                           std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
      },
      [] { return std::chrono::steady_clock::now(); }};
}

std::string rolling_file_name(const std::optional<std::string>& prefix, std::string_view suffix,
                              std::chrono::year_month_day date) {
  std::string day = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()));
  if (prefix) return fmt::format("{}.{}.{}", *prefix, day, suffix);
  return fmt::format("{}.{}", day, suffix);
}

// Drops the first two space-separated words, the date and time of a log line, so lines that differ
// only in time compare equal: "2025-03-05 14:07:09.123 ERROR a: b" gives "ERROR a: b". A line with
// fewer than two spaces is its own key; a blank one has none.
std::optional<std::string_view> rolling_line_key(std::string_view line) {
  std::string_view rest = trim_start_unicode_whitespace(line);
  if (rest.empty()) return std::nullopt;
  std::size_t first = rest.find(' ');
  if (first == std::string_view::npos) return rest;
  std::size_t second = rest.find(' ', first + 1);
  if (second == std::string_view::npos) return rest;
  return rest.substr(second + 1);
}

// ---- sending side ------------------------------------------------------------------------------

std::size_t RollingFileWriter::write(std::string_view bytes) const {
  // The full length is reported in every case, also when the line is dropped, so callers never see
  // a failed write.
  if (!sender_) return bytes.size();
  detail::LineChannel& ch = *sender_->channel;
  if (ch.receiver_closed.load(std::memory_order_acquire)) {
    std::fputs("Rolling file writer channel closed; dropping log message\n", stderr);
    return bytes.size();
  }
  std::string text = to_lossy_utf8(bytes);
  if (!ch.queue.try_push(text)) {
    ch.dropped->fetch_add(1, std::memory_order_relaxed);
    return bytes.size();
  }
  ch.pushed.fetch_add(1, std::memory_order_release);
  ch.wake();
  return bytes.size();
}

void RollingFileWriter::flush(std::chrono::milliseconds timeout) const {
  if (!sender_) return;
  detail::LineChannel& ch = *sender_->channel;
  // The goal is fixed at entry, so lines pushed later do not prolong the wait. It also ends at the
  // timeout or when the receiver has closed, and the caller is not told which.
  const std::uint64_t target = ch.pushed.load(std::memory_order_acquire);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ch.handled.load(std::memory_order_acquire) < target &&
         !ch.receiver_closed.load(std::memory_order_acquire) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---- task handle -------------------------------------------------------------------------------

bool RollingWriterTask::finished() const {
  if (!state_) return true;
  return state_->result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Waits for the thread, which ends only after the last copy of the writer is gone or file work has
// failed, so a caller must give up its own writer first. call_once lets several copies of the
// handle join, and the shared future gives each the same result.
Result<void> RollingWriterTask::join() const {
  if (!state_) return {};
  std::call_once(state_->join_once, [this] {
    if (state_->thread.joinable()) state_->thread.join();
  });
  return state_->result.get();
}

// ---- the writer thread -------------------------------------------------------------------------

namespace {

Result<void> drain(detail::LineChannel& ch, RollingLogFile& file) {
  if (auto r = file.start(); !r) return r;
  std::string line;
  for (;;) {
    // The signal must be read before the queue is tried. A push after a failed try_pop then
    // changes the signal, and wait returns at once instead of missing the line.
    std::uint32_t seen = ch.signal.load(std::memory_order_acquire);
    if (ch.queue.try_pop(line)) {
      if (auto r = file.handle_line(line); !r) return r;
      ch.handled.fetch_add(1, std::memory_order_release);
      continue;
    }
    if (ch.senders_gone.load(std::memory_order_acquire)) {
      // Every push happened before the last sender left; one more look finds any late line.
      if (ch.queue.try_pop(line)) {
        if (auto r = file.handle_line(line); !r) return r;
        continue;
      }
      break;
    }
    ch.signal.wait(seen, std::memory_order_acquire);
  }
  return file.finish();
}

void run_writer(std::shared_ptr<detail::LineChannel> ch, RollingAppenderParams params,
                RollingClock clock, std::promise<Result<void>> done) {
  Result<void> outcome;
  // An exception leaving a thread function would end the process, so it becomes an ordinary error.
  // The file object lives inside this block and is closed before the result is given out.
  try {
    RollingLogFile file(std::move(params), std::move(clock), ch->dropped);
    outcome = drain(*ch, file);
  } catch (const std::exception& e) {
    outcome = fail(AppError::io_custom(e.what()));
  }
  ch->receiver_closed.store(true, std::memory_order_release);
  if (!outcome) {
    std::string msg = "Rolling file writer task error: " + error_text(outcome.error()) + "\n";
    std::fputs(msg.c_str(), stderr);
  }
  done.set_value(std::move(outcome));
}

}  // namespace

RollingAppender create_rolling_appender(RollingAppenderParams params, RollingClock clock) {
  // One counter, two users: write adds to it through the channel when the queue is full, and the
  // RollingLogFile in the thread reports and resets it.
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto channel = std::make_shared<detail::LineChannel>(dropped);
  auto state = std::make_shared<detail::WriterTaskState>();
  std::promise<Result<void>> done;
  state->result = done.get_future().share();
  try {
    state->thread = std::thread(run_writer, channel, std::move(params), std::move(clock),
                                std::move(done));
  } catch (const std::system_error& e) {
    std::string msg = fmt::format("failed to start the rolling file writer thread: {}\n", e.what());
    std::fputs(msg.c_str(), stderr);
    std::exit(EXIT_FAILURE);
  }
  return RollingAppender{
      RollingFileWriter(std::make_shared<detail::LineSender>(std::move(channel))),
      RollingWriterTask(std::move(state))};
}

RollingAppender create_rolling_appender(std::filesystem::path folder,
                                        std::optional<std::string> prefix, std::string suffix,
                                        std::function<std::uint64_t()> files_limit,
                                        std::function<std::optional<std::uint64_t>()> size_limit,
                                        RollingClock clock) {
  return create_rolling_appender(
      RollingAppenderParams{std::move(folder), std::move(prefix), std::move(suffix),
                            std::move(files_limit), std::move(size_limit)},
      std::move(clock));
}

// ---- file work ---------------------------------------------------------------------------------

RollingLogFile::RollingLogFile(RollingAppenderParams params, RollingClock clock,
                               std::shared_ptr<std::atomic<std::uint64_t>> dropped_messages)
    : params_(std::move(params)), clock_(std::move(clock)), dropped_(std::move(dropped_messages)) {
  if (!dropped_) dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
}

RollingLogFile::~RollingLogFile() { close_current(); }

std::filesystem::path RollingLogFile::current_path() const {
  return params_.folder / rolling_file_name(params_.prefix, params_.suffix, current_date_);
}

Result<void> RollingLogFile::open_current() {
  std::filesystem::path path = current_path();
  // No O_APPEND: handle_line rewrites a summary in place, so the code itself must keep the
  // position at the end between lines. Read access is for cut_file, which copies the tail through
  // the same descriptor. An existing file of the day is continued. The caller must have closed the
  // earlier descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail_io(errno, path.string());
  fd_ = fd;
  auto end = seek(fd_, 0, SEEK_END, path);
  if (!end) return fail(end.error());
  size_ = *end;
  return {};
}

void RollingLogFile::close_current() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> RollingLogFile::start() {
  if (auto r = create_dirs(params_.folder); !r) return r;
  current_date_ = clock_.today();
  history_.clear();
  pattern_.reset();
  return open_current();
}

void RollingLogFile::write_dropped_notice() {
  if (dropped_->load(std::memory_order_relaxed) == 0) return;
  // exchange takes the count and resets it in one step, so a drop counted meanwhile is reported
  // next time rather than lost.
  std::uint64_t count = dropped_->exchange(0, std::memory_order_acq_rel);
  if (count == 0) return;
  // A run of repeated lines ends here: its summary would later be rewritten over the notice.
  pattern_.reset();
  std::string notice =
      fmt::format("  ↳ Log writer dropped {} message(s) due to channel backpressure\n", count);
  if (write_all(fd_, notice, current_path())) size_ = saturating_add(size_, notice.size());
}

std::string RollingLogFile::summary_line(const Pattern& p, std::uint64_t reps) const {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.monotonic_now() - p.start);
  std::int64_t s = std::max<std::int64_t>(0, elapsed.count());
  std::string when = s < 60 ? fmt::format("{}s", s) : fmt::format("{}m{}s", s / 60, s % 60);
  std::size_t n = p.keys.size();
  return fmt::format("  ↳ Previous {} {} of logs repeated {} times in the last {}\n", n,
                     n == 1 ? "line" : "lines", reps - 1, when);
}

Result<void> RollingLogFile::write_final_summary_if_due() {
  if (!pattern_) return {};
  std::uint64_t reps = pattern_->count / pattern_->keys.size();
  if (reps < 2) return {};
  std::filesystem::path path = current_path();
  if (auto end = seek(fd_, 0, SEEK_END, path); !end) return fail(end.error());
  return write_all(fd_, summary_line(*pattern_, reps), path);
}

Result<void> RollingLogFile::write_plain(std::string_view line) {
  if (auto r = write_all(fd_, line, current_path()); !r) return r;
  size_ = saturating_add(size_, line.size());
  return {};
}

Result<void> RollingLogFile::handle_line(std::string_view line) {
  write_dropped_notice();

  // The limit is asked for again with each line, so a changed setting acts at once. Zero discards
  // the line before the date check, so no new file is opened for it; no value means no limit.
  std::optional<std::uint64_t> limit = params_.size_limit ? params_.size_limit() : std::nullopt;
  if (limit && *limit == 0) return {};

  std::chrono::year_month_day today = clock_.today();
  if (today != current_date_) {
    // The summary still belongs to the old file, so it goes out before the close. The history is
    // emptied too, so a run never spans two files.
    if (auto r = write_final_summary_if_due(); !r) return r;
    pattern_.reset();
    close_current();
    current_date_ = today;
    if (auto r = open_current(); !r) return r;
    history_.clear();
    // Old files are removed only at a change of date, not at start-up, and after the new file
    // exists so that it counts among those kept. Zero or no limit function keeps everything.
    std::uint64_t keep = params_.files_limit ? params_.files_limit() : 0;
    if (keep != 0) remove_old_files(keep);
  }

  std::optional<std::string_view> key = rolling_line_key(line);
  // A blank line has no key: it ends a run and clears the history, so periods are not matched
  // across it.
  if (!key) {
    if (auto r = write_final_summary_if_due(); !r) return r;
    pattern_.reset();
    if (auto r = write_plain(line); !r) return r;
    history_.clear();
    size_check();
    return {};
  }

  std::filesystem::path path = current_path();
  if (pattern_) {
    Pattern& p = *pattern_;
    std::size_t n = p.keys.size();
    // count also tells which key is due next: with keys A B and count 3, keys[3 % 2] = B must
    // follow.
    if (*key == p.keys[p.count % n]) {
      ++p.count;
      std::uint64_t reps = p.count / n;
      if (reps < 2) return {};
      std::string summary = summary_line(p, reps);
      if (auto r = seek(fd_, static_cast<off_t>(p.summary_offset), SEEK_SET, path); !r)
        return fail(r.error());
      if (auto r = write_all(fd_, summary, path); !r) return r;
      // A new summary can be shorter than the last, as when "10m59s" is followed by "11m0s", so
      // what is left of the old text is cut off.
      if (::ftruncate(fd_, static_cast<off_t>(p.summary_offset + summary.size())) != 0)
        return fail_io(errno, path.string());
      if (auto r = seek(fd_, 0, SEEK_END, path); !r) return fail(r.error());
      return {};
    }
    if (auto r = seek(fd_, 0, SEEK_END, path); !r) return fail(r.error());
    pattern_.reset();
  }

  // Does this line repeat the newest period of the history, which itself occurs twice?
  const std::size_t len = history_.size();
  // Shorter periods are tried first. With the history A B A B and a new A, p = 1 fails on B, and p
  // = 2 fits because both halves are equal.
  for (std::size_t p = 1; p <= std::min(len, kMaxCyclePeriod); ++p) {
    if (*key != history_[len - p] || len < 2 * p) continue;
    bool repeats = true;
    for (std::size_t i = 0; i < p && repeats; ++i)
      repeats = history_[len - 2 * p + i] == history_[len - p + i];
    if (!repeats) continue;
    auto pos = seek(fd_, 0, SEEK_CUR, path);
    if (!pos) return fail(pos.error());
    // The line itself is not written; it counts as the first of the run, so in that example B is
    // expected next. The current position, the end of the file, is where summaries will go.
    pattern_ = Pattern{std::vector<std::string>(history_.end() - static_cast<std::ptrdiff_t>(p),
                                                history_.end()),
                       1, clock_.monotonic_now(), *pos};
    size_check();
    return {};
  }

  if (auto r = write_plain(line); !r) return r;
  history_.emplace_back(*key);
  if (history_.size() > kHistoryLimit) history_.erase(history_.begin());
  size_check();
  return {};
}

Result<void> RollingLogFile::finish() { return write_final_summary_if_due(); }

void RollingLogFile::size_check() {
  std::optional<std::uint64_t> limit = params_.size_limit ? params_.size_limit() : std::nullopt;
  if (!limit || *limit == 0 || *limit >= size_) return;
  // A failed cut is not an error: size_ stays above the limit and the next check tries again.
  cut_file(*limit);
}

bool RollingLogFile::cut_file(std::uint64_t limit) {
  // The file being cut is the current date's, even if the day has just turned.
  const std::filesystem::path path = current_path();
  std::filesystem::path tmp = path;
  tmp.replace_extension("log.tmp");

  // Keeping three quarters leaves room before the next cut, and the 128-bit product cannot
  // overflow. Limit 1000 and size 1100 keep 750 bytes, from offset 350.
  const auto keep_amount =
      static_cast<std::uint64_t>(static_cast<unsigned __int128>(limit) * 3 / 4);
  const std::uint64_t keep_from = size_ < keep_amount ? 0 : size_ - keep_amount;

  int tmp_fd = -1;
  // On any failure the cut is abandoned and the file stays as it was, written at its end.
  auto abandon = [&] {
    if (tmp_fd >= 0) {
      ::close(tmp_fd);
      ::unlink(tmp.c_str());
    }
    ::lseek(fd_, 0, SEEK_END);
    return false;
  };

  if (::lseek(fd_, static_cast<off_t>(keep_from), SEEK_SET) < 0) return abandon();
  char scan[kCutScanBytes];
  ssize_t got = read_some(fd_, scan, sizeof scan);
  if (got < 0) return abandon();
  std::string_view head(scan, static_cast<std::size_t>(got));
  std::size_t nl = head.find('\n');
  // Starting after the first line feed lets the copy open with a whole line: a line feed at index
  // 40 gives 350 + 40 + 1 = 391. With none in the scanned bytes, they are skipped all the same.
  const std::uint64_t start =
      nl != std::string_view::npos ? keep_from + nl + 1 : keep_from + head.size();

  tmp_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (tmp_fd < 0) return abandon();
  if (::lseek(fd_, static_cast<off_t>(start), SEEK_SET) < 0) return abandon();
  std::uint64_t copied = 0;
  std::unique_ptr<char[]> chunk(new char[kCopyChunk]);
  for (;;) {
    ssize_t n = read_some(fd_, chunk.get(), kCopyChunk);
    if (n < 0) return abandon();
    if (n == 0) break;
    if (!write_all(tmp_fd, std::string_view(chunk.get(), static_cast<std::size_t>(n)), tmp))
      return abandon();
    copied += static_cast<std::uint64_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the log's name on an
  // incomplete file.
  if (::fsync(tmp_fd) != 0) return abandon();
  // Clearing tmp_fd first keeps abandon from closing the same descriptor twice, which is why the
  // temporary file is unlinked by hand from here on.
  int closing = std::exchange(tmp_fd, -1);
  if (::close(closing) != 0) {
    ::unlink(tmp.c_str());
    return abandon();
  }

  // Open the copy before it takes the log file's name, so the handle follows the renamed file.
  int new_fd = ::open(tmp.c_str(), O_RDWR | O_CLOEXEC);
  if (new_fd < 0) {
    ::unlink(tmp.c_str());
    return abandon();
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::close(new_fd);
    ::unlink(tmp.c_str());
    return abandon();
  }
  close_current();
  fd_ = new_fd;
  ::lseek(fd_, 0, SEEK_END);
  size_ = copied;
  // The stored summary offset means nothing in the shorter file, and keys may refer to lines now
  // cut.
  history_.clear();
  pattern_.reset();
  return true;
}

// Length, prefix and suffix must fit exactly, so logs that share the folder leave each other
// alone: without a prefix and with suffix "log" a name has 14 characters, and
// "backup.2025-03-05.log" has 21. Digits are checked, not calendar ranges.
bool RollingLogFile::is_own_dated_file(std::string_view name) const {
  if (params_.prefix) {
    const std::string& prefix = *params_.prefix;
    if (name.size() <= prefix.size() || !name.starts_with(prefix) || name[prefix.size()] != '.')
      return false;
    name.remove_prefix(prefix.size() + 1);
  }
  // YYYY-MM-DD, then "." and the suffix.
  constexpr std::size_t kDateLen = 10;
  if (name.size() != kDateLen + 1 + params_.suffix.size()) return false;
  if (name[kDateLen] != '.' || name.substr(kDateLen + 1) != params_.suffix) return false;
  return all_digits(name.substr(0, 4)) && name[4] == '-' && all_digits(name.substr(5, 2)) &&
         name[7] == '-' && all_digits(name.substr(8, 2));
}

void RollingLogFile::remove_old_files(std::uint64_t keep) {
  struct Candidate {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  std::filesystem::directory_iterator it(params_.folder, ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path& p = it->path();
    std::string name = p.filename().string();
    if (!is_valid_utf8(name) || !is_own_dated_file(name)) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::error_code time_ec;
    auto modified = std::filesystem::last_write_time(p, time_ec);
    if (time_ec) continue;
    candidates.push_back({p, modified});
  }
  // A failed increment makes the iterator equal to end, so the loop may just stop; nothing is
  // deleted on the strength of a partial list.
  if (ec) return;
  if (candidates.size() <= keep) return;
  // The file just opened counts as the newest even when an older file shares its time stamp.
  const std::filesystem::path current = current_path();
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Candidate& a, const Candidate& b) {
                     bool a_current = a.path == current, b_current = b.path == current;
                     if (a_current != b_current) return a_current;
                     return a.modified > b.modified;
                   });
  // The newest come first, so with keep 10 and 12 candidates indexes 10 and 11 go. A file that
  // cannot be removed is passed over.
  for (std::size_t i = static_cast<std::size_t>(keep); i < candidates.size(); ++i) {
    std::error_code rm_ec;
    std::filesystem::remove(candidates[i].path, rm_ec);
  }
}

}  // namespace qv
