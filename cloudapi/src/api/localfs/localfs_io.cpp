/*
 * Opens, lists, copies, renames and removes files and folders on Linux, keeping the paths given
 * with a root from resolving outside that root. Such paths go through openat2 beneath a descriptor
 * of the root; the low helpers hand back -errno, and fd_or_error turns that into an AppError.
 * Changes to a name itself (make, rename, remove) first open its parent folder and then act on the
 * last name through that descriptor, so a final link is not followed. Functions that return a
 * descriptor leave it to the caller to close. Byte copying and positioned reads and writes work on
 * descriptors that are already open and carry on after short transfers and EINTR.
 */
#include "api/localfs/localfs_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/log_level.h"

namespace qv::localfs_io {

namespace {

constexpr std::size_t kCopyBuffer = 16384;
// Upper bound for a single pread or copy_file_range request, 1 GiB; longer transfers loop.
constexpr std::size_t kMaxIoPiece = std::size_t{1} << 30;
// The most one write call gives the page cache. A larger write makes the kernel allocate
// page-cache folios of its size, above the order it takes from its free lists without
// compacting memory: with the page cache full, 1 GiB went into it at about a third of the
// speed in 4 MiB writes as in 32 KiB ones.
constexpr std::size_t kWriteStep = 32 * 1024;
constexpr std::size_t kCopyThroughBuffer = std::size_t{1} << 20;

// Adds the separator only when one is needed: "/srv" and "a" give "/srv/a", "/" and "a" give "/a",
// and an empty folder gives just the name.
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

// Owns one descriptor; a negative value means none. Setting fd to -1 hands the duty to close back
// to the caller, as write_whole_file does before its own close.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// ---- resolution beneath a folder ----

bool confines(const std::string& root) { return !(path_is_absolute(root) && path_components(root).empty()); }

// path relative to root ("." for root itself); none when path is not inside root.
std::optional<std::string> relative_below(const std::string& root, const std::string& path) {
  if (path_is_absolute(path) != path_is_absolute(root)) return std::nullopt;
  const auto r = path_components(root);
  const auto p = path_components(path);
  // Whole components are compared, not characters: below "/srv/a", the path "/srv/a/b/c" gives
  // "b/c", while "/srv/ab" gives none. This looks at the text alone; where links lead is settled
  // when the path is opened.
  if (p.size() < r.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  std::string out;
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p[i];
  }
  return out.empty() ? std::string(".") : out;
}

AppError leads_out(const std::string& root, const std::string& path) {
  return AppError(ErrorKind::PermissionDenied,
                  fmt::format("{} leads out of the folder {}", debug_quote(path), debug_quote(root)));
}

// An openat2 beneath dirfd: the descriptor, or -errno (EXDEV: the resolution left dirfd).
int openat_beneath(int dirfd, const std::string& rel, int flags, mode_t mode, std::uint64_t resolve = 0) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode with EINVAL unless the flags create a file, so the mode is
  // dropped for other opens.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // RESOLVE_BENEATH makes any step out of dirfd fail with EXDEV, including every absolute link,
  // even one that points back inside. open_beneath_at gives that last case a second try.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced the walk up a "..": the kernel asks for another try.
    if ((errno != EAGAIN && errno != EINTR) || attempt >= 8) return -errno;
  }
}

// open_beneath_raw through root_fd, an open descriptor of a confining root.
int open_beneath_at(int root_fd, const std::string& root, const std::string& path, int flags, mode_t mode) {
  // The kernel gets a path relative to root_fd, since RESOLVE_BENEATH refuses absolute ones. root
  // must therefore name the same folder that root_fd was opened on.
  const auto rel = relative_below(root, path);
  if (!rel) return -EXDEV;
  const int fd = openat_beneath(root_fd, *rel, flags, mode);
  if (fd != -EXDEV) return fd;
  // An absolute link (or a ".." walk) that may still end inside: where the links lead now,
  // opened again beneath root with no link followed, so a link changed meanwhile fails.
  const auto real = [](const std::string& p) -> std::optional<std::string> {
    char* r = ::realpath(p.c_str(), nullptr);
    if (r == nullptr) return std::nullopt;
    std::string out(r);
    ::free(r);
    return out;
  };
  // Both sides are resolved, because root may itself be reached through links; comparing a
  // resolved path with an unresolved root would find no common prefix.
  const auto real_root = real(root);
  auto real_path = real(path);
  // A file about to be created has no real path yet, so its parent is resolved and the name put
  // back on. If the name is a link that leads nowhere, the joined path is that link, and the
  // second open refuses it.
  if (!real_path && errno == ENOENT && (flags & O_CREAT) != 0) {
    auto parent = path_parent(path);
    auto name = path_name(path);
    if (parent && name) {
      if (auto real_parent = real(*parent)) real_path = child_path(*real_parent, *name);
    }
  }
  // A link that leads nowhere is not found, unless a file is to be made where it leads.
  if (real_root && !real_path && errno == ENOENT && (flags & O_CREAT) == 0) return -ENOENT;
  if (!real_root || !real_path) return -EXDEV;
  const auto real_rel = relative_below(*real_root, *real_path);
  if (!real_rel) return -EXDEV;
  // The resolved path should hold no links any more. ELOOP means one appeared after realpath ran,
  // and it is reported like a path that leads out.
  const int again = openat_beneath(root_fd, *real_rel, flags, mode, RESOLVE_NO_SYMLINKS);
  return again == -ELOOP ? -EXDEV : again;
}

// open_beneath with the failure as -errno; EXDEV for a path outside root.
int open_beneath_raw(const std::string& root, const std::string& path, int flags, mode_t mode) {
  if (!confines(root)) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    return fd >= 0 ? fd : -errno;
  }
  if (!relative_below(root, path)) return -EXDEV;
  // O_PATH gives a descriptor that serves only as a starting point, so read permission on the root
  // folder is not needed.
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return -errno;
  FdCloser closer{root_fd};
  return open_beneath_at(root_fd, root, path, flags, mode);
}

// Takes the "descriptor or -errno" form of the helpers above; 0 is a valid descriptor. EXDEV
// becomes a PermissionDenied error, the kind copy_path looks for to tell a path that leads out
// from one that is merely absent.
Result<int> fd_or_error(int fd, const std::string& root, const std::string& path) {
  if (fd >= 0) return fd;
  if (-fd == EXDEV) return fail(leads_out(root, path));
  return fail_io(-fd, path);
}

// The parent folder of path (an O_PATH descriptor, resolved beneath root) and the last name.
struct ParentAndName {
  int fd = -1;
  std::string name;
};
Result<ParentAndName> open_parent(const std::string& root, const std::string& path) {
  auto parent = path_parent(path);
  auto name = path_name(path);
  // With a confining root, the root itself is turned down here, because its parent lies outside.
  // This keeps remove_path and rename_keeping_folders from acting on the root folder.
  if (!parent || !name || (confines(root) && !relative_below(root, *parent))) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{} has no parent inside the folder {}", debug_quote(path), debug_quote(root)));
  }
  auto fd = fd_or_error(open_beneath_raw(root, *parent, O_PATH | O_DIRECTORY, 0), root, *parent);
  if (!fd) return fail(fd.error());
  // The caller must close the descriptor. The name stays unresolved, so calls made with it can act
  // on a link rather than on what it points to.
  return ParentAndName{*fd, std::move(*name)};
}

// Every name of the open folder but "." and "..".
Result<std::vector<std::string>> read_names(DIR* d, const std::string& path) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // has to be cleared before each call, or an old value would look like a failure.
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
  // On success the stream owns fd and closedir closes it, so fd is closed by hand only on failure.
  // errno is saved first because close may change it.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return fail_io(e, context);
  }
  return d;
}

// A product that does not fit becomes the largest 64-bit value. With 4096-byte blocks and 2^52 of
// them the product is 2^64, so it saturates, and cap_signed then lowers it to 2^63 - 1.
std::uint64_t mul_saturated(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

std::int64_t cap_signed(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

// Empties the folder depth first and then removes it. All steps go through descriptors of the
// folders being emptied, never through the full path, which serves only for error messages. One
// directory stream stays open for each level of depth.
Result<void> remove_tree_at(int parent_fd, const std::string& name, const std::string& path) {
  // O_NOFOLLOW makes the open fail if the name has become a link since the caller looked at it, so
  // the walk does not move into the link's target.
  auto opened = open_dir_at(parent_fd, name, O_NOFOLLOW, path);
  if (!opened) return fail(opened.error());
  DirCloser closer{*opened};
  const int fd = ::dirfd(*opened);
  // The names are gathered before anything is deleted, so the stream is not being read while its
  // folder changes.
  auto names = read_names(*opened, path);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    const std::string sub = child_path(path, n);
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that someone else removed in the meantime is already in the wanted state, so the
      // walk goes on.
      if (errno == ENOENT) continue;
      return fail_io(errno, sub);
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = remove_tree_at(fd, n, sub); !r) return r;
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      return fail_io(errno, sub);
    }
  }
  // Fails with ENOTEMPTY if a new entry was added after the names were read.
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return fail_io(errno, path);
  return {};
}

// Identifies a file or folder whatever path led to it. Both parts are needed, since inode numbers
// repeat between file systems.
struct NodeId {
  dev_t dev;
  ino_t ino;
  bool operator==(const NodeId&) const = default;
};

NodeId node_of(const struct stat& st) { return NodeId{st.st_dev, st.st_ino}; }

// stat of what path leads to, resolved beneath root.
Result<struct stat> stat_beneath(const std::string& root, const std::string& path) {
  // O_PATH does not open the content, so this needs no read permission on the file and does not
  // block on a FIFO. Links are followed.
  auto fd = fd_or_error(open_beneath_raw(root, path, O_PATH, 0), root, path);
  if (!fd) return fail(fd.error());
  FdCloser closer{*fd};
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return fail_io(errno, path);
  return st;
}

// Whether path itself is a symbolic link (its parent resolved beneath root).
bool is_link(const std::string& root, const std::string& path) {
  auto parent = open_parent(root, path);
  // A parent that cannot be opened counts as "not a link"; the answer does not carry the error.
  if (!parent) return false;
  FdCloser closer{parent->fd};
  struct stat st {};
  return ::fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Result<void> copy_content(const std::string& root, const std::string& source, const std::string& target) {
  auto in = open_regular(root, source, O_RDONLY, 0);
  if (!in) return fail(in.error());
  FdCloser in_closer{*in};
  // Opened without O_TRUNC on purpose: the old content has to survive until the identity check
  // below has passed. Permissions come from 0666 and the umask, not from the source.
  auto out = open_regular(root, target, O_WRONLY | O_CREAT, 0666);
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
    // A write may take only part of the buffer: if 16384 bytes were read and 10000 written, the
    // next round sends the remaining 6384.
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

Result<void> copy_folder(const std::string& root, const std::string& source, const std::string& target,
                         std::vector<NodeId>& open_folders) {
  // The target is made first because its identity is needed below. An existing folder is accepted,
  // so a copy merges into it.
  if (auto m = make_dirs(root, target, 0777); !m) return m;
  auto sst = stat_beneath(root, source);
  if (!sst) return fail(sst.error());
  auto tst = stat_beneath(root, target);
  if (!tst) return fail(tst.error());
  // open_folders works as a stack with two entries per level, source and target, popped together
  // at the end. On an error they stay, which does no harm because the error ends the whole copy.
  open_folders.push_back(node_of(*sst));
  open_folders.push_back(node_of(*tst));
  auto folder_fd = fd_or_error(open_beneath_raw(root, source, O_RDONLY | O_DIRECTORY, 0), root, source);
  if (!folder_fd) return fail(folder_fd.error());
  DIR* opened = ::fdopendir(*folder_fd);
  if (opened == nullptr) {
    const int e = errno;
    ::close(*folder_fd);
    return fail_io(e, source);
  }
  std::vector<std::string> names;
  {
    DirCloser closer{opened};
    auto read = read_names(opened, source);
    if (!read) return fail(read.error());
    // The stream is closed before descending, so the number of open descriptors does not grow with
    // the depth of the tree.
    names = std::move(*read);
  }
  for (const auto& n : names) {
    const std::string from = child_path(source, n);
    const std::string to = child_path(target, n);
    auto st = stat_beneath(root, from);
    // A link that leads out of the folder or nowhere is not part of it: it is not listed, and
    // not copied.
    if (!st && is_link(root, from)) continue;
    // An entry that could not be examined and is not a link goes on to copy_content, whose own
    // open then reports the failure. A FIFO or socket fails there too and ends the copy.
    if (st && S_ISDIR(st->st_mode)) {
      const struct stat& folder = *st;
      // A folder already being copied, or one the copy is writing into: links lead back.
      if (std::find(open_folders.begin(), open_folders.end(), node_of(folder)) != open_folders.end()) {
        return fail_io(ELOOP, from);
      }
      if (auto r = copy_folder(root, from, to, open_folders); !r) return r;
    } else if (auto r = copy_content(root, from, to); !r) {
      return r;
    }
  }
  open_folders.pop_back();
  open_folders.pop_back();
  return {};
}

// A folder counts as inside itself. Only the text is compared; folders that meet through links are
// caught in copy_folder by their NodeId.
bool is_inside(std::string_view path, std::string_view folder) {
  if (path_is_absolute(path) != path_is_absolute(folder)) return false;
  const auto p = path_components(path);
  const auto f = path_components(folder);
  return p.size() >= f.size() && std::equal(f.begin(), f.end(), p.begin());
}

}  // namespace

FileTime file_time_of(const struct timespec& ts) {
  // Counts in units of 100 ns: 2 s and 500 ns give 20,000,000 + 5, plus the offset of the Unix
  // epoch. Times before the start of the FileTime scale become 0.
  const std::int64_t ticks = static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100 +
                             static_cast<std::int64_t>(kUnixEpochIntervals);
  return FileTime{ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks)};
}

FileTime create_time_of(const struct stat& st) {
  // struct stat carries no creation time, so the earlier of the two change times stands in. A
  // chmod moves only st_ctim, and the older st_mtim then still decides.
  return std::min(file_time_of(st.st_ctim), file_time_of(st.st_mtim));
}

Result<int> open_beneath(const std::string& root, const std::string& path, int flags, mode_t mode) {
  return fd_or_error(open_beneath_raw(root, path, flags, mode), root, path);
}

namespace {

// The folders the listed one lies in, as the path reaches them: a link to one of them would
// show the folder inside itself without end.
std::vector<NodeId> enclosing_folders(const std::string& root, const std::string& path) {
  std::vector<NodeId> enclosing;
  std::optional<std::string> at = path;
  while (at) {
    if (auto st = stat_beneath(root, *at)) enclosing.push_back(node_of(*st));
    // For root "/srv" and path "/srv/a/b" this gathers b, a and srv, then stops. With a root that
    // confines nothing, only the listed folder itself is gathered. A folder that cannot be
    // examined is passed over.
    if (!confines(root) || paths_equal(*at, root)) break;
    at = path_parent(*at);
  }
  return enclosing;
}

// The child name of the folder at path (open as fd) as a listing shows it; none when the
// listing leaves it out. enclosing is asked for only when the child is a link to a folder.
template <class Enclosing>
std::optional<ListedChild> examine_child(const std::string& root, const std::string& path, int fd,
                                         std::string_view n, Enclosing&& enclosing) {
  const std::string name(n);
  struct stat st {};
  // Also the way out for a name that vanished after it was read.
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    auto target = stat_beneath(root, child_path(path, name));
    if (!target || !(S_ISDIR(target->st_mode) || S_ISREG(target->st_mode))) return std::nullopt;
    if (S_ISDIR(target->st_mode)) {
      const std::vector<NodeId>& around = enclosing();
      if (std::find(around.begin(), around.end(), node_of(*target)) != around.end()) return std::nullopt;
    }
    // A link is shown under its own name but with the type, size and times of its target.
    st = *target;
  }
  ListedChild c;
  c.is_dir = S_ISDIR(st.st_mode);
  if (S_ISREG(st.st_mode)) c.size = static_cast<std::uint64_t>(st.st_size);
  c.create_time = create_time_of(st);
  c.access_time = file_time_of(st.st_atim);
  c.write_time = file_time_of(st.st_mtim);
  c.name = name;
  return c;
}

}  // namespace

Result<std::vector<ListedChild>> list_folder(const std::string& root, const std::string& path) {
  auto folder_fd = open_beneath(root, path, O_RDONLY | O_DIRECTORY, 0);
  if (!folder_fd) return fail(folder_fd.error());
  DIR* opened = ::fdopendir(*folder_fd);
  if (opened == nullptr) {
    const int e = errno;
    ::close(*folder_fd);
    return fail_io(e, path);
  }
  DirCloser closer{opened};
  const int fd = ::dirfd(opened);
  // Worked out once for the whole listing, because stat calls up to the root for each link would
  // repeat the same work.
  const std::vector<NodeId> enclosing = enclosing_folders(root, path);
  const auto around = [&]() -> const std::vector<NodeId>& { return enclosing; };
  // Each name is examined as it is read: no list of names is built first.
  std::vector<ListedChild> out;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(opened);
    if (de == nullptr) {
      if (errno != 0) return fail_io(errno, path);
      break;
    }
    const std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    // The name points into the stream's buffer, valid until the next readdir; examine_child makes
    // its own copy.
    if (auto child = examine_child(root, path, fd, n, around)) out.push_back(std::move(*child));
  }
  return out;
}

RootDir::RootDir(const std::string& root) {
  // A failed open is not reported here: find_in_folder sees the negative descriptor and opens the
  // root by its path instead, which then yields the error.
  if (confines(root)) fd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

RootDir::~RootDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<ListedChild>> find_in_folder(const std::string& root, const std::string& path,
                                                  const std::string& name) {
  return find_in_folder(RootDir(), root, path, name);
}

Result<std::optional<ListedChild>> find_in_folder(const RootDir& at, const std::string& root,
                                                  const std::string& path, const std::string& name) {
  // These can never be the name of a single child, and ".." or a slash would let fstatat look
  // outside the folder. The answer is "not found", not an error.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::optional<ListedChild>{};
  constexpr int kFlags = O_RDONLY | O_DIRECTORY;
  // A RootDir saves opening the root again on each lookup. It must have been made for the same
  // root that is passed along, since path is made relative to that root.
  auto folder_fd = fd_or_error(at.fd() >= 0 ? open_beneath_at(at.fd(), root, path, kFlags, 0)
                                            : open_beneath_raw(root, path, kFlags, 0),
                               root, path);
  if (!folder_fd) return fail(folder_fd.error());
  FdCloser closer{*folder_fd};
  // Filled at the first request and kept, so a child that is no link to a folder costs no walk up
  // to the root.
  std::optional<std::vector<NodeId>> enclosing;
  const auto around = [&]() -> const std::vector<NodeId>& {
    if (!enclosing) enclosing = enclosing_folders(root, path);
    return *enclosing;
  };
  return examine_child(root, path, *folder_fd, name, around);
}

Result<SpaceInfo> volume_space(const std::string& path) {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return fail_io(errno, path);
  // f_blocks and f_bavail count in units of f_frsize; f_bsize is used only if that is zero.
  const std::uint64_t block = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  SpaceInfo s;
  s.total = cap_signed(mul_saturated(block, sv.f_blocks));
  // f_bavail leaves out blocks reserved for privileged users, so those end up in used. With
  // 4096-byte blocks, 1000 in total and 300 available, total is 4,096,000, free 1,228,800 and used
  // 2,867,200.
  s.free = cap_signed(mul_saturated(block, sv.f_bavail));
  s.used = s.total >= s.free ? s.total - s.free : 0;
  return s;
}

Result<void> make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  // Tries the full path first and climbs only on ENOENT. With only "a" present, "a/b/c" fails,
  // "a/b" is made by the recursive call, and then "a/b/c" is tried again.
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int e = errno;
  if (e == ENOENT) {
    auto parent = path_parent(path);
    // Stops the recursion at a path without a usable parent or one that is its own parent.
    if (parent && !parent->empty() && *parent != path) {
      if (auto r = make_dirs(*parent, mode); !r) return r;
      if (::mkdir(path.c_str(), mode) == 0) return {};
      e = errno;
    }
  }
  if (e == EEXIST) {
    struct stat st {};
    // stat follows links, so a link to a folder is good enough, as is a folder that another
    // process made in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return fail_io(e, path);
}

Result<void> make_dirs(const std::string& root, const std::string& path, mode_t mode) {
  if (!confines(root)) return make_dirs(path, mode);
  if (!relative_below(root, path)) return fail(leads_out(root, path));
  const auto is_folder = [&] {
    auto st = stat_beneath(root, path);
    return st && S_ISDIR(st->st_mode);
  };
  // The root is never created here, and it is where the recursion ends. A missing root is reported
  // as ENOTDIR.
  if (paths_equal(path, root)) return is_folder() ? Result<void>{} : fail_io(ENOTDIR, path);
  auto parent = open_parent(root, path);
  // Only a missing parent is built, and then opened again; any other error is final.
  if (!parent && parent.error().os_code() == ENOENT) {
    if (auto r = make_dirs(root, *path_parent(path), mode); !r) return r;
    parent = open_parent(root, path);
  }
  if (!parent) return fail(parent.error());
  FdCloser closer{parent->fd};
  if (::mkdirat(parent->fd, parent->name.c_str(), mode) == 0) return {};
  const int e = errno;
  if (e == EEXIST && is_folder()) return {};
  return fail_io(e, path);
}

Result<void> check_private_folder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_io(errno, path);
  // lstat makes a link fail the folder test. The mask 022 is write access for group and others:
  // 0755 & 022 is 0 and passes, 0775 & 022 is 020 and is refused. Read access by others is
  // accepted.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return fail_io(EPERM, path + " is not a private folder");
  }
  return {};
}

Result<int> open_regular(const std::string& path, int posix_flags, mode_t mode) {
  return open_regular("/", path, posix_flags, mode);
}

Result<int> open_regular(const std::string& root, const std::string& path, int posix_flags, mode_t mode) {
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before its type could
  // be checked. The flag is taken off again once the file proves to be regular.
  auto opened = open_beneath(root, path, posix_flags | O_NONBLOCK, mode);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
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
  // Reading at or past the end gives an empty result, not an error. This check also keeps size -
  // offset below from wrapping around.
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
    // The file shrank after fstat; the buffer is cut to what was really read.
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
  // Written as a subtraction because offset + size could overflow. No byte is written when the
  // range does not fit in off_t.
  if (offset > kMax || data.size() > kMax - offset) return failed(EFBIG);
  std::size_t done = 0;
  while (done < data.size()) {
    // 100,000 bytes go out as three pieces of 32,768 and one of 1,696. If a later piece fails, the
    // earlier ones stay in the file and the caller gets only the error.
    const std::size_t piece = std::min(data.size() - done, kWriteStep);
    const ssize_t n = ::pwrite(fd, data.data() + done, piece, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    // Writing nothing without an error would otherwise keep the loop running forever.
    if (n == 0) return failed(EIO);
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::uint64_t>(data.size());
}

Result<void> set_length(int fd, std::uint64_t size) {
  // A larger value would turn negative in the cast to off_t. Growing a file this way leaves a gap
  // that reads as zeros.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail_io(EFBIG);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail_io(errno);
  return {};
}

// Copies the range to the same offset in the other file and returns the number of bytes copied,
// which is less than length if the source ends early. Explicit offsets are used throughout, so
// neither descriptor's position moves.
Result<std::uint64_t> copy_range(int in, int out, std::uint64_t offset, std::uint64_t length) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMax || length > kMax - offset) return fail_io(EFBIG);
  std::uint64_t done = 0;
  bool in_kernel = true;
  std::vector<std::uint8_t> buf;
  while (done < length) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kMaxIoPiece));
    const auto at = static_cast<off_t>(offset + done);
    if (in_kernel) {
      loff_t from = at, to = at;
      const ssize_t n = ::copy_file_range(in, &from, out, &to, piece, 0);
      if (n > 0) {
        done += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      // Two kinds of file system, or one that cannot copy: the same bytes through a buffer.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail_io(errno);
      // The switch lasts for the rest of the call. done is kept, so the buffered copy goes on from
      // where the kernel copy stopped, and the buffer is allocated only now.
      in_kernel = false;
      buf.resize(kCopyThroughBuffer);
    }
    const ssize_t n = ::pread(in, buf.data(), std::min(piece, buf.size()), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_io(errno);
    }
    if (n == 0) break;
    std::size_t put = 0;
    while (put < static_cast<std::size_t>(n)) {
      const ssize_t w = ::pwrite(out, buf.data() + put, static_cast<std::size_t>(n) - put,
                                 static_cast<off_t>(at + static_cast<off_t>(put)));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail_io(errno);
      }
      if (w == 0) return fail_io(EIO);
      put += static_cast<std::size_t>(w);
    }
    // Advanced only after the whole buffer has been written, since the next read position is
    // worked out from it.
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  // Advice only: a failure shows in the fdatasync that follows.
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

Result<std::optional<std::string>> read_small_file(const std::string& path) {
  constexpr std::size_t kLimit = 1 << 20;
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps a FIFO from holding up
  // the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file gives an empty optional, while an empty file gives an empty string.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail_io(errno, path);
  }
  FdCloser closer{fd};
  std::string out;
  char buf[4096];
  // Reading stops once 1 MiB has been gathered; content beyond that is dropped without an error.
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
  // The file is truncated in place, so a failed write leaves it incomplete. Mode 0600 applies only
  // when the file is created; an existing one keeps its permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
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
  // Disarmed first so the descriptor is not closed twice. The explicit close lets an error that
  // only shows at that point reach the caller.
  closer.fd = -1;
  if (::close(fd) != 0) return fail_io(errno, path);
  return {};
}

Result<void> remove_path(const std::string& root, const std::string& path) {
  auto parent = open_parent(root, path);
  if (!parent) return fail(parent.error());
  FdCloser closer{parent->fd};
  struct stat st {};
  if (::fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return remove_tree_at(parent->fd, parent->name, path);
  }
  // Takes files and links, the link itself and not its target. If fstatat failed because nothing
  // is there, this call reports the ENOENT.
  if (::unlinkat(parent->fd, parent->name.c_str(), 0) != 0) return fail_io(errno, path);
  return {};
}

Result<void> rename_keeping_folders(const std::string& root, const std::string& from, const std::string& to) {
  auto source = open_parent(root, from);
  if (!source) return fail(source.error());
  FdCloser source_closer{source->fd};
  struct stat st {};
  if (::fstatat(source->fd, source->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_io(errno, from);
  // Comes after the fstatat, so renaming a missing entry to its own name still fails.
  if (paths_equal(from, to)) return {};
  auto target = open_parent(root, to);
  if (!target) return fail(target.error());
  FdCloser target_closer{target->fd};
  const char* from_name = source->name.c_str();
  const char* to_name = target->name.c_str();
  if (S_ISDIR(st.st_mode)) {
    // A folder could replace an empty folder: refuse any existing target.
    if (::renameat2(source->fd, from_name, target->fd, to_name, RENAME_NOREPLACE) == 0) return {};
    // EINVAL can mean that the file system does not know the flag, ENOSYS that the kernel lacks
    // the call. EINVAL also stands for moving a folder into itself; the plain rename below then
    // reports it.
    if (errno != EINVAL && errno != ENOSYS) return fail_io(errno, to);
    struct stat existing {};
    if (::fstatat(target->fd, to_name, &existing, AT_SYMLINK_NOFOLLOW) == 0) return fail_io(EEXIST, to);
  }
  // The system refuses a file over a folder by itself (EISDIR).
  if (::renameat(source->fd, from_name, target->fd, to_name) != 0) return fail_io(errno, to);
  return {};
}

Result<void> copy_path(const std::string& root, const std::string& source, const std::string& target) {
  auto st = stat_beneath(root, source);
  if (!st) {
    // A source that is absent or cannot be examined counts as nothing to copy and succeeds. Only
    // PermissionDenied, which includes a path that leads out of root, is passed on.
    if (st.error().kind() == ErrorKind::PermissionDenied) return fail(st.error());
    return {};
  }
  if (S_ISREG(st->st_mode)) return copy_content(root, source, target);
  // Devices, sockets and FIFOs named directly are skipped without an error.
  if (!S_ISDIR(st->st_mode)) return {};
  // Checked before anything is created: copying "/a" to "/a/b" would otherwise make "b" inside the
  // source before the loop is noticed.
  if (is_inside(target, source)) {
    return fail(ErrorKind::InvalidInput, fmt::format("copy of the folder {} into itself ({})",
                                                     debug_quote(source), debug_quote(target)));
  }
  std::vector<NodeId> open_folders;
  return copy_folder(root, source, target, open_folders);
}

}  // namespace qv::localfs_io
