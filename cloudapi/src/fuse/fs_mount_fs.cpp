// The mount's view of the process-wide file-system layer: paths go through the layer's
// lookups, listings and operations, writes through the layer's write (which marks the file
// for upload); reads and flushes of open files through the entry's own.
#include "fuse/fs_mount_fs.h"

#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "fs/fs_ops.h"
#include "fs/space.h"
#include "store/core_registries.h"
#include "store/file_properties.h"
#include "transfers/transfers.h"

namespace qv {

namespace {

StatSource source_of(const EntryHandle& entry) {
  const EntryAttr attr = entry_attr_snapshot(*entry);
  return StatSource{entry_is_dir(*entry), entry_size(*entry), attr.access_time, attr.write_time,
                    FILE_PROPERTIES_DB().get_file_permissions(entry_key(*entry))};
}

class FsLayerMountFs final : public MountFs {
 public:
  explicit FsLayerMountFs(VirtualFs& fs) : fs_(fs) {}

  Task<StatSource> stat_path(std::string path) override {
    Result<EntryHandle> entry = co_await find_by_path(fs_, path, false, true);
    if (!entry) co_return fail(entry.error());
    co_return source_of(*entry);
  }
  Task<std::uint64_t> open_path(std::string path, std::uint32_t flags, Requester who) override {
    auto opened = co_await qv::open_path(std::move(who), fs_, path, flags);
    if (!opened) co_return fail(opened.error());
    co_return opened->first;
  }
  Task<std::uint64_t> create_file(std::string path, Requester who) override {
    co_return co_await qv::create_file(std::move(who), fs_, path, kOpenWriteCreate);
  }
  Task<void> mkdir(std::string path, Requester who) override {
    Result<EntryHandle> made = co_await qv::mkdir(std::move(who), fs_, path, true);
    if (!made) co_return fail(made.error());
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
    co_return co_await entry_read(h->entry, fh, offset, length, std::nullopt, 0);
  }
  EntryReadNow read_now(std::uint64_t fh, std::uint64_t offset, std::uint64_t length) override {
    Result<OpenFileHandle> h = find_entry_by_fh(fs_, fh);
    if (!h) return EntryReadNow{fail(h.error()), {}};
    return entry_read_now(h->entry, fh, offset, length, std::nullopt, 0);
  }
  Task<std::uint64_t> write(std::uint64_t fh, std::uint64_t offset, Bytes data) override {
    co_return co_await fs_write(fs_, fh, offset, std::move(data));
  }
  Task<void> set_size(std::uint64_t fh, std::uint64_t size) override {
    co_return co_await set_file_size(fs_, fh, size, 0);
  }
  Task<void> flush(std::uint64_t fh) override {
    Result<OpenFileHandle> h = find_entry_by_fh(fs_, fh);
    if (!h) co_return fail(h.error());
    Result<bool> written = co_await entry_flush(h->entry, fh);
    if (!written) co_return fail(written.error());
    if (*written) {
      if (auto queued = co_await queue_upload_task(h->requester, h->entry, false); !queued) {
        // Still written: the next flush or close queues it again.
        h->entry->cells().write_state.set(1);
        co_return fail(queued.error());
      }
    }
    co_return Result<void>{};
  }
  Task<void> close(std::uint64_t fh) override {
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
    if (!open.empty()) co_return co_await rename_by_handle(fs_, open.front(), to);
    co_return co_await rename_path(std::move(who), fs_, from, to, true);
  }
  Task<void> replace(std::string from, std::string to, Requester who) override {
    co_return co_await move_over_existing(std::move(who), fs_, to, from, to, true);
  }
  Task<void> remove(std::string path, Requester who) override {
    Result<EntryHandle> entry = co_await find_by_path(fs_, path, false, false);
    if (!entry) co_return fail(entry.error());
    co_return co_await delete_entry(std::move(who), fs_, *entry, false, true, false);
  }
  Task<SpaceInfo> space(std::string folder) override {
    co_return co_await get_space_info_cached(fs_, std::nullopt, folder, false);
  }
  Task<void> set_properties(std::string path, FilePermissions changes) override {
    Result<EntryHandle> entry = co_await find_by_path(fs_, path, false, false);
    if (!entry) co_return fail(entry.error());
    const EntryKey key = entry_key(**entry);
    FilePermissions stored = FILE_PROPERTIES_DB().get_file_permissions(key).value_or(FilePermissions{});
    if (changes.mode) stored.mode = changes.mode;
    if (changes.uid) stored.uid = changes.uid;
    if (changes.gid) stored.gid = changes.gid;
    if (changes.atime) stored.atime = changes.atime;
    if (changes.mtime) stored.mtime = changes.mtime;
    FILE_PROPERTIES_DB().set_file_permissions(key, stored);
    co_return Result<void>{};
  }

 private:
  VirtualFs& fs_;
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
  return std::make_shared<FsLayerMountFs>(fs);
}

}  // namespace qv
