// The tree side (watches, snapshot, pairing) is touched only by one drain at a time, on a
// blocking thread, under tree_mutex; the ticker touches only the pending queue, under
// queue_mutex. A drain emits into the queue while it holds tree_mutex, never the other way round.
#include "tasks/local_watcher_inotify.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace qv {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Observes a folder tree through inotify and releases its changes as batches of NotifyEvent once
// they have settled. The reader waits for the descriptor and runs drain on a blocking thread;
// drain passes each kernel event to handle, which updates the snapshot and the descriptor-to-path
// map and emits into the queue. The ticker calls release, which sends on the events whose paths
// have been quiet long enough. When kernel events are lost, rescan compares the snapshot with the
// disk and emits the difference. The first walk of the tree must be complete before reader and
// ticker start.
NotifyEvent NotifyEvent::created(fs::path p) {
  NotifyEvent e;
  e.kind = NotifyEventKind::Create;
  e.paths.push_back(std::move(p));
  return e;
}

NotifyEvent NotifyEvent::removed(fs::path p) {
  NotifyEvent e;
  e.kind = NotifyEventKind::Remove;
  e.paths.push_back(std::move(p));
  return e;
}

NotifyEvent NotifyEvent::data_modified(fs::path p) {
  NotifyEvent e;
  e.kind = NotifyEventKind::Modify;
  e.modify = NotifyModifyKind::Data;
  e.paths.push_back(std::move(p));
  return e;
}

NotifyEvent NotifyEvent::renamed(NotifyRenameMode mode, std::vector<fs::path> paths) {
  NotifyEvent e;
  e.kind = NotifyEventKind::Modify;
  e.modify = NotifyModifyKind::Name;
  e.rename = mode;
  e.paths = std::move(paths);
  return e;
}

namespace {

// IN_ONLYDIR makes the kernel refuse a path that is no folder with ENOTDIR, which the callers
// treat like a folder that has vanished. IN_EXCL_UNLINK stops events for files that are already
// unlinked but still open.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                      IN_EXCL_UNLINK;

// What rescan compares: size and mtime_ns reveal a rewritten file, dir a name that changed between
// file and folder.
struct Meta {
  bool dir = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

using Snapshot = std::map<std::string, Meta>;

std::optional<Meta> lstat_meta(const std::string& p) {
  struct stat st {};
  // Links are not followed, so a link to a folder is recorded as a plain entry and the walk never
  // descends through it, which also rules out link cycles.
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return Meta{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size),
              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // Avoids a doubled slash when the root is "/": join("/", "a") is "/a".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool inside(std::string_view path, std::string_view top) {
  // The slash test keeps siblings out: "/r/ab" starts with "/r/a" but is not inside it. A path is
  // not inside itself either.
  return path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/';
}

// Calls f(key) for p and every key below it; keys below p lie in [p + "/", p + "0").
template <class F>
void for_subtree(Snapshot& snap, const std::string& p, F f) {
  if (snap.contains(p)) f(p);
  const auto lo = snap.lower_bound(p + "/");
  const auto hi = snap.lower_bound(p + "0");
  for (auto it = lo; it != hi; ++it) f(it->first);
}

// Removes p and all below it from the snapshot and returns the entries with their old full paths.
// p is looked up on its own because siblings can sort between it and its children: of "/a",
// "/a-b", "/a/x" and "/a0", taking "/a" yields "/a" and "/a/x" only.
std::vector<std::pair<std::string, Meta>> take_subtree(Snapshot& snap, const std::string& p) {
  std::vector<std::pair<std::string, Meta>> out;
  if (auto it = snap.find(p); it != snap.end()) {
    out.emplace_back(it->first, it->second);
    snap.erase(it);
  }
  const auto lo = snap.lower_bound(p + "/");
  const auto hi = snap.lower_bound(p + "0");
  for (auto it = lo; it != hi; ++it) out.emplace_back(it->first, it->second);
  snap.erase(lo, hi);
  return out;
}

// Calls f(path, metadata) for each entry of dir still there when examined; the errno of a
// folder that cannot be opened, else 0.
template <class F>
int list_folder(const std::string& dir, F f) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    std::string child = join(dir, name);
    if (const std::optional<Meta> meta = lstat_meta(child)) f(std::move(child), *meta);
  }
  ::closedir(d);
  return 0;
}

std::string os_error(int err, std::string_view path) {
  // inotify_add_watch reports an exhausted watch limit as ENOSPC, whose standard text would speak
  // of a full disk. add_watch returns the same code for options.watch_limit.
  if (err == ENOSPC) {
    return fmt::format("the limit of inotify watches (fs.inotify.max_user_watches) is reached: {} is not watched",
                       debug_quote(path));
  }
  return fmt::format("{} (os error {}) about [{}]", std::generic_category().message(err), err, debug_quote(path));
}

}  // namespace

// Shared by the notifier, both coroutines and any running blocking job; the last holder closes the
// descriptor, so a drain still under way after an abort keeps a valid one.
struct DebouncedNotifier::State {
  std::string root;
  int fd = -1;
  Sender<NotifierBatch> out;
  NotifierOptions options;
  std::shared_ptr<const AsyncClock> clock;
  // Atomic because watch_count reads it without tree_mutex. It includes the watches parked in
  // origins.
  std::atomic<std::size_t> watches{0};

  // ---- tree side, under tree_mutex ----
  std::mutex tree_mutex;
  int root_wd = -1;
  // Kernel events carry only a descriptor and an entry name; this map supplies the folder's
  // current path.
  std::unordered_map<int, std::string> wd_paths;
  Snapshot snapshot;
  // A rename's first half, held until its second half (same cookie) or the end of the drain.
  struct Origin {
    std::uint32_t cookie = 0;
    std::string path;
    // Keyed by the old full paths; the prefix is replaced when the second half arrives.
    std::vector<std::pair<std::string, Meta>> entries;
    // Each descriptor with its folder's path relative to the moved one: "" for the folder itself,
    // "/sub" for a child.
    std::vector<std::pair<int, std::string>> watches;
  };
  std::vector<Origin> origins;
  bool rescan_needed = false;

  // ---- pending events, under queue_mutex ----
  std::mutex queue_mutex;
  std::deque<NotifyEvent> queue;
  struct Seen {
    std::chrono::system_clock::time_point at;
    bool content_pending = false;  // the last event queued for the path created it or wrote it
  };
  // Time and kind of the last event per path. release drops the entries of paths that have nothing
  // queued any more.
  std::unordered_map<std::string, Seen> seen;
  std::vector<std::string> errors;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Queues an event and restarts the quiet time of all its paths. With a debounce of 500 ms, a
  // Create at 0 and writes at 100 and 200 ms leave one Create in the queue, ready from 700 ms on.
  void emit(NotifyEvent e) {
    std::lock_guard lock(queue_mutex);
    const auto now = clock->now();
    const bool content = e.kind == NotifyEventKind::Create ||
                         (e.kind == NotifyEventKind::Modify && e.modify == NotifyModifyKind::Data);
    if (e.kind == NotifyEventKind::Modify && e.modify == NotifyModifyKind::Data) {
      // Every write() is an event: one Create or Modify still pending covers the ones after it.
      auto it = seen.find(e.paths.front().native());
      if (it != seen.end() && it->second.content_pending) {
        it->second.at = now;
        return;
      }
    }
    // A removal or rename clears content_pending, so a write after it gets an event of its own.
    for (const auto& p : e.paths) seen[p.native()] = Seen{now, content};
    queue.push_back(std::move(e));
  }

  void error(std::string text) {
    std::lock_guard lock(queue_mutex);
    errors.push_back(std::move(text));
  }

  // ---- watches ----

  // A folder already watched keeps its watch (the kernel gives the same descriptor back).
  int add_watch(const std::string& dir, bool is_root, int* wd_out = nullptr) {
    // A limit of 0 means that only the kernel's own limit applies.
    if (options.watch_limit != 0 && watches.load() >= options.watch_limit) return ENOSPC;
    // Below the root a folder swapped for a link since it was examined is refused instead of
    // watched at the link's target.
    const int wd = ::inotify_add_watch(fd, dir.c_str(), kFolderMask | (is_root ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) return errno;
    // The same descriptor may come back for a folder already known: its path is refreshed, but it
    // is counted once.
    if (wd_paths.insert_or_assign(wd, dir).second) ++watches;
    if (is_root) root_wd = wd;
    if (wd_out != nullptr) *wd_out = wd;
    return 0;
  }

  // Watches dir and the folders below it, recording (and when report, announcing) what they
  // hold. Folders that vanish meanwhile are passed over; any other failure is returned.
  int add_tree(const std::string& dir, bool is_root, bool report) {
    // The watch must come before the listing. An entry created in between is then listed, reported
    // by the kernel, or both, and handle recognises the double by the snapshot; in the reverse
    // order it could be missed.
    if (int err = add_watch(dir, is_root); err != 0) return err;
    std::vector<std::string> folders;
    const int listed = list_folder(dir, [&](std::string child, const Meta& meta) {
      const bool known = snapshot.contains(child);
      snapshot[child] = meta;
      if (report && !known) emit(NotifyEvent::created(child));
      if (meta.dir) folders.push_back(std::move(child));
    });
    if (listed != 0) return listed == ENOENT || listed == ENOTDIR ? 0 : listed;
    // Recursion starts only after the listing has closed its directory, so a deep tree does not
    // hold one open directory per level.
    for (const auto& f : folders) {
      const int err = add_tree(f, false, report);
      if (err != 0 && err != ENOENT && err != ENOTDIR) return err;
    }
    return 0;
  }

  // There is no caller to hand a failure to while events are processed, so it goes to the consumer
  // as an error text and the watching continues.
  void add_tree_while_running(const std::string& dir) {
    const int err = add_tree(dir, false, true);
    if (err != 0 && err != ENOENT && err != ENOTDIR) error(os_error(err, dir));
  }

  // ---- events ----

  void handle(const inotify_event& ev) {
    // The kernel has dropped events, so the snapshot may be out of date. The flag delays the
    // rescan until the queue has been read.
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      rescan_needed = true;
      return;
    }
    const auto it = wd_paths.find(ev.wd);
    // Expected for watches already given up: inotify_rm_watch itself queues an IN_IGNORED for a
    // descriptor that the map no longer holds.
    if (it == wd_paths.end()) return;
    if ((ev.mask & IN_IGNORED) != 0) {
      // Gone with its folder, or lost while the folder is still there.
      const std::string dir = it->second;
      wd_paths.erase(it);
      --watches;
      const std::optional<Meta> meta = lstat_meta(dir);
      // A folder that still exists has only lost its watch, and the rescan sets a new one. A
      // deleted subfolder needs nothing more here, as its parent's watch reports the deletion.
      if (ev.wd == root_wd || (meta && meta->dir)) rescan_needed = true;
      return;
    }
    if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
      // For a subfolder the parent's watch tells of the deletion or move; nothing above the root
      // is watched, so the root has to be checked by a rescan.
      if (ev.wd == root_wd) rescan_needed = true;
      return;
    }
    // Without a name the event concerns the watched folder itself, not an entry in it.
    if (ev.len == 0) return;
    // The kernel pads the name with zero bytes up to ev.len, so its true length has to be
    // measured.
    const std::string path = join(it->second, std::string_view(ev.name, ::strnlen(ev.name, ev.len)));

    if ((ev.mask & IN_CREATE) != 0) {
      const std::optional<Meta> meta = lstat_meta(path);
      if (snapshot.contains(path)) {
        // Already announced by the scan of a folder that was new itself.
        if (meta) snapshot[path] = *meta;
        return;
      }
      // Announced even if the entry is already gone again; the event for its disappearance follows
      // separately.
      emit(NotifyEvent::created(path));
      if (!meta) return;
      snapshot[path] = *meta;
      // Entries made before the new folder had its watch raised no event, so the folder is walked
      // and they are announced from there.
      if (meta->dir) add_tree_while_running(path);
    } else if ((ev.mask & IN_MOVED_FROM) != 0) {
      // Inotify watches follow a folder when it is moved, so its descriptors stay valid while
      // their paths do not. Snapshot entries and watches are therefore parked until the new path
      // is known.
      Origin o{ev.cookie, path, take_subtree(snapshot, path), {}};
      for (auto w = wd_paths.begin(); w != wd_paths.end();) {
        if (w->second == path || inside(w->second, path)) {
          o.watches.emplace_back(w->first, w->second.substr(path.size()));
          w = wd_paths.erase(w);
        } else {
          ++w;
        }
      }
      origins.push_back(std::move(o));
    } else if ((ev.mask & IN_MOVED_TO) != 0) {
      take_subtree(snapshot, path);  // whatever the name held is replaced
      auto o = std::find_if(origins.begin(), origins.end(), [&](const Origin& x) { return x.cookie == ev.cookie; });
      if (o != origins.end()) {
        // Moving /r/a to /r/b turns the entry "/r/a/sub/f" into "/r/b" + "/sub/f", and the watch
        // with the rest "/sub" now stands for "/r/b/sub". No folder has to be walked or watched
        // again.
        for (auto& [key, meta] : o->entries) snapshot[path + key.substr(o->path.size())] = meta;
        for (auto& [wd, rest] : o->watches) wd_paths[wd] = path + rest;
        emit(NotifyEvent::renamed(NotifyRenameMode::Both, {o->path, path}));
        origins.erase(o);
        if (auto meta = lstat_meta(path)) snapshot[path] = *meta;
        return;
      }
      // No origin with this cookie is held: the entry came from outside the tree, or its first
      // half was settled by an earlier drain. A folder's contents are unknown then and are walked
      // below.
      emit(NotifyEvent::renamed(NotifyRenameMode::To, {path}));
      const std::optional<Meta> meta = lstat_meta(path);
      if (!meta) return;
      snapshot[path] = *meta;
      if (meta->dir) add_tree_while_running(path);
    } else if ((ev.mask & IN_DELETE) != 0) {
      // Entries still recorded below the path go too, but only the path itself is announced.
      take_subtree(snapshot, path);
      emit(NotifyEvent::removed(path));
    } else if ((ev.mask & IN_MODIFY) != 0) {
      // Keeps the snapshot current, so that a later rescan does not report the same write again.
      if (auto meta = lstat_meta(path)) snapshot[path] = *meta;
      emit(NotifyEvent::data_modified(path));
    } else if ((ev.mask & IN_ATTRIB) != 0) {
      // Only recorded, not announced: a changed timestamp would otherwise look like a rewrite to
      // the next rescan.
      if (auto s = snapshot.find(path); s != snapshot.end()) {
        if (auto meta = lstat_meta(path)) s->second = *meta;
      }
    }
  }

  // Origins whose destination did not come went out of the tree: their watches are dropped.
  void settle_origins() {
    for (auto& o : origins) {
      for (auto& [wd, rest] : o.watches) {
        --watches;
        ::inotify_rm_watch(fd, wd);
      }
      // merge_notifier_events turns this into a deletion, unless a To later in the same batch
      // takes it up as a rename.
      emit(NotifyEvent::renamed(NotifyRenameMode::From, {o.path}));
    }
    origins.clear();
  }

  // Reads until the kernel's queue is empty; with discard, what was queued is dropped and the
  // tree rescanned, as after an overflow.
  void drain(bool discard) {
    // The buffer is read as inotify_event structures, so it needs their alignment.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // EAGAIN is the normal end: the non-blocking descriptor has nothing more to read.
        if (errno != EAGAIN) error(fmt::format("reading inotify events: {}", std::generic_category().message(errno)));
        break;
      }
      if (n == 0) break;
      if (discard) continue;
      for (const char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        handle(*ev);
        // Records vary in length: the fixed header is followed by ev->len bytes of padded name.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    // Must precede the rescan. The kernel may return a parked descriptor again for a folder found
    // under its new path, and settling afterwards would remove that fresh watch.
    settle_origins();
    if (discard) rescan_needed = true;
    if (rescan_needed) rescan();
  }

  // Only collects; rescan needs the complete new tree before it can announce any difference.
  static void scan(const std::string& dir, Snapshot& into) {
    std::vector<std::string> folders;
    list_folder(dir, [&](std::string child, const Meta& meta) {
      into[child] = meta;
      if (meta.dir) folders.push_back(std::move(child));
    });
    for (const auto& f : folders) scan(f, into);
  }

  // Announces the difference between the snapshot and the tree as it is now, then watches
  // exactly the folders that are there.
  void rescan() {
    rescan_needed = false;
    Snapshot fresh;
    const std::optional<Meta> root_meta = lstat_meta(root);
    const bool root_there = root_meta && root_meta->dir;
    if (root_there) scan(root, fresh);
    // In reverse key order a folder's contents are removed before the folder: /r/a/x, then /r/a.
    // The creations below run forward, so parents come first there.
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
      const auto now = fresh.find(it->first);
      // A name that changed between file and folder counts as removed here and as created in the
      // next loop.
      if (now == fresh.end() || now->second.dir != it->second.dir) emit(NotifyEvent::removed(it->first));
    }
    for (const auto& [path, meta] : fresh) {
      const auto was = snapshot.find(path);
      if (was == snapshot.end() || was->second.dir != meta.dir) {
        emit(NotifyEvent::created(path));
      } else if (!meta.dir && (was->second.size != meta.size || was->second.mtime_ns != meta.mtime_ns)) {
        // Size and time are compared for files only, since a folder's own values change whenever
        // its entries do.
        emit(NotifyEvent::data_modified(path));
      }
    }
    snapshot = std::move(fresh);

    // Descriptors confirmed by this pass; the last loop drops all others, which belong to folders
    // that have left the tree.
    std::unordered_set<int> kept;
    auto watch = [&](const std::string& dir, bool is_root) {
      int wd = -1;
      if (int err = add_watch(dir, is_root, &wd); err != 0) {
        if (err != ENOENT && err != ENOTDIR) error(os_error(err, dir));
        return;
      }
      kept.insert(wd);
    };
    if (root_there) {
      watch(root, true);
      for (const auto& [path, meta] : snapshot) {
        if (meta.dir) watch(path, false);
      }
    } else {
      root_wd = -1;
      // kept is still empty in this case, so the loop below gives up all watches.
      error(fmt::format("the watched folder {} is gone", debug_quote(root)));
    }
    for (auto w = wd_paths.begin(); w != wd_paths.end();) {
      if (kept.contains(w->first)) {
        ++w;
      } else {
        ::inotify_rm_watch(fd, w->first);
        --watches;
        w = wd_paths.erase(w);
      }
    }
  }

  // ---- release ----

  // Hands out, in arrival order, the events whose paths have all been quiet for the debounce
  // time, and the errors gathered so far.
  void release() {
    std::vector<NotifyEvent> ready;
    std::vector<std::string> failures;
    {
      std::lock_guard lock(queue_mutex);
      failures.swap(errors);
      const auto now = clock->now();
      std::deque<NotifyEvent> kept;
      for (auto& e : queue) {
        // The quiet time belongs to the path, not the event, so a later event on a path also holds
        // back the earlier ones, and a rename waits for both its paths.
        const bool settled = std::all_of(e.paths.begin(), e.paths.end(), [&](const fs::path& p) {
          auto it = seen.find(p.native());
          return it == seen.end() || now - it->second.at >= options.debounce;
        });
        if (settled) {
          ready.push_back(std::move(e));
        } else {
          kept.push_back(std::move(e));
        }
      }
      queue.swap(kept);
      if (queue.empty()) {
        seen.clear();
      } else {
        std::unordered_set<std::string> waiting;
        for (const auto& e : queue) {
          for (const auto& p : e.paths) waiting.insert(p.native());
        }
        // Without this, the entry of a released event would keep content_pending set, and emit
        // would swallow the next write to that path.
        std::erase_if(seen, [&](const auto& kv) { return !waiting.contains(kv.first); });
      }
    }
    // Sent after queue_mutex is released. Errors skip the debounce and travel as alternative 1,
    // events as alternative 0, the indexes watch_folder tells them apart by.
    if (!failures.empty()) out.try_send(NotifierBatch(std::in_place_index<1>, std::move(failures)));
    if (!ready.empty()) out.try_send(NotifierBatch(std::in_place_index<0>, std::move(ready)));
  }
};

namespace {

asio::awaitable<void> read_events(std::shared_ptr<DebouncedNotifier::State> st) {
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, st->fd);
  // The descriptor only waits; the state owns the file descriptor and closes it.
  struct Borrowed {
    asio::posix::stream_descriptor& sd;
    ~Borrowed() { sd.release(); }
  } borrowed{sd};
  for (;;) {
    boost::system::error_code ec;
    // Waits for readability only and leaves the reading to drain, because handling an event may
    // walk whole folders.
    co_await sd.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      st->error(fmt::format("waiting for inotify events: {}", ec.message()));
      co_return;
    }
    // The job holds its own reference to the state, so an abort of this coroutine does not pull it
    // away from a running drain.
    auto job = [st] {
      std::lock_guard lock(st->tree_mutex);
      st->drain(false);
    };
    // The next wait begins only after the drain; before that the descriptor would still be
    // readable and start one job after another.
    co_await spawn_blocking(std::move(job));
  }
}

asio::awaitable<void> tick(std::shared_ptr<DebouncedNotifier::State> st) {
  for (;;) {
    // The tick sets how late a settled event may go out: with a debounce of 500 ms and a tick of
    // 100 ms, an event at 0 leaves at about 500 to 600 ms.
    co_await st->clock->sleep(st->options.tick);
    st->release();
  }
}

}  // namespace

DebouncedNotifier::DebouncedNotifier(std::shared_ptr<State> state) : state_(std::move(state)) {}

DebouncedNotifier::~DebouncedNotifier() {
  // Both coroutines hold the state, so they must be stopped here; otherwise the ticker would keep
  // it, its watches and the descriptor alive.
  reader_.abort();
  ticker_.abort();
}

asio::awaitable<Result<std::unique_ptr<DebouncedNotifier>>> DebouncedNotifier::start(fs::path root, Sender<NotifierBatch> out,
                                                                                     NotifierOptions options) {
  auto st = std::make_shared<State>();
  // Recorded paths are the root plus "/name", so the root needs one fixed spelling: "/a/./b/"
  // becomes "/a/b", while "/" keeps its slash.
  st->root = root.lexically_normal().native();
  while (st->root.size() > 1 && st->root.back() == '/') st->root.pop_back();
  st->out = std::move(out);
  // Has to be read before the next line moves options away.
  st->clock = options.clock ? options.clock : system_async_clock();
  st->options = std::move(options);
  auto setup = [st]() -> std::optional<AppError> {
    std::lock_guard lock(st->tree_mutex);
    // Non-blocking mode is essential: drain reads until EAGAIN and would otherwise hang in read
    // while holding tree_mutex. IN_CLOEXEC keeps the descriptor out of programs started by this
    // process.
    st->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (st->fd < 0) return AppError(ErrorKind::NotifyError, os_error(errno, st->root));
    // With report off, what the tree already holds is recorded but not announced.
    if (int err = st->add_tree(st->root, true, false); err != 0) {
      ::close(st->fd);
      // Keeps the destructor of State from closing the same descriptor number a second time.
      st->fd = -1;
      st->wd_paths.clear();
      st->snapshot.clear();
      return AppError(ErrorKind::NotifyError, os_error(err, st->root));
    }
    return std::nullopt;
  };
  std::optional<AppError> failed = co_await spawn_blocking(std::move(setup));
  if (failed) co_return fail(std::move(*failed));
  const auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<DebouncedNotifier> n(new DebouncedNotifier(st));
  // Changes since the walk are not lost, as they wait in the kernel's queue for the first read.
  // Without the automatic reader only flush and overflow read it, while the ticker runs in either
  // case.
  if (st->options.read_automatically) n->reader_ = spawn(ex, read_events(st));
  n->ticker_ = spawn(ex, tick(st));
  co_return n;
}

// Returns once the kernel's queue has been read into the pending queue; the events still have to
// pass the debounce and a tick before they are sent.
asio::awaitable<void> DebouncedNotifier::flush() {
  auto job = [st = state_] {
    std::lock_guard lock(st->tree_mutex);
    st->drain(false);
  };
  co_await spawn_blocking(std::move(job));
}

// Drives the path of a real overflow: changes come out as the differences found by the rescan, so
// a file created and deleted since the last drain leaves no trace.
asio::awaitable<void> DebouncedNotifier::overflow() {
  auto job = [st = state_] {
    std::lock_guard lock(st->tree_mutex);
    st->drain(true);
  };
  co_await spawn_blocking(std::move(job));
}

std::size_t DebouncedNotifier::watch_count() const { return state_->watches.load(); }

}  // namespace qv
