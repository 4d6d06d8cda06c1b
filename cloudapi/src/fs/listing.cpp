// Paths to entries and folder listings. A path is found only by walking listings from the
// nearest cached level down; the directory cache answers when its listing is fresh enough.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/logging.h"
#include "core/sync.h"
#include "entry/entry_listing.h"
#include "fs/fs_ops.h"
#include "fs/requester.h"

namespace qv {

namespace {

constexpr const char* kLogTarget = "cloudapi::fs";

struct ListenerCell {
  std::shared_mutex mutex;
  FsChangeListener listener;
};
ListenerCell& listener_cell() {
  static ListenerCell cell;
  return cell;
}

EntryHandle first_named(const std::vector<EntryHandle>& children, std::string_view name) {
  for (const auto& c : children)
    if (c && entry_name(*c) == name) return c;
  return nullptr;
}

// Whether the listing of a folder (at folder_path) could show under name anything but the
// provider's child of that very name: a decrypted view, a pending local item, or another child
// whose name was mapped or numbered into it. Without Windows name mapping a mapped or numbered
// name carries a non-ASCII character or starts with "[empty]", so a plain ASCII name is safe;
// without encrypted-folder code, or without a password stored for a path below the folder,
// every encrypted child is listed under its own name.
bool listing_may_rename_into(const VirtualFs& fs, const std::string& folder_path, std::string_view name) {
  if (windows_name_mapping()) return true;
  if (decrypted_views_available() && file_properties_passwords_below(folder_path)) return true;
  if (name.starts_with("[empty]") || shown_child_name(name) != name) return true;
  for (const char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return !local_entries_under(fs, folder_path).empty();
}

// Whether the provider of a folder found below the root finds names below it at once with
// the answer its listings would give.
bool answers_below(const Entry& folder) {
  const auto api = entry_source_api(folder);
  return entry_is_dir(folder) && api->bypass_dir_cache() && !api->is_search_api() && !entry_source_ref(folder);
}

// The entry at path (whose parent is parent), found from the root down: the root listed, and
// below the first folder whose listings no cache keeps the rest of the path found at once by
// its provider (find_subfiles), when that gives what the listings would (a lookup would
// otherwise list every level, each costing as much as the folder is large). None when the
// path leads elsewhere or the provider cannot answer: the caller then walks the listings, and
// fails in their words.
boost::asio::awaitable<std::optional<Result<EntryHandle>>> find_directly(VirtualFs& fs, const std::string& path,
                                                                         const std::string& parent) {
  if (!fs.root) co_return std::nullopt;
  const auto root_api = entry_source_api(*fs.root);
  if (!root_api->bypass_dir_cache() || root_api->is_search_api()) co_return std::nullopt;
  std::vector<std::string> names;
  for (const auto part : path_components(path)) names.emplace_back(part);
  if (names.empty()) co_return std::nullopt;
  // The root's listing is its provider's answer at once (the accounts it holds).
  auto top = co_await fetch_subfiles(fs, fs.root, false, true);
  if (!top) co_return std::nullopt;
  EntryHandle folder = first_named(*top, names.front());
  if (!folder || names.size() == 1) co_return std::nullopt;
  std::string at = join_windows_path(entry_full_path(*fs.root), names.front());
  if (!answers_below(*folder)) co_return std::nullopt;
  std::vector<std::string> below(names.begin() + 1, names.end());
  std::string level = at;
  for (const auto& name : below) {
    if (listing_may_rename_into(fs, level, name)) co_return std::nullopt;
    level = join_windows_path(level, name);
  }
  auto chain = co_await entry_api(*folder)->find_subfiles(folder, below);
  if (!chain) co_return std::nullopt;
  const bool parent_found = chain->size() + 1 >= below.size() &&
                            (chain->size() == below.size() || chain->empty() || entry_is_dir(*chain->back()));
  if (!parent_found) co_return std::nullopt;
  for (auto& child : *chain) {
    entry_set_parent(*child, folder);
    folder = child;
  }
  if (chain->size() < below.size())
    co_return fail(ErrorKind::NotFound, fmt::format("find by path: {} not found under {}", path, parent));
  co_return std::move(folder);
}

}  // namespace

// ---- requesters and the operation log ------------------------------------------------------

Requester clone_requester(const OpenFileHandle& handle) { return handle.requester; }

void log_fs_op(const VirtualFs& fs, std::string_view label, const std::optional<Requester>& requester,
               const std::vector<std::string>& paths, const std::optional<std::string>& target,
               bool debug) {
  if (!requester) return;
  std::vector<std::string> quoted;
  quoted.reserve(paths.size());
  for (const auto& p : paths) quoted.push_back(debug_quote(p));
  auto line = fmt::format("{} of [{}]", label, fmt::join(quoted, ", "));
  if (target) line += fmt::format(" to {}", debug_quote(*target));
  auto who = requester->process_id ? std::to_string(*requester->process_id) : std::string();
  if (requester->process_name) who += fmt::format("({})", *requester->process_name);
  line += fmt::format(" by process {}({})", who, describe_requester(fs, *requester));
  if (debug)
    QV_LOG_DEBUG(kLogTarget, "{}", line);
  else
    QV_LOG_INFO(kLogTarget, "{}", line);
}

// ---- change announcements ------------------------------------------------------------------

void set_fs_change_listener(FsChangeListener listener) {
  auto& cell = listener_cell();
  std::unique_lock lock(cell.mutex);
  cell.listener = std::move(listener);
}

namespace {

// One publication, strictly in order: each record waits for the one before it.
boost::asio::awaitable<void> deliver_changes(FsChangeListener listener, std::vector<FsChangeEvent> events,
                                             bool notify_changes) {
  for (auto& event : events) co_await listener(std::move(event), notify_changes);
}

}  // namespace

void spawn_fs_task(const VirtualFs&, std::vector<FsChangeEvent> events, bool notify_changes,
                   const boost::asio::any_io_executor& executor) {
  FsChangeListener listener;
  {
    auto& cell = listener_cell();
    std::shared_lock lock(cell.mutex);
    listener = cell.listener;
  }
  if (!listener) return;
  boost::asio::co_spawn(executor, deliver_changes(std::move(listener), std::move(events), notify_changes),
                        boost::asio::detached);
}

void publish_fs_change(const VirtualFs& fs, FsChangeEvent event, bool notify_changes,
                       const boost::asio::any_io_executor& executor) {
  std::vector<FsChangeEvent> events;
  events.push_back(std::move(event));
  spawn_fs_task(fs, std::move(events), notify_changes, executor);
}

// ---- paths and listings --------------------------------------------------------------------

std::optional<CachedListing> get_cached_listing(const VirtualFs& fs, std::string_view path,
                                                bool force_refresh, bool check_expires) {
  if (force_refresh || !fs.dir_cache) return std::nullopt;
  auto& cache = *fs.dir_cache;
  auto folder = cache.get_folder(path);
  if (!folder) {
    // A failed load means the folder counts as not cached.
    (void)cache.load_items_from_db(path);
    folder = cache.get_folder(path);
    if (!folder) return std::nullopt;
  }
  CachedListing out{std::move(folder->children), false};
  if (!check_expires || path_key(path) == "/") return out;
  const auto ttl = cache.lifetime_secs(path);
  const auto inserted = file_time_to_system(folder->insert_time);
  if (ttl == 0) {
    out.stale = folder->insert_time.intervals <= kUnixEpochIntervals;
    return out;
  }
  const auto now = cache.current_time();
  if (now < inserted) return out;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - inserted).count();
  out.stale = static_cast<std::uint64_t>(age) > ttl;
  return out;
}

boost::asio::awaitable<Result<std::vector<EntryHandle>>> read_dir(
    std::optional<Requester> requester, VirtualFs& fs, std::string_view path_in, bool force_refresh,
    bool check_expires, bool notify_changes) {
  const std::string path(path_in);
  if (auto valid = validate_vfs_path(path); !valid) co_return fail(valid.error());
  log_fs_op(fs, "read_dir", requester, {path}, std::nullopt, true);
  if (auto cached = get_cached_listing(fs, path, force_refresh, check_expires); cached && !cached->stale)
    co_return std::move(cached->children);

  // Up to the nearest level whose parent listing is cached (any age serves for locating).
  std::string current = path;
  std::vector<std::string> pending;
  EntryHandle folder;
  for (;;) {
    auto parent = path_parent(current);
    if (!parent) {
      folder = fs.root;
      break;
    }
    auto name = path_name(current);
    if (!name) co_return fail(ErrorKind::NotFound, "file_name not found");
    if (auto listing = get_cached_listing(fs, *parent, false, false)) {
      folder = first_named(listing->children, *name);
      if (!folder)
        co_return fail(ErrorKind::NotFound, fmt::format("get_subfiles of {} error: not found {} under {}",
                                                        path, *name, *parent));
      break;
    }
    pending.insert(pending.begin(), std::move(*name));
    current = std::move(*parent);
  }
  if (!folder) co_return fail(ErrorKind::NotFound, "the file system has no root folder");

  // Down, one provider listing per level.
  for (const auto& name : pending) {
    auto children = co_await fetch_subfiles(fs, folder, force_refresh, notify_changes);
    if (!children) co_return fail(children.error());
    auto next = first_named(*children, name);
    if (!next)
      co_return fail(ErrorKind::NotFound,
                     fmt::format("get_subfiles error: {} is not found in {}", name, current));
    folder = std::move(next);
    current = join_windows_path(current, name);
  }
  co_return co_await fetch_subfiles(fs, std::move(folder), force_refresh, notify_changes);
}

ApiTask<EntryHandle> find_by_path(VirtualFs& fs, std::string_view path_in, bool force_refresh,
                                  bool check_expires) {
  const std::string path(path_in);
  if (auto valid = validate_vfs_path(path); !valid) co_return fail(valid.error());
  auto parent = path_parent(path);
  if (!parent) {
    if (!fs.root) co_return fail(ErrorKind::NotFound, "the file system has no root folder");
    co_return fs.root;
  }
  auto name = path_name(path);
  if (!name) co_return fail(ErrorKind::NotFound, "file_name not found");
  // A listing held in memory answers at once (without copying it first to ask).
  if (!fs.dir_cache || !fs.dir_cache->contains(*parent)) {
    auto direct = co_await find_directly(fs, path, *parent);
    if (direct) co_return std::move(*direct);
  }
  auto children = co_await read_dir(std::nullopt, fs, *parent, force_refresh, check_expires, true);
  if (!children) co_return fail(children.error());
  if (auto found = first_named(*children, *name)) co_return found;
  co_return fail(ErrorKind::NotFound, fmt::format("find by path: {} not found under {}", path, *parent));
}

ApiTask<EntryHandle> find_child(VirtualFs& fs, EntryHandle folder, std::string_view folder_path_in,
                                std::string_view name, bool check_expires) {
  const std::string folder_path(folder_path_in);
  std::string path = folder_path;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  if (auto valid = validate_vfs_path(path); !valid) co_return fail(valid.error());
  const bool direct = folder && folder != fs.root && fs.root && path_parent(folder_path) &&
                      !entry_source_api(*fs.root)->is_search_api() &&
                      entry_source_api(*fs.root)->bypass_dir_cache() && answers_below(*folder) &&
                      (!fs.dir_cache || !fs.dir_cache->contains(folder_path)) &&
                      !listing_may_rename_into(fs, folder_path, name);
  if (direct) {
    std::vector<std::string> names;
    names.emplace_back(name);
    auto chain = co_await entry_api(*folder)->find_subfiles(folder, std::move(names));
    if (chain) {
      if (chain->empty())
        co_return fail(ErrorKind::NotFound, fmt::format("find by path: {} not found under {}", path, folder_path));
      entry_set_parent(*chain->front(), folder);
      co_return std::move(chain->front());
    }
  }
  co_return co_await find_by_path(fs, path, false, check_expires);
}

ApiTask<std::vector<EntryHandle>> open_dir(Requester requester, VirtualFs& fs, std::string_view path,
                                           bool force_refresh, bool check_expires, bool notify_changes) {
  auto entry = co_await find_by_path(fs, path, false, false);
  if (!entry) co_return fail(entry.error());
  if (!entry_is_dir(**entry))
    co_return fail(ErrorKind::NotADirectory, fmt::format("can't open a file as directory: {}", path));
  const auto fh = next_fh(fs);
  insert_into_fh_table(fs, fh, std::move(requester), *entry);
  auto listing = co_await read_dir_by_fh(fs, fh, force_refresh, check_expires, notify_changes);
  (void)fs.fh_table->remove(fh);
  co_return listing;
}

ApiTask<std::vector<EntryHandle>> read_dir_by_fh(VirtualFs& fs, std::uint64_t fh, bool force_refresh,
                                                 bool check_expires, bool notify_changes) {
  auto record = fs.fh_table->find(fh);
  if (!record)
    co_return fail(ErrorKind::NotFound, fmt::format("read_dir fh {} not found in fh_table", fh));
  const auto path = entry_full_path(*record->entry);
  co_return co_await read_dir(clone_requester(*record), fs, path, force_refresh, check_expires,
                              notify_changes);
}

Result<std::string> parent_path_or_error(std::string_view path) {
  if (auto parent = path_parent(path)) return *parent;
  return fail(ErrorKind::NotFound, fmt::format("parent not found for path{}", path));
}

std::optional<std::string> map_entry_name(std::string_view path) {
  auto name = path_name(path);
  if (!name) return std::nullopt;
  auto mapped = map_new_entry_name(*name);
  if (mapped == *name) return std::nullopt;
  auto parent = path_parent(path).value_or("/");
  if (parent.empty() || parent.back() != '/') parent += '/';
  return parent + mapped;
}

std::map<std::string, std::string> index_paths_by_name(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  // Callers pass paths of existing entries; a path without a name has nothing to index.
  for (const auto& p : paths)
    if (auto name = path_name(p)) out[*name] = p;
  return out;
}

}  // namespace qv
