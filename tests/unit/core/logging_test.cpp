/*
 * Pins down the logging layer, from single functions up to the outputs installed for the whole
 * process. Line layout, routing, count parsing, limits and file tokens are checked as plain calls,
 * largely through tables of named cases. Capture puts recording sinks behind a LogOutputs, so one
 * event can be followed from dispatch to the text lines and the real-time record. The appender
 * test goes on to real files in a temporary folder under a fixed date. Outputs can be installed
 * once per process, so the logging macros are tried in a child process that answers by exit code
 * and stderr text.
 */
#include "core/logging.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

#include "core/fs_util.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2025-03-05 13:07:09.123456789 UTC
sys_time<nanoseconds> at_utc(int y, unsigned m, unsigned d, int h, int min, int s, long ns) {
  // The terms have different units and the sum takes the finest, nanoseconds, so no digits are
  // lost before the formatter sees them.
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} +
         nanoseconds{ns};
}
// In whole seconds since the epoch this is 1741180029, the number the real-time record is expected
// to carry beside its separate 123456789 nanoseconds.
const auto kEventTime = at_utc(2025, 3, 5, 13, 7, 9, 123456789);

// Removes the colour and style sequences only: ESC, a bracket, digits or semicolons, then m.
// Another kind of escape sequence would stay in the text and make the comparison with the plain
// line fail.
std::string strip_ansi(const std::string& s) {
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  return std::regex_replace(s, sgr, "");
}

struct LineCase {
  const char* name;
  LogEvent event;
  // Seconds added to the UTC event time before it is printed; 3600 turns 13:07:09 into 14:07:09.
  int offset;
  std::string line;
};

// The level is right-aligned to five characters, and milliseconds are cut, not rounded: 999999999
// ns prints as .999. The offset can move the date, so 2024-03-01 00:30 at -3600 prints 2024-02-29
// 23:30. Texts are quoted and escaped while debug values appear as they are. An empty message
// still keeps the space before it, hence the two spaces in "t:  a=1".
TEST(LoggingTest, LineFormat) {
  const std::vector<LineCase> cases = {
      {"info at a positive offset",
       LogEvent(LogLevel::Info, "cloudapi::main_funcs", "config loaded", {}, kEventTime), 3600,
       "2025-03-05 14:07:09.123  INFO cloudapi::main_funcs: config loaded\n"},
      {"fields in recorded order, log.* left out, texts quoted",
       LogEvent(LogLevel::Warn, "cloudapi::notification", "sent",
                {{"path", "a\"b\n"},
                 {"count", 3},
                 {"log.target", "hidden"},
                 {"ok", true},
                 {"neg", -5},
                 {"size", std::uint64_t{18446744073709551615ull}},
                 {"err", LogValue::debug("Some(\"x\")")}},
                kEventTime),
       0,
       "2025-03-05 13:07:09.123  WARN cloudapi::notification: sent path=\"a\\\"b\\n\" count=3 "
       "ok=true neg=-5 size=18446744073709551615 err=Some(\"x\")\n"},
      {"negative offset across a leap day",
       LogEvent(LogLevel::Error, "t", "m", {}, at_utc(2024, 3, 1, 0, 30, 0, 999999999)), -3600,
       "2024-02-29 23:30:00.999 ERROR t: m\n"},
      {"trace", LogEvent(LogLevel::Trace, "t", "m", {}, kEventTime), 0,
       "2025-03-05 13:07:09.123 TRACE t: m\n"},
      {"debug with an empty message",
       LogEvent(LogLevel::Debug, "t", "", {{"a", 1}}, kEventTime), 0,
       "2025-03-05 13:07:09.123 DEBUG t:  a=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_log_line(c.event, c.offset, false), c.line);
    // The terminal form is the same line with colour and style sequences added.
    const std::string coloured = format_log_line(c.event, c.offset, true);
    // Stripping a plain line changes nothing, so without this check a formatter that ignored the
    // colour flag would pass.
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_EQ(strip_ansi(coloured), c.line);
  }
}

struct RouteCase {
  const char* name;
  LogLevel level;
  std::string target;
  // Changes only the settings a case is about; the rest stay at their defaults.
  std::function<void(LogSettingsView&)> adjust;
  LogRoute expected;  // terminal, realtime, backup file, main file
};

// The four outputs are decided independently of each other. By default info passes the real-time
// stream, the backup file takes info whose target begins with cloudapi::backup_manager, and the
// terminal and main file take error but not info. Targets of the http/2 library follow a rule of
// their own: info opens file and terminal whatever their level, the real-time stream starts at
// warn, and debug goes nowhere.
TEST(LoggingTest, OutputFilters) {
  auto none = [](LogSettingsView&) {};
  const std::vector<RouteCase> cases = {
      {"default levels: info of main_funcs reaches only the real-time stream", LogLevel::Info,
       "cloudapi::main_funcs", none, {false, true, false, false}},
      {"default levels: backup manager info reaches backup file and real-time", LogLevel::Info,
       "cloudapi::backup_manager", none, {false, true, true, false}},
      {"backup filter compares the beginning of the target", LogLevel::Info,
       "cloudapi::backup_manager::task", none, {false, true, true, false}},
      {"a shorter part of the backup target does not pass", LogLevel::Info, "cloudapi::backup",
       none, {false, true, false, false}},
      {"backup below its level", LogLevel::Debug, "cloudapi::backup_manager", none,
       {false, false, false, false}},
      {"backup at a lowered level", LogLevel::Debug, "cloudapi::backup_manager",
       [](LogSettingsView& s) { s.backup_log_level = LogLevel::Debug; },
       {false, false, true, false}},
      {"error goes to terminal, real-time and main file", LogLevel::Error, "cloudapi::main_funcs",
       none, {true, true, false, true}},
      {"real-time never takes debug", LogLevel::Debug, "cloudapi::main_funcs",
       [](LogSettingsView& s) { s.realtime_log_level = LogLevel::Debug; },
       {false, false, false, false}},
      {"real-time at error keeps warn out", LogLevel::Warn, "cloudapi::main_funcs",
       [](LogSettingsView& s) { s.realtime_log_level = LogLevel::Error; },
       {false, false, false, false}},
      {"file and terminal at trace", LogLevel::Trace, "cloudapi::fs",
       [](LogSettingsView& s) {
         // Lowering these two leaves the real-time stream alone, because it is filtered by its own
         // level.
         s.file_log_level = LogLevel::Trace;
         s.terminal_log_level = LogLevel::Trace;
       },
       {true, false, false, true}},
      {"http/2 library info reaches file and terminal set to error", LogLevel::Info,
       "nghttp2::session", none, {true, false, false, true}},
      {"http/2 library warn reaches the real-time stream", LogLevel::Warn, "nghttp2", none,
       {true, true, false, true}},
      {"http/2 library debug stays out even at trace", LogLevel::Debug, "nghttp2::session",
       [](LogSettingsView& s) {
         // All three levels are opened, so only the library's own rule can keep the debug event
         // out.
         s.file_log_level = LogLevel::Trace;
         s.terminal_log_level = LogLevel::Trace;
         s.realtime_log_level = LogLevel::Trace;
       },
       {false, false, false, false}},
      {"a target merely containing the library name is not the library", LogLevel::Info,
       "libnghttp2", none, {false, true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, so that one adjustment cannot leak into the next.
    LogSettingsView settings;
    c.adjust(settings);
    EXPECT_EQ(route_log_event(c.level, c.target, settings), c.expected);
  }

  // A list of fragments narrows the real-time stream to targets that contain one of them. The info
  // event of main_funcs passed in the table above, where no list was given, and is now held back.
  const std::vector<std::string> fragments = {"backup", "memdiag"};
  LogSettingsView defaults;
  EXPECT_FALSE(
      route_log_event(LogLevel::Info, "cloudapi::main_funcs", defaults, fragments).realtime);
  EXPECT_TRUE(route_log_event(LogLevel::Info, "cloudapi::memdiag", defaults, fragments).realtime);
  EXPECT_TRUE(
      route_log_event(LogLevel::Info, "cloudapi::backup_manager", defaults, fragments).realtime);
}

// Outputs with capturing sinks over settings the test changes.
struct Capture {
  // Lists instead of a last value, so a test can tell one call of a sink from two or none.
  std::vector<std::string> main, backup, terminal;
  std::vector<LogRecord> realtime;
  LogSettingsView settings;
  int settings_reads = 0;

  // The lambdas hold this, so a Capture must stay in place and outlive the LogOutputs built from
  // it. The sinks copy the text they get, since a string_view owns nothing. Settings are handed
  // over by a function, which is how a later change to the member reaches outputs that already
  // exist.
  LogOutputs outputs(int offset = 0) {
    return LogOutputs(
        LogSinks{[this](std::string_view l) { main.emplace_back(l); },
                 [this](std::string_view l) { backup.emplace_back(l); },
                 [this](std::string_view l) { terminal.emplace_back(l); },
                 [this](LogRecord r) { realtime.push_back(std::move(r)); }},
        offset, [this] {
          ++settings_reads;
          return settings;
        });
  }
};

// The backup manager's info passes two outputs by default, so a single dispatch shows both the
// text form and the record form of the same event.
TEST(LoggingTest, OutputsFormatEachEventForTheirSinks) {
  Capture cap;
  LogOutputs outputs = cap.outputs(3600);
  const LogEvent info(LogLevel::Info, "cloudapi::backup_manager", "backup done",
                      {{"files", 12}, {"path", "/a b"}, {"ok", false},
                       {"state", LogValue::debug("Running")}, {"log.file", "x.rs"}},
                      kEventTime);
  outputs.dispatch(info);
  const std::string line =
      "2025-03-05 14:07:09.123  INFO cloudapi::backup_manager: backup done files=12 "
      "path=\"/a b\" ok=false state=Running\n";
  EXPECT_EQ(cap.backup, std::vector<std::string>{line});
  EXPECT_TRUE(cap.main.empty());
  EXPECT_TRUE(cap.terminal.empty());
  ASSERT_EQ(cap.realtime.size(), 1u);
  // The record keeps raw values: the path has no quotes, and log.file is present although the text
  // line omits it. Its time is UTC, so the offset of 3600 plays no part. The last number is the
  // level, 2 for info.
  const LogRecord expected{1741180029,
                           123456789,
                           "backup done",
                           {{"files", "12"}, {"path", "/a b"}, {"ok", "false"},
                            {"state", "Running"}, {"log.file", "x.rs"}},
                           "cloudapi::backup_manager",
                           2};
  EXPECT_EQ(cap.realtime[0], expected);

  // A level change applies to the next event, without rebuilding the outputs.
  cap.settings.file_log_level = LogLevel::Info;
  cap.settings.terminal_log_level = LogLevel::Info;
  outputs.dispatch(info);
  // Exactly one line: the first dispatch left this sink empty and only the second came after the
  // level change.
  EXPECT_EQ(cap.main, std::vector<std::string>{line});
  ASSERT_EQ(cap.terminal.size(), 1u);
  EXPECT_EQ(strip_ansi(cap.terminal[0]), line);
  // Two events, two reads: the settings are fetched once per event, not once per sink, so all
  // outputs judge an event by the same values.
  EXPECT_EQ(cap.settings_reads, 2);
}

// The sink logs into the very outputs that are calling it, which would recurse without end if the
// nested event were passed on. Two calls for two outer events also show that the block ends with
// the outer dispatch; if it stayed, "second" would be lost and the count would be 1.
TEST(LoggingTest, EventLoggedFromASinkIsDropped) {
  int calls = 0;
  // The sink needs the address of an object whose constructor takes that sink, so the pointer is
  // filled in after construction and before the first dispatch.
  const LogOutputs* self = nullptr;
  LogOutputs outputs(LogSinks{nullptr, nullptr, nullptr,
                              [&](LogRecord) {
                                ++calls;
                                self->dispatch(LogEvent(LogLevel::Error, "t", "again"));
                              }},
                     0, [] { return LogSettingsView{}; });
  self = &outputs;
  outputs.dispatch(LogEvent(LogLevel::Info, "t", "first"));
  outputs.dispatch(LogEvent(LogLevel::Info, "t", "second"));
  EXPECT_EQ(calls, 2);
}

// One optional plus sign and then ASCII digits are accepted, leading zeros included.
// 18446744073709551615 is the largest value; one more gives nullopt instead of wrapping to 0.
// White space is not trimmed, and zero is a real value, distinct from nullopt.
TEST(LoggingTest, EnvironmentCountParsing) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"5", 5},
      {"+5", 5},
      {"0", 0},
      {"+0", 0},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"++5", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"\u0665", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_log_env_count(text), expected) << text;
}

TEST(LoggingTest, AppenderLimitsFollowSettingsUnlessOverridden) {
  auto settings = std::make_shared<LogSettingsView>();
  // Each call copies the settings as they are at that moment, and the captured shared_ptr keeps
  // them alive for the limits that hold this function.
  LogSettingsSource source = [settings] { return *settings; };
  settings->max_file_log_files = 7;
  settings->max_backup_log_files = 8;
  settings->max_backup_log_size_bytes = 1000;

  AppenderLimits main = main_log_limits(source, {});
  AppenderLimits backup = backup_log_limits(source, {});
  // The two counts differ on purpose, so a mix-up of the main and backup settings would show.
  EXPECT_EQ(main.files_limit(), 7u);
  EXPECT_EQ(backup.files_limit(), 8u);
  // No value means no size limit. That is not the same as 0, which stops writing.
  EXPECT_EQ(main.size_limit(), std::nullopt);
  EXPECT_EQ(backup.size_limit(), 1000u);
  // Both limits objects already exist here, so the new values can only be seen if each query reads
  // the settings again.
  settings->max_file_log_size_bytes = 5;
  settings->max_backup_log_files = 2;
  EXPECT_EQ(main.size_limit(), 5u);
  EXPECT_EQ(backup.files_limit(), 2u);

  // File count first, then size. Both logs take the same overrides, and the 0 counts as set: it
  // wins over the configured sizes of 5 and 1000.
  const LogLimitOverrides overrides{3, 0};
  for (const AppenderLimits& l :
       {main_log_limits(source, overrides), backup_log_limits(source, overrides)}) {
    EXPECT_EQ(l.files_limit(), 3u);
    EXPECT_EQ(l.size_limit(), 0u);
  }
}

using test::TempDir;

// The fixed date makes the file names predictable, and the monotonic clock stands still, so no
// time passes between lines.
RollingClock fixed_day_clock() {
  return RollingClock{[] { return year_month_day{year{2025}, March, day{5}}; },
                      [] { return steady_clock::time_point{}; }};
}

TEST(LoggingTest, LogAppendersWriteMainAndBackupFiles) {
  struct Case {
    const char* name;
    LogLimitOverrides overrides;
    bool written;
  };
  const Case cases[] = {{"no overrides", {}, true},
                        {"size override 0 switches both files off", {std::nullopt, 0}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.path() / "log";
    LogAppenders appenders = create_log_appenders(folder, [] { return LogSettingsView{}; },
                                                  c.overrides, fixed_day_clock());
    // The first two words stand where a real line has its date and time.
    appenders.main.writer.write("d t main line\n");
    appenders.backup.writer.write("d t backup line\n");
    // Giving up the last writer closes the queue, which lets the thread write what is left and
    // end. Joining while a writer is still held would go on waiting.
    appenders.main.writer = RollingFileWriter();
    appenders.backup.writer = RollingFileWriter();
    ASSERT_TRUE(appenders.main.task.join().has_value());
    ASSERT_TRUE(appenders.backup.task.join().has_value());
    // The "?" tells a file that cannot be read from an empty one: with a size override of 0 both
    // files are created but stay empty.
    EXPECT_EQ(read_file(folder / "2025-03-05.log").value_or("?"),
              c.written ? "d t main line\n" : "");
    EXPECT_EQ(read_file(folder / "backup.2025-03-05.log").value_or("?"),
              c.written ? "d t backup line\n" : "");
  }
}

TEST(LoggingTest, LogFileTokens) {
  const std::regex shape("[A-Za-z0-9]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = make_log_file_token();
    EXPECT_TRUE(std::regex_match(t, shape)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);

  LogFileTokens tokens;
  std::vector<std::string> first = tokens.tokens_for({"2025-03-05.log", "backup.2025-03-05.log"});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0], first[1]);
  // A name seen before gets its old token back, in the position it has in this request, and only
  // the new name gets a new token.
  std::vector<std::string> second = tokens.tokens_for({"backup.2025-03-05.log", "2025-03-06.log"});
  EXPECT_EQ(second[0], first[1]);
  EXPECT_EQ(tokens.token_of("2025-03-06.log"), second[1]);
  // Looking up a token does not create one.
  EXPECT_EQ(tokens.token_of("2025-03-07.log"), std::nullopt);
  // The name was left out of the second request and still has its token.
  EXPECT_TRUE(tokens.matches("2025-03-05.log", first[0]));
  EXPECT_FALSE(tokens.matches("2025-03-05.log", first[1]));
  // An empty token matches neither a known name nor, in the next line, one without a token.
  EXPECT_FALSE(tokens.matches("2025-03-05.log", ""));
  EXPECT_FALSE(tokens.matches("2025-03-07.log", ""));
  // The process-wide table keeps what one use handed out.
  const std::vector<std::string> given = LOG_FILE_TOKENS().tokens_for({"2031-01-01.log"});
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(LOG_FILE_TOKENS().token_of("2031-01-01.log"), given[0]);
}

// Runs in a child process: the process-wide subscriber cannot be taken back.
void installed_outputs_scenario() {
  std::vector<std::string> problems;
  // Collects failures instead of using test assertions, because an assertion that fails in the
  // child process would not be counted by the parent.
  auto check = [&](bool ok, const char* what) {
    if (!ok) problems.emplace_back(what);
  };
  // Counts how often message arguments are evaluated; the macros must leave them alone when no
  // output takes the event.
  int evaluated = 0;
  auto side_effect = [&] { return ++evaluated; };

  QV_LOG_ERROR("cloudapi::main_funcs", "before install {}", side_effect());
  check(evaluated == 0, "an event before install was formatted");

  std::vector<LogRecord> records;
  std::mutex m;
  // The publisher refers to local variables. They stay valid to the end because std::exit does not
  // unwind the stack.
  set_realtime_log_publisher([&](LogRecord r) {
    std::lock_guard lock(m);
    records.push_back(std::move(r));
  });
  int second_reads = 0;
  check(install_log_outputs(RollingFileWriter(), RollingFileWriter(), 0,
                            [] { return LogSettingsView{}; }),
        "first install refused");
  // The counter in this settings function shows later that the refused outputs were not consulted
  // for any event.
  check(!install_log_outputs(RollingFileWriter(), RollingFileWriter(), 0,
                             [&] {
                               ++second_reads;
                               return LogSettingsView{};
                             }),
        "second install accepted");

  // No output takes debug at the default levels, so the argument stays unevaluated and the next
  // event is the first to count, giving "config loaded 1".
  QV_LOG_DEBUG("cloudapi::main_funcs", "filtered {}", side_effect());
  check(evaluated == 0, "a filtered event was formatted");
  QV_LOG_INFO("cloudapi::main_funcs", "config loaded {}", side_effect());
  log_event(LogLevel::Warn, "cloudapi::notification", "Notification channel full for sender s1",
            {{"id", "s1"}});
  log_fields(LogLevel::Info, "cloudapi::memdiag", {{"n", 2}}, "report {}", "x");
  check(second_reads == 0, "the second outputs were used");
  check(records.size() == 3, "records missing");
  // Guards the indexing below; a wrong count has already been recorded as a problem.
  if (records.size() == 3) {
    check(records[0].message == "config loaded 1" && records[0].target == "cloudapi::main_funcs",
          "first record");
    check(records[1].fields == std::map<std::string, std::string>{{"id", "s1"}} &&
              records[1].level == 3,
          "second record");
    check(records[2].message == "report x", "third record");
  }
  for (const auto& p : problems) std::fprintf(stderr, "problem: %s\n", p.c_str());
  std::fprintf(stderr, problems.empty() ? "scenario ok\n" : "scenario failed\n");
  std::exit(problems.empty() ? 0 : 1);
}

TEST(LoggingDeathTest, InstalledOutputsServeTheLoggingCalls) {
  // In this style the child starts the test binary anew, so nothing is installed yet, whatever
  // earlier tests did in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(installed_outputs_scenario(), testing::ExitedWithCode(0), "scenario ok");
}

}  // namespace
}  // namespace qv
