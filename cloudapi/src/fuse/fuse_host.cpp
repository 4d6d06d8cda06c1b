// The FUSE side of a mounted volume. The callbacks translate kernel requests into operations of
// the file-system view (MountFs) and answer with errno values from the one table. Reads, writes
// and directory reads are answered from tasks on the mount-callback runtime, so no FUSE worker
// waits on a download (a read whose bytes are already buffered or disk-cached, and a write
// into a local temporary file, are answered on the worker); the other callbacks block their
// worker until the operation is done. Operations begin on the worker and run there, blocking
// work included, until they wait on another thread, so a request that needs no provider
// crosses no thread.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include "fuse/fuse_host.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "core/text.h"
#include "entry/entry.h"
#include "fuse/fuse_errno.h"
#include "fuse/mount_point.h"
#include "fuse/node_table.h"
#include "fuse/volume_info.h"

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "cloudapi::fuse";
constexpr double kAttrTimeout = 4.0;
constexpr std::size_t kNameMax = 255;
constexpr auto kNotifyPeriod = std::chrono::milliseconds(500);
constexpr auto kReleasePause = std::chrono::milliseconds(500);
constexpr unsigned kMaxLoopThreads = 64;
// How long a stop lets the owed replies come by themselves before it answers them (EIO).
constexpr auto kOwedReplyGrace = std::chrono::milliseconds(1000);
// How long a stop waits for the loop to end once the connection is gone.
constexpr auto kLoopEndLimit = std::chrono::milliseconds(3000);
constexpr fuse_ino_t kUnknownIno = ~fuse_ino_t{0};
// The largest request the kernel accepts (FUSE_MAX_MAX_PAGES pages of 4 KiB).
constexpr unsigned kMaxRequestBytes = 1024 * 1024;

struct MountedFsContext;

// A mount whose kernel connection this process serves: the volume and the connection's device
// (0 until the mount has answered a stat).
struct LiveMount {
  const void* volume = nullptr;
  dev_t dev = 0;
};
Guarded<std::map<std::string, LiveMount>>& live_mounts() {
  static Guarded<std::map<std::string, LiveMount>> live;
  return live;
}

// The contexts of sessions whose loop did not end at the stop: a worker may still use them.
Guarded<std::vector<std::shared_ptr<MountedFsContext>>>& left_behind() {
  static Guarded<std::vector<std::shared_ptr<MountedFsContext>>> kept;
  return kept;
}

// Ends the mount's kernel connection and takes it out of the mount table. A plain unmount
// does it while nothing uses the mount. A process inside (a shell cd'd into it, an open file)
// makes it busy and would keep the loop waiting for requests: then a forced unmount aborts
// the connection, which ends the loop's reads and every request still waiting, and detaches
// the mount. Without the right to unmount, the connection's abort file does the same, and the
// session's own unmount (fusermount3) detaches it.
void end_connection(const std::string& mount_point, dev_t dev) {
  if (::umount2(mount_point.c_str(), UMOUNT_NOFOLLOW) == 0) return;
  if (errno == EBUSY && ::umount2(mount_point.c_str(), MNT_FORCE | MNT_DETACH | UMOUNT_NOFOLLOW) == 0) return;
  if (errno != EPERM || dev == 0) return;
  const std::string abort_file = fmt::format("/sys/fs/fuse/connections/{}/abort", minor(dev));
  const int fd = ::open(abort_file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "1", 1);
  ::close(fd);
}

Guarded<MountFsFactory>& mount_fs_factory() {
  static Guarded<MountFsFactory> factory;
  return factory;
}

// A request that a task answers later. Whoever claims it first answers it: the task with its
// outcome, an interrupt with EINTR, the volume's stop with EIO. Once answered the request
// belongs to the kernel again, so nobody else may touch it.
class OwedReply {
 public:
  OwedReply(fuse_req_t req, bool interruptible) : req_(req), interruptible_(interruptible) {}
  OwedReply(const OwedReply&) = delete;
  OwedReply& operator=(const OwedReply&) = delete;

  fuse_req_t req() const { return req_; }
  bool interruptible() const { return interruptible_; }
  // True for the one caller that is to answer the request.
  bool claim() { return !claimed_.exchange(true); }
  bool claimed() const { return claimed_.load(); }
  // For the claimer before it answers: waits for an interrupt callback that is running and
  // keeps later ones away (libfuse runs the callback under the request's lock).
  void forget_interrupt() const {
    if (interruptible_) fuse_req_interrupt_func(req_, nullptr, nullptr);
  }
  // The task that will answer; aborted at once when the answer was already given.
  void set_task(TaskHandle<void> task) {
    std::lock_guard lock(mutex_);
    task_ = std::move(task);
    if (cancelled_) task_.abort();
  }
  // Stops the task at its next wait: nobody needs its outcome any more.
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    task_.abort();
  }

 private:
  const fuse_req_t req_;
  const bool interruptible_;
  std::atomic<bool> claimed_{false};
  std::mutex mutex_;
  TaskHandle<void> task_;
  bool cancelled_ = false;
};

// One open folder: its fs handle and the listing of the current enumeration.
struct DirHandle {
  std::uint64_t fh = 0;
  std::string path;
  // "." and ".." first, then the children of the listing.
  std::vector<MountDirChild> entries;
  bool filled = false;
};

// The per-volume state every callback reaches through the session's userdata. Tasks hold it
// too, so it outlives the volume when a task ends after the stop.
struct MountedFsContext : std::enable_shared_from_this<MountedFsContext> {
  std::string source_path;
  bool read_only = false;
  std::shared_ptr<MountFs> fs;
  std::string volume_label;
  std::shared_ptr<ChangeQueue> change_queue = std::make_shared<ChangeQueue>();
  StatDefaults defaults;
  NodeTable nodes;
  // Replies still owed by tasks, until the one that answers has answered.
  std::mutex owed_mutex;
  std::condition_variable owed_cv;
  std::unordered_map<const OwedReply*, std::shared_ptr<OwedReply>> owed;
  // Set by the stop: no further reply is owed, requests are refused at once.
  bool refusing = false;
  // Open folders by the number their open's fh carries. Shared, so that a listing task that
  // ends after the release still has its folder; the kernel releases none once the connection
  // has ended, so the context frees the rest.
  std::mutex dirs_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<DirHandle>> dirs;
  std::uint64_t next_dir = 0;

  std::shared_ptr<DirHandle> dir(std::uint64_t fh) {
    std::lock_guard lock(dirs_mutex);
    auto it = dirs.find(fh);
    return it == dirs.end() ? nullptr : it->second;
  }
};

// Records a reply a task is to give; none once the volume stops. An interruptible request
// may have been answered (EINTR) before this returns: see claimed().
std::shared_ptr<OwedReply> owe(MountedFsContext& ctx, fuse_req_t req, bool interruptible);

// The answerer's last step.
void settle(MountedFsContext& ctx, const OwedReply& owed) {
  std::lock_guard lock(ctx.owed_mutex);
  ctx.owed.erase(&owed);
  if (ctx.owed.empty()) ctx.owed_cv.notify_all();
}

// Gives the task's answer unless an interrupt or the stop gave one.
template <class Reply>
void answer(MountedFsContext& ctx, OwedReply& owed, Reply&& reply) {
  if (!owed.claim()) return;
  owed.forget_interrupt();
  std::forward<Reply>(reply)(owed.req());
  settle(ctx, owed);
}

// The kernel gave up waiting (a signal reached the caller): the read ends with EINTR at once
// and its task stops waiting.
void on_interrupt(fuse_req_t req, void* data) {
  auto& ctx = *static_cast<MountedFsContext*>(fuse_req_userdata(req));
  std::shared_ptr<OwedReply> owed;
  {
    std::lock_guard lock(ctx.owed_mutex);
    auto it = ctx.owed.find(static_cast<const OwedReply*>(data));
    if (it != ctx.owed.end()) owed = it->second;
  }
  // Inside this callback the request is the one the record was made for: answered requests
  // run no callback.
  if (!owed || !owed->claim()) return;
  fuse_reply_err(req, EINTR);
  owed->cancel();
  settle(ctx, *owed);
}

std::shared_ptr<OwedReply> owe(MountedFsContext& ctx, fuse_req_t req, bool interruptible) {
  auto owed = std::make_shared<OwedReply>(req, interruptible);
  {
    std::lock_guard lock(ctx.owed_mutex);
    if (ctx.refusing) return nullptr;
    ctx.owed.emplace(owed.get(), owed);
  }
  // Runs the callback at once when the request was interrupted already.
  if (interruptible) fuse_req_interrupt_func(req, on_interrupt, owed.get());
  return owed;
}

// Where a task that answers a request begins: on the runtime, or on the calling worker until
// it waits on another thread (spawn_here).
enum class Begin : std::uint8_t { OnRuntime, Here };

// Starts the task that answers the request; the request is refused with EIO when the volume
// stops. make(ctx, owed) builds the task.
template <class Make>
void spawn_owed(fuse_req_t req, MountedFsContext& ctx, bool interruptible, Begin begin, Make&& make) {
  std::shared_ptr<OwedReply> owed = owe(ctx, req, interruptible);
  if (!owed) {
    fuse_reply_err(req, EIO);
    return;
  }
  if (owed->claimed()) return;
  auto task = make(ctx.shared_from_this(), owed);
  owed->set_task(begin == Begin::Here ? spawn_here(WINFSP_CALLBACK_RUNTIME(), std::move(task))
                                      : spawn(WINFSP_CALLBACK_RUNTIME(), std::move(task)));
}

// For the stop: waits up to `grace` for the owed replies, then answers the rest with EIO
// (their reads stop waiting) and waits for the answers that are being given. Afterwards no
// reply is owed and none will be.
void answer_owed_replies(MountedFsContext& ctx, std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<OwedReply>> left;
  {
    std::unique_lock lock(ctx.owed_mutex);
    ctx.refusing = true;
    ctx.owed_cv.wait_for(lock, grace, [&] { return ctx.owed.empty(); });
    for (auto& [key, owed] : ctx.owed) {
      if (owed->claim()) left.push_back(owed);
    }
  }
  if (!left.empty()) {
    QV_LOG_WARN(kTarget, "unmount: {} request(s) still waiting are answered with EIO", left.size());
  }
  for (const std::shared_ptr<OwedReply>& owed : left) {
    owed->forget_interrupt();
    fuse_reply_err(owed->req(), EIO);
    // Reads are only waiting; a write or listing in progress is left to finish.
    if (owed->interruptible()) owed->cancel();
    settle(ctx, *owed);
  }
  std::unique_lock lock(ctx.owed_mutex);
  ctx.owed_cv.wait(lock, [&] { return ctx.owed.empty(); });
}

MountedFsContext& ctx_of(fuse_req_t req) {
  return *static_cast<MountedFsContext*>(fuse_req_userdata(req));
}

Requester requester_of(fuse_req_t req) {
  Requester who;
  if (const fuse_ctx* c = fuse_req_ctx(req); c != nullptr && c->pid > 0) {
    who.process_id = static_cast<std::uint32_t>(c->pid);
  }
  return who;
}

// The path of the virtual file system for a volume-relative path.
std::string fs_path(const MountedFsContext& ctx, std::string_view rel) {
  std::string out = ctx.source_path.empty() ? std::string("/") : ctx.source_path;
  std::string_view tail = rel;
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  if (tail.empty()) return out;
  if (out.back() != '/') out += '/';
  out += tail;
  return out;
}

std::string child_rel(std::string_view parent_rel, std::string_view name) {
  std::string out(parent_rel);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Begun on the calling worker, which runs blocking work itself: a stat or an open of a local
// file crosses no thread. Only a wait on another thread moves the rest to the runtime.
template <class T>
Result<T> run_blocking(MountFs::Task<T> task) {
  try {
    return block_on_here(WINFSP_CALLBACK_RUNTIME(), std::move(task));
  } catch (const std::exception& e) {
    return fail(ErrorKind::GeneralFailure, e.what());
  }
}

void reply_error(fuse_req_t req, const AppError& error) {
  fuse_reply_err(req, errno_from_error(error));
}

struct stat stat_for(const MountedFsContext& ctx, fuse_ino_t ino, const StatSource& src) {
  return make_stat(ino, src, ctx.defaults);
}

// The parent's path and the child's name checked; an errno when the request cannot go on.
struct ChildPath {
  std::string rel;
  std::string path;
};
std::expected<ChildPath, int> child_path(const MountedFsContext& ctx, fuse_ino_t parent,
                                         const char* name) {
  if (std::strlen(name) > kNameMax) return std::unexpected(ENAMETOOLONG);
  std::optional<std::string> parent_rel = ctx.nodes.path_of(parent);
  if (!parent_rel) return std::unexpected(ENOENT);
  std::string rel = child_rel(*parent_rel, name);
  return ChildPath{rel, fs_path(ctx, rel)};
}

// child_path for a name the mount is to store: the accounts hold UTF-8 names only, so any
// other name fails with EILSEQ rather than being stored under a name it would not be found by.
std::expected<ChildPath, int> new_child_path(const MountedFsContext& ctx, fuse_ino_t parent,
                                             const char* name) {
  auto child = child_path(ctx, parent, name);
  if (child && !is_valid_utf8(name)) {
    QV_LOG_WARN(kTarget, "refused the name {}: file names are stored as UTF-8", debug_quote(name));
    return std::unexpected(EILSEQ);
  }
  return child;
}

// Keeps the permission bits a create or mkdir asked for (the kernel has applied the umask)
// when they differ from the mount's default for the kind.
Result<void> keep_created_mode(MountedFsContext& ctx, const std::string& path, mode_t mode,
                               bool is_dir) {
  const auto bits = static_cast<std::uint16_t>(mode & 07777);
  if (bits == (is_dir ? ctx.defaults.dir_mode : ctx.defaults.file_mode)) return {};
  FilePermissions changes;
  changes.mode = bits;
  return run_blocking(ctx.fs->set_properties(path, changes));
}

// True when the kernel took the entry (and, for a create, the open handle).
bool reply_new_entry(fuse_req_t req, MountedFsContext& ctx, fuse_ino_t parent, const char* name,
                     const StatSource& src, fuse_file_info* created) {
  std::optional<std::uint64_t> ino = ctx.nodes.remember(parent, name);
  if (!ino) {
    fuse_reply_err(req, ENOENT);
    return false;
  }
  fuse_entry_param e{};
  e.ino = *ino;
  e.attr = stat_for(ctx, *ino, src);
  e.attr_timeout = kAttrTimeout;
  e.entry_timeout = kAttrTimeout;
  if (created) ctx.nodes.opened(*ino, created->fh);
  const int rc = created ? fuse_reply_create(req, &e, created) : fuse_reply_entry(req, &e);
  if (rc == 0) return true;
  // The kernel did not take the reply (the request was interrupted): no lookup was counted.
  if (created) ctx.nodes.released(*ino, created->fh);
  ctx.nodes.forget(*ino, 1);
  return false;
}

// ---- callbacks ---------------------------------------------------------------------------

void on_init(void* userdata, fuse_conn_info* conn) {
  (void)userdata;
  if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
  // Listings carry the attributes, saving a lookup per entry. Always, not only for the first
  // part of a listing: a program that reads the whole folder before it stats the entries
  // (find, du, ls -l) would otherwise send a lookup for nearly every entry.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  // Write-through: every write reaches the entry before write(2) returns.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // A direct read (O_DIRECT) is then a request of its caller, which a signal interrupts; as an
  // asynchronous one it would wait even after SIGKILL for an answer a stalled provider never
  // gives.
  conn->want &= ~FUSE_CAP_ASYNC_DIO;
  conn->max_write = kMaxRequestBytes;
  conn->max_readahead = kMaxRequestBytes;
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  MountedFsContext& ctx = ctx_of(req);
  auto child = child_path(ctx, parent, name);
  if (!child) {
    fuse_reply_err(req, child.error());
    return;
  }
  Result<StatSource> info = run_blocking(ctx.fs->stat_path(child->path));
  if (!info) {
    reply_error(req, info.error());
    return;
  }
  reply_new_entry(req, ctx, parent, name, *info, nullptr);
}

void on_forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t nlookup) {
  ctx_of(req).nodes.forget(ino, nlookup);
  fuse_reply_none(req);
}

void on_forget_multi(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
  MountedFsContext& ctx = ctx_of(req);
  for (std::size_t i = 0; i < count; ++i) ctx.nodes.forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  MountedFsContext& ctx = ctx_of(req);
  Result<StatSource> info = fail(ErrorKind::NotFound, "no such node");
  if (fi != nullptr) {
    info = run_blocking(ctx.fs->stat_fh(fi->fh));
  } else if (std::optional<std::string> rel = ctx.nodes.path_of(ino)) {
    info = run_blocking(ctx.fs->stat_path(fs_path(ctx, *rel)));
  } else if (std::optional<std::uint64_t> fh = ctx.nodes.open_handle(ino)) {
    // Deleted while open (fstat comes without the handle).
    info = run_blocking(ctx.fs->stat_fh(*fh));
  }
  if (!info) {
    reply_error(req, info.error());
    return;
  }
  const struct stat st = stat_for(ctx, ino, *info);
  fuse_reply_attr(req, &st, kAttrTimeout);
}

Result<void> set_size_by_path(MountedFsContext& ctx, const std::string& path, std::uint64_t size,
                              Requester who) {
  Result<std::uint64_t> fh = run_blocking(ctx.fs->open_path(path, kMountOpenReadWrite, who));
  if (!fh) return fail(fh.error());
  Result<void> sized = run_blocking(ctx.fs->set_size(*fh, size));
  // Closing queues the upload of the changed file.
  Result<void> closed = run_blocking(ctx.fs->close(*fh));
  if (!sized) return sized;
  return closed;
}

void on_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  MountedFsContext& ctx = ctx_of(req);
  if (ctx.read_only) {
    fuse_reply_err(req, kReadOnlyErrno);
    return;
  }
  std::optional<std::string> rel = ctx.nodes.path_of(ino);
  // A file deleted while open is reached through one of its handles.
  std::optional<std::uint64_t> handle;
  if (fi != nullptr) handle = fi->fh;
  else if (!rel) handle = ctx.nodes.open_handle(ino);
  if (!rel && !handle) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const std::string path = rel ? fs_path(ctx, *rel) : std::string();
  if (to_set & FUSE_SET_ATTR_SIZE) {
    const auto size = static_cast<std::uint64_t>(attr->st_size);
    Result<void> r = handle ? run_blocking(ctx.fs->set_size(*handle, size))
                            : set_size_by_path(ctx, path, size, requester_of(req));
    if (!r) {
      QV_LOG_ERROR(kTarget, "set_file_size error {}", r.error().diagnostic());
      reply_error(req, r.error());
      return;
    }
  }
  FilePermissions changes;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (to_set & FUSE_SET_ATTR_MODE) changes.mode = static_cast<std::uint16_t>(attr->st_mode & 07777);
  if (to_set & FUSE_SET_ATTR_UID) changes.uid = attr->st_uid;
  if (to_set & FUSE_SET_ATTR_GID) changes.gid = attr->st_gid;
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) changes.atime = now;
  else if (to_set & FUSE_SET_ATTR_ATIME) changes.atime = attr->st_atim.tv_sec;
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) changes.mtime = now;
  else if (to_set & FUSE_SET_ATTR_MTIME) changes.mtime = attr->st_mtim.tv_sec;
  if (!changes.empty()) {
    if (path.empty()) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    if (Result<void> r = run_blocking(ctx.fs->set_properties(path, changes)); !r) {
      reply_error(req, r.error());
      return;
    }
  }
  Result<StatSource> info = handle ? run_blocking(ctx.fs->stat_fh(*handle))
                                  : run_blocking(ctx.fs->stat_path(path));
  if (!info) {
    reply_error(req, info.error());
    return;
  }
  const struct stat st = stat_for(ctx, ino, *info);
  fuse_reply_attr(req, &st, kAttrTimeout);
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  MountedFsContext& ctx = ctx_of(req);
  std::optional<std::string> rel = ctx.nodes.path_of(ino);
  if (!rel) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
  const bool truncating = (fi->flags & O_TRUNC) != 0;
  if (ctx.read_only && (writing || truncating)) {
    fuse_reply_err(req, kReadOnlyErrno);
    return;
  }
  const std::string path = fs_path(ctx, *rel);
  Result<std::uint64_t> fh = run_blocking(
      ctx.fs->open_path(path, writing ? kMountOpenReadWrite : kMountOpenRead, requester_of(req)));
  if (!fh) {
    QV_LOG_ERROR(kTarget, "error openning file {} error {}", path, fh.error().diagnostic());
    reply_error(req, fh.error());
    return;
  }
  if (truncating) {
    if (Result<void> r = run_blocking(ctx.fs->set_size(*fh, 0)); !r) {
      (void)run_blocking(ctx.fs->close(*fh));
      reply_error(req, r.error());
      return;
    }
  }
  fi->fh = *fh;
  fi->keep_cache = 0;
  fi->direct_io = 0;
  ctx.nodes.opened(ino, *fh);
  if (fuse_reply_open(req, fi) != 0) {
    ctx.nodes.released(ino, *fh);
    (void)run_blocking(ctx.fs->close(*fh));
  }
}

void on_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  MountedFsContext& ctx = ctx_of(req);
  if (ctx.read_only) {
    fuse_reply_err(req, kReadOnlyErrno);
    return;
  }
  auto child = new_child_path(ctx, parent, name);
  if (!child) {
    fuse_reply_err(req, child.error());
    return;
  }
  Result<std::uint64_t> fh = run_blocking(ctx.fs->create_file(child->path, requester_of(req)));
  if (!fh) {
    QV_LOG_ERROR(kTarget, "error creating file {} error {}", child->path, fh.error().diagnostic());
    reply_error(req, fh.error());
    return;
  }
  if (Result<void> kept = keep_created_mode(ctx, child->path, mode, false); !kept) {
    QV_LOG_WARN(kTarget, "the mode of {} was not kept: {}", child->path, kept.error().diagnostic());
  }
  Result<StatSource> info = run_blocking(ctx.fs->stat_fh(*fh));
  if (!info) {
    (void)run_blocking(ctx.fs->close(*fh));
    reply_error(req, info.error());
    return;
  }
  fi->fh = *fh;
  fi->keep_cache = 0;
  // A handle the kernel never took is never released: close it here.
  if (!reply_new_entry(req, ctx, parent, name, *info, fi)) (void)run_blocking(ctx.fs->close(*fh));
}

void on_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  MountedFsContext& ctx = ctx_of(req);
  if (ctx.read_only) {
    fuse_reply_err(req, kReadOnlyErrno);
    return;
  }
  auto child = new_child_path(ctx, parent, name);
  if (!child) {
    fuse_reply_err(req, child.error());
    return;
  }
  if (Result<void> r = run_blocking(ctx.fs->mkdir(child->path, requester_of(req))); !r) {
    reply_error(req, r.error());
    return;
  }
  if (Result<void> kept = keep_created_mode(ctx, child->path, mode, true); !kept) {
    QV_LOG_WARN(kTarget, "the mode of {} was not kept: {}", child->path, kept.error().diagnostic());
  }
  Result<StatSource> info = run_blocking(ctx.fs->stat_path(child->path));
  if (!info) {
    reply_error(req, info.error());
    return;
  }
  reply_new_entry(req, ctx, parent, name, *info, nullptr);
}

// unlink and rmdir: the kind must match, a folder must be empty (hidden children count).
void remove_child(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder) {
  MountedFsContext& ctx = ctx_of(req);
  if (ctx.read_only) {
    fuse_reply_err(req, kReadOnlyErrno);
    return;
  }
  auto child = child_path(ctx, parent, name);
  if (!child) {
    fuse_reply_err(req, child.error());
    return;
  }
  Result<StatSource> info = run_blocking(ctx.fs->stat_path(child->path));
  if (!info) {
    reply_error(req, info.error());
    return;
  }
  if (info->is_dir != folder) {
    fuse_reply_err(req, folder ? ENOTDIR : EISDIR);
    return;
  }
  if (folder) {
    Result<std::vector<MountDirChild>> children =
        run_blocking(ctx.fs->list_dir(child->path, false));
    if (!children) {
      reply_error(req, children.error());
      return;
    }
    if (!children->empty()) {
      fuse_reply_err(req, ENOTEMPTY);
      return;
    }
  }
  if (Result<void> r = run_blocking(ctx.fs->remove(child->path, requester_of(req))); !r) {
    QV_LOG_ERROR(kTarget, "delete file {}", r.error().diagnostic());
    reply_error(req, r.error());
    return;
  }
  ctx.nodes.remove(parent, name);
  fuse_reply_err(req, 0);
}

void on_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove_child(req, parent, name, false);
}
void on_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove_child(req, parent, name, true);
}

// Renames over an existing destination of the same kind; a folder must be empty. The view
// keeps the old destination until the new one is in place.
Result<void> rename_replacing(MountedFsContext& ctx, const std::string& from, const std::string& to,
                              const StatSource& source, Requester who) {
  Result<StatSource> dest = run_blocking(ctx.fs->stat_path(to));
  if (!dest) return fail(AppError(ErrorKind::AlreadyExists, to));
  if (dest->is_dir && !source.is_dir) return fail(ErrorKind::IsADirectory, to);
  if (!dest->is_dir && source.is_dir) return fail(ErrorKind::NotADirectory, to);
  if (dest->is_dir) {
    Result<std::vector<MountDirChild>> children = run_blocking(ctx.fs->list_dir(to, false));
    if (children && !children->empty()) {
      return fail(ErrorKind::DirectoryNotEmpty,
                  fmt::format("rename error: {} already exists and is not empty", to));
    }
  }
  return run_blocking(ctx.fs->replace(from, to, std::move(who)));
}

void on_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
               const char* newname, unsigned int flags) {
  MountedFsContext& ctx = ctx_of(req);
  QV_LOG_DEBUG(kTarget, "rename {} to {}", name, newname);
  if (ctx.read_only) {
    fuse_reply_err(req, kReadOnlyErrno);
    return;
  }
  if (flags & RENAME_EXCHANGE) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  auto from = child_path(ctx, parent, name);
  auto to = new_child_path(ctx, newparent, newname);
  if (!from || !to) {
    fuse_reply_err(req, !from ? from.error() : to.error());
    return;
  }
  const Requester who = requester_of(req);
  Result<void> r = run_blocking(ctx.fs->rename(from->path, to->path, who));
  if (!r && r.error().kind() == ErrorKind::AlreadyExists && !(flags & RENAME_NOREPLACE)) {
    Result<StatSource> source = run_blocking(ctx.fs->stat_path(from->path));
    r = source ? rename_replacing(ctx, from->path, to->path, *source, who) : fail(source.error());
  }
  if (!r) {
    QV_LOG_ERROR(kTarget, "rename error {}", r.error().diagnostic());
    reply_error(req, r.error());
    return;
  }
  ctx.nodes.rename(parent, name, newparent, newname);
  fuse_reply_err(req, 0);
}

// Runs one operation of a task; an exception becomes a failure, so every request is answered.
template <class T>
asio::awaitable<Result<T>> guarded(MountFs::Task<T> task) {
  try {
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    co_return fail(ErrorKind::GeneralFailure, e.what());
  }
}

// A read spanning several buffered segments is answered straight from them; `data` holds
// their buffers until the kernel has the bytes, however the reader's buffer changes meanwhile.
void reply_read(fuse_req_t req, const Result<SharedParts>& data) {
  if (!data) {
    reply_error(req, data.error());
    return;
  }
  const auto& parts = data->parts;
  QV_LOG_DEBUG(kTarget, "after read, {}bytes read", data->size());
  if (parts.size() <= 1) {
    const SharedBytes one = parts.empty() ? SharedBytes{} : parts.front();
    fuse_reply_buf(req, reinterpret_cast<const char*>(one.data()), one.size);
    return;
  }
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (const auto& p : parts) iov.push_back(iovec{const_cast<std::uint8_t*>(p.data()), p.size});
  fuse_reply_iov(req, iov.data(), static_cast<int>(iov.size()));
}

// The rest of a read the worker could not answer.
asio::awaitable<void> read_task(std::shared_ptr<MountedFsContext> ctx, std::shared_ptr<OwedReply> owed,
                                MountFs::Task<SharedParts> rest) {
  Result<SharedParts> data = co_await guarded(std::move(rest));
  answer(*ctx, *owed, [&](fuse_req_t req) { reply_read(req, data); });
}

// A read served from the buffer or the disk cache is answered on this worker; one that waits
// on a download continues on the runtime, and a signal to the reader ends it with EINTR.
void on_read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
  MountedFsContext& ctx = ctx_of(req);
  QV_LOG_DEBUG(kTarget, "read offset: {} len: {}", off, size);
  EntryReadNow now;
  try {
    now = ctx.fs->read_now(fi->fh, static_cast<std::uint64_t>(off), size);
  } catch (const std::exception& e) {
    now.done = fail(ErrorKind::GeneralFailure, e.what());
  }
  if (now.done) {
    reply_read(req, *now.done);
    return;
  }
  spawn_owed(req, ctx, true, Begin::OnRuntime, [&](std::shared_ptr<MountedFsContext> c, std::shared_ptr<OwedReply> owed) {
    return read_task(std::move(c), std::move(owed), std::move(now.rest));
  });
}

asio::awaitable<void> write_task(std::shared_ptr<MountedFsContext> ctx, std::shared_ptr<OwedReply> owed,
                                 std::uint64_t fh, std::uint64_t offset, Bytes data) {
  Result<std::uint64_t> written = co_await guarded(ctx->fs->write(fh, offset, std::move(data)));
  answer(*ctx, *owed, [&](fuse_req_t req) {
    if (written) {
      fuse_reply_write(req, *written);
    } else {
      reply_error(req, written.error());
    }
  });
}

void on_write(fuse_req_t req, fuse_ino_t, const char* buf, std::size_t size, off_t off,
              fuse_file_info* fi) {
  MountedFsContext& ctx = ctx_of(req);
  if (ctx.read_only) {
    fuse_reply_err(req, kReadOnlyErrno);
    return;
  }
  // The kernel's buffer is only valid during this call.
  Bytes data(reinterpret_cast<const std::uint8_t*>(buf), reinterpret_cast<const std::uint8_t*>(buf) + size);
  // A write into a local temporary file is answered on this worker; one that waits on a
  // download goes on on the runtime.
  spawn_owed(req, ctx, false, Begin::Here, [&](std::shared_ptr<MountedFsContext> c, std::shared_ptr<OwedReply> owed) {
    return write_task(std::move(c), std::move(owed), fi->fh, static_cast<std::uint64_t>(off), std::move(data));
  });
}

// Flush of a written file: a failed provider flush or upload queueing is EIO, never success.
int flush_handle(MountedFsContext& ctx, std::uint64_t fh) {
  Result<void> r = run_blocking(ctx.fs->flush(fh));
  if (!r) {
    QV_LOG_ERROR(kTarget, "flush {}", r.error().diagnostic());
    return EIO;
  }
  return 0;
}

void on_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  MountedFsContext& ctx = ctx_of(req);
  // Each close(2): nothing was written through a read-only volume.
  fuse_reply_err(req, ctx.read_only ? 0 : flush_handle(ctx, fi->fh));
}

void on_fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  (void)datasync;
  MountedFsContext& ctx = ctx_of(req);
  if (ctx.read_only) {
    fuse_reply_err(req, kReadOnlyErrno);
    return;
  }
  QV_LOG_DEBUG(kTarget, "flush {}", fi->fh);
  fuse_reply_err(req, flush_handle(ctx, fi->fh));
}

void on_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  MountedFsContext& ctx = ctx_of(req);
  QV_LOG_DEBUG(kTarget, "close fh {}", fi->fh);
  ctx.nodes.released(ino, fi->fh);
  if (Result<void> r = run_blocking(ctx.fs->close(fi->fh)); !r) {
    QV_LOG_ERROR(kTarget, "close error {}", r.error().diagnostic());
  }
  fuse_reply_err(req, 0);
}

void on_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  MountedFsContext& ctx = ctx_of(req);
  std::optional<std::string> rel = ctx.nodes.path_of(ino);
  if (!rel) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const std::string path = fs_path(ctx, *rel);
  Result<std::uint64_t> fh = run_blocking(ctx.fs->open_path(path, kMountOpenRead, requester_of(req)));
  if (!fh) {
    reply_error(req, fh.error());
    return;
  }
  auto handle = std::make_shared<DirHandle>();
  handle->fh = *fh;
  handle->path = path;
  {
    std::lock_guard lock(ctx.dirs_mutex);
    fi->fh = ++ctx.next_dir;
    ctx.dirs.emplace(fi->fh, std::move(handle));
  }
  if (fuse_reply_open(req, fi) != 0) {
    {
      std::lock_guard lock(ctx.dirs_mutex);
      ctx.dirs.erase(fi->fh);
    }
    (void)run_blocking(ctx.fs->close(*fh));
  }
}

// Takes the listing at the start of an enumeration (offset 0) and keeps it for the rest.
asio::awaitable<Result<void>> fill_dir(MountedFsContext* ctx, DirHandle* dir, off_t off) {
  if (off != 0 && dir->filled) co_return Result<void>{};
  Result<std::vector<MountDirChild>> children = co_await guarded(ctx->fs->list_dir(dir->path, true));
  if (!children) co_return fail(children.error());
  dir->entries.clear();
  StatSource self;
  self.is_dir = true;
  dir->entries.push_back({".", self});
  dir->entries.push_back({"..", self});
  for (MountDirChild& child : *children) {
    if (child.name.size() > kNameMax) {
      QV_LOG_WARN(kTarget, "skipping a name of {} bytes in {}: longer than {}", child.name.size(),
                  dir->path, kNameMax);
      continue;
    }
    dir->entries.push_back(std::move(child));
  }
  dir->filled = true;
  co_return Result<void>{};
}

bool is_dot_entry(std::size_t index) { return index < 2; }

void reply_readdir(fuse_req_t req, MountedFsContext* ctx, fuse_ino_t ino, DirHandle* dir, std::size_t size,
                   off_t off) {
  std::vector<char> buf(size);
  std::size_t used = 0;
  for (std::size_t i = static_cast<std::size_t>(off); i < dir->entries.size(); ++i) {
    const MountDirChild& child = dir->entries[i];
    struct stat st {};
    // A known node shows its number; others a placeholder (0 would hide the entry), until a
    // lookup gives the real one.
    st.st_ino = is_dot_entry(i) ? ino : ctx->nodes.find(ino, child.name).value_or(kUnknownIno);
    st.st_mode = child.info.is_dir ? S_IFDIR : S_IFREG;
    const std::size_t len = fuse_add_direntry(req, buf.data() + used, size - used, child.name.c_str(),
                                              &st, static_cast<off_t>(i + 1));
    if (len > size - used) break;
    used += len;
  }
  fuse_reply_buf(req, buf.data(), used);
}

// Entries with their attributes: each one sent (but "." and "..") counts as a kernel lookup.
void reply_readdirplus(fuse_req_t req, MountedFsContext* ctx, fuse_ino_t ino, DirHandle* dir,
                       std::size_t size, off_t off) {
  std::vector<char> buf(size);
  std::size_t used = 0;
  std::vector<fuse_ino_t> counted;
  for (std::size_t i = static_cast<std::size_t>(off); i < dir->entries.size(); ++i) {
    const MountDirChild& child = dir->entries[i];
    fuse_entry_param e{};
    if (is_dot_entry(i)) {
      // Node 0: the kernel takes the name without a lookup.
      e.attr.st_ino = ino;
      e.attr.st_mode = S_IFDIR;
    } else {
      std::optional<std::uint64_t> child_ino = ctx->nodes.remember(ino, child.name);
      // The folder left the table meanwhile: its children can no longer be named.
      if (!child_ino) break;
      e.ino = *child_ino;
      e.attr = stat_for(*ctx, e.ino, child.info);
      e.attr_timeout = kAttrTimeout;
      e.entry_timeout = kAttrTimeout;
    }
    const std::size_t len = fuse_add_direntry_plus(req, buf.data() + used, size - used,
                                                   child.name.c_str(), &e, static_cast<off_t>(i + 1));
    if (len > size - used) {
      if (e.ino != 0) ctx->nodes.forget(e.ino, 1);
      break;
    }
    used += len;
    if (e.ino != 0) counted.push_back(e.ino);
  }
  // Entries the kernel never saw hold no lookups.
  if (fuse_reply_buf(req, buf.data(), used) != 0) {
    for (fuse_ino_t n : counted) ctx->nodes.forget(n, 1);
  }
}

// Lists the folder (at the start of an enumeration) and answers with `reply`.
template <class Reply>
asio::awaitable<void> readdir_task(std::shared_ptr<MountedFsContext> ctx, std::shared_ptr<OwedReply> owed,
                                   fuse_ino_t ino, std::shared_ptr<DirHandle> dir, std::size_t size, off_t off,
                                   Reply reply) {
  QV_LOG_DEBUG(kTarget, "read_directory_async");
  Result<void> filled = co_await fill_dir(ctx.get(), dir.get(), off);
  answer(*ctx, *owed, [&](fuse_req_t req) {
    if (filled) {
      reply(req, ctx.get(), ino, dir.get(), size, off);
    } else {
      reply_error(req, filled.error());
    }
  });
}

// Starts the listing task of an open folder.
template <class Reply>
void start_readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi, Reply reply) {
  MountedFsContext& ctx = ctx_of(req);
  std::shared_ptr<DirHandle> dir = ctx.dir(fi->fh);
  if (!dir) {
    fuse_reply_err(req, EBADF);
    return;
  }
  spawn_owed(req, ctx, false, Begin::OnRuntime, [&](std::shared_ptr<MountedFsContext> c, std::shared_ptr<OwedReply> owed) {
    return readdir_task(std::move(c), std::move(owed), ino, std::move(dir), size, off, reply);
  });
}

void on_readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi) {
  start_readdir(req, ino, size, off, fi, reply_readdir);
}

void on_readdirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off,
                    fuse_file_info* fi) {
  start_readdir(req, ino, size, off, fi, reply_readdirplus);
}

void on_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  MountedFsContext& ctx = ctx_of(req);
  std::shared_ptr<DirHandle> dir;
  {
    std::lock_guard lock(ctx.dirs_mutex);
    auto it = ctx.dirs.find(fi->fh);
    if (it == ctx.dirs.end()) {
      fuse_reply_err(req, 0);
      return;
    }
    dir = std::move(it->second);
    ctx.dirs.erase(it);
  }
  if (Result<void> r = run_blocking(ctx.fs->close(dir->fh)); !r) {
    QV_LOG_DEBUG(kTarget, "close error {}", r.error().diagnostic());
  }
  fuse_reply_err(req, 0);
}

void on_statfs(fuse_req_t req, fuse_ino_t) {
  MountedFsContext& ctx = ctx_of(req);
  Result<SpaceInfo> space = run_blocking(ctx.fs->space(key_folder(ctx.source_path)));
  if (!space) {
    // Without a volume to ask there is nothing true to report.
    fuse_reply_err(req, EIO);
    return;
  }
  const struct statvfs sv = statvfs_from_space(*space);
  fuse_reply_statfs(req, &sv);
}

const fuse_lowlevel_ops& lowlevel_ops() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = on_init;
    o.lookup = on_lookup;
    o.forget = on_forget;
    o.forget_multi = on_forget_multi;
    o.getattr = on_getattr;
    o.setattr = on_setattr;
    o.mkdir = on_mkdir;
    o.unlink = on_unlink;
    o.rmdir = on_rmdir;
    o.rename = on_rename;
    o.open = on_open;
    o.read = on_read;
    o.write = on_write;
    o.flush = on_flush;
    o.release = on_release;
    o.fsync = on_fsync;
    o.opendir = on_opendir;
    o.readdir = on_readdir;
    o.readdirplus = on_readdirplus;
    o.releasedir = on_releasedir;
    o.statfs = on_statfs;
    o.create = on_create;
    return o;
  }();
  return ops;
}

}  // namespace

// A running volume: its session, the loop thread and the notify thread.
class FuseVolume {
 public:
  FuseVolume(std::string mount_point, std::shared_ptr<MountedFsContext> ctx)
      : mount_point_(std::move(mount_point)), ctx_(std::move(ctx)) {}
  ~FuseVolume() { stop(); }
  FuseVolume(const FuseVolume&) = delete;
  FuseVolume& operator=(const FuseVolume&) = delete;

  const std::string& mount_point() const { return mount_point_; }
  const MountedFsContext& context() const { return *ctx_; }

  Result<void> start(const std::string& fsname);
  // Answers what is still owed, ends the connection and the loop, frees the session; never
  // waits longer than the bounds above on requests or the loop. Harmless when stopped.
  void stop();

 private:
  void notify_loop();
  void apply(const Invalidation& inv);

  std::string mount_point_;
  std::shared_ptr<MountedFsContext> ctx_;
  fuse_session* session_ = nullptr;
  std::thread loop_thread_;
  std::thread notify_thread_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool loop_ended_ = false;
  std::once_flag stopped_;
};

// What the mount manager keeps for a mounted mount point.
class MountHost {
 public:
  explicit MountHost(std::shared_ptr<FuseVolume> volume) : volume(std::move(volume)) {}
  std::shared_ptr<FuseVolume> volume;
};

Result<void> FuseVolume::start(const std::string& fsname) {
  std::string options = fmt::format("fsname={},subtype={},default_permissions", fsname, kMountSubtype);
  if (ctx_->read_only) options += ",ro";
  std::vector<std::string> argv_text = {"quorvalent", "-o", options};
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  session_ = fuse_session_new(&args, &lowlevel_ops(), sizeof(fuse_lowlevel_ops), ctx_.get());
  fuse_opt_free_args(&args);
  if (session_ == nullptr) return fail(ErrorKind::GeneralFailure, "FUSE init failed: cannot create the session");
  const int mounted = mount_with_retries(
      mount_point_,
      [this] {
        errno = 0;
        if (fuse_session_mount(session_, mount_point_.c_str()) == 0) return 0;
        return errno != 0 ? errno : EIO;
      },
      [this] {
        // A stale mount of ours may be what keeps the directory busy.
        if (mount_point_disconnected(mount_point_)) (void)cleanup_stale_mount(mount_point_);
      },
      [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); });
  if (mounted != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    return fail(ErrorKind::GeneralFailure, fmt::format("FUSE mount failed at '{}'", mount_point_));
  }
  live_mounts().write([&](auto& live) { live[mount_point_] = LiveMount{this, 0}; });
  loop_thread_ = std::thread([this] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, kMaxLoopThreads);
    fuse_loop_cfg_set_idle_threads(cfg, 16);
    fuse_session_loop_mt(session_, cfg);
    fuse_loop_cfg_destroy(cfg);
    live_mounts().write([&](auto& live) {
      if (auto it = live.find(mount_point_); it != live.end() && it->second.volume == this) live.erase(it);
    });
    bool stopping = false;
    {
      std::lock_guard lock(stop_mutex_);
      stopping = stopping_;
      loop_ended_ = true;
    }
    stop_cv_.notify_all();
    // Unmounted from outside (fusermount3 -u): only this volume leaves the registry.
    if (!stopping) {
      QV_LOG_INFO(kTarget, "the mount at '{}' ended from outside", mount_point_);
      FUSE_HOST_REGISTRY().remove_if(mount_point_, this);
    }
  });
  notify_thread_ = std::thread([this] { notify_loop(); });
  return {};
}

void FuseVolume::stop() {
  std::call_once(stopped_, [this] {
    bool ended = false;
    {
      std::lock_guard lock(stop_mutex_);
      stopping_ = true;
      ended = loop_ended_;
    }
    stop_cv_.notify_all();
    if (session_ == nullptr) {
      if (notify_thread_.joinable()) notify_thread_.join();
      return;
    }
    fuse_session_exit(session_);
    // No reply may wait on a provider: what tasks still owe is answered now.
    answer_owed_replies(*ctx_, kOwedReplyGrace);
    const dev_t dev = live_mounts().read([&](const auto& live) {
      auto it = live.find(mount_point_);
      return it == live.end() || it->second.volume != this ? dev_t{0} : it->second.dev;
    });
    // After an unmount from outside, the directory may hold someone else's mount by now.
    if (!ended) end_connection(mount_point_, dev);
    fuse_session_unmount(session_);
    if (loop_thread_.get_id() == std::this_thread::get_id()) {
      // The loop's own thread, after an unmount from outside: the loop is over.
      loop_thread_.detach();
      if (notify_thread_.joinable()) notify_thread_.join();
      return;
    }
    {
      std::unique_lock lock(stop_mutex_);
      ended = stop_cv_.wait_for(lock, kLoopEndLimit, [this] { return loop_ended_; });
    }
    if (notify_thread_.joinable()) notify_thread_.join();
    if (!ended) {
      // A worker still waits in a callback: the session and the context stay for it.
      QV_LOG_ERROR(kTarget, "unmount: the loop of '{}' did not end within {} ms; its session is left behind",
                   mount_point_, kLoopEndLimit.count());
      loop_thread_.detach();
      left_behind().write([&](auto& kept) { kept.push_back(ctx_); });
      return;
    }
    if (loop_thread_.joinable()) loop_thread_.join();
    fuse_session_destroy(session_);
    session_ = nullptr;
  });
}

void FuseVolume::notify_loop() {
  // Off the mounting thread: the stats here wait until the loop has answered the kernel's
  // init request.
  struct stat st {};
  if (::stat(mount_point_.c_str(), &st) == 0) {
    live_mounts().write([&](auto& live) {
      if (auto it = live.find(mount_point_); it != live.end() && it->second.volume == this) it->second.dev = st.st_dev;
    });
  }
  if (Result<void> r = set_mount_read_ahead(mount_point_, kMaxRequestBytes); !r) {
    QV_LOG_DEBUG(kTarget, "read-ahead of '{}' left at the default: {}", mount_point_, r.error().text());
  }
  std::unique_lock lock(stop_mutex_);
  while (!stop_cv_.wait_for(lock, kNotifyPeriod, [this] { return stopping_; })) {
    lock.unlock();
    for (const FileChange& change : ctx_->change_queue->drain()) {
      for (const Invalidation& inv : invalidations_for(change, ctx_->source_path)) apply(inv);
    }
    lock.lock();
  }
}

void FuseVolume::apply(const Invalidation& inv) {
  std::optional<std::uint64_t> parent = ctx_->nodes.find_path(inv.parent);
  // A folder the kernel never looked at has nothing cached.
  if (!parent || session_ == nullptr) return;
  switch (inv.kind) {
    case Invalidation::Kind::Folder:
      fuse_lowlevel_notify_inval_inode(session_, *parent, 0, 0);
      break;
    case Invalidation::Kind::Entry:
      fuse_lowlevel_notify_inval_entry(session_, *parent, inv.name.c_str(), inv.name.size());
      break;
    case Invalidation::Kind::Delete:
      if (std::optional<std::uint64_t> child = ctx_->nodes.find(*parent, inv.name)) {
        fuse_lowlevel_notify_delete(session_, *parent, *child, inv.name.c_str(), inv.name.size());
        ctx_->nodes.remove(*parent, inv.name);
      } else {
        fuse_lowlevel_notify_inval_entry(session_, *parent, inv.name.c_str(), inv.name.size());
      }
      break;
  }
}


void set_mount_fs_factory(MountFsFactory factory) { mount_fs_factory().set(std::move(factory)); }

std::shared_ptr<FuseVolume> FuseHostRegistry::insert(const std::string& mount_point,
                                                     std::shared_ptr<FuseVolume> v) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<FuseVolume>& slot = hosts_[mount_point];
  return std::exchange(slot, std::move(v));
}

std::shared_ptr<FuseVolume> FuseHostRegistry::remove(const std::string& mount_point) {
  std::lock_guard lock(mutex_);
  auto it = hosts_.find(mount_point);
  if (it == hosts_.end()) return nullptr;
  std::shared_ptr<FuseVolume> v = std::move(it->second);
  hosts_.erase(it);
  return v;
}

bool FuseHostRegistry::remove_if(const std::string& mount_point, const FuseVolume* volume) {
  std::shared_ptr<FuseVolume> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = hosts_.find(mount_point);
    if (it == hosts_.end() || it->second.get() != volume) return false;
    removed = std::move(it->second);
    hosts_.erase(it);
  }
  return true;
}

std::shared_ptr<FuseVolume> FuseHostRegistry::find(const std::string& mount_point) const {
  std::lock_guard lock(mutex_);
  auto it = hosts_.find(mount_point);
  return it == hosts_.end() ? nullptr : it->second;
}

std::vector<std::string> FuseHostRegistry::mount_points() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, _] : hosts_) out.push_back(key);
  return out;
}

FuseHostRegistry& FUSE_HOST_REGISTRY() {
  static FuseHostRegistry registry;
  return registry;
}

Result<std::shared_ptr<MountHost>> mount_fuse_volume(const MountOptions& options) {
  MountFsFactory factory = mount_fs_factory().get();
  if (!factory) {
    constexpr std::string_view kMissing = "the file-system layer is not available in this build";
    QV_LOG_ERROR(kTarget, "mount of '{}' failed: {}", options.mount_point, kMissing);
    return fail(ErrorKind::Unsupported, std::string(kMissing));
  }
  return mount_fuse_volume(options, factory());
}

Result<std::shared_ptr<MountHost>> mount_fuse_volume(const MountOptions& options,
                                                     std::shared_ptr<MountFs> fs) {
  Result<std::string> normalized = normalize_mount_point(options.mount_point);
  if (!normalized) {
    QV_LOG_ERROR(kTarget, "{}", normalized.error().text());
    return fail(ErrorKind::GeneralFailure, normalized.error().text());
  }
  const std::string& mount_point = *normalized;
  // An own volume on the same mount point is replaced.
  if (std::shared_ptr<FuseVolume> old = FUSE_HOST_REGISTRY().remove(mount_point)) {
    old->stop();
    std::this_thread::sleep_for(kReleasePause);
  }
  if (Result<void> claimed = claim_mount_point(mount_point); !claimed) return fail(claimed.error());
  std::error_code ec;
  std::filesystem::create_directories(mount_point, ec);
  if (!std::filesystem::is_directory(mount_point, ec)) {
    return fail(ErrorKind::GeneralFailure,
                fmt::format("mount point '{}' is not a directory", mount_point));
  }
  QV_LOG_INFO(kTarget, "FUSE: Initializing mount at '{}' from source '{}'", mount_point,
              options.source_path);
  auto ctx = std::make_shared<MountedFsContext>();
  ctx->source_path = options.source_path.empty() ? "/" : options.source_path;
  ctx->read_only = options.read_only;
  ctx->fs = std::move(fs);
  ctx->volume_label = options.name.empty() ? "Quorvalent" : options.name;
  ctx->defaults = stat_defaults(options.uid, options.gid, options.permission);
  auto volume = std::make_shared<FuseVolume>(mount_point, std::move(ctx));
  if (Result<void> r = volume->start(mount_fsname(options.name)); !r) {
    QV_LOG_ERROR(kTarget, "{}", r.error().text());
    return fail(r.error());
  }
  if (std::shared_ptr<FuseVolume> replaced = FUSE_HOST_REGISTRY().insert(mount_point, volume)) {
    replaced->stop();
  }
  return std::make_shared<MountHost>(volume);
}

void fuse_unmount(const std::string& mount_point) {
  QV_LOG_INFO(kTarget, "unmount: starting unmount of '{}'", mount_point);
  std::shared_ptr<FuseVolume> volume = FUSE_HOST_REGISTRY().remove(mount_point);
  if (!volume) {
    QV_LOG_WARN(kTarget, "unmount: mount point '{}' not found in fs_table", mount_point);
    return;
  }
  QV_LOG_INFO(kTarget, "unmount: calling unmount() for '{}'", mount_point);
  volume->stop();
  QV_LOG_INFO(kTarget, "unmount: waiting for the kernel to release resources for '{}'", mount_point);
  std::this_thread::sleep_for(kReleasePause);
  QV_LOG_INFO(kTarget, "unmount: completed for '{}'", mount_point);
}

void fuse_unmount_all() {
  bool any = false;
  for (const std::string& mount_point : FUSE_HOST_REGISTRY().mount_points()) {
    if (std::shared_ptr<FuseVolume> volume = FUSE_HOST_REGISTRY().remove(mount_point)) {
      QV_LOG_INFO(kTarget, "unmount_all: unmounting '{}'", mount_point);
      volume->stop();
      any = true;
    }
  }
  if (any) {
    QV_LOG_INFO(kTarget, "unmount_all: waiting for the kernel to release resources");
    std::this_thread::sleep_for(kReleasePause);
  }
}

void fuse_detach_all_now() {
  const std::map<std::string, LiveMount> live = live_mounts().get();
  for (const auto& entry : live) {
    // The process ends next, and with it the connection; the table entry must go first.
    if (Result<void> r = cleanup_stale_mount(entry.first); !r) {
      QV_LOG_ERROR(kTarget, "detaching '{}' failed: {}", entry.first, r.error().message());
    }
  }
}

void queue_mount_change(const FileChange& change) {
  for (const std::string& mount_point : FUSE_HOST_REGISTRY().mount_points()) {
    if (std::shared_ptr<FuseVolume> volume = FUSE_HOST_REGISTRY().find(mount_point)) {
      volume->context().change_queue->push(change);
    }
  }
}

}  // namespace qv
