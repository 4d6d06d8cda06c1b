// The logging facility: events with a level, a target, a message and named fields, and the four
// outputs the service installs once per process (main log file, backup log file, the real-time
// stream for the user interface, the terminal).
//
//   QV_LOG_INFO("cloudapi::main_funcs", "config loaded");
//   QV_LOG_WARN("cloudapi::notification", "Notification channel full for sender {}", id);
//   qv::log_event(qv::LogLevel::Info, "cloudapi::backup_manager", "backup done",
//                 {{"files", 12}, {"path", path}});
//
// Until the outputs are installed every event goes nowhere.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/log_level.h"
#include "core/rolling_file_appender.h"
#include "core/sync.h"

namespace qv {

// ---- events ------------------------------------------------------------------------------------

// A field value that is already in its diagnostic form (printed as it is).
struct LogDebugText {
  std::string text;
  bool operator==(const LogDebugText&) const = default;
};

class LogValue {
 public:
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, bool, LogDebugText>;

  LogValue(std::string text) : value_(std::move(text)) {}
  LogValue(std::string_view text) : value_(std::string(text)) {}
  LogValue(const char* text) : value_(std::string(text)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LogValue(T v) {
    if constexpr (std::signed_integral<T>)
      value_ = static_cast<std::int64_t>(v);
    else
      value_ = static_cast<std::uint64_t>(v);
  }
  template <std::same_as<bool> B>
  LogValue(B v) : value_(v) {}
  LogValue(LogDebugText d) : value_(std::move(d)) {}

  // A value of another kind, given in its diagnostic form.
  static LogValue debug(std::string diagnostic_form) {
    return LogValue(LogDebugText{std::move(diagnostic_form)});
  }

  const Storage& storage() const { return value_; }
  // As log lines show it: texts in double quotes with escapes, numbers in decimal, true/false.
  std::string diagnostic() const;
  // As the real-time record holds it: texts as they are.
  std::string text() const;

  bool operator==(const LogValue&) const = default;

 private:
  Storage value_;
};

struct LogField {
  std::string name;
  LogValue value;
};
using LogFields = std::vector<LogField>;

struct LogEvent {
  LogEvent(LogLevel lvl, std::string_view tgt, std::string msg, LogFields flds = {},
           std::chrono::system_clock::time_point at = std::chrono::system_clock::now())
      : level(lvl), target(tgt), message(std::move(msg)), fields(std::move(flds)), time(at) {}

  LogLevel level;
  std::string_view target;
  std::string message;
  // Further fields in the order they were recorded.
  LogFields fields;
  std::chrono::system_clock::time_point time;
};

// One record of the real-time log stream.
struct LogRecord {
  std::int64_t time_seconds = 0;  // since 1970-01-01 00:00:00 UTC
  std::int32_t time_nanos = 0;
  std::string message;
  std::map<std::string, std::string> fields;
  std::string target;
  std::int32_t level = 0;  // 0 TRACE .. 4 ERROR
  bool operator==(const LogRecord&) const = default;
};

// ---- filters -----------------------------------------------------------------------------------

// The levels and limits of the service settings that drive the outputs (defaults as shipped).
struct LogSettingsView {
  LogLevel file_log_level = LogLevel::Error;
  LogLevel backup_log_level = LogLevel::Info;
  LogLevel terminal_log_level = LogLevel::Error;
  LogLevel realtime_log_level = LogLevel::Info;
  std::uint64_t max_file_log_files = 10;
  std::uint64_t max_backup_log_files = 10;
  std::optional<std::uint64_t> max_file_log_size_bytes;
  std::optional<std::uint64_t> max_backup_log_size_bytes;
};
// Reads the current settings; called for every event, so it must be cheap and never log.
using LogSettingsSource = std::function<LogSettingsView()>;

// Which outputs an event goes to.
struct LogRoute {
  bool terminal = false;
  bool realtime = false;
  bool backup_file = false;
  bool main_file = false;
  bool any() const { return terminal || realtime || backup_file || main_file; }
  bool operator==(const LogRoute&) const = default;
};

// Targets of the HTTP/2 protocol library.
bool is_http2_library_target(std::string_view target);

// The filters of the four outputs. With fragments, the real-time stream takes only targets
// containing one of them.
LogRoute route_log_event(LogLevel level, std::string_view target, const LogSettingsView& settings,
                         const std::vector<std::string>& realtime_target_fragments = {});

// ---- formatting --------------------------------------------------------------------------------

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view log_level_field(LogLevel level);
// "2025-03-05 14:07:09.123": the local time at a fixed offset from UTC.
std::string format_log_timestamp(std::chrono::system_clock::time_point t, int utc_offset_seconds);
// One line of the file and terminal outputs, line feed included; with ansi, coloured for a
// terminal.
std::string format_log_line(const LogEvent& event, int utc_offset_seconds, bool ansi);
LogRecord make_log_record(const LogEvent& event);

// The local time zone's present offset from UTC, in seconds.
int local_utc_offset_seconds();

// ---- outputs -----------------------------------------------------------------------------------

struct LogSinks {
  std::function<void(std::string_view line)> main_file;
  std::function<void(std::string_view line)> backup_file;
  std::function<void(std::string_view line)> terminal;
  std::function<void(LogRecord record)> realtime;
};

// The four outputs with their filters. The process-wide subscriber is one of these; tests build
// their own with capturing sinks.
class LogOutputs {
 public:
  LogOutputs(LogSinks sinks, int utc_offset_seconds, LogSettingsSource settings,
             std::vector<std::string> realtime_target_fragments = {});

  // Reads the settings once and applies the filters.
  LogRoute route(LogLevel level, std::string_view target) const;
  // Formats the event for the outputs of the route and hands it to them. An event logged by a
  // sink while it handles another event on the same thread is dropped.
  void write(const LogRoute& route, const LogEvent& event) const;
  void dispatch(const LogEvent& event) const { write(route(event.level, event.target), event); }

 private:
  LogSinks sinks_;
  int utc_offset_seconds_;
  LogSettingsSource settings_;
  std::vector<std::string> realtime_target_fragments_;
};

// Installs the outputs (main and backup file through their writers, the terminal on standard
// output, the real-time stream through the publisher) as the process-wide subscriber. Only the
// first call in a process installs; later calls are ignored and answer false.
bool install_log_outputs(RollingFileWriter main, RollingFileWriter backup, int utc_offset_seconds,
                         LogSettingsSource settings);
// The installed outputs, or null before install_log_outputs.
const LogOutputs* installed_log_outputs();

// Where real-time records go; until a publisher is set they are dropped. Replaces any earlier one.
void set_realtime_log_publisher(std::function<void(LogRecord)> publisher);

// ---- logging calls -----------------------------------------------------------------------------

void log_event(LogLevel level, std::string_view target, std::string message, LogFields fields = {});

template <class... Args>
void log_fields(LogLevel level, std::string_view target, LogFields fields,
                fmt::format_string<Args...> format, Args&&... args) {
  const LogOutputs* outputs = installed_log_outputs();
  if (outputs == nullptr) return;
  LogRoute route = outputs->route(level, target);
  if (!route.any()) return;
  outputs->write(route, LogEvent(level, target, fmt::format(format, std::forward<Args>(args)...),
                                 std::move(fields)));
}

// The format arguments are evaluated only when some output takes the event.
#define QV_LOG(level, target, ...)                                                     \
  do {                                                                                 \
    if (const ::qv::LogOutputs* qv_log_outputs_ = ::qv::installed_log_outputs()) {     \
      const ::qv::LogLevel qv_log_level_ = (level);                                    \
      const ::std::string_view qv_log_target_ = (target);                              \
      const ::qv::LogRoute qv_log_route_ =                                             \
          qv_log_outputs_->route(qv_log_level_, qv_log_target_);                       \
      if (qv_log_route_.any())                                                         \
        qv_log_outputs_->write(                                                        \
            qv_log_route_,                                                             \
            ::qv::LogEvent(qv_log_level_, qv_log_target_, ::fmt::format(__VA_ARGS__))); \
    }                                                                                  \
  } while (false)

#define QV_LOG_TRACE(target, ...) QV_LOG(::qv::LogLevel::Trace, target, __VA_ARGS__)
#define QV_LOG_DEBUG(target, ...) QV_LOG(::qv::LogLevel::Debug, target, __VA_ARGS__)
#define QV_LOG_INFO(target, ...) QV_LOG(::qv::LogLevel::Info, target, __VA_ARGS__)
#define QV_LOG_WARN(target, ...) QV_LOG(::qv::LogLevel::Warn, target, __VA_ARGS__)
#define QV_LOG_ERROR(target, ...) QV_LOG(::qv::LogLevel::Error, target, __VA_ARGS__)

// ---- log files ---------------------------------------------------------------------------------

// An unsigned decimal count that fits in 64 bits with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_log_env_count(std::string_view text);

struct LogLimitOverrides {
  std::optional<std::uint64_t> max_log_files;            // MAX_LOG_FILES
  std::optional<std::uint64_t> max_log_file_size_bytes;  // MAX_LOG_FILE_SIZE_BYTES
};
// The two environment overrides, read on first use and kept for the life of the process.
const LogLimitOverrides& log_limit_overrides();

struct AppenderLimits {
  std::function<std::uint64_t()> files_limit;
  std::function<std::optional<std::uint64_t>()> size_limit;
};
// The limits of each log file kind: the override when accepted, else the live setting.
AppenderLimits main_log_limits(LogSettingsSource settings, LogLimitOverrides overrides);
AppenderLimits backup_log_limits(LogSettingsSource settings, LogLimitOverrides overrides);

struct LogAppenders {
  RollingAppender main;    // "YYYY-MM-DD.log"
  RollingAppender backup;  // "backup.YYYY-MM-DD.log"
};
// Starts the main and the backup log writers in the log folder.
LogAppenders create_log_appenders(const std::filesystem::path& log_folder,
                                  LogSettingsSource settings);
LogAppenders create_log_appenders(const std::filesystem::path& log_folder,
                                  LogSettingsSource settings, LogLimitOverrides overrides,
                                  RollingClock clock);

// Holders of the writer threads' handles, written by start-up.
Guarded<std::optional<RollingWriterTask>>& MAIN_LOG_WRITER();
Guarded<std::optional<RollingWriterTask>>& BACKUP_LOG_WRITER();

// Access tokens of downloadable log files, by file name; never cleared.
class LogFileTokens {
 public:
  // Gives every listed name without a token a new one; returns the token of each listed name,
  // in the order of names.
  std::vector<std::string> tokens_for(const std::vector<std::string>& names);
  std::optional<std::string> token_of(std::string_view name) const;
  // True when sig is the stored token of name (compared in constant time).
  bool matches(std::string_view name, std::string_view sig) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::string> tokens_;
};
LogFileTokens& LOG_FILE_TOKENS();

// 32 characters from A-Z, a-z and 0-9, drawn from the system's cryptographic generator.
std::string make_log_file_token();

}  // namespace qv
