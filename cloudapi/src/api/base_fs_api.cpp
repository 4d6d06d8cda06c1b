/*
 * Implements the virtual root on top of a flat, lock-guarded list of entries. Listing a folder
 * derives its children by comparing parent paths within that list, and most changes to files are
 * answered with ready-made errors. The space sum takes a folder's listing, picks the cloud
 * accounts from it and queries them side by side on a strand, each against its own time limit. The
 * list, the downloader configuration and the replaceable lister and clock sit behind shared
 * pointers, so clones work on the same state.
 */
#include "api/base_fs_api.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv {

namespace asio = boost::asio;

namespace {

// Wraps an outcome that is already known, so that methods with nothing to await can return a task
// without being coroutines themselves.
template <class T>
ApiTask<T> ready(Result<T> result) {
  co_return result;
}

// The outcome of every account's space query, settled by whichever comes first: the answer
// or the time limit. Only touched from handlers on one strand.
struct SpaceGather {
  // The timer expires at the end of time, so in practice the wait on it ends through the cancel in
  // settle.
  explicit SpaceGather(const asio::any_io_executor& ex, std::size_t n)
      : results(n), settled(n, false), remaining(n), wake(ex, asio::steady_timer::time_point::max()) {
    for (std::size_t i = 0; i < n; ++i) {
      // A cancellation_signal can be neither copied nor moved, hence one heap object each; the
      // slots bound to it also need its address to stay put.
      query_cancel.push_back(std::make_unique<asio::cancellation_signal>());
      limit_cancel.push_back(std::make_unique<asio::cancellation_signal>());
    }
  }

  void settle(std::size_t i, std::optional<SpaceInfo> value, bool by_query) {
    // The cancelled loser still completes and lands here as well. Without this check it would
    // overwrite the winner's result and count the account twice, taking remaining past zero.
    if (settled[i]) return;
    settled[i] = true;
    results[i] = value;
    // The loser is still pending: a query past its limit is dropped, a limit no longer needed
    // is cancelled so it does not keep the runtime busy.
    (by_query ? limit_cancel[i] : query_cancel[i])->emit(asio::cancellation_type::terminal);
    if (--remaining == 0) wake.cancel();
  }

  std::vector<std::optional<SpaceInfo>> results;
  std::vector<bool> settled;
  std::vector<std::unique_ptr<asio::cancellation_signal>> query_cancel;
  std::vector<std::unique_ptr<asio::cancellation_signal>> limit_cancel;
  std::size_t remaining;
  asio::steady_timer wake;
};

// The clock is taken by value so that the coroutine keeps it alive for the whole sleep.
asio::awaitable<void> sleep_limit(std::shared_ptr<const AsyncClock> clock) {
  co_await clock->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(
      BaseFsApi::kSpaceQueryLimit));
}

// Runs on a strand: one query and one limit per account, all at once.
ApiTask<SpaceInfo> gather_space(std::vector<EntryHandle> accounts,
                             std::shared_ptr<const AsyncClock> clock) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the handlers, since a cancelled query or limit may complete after this coroutine
  // has returned its sum.
  auto state = std::make_shared<SpaceGather>(ex, accounts.size());
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    asio::co_spawn(ex, entry_space_info(accounts[i]),
                   asio::bind_cancellation_slot(
                       state->query_cancel[i]->slot(),
                       [state, i](std::exception_ptr e, Result<SpaceInfo> r) {
                         std::optional<SpaceInfo> value;
                         // An exception or a failed query leaves the value empty. The account
                         // still counts as settled, so the others' sum is not held up or lost.
                         if (!e && r) value = *r;
                         state->settle(i, value, true);
                       }));
    asio::co_spawn(ex, sleep_limit(clock),
                   asio::bind_cancellation_slot(
                       state->limit_cancel[i]->slot(),
                       [state, i](std::exception_ptr) { state->settle(i, std::nullopt, false); }));
  }
  // With nothing pending, no settle would come to cancel the timer, and the wait would not end.
  if (state->remaining > 0) {
    boost::system::error_code ec;
    // The cancel reports operation_aborted, which is the normal way out here; redirecting it into
    // ec keeps it from being thrown.
    co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  SpaceInfo sum;
  for (const auto& r : state->results) {
    if (!r) continue;
    // Each figure is added on its own, so the sums need not agree with each other. Totals of 100
    // and 0, used 40 and 5, free 60 and 0, plus a third account that timed out, give total 100,
    // used 45, free 60.
    if (r->total > 0) sum.total += r->total;
    if (r->used > 0) sum.used += r->used;
    if (r->free > 0) sum.free += r->free;
  }
  co_return sum;
}

}  // namespace

// Copying the object copies these pointers, not what they point to. They also let const methods
// change the state.
BaseFsApi::BaseFsApi()
    : files_(std::make_shared<Guarded<std::vector<EntryHandle>>>()),
      downloader_config_(std::make_shared<Guarded<CloudAPIDownloaderConfig>>()),
      seams_(std::make_shared<Guarded<Seams>>()) {}

void BaseFsApi::set_folder_lister(FolderLister lister) const {
  seams_->write([&](Seams& s) { s.lister = std::move(lister); });
}

void BaseFsApi::set_clock(std::shared_ptr<const AsyncClock> clock) const {
  seams_->write([&](Seams& s) { s.clock = std::move(clock); });
}

std::vector<EntryHandle> BaseFsApi::root_entries() const { return files_->get(); }

std::string BaseFsApi::diagnostic() const {
  // Works on a copy, so the list's lock is not held while each entry describes itself.
  const auto files = files_->get();
  std::string text = "BaseFsApi { files: [";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) text += ", ";
    text += files[i]->diagnostic();
  }
  const auto cfg = downloader_config_->get();
  text += fmt::format(
      "], downloader_config: CloudAPIDownloaderConfig {{ max_download_threads: {}, "
      "min_read_length_kb: {}, default_read_length_kb: {}, max_buffer_pool_size_mb: {}, "
      "max_queries_per_second: {}, max_upload_threads: {} }} }}",
      cfg.max_download_threads, cfg.min_read_length_kb, cfg.default_read_length_kb,
      cfg.max_buffer_pool_size_mb, cfg.max_queries_per_second, cfg.max_upload_threads);
  return text;
}

// The clone shares the root list, configuration, lister and clock: an entry added through one
// shows in the other.
CloudStorageApiHandle BaseFsApi::clone_box() const { return std::make_shared<BaseFsApi>(*this); }

Capabilities BaseFsApi::capabilities() const {
  Capabilities c;
  c.is_login_local_only = true;
  c.bypass_dir_cache = true;
  c.support_http_download = true;
  return c;
}

bool BaseFsApi::matches_account(std::string_view name, std::string_view user) const {
  return name == kName && user.empty();
}

ApiTask<bool> BaseFsApi::is_login() const { return ready<bool>(true); }

Result<void> BaseFsApi::add_root_entry(EntryHandle entry) const {
  // A null entry is ignored and reported as success, which keeps nulls out of the list that other
  // methods dereference unchecked. Duplicates are not looked for.
  if (!entry) return {};
  files_->write([&](auto& files) { files.push_back(std::move(entry)); });
  return {};
}

void BaseFsApi::remove_root_entry(std::string_view full_path) const {
  // Paths are computed before taking the lock: a full path reads other entries' locks.
  const auto files = files_->get();
  // Plain pointers suffice for telling entries apart: the copy in files keeps them alive, so no
  // new entry can take over one of these addresses before the second pass.
  std::vector<const Entry*> doomed;
  for (const auto& e : files) {
    if (paths_equal(entry_full_path(*e), full_path)) doomed.push_back(e.get());
  }
  if (doomed.empty()) return;
  std::vector<EntryHandle> removed;  // released after the lock
  // The list may have changed since the copy was taken. Matching by identity keeps an entry added
  // meanwhile, even one with the same path, and the rebuild preserves the order of the rest.
  files_->write([&](auto& list) {
    std::vector<EntryHandle> kept;
    for (auto& e : list) {
      if (std::find(doomed.begin(), doomed.end(), e.get()) != doomed.end())
        removed.push_back(std::move(e));
      else
        kept.push_back(std::move(e));
    }
    list = std::move(kept);
  });
}

CloudAPIDownloaderConfig BaseFsApi::downloader_config() const { return downloader_config_->get(); }

void BaseFsApi::set_downloader_config(CloudAPIDownloaderConfig) const {}

std::shared_ptr<HttpClient> BaseFsApi::api_http_client() const {
  return get_shared_http_client(true, true,
                                downloader_config_->read([](auto& c) { return c.api_proxy; }));
}

std::shared_ptr<HttpClient> BaseFsApi::data_http_client(bool timeout) const {
  return get_shared_http_client(timeout, false,
                                downloader_config_->read([](auto& c) { return c.data_proxy; }));
}

// Fails only if the listing fails; an account that errs or runs out of time is left out of the
// sum. The limits run side by side, so if two accounts answer within 3 seconds and a third stays
// silent, the sum of the two comes after about 15 seconds, not 45.
ApiTask<SpaceInfo> BaseFsApi::get_space_info(EntryHandle folder) const {
  // A copy, so no lock is held across the awaits below and a lister or clock set meanwhile applies
  // from the next call.
  const auto seams = seams_->get();
  const auto path = entry_full_path(*folder);
  Result<std::vector<EntryHandle>> listing;
  if (seams.lister)
    listing = co_await seams.lister(folder, path);
  else
    listing = co_await get_subfiles(folder, false);
  if (!listing) co_return fail(listing.error());

  std::vector<EntryHandle> accounts;
  for (const auto& child : *listing) {
    // Files and entries of other kinds of provider are not queried and add nothing to the sum.
    if (entry_is_dir(*child) && entry_api(*child)->is_cloud_api()) accounts.push_back(child);
  }
  if (accounts.empty()) co_return SpaceInfo{};

  auto clock = seams.clock ? seams.clock : system_async_clock();
  // The gathering state has no lock of its own. The strand keeps its handlers from running at the
  // same time even when several threads serve the executor.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, gather_space(std::move(accounts), std::move(clock)),
                                    asio::use_awaitable);
}

ApiTask<EntryHandle> BaseFsApi::create_folder(EntryHandle, std::string) const {
  return ready<EntryHandle>(fail(ErrorKind::Unsupported, "create_folder is not supported"));
}

// The message is built during the call, before the task is awaited, so entry must not be null.
ApiTask<void> BaseFsApi::delete_file(EntryHandle entry, bool) const {
  return ready<void>(fail(ErrorKind::Unsupported,
                          fmt::format("delete operation under {} is not supported",
                                      entry_full_path(*entry))));
}

ApiTask<void> BaseFsApi::delete_by_id(std::string id, bool) const {
  return ready<void>(
      fail(ErrorKind::Unsupported, fmt::format("delete {} by id is not supported", id)));
}

ApiTask<void> BaseFsApi::rename_file(EntryHandle entry, std::string) const {
  return ready<void>(fail(ErrorKind::Unsupported,
                          fmt::format("rename operation of {} is not supported",
                                      entry_full_path(*entry))));
}

ApiTask<void> BaseFsApi::move_file(EntryHandle, EntryHandle) const {
  return ready<void>(fail(ErrorKind::Unsupported, "move file not supported"));
}

// The folder is looked up by id, and the path of the listed entry, not of the one passed in,
// decides the children. A folder that was not added to the list itself, the root included,
// therefore gives NotFound. With "/A" and "/A/b" in the list, listing "/A" gives "/A/b".
ApiTask<std::vector<EntryHandle>> BaseFsApi::get_subfiles(EntryHandle folder, bool) const {
  const auto files = files_->get();
  const auto folder_id = entry_id(*folder);
  std::optional<std::string> folder_path;
  for (const auto& e : files) {
    // If several entries share the id, the first one added supplies the path.
    if (entry_id(*e) == folder_id) {
      folder_path = entry_full_path(*e);
      break;
    }
  }
  if (!folder_path) {
    return ready<std::vector<EntryHandle>>(
        fail(ErrorKind::NotFound, fmt::format("get_subfiles of {}, path not found",
                                              entry_full_path(*folder))));
  }
  std::vector<EntryHandle> children;
  for (const auto& e : files_->get()) {
    auto parent = path_parent(entry_full_path(*e));
    // An entry without a parent path is nobody's child and is passed over.
    if (parent && paths_equal(*parent, *folder_path)) children.push_back(e);
  }
  return ready<std::vector<EntryHandle>>(std::move(children));
}

ApiTask<EntryHandle> BaseFsApi::create_file(EntryHandle, std::string, std::uint64_t, std::uint32_t,
                                         bool) const {
  return ready<EntryHandle>(fail(ErrorKind::PermissionDenied, "unable to create file here"));
}

std::string cloud_root_folder_name(std::string_view api_name, std::string_view api_user,
                                   bool name_held_by_other_account) {
  // For the name "Disk" and the user "u1" this gives "Disk", or "Disk(u1)" if the name is taken.
  // The caller finds out whether it is.
  if (!name_held_by_other_account) return std::string(api_name);
  return fmt::format("{}({})", api_name, api_user);
}

// Only builds the entry and links it to its parent; it joins the root's list once it is passed to
// add_root_entry.
std::shared_ptr<Entry> new_cloud_root_folder(const CloudStorageApi& provider, EntryHandle root,
                                             std::string name) {
  auto entry =
      entry_new_qualified(new_entry(provider.root_id(), std::move(name), FileType::Directory, 0),
                          provider);
  entry_set_parent(*entry, std::move(root));
  return entry;
}

}  // namespace qv
