// When a backup's daily schedule makes a destination due, in the local time zone.
#pragma once

#include <optional>
#include <string_view>

#include "backup/backup_records.h"
#include "backup/backup_registry.h"

namespace date {
class time_zone;
}

namespace qv::backup {

// The zone schedules are read in: the system's local zone.
const date::time_zone* local_zone();
// A zone of the database by name ("Europe/Berlin"), null when the database lacks it.
const date::time_zone* zone_named(std::string_view name);

// Today's weekday in zone (0 Sunday ... 6 Saturday).
unsigned local_weekday(const date::time_zone* zone, TimePoint now);

// True when s fires for a destination last finished at last_finish: enabled, today listed (or
// every day), a valid time of day, and today's scheduled moment (with the sub-second part of
// now) is one unambiguous local time, not later than now and later than last_finish. A time a
// daylight-saving change skips or repeats does not fire that day.
bool schedule_fires(const TimeSchedule& s, const date::time_zone* zone, TimePoint now,
                    std::optional<TimePoint> last_finish);

// One housekeeper decision for an enabled backup: the paths of its destinations due for a walk,
// in list order. Disabled destinations and those a running walk covers are never due. On the
// first pass a backup that forces a walk on start forgets every finish time first. A
// destination whose last walk failed waits until its time in retry_after.
using RetryTimes = std::map<std::string, TimePoint, PathLess>;
std::vector<std::string> due_destinations(Backup& backup, const std::vector<WalkInfo>& walks,
                                          const date::time_zone* zone, TimePoint now,
                                          bool first_pass, const RetryTimes* retry_after = nullptr);

}  // namespace qv::backup
