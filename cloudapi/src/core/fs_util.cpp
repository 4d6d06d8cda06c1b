/*
 * Reads, replaces and creates whole files through POSIX calls and reports failures as errno values
 * together with the path the caller gave or its resolved target. Both writers fill a temporary
 * file beside the target, set its mode, flush it and only then give it the final name: one by
 * rename, which replaces, the other by link, which refuses to. The folder is flushed last, so that
 * the new name reaches the disk too.
 */
#include "core/fs_util.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qv {

namespace {

// Closes its descriptor on scope exit; -1 means there is nothing to close. A copy would close the
// same number twice, so it must stay in one place.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A write may take only part of the data: if 4 of 10 bytes go out, p moves on 4 and the loop
// repeats with left at 6.
Result<void> write_all(int fd, std::string_view content, const std::string& what) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(errno, what);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& link_or_path,
                               std::string_view content, mode_t mode, bool force_mode) {
  // A symbolic link stays in place: the file it points to is replaced.
  std::filesystem::path path = link_or_path;
  std::error_code link_ec;
  if (std::filesystem::is_symlink(path, link_ec)) {
    std::filesystem::path target = std::filesystem::weakly_canonical(path, link_ec);
    if (!link_ec) path = target;
  }
  // The temporary file must share the target's folder, since rename and link cannot cross file
  // systems. A bare file name has no parent, so "." stands in.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = ".";
  name += path.filename().string();
  name += ".tmp.XXXXXX";
  std::string tmpl = (dir / name).string();
  Fd tmp;
  // mkstemp overwrites the six X's in tmpl, which afterwards holds the real name that unlink and
  // rename need.
  tmp.fd = ::mkstemp(tmpl.data());
  if (tmp.fd < 0) return fail_io(errno, path.string());
  // The error is built before this runs, so unlink cannot disturb the errno it carries.
  auto cleanup_on_error = [&](AppError e) -> Result<void> {
    ::unlink(tmpl.c_str());
    return fail(std::move(e));
  };
  // Keep the mode of an existing file, else use the requested one.
  struct stat st {};
  // The mask drops the file type bits: 0100640 becomes 0640.
  mode_t final_mode = !force_mode && ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode;
  if (::fchmod(tmp.fd, final_mode) != 0) return cleanup_on_error(AppError::io(errno, path.string()));
  if (auto r = write_all(tmp.fd, content, path.string()); !r) return cleanup_on_error(r.error());
  // Must precede the rename, or a crash could leave the final name on unwritten data.
  if (::fsync(tmp.fd) != 0) return cleanup_on_error(AppError::io(errno, path.string()));
  ::close(tmp.fd);
  // Stops the destructor from closing a number that another thread may have been given since.
  tmp.fd = -1;
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return cleanup_on_error(AppError::io(errno, path.string()));
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The result is ignored because the file is already in place.
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

Result<bool> create_file_exclusive(const std::filesystem::path& path, std::string_view content,
                                   mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = ".";
  name += path.filename().string();
  name += ".new.XXXXXX";
  std::string tmpl = (dir / name).string();
  Fd tmp;
  tmp.fd = ::mkstemp(tmpl.data());
  if (tmp.fd < 0) return fail_io(errno, path.string());
  // Runs on success as well: the linked name keeps the file alive once the temporary name is gone.
  auto done = [&](Result<bool> r) {
    ::unlink(tmpl.c_str());
    return r;
  };
  if (::fchmod(tmp.fd, mode) != 0) return done(fail_io(errno, path.string()));
  if (auto r = write_all(tmp.fd, content, path.string()); !r) return done(fail(r.error()));
  if (::fsync(tmp.fd) != 0) return done(fail_io(errno, path.string()));
  // link(2) never replaces an existing file, so of two creators exactly one wins.
  if (::link(tmpl.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return done(false);
    return done(fail_io(errno, path.string()));
  }
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd >= 0) ::fsync(d.fd);
  return done(true);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail_io(errno, path.string());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(errno, path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Recurses up to the nearest existing folder, then creates downwards: with only "a" present,
// "a/b/c" makes "a/b" first. The parent != path test ends the climb at the root, which is its own
// parent.
Result<void> create_dirs(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  if (auto parent = path.parent_path(); !parent.empty() && parent != path) {
    if (auto r = create_dirs(parent, mode); !r) return r;
  }
  // EEXIST is accepted because another process may create the folder between the check and this
  // call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail_io(errno, path.string());
  return {};
}

}  // namespace qv
