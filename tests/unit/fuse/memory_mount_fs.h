// A file-system view held in memory, for driving a real FUSE mount in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fuse/mount_fs.h"

namespace qv::test {

// Keeps a whole file tree in one flat map from absolute path to node, and a second map from handle
// number to the same shared nodes. Path operations look up the first map, and handle operations
// such as read, write and set_size go through the second, so a handle from open_path or
// create_file stays usable after its path is renamed or removed. One mutex guards both maps, the
// counters and the failure switches. Each coroutine that takes it finishes without a co_await
// while holding it, which a blocking mutex needs because a coroutine may resume on another thread.
class MemoryMountFs : public MountFs {
 public:
  struct Node {
    bool is_dir = false;
    Bytes data;
    FilePermissions stored;
  };

  // The root must exist from the start: create_file looks up the parent directory, and for a
  // top-level file that is "/".
  MemoryMountFs() { nodes_["/"] = std::make_shared<Node>(Node{true, {}, {}}); }

  // Test access.
  void put_file(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    // A new node replaces one already at this path, so handles opened earlier keep reading the old
    // content.
    nodes_[path] = std::make_shared<Node>(Node{false, Bytes(content.begin(), content.end()), {}});
  }
  std::optional<std::string> content(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(path);
    // A missing path and a directory both give nullopt, while an empty file gives an empty string.
    if (it == nodes_.end() || it->second->is_dir) return std::nullopt;
    return std::string(it->second->data.begin(), it->second->data.end());
  }
  bool exists(const std::string& path) {
    std::lock_guard lock(mutex_);
    return nodes_.contains(path);
  }
  std::size_t open_handles() {
    std::lock_guard lock(mutex_);
    return handles_.size();
  }
  // Waits until no more than n handles are open; false when that does not happen in time.
  bool wait_open_handles(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The wait gives up mutex_ while it sleeps, which lets close() take it, erase the handle and
    // wake this thread.
    return handles_cv_.wait_for(lock, limit, [&] { return handles_.size() <= n; });
  }
  // Runs at the start of every create, before the file exists (a test can hold a create there).
  void before_create(std::function<void()> step) {
    std::lock_guard lock(mutex_);
    // The step stays installed for later creates too, until another one, or an empty function,
    // replaces it.
    before_create_ = std::move(step);
  }
  std::size_t flushes() {
    std::lock_guard lock(mutex_);
    return flushes_;
  }
  void fail_flushes(bool fail) {
    std::lock_guard lock(mutex_);
    fail_flushes_ = fail;
  }
  void fail_space(bool fail) {
    std::lock_guard lock(mutex_);
    fail_space_ = fail;
  }

  Task<StatSource> stat_path(std::string path) override {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) co_return fail(ErrorKind::NotFound, path);
    co_return info(*it->second);
  }
  Task<std::uint64_t> open_path(std::string path, std::uint32_t, Requester) override {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) co_return fail(ErrorKind::NotFound, path);
    // Counting up before use makes the first handle 1, so 0 is never handed out, and a closed
    // handle's number is not used again.
    handles_[++last_fh_] = it->second;
    co_return last_fh_;
  }
  Task<std::uint64_t> create_file(std::string path, Requester) override {
    std::function<void()> step;
    {
      std::lock_guard lock(mutex_);
      // The step is copied under the lock but run after it is released, so a step that blocks
      // holds up only its own create and may itself call methods that lock mutex_.
      step = before_create_;
    }
    if (step) step();
    std::lock_guard lock(mutex_);
    // Existence is checked after the step has run, so a file that appears while the create is held
    // there makes it fail with AlreadyExists.
    if (nodes_.contains(path)) co_return fail(ErrorKind::AlreadyExists, path);
    if (!parent_is_dir_locked(path)) co_return fail(ErrorKind::NotFound, path);
    auto node = std::make_shared<Node>();
    nodes_[path] = node;
    handles_[++last_fh_] = node;
    co_return last_fh_;
  }
  Task<void> mkdir(std::string path, Requester) override {
    std::lock_guard lock(mutex_);
    if (nodes_.contains(path)) co_return fail(ErrorKind::AlreadyExists, path);
    nodes_[path] = std::make_shared<Node>(Node{true, {}, {}});
    co_return Result<void>{};
  }
  Task<StatSource> stat_fh(std::uint64_t fh) override {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(fh);
    if (it == handles_.end()) co_return fail(ErrorKind::NotFound, "fh");
    co_return info(*it->second);
  }
  Task<Bytes> read(std::uint64_t fh, std::uint64_t offset, std::uint64_t length) override {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(fh);
    if (it == handles_.end()) co_return fail(ErrorKind::NotFound, "fh");
    const Bytes& d = it->second->data;
    // Reading at or past the end gives an empty result, not an error. The check also keeps the
    // subtraction below from wrapping around. For a 5-byte file, offset 3 and length 4096 give
    // min(4096, 2), so 2 bytes.
    if (offset >= d.size()) co_return Bytes{};
    const std::uint64_t n = std::min<std::uint64_t>(length, d.size() - offset);
    co_return Bytes(d.begin() + static_cast<long>(offset), d.begin() + static_cast<long>(offset + n));
  }
  Task<std::uint64_t> write(std::uint64_t fh, std::uint64_t offset, Bytes data) override {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(fh);
    if (it == handles_.end()) co_return fail(ErrorKind::NotFound, "fh");
    Bytes& d = it->second->data;
    // The file only ever grows here, and a gap before the offset is filled with zeros. Writing 2
    // bytes at offset 8 of a 5-byte file makes it 10 bytes long, with bytes 5 to 7 zero, while a
    // write inside the file keeps its tail.
    if (d.size() < offset + data.size()) d.resize(offset + data.size());
    std::copy(data.begin(), data.end(), d.begin() + static_cast<long>(offset));
    co_return data.size();
  }
  Task<void> set_size(std::uint64_t fh, std::uint64_t size) override {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(fh);
    if (it == handles_.end()) co_return fail(ErrorKind::NotFound, "fh");
    it->second->data.resize(size);
    co_return Result<void>{};
  }
  Task<void> flush(std::uint64_t fh) override {
    std::lock_guard lock(mutex_);
    if (!handles_.contains(fh)) co_return fail(ErrorKind::NotFound, "fh");
    // Counted before the failure switch is looked at, so flushes() includes the flushes made to
    // fail, but not those on an unknown handle.
    ++flushes_;
    if (fail_flushes_) co_return fail(ErrorKind::GeneralFailure, "provider flush failed");
    co_return Result<void>{};
  }
  Task<void> close(std::uint64_t fh) override {
    std::lock_guard lock(mutex_);
    // Closing an unknown handle succeeds as well, since erasing a missing key does nothing.
    handles_.erase(fh);
    handles_cv_.notify_all();
    co_return Result<void>{};
  }
  Task<std::vector<MountDirChild>> list_dir(std::string path, bool) override {
    std::lock_guard lock(mutex_);
    std::vector<MountDirChild> out;
    // The root already ends in a slash, so adding another would give "//" and match nothing.
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (const auto& [p, node] : nodes_) {
      // Keeps direct children only. For "/a" the prefix is "/a/": "/a/b" is listed, "/a/b/c" has a
      // further slash and is left out, and "/ab" does not match. The size check drops "/" itself
      // when the root is listed. A path that does not exist gives an empty list.
      if (p.size() > prefix.size() && p.starts_with(prefix) &&
          p.find('/', prefix.size()) == std::string::npos) {
        out.push_back({p.substr(prefix.size()), info(*node)});
      }
    }
    co_return out;
  }
  Task<void> rename(std::string from, std::string to, Requester) override {
    std::lock_guard lock(mutex_);
    if (!nodes_.contains(from)) co_return fail(ErrorKind::NotFound, from);
    if (nodes_.contains(to)) co_return fail(ErrorKind::AlreadyExists, to);
    // Renamed entries are gathered apart and merged after the loop, so the loop cannot meet a new
    // key and move it a second time.
    std::map<std::string, std::shared_ptr<Node>> moved;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      // The added slash keeps siblings with a longer name out of the move. Renaming "/a" to "/b"
      // turns "/a/x" into "/b/x" but leaves "/ab" alone.
      if (it->first == from || it->first.starts_with(from + "/")) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    nodes_.merge(moved);
    co_return Result<void>{};
  }
  // Keeps the old destination aside until the move is done, as the file-system layer does.
  Task<void> replace(std::string from, std::string to, Requester who) override {
    const std::string aside = to + ".aside";
    // Each step locks mutex_ by itself, so it must not be held here: it is not recursive. Other
    // calls can therefore run between the steps. A missing destination ends the replace with
    // NotFound before anything has moved.
    if (Result<void> r = co_await rename(to, aside, who); !r) co_return r;
    if (Result<void> r = co_await rename(from, to, who); !r) {
      (void)co_await rename(aside, to, who);
      // The old destination has been put back by now, and the caller gets the error of the move,
      // not the result of putting it back.
      co_return r;
    }
    co_return co_await remove(aside, who);
  }
  Task<void> remove(std::string path, Requester) override {
    std::lock_guard lock(mutex_);
    if (nodes_.erase(path) == 0) co_return fail(ErrorKind::NotFound, path);
    co_return Result<void>{};
  }
  Task<SpaceInfo> space(std::string) override {
    std::lock_guard lock(mutex_);
    if (fail_space_) co_return fail(ErrorKind::NotFound, "no volume");
    co_return SpaceInfo{1 << 30, 0, 1 << 20};
  }
  Task<void> set_properties(std::string path, FilePermissions changes) override {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) co_return fail(ErrorKind::NotFound, path);
    FilePermissions& s = it->second->stored;
    // Only the fields present in changes are written, so setting the mode alone keeps an earlier
    // owner or time.
    if (changes.mode) s.mode = changes.mode;
    if (changes.uid) s.uid = changes.uid;
    if (changes.gid) s.gid = changes.gid;
    if (changes.atime) s.atime = changes.atime;
    if (changes.mtime) s.mtime = changes.mtime;
    co_return Result<void>{};
  }

 private:
  static StatSource info(const Node& n) {
    // A node that never had properties set reports nullopt, which tells it apart from one with
    // stored values.
    return StatSource{n.is_dir, n.data.size(), FileTime{0}, FileTime{0},
                      n.stored.empty() ? std::nullopt : std::optional(n.stored)};
  }
  // The caller must hold mutex_. For "/a/b.txt" the last slash is at 2, giving "/a"; for "/x" it
  // is at 0, where the substring would be empty, so "/" is used.
  bool parent_is_dir_locked(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    auto it = nodes_.find(parent);
    return it != nodes_.end() && it->second->is_dir;
  }

  std::mutex mutex_;
  std::condition_variable handles_cv_;
  std::function<void()> before_create_;
  std::map<std::string, std::shared_ptr<Node>> nodes_;
  std::map<std::uint64_t, std::shared_ptr<Node>> handles_;
  std::uint64_t last_fh_ = 0;
  std::size_t flushes_ = 0;
  bool fail_flushes_ = false;
  bool fail_space_ = false;
};

}  // namespace qv::test
