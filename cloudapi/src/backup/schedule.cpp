// The library's zone database is the system's (/usr/share/zoneinfo); the switch must match the
// one the library was built with, and is set here only so the rest of the service keeps its
// compile flags.
#ifndef USE_OS_TZDB
#define USE_OS_TZDB 1
#endif
#include "backup/schedule.h"

#include <algorithm>
#include <date/tz.h>

#include "core/logging.h"

namespace qv::backup {

namespace {
constexpr const char* kLog = "cloudapi::backup_manager";
}  // namespace

const date::time_zone* local_zone() { return date::current_zone(); }

// A name the database lacks makes locate_zone throw, which becomes null here. Test for null before
// passing the result on, since local_weekday and schedule_fires dereference the zone.
const date::time_zone* zone_named(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

unsigned local_weekday(const date::time_zone* zone, TimePoint now) {
  // The day turns at local midnight: Saturday 23:30 UTC is already Sunday 00:30 in a zone one hour
  // ahead, which gives 0.
  const auto local = zone->to_local(now);
  return date::weekday(date::floor<date::days>(local)).c_encoding();
}

// Looks at today's moment alone, so a schedule missed before midnight is not made up: at 00:10 a
// 23:50 schedule still lies ahead and waits for the evening.
bool schedule_fires(const TimeSchedule& s, const date::time_zone* zone, TimePoint now,
                    std::optional<TimePoint> last_finish) {
  if (!s.is_enabled || s.hour >= 24 || s.minute >= 60 || s.second >= 60) return false;
  const auto local_now = zone->to_local(now);
  const auto today = date::floor<date::days>(local_now);
  // No list means every day; an empty list matches no day, so the schedule never fires.
  if (s.days_of_week &&
      std::ranges::find(*s.days_of_week, date::weekday(today).c_encoding()) == s.days_of_week->end()) {
    return false;
  }
  const auto sub_second = local_now - date::floor<std::chrono::seconds>(local_now);
  const auto scheduled_local = today + std::chrono::hours(s.hour) + std::chrono::minutes(s.minute) +
                               std::chrono::seconds(s.second) + sub_second;
  const date::local_info info = zone->get_info(date::floor<std::chrono::seconds>(scheduled_local));
  if (info.result != date::local_info::unique) return false;
  // Local time minus the zone's offset gives the UTC moment: 09:00 at an offset of two hours
  // becomes 07:00.
  const TimePoint scheduled(
      std::chrono::duration_cast<TimePoint::duration>(scheduled_local.time_since_epoch() - info.first.offset));
  if (scheduled > now) return false;
  return !last_finish || scheduled > *last_finish;
}

std::vector<std::string> due_destinations(Backup& backup, const std::vector<WalkInfo>& walks,
                                          const date::time_zone* zone, TimePoint now,
                                          bool first_pass, const RetryTimes* retry_after) {
  if (first_pass && backup.force_walk_through_on_start) {
    for (Destination& d : backup.destinations) d.last_finish_time.reset();
  }
  std::vector<std::string> due;
  for (const Destination& d : backup.destinations) {
    if (!d.is_enabled) continue;
    const bool walking = std::ranges::any_of(walks, [&](const WalkInfo& w) {
      return std::ranges::any_of(w.destinations, [&](const std::string& p) { return same_path(p, d.path); });
    });
    if (walking) continue;
    // Tested before the missing finish time below, or a destination that has never finished would
    // be due again on every pass despite its wait.
    if (retry_after) {
      auto r = retry_after->find(d.path);
      if (r != retry_after->end() && r->second > now) continue;
    }
    if (!d.last_finish_time) {
      QV_LOG_INFO(kLog, "backup housekeeper: walk through {} last_finish_time is None", d.path);
      due.push_back(d.path);
      continue;
    }
    // An interval of 0 turns this rule off. A finish time ahead of now must be kept out, because
    // its negative difference would become a huge unsigned number. Whole seconds are compared:
    // with an interval of 3600, 3600.9 seconds is not yet due, 3601 is.
    if (backup.walk_through_interval != 0 && *d.last_finish_time <= now) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *d.last_finish_time);
      if (static_cast<std::uint64_t>(elapsed.count()) > backup.walk_through_interval) {
        due.push_back(d.path);
        continue;
      }
    }
    if (!backup.time_schedules_enabled) continue;
    for (const TimeSchedule& s : backup.time_schedules) {
      if (schedule_fires(s, zone, now, d.last_finish_time)) {
        QV_LOG_INFO(kLog, "backup housekeeper: walk through {} on schedule {}", d.path, debug_text(s));
        due.push_back(d.path);
        break;
      }
    }
  }
  return due;
}

}  // namespace qv::backup
