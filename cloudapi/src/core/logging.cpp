/*
 * Turns log events into text lines and records and hands them to the terminal, the realtime
 * publisher and two log files. log_event first asks the installed LogOutputs for a route, so an
 * event that no output wants is dropped before it is built; write then formats it for the chosen
 * sinks. The outputs are installed once through an atomic pointer and stay until the process ends,
 * so logging threads read them without a lock, and events logged earlier are discarded. File
 * limits are callbacks that consult the environment overrides before the settings. The last part
 * hands out a random token for each log file name and checks tokens presented later.
 */
#include "core/logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include "core/error.h"
#include "core/globalvars.h"

namespace qv {

// ---- values ------------------------------------------------------------------------------------

std::string LogValue::diagnostic() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return debug_quote(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, LogDebugText>) {
          return v.text;
        } else {
          return fmt::format("{}", v);
        }
      },
      value_);
}

// Strings come back bare, without the quotes and escapes of diagnostic(); other types look the
// same in both forms.
std::string LogValue::text() const {
  if (const auto* s = std::get_if<std::string>(&value_)) return *s;
  return diagnostic();
}

// ---- filters -----------------------------------------------------------------------------------

namespace {

bool at_least(LogLevel level, LogLevel threshold) {
  return static_cast<int>(level) >= static_cast<int>(threshold);
}

}  // namespace

bool is_http2_library_target(std::string_view target) { return target.starts_with("nghttp2"); }

// Decides each output independently, so one event may reach several. For nghttp2 targets fixed
// thresholds replace the terminal and main file settings, and realtime needs Warn on top of its
// own setting: an nghttp2 Info event goes to the terminal and the main file whatever their levels,
// but not to realtime.
LogRoute route_log_event(LogLevel level, std::string_view target, const LogSettingsView& settings,
                         const std::vector<std::string>& realtime_target_fragments) {
  const bool http2 = is_http2_library_target(target);
  LogRoute route;
  route.terminal = at_least(level, http2 ? LogLevel::Info : settings.terminal_log_level);
  route.realtime = at_least(level, http2 ? LogLevel::Warn : LogLevel::Info) &&
                   at_least(level, settings.realtime_log_level);
  // The fragments can only narrow the choice made above. An empty list means no restriction;
  // otherwise one fragment found anywhere in the target is enough.
  if (route.realtime && !realtime_target_fragments.empty()) {
    route.realtime = std::any_of(
        realtime_target_fragments.begin(), realtime_target_fragments.end(),
        [&](const std::string& f) { return target.find(f) != std::string_view::npos; });
  }
  route.backup_file =
      target.starts_with("cloudapi::backup_manager") && at_least(level, settings.backup_log_level);
  route.main_file = at_least(level, http2 ? LogLevel::Info : settings.file_log_level);
  return route;
}

// ---- formatting --------------------------------------------------------------------------------

std::string_view log_level_field(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return " INFO";
    case LogLevel::Warn: return " WARN";
    case LogLevel::Error: return "ERROR";
  }
  // Reached only by a number outside the enum, which the cast from an integer allows.
  return "ERROR";
}

// Shifts the time by the offset and then splits it as if it were UTC: the epoch with an offset of
// 3600 gives "1970-01-01 01:00:00.000". floor rounds towards the past, so one millisecond before
// the epoch at offset 0 is 23:59:59.999 of the previous day, where truncation would give a
// negative time of day.
std::string format_log_timestamp(std::chrono::system_clock::time_point t, int utc_offset_seconds) {
  using namespace std::chrono;
  const auto local = floor<milliseconds>(t) + seconds(utc_offset_seconds);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "\x1b[35m";
    case LogLevel::Debug: return "\x1b[34m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Error: return "\x1b[31m";
  }
  return "";
}

// Only the name and the equals sign are styled, each followed by a reset so that the style does
// not run into the value.
void append_field(std::string& out, std::string_view name, const LogValue& value, bool ansi) {
  if (ansi) {
    fmt::format_to(std::back_inserter(out), "{}{}{}{}={}{}", kItalic, name, kReset, kDim, kReset,
                   value.diagnostic());
  } else {
    fmt::format_to(std::back_inserter(out), "{}={}", name, value.diagnostic());
  }
}

}  // namespace

// Builds one line ending in a newline: time, level, target, message, then the fields in their
// given order. With ansi false the parts and spacing are the same but no escape codes are added by
// the formatter, which is the form the files get.
std::string format_log_line(const LogEvent& event, int utc_offset_seconds, bool ansi) {
  std::string out;
  out.reserve(64 + event.target.size() + event.message.size());
  const std::string ts = format_log_timestamp(event.time, utc_offset_seconds);
  const std::string_view level = log_level_field(event.level);
  if (ansi) {
    fmt::format_to(std::back_inserter(out), "{}{}{} {}{}{} {}{}:{} ", kDim, ts, kReset,
                   level_colour(event.level), level, kReset, kDim, event.target, kReset);
  } else {
    fmt::format_to(std::back_inserter(out), "{} {} {}: ", ts, level, event.target);
  }
  out += event.message;
  for (const LogField& f : event.fields) {
    // These fields are left out of text lines only; make_log_record keeps them.
    if (f.name.starts_with("log.")) continue;
    out += ' ';
    // A field called "message" is printed as bare text without its name, as a continuation of the
    // message.
    if (f.name == "message") {
      out += f.value.text();
    } else {
      append_field(out, f.name, f.value, ansi);
    }
  }
  out += '\n';
  return out;
}

// Keeps the time in UTC, unlike the text lines. Field values are stored unquoted, and when a name
// occurs twice the later value replaces the earlier one.
LogRecord make_log_record(const LogEvent& event) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(event.time.time_since_epoch());
  // floor keeps the nanosecond part between 0 and 999999999 even before the epoch: -1 ns becomes
  // second -1 and 999999999 ns.
  const auto secs = floor<seconds>(since_epoch);
  LogRecord record;
  record.time_seconds = secs.count();
  record.time_nanos = static_cast<std::int32_t>((since_epoch - secs).count());
  record.message = event.message;
  for (const LogField& f : event.fields) {
    // Skipped so that it does not appear among the fields; the record's message is event.message
    // alone.
    if (f.name == "message") continue;
    record.fields[f.name] = f.value.text();
  }
  record.target = std::string(event.target);
  record.level = static_cast<std::int32_t>(event.level);
  return record;
}

// The offset in force at the moment of the call, daylight saving included; 0 when the conversion
// fails.
int local_utc_offset_seconds() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// ---- outputs -----------------------------------------------------------------------------------

LogOutputs::LogOutputs(LogSinks sinks, int utc_offset_seconds, LogSettingsSource settings,
                       std::vector<std::string> realtime_target_fragments)
    : sinks_(std::move(sinks)),
      utc_offset_seconds_(utc_offset_seconds),
      settings_(std::move(settings)),
      realtime_target_fragments_(std::move(realtime_target_fragments)) {}

namespace {

// Set while this thread reads the settings or feeds the sinks: an event logged from there would
// otherwise re-enter the outputs without end, so it is dropped.
thread_local bool t_in_outputs = false;

// Clears the flag in the destructor, so a sink that throws does not leave the thread's logging
// switched off. The flag is not a counter: a nested scope would clear it too early, which is why
// route and write test it before opening one.
struct OutputsScope {
  OutputsScope() { t_in_outputs = true; }
  ~OutputsScope() { t_in_outputs = false; }
  OutputsScope(const OutputsScope&) = delete;
  OutputsScope& operator=(const OutputsScope&) = delete;
};

}  // namespace

LogRoute LogOutputs::route(LogLevel level, std::string_view target) const {
  if (t_in_outputs) return LogRoute{};
  OutputsScope scope;
  // The source is asked again for each event, so a changed level applies without reinstalling the
  // outputs. Without a source the defaults of LogSettingsView hold.
  const LogSettingsView settings = settings_ ? settings_() : LogSettingsView{};
  return route_log_event(level, target, settings, realtime_target_fragments_);
}

// A sink that is not set is skipped even when the route selects it. The sinks run on the calling
// thread, so a slow one delays the code that logs.
void LogOutputs::write(const LogRoute& route, const LogEvent& event) const {
  if (t_in_outputs || !route.any()) return;
  OutputsScope scope;

  if (route.terminal && sinks_.terminal)
    sinks_.terminal(format_log_line(event, utc_offset_seconds_, true));
  if (route.realtime && sinks_.realtime) sinks_.realtime(make_log_record(event));
  // Checked first so that the plain line is formatted once for both files, and not at all when
  // neither takes it.
  if ((route.backup_file && sinks_.backup_file) || (route.main_file && sinks_.main_file)) {
    const std::string line = format_log_line(event, utc_offset_seconds_, false);
    if (route.backup_file && sinks_.backup_file) sinks_.backup_file(line);
    if (route.main_file && sinks_.main_file) sinks_.main_file(line);
  }
}

namespace {

std::atomic<const LogOutputs*>& installed_outputs_slot() {
  static std::atomic<const LogOutputs*> slot{nullptr};
  return slot;
}

using Publisher = std::shared_ptr<const std::function<void(LogRecord)>>;

// The shared pointer lets a thread go on calling a publisher that another thread has just
// replaced; the old one is freed when its last user lets go.
Guarded<Publisher>& realtime_publisher() {
  static Guarded<Publisher> publisher;
  return publisher;
}

// Holding the stream lock over both the write and the flush keeps lines from different threads
// from mixing. stdio locks are recursive, so fwrite and fflush may take it again.
void write_stdout(std::string_view line) {
  ::flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

}  // namespace

// Returns true only for the call that installs. The writers are taken by value, so on false they
// are destroyed with the rest of the arguments.
bool install_log_outputs(RollingFileWriter main, RollingFileWriter backup, int utc_offset_seconds,
                         LogSettingsSource settings) {
  // Only a shortcut for the common repeat call; between two threads that both pass it, the
  // exchange below decides.
  if (installed_log_outputs() != nullptr) return false;
  LogSinks sinks{
      [main = std::move(main)](std::string_view line) { main.write(line); },
      [backup = std::move(backup)](std::string_view line) { backup.write(line); },
      write_stdout,
      [](LogRecord record) {
        // The local pointer keeps the publisher alive during the call. The second test catches an
        // empty function, so setting one turns publishing off.
        if (Publisher publisher = realtime_publisher().get(); publisher && *publisher)
          (*publisher)(std::move(record));
      },
  };
  auto outputs =
      std::make_unique<LogOutputs>(std::move(sinks), utc_offset_seconds, std::move(settings));
  const LogOutputs* expected = nullptr;
  // The release half makes the finished LogOutputs visible to the acquire load in
  // installed_log_outputs. The thread that loses the exchange leaves by the return, and its
  // unique_ptr frees the unused object.
  if (!installed_outputs_slot().compare_exchange_strong(expected, outputs.get(),
                                                        std::memory_order_acq_rel))
    return false;
  // Lives until the process ends.
  outputs.release();
  return true;
}

const LogOutputs* installed_log_outputs() {
  return installed_outputs_slot().load(std::memory_order_acquire);
}

void set_realtime_log_publisher(std::function<void(LogRecord)> publisher) {
  realtime_publisher().set(
      std::make_shared<const std::function<void(LogRecord)>>(std::move(publisher)));
}

// The caller has already built the message and fields; what an unwanted level saves is the event
// and its formatting. Calling this before the outputs are installed has no effect.
void log_event(LogLevel level, std::string_view target, std::string message, LogFields fields) {
  const LogOutputs* outputs = installed_log_outputs();
  if (outputs == nullptr) return;
  LogRoute route = outputs->route(level, target);
  if (!route.any()) return;
  outputs->write(route, LogEvent(level, target, std::move(message), std::move(fields)));
}

// ---- log files ---------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_log_env_count(std::string_view text) {
  // from_chars does not accept a plus sign, so one is removed here: "+5" gives 5, while "+", "-1",
  // " 5" and "5k" all give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: anything above 18446744073709551615 is rejected, not wrapped
  // or clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The environment is read once, on first use. An unset or unreadable variable leaves its override
// absent, and the settings decide.
const LogLimitOverrides& log_limit_overrides() {
  static const LogLimitOverrides overrides = [] {
    auto read = [](const char* name) -> std::optional<std::uint64_t> {
      std::optional<std::string> text = env_text(name);
      if (!text) return std::nullopt;
      return parse_log_env_count(*text);
    };
    return LogLimitOverrides{read("MAX_LOG_FILES"), read("MAX_LOG_FILE_SIZE_BYTES")};
  }();
  return overrides;
}

namespace {

LogSettingsView read_settings(const LogSettingsSource& settings) {
  return settings ? settings() : LogSettingsView{};
}

}  // namespace

// The limits are callbacks, so a changed setting is seen the next time they are called. An
// override wins by being present, whatever its value: MAX_LOG_FILES=0 yields 0 and does not fall
// back to the settings.
AppenderLimits main_log_limits(LogSettingsSource settings, LogLimitOverrides overrides) {
  return AppenderLimits{
      [settings, overrides] {
        return overrides.max_log_files ? *overrides.max_log_files
                                       : read_settings(settings).max_file_log_files;
      },
      [settings, overrides]() -> std::optional<std::uint64_t> {
        if (overrides.max_log_file_size_bytes) return overrides.max_log_file_size_bytes;
        return read_settings(settings).max_file_log_size_bytes;
      }};
}

// The same two environment overrides apply here as for the main log; only the settings used as
// fallback differ.
AppenderLimits backup_log_limits(LogSettingsSource settings, LogLimitOverrides overrides) {
  return AppenderLimits{
      [settings, overrides] {
        return overrides.max_log_files ? *overrides.max_log_files
                                       : read_settings(settings).max_backup_log_files;
      },
      [settings, overrides]() -> std::optional<std::uint64_t> {
        if (overrides.max_log_file_size_bytes) return overrides.max_log_file_size_bytes;
        return read_settings(settings).max_backup_log_size_bytes;
      }};
}

// Both appenders share the folder and the clock, and the "backup" argument sets the second one
// apart. Taking the overrides and the clock as arguments lets a caller avoid the environment and
// the system time, which the shorter overload uses.
LogAppenders create_log_appenders(const std::filesystem::path& log_folder,
                                  LogSettingsSource settings, LogLimitOverrides overrides,
                                  RollingClock clock) {
  AppenderLimits main = main_log_limits(settings, overrides);
  AppenderLimits backup = backup_log_limits(settings, overrides);
  return LogAppenders{
      create_rolling_appender(log_folder, std::nullopt, "log", std::move(main.files_limit),
                              std::move(main.size_limit), clock),
      create_rolling_appender(log_folder, std::string("backup"), "log",
                              std::move(backup.files_limit), std::move(backup.size_limit), clock)};
}

LogAppenders create_log_appenders(const std::filesystem::path& log_folder,
                                  LogSettingsSource settings) {
  return create_log_appenders(log_folder, std::move(settings), log_limit_overrides(),
                              RollingClock::system());
}

// The holder starts out empty and has to be filled before it offers a writer.
Guarded<std::optional<RollingWriterTask>>& MAIN_LOG_WRITER() {
  static Guarded<std::optional<RollingWriterTask>> holder;
  return holder;
}

Guarded<std::optional<RollingWriterTask>>& BACKUP_LOG_WRITER() {
  static Guarded<std::optional<RollingWriterTask>> holder;
  return holder;
}

// ---- log file tokens ---------------------------------------------------------------------------

namespace {

// Fills the whole buffer or ends the process. The kernel source is used only when OpenSSL reports
// failure, and it may return fewer bytes than asked for, hence the loop.
void random_bytes(unsigned char* buf, std::size_t len) {
  if (RAND_bytes(buf, static_cast<int>(len)) == 1) return;
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::getrandom(buf + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("no cryptographic random source for log file tokens\n", stderr);
      // Stopping is deliberate: going on would produce tokens from a buffer that was never filled
      // with random data.
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Yields 32 characters from a 62-character alphabet. Byte 62 wraps to "A", and byte 250 is thrown
// away; if 248 to 255 were kept, "A" to "H" would come up more often than the rest. A further 64
// bytes are drawn only if too many were rejected.
std::string make_log_file_token() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 is the largest multiple of 62 below 256: higher bytes are redrawn to keep it uniform.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string token;
  token.reserve(32);
  unsigned char buf[64];
  while (token.size() < 32) {
    random_bytes(buf, sizeof buf);
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      token += kAlphabet[b % kAlphabet.size()];
      if (token.size() == 32) break;
    }
  }
  return token;
}

// Returns one token per name in the order of names, and a repeated name gets the same token again.
// The first pass takes only the shared lock, enough when all names are known; one unknown name
// sends the whole list through the second pass.
std::vector<std::string> LogFileTokens::tokens_for(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  bool missing = false;
  {
    std::shared_lock lock(mutex_);
    for (const std::string& name : names) {
      auto it = tokens_.find(name);
      if (it == tokens_.end()) {
        missing = true;
        break;
      }
      out.push_back(it->second);
    }
  }
  if (!missing) return out;
  // Drops what the first pass collected before it stopped, or those tokens would appear twice.
  out.clear();
  std::unique_lock lock(mutex_);
  for (const std::string& name : names) {
    // Looked up again because another thread may have added the name between the two locks; its
    // token must then be kept, as it may already have been handed out.
    auto it = tokens_.find(name);
    if (it == tokens_.end()) it = tokens_.emplace(name, make_log_file_token()).first;
    out.push_back(it->second);
  }
  return out;
}

// Only looks up: an unknown name gives nothing and no token is created for it.
std::optional<std::string> LogFileTokens::token_of(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = tokens_.find(std::string(name));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

bool LogFileTokens::matches(std::string_view name, std::string_view sig) const {
  std::optional<std::string> token = token_of(name);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  // Its running time does not depend on where the bytes differ, so timing does not reveal how much
  // of a guess was right.
  if (!token || token->size() != sig.size()) return false;
  return CRYPTO_memcmp(token->data(), sig.data(), sig.size()) == 0;
}

LogFileTokens& LOG_FILE_TOKENS() {
  static LogFileTokens tokens;
  return tokens;
}

}  // namespace qv
