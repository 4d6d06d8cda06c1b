// The library's zone database is the system's (/usr/share/zoneinfo); the switch must match the
// one the library was built with, and is set here only so the rest of the service keeps its
// compile flags.
#ifndef USE_OS_TZDB
#define USE_OS_TZDB 1
#endif
#include "backup/schedule.h"

#include <algorithm>
#include <date/tz.h>

namespace qv::backup {

const date::time_zone* local_zone() { return date::current_zone(); }

const date::time_zone* zone_named(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

unsigned local_weekday(const date::time_zone* zone, TimePoint now) {
  const auto local = zone->to_local(now);
  return date::weekday(date::floor<date::days>(local)).c_encoding();
}

bool schedule_fires(const TimeSchedule& s, const date::time_zone* zone, TimePoint now,
                    std::optional<TimePoint> last_finish) {
  if (!s.is_enabled || s.hour >= 24 || s.minute >= 60 || s.second >= 60) return false;
  const auto local_now = zone->to_local(now);
  const auto today = date::floor<date::days>(local_now);
  if (s.days_of_week &&
      std::ranges::find(*s.days_of_week, date::weekday(today).c_encoding()) == s.days_of_week->end()) {
    return false;
  }
  const auto sub_second = local_now - date::floor<std::chrono::seconds>(local_now);
  const auto scheduled_local = today + std::chrono::hours(s.hour) + std::chrono::minutes(s.minute) +
                               std::chrono::seconds(s.second) + sub_second;
  const date::local_info info = zone->get_info(date::floor<std::chrono::seconds>(scheduled_local));
  if (info.result != date::local_info::unique) return false;
  const TimePoint scheduled(
      std::chrono::duration_cast<TimePoint::duration>(scheduled_local.time_since_epoch() - info.first.offset));
  if (scheduled > now) return false;
  return !last_finish || scheduled > *last_finish;
}

}  // namespace qv::backup
