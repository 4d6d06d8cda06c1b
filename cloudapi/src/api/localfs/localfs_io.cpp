#include "api/localfs/localfs_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "core/log_level.h"

namespace qv::localfs_io {

namespace {

constexpr std::size_t kCopyBuffer = 16384;
constexpr std::size_t kMaxIoPiece = std::size_t{1} << 30;

std::string child_path(const std::string& folder, const std::string& name) {
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Closes a directory stream (and its descriptor) on every path out.
struct DirCloser {
  DIR* d = nullptr;
  ~DirCloser() {
    if (d) ::closedir(d);
  }
};

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Every name of the open folder but "." and "..".
Result<std::vector<std::string>> read_names(DIR* d, const std::string& path) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) return fail_io(errno, path);
      break;
    }
    const std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  return names;
}

Result<DIR*> open_dir_at(int parent_fd, const std::string& name, int extra_flags,
                         const std::string& context) {
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  if (fd < 0) return fail_io(errno, context);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return fail_io(e, context);
  }
  return d;
}

std::uint64_t mul_saturated(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

std::int64_t cap_signed(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

Result<void> remove_tree_at(int parent_fd, const std::string& name, const std::string& path) {
  auto opened = open_dir_at(parent_fd, name, O_NOFOLLOW, path);
  if (!opened) return fail(opened.error());
  DirCloser closer{*opened};
  const int fd = ::dirfd(*opened);
  auto names = read_names(*opened, path);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    const std::string sub = child_path(path, n);
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail_io(errno, sub);
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = remove_tree_at(fd, n, sub); !r) return r;
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      return fail_io(errno, sub);
    }
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return fail_io(errno, path);
  return {};
}

struct NodeId {
  dev_t dev;
  ino_t ino;
  bool operator==(const NodeId&) const = default;
};

NodeId node_of(const struct stat& st) { return NodeId{st.st_dev, st.st_ino}; }

Result<void> copy_content(const std::string& source, const std::string& target) {
  auto in = open_regular(source, O_RDONLY, 0);
  if (!in) return fail(in.error());
  FdCloser in_closer{*in};
  auto out = open_regular(target, O_WRONLY | O_CREAT, 0666);
  if (!out) return fail(out.error());
  FdCloser out_closer{*out};
  struct stat sst {}, tst {};
  if (::fstat(*in, &sst) != 0) return fail_io(errno, source);
  if (::fstat(*out, &tst) != 0) return fail_io(errno, target);
  // Truncating the target would destroy the source itself.
  if (node_of(sst) == node_of(tst)) {
    return fail(ErrorKind::InvalidInput, fmt::format("copy of {} onto itself", debug_quote(source)));
  }
  if (::ftruncate(*out, 0) != 0) return fail_io(errno, target);
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    const ssize_t n = ::read(*in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(errno, source);
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(*out, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail_io(errno, target);
      }
      done += static_cast<std::size_t>(w);
    }
  }
  return {};
}

Result<void> copy_folder(const std::string& source, const std::string& target,
                         std::vector<NodeId>& open_folders) {
  if (auto m = make_dirs(target, 0777); !m) return m;
  struct stat sst {}, tst {};
  if (::stat(source.c_str(), &sst) != 0) return fail_io(errno, source);
  if (::stat(target.c_str(), &tst) != 0) return fail_io(errno, target);
  open_folders.push_back(node_of(sst));
  open_folders.push_back(node_of(tst));
  auto opened = open_dir_at(AT_FDCWD, source, 0, source);
  if (!opened) return fail(opened.error());
  std::vector<std::string> names;
  {
    DirCloser closer{*opened};
    auto read = read_names(*opened, source);
    if (!read) return fail(read.error());
    names = std::move(*read);
  }
  for (const auto& n : names) {
    const std::string from = child_path(source, n);
    const std::string to = child_path(target, n);
    struct stat st {};
    if (::stat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A folder already being copied, or one the copy is writing into: links lead back.
      if (std::find(open_folders.begin(), open_folders.end(), node_of(st)) != open_folders.end()) {
        return fail_io(ELOOP, from);
      }
      if (auto r = copy_folder(from, to, open_folders); !r) return r;
    } else if (auto r = copy_content(from, to); !r) {
      return r;
    }
  }
  open_folders.pop_back();
  open_folders.pop_back();
  return {};
}

bool is_inside(std::string_view path, std::string_view folder) {
  if (path_is_absolute(path) != path_is_absolute(folder)) return false;
  const auto p = path_components(path);
  const auto f = path_components(folder);
  return p.size() >= f.size() && std::equal(f.begin(), f.end(), p.begin());
}

}  // namespace

FileTime file_time_of(const struct timespec& ts) {
  const std::int64_t ticks = static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100 +
                             static_cast<std::int64_t>(kUnixEpochIntervals);
  return FileTime{ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks)};
}

FileTime create_time_of(const struct stat& st) {
  return std::min(file_time_of(st.st_ctim), file_time_of(st.st_mtim));
}

Result<std::vector<ListedChild>> list_folder(const std::string& path) {
  auto opened = open_dir_at(AT_FDCWD, path, 0, path);
  if (!opened) return fail(opened.error());
  DirCloser closer{*opened};
  const int fd = ::dirfd(*opened);
  // Each name is examined as it is read: no list of names is built first.
  std::vector<ListedChild> out;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(*opened);
    if (de == nullptr) {
      if (errno != 0) return fail_io(errno, path);
      break;
    }
    const std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ListedChild& c = out.emplace_back();
    c.is_dir = S_ISDIR(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      c.size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (::fstatat(fd, de->d_name, &target, 0) == 0 && S_ISREG(target.st_mode)) {
        c.size = static_cast<std::uint64_t>(target.st_size);
      }
    }
    c.create_time = create_time_of(st);
    c.access_time = file_time_of(st.st_atim);
    c.write_time = file_time_of(st.st_mtim);
    c.name = n;
  }
  return out;
}

Result<SpaceInfo> volume_space(const std::string& path) {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return fail_io(errno, path);
  const std::uint64_t block = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  SpaceInfo s;
  s.total = cap_signed(mul_saturated(block, sv.f_blocks));
  s.free = cap_signed(mul_saturated(block, sv.f_bavail));
  s.used = s.total >= s.free ? s.total - s.free : 0;
  return s;
}

Result<void> make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int e = errno;
  if (e == ENOENT) {
    auto parent = path_parent(path);
    if (parent && !parent->empty() && *parent != path) {
      if (auto r = make_dirs(*parent, mode); !r) return r;
      if (::mkdir(path.c_str(), mode) == 0) return {};
      e = errno;
    }
  }
  if (e == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return fail_io(e, path);
}

Result<void> check_private_folder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_io(errno, path);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return fail_io(EPERM, path + " is not a private folder");
  }
  return {};
}

Result<int> open_regular(const std::string& path, int posix_flags, mode_t mode) {
  const int fd = ::open(path.c_str(), posix_flags | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return fail_io(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail_io(e, path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return fail_io(EISDIR, path);
    return fail_io(EINVAL, path + " is not a regular file");
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<Bytes> pread_all(int fd, std::uint64_t offset, std::uint64_t length) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_io(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (offset >= size || length == 0) return Bytes{};
  // Never more than the file holds, so a huge request does not allocate its whole length.
  const std::uint64_t want = std::min(length, size - offset);
  Bytes buf(static_cast<std::size_t>(want));
  std::size_t got = 0;
  while (got < buf.size()) {
    const std::size_t piece = std::min(buf.size() - got, kMaxIoPiece);
    const ssize_t n = ::pread(fd, buf.data() + got, piece, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return buf;
}

Result<std::uint64_t> pwrite_all(int fd, std::uint64_t offset, const Bytes& data) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  auto failed = [](int e) {
    AppError err = AppError::io(e);
    provider_log(LogLevel::Error, fmt::format("write file error {}", err.message()));
    return std::unexpected<AppError>(std::move(err));
  };
  if (offset > kMax || data.size() > kMax - offset) return failed(EFBIG);
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t piece = std::min(data.size() - done, kMaxIoPiece);
    const ssize_t n = ::pwrite(fd, data.data() + done, piece, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) return failed(EIO);
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::uint64_t>(data.size());
}

Result<void> set_length(int fd, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail_io(EFBIG);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail_io(errno);
  return {};
}

Result<std::optional<std::string>> read_small_file(const std::string& path) {
  constexpr std::size_t kLimit = 1 << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail_io(errno, path);
  }
  FdCloser closer{fd};
  std::string out;
  char buf[4096];
  while (out.size() < kLimit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(errno, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<void> write_whole_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail_io(errno, path);
  FdCloser closer{fd};
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(errno, path);
    }
    done += static_cast<std::size_t>(n);
  }
  closer.fd = -1;
  if (::close(fd) != 0) return fail_io(errno, path);
  return {};
}

Result<void> remove_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return remove_tree_at(AT_FDCWD, path, path);
  }
  if (::unlink(path.c_str()) != 0) return fail_io(errno, path);
  return {};
}

Result<void> rename_keeping_folders(const std::string& from, const std::string& to) {
  if (paths_equal(from, to)) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return fail_io(errno, from);
    return {};
  }
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return fail_io(errno, from);
  if (S_ISDIR(st.st_mode)) {
    // A folder could replace an empty folder: refuse any existing target.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail_io(errno, to);
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) return fail_io(EEXIST, to);
  }
  // The system refuses a file over a folder by itself (EISDIR).
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_io(errno, to);
  return {};
}

Result<void> copy_path(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return copy_content(source, target);
  if (!S_ISDIR(st.st_mode)) return {};
  if (is_inside(target, source)) {
    return fail(ErrorKind::InvalidInput, fmt::format("copy of the folder {} into itself ({})",
                                                     debug_quote(source), debug_quote(target)));
  }
  std::vector<NodeId> open_folders;
  return copy_folder(source, target, open_folders);
}

}  // namespace qv::localfs_io
