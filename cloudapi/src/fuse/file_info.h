// struct stat of a mounted entry: the entry's size and times, with mode, owner and times
// stored in the file-property store taking precedence, and the mount's defaults otherwise.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "entry/entry.h"
#include "store/file_properties.h"

namespace qv {

// The mount's owner and permission bits for entries without stored ones.
struct StatDefaults {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint16_t file_mode = 0644;
  std::uint16_t dir_mode = 0755;
};
// From MountOptions: `permission` is octal text ("755"); empty or unreadable keeps 0644 for
// files and 0755 for folders.
StatDefaults stat_defaults(std::uint32_t uid, std::uint32_t gid, std::string_view permission);

// A FILETIME as a timespec, clamped to the range of the system clock (FILETIME 0, the time
// of folders that have none, lies before it).
struct timespec timespec_from_file_time(FileTime t);

// What stat shows of one entry.
struct StatSource {
  bool is_dir = false;
  std::uint64_t size = 0;
  FileTime access_time;
  // The content's time (a folder's: its provider's listing time).
  FileTime write_time;
  std::optional<FilePermissions> stored;
  // Deleted while open: no name links to it any more.
  bool deleted = false;
};
// Stored mode, owner and times win over the entry's and the defaults, with two exceptions
// that keep the times as a local disk shows them: the change time is never earlier than the
// content's time, and a folder whose provider reports a change after the last one stored
// shows the provider's time.
struct stat make_stat(std::uint64_t ino, const StatSource& source, const StatDefaults& defaults);

}  // namespace qv
