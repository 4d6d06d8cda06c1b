// The mount's view of the process-wide file-system layer: paths go through the layer's
// The mount's view of the process-wide file-system layer: paths go through the layer's
// lookups, listings and operations, writes through the layer's write (which marks the file
// for upload); reads and flushes of open files through the entry's own. The times a local disk
// moves and a provider may not (a folder's when its children change, the change time of chmod,
// chown, rename and writes) are kept in the file-property store.
#include "fuse/fs_mount_fs.h"

#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "fs/fs_ops.h"
#include "fs/space.h"
#include "store/core_registries.h"
#include "store/file_properties.h"
#include "transfers/transfers.h"

namespace qv {

namespace {

bool entry_deleted(const Entry& entry) { return entry.cells().deleted.get(); }

// How long a folder found by path serves the lookups of its children: the kernel keeps what
// it was told for as long (the mount's entry and attribute timeouts).
constexpr std::int64_t kHeldFolderSecs = 4;
// Beyond this many held folders the expired ones go, and all of them if none has expired.
constexpr std::size_t kMaxHeldFolders = 4096;

// Folders found by path, held for a few seconds so that the next lookup, stat or create of a
// child starts from the folder instead of walking down from the account's root again. Held
// only where the provider's ids are paths (the local-folder provider's are its absolute local
// paths): such an entry resolves its children where a walk of the same path would, so a
// folder renamed or replaced outside the service is seen at once. An entry whose id, place or
// existence changed inside the service is no longer used; renames and deletes through the
// mount drop what they touch.
class HeldFolders {
 public:
  static bool may_hold(const Entry& folder) {
    return entry_is_dir(folder) && !entry_deleted(folder) && entry_api(folder)->is_local() &&
           entry_source_api(folder)->is_local();
  }

  EntryHandle get(const std::string& path, std::int64_t now) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(path);
    if (it == held_.end()) return nullptr;
    const Held& h = it->second;
    if (now < h.since || now >= h.since + kHeldFolderSecs || entry_deleted(*h.entry) ||
        entry_id(*h.entry) != h.id || entry_full_path(*h.entry) != path) {
      held_.erase(it);
      return nullptr;
    }
    return h.entry;
  }

  void hold(const std::string& path, const EntryHandle& folder, std::int64_t now) {
    if (!folder || !may_hold(*folder)) return;
    std::lock_guard lock(mutex_);
    if (held_.size() >= kMaxHeldFolders) {
      std::erase_if(held_, [now](const auto& item) { return now >= item.second.since + kHeldFolderSecs; });
      if (held_.size() >= kMaxHeldFolders) held_.clear();
    }
    held_.insert_or_assign(path, Held{folder, entry_id(*folder), now});
  }

  // The folder at path and every folder below it.
  void drop(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = held_.lower_bound(path); it != held_.end() && it->first.starts_with(path);) {
      const std::string_view rest = std::string_view(it->first).substr(path.size());
      if (rest.empty() || rest.front() == '/' || path == "/") {
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Held {
    EntryHandle entry;
    std::string id;
    std::int64_t since = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Held, std::less<>> held_;
};

class FsLayerMountFs final : public MountFs {
 public:
  FsLayerMountFs(VirtualFs& fs, FilePropertiesManager& properties, std::function<std::int64_t()> now_secs)
      : fs_(fs), properties_(properties), now_secs_(std::move(now_secs)) {}

  Task<StatSource> stat_path(std::string path) override {
    Result<EntryHandle> entry = co_await find(path);
    if (!entry) co_return fail(entry.error());
    co_return source_of(*entry);
  }
  Task<std::uint64_t> open_path(std::string path, std::uint32_t flags, Requester who) override {
    auto opened = co_await qv::open_path(std::move(who), fs_, path, flags);
    if (!opened) co_return fail(opened.error());
    co_return opened->first;
  }
  Task<std::uint64_t> create_file(std::string path, Requester who) override {
    const std::optional<std::string> parent = path_parent(path);
    EntryHandle held = parent ? held_.get(*parent, now_secs_()) : nullptr;
    // Not a conditional expression around the co_awaits: GCC 12 destroys its result twice.
    Result<std::uint64_t> fh;
    if (held) {
      fh = co_await create_file_in(std::move(who), fs_, held, path, kOpenWriteCreate);
    } else {
      fh = co_await qv::create_file(std::move(who), fs_, path, kOpenWriteCreate);
    }
    if (!fh) co_return fh;
    Result<OpenFileHandle> opened = find_entry_by_fh(fs_, *fh);
    EntryHandle folder;
    if (opened) folder = entry_parent(*opened->entry);
    if (parent && !held) held_.hold(*parent, folder, now_secs_());
    co_await children_changed(path, std::move(folder));
    co_return fh;
  }
  Task<void> mkdir(std::string path, Requester who) override {
    Result<EntryHandle> made = co_await qv::mkdir(std::move(who), fs_, path, true);
    if (!made) co_return fail(made.error());
    held_.drop(path);
    held_.hold(path, *made, now_secs_());
    co_await children_changed(path, entry_parent(**made));
    co_return Result<void>{};
  }
  Task<StatSource> stat_fh(std::uint64_t fh) override {
    Result<OpenFileHandle> h = find_entry_by_fh(fs_, fh);
    if (!h) co_return fail(h.error());
    co_return source_of(h->entry);
  }
  Task<Bytes> read(std::uint64_t fh, std::uint64_t offset, std::uint64_t length) override {
    Result<OpenFileHandle> h = find_entry_by_fh(fs_, fh);
    if (!h) co_return fail(h.error());
    co_return co_await entry_read(h->entry, fh, offset, length, std::nullopt, 1);
  }
  EntryReadNow read_now(std::uint64_t fh, std::uint64_t offset, std::uint64_t length) override {
    Result<OpenFileHandle> h = find_entry_by_fh(fs_, fh);
    if (!h) return EntryReadNow{fail(h.error()), {}};
    return entry_read_now(h->entry, fh, offset, length, std::nullopt, 1);
  }
  Task<std::uint64_t> write(std::uint64_t fh, std::uint64_t offset, Bytes data) override {
    Result<std::uint64_t> written = co_await fs_write(fs_, fh, offset, std::move(data));
    if (written) {
      if (Result<OpenFileHandle> h = find_entry_by_fh(fs_, fh)) content_changed(fh, h->entry);
    }
    co_return written;
  }
  Task<void> set_size(std::uint64_t fh, std::uint64_t size) override {
    Result<OpenFileHandle> h = find_entry_by_fh(fs_, fh);
    if (!h) co_return fail(h.error());
    const bool resized = entry_size(*h->entry) != size;
    Result<void> set = co_await set_file_size(fs_, fh, size, 0);
    if (set && resized) content_changed(fh, h->entry);
    co_return set;
  }
  Task<void> flush(std::uint64_t fh) override {
    Result<OpenFileHandle> h = find_entry_by_fh(fs_, fh);
    if (!h) co_return fail(h.error());
    Result<bool> written = co_await entry_flush(h->entry, fh);
    if (!written) co_return fail(written.error());
    // Content of a deleted file goes with it: nothing is uploaded.
    if (*written && !entry_deleted(*h->entry)) {
      if (auto queued = co_await queue_upload_task(h->requester, h->entry, false); !queued) {
        // Still written: the next flush or close queues it again.
        h->entry->cells().write_state.set(1);
        co_return fail(queued.error());
      }
    }
    co_return Result<void>{};
  }
  Task<void> close(std::uint64_t fh) override {
    {
      std::lock_guard lock(changed_mutex_);
      changed_.erase(fh);
    }
    Result<bool> closed = co_await close_file(fs_, fh, 0, true);
    if (!closed) co_return fail(closed.error());
    co_return Result<void>{};
  }
  Task<std::vector<MountDirChild>> list_dir(std::string path, bool check_expires) override {
    auto children = co_await open_dir(Requester{}, fs_, path, false, check_expires, false);
    if (!children) co_return fail(children.error());
    std::vector<MountDirChild> out;
    out.reserve(children->size());
    for (const EntryHandle& child : *children) out.push_back({entry_name(*child), source_of(child)});
    co_return out;
  }
  Task<void> rename(std::string from, std::string to, Requester who) override {
    // An open file is renamed through its handle, so the entry every open handle holds is the
    // one that moves (a lookup by path may give another object for the same file).
    const std::vector<std::uint64_t> open = fs_.fh_table->open_handles_of_path(from);
    // Not a conditional expression around the co_awaits: GCC 12 destroys its result twice.
    Result<void> renamed;
    if (!open.empty()) {
      renamed = co_await rename_by_handle(fs_, open.front(), to);
    } else {
      renamed = co_await rename_path(std::move(who), fs_, from, to, true);
    }
    if (renamed) co_await moved(from, to);
    co_return renamed;
  }
  Task<void> replace(std::string from, std::string to, Requester who) override {
    Result<void> replaced = co_await move_over_existing(std::move(who), fs_, to, from, to, true);
    if (replaced) co_await moved(from, to);
    co_return replaced;
  }
  Task<void> remove(std::string path, Requester who) override {
    Result<EntryHandle> entry = co_await find_by_path(fs_, path, false, false);
    if (!entry) co_return fail(entry.error());
    held_.drop(path);
    Result<void> removed = co_await delete_entry(std::move(who), fs_, *entry, false, true, false);
    if (removed) co_await children_changed(path, entry_parent(**entry));
    co_return removed;
  }
  Task<SpaceInfo> space(std::string folder) override {
    co_return co_await get_space_info_cached(fs_, std::nullopt, folder, false);
  }
  Task<void> set_properties(std::string path, FilePermissions changes) override {
    Result<EntryHandle> entry = co_await find_by_path(fs_, path, false, false);
    if (!entry) co_return fail(entry.error());
    update_stored(**entry, [&](FilePermissions& stored) {
      if (changes.mode) stored.mode = changes.mode;
      if (changes.uid) stored.uid = changes.uid;
      if (changes.gid) stored.gid = changes.gid;
      if (changes.atime) stored.atime = changes.atime;
      if (changes.mtime) stored.mtime = changes.mtime;
      stored.ctime = now_secs_();
    });
    co_return Result<void>{};
  }

 private:
  StatSource source_of(const EntryHandle& entry) {
    const EntryAttr attr = entry_attr_snapshot(*entry);
    const bool is_dir = entry_is_dir(*entry);
    // A folder shows no size, and a local one would cost a stat to find its size.
    return StatSource{is_dir, is_dir ? 0 : entry_size(*entry), attr.access_time, attr.write_time,
                      properties_.get_file_permissions(entry_key(*entry)), entry_deleted(*entry)};
  }

  template <class F>
  void update_stored(const Entry& entry, F&& change) {
    const EntryKey key = entry_key(entry);
    const FilePermissions before = properties_.get_file_permissions(key).value_or(FilePermissions{});
    FilePermissions stored = before;
    change(stored);
    // Many creates in one folder within a second store the same times: no write for those.
    if (stored != before) properties_.set_file_permissions(key, stored);
  }

  // A name was added to or taken from the folder of path (the folder's entry when the caller
  // has it): its modification and change times.
  boost::asio::awaitable<void> children_changed(const std::string& path, EntryHandle folder = nullptr) {
    if (!folder) {
      const std::optional<std::string> parent = path_parent(path);
      if (!parent) co_return;
      Result<EntryHandle> found = co_await find_by_path(fs_, *parent, false, false);
      if (!found) co_return;
      folder = std::move(*found);
    }
    const std::int64_t now = now_secs_();
    update_stored(*folder, [now](FilePermissions& stored) {
      stored.mtime = now;
      stored.ctime = now;
    });
  }

  // The entry at path: from its folder when that is held, else found from the root (and its
  // folder held for the next one). A path whose folder is gone is not found either way.
  ApiTask<EntryHandle> find(const std::string& path) {
    const std::optional<std::string> parent = path_parent(path);
    const std::optional<std::string> name = path_name(path);
    EntryHandle folder = parent && name ? held_.get(*parent, now_secs_()) : nullptr;
    // Not a conditional expression around the co_awaits: GCC 12 destroys its result twice.
    Result<EntryHandle> found;
    if (folder) {
      found = co_await find_child(fs_, std::move(folder), *parent, *name, true);
    } else {
      found = co_await find_by_path(fs_, path, false, true);
    }
    if (found && entry_is_dir(**found)) held_.hold(path, *found, now_secs_());
    co_return found;
  }

  // Both folders, and the change time of the item that moved.
  boost::asio::awaitable<void> moved(const std::string& from, const std::string& to) {
    held_.drop(from);
    held_.drop(to);
    co_await children_changed(from);
    if (path_parent(from) != path_parent(to)) co_await children_changed(to);
    Result<EntryHandle> item = co_await find_by_path(fs_, to, false, false);
    if (!item) co_return;
    const std::int64_t now = now_secs_();
    update_stored(**item, [now](FilePermissions& stored) { stored.ctime = now; });
  }

  // Written or resized through the handle: the content's time moves (and with it the change
  // time). The first change of each open also drops a modification time set before through
  // the mount (utimens), which would hide the new one.
  void content_changed(std::uint64_t fh, const EntryHandle& entry) {
    attr_touch_time(entry->cells().attrib);
    {
      std::lock_guard lock(changed_mutex_);
      if (!changed_.insert(fh).second) return;
    }
    const EntryKey key = entry_key(*entry);
    std::optional<FilePermissions> stored = properties_.get_file_permissions(key);
    if (!stored || !stored->mtime) return;
    stored->mtime.reset();
    stored->ctime = now_secs_();
    properties_.set_file_permissions(key, *stored);
  }

  VirtualFs& fs_;
  FilePropertiesManager& properties_;
  std::function<std::int64_t()> now_secs_;
  HeldFolders held_;
  std::mutex changed_mutex_;
  // Open handles whose content changed since they were opened.
  std::set<std::uint64_t> changed_;
};

}  // namespace

FileChange mount_change_of(const FsChangeEvent& event) {
  using K = FileChange::Kind;
  switch (event.kind) {
    case FsChangeEvent::Kind::Created: return {K::Created, event.path, {}, event.is_dir};
    case FsChangeEvent::Kind::Deleted: return {K::Removed, event.path, {}, event.is_dir};
    case FsChangeEvent::Kind::Renamed: break;
  }
  return {K::Renamed, event.path, event.new_path, event.is_dir};
}

std::shared_ptr<MountFs> make_fs_layer_mount_fs(VirtualFs& fs) {
  return make_fs_layer_mount_fs(fs, FILE_PROPERTIES_DB(),
                                [] { return static_cast<std::int64_t>(std::time(nullptr)); });
}

std::shared_ptr<MountFs> make_fs_layer_mount_fs(VirtualFs& fs, FilePropertiesManager& properties,
                                                std::function<std::int64_t()> now_secs) {
  return std::make_shared<FsLayerMountFs>(fs, properties, std::move(now_secs));
}

}  // namespace qv
