// Folder listings merged with local temporary files, entries rebuilt from cached rows and the
// seams these use.
#include "entry/entry_listing.h"

#include <exception>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "api/provider_registry.h"
#include "store/dir_cache.h"
#include "entry/entry_listing_internal.h"
#include "entry/local_tmp_file.h"
#include "transfers/transfers.h"

namespace qv {

namespace {

Guarded<DecryptedViewFn>& decrypted_view_cell() {
  static Guarded<DecryptedViewFn> cell;
  return cell;
}

Guarded<PathPasswordFn>& password_cell() {
  static Guarded<PathPasswordFn> cell;
  return cell;
}

Guarded<PasswordsBelowFn>& passwords_below_cell() {
  static Guarded<PasswordsBelowFn> cell;
  return cell;
}

constexpr std::string_view kEncryptedExtension = "qvcrypto";
constexpr std::string_view kHiddenEntryText = "not an entry of the folder";

// The children of one listing by name, iterated in first-insertion order; inserting a present
// name replaces the entry at that name's place.
class WorkingListing {
 public:
  void reserve(std::size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
  }
  bool contains(const std::string& name) const { return index_.contains(name); }
  // Adds entry under a name not yet present; false (and nothing changed) when it is.
  bool try_add(const std::string& name, EntryHandle& entry) {
    auto [it, added] = index_.try_emplace(name, entries_.size());
    if (added) entries_.push_back(std::move(entry));
    return added;
  }
  void insert(std::string name, EntryHandle entry) {
    auto [it, added] = index_.try_emplace(std::move(name), entries_.size());
    if (added)
      entries_.push_back(std::move(entry));
    else
      entries_[it->second] = std::move(entry);
  }
  // The first entry, in listing order, whose id equals id.
  EntryHandle find_by_id(const std::string& id) const {
    for (const auto& e : entries_) {
      if (entry_id(*e) == id) return e;
    }
    return nullptr;
  }
  const std::vector<EntryHandle>& entries() const { return entries_; }

 private:
  std::vector<EntryHandle> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// "stem(n).ext" (or "stem(n)") for n = 2, 3, ... until the name is free; stem and extension
// always come from the mapped name.
std::string unique_listing_name(const WorkingListing& listing, std::string name) {
  if (!listing.contains(name)) return name;
  const auto parts = split_entry_name(name);
  const std::string stem(parts.stem);
  const std::string suffix = parts.extension ? fmt::format(".{}", *parts.extension) : std::string();
  for (std::uint64_t n = 2;; ++n) {
    auto candidate = fmt::format("{}({}){}", stem, n, suffix);
    if (!listing.contains(candidate)) return candidate;
  }
}

// The decrypted view of a child of folder when a password opens it; none for a child no
// listing shows; otherwise the child as listed, with a warning. suffix tells the listed
// children ("") from the local items ("2").
boost::asio::awaitable<EntryHandle> decrypted_or_listed(EntryHandle folder, EntryHandle child,
                                                        std::string folder_path,
                                                        std::string_view suffix) {
  if (auto link = entry_source_ref(*folder)) {
    auto view = co_await encrypt_entry_name(child, link->password);
    if (view && *view) co_return *view;
    if (!view && is_hidden_entry_error(view.error())) co_return nullptr;
  }
  const auto item_path = join_vfs_path(folder_path, entry_name(*child));
  auto password = file_properties_password(item_path);
  if (!password) {
    provider_log(LogLevel::Warn, fmt::format("password not found for {} in fetch_subfiles of entry{}",
                                             item_path, suffix));
    co_return child;
  }
  auto view = co_await encrypt_entry_name(child, *password);
  if (view && *view) co_return *view;
  if (!view && is_hidden_entry_error(view.error())) co_return nullptr;
  provider_log(LogLevel::Warn,
               fmt::format("failed to decrypt {} in entry::fetch_subfiles{}", item_path, suffix));
  co_return child;
}

// A local item (or the cloud entry that took over its content) joins the listing under its
// own name.
boost::asio::awaitable<void> add_local_candidate(WorkingListing& listing, EntryHandle folder,
                                                 EntryHandle candidate, std::string folder_path) {
  if (is_encrypted_name(entry_name(*candidate)))
    candidate = co_await decrypted_or_listed(folder, candidate, folder_path, "2");
  if (!candidate) co_return;
  const auto name = entry_name(*candidate);
  listing.insert(name, std::move(candidate));
}

// Runs the decrypted-view function to completion on the calling thread (the directory cache
// rebuilds rows synchronously).
Result<EntryHandle> decrypt_now(EntryHandle entry, std::string password) {
  boost::asio::io_context io;
  std::optional<Result<EntryHandle>> out;
  boost::asio::co_spawn(io, encrypt_entry_name(std::move(entry), std::move(password)),
                        [&](std::exception_ptr error, Result<EntryHandle> r) {
                          if (error)
                            out.emplace(fail(ErrorKind::Other, "decrypted view failed"));
                          else
                            out.emplace(std::move(r));
                        });
  io.run();
  if (!out) return fail(ErrorKind::Other, "decrypted view did not complete");
  return std::move(*out);
}

FileTime time_from_unix_secs(std::uint64_t secs) {
  constexpr std::uint64_t kMaxSecs =
      (std::numeric_limits<std::uint64_t>::max() - kUnixEpochIntervals) / 10'000'000ULL;
  if (secs > kMaxSecs) secs = kMaxSecs;
  return FileTime{kUnixEpochIntervals + secs * 10'000'000ULL};
}

// The hashes of a stored JSON object; none unless every member is a known kind with a text.
std::map<HashType, std::string> parse_stored_hashes(const std::string& text) {
  // Most rows hold no hash: no parser for them.
  if (text.empty() || text == "{}") return {};
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {};
  std::map<HashType, std::string> out;
  for (const auto& [key, value] : json.items()) {
    auto kind = hash_type_from_name(key);
    if (!kind || !value.is_string()) return {};
    out[*kind] = value.get<std::string>();
  }
  return out;
}

}  // namespace

// ---- helpers shared by the entry operations ----

EntryNameParts split_entry_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool is_encrypted_name(std::string_view name) {
  const auto parts = split_entry_name(name);
  return parts.extension && *parts.extension == kEncryptedExtension;
}

std::string join_vfs_path(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// ---- seams ----

void set_decrypted_view_function(DecryptedViewFn fn) { decrypted_view_cell().set(std::move(fn)); }

ApiTask<EntryHandle> encrypt_entry_name(EntryHandle entry, std::string password) {
  auto fn = decrypted_view_cell().get();
  if (!fn)
    co_return fail(ErrorKind::Unsupported,
                   fmt::format("encrypted folders are not available to open {}", entry_name(*entry)));
  co_return co_await fn(std::move(entry), std::move(password));
}

AppError hidden_entry_error() { return AppError(ErrorKind::NotFound, std::string(kHiddenEntryText)); }

bool is_hidden_entry_error(const AppError& error) {
  return error.kind() == ErrorKind::NotFound && error.text() == kHiddenEntryText;
}

bool decrypted_views_available() { return static_cast<bool>(decrypted_view_cell().get()); }

void set_file_properties_password_function(PathPasswordFn fn) { password_cell().set(std::move(fn)); }

std::optional<std::string> file_properties_password(std::string_view path) {
  auto fn = password_cell().get();
  if (!fn) return std::nullopt;
  return fn(path);
}

void set_file_properties_passwords_below_function(PasswordsBelowFn fn) {
  passwords_below_cell().set(std::move(fn));
}

bool file_properties_passwords_below(std::string_view folder) {
  if (auto fn = passwords_below_cell().get()) return fn(folder);
  return static_cast<bool>(password_cell().get());
}

boost::asio::awaitable<void> entry_set_shadow_id(EntryHandle entry, std::string key, bool update_task) {
  set_locked_optional_text(entry->cells().shadow_id, key);
  if (update_task) update_upload_info_of_entry(entry_key(*entry), key);
  co_return;
}

// ---- listings ----

ApiTask<std::vector<EntryHandle>> fetch_subfiles(VirtualFs& fs, EntryHandle folder,
                                                 bool force_refresh, bool notify_changes) {
  const auto folder_path = entry_full_path(*folder);
  if (entry_is_file(*folder))
    co_return fail(ErrorKind::NotADirectory, fmt::format("{} is not a directory", folder_path));

  auto api = entry_api(*folder);
  // Taken before the provider is asked: local changes made while it answers are kept.
  const std::uint64_t stamp = fs.dir_cache ? fs.dir_cache->change_stamp() : 0;
  auto children = co_await api->get_subfiles(folder, force_refresh);
  if (!children) co_return fail(children.error());

  WorkingListing listing;
  listing.reserve(children->size());
  for (auto& child : *children) {
    if (!child) continue;
    if (is_encrypted_name(entry_name(*child)))
      child = co_await decrypted_or_listed(folder, child, folder_path, "");
    if (!child) continue;
    const auto name = entry_name(*child);
    auto shown = shown_child_name(name);
    if (shown == name && listing.try_add(shown, child)) continue;
    auto final_name = unique_listing_name(listing, std::move(shown));
    if (final_name != name) attr_set_name(child->cells().attrib, final_name);
    listing.insert(std::move(final_name), std::move(child));
  }

  const auto locals = local_entries_under(fs, folder_path);
  for (std::size_t i = 0; i < locals.size(); ++i) {
    const std::string key = locals[i].first;
    EntryHandle item = locals[i].second;
    if (!item) continue;
    entry_sync_size_from_local(*item);
    const auto name = entry_name(*item);
    if (!listing.contains(name)) {
      co_await add_local_candidate(listing, folder, item, folder_path);
      continue;
    }
    const auto replaced = entry_replaced_id(*item);
    if (!replaced) {
      provider_log(LogLevel::Warn,
                   fmt::format("load temp files error, {} found in remote files but no shadow id", key));
      co_await add_local_candidate(listing, folder, item, folder_path);
      continue;
    }
    auto cloud = listing.find_by_id(*replaced);
    if (!cloud) {
      provider_log(LogLevel::Warn,
                   fmt::format("local temp files error, temp file {}'s shadow id {} not found in remote files",
                               key, *replaced));
      co_await add_local_candidate(listing, folder, item, folder_path);
      continue;
    }
    auto record = entry_local_entry(*item);
    if (!record) {
      provider_log(LogLevel::Error, "local temp files error, shadowid found but local_file_entry not found");
      co_await add_local_candidate(listing, folder, item, folder_path);
      continue;
    }
    // The listed cloud version takes over the pending local content.
    auto adopted = local_tmp_file_reattach(record->local, written_ranges_copy(*record), *cloud);
    set_link_cell(cloud->cells().local_entry, std::move(adopted));
    set_locked_optional_text(cloud->cells().replaced_id, *replaced);
    set_locked_optional_text(cloud->cells().upload_target, entry_cloud_name(*item));
    if (auto shadow = entry_shadow_id(*item)) co_await entry_set_shadow_id(cloud, *shadow, false);
    attr_set_size(cloud->cells().attrib, entry_size(*item));
    fs.local_entries->insert(key, cloud);
    co_await add_local_candidate(listing, folder, cloud, folder_path);
  }

  std::vector<EntryHandle> result = listing.entries();
  for (const auto& child : result) entry_set_parent(*child, folder);

  auto source_api = entry_source_api(*folder);
  if (fs.dir_cache && (source_api->is_search_api() || !source_api->bypass_dir_cache())) {
    fs.dir_cache->merge_listing_into_cache(folder_path, result, entry_in_search_folder(*folder),
                                           notify_changes, stamp);
  }
  co_return result;
}

ApiTask<std::vector<EntryHandle>> entry_read_dir_poll(VirtualFs& fs, EntryHandle folder,
                                                      bool notify_changes) {
  // The layer's listing of the folder's path: its cached listing whatever its age, else the
  // folder located from the nearest cached level and listed.
  auto source_api = entry_source_api(*folder);
  const bool cached = fs.dir_cache && !source_api->bypass_dir_cache();
  if (cached && fs.root)
    co_return co_await read_dir(std::nullopt, fs, entry_full_path(*folder), false, false, notify_changes);
  // Without a root there is no path to walk, and nothing below a provider that bypasses the
  // cache is cached: the folder in hand is listed.
  if (cached) {
    const auto path = entry_full_path(*folder);
    // A listing missing from memory may still be stored; a failed load just means none.
    if (!fs.dir_cache->contains(path)) (void)fs.dir_cache->load_items_from_db(path);
    if (auto listing = fs.dir_cache->get_folder(path)) co_return listing->children;
  }
  co_return co_await fetch_subfiles(fs, std::move(folder), false, notify_changes);
}

// ---- entries from cached rows ----

Result<EntryHandle> new_from_entry_data(const EntryCacheRow& row, EntryHandle parent) {
  return new_from_entry_data(row, std::move(parent), find_cloud_api(row.api_name, row.api_user));
}

Result<EntryHandle> new_from_entry_data(const EntryCacheRow& row, EntryHandle parent,
                                        const CloudStorageApiHandle& api) {
  if (!api)
    return fail(ErrorKind::NotFound, fmt::format("api not found for {}/{}", row.api_name, row.api_user));

  // Rows of an account's root folder carry the provider's own "{name-user}" prefix; the flag
  // comes back with it.
  bool qualified = false;
  std::string id;
  if (!row.id.empty() && row.id.front() == '{') {
    qualified = row.id.starts_with(fmt::format("{{{}-{}}}", api->api_name(), api->api_user()));
    const auto close = row.id.find('}');
    id = close == std::string::npos ? row.id.substr(1) : row.id.substr(close + 1);
  } else {
    id = row.id;
  }

  EntryAttr attr;
  attr.id = std::move(id);
  attr.name = row.name;
  attr.filetype = row.file_type <= static_cast<std::uint8_t>(FileType::Socket)
                      ? static_cast<FileType>(row.file_type)
                      : FileType::RegularFile;
  attr.size = row.size;
  attr.create_time = time_from_unix_secs(row.create_time);
  attr.access_time = time_from_unix_secs(row.access_time);
  attr.write_time = time_from_unix_secs(row.write_time);
  std::shared_ptr<Entry> entry = qualified ? entry_new_qualified(std::move(attr), *api)
                                           : entry_new(std::move(attr), *api);
  auto& cells = entry->cells();
  // A new entry's cells are empty: only stored values are set.
  if (row.thumbnail_url) set_locked_optional_text(cells.thumbnail_url, row.thumbnail_url);
  if (row.preview_url) set_locked_optional_text(cells.preview_url, row.preview_url);
  if (row.custom_data) set_locked_optional_text(cells.custom_data, row.custom_data);
  if (!row.original_name.empty()) set_locked_text(cells.original_name, row.original_name);
  for (const auto& [kind, text] : parse_stored_hashes(row.file_hash))
    insert_file_hash(cells.hashes, kind, text);
  // The cache builds full paths of loaded children through their parent.
  if (parent) entry_set_parent(*entry, parent);

  if (is_encrypted_name(row.name)) {
    const auto item_path = join_vfs_path(parent ? entry_full_path(*parent) : std::string(), row.name);
    if (auto link = parent ? entry_source_ref(*parent) : nullptr) {
      auto view = decrypt_now(entry, link->password);
      if (view && *view) {
        entry_set_parent(**view, parent);
        return *view;
      }
      if (!view && is_hidden_entry_error(view.error())) return EntryHandle();
    }
    if (auto password = file_properties_password(item_path)) {
      auto view = decrypt_now(entry, *password);
      if (view && *view) {
        entry_set_parent(**view, parent);
        return *view;
      }
      if (!view && is_hidden_entry_error(view.error())) return EntryHandle();
      provider_log(LogLevel::Warn,
                   fmt::format("failed to decrypt {} in entry::new_from_entry_data", item_path));
    } else {
      provider_log(LogLevel::Warn,
                   fmt::format("password not found for {} in entry::new_from_entry_data", item_path));
    }
  }
  if (row.properties) set_entry_properties(cells.properties, row.properties);
  return EntryHandle(std::move(entry));
}

bool entry_can_lock(const Entry& entry) {
  auto link = entry_source_ref(entry);
  if (!link || !link->underlying) return false;
  auto parent = entry_parent(*link->underlying);
  // A view of an account's root folder has no folder to hold its password.
  if (!parent) return false;
  return file_properties_password(
             join_vfs_path(entry_full_path(*parent), entry_name(*link->underlying)))
      .has_value();
}

}  // namespace qv
