// The file-system calls of the local-folder provider. Every function here blocks; the
// provider runs them through blocking().
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "api/api.h"
#include "entry/entry.h"
#include "core/error.h"
#include "core/runtime.h"

namespace qv::localfs_io {

// Runs f (returning a Result) on the blocking pool. Pass lambdas that capture by reference only:
// GCC 12 may copy a closure parameter of a coroutine bitwise, so owned captures free twice. A pool that cannot run it gives Io
// "background task failed"; cancellation of the caller passes through.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F f) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  try {
    out.emplace(co_await spawn_blocking(std::move(f)));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  if (!out) co_return R(std::unexpected(AppError::io_custom("background task failed")));
  co_return std::move(*out);
}

FileTime file_time_of(const struct timespec& ts);
// Linux keeps no creation time in stat: the earlier of the change and modification times.
FileTime create_time_of(const struct stat& st);

// One child of a listed folder.
struct ListedChild {
  std::string name;  // as the system reports it, not necessarily UTF-8
  bool is_dir = false;
  std::uint64_t size = 0;
  FileTime create_time;
  FileTime access_time;
  FileTime write_time;
};
// ---- paths inside an account folder ----
// Every path below is resolved by the kernel beneath root (openat2 with RESOLVE_BENEATH): a
// symbolic link is followed only while it stays inside root by a relative path. One that leads
// out of it (or is absolute) fails with PermissionDenied "<path> leads out of the folder
// <root>". A root of "/" confines nothing.
Result<int> open_beneath(const std::string& root, const std::string& path, int flags, mode_t mode);

// readdir, then fstatat without following links. A link is listed as what it leads to inside
// root (a folder, or a regular file with its size); a link that leads out of root, dangles,
// leads to something else or to a folder that encloses it (a loop) is left out, as is a child
// that vanished or cannot be examined.
Result<std::vector<ListedChild>> list_folder(const std::string& root, const std::string& path);
// The one child of that name as list_folder would list it (the same rules for links), by
// examining that name alone; none when the listing would not show it.
Result<std::optional<ListedChild>> find_in_folder(const std::string& root, const std::string& path,
                                                  const std::string& name);
// A descriptor of root held for several finds in a row, which then resolve beneath it without
// opening root again; none (each find opens root itself) when root confines nothing or
// cannot be opened.
class RootDir {
 public:
  RootDir() = default;
  explicit RootDir(const std::string& root);
  ~RootDir();
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};
Result<std::optional<ListedChild>> find_in_folder(const RootDir& at, const std::string& root,
                                                  const std::string& path, const std::string& name);

// Total, used and free bytes of the volume; each figure is capped at the largest signed value.
Result<SpaceInfo> volume_space(const std::string& path);

// Creates the folder and its missing parents; an existing folder is fine, an existing file
// of that name fails with EEXIST.
Result<void> make_dirs(const std::string& path, mode_t mode);
Result<void> make_dirs(const std::string& root, const std::string& path, mode_t mode);
// Fails unless path is a folder (not a link) of this user that nobody else may write to.
Result<void> check_private_folder(const std::string& path);

// Opens a regular file without blocking on FIFOs; folders and other kinds are refused.
Result<int> open_regular(const std::string& path, int posix_flags, mode_t mode);
Result<int> open_regular(const std::string& root, const std::string& path, int posix_flags, mode_t mode);

// Up to length bytes from offset; fewer at the end of the file.
Result<Bytes> pread_all(int fd, std::uint64_t offset, std::uint64_t length);
// All of data at offset; a failure is logged as "write file error {}".
Result<std::uint64_t> pwrite_all(int fd, std::uint64_t offset, const Bytes& data);
Result<void> set_length(int fd, std::uint64_t size);
// Up to length bytes of in at offset to out at the same offset, inside the kernel where the
// two files allow it (copy_file_range), else through a buffer; fewer at the end of in.
Result<std::uint64_t> copy_range(int in, int out, std::uint64_t offset, std::uint64_t length);
// Starts writing the range's dirty pages to the disk and returns without waiting; only a
// later fdatasync says they are there.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// The whole content of a small file; none when it does not exist. Neither follows a link.
Result<std::optional<std::string>> read_small_file(const std::string& path);
// Creates or replaces the file with the text.
Result<void> write_whole_file(const std::string& path, const std::string& text);

// A link is removed as a link, a folder with its content (never following links), anything
// else as a file. The parent folders are resolved beneath root.
Result<void> remove_path(const std::string& root, const std::string& path);
// Renames, replacing an existing file but never an existing folder.
Result<void> rename_keeping_folders(const std::string& root, const std::string& from, const std::string& to);
// Copies a file's content or a folder tree (following links that stay inside root; those that
// leave it are not copied) to target; nothing for a path that is neither. Refuses a target
// inside the source and copies onto the source itself, and ends with ELOOP where links lead
// back into the copy.
Result<void> copy_path(const std::string& root, const std::string& source, const std::string& target);

}  // namespace qv::localfs_io
