// The remote-behaving folder provider. Every file-system call runs on the blocking pool; the
// only change of a stored file's content is the rename of a complete partial file over it.
#include "support/remote_folder_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/localfs/localfs_io.h"
#include "entry/entry.h"
#include "support/remote_upload.h"

namespace qv::test {

namespace {

namespace asio = boost::asio;
using localfs_io::blocking;

// The kinds the layer tells apart; other failures stay I/O errors.
AppError os_error(int e, const std::string& what) {
  switch (e) {
    case ENOENT: return AppError(ErrorKind::NotFound, fmt::format("{} not found", what));
    case EEXIST: return AppError(ErrorKind::AlreadyExists, fmt::format("{} already exists", what));
    case ENOTEMPTY: return AppError(ErrorKind::DirectoryNotEmpty, fmt::format("{} is not empty", what));
    case ENOTDIR: return AppError(ErrorKind::NotADirectory, fmt::format("{} is not a folder", what));
    case EISDIR: return AppError(ErrorKind::IsADirectory, fmt::format("{} is a folder", what));
    default: return AppError::io(e, what);
  }
}
// Errors of localfs_io that carry an errno are sorted again by os_error, so ENOENT becomes
// NotFound and the text names the id instead of the local path. Errors of another kind, or without
// an errno, pass unchanged.
AppError mapped(const AppError& e, const std::string& what) {
  return e.kind() == ErrorKind::Io && e.os_code() != 0 ? os_error(e.os_code(), what) : e;
}

// A slash goes in only where the parent lacks one: "/" and "a" give "/a", "/a" and "b" give
// "/a/b".
std::string id_join(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// "/a/b" gives "/a". A slash at position 0 is the root's own, so "/a" gives "/" and not an empty
// id.
std::string id_parent(std::string_view id) {
  const auto slash = id.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(id.substr(0, slash));
}

std::string id_name(std::string_view id) {
  const auto slash = id.rfind('/');
  return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

// Owns one descriptor and closes it at the end of its scope. It is not copyable, because two
// owners would close the same number twice; release() hands the number over for a close at a
// chosen moment.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A file's own fsync does not cover its name. Syncing the folder is what makes a rename or a
// removal in it last through a power loss.
Result<void> sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail_io(errno, folder.string());
  return {};
}

// A read that never answers: it ends only when the caller cancels it.
ApiTask<Bytes> never_answer() {
  // The timer has no reachable expiry, so only cancellation ends the wait. as_tuple returns that
  // as a value instead of throwing it, and the coroutine goes on to answer Interrupted.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return fail(ErrorKind::Interrupted, "the read was cancelled");
}

}  // namespace

RemoteFolderProvider::RemoteFolderProvider(std::filesystem::path root, std::string user)
    : user_(std::move(user)), state_(std::make_shared<State>()) {
  state_->root = std::move(root);
}

// Const, because the setting lives in the State that copies of the provider share. Clearing it
// does not wake reads that already wait; those still need their cancellation.
void RemoteFolderProvider::set_stall_file(std::optional<std::filesystem::path> file) const {
  std::lock_guard lock(state_->mutex);
  state_->stall_file = std::move(file);
}

bool RemoteFolderProvider::stalled() const {
  std::optional<std::filesystem::path> file;
  {
    // The path is copied under the lock, so that the look at the disk happens without holding it.
    std::lock_guard lock(state_->mutex);
    file = state_->stall_file;
  }
  std::error_code ec;
  return file && std::filesystem::exists(*file, ec);
}

// Run this only while no upload is under way below the root: a running upload would lose its
// partial file and fail at the rename.
void RemoteFolderProvider::remove_partial_uploads(const std::filesystem::path& root) {
  std::error_code ec;
  // Paths are collected first and deleted after the walk, so the iterator never meets a folder
  // that changes under it. An error ends the walk, but what was found until then is still deleted.
  std::vector<std::filesystem::path> partial;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(kPartialPrefix)) partial.push_back(it->path());
  }
  for (const auto& p : partial) std::filesystem::remove(p, ec);
}

std::string RemoteFolderProvider::diagnostic() const {
  return fmt::format("RemoteFolderProvider {{ root: {}, user: {} }}", debug_quote(state_->root.string()),
                     debug_quote(user_));
}

// The copy shares State through the pointer, so a stall file set on either one stalls the reads of
// both.
CloudStorageApiHandle RemoteFolderProvider::clone_box() const {
  return std::make_shared<RemoteFolderProvider>(*this);
}

Capabilities RemoteFolderProvider::capabilities() const {
  Capabilities c;
  c.is_cloud_api = true;
  c.is_login_local_only = true;
  c.can_delete_permanently = true;
  return c;
}

// The bytes are the bare root path, with no MessagePack framing and without the user.
Result<Bytes> RemoteFolderProvider::save_to_messagepack() const {
  const std::string root = state_->root.string();
  return Bytes(root.begin(), root.end());
}

Result<std::filesystem::path> RemoteFolderProvider::local_path(std::string_view id) const {
  if (!id.starts_with('/')) return fail(ErrorKind::InvalidInput, fmt::format("{} is not an id here", debug_quote(id)));
  std::filesystem::path out = state_->root;
  for (const auto& part : std::filesystem::path(std::string(id.substr(1)))) {
    // Whole parts are compared, so a name like "a..b" is an ordinary one.
    if (part == ".." || part == ".") {
      return fail(ErrorKind::InvalidInput, fmt::format("{} is not an id here", debug_quote(id)));
    }
    // A trailing slash yields an empty last part. Appending it would end the path in a slash, and
    // parent_path() would then return the folder itself instead of its parent.
    if (!part.empty()) out /= part;
  }
  return out;
}

ApiTask<SpaceInfo> RemoteFolderProvider::get_space_info(EntryHandle) const {
  const std::string root = state_->root.string();
  auto space = co_await blocking([&]() { return localfs_io::volume_space(root); });
  // A failed query gives a default SpaceInfo rather than an error.
  if (!space) co_return SpaceInfo{};
  co_return *space;
}

// The refresh flag has no effect, since each call lists the folder from the disk.
ApiTask<std::vector<EntryHandle>> RemoteFolderProvider::get_subfiles(EntryHandle folder, bool) const {
  const std::string id = entry_id(*folder);
  auto path = local_path(id);
  if (!path) co_return fail(path.error());
  const std::string dir = path->string();
  auto listing = co_await blocking([&]() { return localfs_io::list_folder("/", dir); });
  if (!listing) co_return fail(mapped(listing.error(), id));
  std::vector<EntryHandle> out;
  for (const auto& child : *listing) {
    if (child.name.starts_with(kPartialPrefix)) continue;
    EntryAttr attr;
    attr.id = id_join(id, child.name);
    attr.name = child.name;
    attr.filetype = child.is_dir ? FileType::Directory : FileType::RegularFile;
    attr.size = child.is_dir ? 0 : child.size;
    attr.create_time = child.create_time;
    attr.access_time = child.access_time;
    attr.write_time = child.write_time;
    out.push_back(entry_new(std::move(attr), *this));
  }
  co_return out;
}

ApiTask<EntryHandle> RemoteFolderProvider::create_folder(EntryHandle parent, std::string name) const {
  if (auto valid = validate_entry_name(name); !valid) co_return fail(valid.error());
  const std::string id = id_join(entry_id(*parent), name);
  auto path = local_path(id);
  if (!path) co_return fail(path.error());
  auto made = co_await blocking([&]() -> Result<void> {
    // mkdir makes one level and refuses a taken name, so a missing parent comes back as NotFound
    // and an existing file or folder as AlreadyExists.
    if (::mkdir(path->c_str(), 0777) != 0) return fail(os_error(errno, id));
    return {};
  });
  if (!made) co_return fail(made.error());
  co_return EntryHandle(entry_new(new_entry(id, name, FileType::Directory, 0), *this));
}

ApiTask<void> RemoteFolderProvider::delete_file(EntryHandle entry, bool permanently) const {
  co_return co_await delete_by_id(entry_id(*entry), permanently);
}

ApiTask<void> RemoteFolderProvider::delete_by_id(std::string id, bool) const {
  // "/" maps to the root folder, so without this check a delete would take the whole store.
  if (id == "/") co_return fail(ErrorKind::PermissionDenied, "the account folder itself is not deleted");
  auto path = local_path(id);
  if (!path) co_return fail(path.error());
  co_return co_await blocking([&]() -> Result<void> {
    struct stat st {};
    // lstat does not follow links, so a dangling link still counts as existing and can be removed.
    // A missing id ends here as NotFound.
    if (::lstat(path->c_str(), &st) != 0) return fail(os_error(errno, id));
    auto removed = localfs_io::remove_path("/", path->string());
    if (!removed) return fail(mapped(removed.error(), id));
    return sync_folder(path->parent_path());
  });
}

ApiTask<void> RemoteFolderProvider::move_to(EntryHandle entry, std::string new_id) const {
  const std::string id = entry_id(*entry);
  auto from = local_path(id);
  if (!from) co_return fail(from.error());
  auto to = local_path(new_id);
  if (!to) co_return fail(to.error());
  // A remote refuses to move onto an existing name; it never replaces it.
  auto moved = co_await blocking([&]() -> Result<void> {
    // The kernel checks for the name and renames in one step, so nothing can create the target in
    // between.
    if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) != 0) {
      const int e = errno;
      // A taken name is reported with the new id, other failures with the old one.
      return fail(os_error(e, e == EEXIST ? new_id : id));
    }
    // A move changes two folders, and both have to be synced for it to last.
    if (auto synced = sync_folder(to->parent_path()); !synced) return synced;
    return sync_folder(from->parent_path());
  });
  if (!moved) co_return fail(moved.error());
  entry_set_id(*entry, new_id);
  co_return Result<void>{};
}

ApiTask<void> RemoteFolderProvider::rename_file(EntryHandle entry, std::string new_name) const {
  if (auto valid = validate_entry_name(new_name); !valid) co_return fail(valid.error());
  const std::string id = entry_id(*entry);
  // Without this shortcut, a rename to the same name would fail with AlreadyExists, because
  // RENAME_NOREPLACE finds the entry itself at the target.
  if (id_name(id) == new_name) co_return Result<void>{};
  co_return co_await move_to(entry, id_join(id_parent(id), new_name));
}

// "/a/x" moved into "/b" becomes "/b/x". Moving an entry into the folder it is already in fails
// with AlreadyExists.
ApiTask<void> RemoteFolderProvider::move_file(EntryHandle entry, EntryHandle dest) const {
  const std::string id = entry_id(*entry);
  co_return co_await move_to(entry, id_join(entry_id(*dest), id_name(id)));
}

// Each call opens the file anew. An upload that renames over it meanwhile does not disturb an open
// descriptor, which keeps the old version, while the next call sees the new one. The stall is
// checked once, before the open.
ApiTask<Bytes> RemoteFolderProvider::stored_range(const Entry& entry, std::uint64_t offset,
                                                  std::uint64_t length) const {
  if (stalled()) co_return co_await never_answer();
  const std::string id = entry_id(entry);
  auto path = local_path(id);
  if (!path) co_return fail(path.error());
  co_return co_await blocking([&]() -> Result<Bytes> {
    Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error(errno, id));
    return localfs_io::pread_all(fd.get(), offset, length);
  });
}

ApiTask<Bytes> RemoteFolderProvider::lazy_read(EntryHandle entry, std::uint64_t offset,
                                               std::uint64_t length) const {
  co_return co_await stored_range(*entry, offset, length);
}

ApiTask<Bytes> RemoteFolderProvider::read(EntryHandle entry, std::uint64_t, std::uint64_t offset,
                                          std::uint64_t length) const {
  co_return co_await stored_range(*entry, offset, length);
}

ApiTask<void> RemoteFolderProvider::upload(EntryHandle entry, std::shared_ptr<TransferSource>, bool,
                                           std::shared_ptr<UploadTask> task) const {
  EntryHandle parent = entry_parent(*entry);
  if (!parent) co_return fail(ErrorKind::NotFound, fmt::format("upload of {}: no parent", entry_full_path(*entry)));
  // The name the upload is stored under: its upload target while one is set.
  const std::string name = entry_cloud_name(*entry);
  if (auto valid = validate_entry_name(name); !valid) co_return fail(valid.error());
  const std::string id = id_join(entry_id(*parent), name);
  auto target = local_path(id);
  if (!target) co_return fail(target.error());
  // Being in the target's folder keeps the partial file on the same file system, which rename
  // needs. The fresh uuid keeps parallel uploads to one target apart.
  const std::filesystem::path partial = target->parent_path() / (std::string(kPartialPrefix) + new_uuid_text());

  auto opened = co_await blocking([&]() -> Result<int> {
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // The error names the parent's id, as the partial name means nothing to the caller and ENOENT
    // here is about the folder.
    if (fd < 0) return fail(os_error(errno, id_parent(id)));
    return fd;
  });
  if (!opened) co_return fail(opened.error());
  Fd fd(*opened);
  // Write position in the partial file. Segments are awaited one after another, so it needs no
  // lock: with full reads, 2.5 MiB arrives at 0, 1048576 and 2097152, the last one 524288 bytes
  // long.
  std::uint64_t at = 0;
  UploadSegmentSink take = [&](Bytes segment) -> ApiTask<void> {
    auto written = co_await blocking([&]() { return localfs_io::pwrite_all(fd.get(), at, segment); });
    if (!written) co_return fail(written.error());
    at += *written;
    co_return Result<void>{};
  };
  // This may read the stored version of the same entry, so the target must stay untouched until
  // all content has been taken.
  auto stored = co_await read_upload_content(entry, task, take);
  if (stored) {
    // The whole content reaches the disk before its name does.
    stored = co_await blocking([&]() -> Result<void> {
      // A failed fsync returns before the rename, so the old version stays under its name.
      if (::fsync(fd.get()) != 0) return fail_io(errno, partial.string());
      ::close(fd.release());
      // Replaces an existing file in one step: a reader opens either the old version or the new
      // one, never a mix.
      if (::rename(partial.c_str(), target->c_str()) != 0) return fail(os_error(errno, id));
      return sync_folder(target->parent_path());
    });
  }
  if (!stored) {
    // Reached after a failed read, write, sync or rename. The result of unlink is ignored, because
    // the partial name is already gone when only the folder sync failed.
    co_await blocking([&]() -> Result<void> {
      ::unlink(partial.c_str());
      return {};
    });
    co_return fail(stored.error());
  }
  // The entry takes the id of the stored file only on success; a failed upload leaves its id as it
  // was.
  entry_set_id(*entry, id);
  co_return Result<void>{};
}

}  // namespace qv::test
