// Rolling log files: one file per local date, written by a dedicated writer thread fed through a
// bounded queue, with repeated runs of lines collapsed into one summary line and a size cut from
// the front of the file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv {

inline constexpr std::size_t kLogQueueCapacity = 4096;

// Time as the writer sees it: the local calendar date (file names, day changes) and a monotonic
// instant (the elapsed time of repeated lines). Tests replace both.
struct RollingClock {
  std::function<std::chrono::year_month_day()> today;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;

  // The local date from the system clock and time zone, and std::chrono::steady_clock.
  static RollingClock system();
};

// "2025-03-05.log", or "backup.2025-03-05.log" with the prefix "backup".
std::string rolling_file_name(const std::optional<std::string>& prefix, std::string_view suffix,
                              std::chrono::year_month_day date);

// The key that decides whether two lines repeat each other: the line without leading white space,
// from its third blank-separated part on (so the date and time are ignored). Absent for a line of
// white space only.
std::optional<std::string_view> rolling_line_key(std::string_view line);

struct RollingAppenderParams {
  std::filesystem::path folder;
  std::optional<std::string> prefix;
  std::string suffix;
  // Files of this kind to keep; 0 keeps all. Asked at every date change.
  std::function<std::uint64_t()> files_limit;
  // Largest size of the current file; absent means no limit, 0 means write nothing. Asked for
  // every line.
  std::function<std::optional<std::uint64_t>()> size_limit;
};

namespace detail {
struct LineSender;
struct WriterTaskState;
}  // namespace detail

// The sending side of an appender. Cheap to copy; writing never blocks and never fails. When the
// last copy (and the appender's own) is released, the writer finishes the queued lines and ends.
class RollingFileWriter {
 public:
  RollingFileWriter() = default;

  // Queues one formatted line (invalid UTF-8 replaced by U+FFFD). A full queue counts the line as
  // dropped; a closed queue reports the loss on standard error. Always reports the whole input
  // as written.
  std::size_t write(std::string_view bytes) const;

  // Waits until the writer has handled every line queued before the call, it has ended, or
  // the time-out has passed. Used before the process ends so the last lines reach the file.
  void flush(std::chrono::milliseconds timeout) const;

  // False for a default-constructed writer, which drops everything silently.
  explicit operator bool() const { return sender_ != nullptr; }

  explicit RollingFileWriter(std::shared_ptr<detail::LineSender> sender)
      : sender_(std::move(sender)) {}

 private:
  std::shared_ptr<detail::LineSender> sender_;
};

// Handle of a writer thread. Copies share the thread; releasing every copy leaves the thread
// running.
class RollingWriterTask {
 public:
  RollingWriterTask() = default;
  explicit RollingWriterTask(std::shared_ptr<detail::WriterTaskState> state)
      : state_(std::move(state)) {}

  // True once the writer has ended (its queue closed and drained, or a failure).
  bool finished() const;
  // Waits for the writer to end and returns how it ended (success for an empty handle).
  Result<void> join() const;

 private:
  std::shared_ptr<detail::WriterTaskState> state_;
};

struct RollingAppender {
  RollingFileWriter writer;
  RollingWriterTask task;
};

// Creates the queue and starts the writer thread. Cannot fail: file problems show inside the
// writer (and on standard error when they end it).
RollingAppender create_rolling_appender(RollingAppenderParams params,
                                        RollingClock clock = RollingClock::system());
RollingAppender create_rolling_appender(std::filesystem::path folder,
                                        std::optional<std::string> prefix, std::string suffix,
                                        std::function<std::uint64_t()> files_limit,
                                        std::function<std::optional<std::uint64_t>()> size_limit,
                                        RollingClock clock = RollingClock::system());

// The writer's file work, one line at a time, on the calling thread. The writer thread drives
// one of these; tests drive it directly.
class RollingLogFile {
 public:
  RollingLogFile(RollingAppenderParams params, RollingClock clock,
                 std::shared_ptr<std::atomic<std::uint64_t>> dropped_messages);
  ~RollingLogFile();
  RollingLogFile(const RollingLogFile&) = delete;
  RollingLogFile& operator=(const RollingLogFile&) = delete;

  // Creates the folder and opens today's file at its end.
  Result<void> start();
  // Handles one line taken from the queue.
  Result<void> handle_line(std::string_view line);
  // The queue has closed: writes the final summary of an active run of repeated lines.
  Result<void> finish();

  std::uint64_t size() const { return size_; }
  std::filesystem::path current_path() const;

 private:
  struct Pattern {
    std::vector<std::string> keys;
    std::uint64_t count = 0;
    std::chrono::steady_clock::time_point start;
    std::uint64_t summary_offset = 0;
  };

  Result<void> open_current();
  void close_current();
  void write_dropped_notice();
  Result<void> write_final_summary_if_due();
  std::string summary_line(const Pattern& p, std::uint64_t reps) const;
  Result<void> write_plain(std::string_view line);
  void size_check();
  bool cut_file(std::uint64_t limit);
  void remove_old_files(std::uint64_t keep);
  bool is_own_dated_file(std::string_view name) const;

  RollingAppenderParams params_;
  RollingClock clock_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  int fd_ = -1;
  std::chrono::year_month_day current_date_{};
  std::uint64_t size_ = 0;
  std::vector<std::string> history_;
  std::optional<Pattern> pattern_;
};

}  // namespace qv
