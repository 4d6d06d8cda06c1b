/*
 * Builds the struct stat of an entry from its own size and times, its stored permissions and the
 * mount's defaults. FILETIMEs and stored Unix seconds both pass through one clamping helper, so
 * times from either source stay within the same limits and can be compared. The functions keep no
 * state; make_stat expects defaults that were worked out beforehand.
 */
#include "fuse/file_info.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

namespace qv {

namespace {

// An interval is 100 ns, hence the factor 100 wherever a remainder becomes tv_nsec.
constexpr std::int64_t kIntervalsPerSecond = 10'000'000;

// Whole seconds of the system clock's range (a nanosecond count: about 1677 to 2262).
constexpr std::int64_t kMinClockSecs =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::min())
        .count() + 1;
// The second taken off leaves room for a fraction added to the clamped limit.
constexpr std::int64_t kMaxClockSecs =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
        .count() - 1;

struct timespec timespec_from_unix_secs(std::int64_t secs) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(std::clamp(secs, kMinClockSecs, kMaxClockSecs));
  return ts;
}

}  // namespace

StatDefaults stat_defaults(std::uint32_t uid, std::uint32_t gid, std::string_view permission) {
  StatDefaults d;
  d.uid = uid;
  d.gid = gid;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(permission.data(), permission.data() + permission.size(),
                                         value, 8);
  // The whole text must be octal and at most 07777: "0755" is taken, while "75x" and "10000" leave
  // both defaults as they are. An accepted value applies to files and folders alike.
  if (!permission.empty() && ec == std::errc() && end == permission.data() + permission.size() &&
      value <= 07777) {
    d.file_mode = static_cast<std::uint16_t>(value);
    d.dir_mode = static_cast<std::uint16_t>(value);
  }
  return d;
}

struct timespec timespec_from_file_time(FileTime t) {
  // Signed intervals relative to 1970, without overflow for any 64-bit FILETIME.
  const std::uint64_t raw = t.intervals;
  if (raw >= kUnixEpochIntervals) {
    const std::uint64_t after = raw - kUnixEpochIntervals;
    const std::uint64_t secs = after / kIntervalsPerSecond;
    if (secs > static_cast<std::uint64_t>(kMaxClockSecs)) return timespec_from_unix_secs(kMaxClockSecs);
    struct timespec ts = timespec_from_unix_secs(static_cast<std::int64_t>(secs));
    ts.tv_nsec = static_cast<long>((after % kIntervalsPerSecond) * 100);
    return ts;
  }
  const std::uint64_t before = kUnixEpochIntervals - raw;
  // Rounds up because tv_nsec may not be negative: 1.5 s before 1970 gives whole = 2 and a rest of
  // 5,000,000 intervals, so -2 s plus 500,000,000 ns.
  const std::int64_t whole = static_cast<std::int64_t>((before + kIntervalsPerSecond - 1) / kIntervalsPerSecond);
  struct timespec ts = timespec_from_unix_secs(-whole);
  // A clamped time keeps tv_nsec at 0, since the fraction belongs to a second that is no longer
  // shown.
  if (-whole >= kMinClockSecs) {
    const std::uint64_t rest = static_cast<std::uint64_t>(whole) * kIntervalsPerSecond - before;
    ts.tv_nsec = static_cast<long>(rest * 100);
  }
  return ts;
}

struct stat make_stat(std::uint64_t ino, const StatSource& source, const StatDefaults& defaults) {
  struct stat st {};
  st.st_ino = ino;
  const FilePermissions none;
  const FilePermissions& stored = source.stored ? *source.stored : none;
  const std::uint16_t default_mode = source.is_dir ? defaults.dir_mode : defaults.file_mode;
  // The mask keeps file type bits in a stored mode from mixing with the type set below.
  const std::uint16_t bits = static_cast<std::uint16_t>(stored.mode.value_or(default_mode) & 07777);
  st.st_mode = (source.is_dir ? S_IFDIR : S_IFREG) | bits;
  st.st_nlink = source.deleted ? 0 : 1;
  st.st_uid = stored.uid.value_or(defaults.uid);
  st.st_gid = stored.gid.value_or(defaults.gid);
  st.st_size = source.is_dir ? 0 : static_cast<off_t>(source.size);
  st.st_blksize = 4096;
  // Counts 512-byte units of whole 4096-byte blocks: size 1 gives 8, 4097 gives 16, 0 gives 0.
  st.st_blocks = source.is_dir ? 0 : static_cast<blkcnt_t>(((source.size + 4095) & ~std::uint64_t{4095}) / 512);
  st.st_atim = stored.atime ? timespec_from_unix_secs(*stored.atime)
                            : timespec_from_file_time(source.access_time);
  const struct timespec content = timespec_from_file_time(source.write_time);
  // Folder times change behind the mount's back (children added elsewhere); a file's time from
  // its provider may be that of an upload, which must not hide a time set through the mount.
  const bool changed_since_stored =
      source.is_dir && stored.ctime && content.tv_sec > *stored.ctime;
  // For a folder with stored mtime 50 and ctime 100, a content time of 120 shows 120, while one of
  // 100 still shows 50.
  st.st_mtim = stored.mtime && !changed_since_stored ? timespec_from_unix_secs(*stored.mtime) : content;
  st.st_ctim = content;
  if (stored.ctime) {
    const struct timespec changed = timespec_from_unix_secs(*stored.ctime);
    // Whole seconds are compared, so on a tie the content's time stays, with its nanoseconds.
    if (changed.tv_sec > content.tv_sec) st.st_ctim = changed;
  }
  return st;
}

}  // namespace qv
