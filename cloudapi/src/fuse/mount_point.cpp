/*
 * Prepares a directory for a FUSE mount and handles the steps around it; the mount call itself is
 * passed in by the caller. Mount point text is first normalised, because later steps compare it
 * byte for byte with the kernel's mount table. That table is read as text, split into unescaped
 * entries, and serves both the check for an existing occupant and the listing of partitions.
 * Claiming a mount point clears a dead mount or refuses a live one. Nothing is cached between
 * calls: each one asks the kernel again.
 */
#include "fuse/mount_point.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/logging.h"

namespace qv {

namespace {

constexpr std::string_view kTarget = "cloudapi::fuse";
constexpr auto kStaleCleanupPause = std::chrono::milliseconds(300);

// Accepts "C:", "C:\" and "C:/"; longer Windows paths fall through to the check for a leading
// slash.
bool is_drive_letter(std::string_view text) {
  if (text.size() < 2 || text.size() > 3 || text[1] != ':') return false;
  const char c = text[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return text.size() == 2 || text[2] == '\\' || text[2] == '/';
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape_mountinfo(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs three octal digits after the backslash, so "\040" gives 0*64 + 4*8 + 0 = 32,
    // a space. Anything else is copied through as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The fields are views into the line and live no longer than its text. Runs of spaces yield no
// empty fields.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t next = line.find(' ', pos);
    const std::size_t end = next == std::string_view::npos ? line.size() : next;
    if (end > pos) fields.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return fields;
}

}  // namespace

std::string mount_fsname(std::string_view name) { return fmt::format("Quorvalent-{}", name); }

Result<std::string> normalize_mount_point(std::string_view mount_point) {
  // Tested first only for the clearer message: a drive letter has no leading slash and would be
  // refused below anyway.
  if (is_drive_letter(mount_point)) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("mount point '{}' is a drive letter; on Linux a mount point is an "
                            "absolute directory such as /mnt/cloud",
                            mount_point));
  }
  if (mount_point.empty() || mount_point.front() != '/') {
    return fail(ErrorKind::InvalidInput,
                fmt::format("mount point '{}' is not an absolute directory", mount_point));
  }
  // Only trailing slashes go: "/mnt/cloud//" becomes "/mnt/cloud" and "/" stays "/". Symlinks and
  // ".." are not resolved.
  std::string out(mount_point);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::vector<MountInfoEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountInfoEntry> mounts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t next = text.find('\n', pos);
    const std::size_t end = next == std::string_view::npos ? text.size() : next;
    const std::vector<std::string_view> fields = split_spaces(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent dev root mount-point options [optional...] - fs-type source super-options
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // Six fixed fields come before the optional ones, so the search for "-" starts at index 6. In
    // "36 35 98:0 / /mnt rw - ext4 /dev/sda1 rw" it stops there, with the type at 7 and the source
    // at 8. A line too short to hold both is skipped.
    if (fields.size() < 5 || dash + 2 >= fields.size()) continue;
    mounts.push_back(MountInfoEntry{unescape_mountinfo(fields[4]),
                                    unescape_mountinfo(fields[dash + 1]),
                                    unescape_mountinfo(fields[dash + 2])});
  }
  return mounts;
}

// A file that cannot be opened gives an empty list, not an error.
std::vector<MountInfoEntry> read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return parse_mountinfo(text.str());
}

MountPointOccupant mount_point_occupant(const std::vector<MountInfoEntry>& mounts,
                                        std::string_view mount_point) {
  MountPointOccupant occupant = MountPointOccupant::None;
  // Later lines are mounted over earlier ones: the last match is the visible one.
  for (const MountInfoEntry& m : mounts) {
    // Exact comparison, so the caller must pass the normalised form: "/mnt/cloud/" would match no
    // entry.
    if (m.mount_point != mount_point) continue;
    occupant = m.fs_type == kMountFsType ? MountPointOccupant::Ours : MountPointOccupant::Foreign;
  }
  return occupant;
}

// ENOTCONN is what a FUSE mount answers once its server process is gone. Other failures, such as a
// missing directory, do not count as disconnected.
bool mount_point_disconnected(const std::filesystem::path& mount_point) {
  struct statvfs sv {};
  return ::statvfs(mount_point.c_str(), &sv) != 0 && errno == ENOTCONN;
}

Result<void> cleanup_stale_mount(const std::string& mount_point) {
  QV_LOG_INFO(kTarget, "cleaning up the stale mount on '{}'", mount_point);
  if (::umount2(mount_point.c_str(), MNT_DETACH) != 0) {
    // Saved at once because fork and waitpid may overwrite errno; the error returned below reports
    // why umount2 failed, not the helper.
    const int umount_errno = errno;
    // Without the right to unmount, the setuid helper may still detach our own mount.
    const pid_t child = ::fork();
    if (child == 0) {
      ::execlp("fusermount3", "fusermount3", "-uz", mount_point.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return fail_io(umount_errno, fmt::format("cannot unmount the stale mount on '{}'", mount_point));
    }
  }
  // MNT_DETACH and -z are lazy: the mount leaves the tree at once, while its teardown may finish
  // later. The pause blocks the calling thread.
  std::this_thread::sleep_for(kStaleCleanupPause);
  return {};
}

Result<void> claim_mount_point(const std::string& mount_point) {
  // Must come before the table lookup: a dead mount is still listed there and would be refused as
  // occupied.
  if (mount_point_disconnected(mount_point)) {
    if (Result<void> r = cleanup_stale_mount(mount_point); !r) {
      return fail(ErrorKind::GeneralFailure, r.error().message());
    }
    return {};
  }
  std::string refusal;
  switch (mount_point_occupant(read_mountinfo(), mount_point)) {
    case MountPointOccupant::None: return {};
    case MountPointOccupant::Ours:
      // Not a volume of this process, and its server answers: another instance serves it.
      refusal = fmt::format(
          "Mount point '{}' is already in use by another running instance of this service. "
          "Stop that instance or use a different mount point.",
          mount_point);
      break;
    case MountPointOccupant::Foreign:
      refusal = fmt::format(
          "Mount point '{}' is already in use by another file system. Unmount it or use a "
          "different mount point.",
          mount_point);
      break;
  }
  QV_LOG_ERROR(kTarget, "{}", refusal);
  return fail(ErrorKind::GeneralFailure, refusal);
}

// Call it once the mount is up; before that, stat would return the device of the file system
// underneath and the wrong knob would be written.
Result<void> set_mount_read_ahead(const std::string& mount_point, std::size_t bytes) {
  struct stat st {};
  if (::stat(mount_point.c_str(), &st) != 0) {
    return fail_io(errno, fmt::format("cannot stat '{}'", mount_point));
  }
  const std::string knob =
      fmt::format("/sys/class/bdi/{}:{}/read_ahead_kb", major(st.st_dev), minor(st.st_dev));
  std::ofstream out(knob);
  // The knob counts whole KiB, rounded down: 131072 bytes are written as 128.
  out << bytes / 1024 << '\n';
  // The stream buffers, so a value the kernel rejects shows only after the flush. A failed open is
  // caught by the same test.
  out.flush();
  if (!out) return fail_io(errno, fmt::format("cannot write {}", knob));
  return {};
}

int mount_with_retries(std::string_view mount_point, const std::function<int()>& attempt,
                       const std::function<void()>& before_retries,
                       const std::function<void(std::chrono::milliseconds)>& pause) {
  int rc = attempt();
  // Only EBUSY on the first attempt starts the retries; success or another errno is returned at
  // once. Inside the loop any non-zero result is retried.
  if (rc != EBUSY) return rc;
  before_retries();
  // Here n numbers the attempt that just failed, so a success after the first pause is logged as
  // attempt 2. before_retries has run once by then, and the last errno is returned when the delays
  // run out.
  for (std::size_t n = 1; n <= kMountRetryDelays.size(); ++n) {
    const std::chrono::milliseconds delay = kMountRetryDelays[n - 1];
    QV_LOG_WARN(kTarget, "fs.mount attempt {} failed (errno={}), retrying '{}' after {}ms", n, rc,
                mount_point, delay.count());
    pause(delay);
    rc = attempt();
    if (rc == 0) {
      QV_LOG_INFO(kTarget, "fs.mount succeeded for '{}' on attempt {}", mount_point, n + 1);
      return 0;
    }
  }
  return rc;
}

Result<std::vector<DrivePartition>> list_drive_partitions() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return fail_io(errno, "cannot read /proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<DrivePartition> partitions;
  for (const MountInfoEntry& m : parse_mountinfo(text.str())) {
    DrivePartition p;
    p.volume_name = m.source;
    p.file_system_name = m.fs_type;
    p.mount_point = m.mount_point;
    struct statvfs sv {};
    // A mount that cannot be queried is still listed, without sizes.
    if (::statvfs(m.mount_point.c_str(), &sv) == 0) {
      // Block counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. The cast
      // keeps the product in 64 bits.
      p.total_bytes = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
      p.free_bytes = static_cast<std::uint64_t>(sv.f_bfree) * sv.f_frsize;
      p.info_available = true;
    }
    partitions.push_back(std::move(p));
  }
  return partitions;
}

}  // namespace qv
