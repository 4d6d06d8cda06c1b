/*
 * Checks when a daily schedule fires in a zone's local time, and which destinations of a backup
 * are due for a walk. Instants are built in UTC and judged against Europe/Berlin, so the clock
 * changes of 2026 can be hit exactly. The first test asks about one schedule at a time. The second
 * combines interval, schedules, forced start, running walks and retry times in one backup and
 * changes one setting per case.
 */
#include "backup/schedule.h"

#include <gtest/gtest.h>

#include "support/prerequisite.h"

namespace qv::backup {
namespace {

// UTC instants written as local Berlin times: winter is UTC+1, summer UTC+2.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = static_cast<int>(mo) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever zone the machine is in, where mktime would apply the
  // local offset. time_t carries no milliseconds, so they are added afterwards.
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(ms);
}

TEST(BackupSchedule, FiresOncePerDayInLocalTime) {
  const date::time_zone* berlin = zone_named("Europe/Berlin");
  if (berlin == nullptr) QV_MISSING_PREREQUISITE("time zone Europe/Berlin (tzdata)");

  const TimeSchedule at_0230{2, 30, 0, std::nullopt, true};
  const TimeSchedule at_1000{10, 0, 0, std::nullopt, true};
  TimeSchedule mondays = at_1000;
  mondays.days_of_week = std::vector<std::uint32_t>{1};
  TimeSchedule off = at_1000;
  // The disabled case asks at 10:30 Berlin time, so only this flag keeps the passed 10:00 from
  // firing.
  off.is_enabled = false;
  const TimeSchedule hour_24{24, 0, 0, std::nullopt, true};
  const TimeSchedule minute_60{10, 60, 0, std::nullopt, true};

  struct Case {
    const char* name;
    TimeSchedule s;
    // In the sub-second case a moment of exactly 08:00:00.000 would lie before the last walk at
    // .300 and not fire; the expected true needs the moment to carry the .400 of now.
    TimePoint now;
    // The day's moment must lie after this walk to fire. For 10:00 local, 09:00 UTC in winter, a
    // walk at 09:00:05 has covered the moment; one from the day before has not.
    std::optional<TimePoint> last;
    bool want;
  };
  // 2026-03-29: 02:00-03:00 is skipped; 2026-10-25: 02:00-03:00 happens twice.
  // 2026-12-21 is a Monday.
  const std::vector<Case> cases{
      {"winter: 10:00 local is 09:00 UTC", at_1000, utc(2026, 12, 21, 9, 0, 1), std::nullopt, true},
      {"not yet", at_1000, utc(2026, 12, 21, 8, 59, 59), std::nullopt, false},
      {"catch-up later the same day", at_1000, utc(2026, 12, 21, 20, 0, 0), utc(2026, 12, 20, 9, 0, 5),
       true},
      {"already walked after the moment", at_1000, utc(2026, 12, 21, 20, 0, 0),
       utc(2026, 12, 21, 9, 0, 5), false},
      {"summer: 10:00 local is 08:00 UTC", at_1000, utc(2026, 7, 1, 8, 0, 0), std::nullopt, true},
      {"the sub-second part of now counts", at_1000, utc(2026, 7, 1, 8, 0, 0, 400),
       utc(2026, 7, 1, 8, 0, 0, 300), true},
      {"skipped hour does not fire", at_0230, utc(2026, 3, 29, 12, 0, 0), std::nullopt, false},
      {"doubled hour does not fire", at_0230, utc(2026, 10, 25, 12, 0, 0), std::nullopt, false},
      {"ordinary 02:30", at_0230, utc(2026, 10, 26, 12, 0, 0), std::nullopt, true},
      {"listed weekday", mondays, utc(2026, 12, 21, 9, 30, 0), std::nullopt, true},
      {"other weekday", mondays, utc(2026, 12, 22, 9, 30, 0), std::nullopt, false},
      {"Monday in Berlin, still Sunday in UTC", TimeSchedule{0, 30, 0, std::vector<std::uint32_t>{1}, true},
       utc(2026, 12, 20, 23, 45, 0), std::nullopt, true},
      {"disabled", off, utc(2026, 12, 21, 9, 30, 0), std::nullopt, false},
      {"hour 24", hour_24, utc(2026, 12, 21, 23, 30, 0), std::nullopt, false},
      {"minute 60", minute_60, utc(2026, 12, 21, 23, 30, 0), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schedule_fires(c.s, berlin, c.now, c.last), c.want);
  }
  // 23:45 UTC is already 00:45 on Monday in Berlin, and weekdays count from Sunday as 0. An hour
  // earlier it is still Sunday there.
  EXPECT_EQ(local_weekday(berlin, utc(2026, 12, 20, 23, 45, 0)), 1u);
  EXPECT_EQ(local_weekday(berlin, utc(2026, 12, 20, 22, 45, 0)), 0u);
}

TEST(BackupSchedule, DueDestinations) {
  const date::time_zone* berlin = zone_named("Europe/Berlin");
  if (berlin == nullptr) QV_MISSING_PREREQUISITE("time zone Europe/Berlin (tzdata)");
  const TimePoint now = utc(2026, 12, 21, 12, 0, 0);
  const TimePoint hour_ago = now - std::chrono::hours(1);
  auto make = [&] {
    Backup b;
    b.source = "/L/src";
    b.walk_through_interval = 3600;
    // /D/new was never walked and is due at once. /D/interval was walked 3601 seconds ago, past
    // the interval of 3600, while /D/exact at 3600 is not yet due.
    b.destinations = {{"/D/new", true, std::nullopt},
                      {"/D/off", false, std::nullopt},
                      {"/D/busy", true, std::nullopt},
                      {"/D/interval", true, hour_ago - std::chrono::seconds(1)},
                      {"/D/exact", true, hour_ago},
                      {"/D/future", true, now + std::chrono::hours(5)},
                      {"/D/scheduled", true, now - std::chrono::minutes(30)}};
    // 12:45 in Berlin is 11:45 UTC, after the last walk at 11:30 UTC.
    b.time_schedules = {{12, 50, 0, std::nullopt, false}, {12, 45, 0, std::nullopt, true}};
    return b;
  };
  // The running walk spells its path with extra slashes and must still hold back /D/busy in each
  // case, the forced one included.
  const std::vector<WalkInfo> walks{{"w", {"/D//busy/"}, std::nullopt, nullptr}};
  using Paths = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(Backup&)> change;
    bool first_pass;
    Paths want;
  };
  // The 12:45 schedule adds /D/exact, walked at 11:00 UTC, and /D/scheduled, but not /D/future,
  // whose last walk lies after that moment. An interval of 0 switches interval walks off, yet a
  // destination never walked stays due.
  const std::vector<Case> cases{
      {"interval only", [](Backup&) {}, false, {"/D/new", "/D/interval"}},
      {"schedules on", [](Backup& b) { b.time_schedules_enabled = true; }, false,
       {"/D/new", "/D/interval", "/D/exact", "/D/scheduled"}},
      {"interval 0 never", [](Backup& b) { b.walk_through_interval = 0; }, false, {"/D/new"}},
      {"forced on the first pass", [](Backup& b) { b.force_walk_through_on_start = true; }, true,
       {"/D/new", "/D/interval", "/D/exact", "/D/future", "/D/scheduled"}},
      {"forced only on the first pass", [](Backup& b) { b.force_walk_through_on_start = true; }, false,
       {"/D/new", "/D/interval"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backup b = make();
    c.change(b);
    EXPECT_EQ(due_destinations(b, walks, berlin, now, c.first_pass), c.want);
  }
  // A failed walk holds its destinations back until the retry time, not a second longer.
  Backup b = make();
  // The retry time is inclusive: one second ahead of now holds /D/new back, exactly now lets
  // /D/interval go.
  const RetryTimes later{{"/D/new", now + std::chrono::seconds(1)}, {"/D/interval", now}};
  EXPECT_EQ(due_destinations(b, walks, berlin, now, false, &later), Paths{"/D/interval"});
}

}  // namespace
}  // namespace qv::backup
