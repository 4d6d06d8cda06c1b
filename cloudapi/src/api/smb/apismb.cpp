// The SMB provider's operations. An upload never writes into the file it replaces: it goes to
// a hidden sibling that takes the target's place only once complete, the old file moved aside
// first (libsmbclient replaces a target by deleting it before the rename, which would leave no
// file at all if the rename then failed). A path's read-ahead block is dropped by every change
// to the path, so a read never answers from content that has been replaced. A read that misses
// opens the file, reads and closes it: a file kept open would hold off other clients' renames
// and deletes (the client opens without delete sharing), and while open the server reports
// its own write time rather than the one on disk, which hides changes made behind our back.
// One connection answers its requests one after another, so a block is fetched in pieces, each
// on a context of its own at once, and a reader that goes on in order has its next block
// fetched while it takes the bytes of the current one (a prefetch belongs to its path's
// handle and goes with it on a change).
#include "api/smb/apismb.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/localfs/apilocalfile.h"
#include "api/localfs/localfs_io.h"
#include "core/clock.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "entry/entry_read.h"

namespace qv {

namespace {

using localfs_io::blocking;

constexpr std::string_view kTarget = "cloudapi::api::apismb";
constexpr std::uint64_t kUploadChunk = 262'144;
constexpr std::string_view kUploadPrefix = ".qv-upload-";
constexpr std::string_view kAsidePrefix = ".qv-replaced-";
// Space reported when the server cannot tell (10 PiB).
constexpr std::int64_t kDefaultSpace = 11'258'999'068'426'240;

std::string hidden_name(std::string_view prefix) { return std::string(prefix).append(new_uuid_text()); }

AppError prefixed(std::string_view prefix, const AppError& e) {
  return AppError(ErrorKind::GeneralFailure, fmt::format("{}: {}", prefix, e.text()));
}

// Errors that keep their kind (a folder where a file was expected, a connect failure) pass;
// the client's others get the operation's prefix.
AppError passed_or_prefixed(std::string_view prefix, const AppError& e) {
  if (e.kind() == ErrorKind::NotRegulaFile || e.kind() == ErrorKind::ConnectionRefused) return e;
  return prefixed(prefix, e);
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

EntryAttr listed_attr(std::string_view folder_id, const smb::Listed& l) {
  EntryAttr a;
  a.id = remote_child_id(folder_id, l.name);
  a.name = l.name;
  a.filetype = l.is_dir ? FileType::Directory : FileType::RegularFile;
  a.size = l.size;
  a.create_time = l.create_time;
  a.access_time = l.access_time;
  a.write_time = l.write_time;
  return a;
}

// Removes a folder's content and then the folder, one request after another; the first
// failure ends it (what was removed stays removed).
Result<void> remove_tree_with(smb::Context& c, const std::string& path) {
  auto listed = c.list(path);
  if (!listed) {
    if (listed.error().kind() == ErrorKind::NotDirectory) {
      if (auto removed = c.remove_file(path); !removed) return fail(prefixed("SMB delete failed", removed.error()));
      return {};
    }
    return fail(prefixed("SMB open dir for delete failed", listed.error()));
  }
  for (const auto& child : *listed) {
    const std::string child_path = remote_child_id(path, child.name);
    if (child.is_dir) {
      if (auto removed = remove_tree_with(c, child_path); !removed) return removed;
    } else if (auto removed = c.remove_file(child_path); !removed) {
      return fail(prefixed("SMB delete failed", removed.error()));
    }
  }
  if (auto removed = c.remove_folder(path); !removed) return fail(prefixed("SMB rmdir failed", removed.error()));
  return {};
}

// Puts `from` (complete) at `to`: an existing file there is moved aside first and removed
// once the new one is in place, or put back when it cannot take the place.
Result<void> place_file(smb::Context& c, const std::string& from, const std::string& to) {
  auto taken = c.exists(to);
  if (!taken) return fail(prefixed("SMB upload rename failed", taken.error()));
  if (!*taken) {
    if (auto renamed = c.rename(from, to); !renamed) return fail(prefixed("SMB upload rename failed", renamed.error()));
    return {};
  }
  auto folder = c.is_folder(to);
  if (folder && *folder) return fail(ErrorKind::NotRegulaFile, "not a file");
  const std::string aside = remote_child_id(remote_parent_path(to), hidden_name(kAsidePrefix));
  if (auto moved = c.rename(to, aside); !moved) return fail(prefixed("SMB upload rename failed", moved.error()));
  if (auto placed = c.rename(from, to); !placed) {
    if (auto restored = c.rename(aside, to); !restored) {
      QV_LOG_ERROR(kTarget, "SMB upload: the replaced file {} stays at {}: {}", to, aside, restored.error().text());
    }
    return fail(prefixed("SMB upload rename failed", placed.error()));
  }
  if (auto removed = c.remove_file(aside); !removed) {
    QV_LOG_WARN(kTarget, "SMB upload: the replaced file {} could not be removed: {}", aside, removed.error().text());
  }
  return {};
}

}  // namespace

// ---- read handles ----

namespace {

// One order of use over every block of the process, so that an account's stalest block is
// found across its handles.
std::uint64_t next_use() {
  static std::atomic<std::uint64_t> uses{0};
  return ++uses;
}

// Brings the handle's share of its account's memory up to date with its blocks.
void account(SmbReadHandle& handle) {
  std::uint64_t now = 0;
  for (const auto& b : handle.blocks) now += b.bytes.capacity() + (b.next ? b.next->want : 0);
  if (handle.memory) {
    if (now >= handle.held) {
      handle.memory->bytes += now - handle.held;
    } else {
      handle.memory->bytes -= handle.held - now;
    }
  }
  handle.held = now;
}

// Where another reader of the file began, at `from` or after: the bytes from there are that
// reader's, so a reader that goes on does not fetch them ahead (the downloaders of one file
// read neighbouring ranges, each from its start).
std::uint64_t next_stream_start(const SmbReadHandle& handle, std::size_t slot, std::uint64_t from) {
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < handle.blocks.size(); ++i) {
    const auto& b = handle.blocks[i];
    if (i != slot && b.last_use != 0 && b.stream_start >= from) limit = std::min(limit, b.stream_start);
  }
  return limit;
}

}  // namespace

SmbReadHandle::~SmbReadHandle() {
  if (memory) memory->bytes -= held;
}

std::shared_ptr<SmbReadHandle> SmbReadHandles::get_or_add(const std::string& path, std::uint64_t size,
                                                          FileTime write_time) {
  std::lock_guard lock(mutex_);
  auto& slot = by_path_[path];
  if (slot && (slot->size != size || slot->write_time != write_time)) slot.reset();
  if (!slot) {
    slot = std::make_shared<SmbReadHandle>(path, size, write_time, ++serial_, memory_);
    if (by_path_.size() > kSmbReadHandleLimit) {
      auto oldest = std::min_element(by_path_.begin(), by_path_.end(),
                                     [](const auto& a, const auto& b) { return a.second->serial < b.second->serial; });
      by_path_.erase(oldest);
    }
  }
  return slot;
}

void SmbReadHandles::drop_tree(std::string_view path) {
  std::string folder(path);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  std::lock_guard lock(mutex_);
  std::erase_if(by_path_, [&](const auto& e) {
    const std::string& p = e.first;
    return p == path || p == folder || (p.size() > folder.size() && p.starts_with(folder) && p[folder.size()] == '/');
  });
}

void SmbReadHandles::clear() {
  std::lock_guard lock(mutex_);
  by_path_.clear();
}

std::size_t SmbReadHandles::size() const {
  std::lock_guard lock(mutex_);
  return by_path_.size();
}

bool SmbReadHandles::holds(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return by_path_.contains(path);
}

std::shared_ptr<SmbReadHandle> SmbReadHandles::find(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

void SmbReadHandles::trim(std::uint64_t budget) {
  if (memory_->bytes.load() <= budget) return;
  std::vector<std::shared_ptr<SmbReadHandle>> handles;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [path, handle] : by_path_) handles.push_back(handle);
  }
  // Handle by handle (never two mutexes at once): the stalest kept block, then it goes.
  while (memory_->bytes.load() > budget) {
    SmbReadHandle* stalest = nullptr;
    std::size_t slot = 0;
    std::uint64_t use = 0;
    for (const auto& h : handles) {
      std::lock_guard lock(h->mutex);
      for (std::size_t i = 0; i < h->blocks.size(); ++i) {
        const auto& b = h->blocks[i];
        if (b.bytes.capacity() != 0 && (stalest == nullptr || b.last_use < use)) {
          stalest = h.get();
          slot = i;
          use = b.last_use;
        }
      }
    }
    if (stalest == nullptr) return;
    std::lock_guard lock(stalest->mutex);
    auto& b = stalest->blocks[slot];
    if (b.last_use == use) Bytes().swap(b.bytes);
    account(*stalest);
  }
}

std::optional<Bytes> smb_block_hit(SmbReadHandle& handle, std::uint64_t offset, std::uint64_t length) {
  for (auto& b : handle.blocks) {
    const std::uint64_t valid = b.bytes.size();
    if (valid == 0 || b.offset > offset || offset + length > b.offset + valid) continue;
    b.last_use = next_use();
    const auto start = b.bytes.begin() + static_cast<std::ptrdiff_t>(offset - b.offset);
    return Bytes(start, start + static_cast<std::ptrdiff_t>(length));
  }
  return std::nullopt;
}

SmbReadPlan smb_plan_miss(SmbReadHandle& handle, std::uint64_t offset, std::uint64_t length) {
  auto& blocks = handle.blocks;
  // A read that begins where a block ends, or inside it and goes past its end, goes on.
  auto it = std::find_if(blocks.begin(), blocks.end(), [&](const SmbReadBlock& b) {
    return !b.bytes.empty() && b.offset <= offset && offset <= b.offset + b.bytes.size();
  });
  const bool sequential = it != blocks.end();
  if (sequential) {
    it->window = std::min(it->window * 2, kSmbMaxReadAhead);
  } else {
    // A reader elsewhere: it takes the block of a reader that has run into another one's
    // start or the end of the file, else the stalest.
    const auto done = [&](const SmbReadBlock& b) {
      const std::uint64_t end = b.offset + b.bytes.size();
      return b.last_use != 0 && !b.next &&
             (end >= handle.size || end == next_stream_start(handle, static_cast<std::size_t>(&b - blocks.data()), end));
    };
    it = std::find_if(blocks.begin(), blocks.end(), done);
    if (it == blocks.end()) {
      it = std::min_element(blocks.begin(), blocks.end(),
                            [](const SmbReadBlock& a, const SmbReadBlock& b) { return a.last_use < b.last_use; });
    }
    it->window = kSmbReadAhead;
    it->stream_start = offset;
  }
  it->piece = length;
  it->last_use = next_use();
  // The block is refilled: a prefetch of its old stream is no longer wanted (it runs on,
  // unheard), and its bytes become the buffer of the fetch.
  it->next.reset();
  SmbReadPlan plan;
  plan.buffer = std::exchange(it->bytes, Bytes());
  plan.slot = static_cast<std::size_t>(it - blocks.begin());
  plan.sequential = sequential;
  std::uint64_t left = handle.size > offset ? handle.size - offset : 0;
  if (sequential) left = std::min(left, next_stream_start(handle, plan.slot, offset + 1) - offset);
  plan.want = std::max(std::min(it->window, left), length);
  account(handle);
  return plan;
}

void smb_keep_block(SmbReadHandle& handle, std::size_t slot, std::uint64_t offset, Bytes bytes) {
  auto& b = handle.blocks.at(slot);
  b.offset = offset;
  b.bytes = std::move(bytes);
  b.last_use = next_use();
  account(handle);
}

std::optional<SmbTakenPrefetch> smb_take_prefetch(SmbReadHandle& handle, std::uint64_t offset) {
  for (std::size_t i = 0; i < handle.blocks.size(); ++i) {
    auto& next = handle.blocks[i].next;
    if (!next || next->offset > offset || offset >= next->offset + next->want) continue;
    SmbTakenPrefetch taken{i, std::move(*next)};
    next.reset();
    account(handle);
    return taken;
  }
  return std::nullopt;
}

std::optional<SmbPrefetchPlan> smb_plan_prefetch(SmbReadHandle& handle, std::size_t slot, std::uint64_t budget) {
  auto& b = handle.blocks.at(slot);
  if (b.next || b.bytes.empty()) return std::nullopt;
  const std::uint64_t at = b.offset + b.bytes.size();
  if (at >= handle.size) return std::nullopt;
  const std::uint64_t window = std::min(b.window * 2, kSmbMaxReadAhead);
  // A reader of large pieces gets at least one of them.
  const std::uint64_t want =
      std::min({std::max(window, b.piece), handle.size - at, next_stream_start(handle, slot, at) - at});
  if (want == 0 || (handle.memory && handle.memory->bytes.load() + want > budget)) return std::nullopt;
  b.window = window;
  return SmbPrefetchPlan{at, want};
}

void smb_keep_prefetch(SmbReadHandle& handle, std::size_t slot, SmbPrefetch prefetch) {
  handle.blocks.at(slot).next = std::move(prefetch);
  account(handle);
}

// ---- the provider ----

std::string smb_account_user(const SmbLoginInfo& login) {
  return fmt::format("{}@{}-{}", login.username, login.server, login.share);
}

SmbAPI::SmbAPI(SmbLoginInfo login, CloudAPIDownloaderConfig config)
    : login_info_(std::move(login)),
      user_(smb_account_user(login_info_)),
      root_path_(login_info_.root_path.value_or("/")),
      pool_(std::make_shared<SmbContextPool>(login_info_)),
      read_handles_(std::make_shared<SmbReadHandles>()),
      read_permit_count_(config.max_download_threads == 0 ? 1 : config.max_download_threads) {
  read_permits_ = std::make_shared<AsyncSemaphore>(read_permit_count_);
  downloader_config_ = std::make_shared<Guarded<CloudAPIDownloaderConfig>>(std::move(config));
}

ApiTask<std::shared_ptr<SmbAPI>> SmbAPI::login(SmbLoginInfo record) {
  const SmbLoginInfo& r = record;
  auto connected = co_await blocking([&]() { return smb::Context::connect(r); });
  if (!connected) co_return fail(connected.error());
  auto api = std::make_shared<SmbAPI>(std::move(record), default_downloader_config());
  auto pooled = std::make_unique<SmbPooledContext>();
  pooled->context = std::move(*connected);
  std::lock_guard lock(api->pool_->mutex);
  api->pool_->idle.push_back(std::move(pooled));
  co_return api;
}

// ---- contexts ----

ApiTask<SmbLease> smb_lease_context(std::shared_ptr<SmbContextPool> pool) {
  SmbLease lease;
  lease.slot = co_await pool->slots.acquire();
  const auto take_idle = [&]() {
    std::lock_guard lock(pool->mutex);
    lease.generation = pool->generation;
    if (pool->idle.empty()) return false;
    lease.pooled = std::move(pool->idle.back());
    pool->idle.pop_back();
    return true;
  };
  if (take_idle()) co_return lease;
  auto connecting = co_await pool->connecting.lock();
  if (take_idle()) co_return lease;
  const SmbLoginInfo& login = pool->login_info;
  auto connected = co_await blocking([&]() { return smb::Context::connect(login); });
  if (!connected) co_return fail(connected.error());
  lease.pooled = std::make_unique<SmbPooledContext>();
  lease.pooled->context = std::move(*connected);
  co_return lease;
}

void smb_return_context(SmbContextPool& pool, SmbLease lease) {
  if (!lease.pooled) return;
  std::unique_ptr<SmbPooledContext> stale;
  {
    std::lock_guard lock(pool.mutex);
    if (lease.generation == pool.generation) {
      pool.idle.push_back(std::move(lease.pooled));
      return;
    }
    stale = std::move(lease.pooled);
  }
  // A context from before a logout: its connection ends with it.
}

ApiTask<SmbLease> SmbAPI::get_context() const { return smb_lease_context(pool_); }

void SmbAPI::put_context(SmbLease lease) const { smb_return_context(*pool_, std::move(lease)); }

std::size_t SmbAPI::idle_contexts() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->idle.size();
}

ApiTask<void> SmbAPI::drop_all() const {
  read_handles_->clear();
  std::vector<std::unique_ptr<SmbPooledContext>> idle;
  {
    std::lock_guard lock(pool_->mutex);
    ++pool_->generation;
    idle.swap(pool_->idle);
  }
  // Freeing a context logs off from the server: blocking work.
  co_await blocking([&]() -> Result<void> {
    idle.clear();
    return {};
  });
  co_return Result<void>{};
}

boost::asio::awaitable<std::vector<SemaphorePermit>> SmbAPI::pause_reads() const {
  auto turn = co_await pausing_->lock();
  std::vector<SemaphorePermit> all;
  for (std::size_t i = 0; i < read_permit_count_; ++i) all.push_back(co_await read_permits_->acquire());
  co_return all;
}

ApiTask<void> SmbAPI::logout() const { co_return co_await drop_all(); }
ApiTask<void> SmbAPI::on_remove() const { co_return co_await drop_all(); }

// ---- identity and settings ----

std::string SmbAPI::diagnostic() const {
  return fmt::format("SmbAPI {{ user: {}, root_path: {} }}", debug_quote(user_), debug_quote(root_path_));
}

CloudStorageApiHandle SmbAPI::clone_box() const { return std::make_shared<SmbAPI>(*this); }

Capabilities SmbAPI::capabilities() const {
  Capabilities c;
  c.is_cloud_api = true;
  c.is_login_local_only = !login_info_.sync_to_cloud;
  c.support_http_download = true;
  // Writes through the mount go to the local copy and then upload(), which replaces the file
  // only once the new content is complete; written in place, an open with O_TRUNC would empty
  // the server's file first.
  c.support_direct_write = false;
  // Stream reads need a sink type this build does not define; the downloader reads through read().
  c.support_read_to_stream = false;
  return c;
}

bool SmbAPI::matches_account(std::string_view name, std::string_view user) const {
  return name == kSmbApiName && user == user_;
}

ApiTask<bool> SmbAPI::is_login() const { co_return true; }

Result<Bytes> SmbAPI::save_to_messagepack() const { return login_info_.to_msgpack(); }

CloudAPIDownloaderConfig SmbAPI::downloader_config() const { return downloader_config_->get(); }

void SmbAPI::set_downloader_config(CloudAPIDownloaderConfig config) const {
  // One upload at a time per account: each holds a context for its whole run.
  if (config.max_upload_threads != 0) config.max_upload_threads = 1;
  downloader_config_->set(std::move(config));
}

std::shared_ptr<HttpClient> SmbAPI::api_http_client() const {
  auto proxy = downloader_config_->read([](const CloudAPIDownloaderConfig& c) { return c.api_proxy; });
  return get_shared_http_client(true, true, proxy);
}

std::shared_ptr<HttpClient> SmbAPI::data_http_client(bool timeout) const {
  auto proxy = downloader_config_->read([](const CloudAPIDownloaderConfig& c) { return c.data_proxy; });
  return get_shared_http_client(timeout, false, proxy);
}

// ---- listing, space, folders ----

ApiTask<std::vector<EntryHandle>> SmbAPI::get_subfiles(EntryHandle folder, bool) const {
  const std::string folder_id = entry_id(*folder);
  const std::string path = remote_path(folder_id);
  auto lease = co_await get_context();
  if (!lease) co_return fail(lease.error());
  auto& c = lease->context();
  auto listed = co_await blocking([&]() { return c.list(path); });
  put_context(std::move(*lease));
  if (!listed) {
    if (listed.error().kind() == ErrorKind::NotDirectory) {
      co_return fail(ErrorKind::NotDirectory, fmt::format("{} is not a directory", folder_id));
    }
    co_return fail(prefixed("SMB open dir failed", listed.error()));
  }
  std::vector<EntryHandle> out;
  out.reserve(listed->size());
  for (const auto& l : *listed) {
    // An upload cut off by a crash leaves its scratch sibling; it is never the user's file.
    if (l.name.starts_with(kUploadPrefix)) continue;
    out.push_back(entry_new(listed_attr(folder_id, l), *this));
  }
  co_return out;
}

ApiTask<SpaceInfo> SmbAPI::get_space_info(EntryHandle folder) const {
  const SpaceInfo fallback{kDefaultSpace, 0, kDefaultSpace};
  const std::string path = remote_path(entry_id(*folder));
  auto lease = co_await get_context();
  if (!lease) co_return fallback;
  auto& c = lease->context();
  auto size = co_await blocking([&]() -> Result<std::optional<smb::FullSize>> {
    auto is_folder = c.is_folder(path);
    if (!is_folder || !*is_folder) return std::nullopt;
    auto f = c.full_size(path);
    if (!f) return std::nullopt;
    return *f;
  });
  put_context(std::move(*lease));
  if (!size || !*size) co_return fallback;
  co_return smb::space_of(**size);
}

ApiTask<EntryHandle> SmbAPI::create_folder(EntryHandle parent, std::string name) const {
  const std::string id = remote_child_id(entry_id(*parent), name);
  const std::string path = remote_path(id);
  auto lease = co_await get_context();
  if (!lease) co_return fail(lease.error());
  auto& c = lease->context();
  auto made = co_await blocking([&]() { return c.make_folder(path); });
  put_context(std::move(*lease));
  if (!made) co_return fail(prefixed("SMB mkdir failed", made.error()));
  auto api = entry_api(*parent);
  co_return EntryHandle(entry_new(new_entry(id, name, FileType::Directory, 0),
                                  api ? *api : static_cast<const CloudStorageApi&>(*this)));
}

// ---- deletes, renames, moves ----

ApiTask<void> SmbAPI::delete_path(std::string path) const {
  read_handles_->drop_tree(path);
  const auto paused = co_await pause_reads();
  auto lease = co_await get_context();
  if (!lease) co_return fail(lease.error());
  auto& c = lease->context();
  auto removed = co_await blocking([&]() { return c.remove_file(path); });
  put_context(std::move(*lease));
  if (!removed) co_return fail(prefixed("SMB delete failed", removed.error()));
  co_return Result<void>{};
}

ApiTask<void> SmbAPI::delete_tree(std::string path) const {
  read_handles_->drop_tree(path);
  const auto paused = co_await pause_reads();
  auto lease = co_await get_context();
  if (!lease) co_return fail(lease.error());
  auto& c = lease->context();
  auto removed = co_await blocking([&]() { return remove_tree_with(c, path); });
  put_context(std::move(*lease));
  co_return removed;
}

ApiTask<void> SmbAPI::delete_file(EntryHandle entry, bool) const {
  const std::string path = remote_path(entry_id(*entry));
  if (entry_is_dir(*entry)) co_return co_await delete_tree(path);
  co_return co_await delete_path(path);
}

ApiTask<void> SmbAPI::delete_by_id(std::string id, bool) const {
  const std::string path = remote_path(id);
  if (auto removed = co_await delete_path(path); removed) co_return Result<void>{};
  co_return co_await delete_tree(path);
}

ApiTask<void> SmbAPI::rename_to(EntryHandle entry, std::string new_id, std::string_view open_failed,
                                std::string_view failed) const {
  const std::string from = remote_path(entry_id(*entry)), to = remote_path(new_id);
  read_handles_->drop_tree(from);
  read_handles_->drop_tree(to);
  const auto paused = co_await pause_reads();
  auto lease = co_await get_context();
  if (!lease) co_return fail(lease.error());
  auto& c = lease->context();
  auto renamed = co_await blocking([&]() -> Result<void> {
    auto present = c.exists(from);
    if (!present) return fail(prefixed(open_failed, present.error()));
    if (!*present) return fail(ErrorKind::GeneralFailure, fmt::format("{}: {}", open_failed, std::strerror(ENOENT)));
    // libsmbclient would delete an existing target; a rename onto a taken name fails instead.
    // A change of case only finds the file itself on a server that ignores case.
    if (!same_ignoring_case(from, to)) {
      auto taken = c.exists(to);
      if (!taken) return fail(prefixed(failed, taken.error()));
      if (*taken) return fail(ErrorKind::GeneralFailure, fmt::format("{}: {}", failed, std::strerror(EEXIST)));
    }
    if (auto r = c.rename(from, to); !r) return fail(prefixed(failed, r.error()));
    return {};
  });
  put_context(std::move(*lease));
  read_handles_->drop_tree(from);
  read_handles_->drop_tree(to);
  if (!renamed) co_return fail(renamed.error());
  entry_set_id(*entry, new_id);
  co_return Result<void>{};
}

ApiTask<void> SmbAPI::rename_file(EntryHandle entry, std::string new_name) const {
  std::string new_id = remote_child_id(remote_parent_id(entry_id(*entry)), new_name);
  co_return co_await rename_to(std::move(entry), std::move(new_id), "SMB open for rename failed", "SMB rename failed");
}

ApiTask<void> SmbAPI::move_file(EntryHandle entry, EntryHandle dest) const {
  std::string new_id = remote_child_id(entry_id(*dest), entry_name(*entry));
  co_return co_await rename_to(std::move(entry), std::move(new_id), "SMB open for move failed", "SMB move failed");
}

// ---- content ----

ApiTask<void> SmbAPI::open_file(EntryHandle, std::uint64_t, std::uint32_t) const { co_return Result<void>{}; }

ApiTask<void> SmbAPI::close_file(EntryHandle entry, std::uint64_t) const {
  read_handles_->drop_tree(remote_path(entry_id(*entry)));
  co_return Result<void>{};
}

ApiTask<void> SmbAPI::flush(EntryHandle, std::uint64_t) const { co_return Result<void>{}; }

std::vector<SmbReadPiece> smb_read_pieces(std::uint64_t want, std::size_t contexts) {
  constexpr std::uint64_t kAlign = 65'536;
  const std::uint64_t n = std::clamp<std::uint64_t>(want / kSmbReadPiece, 1, std::max<std::size_t>(contexts, 1));
  // At least kSmbReadPiece (a multiple of kAlign) each; the last takes what is left.
  const std::uint64_t piece = want / n / kAlign * kAlign;
  std::vector<SmbReadPiece> out;
  for (std::uint64_t i = 0; i + 1 < n; ++i) out.push_back({i * piece, piece});
  out.push_back({(n - 1) * piece, want - (n - 1) * piece});
  return out;
}

namespace {

// One piece of a block: a context, then open, read and close on the blocking pool, into
// `into` from `at`. A block fetch given up leaves its pieces running: each holds the buffer
// and the block's read permit, so that a change still waits for it (pause_reads).
ApiTask<std::size_t> fetch_piece(std::shared_ptr<SmbContextPool> pool, std::string path, std::uint64_t offset,
                                 std::shared_ptr<Bytes> into, std::size_t at, std::size_t length, bool check_kind,
                                 [[maybe_unused]] std::shared_ptr<SemaphorePermit> permit) {
  auto lease = co_await smb_lease_context(pool);
  if (!lease) co_return fail(lease.error());
  auto& c = lease->context();
  auto got = co_await blocking([&]() -> Result<std::size_t> {
    auto file = c.open(path, false, check_kind);
    if (!file) return fail(passed_or_prefixed("SMB open for cached read failed", file.error()));
    auto n = (*file)->read_at(offset, into->data() + at, length);
    if (!n) return fail(prefixed("SMB read failed", n.error()));
    return *n;
  });
  smb_return_context(*pool, std::move(*lease));
  co_return got;
}

// One block of the file at path under a read permit, its pieces read at once when the library
// lets reads run in parallel. buffer: the bytes of a former block, read into.
ApiTask<Bytes> fetch_block(std::shared_ptr<SmbContextPool> pool, std::shared_ptr<AsyncSemaphore> permits,
                           std::string path, std::uint64_t offset, std::uint64_t want, bool check_kind, Bytes buffer) {
  auto permit = std::make_shared<SemaphorePermit>(co_await permits->acquire());
  auto into = std::make_shared<Bytes>(std::move(buffer));
  into->resize(want);
  const auto pieces = smb_read_pieces(want, smb::reads_run_in_parallel() ? kSmbContextsPerAccount : 1);
  const auto ex = co_await boost::asio::this_coro::executor;
  std::vector<TaskHandle<Result<std::size_t>>> rest;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    rest.push_back(spawn(ex, fetch_piece(pool, path, offset + pieces[i].at, into, pieces[i].at, pieces[i].length,
                                         false, permit)));
  }
  std::vector<Result<std::size_t>> got;
  got.push_back(co_await fetch_piece(pool, path, offset, into, 0, pieces[0].length, check_kind, permit));
  for (auto& task : rest) {
    auto joined = co_await task.join();
    if (joined) {
      got.push_back(std::move(*joined));
    } else {
      got.push_back(fail(ErrorKind::GeneralFailure, fmt::format("SMB read failed: {}", joined.error().message())));
    }
  }
  // The bytes up to the first short piece: the file ends there.
  std::uint64_t end = 0;
  bool ended = false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!got[i]) co_return fail(got[i].error());
    if (!ended) end += *got[i];
    ended = ended || *got[i] < pieces[i].length;
  }
  into->resize(end);
  co_return std::move(*into);
}

}  // namespace

void SmbAPI::prefetch_after(const boost::asio::any_io_executor& ex, SmbReadHandle& handle, std::size_t slot,
                            Bytes buffer) const {
  std::lock_guard lock(handle.mutex);
  const auto plan = smb_plan_prefetch(handle, slot);
  if (!plan) return;
  SmbPrefetch next{plan->offset, plan->want, {}};
  next.task = spawn(ex, fetch_block(pool_, read_permits_, handle.path, plan->offset, plan->want, false,
                                    std::move(buffer)));
  smb_keep_prefetch(handle, slot, std::move(next));
}

ApiTask<Bytes> SmbAPI::lazy_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length) const {
  const std::string path = remote_path(entry_id(*entry));
  const EntryAttr attr = entry_attr_snapshot(*entry);
  auto handle = read_handles_->get_or_add(path, attr.size, attr.write_time);
  const auto ex = co_await boost::asio::this_coro::executor;
  std::optional<SmbTakenPrefetch> taken;
  {
    std::lock_guard lock(handle->mutex);
    if (auto hit = smb_block_hit(*handle, offset, length)) co_return std::move(*hit);
    taken = smb_take_prefetch(*handle, offset);
  }
  if (taken) {
    // The block after the reader's last one is on its way: it becomes the reader's block, the
    // old one the buffer of the next prefetch. A failed or short one leaves the read to itself.
    auto joined = co_await taken->prefetch.task.join();
    if (joined && *joined) {
      std::optional<Bytes> hit;
      Bytes spare;
      {
        std::lock_guard lock(handle->mutex);
        auto& b = handle->blocks[taken->slot];
        // Unless another reader took the block over meanwhile.
        if (!b.next) {
          spare = std::move(b.bytes);
          smb_keep_block(*handle, taken->slot, taken->prefetch.offset, std::move(**joined));
          hit = smb_block_hit(*handle, offset, length);
        }
      }
      if (hit) {
        read_handles_->trim();
        prefetch_after(ex, *handle, taken->slot, std::move(spare));
        co_return std::move(*hit);
      }
    }
  }
  SmbReadPlan plan;
  {
    std::lock_guard lock(handle->mutex);
    plan = smb_plan_miss(*handle, offset, length);
  }
  auto block = co_await fetch_block(pool_, read_permits_, path, offset, plan.want, !handle->is_file.load(),
                                    std::move(plan.buffer));
  if (!block) co_return fail(block.error());
  handle->is_file.store(true);
  Bytes out(block->begin(), block->begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(block->size(), length)));
  {
    std::lock_guard lock(handle->mutex);
    smb_keep_block(*handle, plan.slot, offset, std::move(*block));
  }
  read_handles_->trim();
  // A reader that went on where its block ended reads on: the next block is fetched while it
  // takes this one's bytes.
  if (plan.sequential) prefetch_after(ex, *handle, plan.slot, Bytes());
  co_return out;
}

ApiTask<Bytes> SmbAPI::read(EntryHandle entry, std::uint64_t, std::uint64_t offset, std::uint64_t length) const {
  co_return co_await lazy_read(std::move(entry), offset, length);
}

ApiTask<std::uint64_t> SmbAPI::write(EntryHandle entry, std::uint64_t, std::uint64_t offset, Bytes data) const {
  const std::string path = remote_path(entry_id(*entry));
  read_handles_->drop_tree(path);
  auto lease = co_await get_context();
  if (!lease) co_return fail(lease.error());
  auto& c = lease->context();
  auto written = co_await blocking([&]() -> Result<void> {
    auto file = c.open(path, true);
    if (!file) return fail(passed_or_prefixed("SMB open for write failed", file.error()));
    if (auto w = (*file)->write_at(offset, data.data(), data.size()); !w) {
      return fail(prefixed("SMB write failed", w.error()));
    }
    if (auto closed = (*file)->close(); !closed) return fail(prefixed("SMB write failed", closed.error()));
    return {};
  });
  put_context(std::move(*lease));
  // A read that ran meanwhile may have kept the old content.
  read_handles_->drop_tree(path);
  if (!written) co_return fail(written.error());
  co_return static_cast<std::uint64_t>(data.size());
}

namespace {

// The hidden upload file while it is not in place: on failure and on cancellation it is closed
// and removed on the blocking pool with the context that made it, which is then dropped.
struct UploadScratch {
  detail::BlockingPool* pool = nullptr;
  SmbLease* lease = nullptr;
  std::unique_ptr<smb::File> file;
  std::string path;
  bool done = false;
  UploadScratch() = default;
  UploadScratch(const UploadScratch&) = delete;
  UploadScratch& operator=(const UploadScratch&) = delete;
  ~UploadScratch() {
    if (done || lease == nullptr || !lease->pooled) return;
    struct Job {
      std::shared_ptr<SmbPooledContext> pooled;
      std::shared_ptr<smb::File> file;
      std::string path;
      void operator()() {
        file.reset();
        (void)pooled->context->remove_file(path);
      }
    };
    Job job{std::shared_ptr<SmbPooledContext>(std::move(lease->pooled)), std::move(file), path};
    (void)pool->execute(std::move(job));
  }
};

// Closes and removes the upload file, then returns the failure; the context goes with it.
ApiTask<void> abandon_upload(UploadScratch& s, AppError error) {
  co_await blocking([&]() -> Result<void> {
    s.file.reset();
    (void)s.lease->pooled->context->remove_file(s.path);
    s.lease->pooled.reset();
    return {};
  });
  s.done = true;
  co_return fail(std::move(error));
}

}  // namespace

ApiTask<void> SmbAPI::upload(EntryHandle entry, std::shared_ptr<TransferSource>, bool,
                             std::shared_ptr<UploadTask> task) const {
  EntryHandle parent = entry_parent(*entry);
  if (!parent) {
    co_return fail(ErrorKind::NotFound, fmt::format("upload of {}: no parent", entry_full_path(*entry)));
  }
  std::string target_id = entry_id(*parent);
  if (target_id.empty() || (target_id.back() != '/' && target_id.back() != '\\')) target_id += '/';
  target_id += entry_cloud_name(*entry);
  std::replace(target_id.begin(), target_id.end(), '\\', '/');
  const std::string target = remote_path(target_id);
  const std::string scratch_path = remote_child_id(remote_parent_path(target), hidden_name(kUploadPrefix));

  auto lease = co_await get_context();
  if (!lease) co_return fail(lease.error());
  auto& c = lease->context();
  auto created = co_await blocking([&]() { return c.create_new(scratch_path); });
  if (!created) {
    put_context(std::move(*lease));
    co_return fail(prefixed("SMB create for upload failed", created.error()));
  }
  UploadScratch scratch;
  scratch.pool = &detail::blocking_pool_for(co_await boost::asio::this_coro::executor);
  scratch.lease = &*lease;
  scratch.path = scratch_path;
  scratch.file = std::move(*created);
  auto& file = scratch.file;

  const auto report = localfs_upload_hooks().report_progress;
  const std::uint64_t size = entry_size(*entry);
  for (std::uint64_t offset = 0; offset < size;) {
    auto piece = co_await entry_lazy_read(entry, offset, std::min(size - offset, kUploadChunk));
    if (!piece) co_return co_await abandon_upload(scratch, piece.error());
    // A content that ends before the entry's size is a failure, never a shorter file.
    if (piece->empty()) {
      co_return co_await abandon_upload(
          scratch, AppError(ErrorKind::UnexpectedEof, fmt::format("SMB upload of {} ended at {} of {} bytes",
                                                                  entry_full_path(*entry), offset, size)));
    }
    if (piece->size() > size - offset) piece->resize(size - offset);
    auto written = co_await blocking([&]() { return file->write_at(offset, piece->data(), piece->size()); });
    if (!written) co_return co_await abandon_upload(scratch, prefixed("SMB upload write failed", written.error()));
    offset += piece->size();
    if (report && task) co_await report(task, offset);
  }
  read_handles_->drop_tree(target);
  const auto paused = co_await pause_reads();
  auto placed = co_await blocking([&]() -> Result<void> {
    if (auto closed = file->close(); !closed) return fail(prefixed("SMB upload write failed", closed.error()));
    return place_file(c, scratch_path, target);
  });
  read_handles_->drop_tree(target);
  if (!placed) co_return co_await abandon_upload(scratch, placed.error());
  file.reset();
  scratch.done = true;
  put_context(std::move(*lease));
  entry_set_id(*entry, target_id);
  co_return Result<void>{};
}

// ---- creation ----

Result<std::shared_ptr<SmbAPI>> smb_api_from_login(const Bytes& login_record,
                                                   const std::optional<CloudAPIDownloaderConfig>& saved) {
  auto config = saved ? *saved : default_downloader_config();
  auto login = load_smb_login(login_record);
  if (!login) return fail(to_app_error(login.error()));
  return std::make_shared<SmbAPI>(std::move(*login), std::move(config));
}

}  // namespace qv
