/*
 * Builds and queries the nodes of a file tree that spans several storage providers, and supplies
 * the path and name helpers around them. An entry pairs plain fields with a shared block of
 * guarded cells, so its copies see each other's cell changes. Readers take values out of one cell
 * at a time and follow parent, linked, target or crypt links from there. Creating, renaming or
 * moving an entry advances one process-wide counter, which puts cached full paths out of date.
 * Hashing and change notices go through hooks that have to be installed first.
 */
#include "entry/entry.h"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/provider_registry.h"
#include "entry/local_tmp_file.h"
#include "config/provider_tables.h"
#include "core/text.h"

namespace qv {

namespace asio = boost::asio;

namespace {

// The value only serves as a stamp: entry_full_path compares it for equality with the one stored
// beside a cached path, so a single bump invalidates the cached paths of all entries at once.
std::atomic<std::uint64_t>& modification_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// The release half pairs with the acquire loads of the counter: a thread that sees the new count
// also sees the cell change made before the bump.
void bump_counter() { modification_counter().fetch_add(1, std::memory_order_acq_rel); }

// Callers copy the one hook they need out of this cell and run it after the read has ended, so a
// hook is free to read or replace the hooks itself.
Guarded<EntryHooks>& hooks_cell() {
  static Guarded<EntryHooks> hooks;
  return hooks;
}

// Entries are never their own ancestors; a chain this deep means a cycle made by a bad
// parent assignment, and the walk stops instead of spinning.
constexpr int kMaxDepth = 4096;

}  // namespace

// ---- attributes ----

std::string_view file_type_name(FileType t) {
  switch (t) {
    case FileType::NamedPipe: return "NamedPipe";
    case FileType::CharDevice: return "CharDevice";
    case FileType::BlockDevice: return "BlockDevice";
    case FileType::Directory: return "Directory";
    case FileType::RegularFile: return "RegularFile";
    case FileType::Symlink: return "Symlink";
    case FileType::Socket: return "Socket";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, the
  // compiler can warn when a new enumerator is left out.
  return "Unknown";
}

std::string_view hash_type_name(HashType t) {
  switch (t) {
    case HashType::Md5: return "Md5";
    case HashType::Sha1: return "Sha1";
    case HashType::PikPakSha1: return "PikPakSha1";
  }
  return "";
}

// The inverse of hash_type_name. The match is exact, so "md5" gives nullopt; a new hash type has
// to be added to both functions.
std::optional<HashType> hash_type_from_name(std::string_view text) {
  if (text == "Md5") return HashType::Md5;
  if (text == "Sha1") return HashType::Sha1;
  if (text == "PikPakSha1") return HashType::PikPakSha1;
  return std::nullopt;
}

std::string EntryAttr::diagnostic() const {
  return fmt::format(
      "EntryAttr {{ id: {}, name: {}, filetype: {}, size: {}, create_time: SystemTime {{ "
      "intervals: {} }}, access_time: SystemTime {{ intervals: {} }}, write_time: SystemTime {{ "
      "intervals: {} }} }}",
      debug_quote(id), debug_quote(name), file_type_name(filetype), size, create_time.intervals,
      access_time.intervals, write_time.intervals);
}

// A UUID in text form is 36 characters, and uuid_unparse_lower also writes a terminating NUL,
// hence the buffer of 37 and the explicit length of 36.
std::string new_uuid_text() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

// Fills the gaps in what the caller knows: a missing id becomes a random UUID, and a missing time
// becomes the present. Each missing time reads the clock by itself, so the three may differ
// slightly. A directory gets size 0 whatever size was passed.
EntryAttr new_entry(std::optional<std::string> id, std::string name, FileType filetype,
                    std::uint64_t size, std::optional<FileTime> create_time,
                    std::optional<FileTime> access_time, std::optional<FileTime> write_time) {
  EntryAttr attr;
  attr.id = id ? std::move(*id) : new_uuid_text();
  attr.name = std::move(name);
  attr.filetype = filetype;
  attr.size = filetype == FileType::Directory ? 0 : size;
  attr.create_time = create_time ? *create_time : file_time_now();
  attr.access_time = access_time ? *access_time : file_time_now();
  attr.write_time = write_time ? *write_time : file_time_now();
  return attr;
}

// ---- the entry ----

Entry::Entry() : cells_(std::make_shared<EntryCells>()) {}

// Uses try_get for the attributes, so that printing an entry while another thread holds their lock
// shows "<locked>" instead of waiting for it.
std::string Entry::diagnostic() const {
  const auto attr = cells_->attrib.try_get();
  return fmt::format("Entry {{ attrib: RwLock {{ data: {} }}, api: {}, has_parent: {}, "
                     "has_local_entry: {} }}",
                     attr ? attr->diagnostic() : std::string("<locked>"), debug_quote(api_name),
                     cells_->parent.get() != nullptr, cells_->local_entry.get() != nullptr);
}

EntryKey entry_key(const Entry& entry) { return {entry.api_name, entry.api_user, entry_id(entry)}; }

// ---- building ----

std::shared_ptr<Entry> entry_default() {
  auto entry = std::make_shared<Entry>();
  auto root_api = get_base_fs_api();
  entry->api_name = root_api->api_name();
  entry->api_user = root_api->api_user();
  // The root's name is empty on purpose of path building: entry_full_path puts name + "/" in
  // front, so an empty name yields just the leading slash.
  entry->cells().attrib.set(new_entry(std::nullopt, "", FileType::Directory, 0));
  return entry;
}

// Only the provider's name and user are kept, not a handle to it; entry_api looks the provider up
// again on each call.
std::shared_ptr<Entry> entry_new(EntryAttr attr, const CloudStorageApi& provider) {
  auto entry = std::make_shared<Entry>();
  entry->api_name = provider.api_name();
  entry->api_user = provider.api_user();
  entry->cells().attrib.set(std::move(attr));
  bump_counter();
  return entry;
}

// The flag changes what entry_internal_id returns, which is also the id written to the cache row.
// The id in the attributes stays as it was.
std::shared_ptr<Entry> entry_new_qualified(EntryAttr attr, const CloudStorageApi& provider) {
  auto entry = entry_new(std::move(attr), provider);
  entry->qualified_id = true;
  return entry;
}

// The plain fields, such as api_name, qualified_id and is_corrupted, are separate in the copy from
// now on, while a change to a cell shows through both entries.
std::shared_ptr<Entry> entry_clone(const Entry& entry) {
  auto copy = std::make_shared<Entry>(entry);  // shares cells_
  return copy;
}

// Keeps a full copy of the plain fields but takes the cells out of it and holds them weakly, so
// the reference does not keep the cells alive. A null handle leaves the reference empty.
WeakEntryRef::WeakEntryRef(const EntryHandle& entry) {
  if (!entry) return;
  shell_ = std::make_shared<Entry>(*entry);
  cells_ = std::exchange(shell_->cells_, nullptr);
}

// Returns a newly made Entry around the same cells, not the original object, so handles must not
// be compared by pointer. Its plain fields are those from the time the reference was made. The
// result is null once no entry owns the cells any more.
EntryHandle WeakEntryRef::lock() const {
  if (!shell_) return nullptr;
  auto cells = cells_.lock();
  if (!cells) return nullptr;
  auto entry = std::make_shared<Entry>(*shell_);
  entry->cells_ = std::move(cells);
  return entry;
}

void WeakEntryRef::reset() {
  shell_.reset();
  cells_.reset();
}

// ---- provider and identity ----

CloudStorageApiHandle entry_api(const Entry& entry) {
  // An entry whose provider is not registered is served by the base file system API, so callers
  // can use the result without a null case for a failed lookup.
  if (auto api = find_cloud_api(entry.api_name, entry.api_user)) return api;
  return get_base_fs_api();
}

// For an entry with a crypt link, answers with the provider of the underlying entry. Only one
// level is followed, since the underlying entry goes to entry_api and not back here.
CloudStorageApiHandle entry_source_api(const Entry& entry) {
  auto link = entry.cells().crypt_link.get();
  if (link && link->underlying) return entry_api(*link->underlying);
  return entry_api(entry);
}

// With qualified_id set, id "42" from provider "X" and user "u" becomes "{X-u}42". The two names
// come from the provider that entry_api found, so after its fallback they are the base file
// system's and not the entry's own fields.
std::string entry_internal_id(const Entry& entry) {
  auto id = entry_id(entry);
  if (!entry.qualified_id) return id;
  auto api = entry_api(entry);
  return fmt::format("{{{}-{}}}{}", api->api_name(), api->api_user(), id);
}

std::string entry_full_path(const Entry& entry) {
  if (auto target = entry.cells().target_link.get()) return entry_full_path(*target);
  // Read before the walk, not after it. If an entry is renamed or moved during the walk, the path
  // is stored under the old count and the next call builds it again; a count read afterwards would
  // mark a stale path as current.
  const auto counter = modification_counter().load(std::memory_order_acquire);
  auto cached = entry.cells().path_cache.read([&](const auto& c) -> std::optional<std::string> {
    if (c && c->counter == counter) return c->path;
    return std::nullopt;
  });
  if (cached) return *cached;

  auto parent = entry_parent(entry);
  // An entry without a parent is shown as the root, whatever its name, and nothing is cached for
  // it.
  if (!parent) return "/";
  std::string path = entry_name(entry);
  EntryHandle p = std::move(parent);
  for (int depth = 0; p && depth < kMaxDepth; ++depth) {
    auto name = entry_name(*p);
    // Builds from the leaf upwards: "a.txt" under "docs" under a root named "" grows to
    // "docs/a.txt" and then "/docs/a.txt". A root named "/" needs its own case, or the result
    // would start with two slashes.
    if (name == "/")
      path = "/" + path;
    else
      path = name + "/" + path;
    p = entry_parent(*p);
  }
  entry.cells().path_cache.set(PathCacheValue{path, counter});
  return path;
}

// An upload target takes precedence over the entry's name, and only its last component is used. A
// target without one, such as "/" or "a/..", gives an empty string and not the entry's name.
std::string entry_cloud_name(const Entry& entry) {
  if (auto target = entry_upload_target(entry)) {
    if (auto name = path_name(*target)) return to_lossy_utf8(*name);
    return {};
  }
  return entry_name(entry);
}

// Picks the size from the first source that applies: the end of the linked-entry chain, then a
// waiting local file, then the file on disk, and last the size recorded in the attributes.
std::uint64_t entry_size(const Entry& entry) {
  EntryHandle linked = entry_linked_entry(entry);
  if (linked) {
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      auto next = entry_linked_entry(*linked);
      if (!next) break;
      linked = std::move(next);
    }
    return entry_size(*linked);
  }
  // A local file deleted while open has no path to look at; its writes kept the size.
  if (!entry_target_link(entry) && entry_api(entry)->is_local() && !entry.cells().deleted.get()) {
    // Content waiting in a local temporary file is the file's content until it is uploaded.
    if (auto local = entry_local_entry(entry); local && local->local) return entry_size(*local->local);
    // For a local provider the id is the file's path. If stat fails, the size is 0, not the
    // recorded one.
    const auto path = entry_id(entry);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    auto len = static_cast<std::uint64_t>(st.st_size);
    // A zero length for anything but a directory is checked with the path_length hook; with no
    // hook, or no answer from it, the 0 stands. Symlinks are left out, because stat has followed
    // them and the zero belongs to their target.
    if (len == 0 && !S_ISDIR(st.st_mode)) {
      struct stat lst {};
      const bool is_link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
      if (!is_link) {
        auto hook = hooks_cell().read([](const EntryHooks& h) { return h.path_length; });
        if (hook) {
          if (auto hooked = hook(path)) return *hooked;
        }
      }
    }
    return len;
  }
  // Used for entries of other providers, deleted local files and entries with a target link.
  return entry.cells().attrib.read([](const EntryAttr& a) { return a.size; });
}

// A stored length wins even when it is 0, because the test is for presence and not for a non-zero
// value.
std::uint64_t entry_known_length(const Entry& entry) {
  if (auto known = entry.cells().known_length.get()) return *known;
  return entry_size(entry);
}

bool entry_is_dir(const Entry& entry) {
  return entry.cells().attrib.read([](const EntryAttr& a) { return a.filetype == FileType::Directory; });
}

// Not the opposite of entry_is_dir: symlinks, pipes, devices and sockets are neither.
bool entry_is_file(const Entry& entry) {
  return entry.cells().attrib.read(
      [](const EntryAttr& a) { return a.filetype == FileType::RegularFile; });
}

bool entry_is_cloud_folder(const Entry& entry) {
  return entry_api(entry)->is_cloud_api() && entry_is_dir(entry);
}

// Relies on the numeric values of the data source enumeration: 1 to 5 count as remote, so
// renumbering or extending it means revisiting this range. Going through entry_source_api judges
// an encrypted entry by where its underlying entry lives.
bool entry_is_remote(const Entry& entry) {
  const auto t = static_cast<int>(entry_source_api(entry)->data_source_type());
  return t >= 1 && t <= 5;
}

// The entry itself counts as well as its ancestors. The provider is looked up at each level, so
// the cost grows with the depth.
bool entry_in_search_folder(const Entry& entry) {
  if (entry_api(entry)->is_search_api()) return true;
  auto p = entry_parent(entry);
  for (int depth = 0; p && depth < kMaxDepth; ++depth) {
    if (entry_api(*p)->is_search_api()) return true;
    p = entry_parent(*p);
  }
  return false;
}

// The crypt link is checked first, so an entry that has both the link and the name ending reports
// 2. The ending is matched with case.
std::uint8_t entry_encryption_type(const Entry& entry) {
  if (entry.cells().crypt_link.get()) return 2;
  if (entry_name(entry).ends_with(".qvcrypto")) return 1;
  return 0;
}

bool entry_is_corrupted(const Entry& entry, FileTime now) {
  if (auto at = entry.cells().corrupted_at.get()) {
    // A clock that has gone backwards counts as no time passed; the plain unsigned subtraction
    // would wrap to a huge value and end the period at once.
    const std::uint64_t passed = now.intervals > at->intervals ? now.intervals - at->intervals : 0;
    // The limit is 6,000,000,000 intervals, and exactly that many still count as corrupted. Beyond
    // it the answer is false even if a flag is set. Without a recorded time the flags below never
    // expire.
    if (passed > 600ULL * 10'000'000ULL) return false;
  }
  if (entry.is_corrupted) return true;
  return entry.cells().corrupted_mark.get();
}

// Both values live in the shared cells, so copies of the entry see the mark too. Calling again
// replaces the time and so starts the period anew.
void entry_mark_corrupted(const Entry& entry, FileTime now) {
  entry.cells().corrupted_mark.set(true);
  entry.cells().corrupted_at.set(now);
}

// A changed value says that some entry was created, renamed, moved or given new attributes, but
// not which one. Size, time and id updates made through their own setters do not advance it.
std::uint64_t entry_modification_counter() {
  return modification_counter().load(std::memory_order_acquire);
}

// ---- attributes ----

EntryAttr entry_attr_snapshot(const Entry& entry) { return entry.cells().attrib.get(); }

std::string entry_id(const Entry& entry) {
  return entry.cells().attrib.read([](const EntryAttr& a) { return a.id; });
}

std::string entry_name(const Entry& entry) {
  return entry.cells().attrib.read([](const EntryAttr& a) { return a.name; });
}

void entry_set_attr(AttrCell& cell, EntryAttr attr) {
  cell.set(std::move(attr));
  // The bump has to follow the write. In the other order, a reader could load the new count, still
  // read the old name, and cache the old path as current.
  bump_counter();
}

// The stored name may differ from the bytes passed in, because invalid UTF-8 is replaced. The
// conversion is done before the lock is taken.
void attr_set_name(AttrCell& cell, std::string_view name) {
  auto text = to_lossy_utf8(name);
  cell.write([&](EntryAttr& a) { a.name = std::move(text); });
  bump_counter();
}

// No bump here, as a full path does not depend on the size; frequent writes therefore leave the
// cached paths usable.
void attr_set_size(AttrCell& cell, std::uint64_t size) {
  cell.write([&](EntryAttr& a) { a.size = size; });
}

void attr_touch_time(AttrCell& cell) {
  const auto now = file_time_now();
  cell.write([&](EntryAttr& a) { a.write_time = now; });
}

void entry_set_id(const Entry& entry, const std::string& new_id) {
  std::string old_id;
  // Swapping under one write lock gives the old id that this call really replaced, even if two
  // threads set the id at the same time.
  entry.cells().attrib.write([&](EntryAttr& a) { old_id = std::exchange(a.id, new_id); });
  if (old_id != new_id) {
    // Runs after the attribute lock is released, so the hook may read this entry. It gets the old
    // and the new key, so that records held under the old one can be moved, and is skipped when
    // the id stays the same.
    auto hook = hooks_cell().read([](const EntryHooks& h) { return h.id_changed; });
    if (hook) {
      hook(EntryKey{entry.api_name, entry.api_user, old_id},
           EntryKey{entry.api_name, entry.api_user, new_id});
    }
  }
  // The target gets the new id even when this entry already had it, and reports its own change
  // through the same hook.
  if (auto target = entry_target_link(entry)) entry_set_id(*target, new_id);
}

void entry_sync_size_from_local(const Entry& entry) {
  auto local = entry_local_entry(entry);
  // A file that overlays a cloud file holds only the ranges written up to the last of them:
  // its length is not the content's, which the writes keep in the entry's size.
  if (!local || local->source) return;
  auto local_file = local->local;
  if (!local_file) return;
  attr_set_size(entry.cells().attrib, entry_size(*local_file));
}

// ---- links and texts ----

EntryHandle entry_parent(const Entry& entry) { return entry.cells().parent.get(); }
std::shared_ptr<LocalTmpFile> entry_local_entry(const Entry& entry) {
  return entry.cells().local_entry.get();
}
EntryHandle entry_linked_entry(const Entry& entry) { return entry.cells().linked_entry.get(); }
EntryHandle entry_target_link(const Entry& entry) { return entry.cells().target_link.get(); }
std::shared_ptr<const CryptLink> entry_source_ref(const Entry& entry) {
  return entry.cells().crypt_link.get();
}

void entry_set_parent(const Entry& entry, EntryHandle parent) {
  // The underlying entry gets the same parent, so that both stay in one folder. The parent is
  // copied here and moved only into the last cell below, since it is still needed.
  if (auto link = entry.cells().crypt_link.get(); link && link->underlying)
    entry_set_parent(*link->underlying, parent);
  entry.cells().parent.set(std::move(parent));
  bump_counter();
}

std::optional<std::string> entry_thumbnail_url(const Entry& entry) {
  return entry.cells().thumbnail_url.get();
}
std::optional<std::string> entry_preview_url(const Entry& entry) {
  return entry.cells().preview_url.get();
}
std::optional<std::string> entry_custom_data(const Entry& entry) {
  return entry.cells().custom_data.get();
}
std::optional<std::string> entry_shadow_id(const Entry& entry) {
  return entry.cells().shadow_id.get();
}
std::optional<std::string> entry_replaced_id(const Entry& entry) {
  return entry.cells().replaced_id.get();
}
std::optional<std::string> entry_upload_target(const Entry& entry) {
  return entry.cells().upload_target.get();
}
std::string entry_original_name(const Entry& entry) { return entry.cells().original_name.get(); }

void set_locked_text(LazyGuarded<std::string>& cell, std::string_view text) {
  cell.set(std::string(text));
}
void set_locked_optional_text(LazyGuarded<std::optional<std::string>>& cell,
                              std::optional<std::string> text) {
  cell.set(std::move(text));
}
void clear_locked_optional_text(LazyGuarded<std::optional<std::string>>& cell) {
  cell.set(std::nullopt);
}
void entry_set_known_length(LazyGuarded<std::optional<std::uint64_t>>& cell, std::uint64_t value) {
  cell.set(value);
}
void set_entry_properties(Guarded<std::optional<EntryProperties>>& cell,
                          std::optional<EntryProperties> value) {
  cell.set(value);
}
std::optional<EntryProperties> entry_properties(const Entry& entry) {
  return entry.cells().properties.get();
}

// ---- hashes, persistence ----

void insert_file_hash(Guarded<std::map<HashType, std::string>>& cell, HashType kind,
                      std::string_view text) {
  // A second hash of the same kind replaces the first.
  cell.write([&](auto& m) { m[kind] = std::string(text); });
}

std::map<HashType, std::string> entry_hashes(const Entry& entry) {
  return entry.cells().hashes.get();
}

void clear_entry_locked_map(Guarded<std::map<HashType, std::string>>& cell) {
  cell.write([](auto& m) { m.clear(); });
}

void entry_walk_links_flush(const Entry& entry) {
  const Entry* end = &entry;
  // Keeps the entry behind the raw pointer alive, as the handle just read may be its last owner.
  // It stays null when there are no links and the caller's own entry is the end.
  EntryHandle hold;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    auto next = entry_linked_entry(*end);
    if (!next) break;
    hold = std::move(next);
    end = hold.get();
  }
  clear_entry_locked_map(end->cells().hashes);
  // Called after the hashes are cleared, and with the key of the last entry in the chain rather
  // than that of the entry passed in.
  auto hook = hooks_cell().read([](const EntryHooks& h) { return h.hashes_flushed; });
  if (hook) hook(entry_key(*end));
}

EntryCacheRow entry_to_cache_row(const Entry& entry) {
  const Entry* source = &entry;
  auto link = entry.cells().crypt_link.get();
  // With a crypt link, the whole row describes the underlying entry, including its id, name and
  // size; nothing of the outer entry is stored.
  if (link && link->underlying) source = link->underlying.get();

  const auto attr = entry_attr_snapshot(*source);
  EntryCacheRow row;
  row.id = entry_internal_id(*source);
  // The parent is not worked out here, so the row leaves with -1 in its place.
  row.parent_id = -1;
  row.name = attr.name;
  row.file_type = static_cast<std::uint8_t>(attr.filetype);
  row.size = attr.size;
  row.create_time = file_time_to_unix_secs(attr.create_time);
  row.access_time = file_time_to_unix_secs(attr.access_time);
  row.write_time = file_time_to_unix_secs(attr.write_time);
  row.api_name = source->api_name;
  row.api_user = source->api_user;
  row.thumbnail_url = entry_thumbnail_url(*source);
  row.preview_url = entry_preview_url(*source);
  row.custom_data = entry_custom_data(*source);
  // Written by hand in the map's key order and without spaces, for example
  // {"Md5":"ab","Sha1":"cd"}. An entry without hashes gives "{}".
  std::string json = "{";
  bool first = true;
  for (const auto& [kind, text] : entry_hashes(*source)) {
    if (!first) json += ",";
    first = false;
    json += nlohmann::json(std::string(hash_type_name(kind))).dump();
    json += ":";
    // The replace handler matters for text that is not valid UTF-8: by default dump would throw,
    // and the row would be lost.
    json += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  json += "}";
  row.file_hash = std::move(json);
  row.original_name = entry_original_name(*source);
  row.properties = entry_properties(*source);
  return row;
}

// ---- download URLs ----

namespace {

// Records are shared and constant, so a caller that has found one can go on using it after it is
// replaced or removed.
Guarded<std::map<EntryKey, std::shared_ptr<const DownloadUrlInfo>>>& download_url_map() {
  static Guarded<std::map<EntryKey, std::shared_ptr<const DownloadUrlInfo>>> map;
  return map;
}

}  // namespace

void store_download_url(const Entry& entry, DownloadUrlInfo info) {
  auto record = std::make_shared<const DownloadUrlInfo>(std::move(info));
  std::shared_ptr<const DownloadUrlInfo> old;  // released after the lock
  download_url_map().write([&](auto& m) { old = std::exchange(m[entry_key(entry)], record); });
}

std::shared_ptr<const DownloadUrlInfo> find_download_url(const Entry& entry) {
  const auto key = entry_key(entry);
  return download_url_map().read([&](const auto& m) -> std::shared_ptr<const DownloadUrlInfo> {
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  });
}

// Returns whether there was a record. Stored pointers come from make_shared and are never null, so
// a non-null old value means the key was found. It is also freed only after the lock is released.
bool remove_download_url(const Entry& entry) {
  const auto key = entry_key(entry);
  std::shared_ptr<const DownloadUrlInfo> old;
  download_url_map().write([&](auto& m) {
    auto it = m.find(key);
    if (it == m.end()) return;
    old = std::move(it->second);
    m.erase(it);
  });
  return old != nullptr;
}

// ---- seams ----

void set_entry_hooks(EntryHooks hooks) { hooks_cell().set(std::move(hooks)); }
EntryHooks entry_hooks() { return hooks_cell().get(); }

// The handle is taken by value so that the coroutine frame owns the entry while it is suspended.
// The hash is computed for the last entry of the link chain.
asio::awaitable<Result<std::string>> entry_walk_links_apply(EntryHandle entry, HashType kind) {
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    auto next = entry_linked_entry(*entry);
    if (!next) break;
    entry = std::move(next);
  }
  // The copy lives in the coroutine frame until the awaited call is done, so replacing the hooks
  // in the meantime does not destroy the one that is running.
  auto hook = hooks_cell().read([](const EntryHooks& h) { return h.compute_hash; });
  if (!hook) co_return fail(ErrorKind::Unsupported, "content hashing is not available");
  co_return co_await hook(std::move(entry), kind);
}

void entry_file_properties_sync(EntryHandle entry) {
  auto hook = hooks_cell().read([](const EntryHooks& h) { return h.file_properties_sync; });
  if (hook) hook(std::move(entry));
}

// ---- paths ----

namespace {

// On Linux only "/" separates: a backslash is an ordinary file-name character.
bool is_sep(char c) { return c == '/'; }

// Every component as written, "." included, empty ones skipped.
std::vector<std::string_view> raw_components(std::string_view path) {
  // The views point into the caller's path, which has to outlive them. "/a//./b/" gives "a", "."
  // and "b".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_sep(path[i])) ++i;
    std::size_t j = i;
    while (j < path.size() && !is_sep(path[j])) ++j;
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// A count below comps.size() drops components from the end, which is how path_parent works. With a
// count of 0 the result is "/" for an absolute path and "" for a relative one.
std::string join_components(const std::vector<std::string_view>& comps, std::size_t count,
                            bool absolute) {
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += "/";
    out += comps[i];
  }
  return out;
}

// Handles code points up to U+FFFF, as there is no four-byte form here. U+FF1A comes out as the
// bytes EF BC 9A.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Drops "." but keeps "..", because removing "a/.." could change the meaning when "a" is a
// symlink. The views borrow from the path passed in.
std::vector<std::string_view> path_components(std::string_view path) {
  auto raw = raw_components(path);
  std::vector<std::string_view> out;
  for (auto c : raw) {
    if (c != ".") out.push_back(c);
  }
  return out;
}

bool path_is_absolute(std::string_view path) { return !path.empty() && is_sep(path.front()); }

// Compares the text only, without touching the disk: "/a//b/." equals "/a/b", while "a/b" does
// not.
bool paths_equal(std::string_view a, std::string_view b) {
  return path_is_absolute(a) == path_is_absolute(b) && path_components(a) == path_components(b);
}

// Gives one spelling for paths that paths_equal treats as the same, so it can serve as a map key:
// "/a/./b/" becomes "/a/b".
std::string path_key(std::string_view path) {
  const auto comps = path_components(path);
  return join_components(comps, comps.size(), path_is_absolute(path));
}

// "/a" gives "/", "a" gives an empty string, and "/" or an empty path gives nullopt. A final ".."
// is dropped like a name, not resolved.
std::optional<std::string> path_parent(std::string_view path) {
  const auto comps = path_components(path);
  if (comps.empty()) return std::nullopt;
  return join_components(comps, comps.size() - 1, path_is_absolute(path));
}

std::optional<std::string> path_name(std::string_view path) {
  const auto comps = path_components(path);
  if (comps.empty() || comps.back() == "..") return std::nullopt;
  return std::string(comps.back());
}

// Either slash at the end of the parent counts as a separator, and an empty parent gives the bare
// name without one.
std::string join_windows_path(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '\\';
  out += name;
  return out;
}

std::string map_windows_chars(std::string_view name) {
  static constexpr std::string_view kReserved = "/\\:*?\"<>|";
  // Most names need no change.
  if (name.find_first_of("/\\:*?\"<>|\r\n") == std::string_view::npos &&
      (name.empty() || (name.back() != '.' && name.back() != ' ')))
    return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (kReserved.find(c) != std::string_view::npos) {
      // Moves an ASCII character to its full-width form: ':' is 0x3A, and adding 0xFEE0 gives
      // U+FF1A. The reserved characters are all ASCII, so the bytes of a multi-byte UTF-8
      // character never match and pass through whole.
      append_utf8(out, static_cast<char32_t>(static_cast<unsigned char>(c)) + 0xFEE0);
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // Trimming comes after the replacement so that it also catches spaces made from line breaks:
  // "a.\n" becomes "a. " and then "a". A name of only dots and spaces ends up empty, which callers
  // have to expect.
  return out;
}

namespace {
// -1 until first read: then the start-up flag, or what set_windows_name_mapping chose.
std::atomic<int>& windows_mapping_cell() {
  static std::atomic<int> cell{-1};
  return cell;
}
}  // namespace

bool windows_name_mapping() {
  auto& cell = windows_mapping_cell();
  int v = cell.load(std::memory_order_acquire);
  if (v < 0) {
    int expected = -1;
    const int flag = FORCE_WINDOWS_CHAR_MAPPING_FLAG() ? 1 : 0;
    // If set_windows_name_mapping stores a choice between the load and this exchange, the exchange
    // fails and puts that choice in expected, so an explicit setting is not overwritten by the
    // start-up flag.
    v = cell.compare_exchange_strong(expected, flag, std::memory_order_acq_rel) ? flag : expected;
  }
  return v == 1;
}

void set_windows_name_mapping(bool on) { windows_mapping_cell().store(on ? 1 : 0, std::memory_order_release); }

std::string map_new_entry_name(std::string_view name) {
  return windows_name_mapping() ? map_windows_chars(name) : std::string(name);
}

// Turns a provider's name into one that can stand as a single path component. Different names can
// come out the same, since a "/" and a full-width slash look alike afterwards.
std::string shown_child_name(std::string_view name) {
  std::string shown;
  if (windows_name_mapping()) {
    shown = map_windows_chars(name);
  } else {
    shown.reserve(name.size());
    for (char c : name) {
      if (c == '/') {
        append_utf8(shown, U'\uFF0F');
      } else {
        shown += c;
      }
    }
  }
  // Checked after the mapping, because the mapping can itself empty a name: "..." is trimmed to
  // nothing and shown as "[empty]".
  if (shown.empty() || shown == "." || shown == "..") return "[empty]";
  return shown;
}

// Numbers the stem and keeps the last extension: "a.txt" gives "a(1).txt", then "a(2).txt", and
// "a.tar.gz" gives "a.tar(1).gz". The plain name is not tried, so callers should ask only when it
// is taken. A part that is not valid UTF-8 is left out.
std::string unique_sibling_name(const std::set<std::string>& names, std::string_view name) {
  std::string_view stem = name;
  std::optional<std::string_view> ext;
  if (name != "..") {
    const auto dot = name.rfind('.');
    // A dot at the start does not begin an extension, so ".profile" becomes ".profile(1)".
    if (dot != std::string_view::npos && dot > 0) {
      stem = name.substr(0, dot);
      ext = name.substr(dot + 1);
    }
  }
  const std::string stem_text = is_valid_utf8(stem) ? std::string(stem) : std::string();
  const std::string ext_text = ext && is_valid_utf8(*ext) ? std::string(*ext) : std::string();
  for (std::uint64_t n = 1;; ++n) {
    auto candidate = ext_text.empty() ? fmt::format("{}({})", stem_text, n)
                                      : fmt::format("{}({}).{}", stem_text, n, ext_text);
    if (!names.contains(candidate)) return candidate;
  }
}

Result<void> validate_entry_name(std::string_view name) {
  // The explicit length of 2 is needed to search for the NUL as well; as a plain C string the set
  // would end after the slash.
  const bool bad = name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos;
  if (bad) return fail(ErrorKind::InvalidInput, "invalid file name " + debug_quote(name));
  // Listings show names as UTF-8: any other name would not be found again by itself.
  if (!is_valid_utf8(name))
    return fail(ErrorKind::InvalidInput, "invalid file name " + debug_quote(name) + ": not UTF-8");
  return {};
}

Result<void> validate_vfs_path(std::string_view path) {
  bool bad = path.find('\0') != std::string_view::npos;
  // Uses the raw components, because path_components would already have removed the "." that has
  // to be rejected. Empty components are skipped, so "/", "a//b" and an empty path pass.
  for (auto c : raw_components(path)) {
    if (c == "." || c == "..") bad = true;
  }
  if (bad) return fail(ErrorKind::InvalidInput, "invalid path " + debug_quote(path));
  return {};
}

}  // namespace qv
