/*
 * Exercises the daily log file in two layers. Tests of RollingLogFile hand it lines directly, with
 * a clock moved by hand, and compare the whole file text after repeats, dropped-line notices, size
 * cuts and date changes. The later tests start the writer thread through create_rolling_appender;
 * they drop the last writer and join the task before judging the outcome, except where flush
 * itself is under test. Fixture supplies the temporary folder, the clock and the limits, which are
 * read anew through functions, so a test can change them while the file is open.
 */
#include "core/rolling_file_appender.h"

#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

#include <fmt/format.h>

#include "core/fs_util.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::year_month_day;

constexpr year_month_day kDay1{std::chrono::year{2025}, std::chrono::March, std::chrono::day{5}};
constexpr year_month_day kDay2{std::chrono::year{2025}, std::chrono::March, std::chrono::day{6}};

// A clock the test moves by hand.
class TestClock {
 public:
  // The functions share ownership of the state, so they keep working on a writer thread even after
  // the TestClock is gone. The lock is needed because the test may move the clock while that
  // thread reads it.
  RollingClock seam() const {
    auto s = state_;
    return RollingClock{[s] {
                          std::lock_guard lock(s->mutex);
                          return s->date;
                        },
                        [s] {
                          std::lock_guard lock(s->mutex);
                          return s->now;
                        }};
  }
  // Changes the date alone. The monotonic time behind the "in the last ..." texts moves only
  // through advance, so a new day does not lengthen a run.
  void set_date(year_month_day d) {
    std::lock_guard lock(state_->mutex);
    state_->date = d;
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(state_->mutex);
    state_->now += by;
  }

 private:
  struct State {
    std::mutex mutex;
    year_month_day date = kDay1;
    std::chrono::steady_clock::time_point now{};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using test::TempDir;

// A log line as the logging facility formats it; lines of one message differ only in the time.
std::string log_line(int second, std::string_view message) {
  return fmt::format("2025-03-05 14:07:{:02}.123  INFO cloudapi::main_funcs: {}\n", second,
                     message);
}

// The first number is the length of the repeated block, not a count of skipped lines: A and B
// alternating gives "2 lines".
std::string summary(int lines, int repeated, std::string_view elapsed) {
  return fmt::format("  ↳ Previous {} {} of logs repeated {} times in the last {}\n", lines,
                     lines == 1 ? "line" : "lines", repeated, elapsed);
}

std::string notice(int count) {
  return fmt::format("  ↳ Log writer dropped {} message(s) due to channel backpressure\n", count);
}

// A missing file is reported as a failure here and then read as empty text, so the caller's
// comparison still runs.
std::string read_text(const fs::path& p) {
  auto r = read_file(p);
  EXPECT_TRUE(r.has_value()) << p;
  return r.value_or("");
}

struct Fixture {
  TempDir dir;
  TestClock clock;
  // Shared with the opened file: a test stores a count as the sending side would, and the file
  // resets it once the notice is written.
  std::shared_ptr<std::atomic<std::uint64_t>> dropped =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<std::uint64_t> size_limit;
  std::uint64_t files_limit = 0;

  // The limit functions hold this, so the Fixture has to outlive the file; the tests declare it
  // first for that reason. A failed start is reported but the file is still returned.
  std::unique_ptr<RollingLogFile> open(std::optional<std::string> prefix = std::nullopt) {
    auto file = std::make_unique<RollingLogFile>(
        RollingAppenderParams{dir.path() / "log", std::move(prefix), "log",
                              [this] { return files_limit; }, [this] { return size_limit; }},
        clock.seam(), dropped);
    EXPECT_TRUE(file->start().has_value());
    return file;
  }
  fs::path day_file(year_month_day d, const char* prefix = nullptr) const {
    return dir.path() / "log" /
           rolling_file_name(prefix ? std::optional<std::string>(prefix) : std::nullopt, "log", d);
  }
};

// The key is what remains after the first two words, so lines that differ only in date and time
// compare equal. Just one separator is dropped after the time, which is why " INFO t: m" keeps a
// space. Leading white space is skipped, including the wide space U+3000. With fewer than three
// words the whole line is the key, and a blank line has none.
TEST(RollingFileAppenderTest, FileNamesAndLineKeys) {
  EXPECT_EQ(rolling_file_name(std::nullopt, "log", kDay1), "2025-03-05.log");
  EXPECT_EQ(rolling_file_name("backup", "log", kDay1), "backup.2025-03-05.log");

  struct KeyCase {
    std::string_view line;
    std::optional<std::string_view> key;
  };
  const KeyCase cases[] = {
      {"2025-03-05 14:07:09.123  INFO t: m\n", " INFO t: m\n"},
      {"  \u3000a b c d\n", "c d\n"},
      {"one two\n", "one two\n"},
      {"single\n", "single\n"},
      {" \t\u00a0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rolling_line_key(c.line), c.key) << c.line;
}

// One line handed to the writer, after moving the monotonic clock.
struct Step {
  // The defaults let a table row give only the line when neither the clock nor the file content
  // matters at that step.
  Step(std::string l, std::chrono::seconds advance = 0s, std::string e = {})
      : line(std::move(l)), advance_before(advance), expect(std::move(e)) {}
  std::string line;
  std::chrono::seconds advance_before;
  // Expected file content after this line (unchecked when empty).
  std::string expect;
};

struct RepeatCase {
  const char* name;
  std::vector<Step> steps;
};

// A repeated block is written twice, its third appearance is held back, and from the fourth on a
// summary stands in for it. For single lines the count is therefore the number of lines minus
// three: the fifth shows 2. Each further repeat overwrites the summary in place, with the time
// since the run began: 75s gives "1m15s" and 3s more "1m18s". A different line leaves that summary
// as the last one, while a white-space line first adds a final summary of its own.
TEST(RollingFileAppenderTest, RepeatedLinesCollapseIntoSummary) {
  const std::string a1 = log_line(1, "same"), a2 = log_line(2, "same");
  const std::string A1 = log_line(1, "A"), B1 = log_line(2, "B");
  const std::string blank = " \t \n";
  const std::vector<RepeatCase> cases = {
      {"four identical lines, then in-place rewrites, then a different line",
       {{a1, 0s, a1},
        {a2, 0s, a1 + a2},
        {log_line(3, "same"), 0s, a1 + a2},
        {log_line(4, "same"), 0s, a1 + a2 + summary(1, 1, "0s")},
        {log_line(5, "same"), 75s, a1 + a2 + summary(1, 2, "1m15s")},
        {log_line(6, "same"), 3s, a1 + a2 + summary(1, 3, "1m18s")},
        {log_line(7, "other"), 0s, a1 + a2 + summary(1, 3, "1m18s") + log_line(7, "other")}}},
      {"A and B alternating",
       {{A1, 0s, A1},
        {B1, 0s, A1 + B1},
        {log_line(3, "A"), 0s, A1 + B1 + log_line(3, "A")},
        {log_line(4, "B"), 0s, A1 + B1 + log_line(3, "A") + log_line(4, "B")},
        {log_line(5, "A"), 0s, A1 + B1 + log_line(3, "A") + log_line(4, "B")},
        {log_line(6, "B"), 0s, A1 + B1 + log_line(3, "A") + log_line(4, "B")},
        {log_line(7, "A"), 12s, A1 + B1 + log_line(3, "A") + log_line(4, "B")},
        {log_line(8, "B"), 0s,
         A1 + B1 + log_line(3, "A") + log_line(4, "B") + summary(2, 1, "12s")}}},
      {"a white-space line ends the run and empties the history",
       {{a1},
        {a2},
        {log_line(3, "same")},
        {log_line(4, "same"), 0s, a1 + a2 + summary(1, 1, "0s")},
        {blank, 0s, a1 + a2 + summary(1, 1, "0s") + summary(1, 1, "0s") + blank},
        {log_line(5, "same"), 0s,
         a1 + a2 + summary(1, 1, "0s") + summary(1, 1, "0s") + blank + log_line(5, "same")},
        {log_line(6, "same"), 0s,
         a1 + a2 + summary(1, 1, "0s") + summary(1, 1, "0s") + blank + log_line(5, "same") +
             log_line(6, "same")}}},
      {"a white-space line breaks a run that has not repeated twice yet",
       {{a1}, {a2}, {log_line(3, "same")}, {blank, 0s, a1 + a2 + blank}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    auto file = fx.open();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // The clock moves before the line is handed over, so the elapsed time in the expected text
      // already includes this step.
      fx.clock.advance(step.advance_before);
      ASSERT_TRUE(file->handle_line(step.line).has_value());
      if (!step.expect.empty()) {
        EXPECT_EQ(read_text(fx.day_file(kDay1)), step.expect) << "step " << i;
      }
    }
  }
}

// Five equal lines leave a summary with count 2 at "0s". Finishing two seconds later adds another
// below it instead of overwriting it, with the same count and the new time.
TEST(RollingFileAppenderTest, FinishWritesFinalSummaryOfActiveRun) {
  Fixture fx;
  auto file = fx.open();
  for (int s = 1; s <= 5; ++s) ASSERT_TRUE(file->handle_line(log_line(s, "same")).has_value());
  fx.clock.advance(2s);
  ASSERT_TRUE(file->finish().has_value());
  const std::string head = log_line(1, "same") + log_line(2, "same");
  EXPECT_EQ(read_text(fx.day_file(kDay1)), head + summary(1, 2, "0s") + summary(1, 2, "2s"));
}

TEST(RollingFileAppenderTest, DroppedLinesNoticeComesBeforeNextLine) {
  Fixture fx;
  auto file = fx.open();
  fx.dropped->store(3);
  ASSERT_TRUE(file->handle_line(log_line(1, "x")).has_value());
  EXPECT_EQ(fx.dropped->load(), 0u);
  EXPECT_EQ(read_text(fx.day_file(kDay1)), notice(3) + log_line(1, "x"));
  // The notice counts towards the file size too. Both sides count bytes, which matters because its
  // arrow takes more than one.
  EXPECT_EQ(file->size(), notice(3).size() + log_line(1, "x").size());
}

TEST(RollingFileAppenderTest, DroppedLinesNoticeSurvivesRunOfRepeatedLines) {
  Fixture fx;
  auto file = fx.open();
  for (int s = 1; s <= 4; ++s) ASSERT_TRUE(file->handle_line(log_line(s, "same")).has_value());
  fx.dropped->store(2);
  // The fifth line triggers the notice but is not written itself: the history of lines outlives
  // the notice, so it still counts as a repeat. Only the count starts again, and the sixth line
  // brings a new summary with 1.
  ASSERT_TRUE(file->handle_line(log_line(5, "same")).has_value());
  ASSERT_TRUE(file->handle_line(log_line(6, "same")).has_value());
  // The notice ends the run; the next repeats start a new one after it instead of overwriting it.
  EXPECT_EQ(read_text(fx.day_file(kDay1)), log_line(1, "same") + log_line(2, "same") +
                                               summary(1, 1, "0s") + notice(2) +
                                               summary(1, 1, "0s"));
}

TEST(RollingFileAppenderTest, ZeroSizeLimitWritesNothingAndSkipsDateChange) {
  Fixture fx;
  // With one file allowed, a date change would delete the first day's file. That it can still be
  // read below shows that no change took place.
  fx.files_limit = 1;
  auto file = fx.open();
  ASSERT_TRUE(file->handle_line(log_line(1, "kept")).has_value());
  fx.size_limit = 0;
  fx.clock.set_date(kDay2);
  ASSERT_TRUE(file->handle_line(log_line(2, "dropped")).has_value());
  fx.dropped->store(4);
  ASSERT_TRUE(file->handle_line(log_line(3, "dropped")).has_value());
  // The limit of 0 holds back the log lines, yet the notice is still written, and to the old day's
  // file.
  EXPECT_EQ(read_text(fx.day_file(kDay1)), log_line(1, "kept") + notice(4));
  EXPECT_FALSE(fs::exists(fx.day_file(kDay2)));

  fx.size_limit.reset();
  // Lifting the limit lets the postponed date change happen with the next line. The two lines
  // refused before it are not made up for.
  ASSERT_TRUE(file->handle_line(log_line(4, "next day")).has_value());
  EXPECT_EQ(read_text(fx.day_file(kDay2)), log_line(4, "next day"));
}

struct CutCase {
  const char* name;
  std::uint64_t limit;
  std::vector<std::size_t> line_sizes;  // each line is filled up to its size, line feed included
  std::size_t kept_from;                // where the kept part starts in the old file
};

// Going over the limit cuts the file down to about three quarters of it, starting after a line
// feed where one is found in the bytes read, so that no partial line is left at the top. In the
// second case none is found and the cut falls at byte 6097, inside the long line.
TEST(RollingFileAppenderTest, SizeCutKeepsTailFromNextLineFeed) {
  const std::vector<CutCase> cases = {
      // keep_from = 1001 - 750 = 251; the first line feed at or after it is byte 299.
      {"line feed after keep_from", 1000, {200, 100, 701}, 300},
      // keep_from = 8001 - 6000 = 2001; no line feed in the 4096 bytes read from there.
      {"no line feed in the bytes read", 8000, {2001, 6000}, 2001 + 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    auto file = fx.open();
    std::string all;
    for (std::size_t i = 0; i < c.line_sizes.size(); ++i) {
      // Distinct keys, so no line is taken for a repeat.
      std::string line = fmt::format("d t {}:", i);
      line.resize(c.line_sizes[i] - 1, 'x');
      line += '\n';
      all += line;
      // The limit appears just ahead of the last line, which takes the file one byte over it: 200
      // + 100 + 701 = 1001.
      if (i + 1 == c.line_sizes.size()) fx.size_limit = c.limit;
      ASSERT_TRUE(file->handle_line(line).has_value());
    }
    const std::string kept = all.substr(c.kept_from);
    EXPECT_EQ(read_text(fx.day_file(kDay1)), kept);
    EXPECT_EQ(file->size(), kept.size());
    // The kept part goes through a temporary file, which must be gone once the cut is done.
    EXPECT_FALSE(fs::exists(fx.dir.path() / "log" / "2025-03-05.log.tmp"));

    // The writer goes on at the end of the cut file.
    ASSERT_TRUE(file->handle_line("d t after\n").has_value());
    EXPECT_EQ(read_text(fx.day_file(kDay1)), kept + "d t after\n");
  }
}

// A cut that fails must not cost log lines: handle_line still succeeds, and the file merely stays
// above its limit. The ninth line makes 9000 bytes against 8000, so the tenth is written after one
// abandoned attempt.
TEST(RollingFileAppenderTest, FailedCutLeavesFileWhole) {
  Fixture fx;
  auto file = fx.open();
  // The temporary file cannot be created where a folder of its name stands.
  ASSERT_TRUE(create_dirs(fx.dir.path() / "log" / "2025-03-05.log.tmp").has_value());
  // Over the limit from the ninth line on; more than 4096 bytes follow the cut point.
  fx.size_limit = 8000;
  std::string all;
  for (int i = 0; i < 10; ++i) {
    std::string line = fmt::format("d t {}:", i);
    line.resize(999, 'x');
    line += '\n';
    all += line;
    ASSERT_TRUE(file->handle_line(line).has_value());
  }
  // Every line lands at the end, none over the part the abandoned cut had read.
  EXPECT_EQ(read_text(fx.day_file(kDay1)), all);
  // Ten lines of 1000 bytes each; the tracked size has to agree with the file even though no cut
  // succeeded.
  EXPECT_EQ(file->size(), all.size());
}

struct RemovalCase {
  const char* name;
  std::optional<std::string> prefix;
  // Counts the new day's file as well; 0 means no limit.
  std::uint64_t files_limit;
  std::vector<std::string> old_files;  // oldest first
  std::vector<std::string> removed;
};

TEST(RollingFileAppenderTest, DateChangeRemovesOnlyOwnOldestDatedFiles) {
  // Near misses that belong to neither log: a date without its leading zero, a missing dot, an
  // extra ending, or a name with no date. They must survive every case, even the one with the
  // backup prefix.
  const std::vector<std::string> others = {
      "access.log",        "access.2025-03-01.log", "notes.log",          "2025-03-01.log.tmp",
      "2025-3-01.log",     "x2025-03-01.log",       "2025-03-01.log.old", "backup-notes.log",
      "backupx.log",       "backup.log"};
  auto with_others = [&](std::vector<std::string> dated) {
    dated.insert(dated.begin(), others.begin(), others.end());
    return dated;
  };
  // With two files allowed, the first day's file and the new one use up the limit, so each older
  // dated file of the same log goes. The other log's dated files stay: the main log leaves
  // backup.2025-03-01.log and the backup log leaves 2025-03-02.log.
  const std::vector<RemovalCase> cases = {
      {"main log keeps the newest two",
       std::nullopt,
       2,
       with_others({"2025-03-01.log", "2025-03-02.log", "backup.2025-03-01.log", "2025-03-03.log"}),
       {"2025-03-01.log", "2025-03-02.log", "2025-03-03.log"}},
      {"backup log keeps the newest two",
       "backup",
       2,
       with_others({"backup.2025-03-01.log", "2025-03-02.log", "backup.2025-03-03.log"}),
       {"backup.2025-03-01.log", "backup.2025-03-03.log"}},
      {"no limit keeps everything", std::nullopt, 0, with_others({"2025-03-01.log"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.files_limit = c.files_limit;
    ASSERT_TRUE(create_dirs(fx.dir.path() / "log").has_value());
    // The time stamps start thirty days back and rise by an hour per file, so all of them are
    // older than the file this test is about to write.
    auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    for (const auto& name : c.old_files) {
      fs::path p = fx.dir.path() / "log" / name;
      ASSERT_TRUE(write_file_atomic(p, "old\n").has_value());
      fs::last_write_time(p, when);
      when += std::chrono::hours(1);
    }
    auto file = fx.open(c.prefix);
    // A run of repeats on the first day gets its final summary before the file changes.
    for (int s = 1; s <= 4; ++s) ASSERT_TRUE(file->handle_line(log_line(s, "same")).has_value());
    fx.clock.set_date(kDay2);
    ASSERT_TRUE(file->handle_line(log_line(5, "same")).has_value());

    const char* prefix = c.prefix ? c.prefix->c_str() : nullptr;
    const std::string day1 = log_line(1, "same") + log_line(2, "same") + summary(1, 1, "0s");
    // The date change closes the run with a final summary in the old file, below the one already
    // there.
    EXPECT_EQ(read_text(fx.day_file(kDay1, prefix)), day1 + summary(1, 1, "0s"));
    // The same text is written out in full here: the history does not carry over to the new day's
    // file.
    EXPECT_EQ(read_text(fx.day_file(kDay2, prefix)), log_line(5, "same"));
    for (const auto& name : c.old_files) {
      bool expect_removed =
          std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end();
      EXPECT_EQ(fs::exists(fx.dir.path() / "log" / name), !expect_removed) << name;
    }
  }
}

// Age is not enough to choose the victims. The skewed file is stamped 48 hours ahead, so keeping
// only the newest stamp would spare it and delete the file just opened. The new day's file is
// expected to stay, and to go on taking lines, while both others are removed.
TEST(RollingFileAppenderTest, DateChangeNeverRemovesTheNewDaysFile) {
  Fixture fx;
  fx.files_limit = 1;
  ASSERT_TRUE(create_dirs(fx.dir.path() / "log").has_value());
  // An older day's file whose time stamp looks newer than the file about to be opened.
  const fs::path skewed = fx.dir.path() / "log" / "2025-03-04.log";
  ASSERT_TRUE(write_file_atomic(skewed, "old\n").has_value());
  fs::last_write_time(skewed, fs::file_time_type::clock::now() + std::chrono::hours(48));
  auto file = fx.open();
  ASSERT_TRUE(file->handle_line(log_line(1, "day one")).has_value());
  fx.clock.set_date(kDay2);
  ASSERT_TRUE(file->handle_line(log_line(2, "day two")).has_value());
  ASSERT_TRUE(file->handle_line(log_line(3, "more")).has_value());
  EXPECT_EQ(read_text(fx.day_file(kDay2)), log_line(2, "day two") + log_line(3, "more"));
  EXPECT_FALSE(fs::exists(skewed));
  EXPECT_FALSE(fs::exists(fx.day_file(kDay1)));
}

// ---- the writer thread -----------------------------------------------------------------------

TEST(RollingFileAppenderTest, WriterThreadWritesQueuedLinesAndEndsWithLastWriter) {
  TempDir dir;
  TestClock clock;
  auto appender = create_rolling_appender(dir.path() / "a" / "log", std::nullopt, "log",
                                          [] { return std::uint64_t{0}; },
                                          [] { return std::optional<std::uint64_t>(); },
                                          clock.seam());
  {
    RollingFileWriter copy = appender.writer;
    // The result is the length handed in, 15 bytes, although the file gets more: the invalid byte
    // becomes U+FFFD, which takes three bytes in UTF-8. Destroying this copy does not end the
    // task, since the first writer still exists.
    EXPECT_EQ(copy.write("d t bad \xff byte\n"), 15u);
  }
  appender.writer.write("d t second\n");
  // This was the last writer. The thread still writes both queued lines before it ends, so the
  // file is complete after the join.
  appender.writer = RollingFileWriter();
  ASSERT_TRUE(appender.task.join().has_value());
  EXPECT_TRUE(appender.task.finished());
  EXPECT_EQ(read_text(dir.path() / "a" / "log" / "2025-03-05.log"),
            "d t bad \uFFFD byte\nd t second\n");
}

TEST(RollingFileAppenderTest, FlushWaitsUntilQueuedLinesAreInTheFile) {
  TempDir dir;
  TestClock clock;
  auto appender = create_rolling_appender(dir.path(), std::nullopt, "log",
                                          [] { return std::uint64_t{0}; },
                                          [] { return std::optional<std::uint64_t>(); },
                                          clock.seam());
  std::string want;
  for (int i = 0; i < 200; ++i) {
    std::string line = fmt::format("d t line {}\n", i);
    appender.writer.write(line);
    want += line;
  }
  // The time is an upper bound for the wait, generous enough for a slow machine.
  appender.writer.flush(60s);
  // The writer is still running: the lines are in the file before it ends.
  EXPECT_FALSE(appender.task.finished());
  EXPECT_EQ(read_text(dir.path() / "2025-03-05.log"), want);
  appender.writer = RollingFileWriter();
  ASSERT_TRUE(appender.task.join().has_value());
}

TEST(RollingFileAppenderTest, ConcurrentSendersLoseNoLineAndKeepTheirOrder) {
  TempDir dir;
  TestClock clock;
  auto appender = create_rolling_appender(dir.path(), std::nullopt, "log",
                                          [] { return std::uint64_t{0}; },
                                          [] { return std::optional<std::uint64_t>(); },
                                          clock.seam());
  // Fewer lines than the queue holds, so none can be refused.
  constexpr int kThreads = 4, kLines = 1000;
  static_assert(kThreads * kLines < static_cast<int>(kLogQueueCapacity));
  {
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread owns a copy of the writer, which is destroyed when the thread is done. After
      // the joins only the appender's own writer keeps the queue open.
      senders.emplace_back([t, writer = appender.writer] {
        for (int i = 0; i < kLines; ++i) writer.write(fmt::format("d t {} {}\n", t, i));
      });
    }
    for (auto& th : senders) th.join();
  }
  appender.writer = RollingFileWriter();
  ASSERT_TRUE(appender.task.join().has_value());

  // The next index expected from each sender. Lines of different senders may mix freely, but those
  // of one sender must appear in the order 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  std::istringstream in(read_text(dir.path() / "2025-03-05.log"));
  std::string d, t;
  int sender = 0, index = 0, lines = 0;
  while (in >> d >> t >> sender >> index) {
    ASSERT_TRUE(sender >= 0 && sender < kThreads);
    EXPECT_EQ(index, next[sender]++) << "sender " << sender;
    ++lines;
  }
  // Counts the parsed lines, because a missing tail would leave every order check above satisfied.
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(RollingFileAppenderTest, FullQueueCountsDroppedLinesForOneNotice) {
  TempDir dir;
  TestClock clock;
  // The writer waits in its first look at the date until the queue has overflowed.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  RollingClock seam = clock.seam();
  auto today = seam.today;
  // Wraps the date function only. The wait blocks until the gate is opened and returns at once on
  // later calls, so the thread takes nothing from the queue while it is being filled.
  seam.today = [opened, today] {
    opened.wait();
    return today();
  };
  auto appender = create_rolling_appender(dir.path(), std::nullopt, "log",
                                          [] { return std::uint64_t{0}; },
                                          [] { return std::optional<std::uint64_t>(); }, seam);
  std::string expected;
  // Five lines more than fit. They are refused and counted without blocking the sender, and the
  // expected text holds only those that were accepted.
  for (std::size_t i = 0; i < kLogQueueCapacity + 5; ++i) {
    std::string line = fmt::format("d t line {}\n", i);
    appender.writer.write(line);
    if (i < kLogQueueCapacity) expected += line;
  }
  // Has to come before the join, as the thread would otherwise keep waiting for the date.
  gate->set_value();
  appender.writer = RollingFileWriter();
  ASSERT_TRUE(appender.task.join().has_value());
  // All five losses share one notice. It stands first because the count is looked at before the
  // first queued line is written, although the lines that were lost came last.
  EXPECT_EQ(read_text(dir.path() / "2025-03-05.log"), notice(5) + expected);
}

TEST(RollingFileAppenderTest, FailedWriterReportsAndLaterLinesAreRefused) {
  TempDir dir;
  // An ordinary file where a folder is needed: the log folder below it cannot be created, so the
  // task fails with ENOTDIR.
  ASSERT_TRUE(write_file_atomic(dir.path() / "blocker", "").has_value());
  TestClock clock;
  // Capturing starts before the thread exists, since its error may be printed at any moment after
  // that.
  testing::internal::CaptureStderr();
  auto appender = create_rolling_appender(dir.path() / "blocker" / "log", std::nullopt, "log",
                                          [] { return std::uint64_t{0}; },
                                          [] { return std::optional<std::uint64_t>(); },
                                          clock.seam());
  // Joining before the writes makes sure that the queue is closed by then, and that the task's
  // error comes ahead of the two messages about dropped lines.
  Result<void> outcome = appender.task.join();
  // A refused line still reports its full length of 9, so the caller does not see the loss in the
  // result; it shows on stderr, once per line.
  EXPECT_EQ(appender.writer.write("d t lost\n"), 9u);
  appender.writer.write("d t lost too\n");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(outcome.has_value());
  // Points into the outcome, which must stay alive while the message is compared.
  const auto* io = std::get_if<IoError>(&outcome.error().payload());
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->code, ENOTDIR);
  EXPECT_EQ(err, "Rolling file writer task error: " + io->display() + "\n" +
                     "Rolling file writer channel closed; dropping log message\n"
                     "Rolling file writer channel closed; dropping log message\n");
}

}  // namespace
}  // namespace qv
