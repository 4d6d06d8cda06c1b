// The SFTP provider's operations. A connection that served a failed request is dropped, never
// given back, so a broken SSH connection is not reused. An upload never writes into the file
// it replaces: it goes to a hidden sibling that takes the target's place only once complete.
#include "api/sftp/apisftp.h"
#include "api/upload_stream.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/localfs/apilocalfile.h"
#include "api/localfs/localfs_io.h"
#include "config/msgpack_codec.h"
#include "core/clock.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "entry/entry_read.h"

namespace qv {

namespace {

using localfs_io::blocking;

constexpr std::string_view kTarget = "cloudapi::api::apisftp";
// Largest piece of an upload read from the entry and written per step.
constexpr std::uint64_t kUploadChunk = 262'144;
// Hidden names of uploads under way and of files moved aside while replaced.
constexpr std::string_view kUploadPrefix = ".qv-upload-";
// get_subfiles does not hide names with this prefix: when a restore in replace_file fails, such a
// file holds the user's only copy of the old content.
constexpr std::string_view kAsidePrefix = ".qv-replaced-";
// Space reported when the server cannot tell (10 PiB).
constexpr std::int64_t kDefaultSpace = 11'258'999'068'426'240;

// A new UUID per call keeps two uploads into the same folder, even of the same target, from
// sharing a scratch file.
std::string hidden_name(std::string_view prefix) { return std::string(prefix).append(new_uuid_text()); }

// FileTime counts 100-nanosecond intervals, so one second adds 10,000,000. The largest 32-bit
// second count adds about 4.3e16, far from overflowing 64 bits.
FileTime unix_time(std::uint32_t secs) {
  return FileTime{kUnixEpochIntervals + static_cast<std::uint64_t>(secs) * 10'000'000ULL};
}

// Dividing the limit first avoids the overflow it tests for. With a = 4096 the largest b that
// passes is 2251799813685247; one more returns the int64 maximum. The test of a also keeps the
// division from dividing by zero.
std::int64_t clamp_product(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (a != 0 && b > kMax / a) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(a * b);
}

// Fills the gaps a server may leave. Without permissions the entry counts as a regular file,
// without a size it is 0 bytes, and without an mtime it gets the current time. The listing has no
// creation time, so mtime serves as creation and write time, and a missing atime falls back to it
// too. Octal 0040000 is the directory bit of a POSIX mode.
EntryAttr listed_attr(std::string_view folder_id, const sftp::ListedName& n) {
  EntryAttr a;
  a.id = remote_child_id(folder_id, n.name);
  a.name = n.name;
  a.filetype = n.permissions && (*n.permissions & 0040000) ? FileType::Directory : FileType::RegularFile;
  a.size = a.filetype == FileType::Directory ? 0 : n.size.value_or(0);
  a.create_time = n.mtime ? unix_time(*n.mtime) : file_time_now();
  a.access_time = n.atime ? unix_time(*n.atime) : a.create_time;
  a.write_time = a.create_time;
  return a;
}

}  // namespace

// User "demo" on host "nas" with port 22 gives "demo@nas-22". matches_account compares this text
// exactly, so a change of format changes which accounts it accepts.
std::string sftp_account_user(const SftpLoginInfo& login) {
  return fmt::format("{}@{}-{}", login.username, login.host, login.port);
}

CloudAPIDownloaderConfig sftp_default_downloader_config() {
  CloudAPIDownloaderConfig c;
  c.max_download_threads = 2;
  c.min_read_length_kb = 512;
  c.default_read_length_kb = 2048;
  c.max_buffer_pool_size_mb = 128;
  c.max_queries_per_second = -1.0;
  c.max_upload_threads = 2;
  return c;
}

// login is moved into login_info_ first, and the members after it read login_info_, not the
// emptied parameter, so login_info_ must stay declared before them. No connection is opened here;
// the first operation that needs one does that.
SftpAPI::SftpAPI(SftpLoginInfo login, CloudAPIDownloaderConfig config)
    : login_info_(std::move(login)),
      user_(sftp_account_user(login_info_)),
      root_path_(login_info_.root_path.value_or("/")),
      pool_(std::make_shared<SftpConnectionPool>(login_info_)),
      control_(std::make_shared<SftpControlSlot>()),
      downloader_config_(std::make_shared<Guarded<CloudAPIDownloaderConfig>>(std::move(config))),
      openfile_table_(std::make_shared<OpenFiles>()) {}

// ---- connections ----

ApiTask<sftp::ConnectionHandle> SftpAPI::get_control_connection() const {
  // The permit is held until this coroutine ends, connect included, so callers open control
  // connections one at a time. One that waited looks into the slot after its turn comes and may
  // find a connection given back meanwhile.
  auto slot = control_;
  auto permit = co_await slot->connecting.lock();
  {
    // The mutex covers just the look into the slot. It is a blocking lock and must be released
    // before the co_await below.
    std::lock_guard lock(slot->mutex);
    if (slot->idle) co_return std::move(slot->idle);
  }
  // This refers to a member, so the SftpAPI must stay alive until the connect has finished.
  const SftpLoginInfo& login = login_info_;
  co_return co_await blocking([&]() { return sftp::connect(login); });
}

void SftpAPI::put_control_connection(sftp::ConnectionHandle c) const {
  // Declared before the lock and so destroyed after it: an older idle connection pushed out by
  // this one is closed with the mutex already free. The slot keeps one connection at most.
  sftp::ConnectionHandle replaced;
  std::lock_guard lock(control_->mutex);
  replaced = std::exchange(control_->idle, std::move(c));
}

ApiTask<sftp::ConnectionHandle> SftpAPI::get_pool_connection() const {
  auto pool = pool_;
  {
    std::lock_guard lock(pool->mutex);
    // The connection returned last is taken first. With none idle, the caller opens its own
    // without waiting for others, so reads and uploads can run side by side.
    if (!pool->idle_connections.empty()) {
      auto c = std::move(pool->idle_connections.back());
      pool->idle_connections.pop_back();
      co_return c;
    }
  }
  // The login is read from the pool, which the local shared pointer keeps alive during the
  // connect.
  const SftpLoginInfo& login = pool->login_info;
  co_return co_await blocking([&]() { return sftp::connect(login); });
}

void SftpAPI::put_pool_connection(sftp::ConnectionHandle c) const {
  std::lock_guard lock(pool_->mutex);
  pool_->idle_connections.push_back(std::move(c));
}

void SftpAPI::close_all_connections() const {
  std::vector<sftp::ConnectionHandle> pooled;
  {
    std::lock_guard lock(pool_->mutex);
    // Idle connections are taken out under the mutex and closed after it is released, so a slow
    // disconnect does not block other callers. Connections in use at this moment are in neither
    // the pool nor the slot and are not closed here.
    pooled.swap(pool_->idle_connections);
  }
  pooled.clear();
  // Declared outside the block for the same reason: it is destroyed after the lock.
  sftp::ConnectionHandle control;
  {
    std::lock_guard lock(control_->mutex);
    control = std::move(control_->idle);
  }
}

// Returns the control count (0 or 1) first, then the pool's. The two mutexes are taken one after
// the other, never together, so the pair is not a snapshot of a single moment.
std::pair<std::size_t, std::size_t> SftpAPI::idle_counts() const {
  std::size_t control = 0, pooled = 0;
  {
    std::lock_guard lock(control_->mutex);
    control = control_->idle ? 1 : 0;
  }
  {
    std::lock_guard lock(pool_->mutex);
    pooled = pool_->idle_connections.size();
  }
  return {control, pooled};
}

// ---- identity and settings ----

std::string SftpAPI::diagnostic() const {
  // Prints the user text and the root path only; the password, private key and passphrase of
  // login_info_ must stay out of this text.
  return fmt::format("SftpAPI {{ user: {}, root_path: {} }}", debug_quote(user_), debug_quote(root_path_));
}

// The pool, control slot, downloader configuration and open-file table sit behind shared pointers,
// so the clone works on the same ones. A logout through a clone closes the idle connections of the
// original too.
CloudStorageApiHandle SftpAPI::clone_box() const { return std::make_shared<SftpAPI>(*this); }

Capabilities SftpAPI::capabilities() const {
  Capabilities c;
  c.is_cloud_api = true;
  c.is_login_local_only = !login_info_.sync_to_cloud;
  c.refresh_download_url_on_error = false;
  c.support_http_download = true;
  // Writes through the mount go to the local copy and then upload(): written in place, an
  // open with O_TRUNC would empty the server's file before the new content is there.
  c.support_direct_write = false;
  // Stream reads need a sink type this build does not define; reads go through read().
  c.support_read_to_stream = false;
  return c;
}

bool SftpAPI::matches_account(std::string_view name, std::string_view user) const {
  return name == kSftpApiName && user == user_;
}

ApiTask<bool> SftpAPI::is_login() const { co_return true; }

Result<Bytes> SftpAPI::save_to_messagepack() const { return login_info_.to_msgpack(); }

CloudAPIDownloaderConfig SftpAPI::downloader_config() const { return downloader_config_->get(); }

void SftpAPI::set_downloader_config(CloudAPIDownloaderConfig config) const {
  downloader_config_->set(std::move(config));
}

std::shared_ptr<HttpClient> SftpAPI::api_http_client() const {
  // The proxy is read on each call, so a configuration set later applies from the next call on.
  auto proxy = downloader_config_->read([](const CloudAPIDownloaderConfig& c) { return c.api_proxy; });
  return get_shared_http_client(true, true, proxy);
}

std::shared_ptr<HttpClient> SftpAPI::data_http_client(bool timeout) const {
  auto proxy = downloader_config_->read([](const CloudAPIDownloaderConfig& c) { return c.data_proxy; });
  return get_shared_http_client(timeout, false, proxy);
}

// ---- listing, space, folders ----

ApiTask<std::vector<EntryHandle>> SftpAPI::get_subfiles(EntryHandle folder, bool) const {
  // folder_id is the entry's id and path the server's name for it. Child ids are built from
  // folder_id, because later operations apply remote_path to them again; ids built from path would
  // be converted twice.
  const std::string folder_id = entry_id(*folder);
  const std::string path = remote_path(folder_id);
  auto conn = co_await get_control_connection();
  if (!conn) co_return fail(conn.error());
  auto& c = **conn;
  auto listed = co_await blocking([&]() { return sftp::read_folder(c, path); });
  if (!listed) co_return fail(listed.error());
  put_control_connection(std::move(*conn));
  std::vector<EntryHandle> out;
  out.reserve(listed->size());
  for (const auto& n : *listed) {
    if (n.name == "." || n.name == "..") continue;
    // An upload cut off by a crash leaves its scratch sibling; it is never the user's file.
    if (n.name.starts_with(kUploadPrefix)) continue;
    out.push_back(entry_new(listed_attr(folder_id, n), *this));
  }
  co_return out;
}

ApiTask<SpaceInfo> SftpAPI::get_space_info(EntryHandle folder) const {
  // This method does not fail: without a connection or without figures from the server these
  // defaults go back to the caller, with nothing shown as used.
  SpaceInfo space{kDefaultSpace, 0, kDefaultSpace};
  auto conn = co_await get_control_connection();
  if (!conn) co_return space;
  auto& c = **conn;
  const std::string path = remote_path(entry_id(*folder));
  auto figures = co_await blocking([&]() -> Result<std::optional<sftp::VolumeFigures>> {
    return sftp::volume_figures(c, path);
  });
  put_control_connection(std::move(*conn));
  if (figures && *figures) {
    const auto& f = **figures;
    space.total = clamp_product(f.fragment_size, f.blocks);
    // The comparison keeps the unsigned subtraction from wrapping when a server reports more free
    // blocks than blocks. With fragments of 4096 bytes, 1000 blocks, 300 free and 250 available,
    // total is 4,096,000, used 2,867,200 and free 1,024,000. Used and free need not add up to
    // total, since free counts the available blocks.
    space.used = clamp_product(f.fragment_size, f.blocks > f.free_blocks ? f.blocks - f.free_blocks : 0);
    space.free = clamp_product(f.fragment_size, f.available_blocks);
  }
  co_return space;
}

ApiTask<EntryHandle> SftpAPI::create_folder(EntryHandle parent, std::string name) const {
  const std::string parent_id = entry_id(*parent);
  const std::string path = remote_child_id(remote_path(parent_id), name);
  auto conn = co_await get_control_connection();
  if (!conn) co_return fail(conn.error());
  auto& c = **conn;
  auto made = co_await blocking([&]() { return sftp::make_folder(c, path); });
  if (!made) co_return fail(made.error());
  put_control_connection(std::move(*conn));
  // The new entry is attached to the parent's API object when the parent has one, else to this
  // one.
  auto api = entry_api(*parent);
  co_return EntryHandle(
      entry_new(new_entry(remote_child_id(parent_id, name), name, FileType::Directory, 0),
                api ? *api : static_cast<const CloudStorageApi&>(*this)));
}

// ---- deletes, renames, moves ----

ApiTask<void> SftpAPI::remove_tree(std::string path) const {
  // Works depth first, because a server removes only an empty folder: list, remove the children,
  // then the folder itself. The first failure ends the walk, and what was removed before it stays
  // removed. path is a server path, not an entry id.
  auto conn = co_await get_control_connection();
  if (!conn) co_return fail(conn.error());
  auto listed = co_await blocking([&]() { return sftp::read_folder(**conn, path); });
  if (!listed) co_return fail(listed.error());
  // Given back before the loop, because the recursion and each removal take a control connection
  // of their own. Were it still held, every level of the tree would have to open another.
  put_control_connection(std::move(*conn));
  for (const auto& n : *listed) {
    if (n.name == "." || n.name == "..") continue;
    const std::string child = remote_child_id(path, n.name);
    // A name listed without permissions is handled as a file.
    if (n.permissions && (*n.permissions & 0040000)) {
      if (auto removed = co_await remove_tree(child); !removed) co_return fail(removed.error());
      continue;
    }
    auto c = co_await get_control_connection();
    if (!c) co_return fail(c.error());
    auto removed = co_await blocking([&]() { return sftp::remove_file(**c, child); });
    if (!removed) {
      co_return fail(ErrorKind::GeneralFailure, fmt::format("SFTP remove {} failed: {}", child, removed.error().text()));
    }
    put_control_connection(std::move(*c));
  }
  auto c = co_await get_control_connection();
  if (!c) co_return fail(c.error());
  auto removed = co_await blocking([&]() { return sftp::remove_folder(**c, path); });
  if (!removed) {
    co_return fail(ErrorKind::GeneralFailure, fmt::format("SFTP rmdir {} failed: {}", path, removed.error().text()));
  }
  put_control_connection(std::move(*c));
  co_return Result<void>{};
}

ApiTask<void> SftpAPI::delete_file(EntryHandle entry, bool) const {
  const std::string path = remote_path(entry_id(*entry));
  // Trusts the type stored in the entry, unlike delete_by_id, which has no entry to ask.
  if (entry_is_dir(*entry)) co_return co_await remove_tree(path);
  auto conn = co_await get_control_connection();
  if (!conn) co_return fail(conn.error());
  auto removed = co_await blocking([&]() { return sftp::remove_file(**conn, path); });
  if (!removed) co_return fail(ErrorKind::GeneralFailure, fmt::format("SFTP remove failed: {}", removed.error().text()));
  put_control_connection(std::move(*conn));
  co_return Result<void>{};
}

ApiTask<void> SftpAPI::delete_by_id(std::string id, bool) const {
  const std::string path = remote_path(id);
  auto conn = co_await get_control_connection();
  if (!conn) co_return fail(conn.error());
  // The id does not tell a file from a folder, so the file removal is tried first and a refusal
  // leads to remove_tree. If both fail, the caller sees the error of remove_tree, not this one.
  auto removed = co_await blocking([&]() { return sftp::remove_file(**conn, path); });
  put_control_connection(std::move(*conn));
  if (removed) co_return Result<void>{};
  co_return co_await remove_tree(path);
}

ApiTask<void> SftpAPI::rename_to(EntryHandle entry, std::string new_id, std::string_view failed) const {
  // failed is a view kept across suspensions, so it must refer to text that outlives the call;
  // both callers pass string literals.
  const std::string from = remote_path(entry_id(*entry)), to = remote_path(new_id);
  auto conn = co_await get_control_connection();
  if (!conn) co_return fail(conn.error());
  auto renamed = co_await blocking([&]() { return sftp::rename(**conn, from, to); });
  if (!renamed) co_return fail(ErrorKind::GeneralFailure, fmt::format("{}: {}", failed, renamed.error().text()));
  put_control_connection(std::move(*conn));
  // The id changes only after the server has renamed the file, so after a failure the entry still
  // points at the old path.
  entry_set_id(*entry, new_id);
  co_return Result<void>{};
}

ApiTask<void> SftpAPI::rename_file(EntryHandle entry, std::string new_name) const {
  // A rename keeps the parent and changes the last part of the id; move_file below does the
  // reverse, and rename_to carries out both.
  const std::string parent = remote_parent_id(entry_id(*entry));
  std::string new_id = remote_child_id(parent, new_name);
  co_return co_await rename_to(std::move(entry), std::move(new_id), "SFTP rename failed");
}

ApiTask<void> SftpAPI::move_file(EntryHandle entry, EntryHandle dest) const {
  const std::string dest_id = entry_id(*dest);
  const std::string name = entry_name(*entry);
  std::string new_id = remote_child_id(dest_id, name);
  co_return co_await rename_to(std::move(entry), std::move(new_id), "SFTP move failed");
}

ApiTask<void> SftpAPI::logout() const {
  // Closes idle connections but keeps the login data, so a later operation on this object simply
  // connects again.
  close_all_connections();
  co_return Result<void>{};
}

ApiTask<void> SftpAPI::on_remove() const {
  close_all_connections();
  co_return Result<void>{};
}

// ---- content ----

ApiTask<void> SftpAPI::open_file(EntryHandle, std::uint64_t fh, std::uint32_t) const {
  // Only the handle number is noted. No file is opened on the server: read, write and truncate
  // address it by path each time and ignore the handle.
  std::lock_guard lock(openfile_table_->mutex);
  openfile_table_->ids.insert(fh);
  co_return Result<void>{};
}

ApiTask<void> SftpAPI::close_file(EntryHandle, std::uint64_t fh) const {
  std::lock_guard lock(openfile_table_->mutex);
  openfile_table_->ids.erase(fh);
  co_return Result<void>{};
}

// write() has finished its server call before it returns, so no buffered data waits here.
ApiTask<void> SftpAPI::flush(EntryHandle, std::uint64_t) const { co_return Result<void>{}; }

ApiTask<Bytes> SftpAPI::read(EntryHandle entry, std::uint64_t, std::uint64_t offset, std::uint64_t length) const {
  const std::string path = remote_path(entry_id(*entry));
  // Content uses the pool rather than the single control slot, so a long read does not hold up
  // listings and several reads can run at once.
  auto conn = co_await get_pool_connection();
  if (!conn) co_return fail(conn.error());
  auto bytes = co_await blocking([&]() { return sftp::read_range(**conn, path, offset, length); });
  if (!bytes) co_return fail(bytes.error());
  put_pool_connection(std::move(*conn));
  co_return std::move(*bytes);
}

ApiTask<Bytes> SftpAPI::lazy_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length) const {
  // The handle 0 is a placeholder, as read() ignores that argument.
  co_return co_await read(std::move(entry), 0, offset, length);
}

ApiTask<std::uint64_t> SftpAPI::write(EntryHandle entry, std::uint64_t, std::uint64_t offset, Bytes data) const {
  const std::string path = remote_path(entry_id(*entry));
  auto conn = co_await get_pool_connection();
  if (!conn) co_return fail(conn.error());
  auto written = co_await blocking([&]() { return sftp::write_at(**conn, path, offset, data); });
  if (!written) co_return fail(written.error());
  put_pool_connection(std::move(*conn));
  // Any failure has returned above, so success reports the full length of data.
  co_return static_cast<std::uint64_t>(data.size());
}

ApiTask<void> SftpAPI::truncate(EntryHandle entry, std::uint64_t, std::uint64_t size, std::uint32_t) const {
  const std::string path = remote_path(entry_id(*entry));
  auto conn = co_await get_control_connection();
  if (!conn) co_return fail(conn.error());
  auto done = co_await blocking([&]() { return sftp::set_size(**conn, path, size); });
  if (!done) co_return fail(done.error());
  put_control_connection(std::move(*conn));
  co_return Result<void>{};
}

// Makes up to five blocking calls on c, so it has to run inside blocking(), as it does in
// upload(). On failure the new content is still at from, and the caller must remove it.
Result<void> SftpAPI::replace_file(sftp::Connection& c, const std::string& from, const std::string& to) const {
  // OpenSSH's plain rename refuses an existing target; without posix-rename in the client the
  // old file is moved aside first and put back if the new one cannot take its place.
  auto renamed = sftp::rename(c, from, to);
  if (renamed) return {};
  // With no target in the way the rename failed for another reason, and moving files aside would
  // not help.
  if (!sftp::exists(c, to)) {
    return fail(ErrorKind::GeneralFailure, fmt::format("SFTP upload rename failed: {}", renamed.error().text()));
  }
  // The aside name lies in the target's own folder, so taking the old file away and putting it
  // back are plain renames.
  const std::string aside = remote_child_id(remote_parent_path(to), hidden_name(kAsidePrefix));
  if (auto moved = sftp::rename(c, to, aside); !moved) {
    return fail(ErrorKind::GeneralFailure, fmt::format("SFTP upload rename failed: {}", moved.error().text()));
  }
  if (auto placed = sftp::rename(c, from, to); !placed) {
    const auto restored = sftp::rename(c, aside, to);
    if (!restored) {
      // The log line is the record of where the old content now lies, since the returned error
      // names only the failed rename.
      QV_LOG_ERROR(kTarget, "SFTP upload: the replaced file {} stays at {}: {}", to, aside, restored.error().text());
    }
    return fail(ErrorKind::GeneralFailure, fmt::format("SFTP upload rename failed: {}", placed.error().text()));
  }
  // The new file is already in place, so a leftover old file is worth a warning but does not fail
  // the upload.
  if (auto removed = sftp::remove_file(c, aside); !removed) {
    QV_LOG_WARN(kTarget, "SFTP upload: the replaced file {} could not be removed: {}", aside, removed.error().text());
  }
  return {};
}

namespace {

// The hidden upload file while it is not in place: closed and removed on failure and on
// cancellation, on the blocking pool of the upload's runtime with the connection that made it,
// which is then dropped.
struct UploadScratch {
  detail::BlockingPool* pool = nullptr;
  // Points at the handle in the frame of upload(), which must therefore be declared before the
  // scratch and outlive it.
  sftp::ConnectionHandle* conn = nullptr;
  std::unique_ptr<sftp::WriteFile> file;
  std::string path;
  // Set once the file has been renamed into place or removed; it keeps the destructor from
  // removing anything.
  bool done = false;
  UploadScratch() = default;
  UploadScratch(const UploadScratch&) = delete;
  UploadScratch& operator=(const UploadScratch&) = delete;
  ~UploadScratch() {
    // Also does nothing when no connection was set or the handle has been moved away.
    if (done || !conn || !*conn) return;
    // A destructor cannot co_await, so the cleanup becomes a job that owns all it needs and can
    // outlast the upload. Shared pointers keep the job copyable, which a unique_ptr member would
    // prevent. file comes after c, so it is destroyed first.
    struct Job {
      std::shared_ptr<sftp::Connection> c;
      std::shared_ptr<sftp::WriteFile> file;
      std::string path;
      void operator()() {
        // Closes the file before its name is removed, while the connection it was opened on still
        // exists.
        file.reset();
        (void)sftp::remove_file(*c, path);
      }
    };
    Job job{std::shared_ptr<sftp::Connection>(std::move(*conn)), std::move(file), path};
    (void)pool->execute(std::move(job));
  }
};

// Closes and removes the upload file, then returns the failure; the connection is dropped
// with the scratch.
ApiTask<void> abandon_upload(UploadScratch& s, AppError error) {
  // Waits for the cleanup, so the removal has been tried before the caller sees the error. A
  // failed removal is ignored in favour of the error that ended the upload.
  co_await blocking([&]() -> Result<void> {
    s.file.reset();
    (void)sftp::remove_file(**s.conn, s.path);
    return {};
  });
  // Set after the removal, so the destructor does not schedule a second one.
  s.done = true;
  co_return fail(std::move(error));
}

}  // namespace

// The TransferSource argument is not used: content comes from the entry's own upload stream. The
// order is scratch file, content, close, rename, and only then the entry's new id, so a failure at
// any step before the rename leaves the target as it was.
ApiTask<void> SftpAPI::upload(EntryHandle entry, std::shared_ptr<TransferSource>, bool,
                              std::shared_ptr<UploadTask> task) const {
  EntryHandle parent = entry_parent(*entry);
  if (!parent) {
    co_return fail(ErrorKind::NotFound, fmt::format("upload of {}: no parent", entry_full_path(*entry)));
  }
  // The target id is built from the parent and the cloud name, not from the entry's present id.
  // "docs" and "a.txt" give "docs/a.txt", as does a parent id ending in a backslash, and an empty
  // parent id gives "/a.txt".
  std::string target_id = entry_id(*parent);
  if (target_id.empty() || (target_id.back() != '/' && target_id.back() != '\\')) target_id += '/';
  target_id += entry_cloud_name(*entry);
  std::replace(target_id.begin(), target_id.end(), '\\', '/');
  const std::string target = remote_path(target_id);
  // The scratch file lies in the target's folder, so the last step is a rename and not a second
  // transfer.
  const std::string scratch_path = remote_child_id(remote_parent_path(target), hidden_name(kUploadPrefix));

  auto conn = co_await get_pool_connection();
  if (!conn) co_return fail(conn.error());
  auto created = co_await blocking([&]() { return sftp::WriteFile::create(**conn, scratch_path); });
  if (!created) co_return fail(created.error());
  UploadScratch scratch;
  // Looked up now because it needs a co_await, which the scratch's destructor cannot do.
  scratch.pool = &detail::blocking_pool_for(co_await boost::asio::this_coro::executor);
  scratch.conn = &*conn;
  scratch.path = scratch_path;
  scratch.file = std::move(*created);
  auto& file = scratch.file;

  const auto report = localfs_upload_hooks().report_progress;
  const std::uint64_t size = entry_size(*entry);
  auto source = new_upload_stream(entry);
  // The size is read once and fixes how much is sent. A size of 0 skips the loop, and an empty
  // file is put in place.
  for (std::uint64_t offset = 0; offset < size;) {
    // An entry of 600,000 bytes is asked for in pieces of 262,144, 262,144 and 75,712. A shorter
    // piece is fine, since offset moves on by what actually arrived.
    auto piece = co_await source->read_segment(offset, std::min(size - offset, kUploadChunk));
    if (!piece) co_return co_await abandon_upload(scratch, piece.error());
    // A content that ends before the entry's size is a failure, never a shorter file.
    if (piece->empty()) {
      co_return co_await abandon_upload(
          scratch, AppError(ErrorKind::UnexpectedEof, fmt::format("SFTP upload of {} ended at {} of {} bytes",
                                                                  entry_full_path(*entry), offset, size)));
    }
    // A stream may hand over more than was asked for; the surplus is cut so that the file never
    // exceeds size and the subtraction size - offset cannot wrap.
    if (piece->size() > size - offset) piece->resize(size - offset);
    auto written = co_await blocking([&]() { return file->append(piece->data(), piece->size()); });
    if (!written) co_return co_await abandon_upload(scratch, written.error());
    offset += piece->size();
    // Reported after the append, so the figure counts bytes written and not merely read.
    if (report && task) co_await report(task, offset);
  }
  auto placed = co_await blocking([&]() -> Result<void> {
    // Closing comes before the rename, so a late write error is found while the old target is
    // still untouched.
    if (auto closed = file->flush_and_close(); !closed) return closed;
    return replace_file(**conn, scratch_path, target);
  });
  if (!placed) co_return co_await abandon_upload(scratch, placed.error());
  // The file was opened on this connection, so it is let go before the connection can be lent to
  // another caller.
  file.reset();
  // Set before the connection is given back: from here on the scratch must neither remove the file
  // nor take the connection.
  scratch.done = true;
  put_pool_connection(std::move(*conn));
  entry_set_id(*entry, target_id);
  co_return Result<void>{};
}

// ---- login and creation ----

ApiTask<std::shared_ptr<SftpAPI>> sftp_login(std::string host, std::uint16_t port, std::string username,
                                             std::optional<std::string> password,
                                             std::optional<std::string> private_key,
                                             std::optional<std::string> passphrase,
                                             std::optional<std::string> root_path) {
  SftpLoginInfo login;
  login.host = std::move(host);
  login.port = port;
  login.username = std::move(username);
  login.password = std::move(password);
  login.private_key = std::move(private_key);
  login.passphrase = std::move(passphrase);
  login.root_path = std::move(root_path);
  login.sync_to_cloud = true;
  const SftpLoginInfo& l = login;
  // Connecting first checks the host and the credentials, so no API object is made for a login
  // that does not work. login is moved away only after this call is done with it.
  auto conn = co_await blocking([&]() { return sftp::connect(l); });
  if (!conn) co_return fail(conn.error());
  auto api = std::make_shared<SftpAPI>(std::move(login), sftp_default_downloader_config());
  // The connection just opened becomes the idle control connection and saves the first operation a
  // second login.
  api->put_control_connection(std::move(*conn));
  co_return api;
}

Result<std::shared_ptr<SftpAPI>> sftp_api_from_login(const Bytes& login_record,
                                                     const std::optional<CloudAPIDownloaderConfig>& saved) {
  // Builds the API from a saved record without connecting, so outdated credentials show up at the
  // first operation, not here. Without a saved configuration the defaults apply.
  auto config = saved ? *saved : sftp_default_downloader_config();
  auto login = load_sftp_login(login_record);
  if (!login) return fail(to_app_error(login.error()));
  return std::make_shared<SftpAPI>(std::move(*login), std::move(config));
}

}  // namespace qv
