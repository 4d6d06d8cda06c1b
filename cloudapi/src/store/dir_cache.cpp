// The in-memory directory cache, its loading from the database and the writer thread.
#include "store/dir_cache.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "api/provider_registry.h"
#include "store/dir_cache_internal.h"
#include "core/globalvars.h"
#include "core/logging.h"

namespace qv {

using namespace dir_cache_detail;
using sqlite::Step;

namespace {

constexpr std::string_view kLogTarget = "quorvalent::dir_cache";
// Stored as a listing's insert_time to mark it expired. The children stay cached; just their age
// changes.
constexpr FileTime kEpoch{kUnixEpochIntervals};

// Either match is enough. A new file under an old name and a known id under a new name both
// replace the child that is there.
bool same_child(const Entry& a, const std::string& name, const std::string& internal_id) {
  return entry_name(a) == name || entry_internal_id(a) == internal_id;
}

}  // namespace

// ---- construction --------------------------------------------------------------------------

Result<std::shared_ptr<DirCache>> DirCache::create(DirCacheOptions options) {
  // Options left unset get working defaults, so the rest of the class can call them without
  // testing: persistence off, the system clock, a lifetime of 40 seconds and a plain thread.
  if (!options.persistence) options.persistence = [] { return false; };
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  if (!options.lifetime_secs) options.lifetime_secs = [](const std::string&) { return 40; };
  if (!options.start_thread)
    options.start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
  // A failure here is just logged; whether the cache can be created is decided by opening the
  // pool.
  std::error_code ec;
  std::filesystem::create_directories(options.db_dir, ec);
  if (ec)
    QV_LOG_ERROR(kLogTarget, "Failed to create dir_cache directory {}: {}",
                 options.db_dir.string(), ec.message());
  auto pool = open_dir_cache_pool(options.db_dir);
  if (!pool) return fail(pool.error());
  auto cache = std::make_shared<DirCache>(Private{}, std::move(options), *pool);
  if (!cache->options_.sleep) {
    // The function is stored in the cache's own options, so a shared pointer in it would make the
    // cache keep itself alive.
    std::weak_ptr<DirCache> weak = cache;
    // Sleeps in short steps so that stop() ends waits promptly.
    cache->options_.sleep = [weak](std::chrono::milliseconds d) {
      const auto end = std::chrono::steady_clock::now() + d;
      while (std::chrono::steady_clock::now() < end) {
        // The cache is held just for the look at the stop flag and let go before the sleep, so a
        // sleeping thread does not prolong its life. A cache that is gone ends the wait too.
        auto c = weak.lock();
        if (!c || c->stopping()) return;
        c.reset();
        // Sleeps 50 ms or the remaining time, whichever is shorter: a wait of 120 ms is made of
        // about 50, 50 and 20.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                          end - std::chrono::steady_clock::now()));
      }
    };
  }
  // The thread works with a raw pointer, which lasts because the destructor calls stop(), and that
  // joins the thread before the members go.
  cache->writer_ = std::thread([raw = cache.get()] { raw->writer_loop(); });
  (void)init_dir_cache_schema(*cache->pool_);
  // Comes last, so that the maintenance threads start after the call that sets up the schema.
  if (cache->options_.start_maintenance) cache->start_maintenance_threads();
  return cache;
}

DirCache::DirCache(Private, DirCacheOptions options, std::shared_ptr<sqlite::Pool> pool)
    : options_(std::move(options)), pool_(std::move(pool)) {}

DirCache::~DirCache() { stop(); }

// Shuts down in a fixed order: the queue is closed so that enqueue refuses new work, the writer
// empties what is left and is joined, then the maintenance threads and the vacuum are waited for.
// A second call finds nothing to join and returns.
void DirCache::stop() {
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_closed_ && !writer_.joinable() && maintenance_.empty()) return;
    queue_closed_ = true;
  }
  // The writer still tries every queued operation once; busy retries end with the flag.
  stop_ = true;
  // Wakes the writer when it waits on an empty queue; it then sees the closed queue and leaves its
  // loop.
  queue_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  for (auto& t : maintenance_)
    if (t.joinable()) t.join();
  maintenance_.clear();
  join_vacuum();
}

bool DirCache::persistence_on() const { return options_.persistence(); }

// Asks for the setting each time. None means either that persistence is off or that the pool gave
// no connection, and callers cannot tell which.
std::optional<sqlite::PooledConnection> DirCache::persistent_connection() {
  if (!persistence_on()) return std::nullopt;
  auto c = pool_->get();
  if (!c) return std::nullopt;
  return std::move(*c);
}

void DirCache::set_change_listener(std::function<void(std::vector<FsChangeEvent>, bool)> l) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(l);
}

// ---- the map -------------------------------------------------------------------------------

DirCache::Shard& DirCache::shard_of(const std::string& key) const {
  // Masking picks a shard evenly just when kShards is a power of two. With 16 shards the mask
  // would be 15, which keeps the lowest four bits of the hash.
  return shards_[std::hash<std::string>{}(key) & (kShards - 1)];
}

// Returns a copy of the listing, but its handles lead to the cached entries themselves. The lock
// order of the class shows here: structure_ first, then the shard's mutex. Work on one folder
// holds structure_ shared; a change that must look like one step across several folders holds it
// exclusively.
std::optional<CachedFolder> DirCache::get_folder(std::string_view path) const {
  const auto key = key_of(path);
  std::shared_lock structure(structure_);
  auto& s = shard_of(key);
  std::shared_lock lock(s.mutex);
  auto it = s.map.find(key);
  if (it == s.map.end()) return std::nullopt;
  return it->second;
}

bool DirCache::contains(std::string_view path) const {
  const auto key = key_of(path);
  std::shared_lock structure(structure_);
  auto& s = shard_of(key);
  std::shared_lock lock(s.mutex);
  return s.map.contains(key);
}

// Counts cached folders, not their children. The shards are locked one after another, so with
// other threads adding folders the sum need not match a single moment.
std::size_t DirCache::folder_count() const {
  std::shared_lock structure(structure_);
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::shared_lock lock(s.mutex);
    n += s.map.size();
  }
  return n;
}

std::vector<std::string> DirCache::folder_paths() const {
  std::shared_lock structure(structure_);
  std::vector<std::string> out;
  for (auto& s : shards_) {
    std::shared_lock lock(s.mutex);
    for (const auto& [k, v] : s.map) out.push_back(k);
  }
  return out;
}

// Replaces a listing already held for the path.
void DirCache::put_folder(std::string_view path, CachedFolder folder) {
  const auto key = key_of(path);
  std::shared_lock structure(structure_);
  auto& s = shard_of(key);
  std::unique_lock lock(s.mutex);
  s.map[key] = std::move(folder);
}

// Removes the listing of the prefix itself as well as those below it. The caller holds structure_
// and must hold no shard mutex, since each one is locked here in turn.
void DirCache::remove_below_locked(const std::string& prefix) {
  for (auto& s : shards_) {
    std::unique_lock lock(s.mutex);
    std::erase_if(s.map, [&](const auto& kv) { return key_at_or_below(kv.first, prefix); });
  }
}

// Gives the listings at or below the old prefix their new keys: with "/docs" becoming "/papers",
// the listing of "/docs/x" moves to "/papers/x". As in remove_below_locked, the caller holds
// structure_ and no shard mutex.
void DirCache::rekey_subtree_locked(const std::string& old_prefix,
                                    const std::string& new_prefix) {
  if (old_prefix == new_prefix) return;
  // Done in two passes because a new key may belong to another shard. Inserting during the walk
  // would need a second shard mutex, and could let a listing already moved be met again.
  std::vector<std::pair<std::string, CachedFolder>> moved;
  for (auto& s : shards_) {
    std::unique_lock lock(s.mutex);
    for (auto it = s.map.begin(); it != s.map.end();) {
      if (key_at_or_below(it->first, old_prefix)) {
        moved.emplace_back(rebase_key(it->first, old_prefix, new_prefix), std::move(it->second));
        it = s.map.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [key, folder] : moved) {
    auto& s = shard_of(key);
    std::unique_lock lock(s.mutex);
    // A listing already held under the new key is overwritten.
    s.map[key] = std::move(folder);
  }
}

// ---- loading -------------------------------------------------------------------------------

Result<void> DirCache::load_items_from_db(std::string_view folder_path) {
  // A listing in memory is never replaced by the stored one.
  if (contains(folder_path)) return {};
  // Having no connection is not an error: nothing is loaded, and the caller goes on with what is
  // in memory.
  auto conn = persistent_connection();
  if (!conn) return {};
  // Loading a folder may run several queries, for its ancestors too; the transaction lets them all
  // see the same state of the database.
  auto tx = sqlite::Transaction::begin(conn->get());
  if (!tx) return fail(tx.error());
  if (auto r = load_folder(key_of(folder_path), conn->get()); !r) return r;
  return tx->commit();
}

// Loads the folder over the caller's connection when it is not in memory, and returns a copy.
// Memory is asked again after the load, since another thread may have removed the listing in
// between.
Result<CachedFolder> DirCache::query_cached_dir(std::string_view folder_path,
                                                sqlite::Connection& conn) {
  const auto key = key_of(folder_path);
  if (auto r = load_folder(key, conn); !r) return fail(r.error());
  if (auto f = get_folder(key)) return *f;
  return fail(ErrorKind::NotFound, fmt::format("cached_item not found for {}", folder_path));
}

// Null stands both for a folder that is not cached and for a name the folder does not hold.
EntryHandle DirCache::cached_child(const std::string& key, std::string_view name) const {
  std::shared_lock structure(structure_);
  auto& s = shard_of(key);
  std::shared_lock lock(s.mutex);
  auto it = s.map.find(key);
  if (it == s.map.end()) return nullptr;
  for (const auto& c : it->second.children)
    if (entry_name(*c) == name) return c;
  return nullptr;
}

namespace {

// Text of a result column, valid until the statement steps on (empty for NULL).
std::string_view column_view(sqlite::Statement& st, int i) {
  // The text is fetched before the length: sqlite3_column_text may convert the value, and the byte
  // count then belongs to the converted text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.handle(), i));
  const int bytes = sqlite3_column_bytes(st.handle(), i);
  if (text == nullptr || bytes <= 0) return {};
  return {text, static_cast<std::size_t>(bytes)};
}

// Text of a result column into out, reusing out's buffer.
void column_into(sqlite::Statement& st, int i, std::string& out) { out.assign(column_view(st, i)); }

// Keeps NULL apart from empty text: the first leaves the optional without a value, the second
// gives it an empty string.
void optional_column_into(sqlite::Statement& st, int i, std::optional<std::string>& out) {
  if (st.column_is_null(i)) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  column_into(st, i, *out);
}

}  // namespace

// Loads a folder from its stored row and file rows. Entries need the handle of their parent, so
// the ancestors are loaded first: "/a/b" asks for "/a", and so on up to a folder already in
// memory. The ancestors loaded this way stay cached. A path without a parent that is not in memory
// ends the recursion with NotFound.
Result<void> DirCache::load_folder(const std::string& key, sqlite::Connection& conn) {
  if (contains(key)) return {};
  auto parent_path = path_parent(key);
  if (!parent_path)
    return fail(ErrorKind::NotFound, fmt::format("parent not found for {}", key));
  auto name = path_name(key);
  if (!name) return fail(ErrorKind::NotFound, fmt::format("filename not found for {}", key));

  const auto parent_key = key_of(*parent_path);
  if (auto r = load_folder(parent_key, conn); !r) return r;
  // The folder's own entry is found as a child in the parent's listing; it becomes the parent of
  // the entries built below.
  EntryHandle self = cached_child(parent_key, *name);
  if (!self)
    return fail(ErrorKind::NotFound, fmt::format("parent entry not found for {}", key));

  // The columns of this row are read by position, 0 for the id and 2 for the insert time in
  // seconds, so the code depends on the column order of the table.
  auto item = conn.prepare("SELECT * FROM cached_item WHERE path = ?");
  if (!item) return fail(item.error());
  if (auto r = item->bind(1, key); !r) return fail(r.error());
  auto s = item->step();
  if (!s) return fail(s.error());
  if (*s != Step::Row)
    return fail(ErrorKind::NotFound, fmt::format("cached_item not found for {}", key));
  const std::int64_t item_id = item->column_int64(0);
  // A negative time counts as 0, because the value is turned into an unsigned number further down.
  const std::int64_t insert_secs = std::max<std::int64_t>(0, item->column_int64(2));

  // Each file row with its capability overrides (at most one row: the key is the same). With
  // no overrides stored at all, the join is left out and the override columns read as NULL.
  auto any_overrides = conn.prepare("SELECT EXISTS (SELECT 1 FROM entry_properties)");
  if (!any_overrides) return fail(any_overrides.error());
  auto any_step = any_overrides->step();
  if (!any_step) return fail(any_step.error());
  const bool join_overrides = *any_step == Step::Row && any_overrides->column_int64(0) != 0;
  auto files = join_overrides
                   ? conn.prepare(
                         "SELECT f.id, f.parent_id, f.name, f.file_type, f.size, f.create_time, "
                         "f.access_time, f.write_time, f.api_name, f.api_user, f.thumbnail_url, "
                         "f.preview_url, f.file_hash, f.custom_data, f.original_name, p.file_id, "
                         "p.can_search, p.has_detail_properties, p.can_offline_download, "
                         "p.support_offline_download_management, p.can_add_share_link, "
                         "p.can_delete_permanently FROM files f LEFT JOIN entry_properties p ON "
                         "p.file_id = f.id AND p.api_name = f.api_name AND p.api_user = f.api_user "
                         "WHERE f.parent_id = ? ORDER BY f.name")
                   : conn.prepare(
                         "SELECT f.id, f.parent_id, f.name, f.file_type, f.size, f.create_time, "
                         "f.access_time, f.write_time, f.api_name, f.api_user, f.thumbnail_url, "
                         "f.preview_url, f.file_hash, f.custom_data, f.original_name, NULL, NULL, "
                         "NULL, NULL, NULL, NULL, NULL FROM files f WHERE f.parent_id = ? "
                         "ORDER BY f.name");
  if (!files) return fail(files.error());
  if (auto r = files->bind(1, item_id); !r) return fail(r.error());

  CachedFolder loaded;
  CloudStorageApiHandle api;
  // One row's buffers serve every row.
  EntryCacheRow row;
  for (;;) {
    auto step = files->step();
    if (!step) break;
    if (*step == Step::Done) break;
    // SQLite can store a value of another type than the column declares. A row whose required
    // columns do not have the expected type is skipped, and the rest of the folder still loads.
    auto text_ok = [&](int i) { return files->column_type(i) == SQLITE_TEXT; };
    auto int_ok = [&](int i) { return files->column_type(i) == SQLITE_INTEGER; };
    if (!text_ok(0) || !text_ok(2) || !text_ok(8) || !text_ok(9) || !text_ok(14)) continue;
    bool ints = true;
    for (int i : {1, 3, 4, 5, 6, 7}) ints = ints && int_ok(i);
    if (!ints) continue;
    column_into(*files, 0, row.id);
    row.parent_id = files->column_int64(1);
    column_into(*files, 2, row.name);
    row.file_type = static_cast<std::uint8_t>(files->column_int64(3));
    // Sizes and times are unsigned in the row, so a negative stored value becomes 0 instead of a
    // huge number.
    auto u = [&](int i) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, files->column_int64(i))); };
    row.size = u(4);
    row.create_time = u(5);
    row.access_time = u(6);
    row.write_time = u(7);
    // The provider is looked up again only when the account changes from the row before.
    if (!api || column_view(*files, 8) != row.api_name || column_view(*files, 9) != row.api_user) {
      column_into(*files, 8, row.api_name);
      column_into(*files, 9, row.api_user);
      api = find_cloud_api(row.api_name, row.api_user);
    }
    optional_column_into(*files, 10, row.thumbnail_url);
    optional_column_into(*files, 11, row.preview_url);
    // A missing hash is given as an empty JSON object, so file_hash has content in either case.
    if (files->column_is_null(12))
      row.file_hash = "{}";
    else
      column_into(*files, 12, row.file_hash);
    optional_column_into(*files, 13, row.custom_data);
    column_into(*files, 14, row.original_name);

    // Columns 16 to 21 are the override flags. When all are NULL the entry has no overrides and
    // properties stays unset; as soon as one is set, the NULL ones among the others read as false.
    bool any_flag = false;
    for (int i = 16; i <= 21; ++i) any_flag = any_flag || !files->column_is_null(i);
    row.properties.reset();
    if (any_flag) {
      EntryProperties p;
      auto flag = [&](int i) { return !files->column_is_null(i) && files->column_int64(i) != 0; };
      p.can_search = flag(16);
      p.has_detail_properties = flag(17);
      p.can_offline_download = flag(18);
      p.support_offline_download_management = flag(19);
      p.can_add_share_link = flag(20);
      p.can_delete_permanently = flag(21);
      row.properties = p;
    }
    // Three outcomes: an error ends the load and caches nothing of this folder, a null entry
    // without an error is left out, and a real entry joins the listing.
    auto entry = entry_from_cached_row(row, self, api);
    if (!entry) {
      QV_LOG_ERROR(kLogTarget, "load_entry_from_db entry {}, parent {} error {}", row.name,
                   entry_full_path(*self), entry.error().message());
      return fail(entry.error());
    }
    if (!*entry) continue;
    loaded.children.push_back(std::move(*entry));
  }
  // The stored time is used rather than the current one, so a listing keeps its age when it comes
  // back from the database. FileTime counts steps of 100 ns, 10,000,000 to the second: 5 stored
  // seconds give the epoch plus 50,000,000, and 0 gives exactly kEpoch, an expired listing.
  loaded.insert_time = FileTime{kUnixEpochIntervals + static_cast<std::uint64_t>(insert_secs) * 10000000ULL};
  put_folder(key, std::move(loaded));
  return {};
}

// ---- changes -------------------------------------------------------------------------------

void DirCache::add_child_to_cache(std::string_view parent_path, EntryHandle entry,
                                  bool no_persist) {
  (void)add_child(parent_path, std::move(entry), no_persist, true);
}

// Returns false and changes nothing when the folder has no listing in memory after the attempt to
// load it, where add_child_to_cache would start one holding this entry.
bool DirCache::add_child_to_cached_listing(std::string_view parent_path, EntryHandle entry,
                                           bool no_persist) {
  return add_child(parent_path, std::move(entry), no_persist, false);
}

// Puts the entry into the folder's listing, notes the change for listings still being fetched and
// queues the database write. The stored listing is loaded first, so that the entry joins it
// instead of starting a new one.
bool DirCache::add_child(std::string_view parent_path, EntryHandle entry, bool no_persist,
                         bool create_listing) {
  (void)load_items_from_db(parent_path);
  const auto key = key_of(parent_path);
  const auto name = entry_name(*entry);
  const auto iid = entry_internal_id(*entry);
  FileTime insert_time;
  {
    std::shared_lock structure(structure_);
    auto& s = shard_of(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      // A child with the same name or the same id gives way to the entry: adding "a.txt" with id 7
      // removes both another "a.txt" and a "b.txt" that has id 7.
      std::erase_if(it->second.children,
                    [&](const EntryHandle& c) { return same_child(*c, name, iid); });
      it->second.children.push_back(entry);
      // The listing keeps its age; one added child does not make the others fresh. The same time
      // goes to the database with the entry.
      insert_time = it->second.insert_time;
    } else if (create_listing) {
      insert_time = file_time_from_system(now());
      s.map.emplace(key, CachedFolder{{entry}, insert_time});
    } else {
      return false;
    }
    // Still under the shard's lock, so a merge sees the changed listing and the record of the
    // change together.
    record_change_locked(key, entry, {});
  }
  if (!no_persist) enqueue(dir_cache_op::AddEntry{key, entry_to_cache_row(*entry), insert_time});
  return true;
}

// Removes the children with this name and, for a directory, the cached listings at and below it.
// The database operation is queued by path, with the id as well when a cached child was found.
void DirCache::remove_child_from_cache(std::string_view parent_path, std::string_view name,
                                       bool is_dir, bool no_persist) {
  (void)load_items_from_db(parent_path);
  const auto key = key_of(parent_path);
  std::optional<EntryKey> removed;
  const auto child = join_key(key, name);
  {
    std::shared_lock structure(structure_);
    auto& s = shard_of(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      auto& ch = it->second.children;
      for (auto c = ch.begin(); c != ch.end();) {
        if (entry_name(**c) == name) {
          const auto& e = **c;
          removed = EntryKey{e.api_name, e.api_user, entry_internal_id(e)};
          c = ch.erase(c);
        } else {
          ++c;
        }
      }
    }
    // Recorded even when no child was found: a listing fetched before the removal may still hold
    // the name, and apply_changes_since then takes it out.
    record_change_locked(key, nullptr, std::string(name));
  }
  if (is_dir) {
    // The shared hold on structure_ has ended with the block above. Asking for the exclusive one
    // while keeping it would make the thread wait for itself.
    std::unique_lock structure(structure_);
    remove_below_locked(child);
  }
  if (!no_persist) enqueue(dir_cache_op::RemoveEntry{child, removed, is_dir});
}

// Notes an addition, or a removal when added is null. The caller holds the mutex of the key's
// shard, which keeps the log in step with the folder's children.
void DirCache::record_change_locked(const std::string& key, EntryHandle added,
                                    std::string removed_name) {
  // Bounds: a folder keeps its last kMaxFolderChanges changes, the cache its changes of at most
  // kMaxChangedFolders folders; a listing older than what is forgotten is not merged.
  constexpr std::size_t kMaxFolderChanges = 256;
  constexpr std::size_t kMaxChangedFolders = 4096;
  // The stamp is the counter's new value. A listing taken when the counter stood at 7 therefore
  // gets the change with stamp 8 replayed, but not the one with stamp 7.
  const auto stamp = change_counter_.fetch_add(1) + 1;
  std::lock_guard lock(changes_mutex_);
  if (changes_.size() >= kMaxChangedFolders && !changes_.contains(key)) {
    changes_.clear();
    // The floor is the oldest stamp a listing may carry. If the clearing change has stamp 500 the
    // floor is 499: a listing from 499 misses just changes still kept, while one from 498 could
    // miss a forgotten one and is refused.
    changes_floor_ = stamp - 1;
  }
  auto& folder = changes_[key];
  folder.log.push_back(LocalChange{stamp, std::move(added), std::move(removed_name)});
  while (folder.log.size() > kMaxFolderChanges) {
    // The same rule for one folder: the floor becomes the stamp of the last change dropped. A
    // listing taken at that stamp already contains the dropped change.
    folder.floor = folder.log.front().stamp;
    folder.log.pop_front();
  }
}

// Brings a listing that was fetched at the stamp up to date by replaying the folder's later
// changes in order. Returns false when some of them may have been forgotten; both tests come
// before the first edit, so a refused listing is unchanged.
bool DirCache::apply_changes_since(const std::string& key, std::uint64_t since,
                                   std::vector<EntryHandle>& listing) {
  std::lock_guard lock(changes_mutex_);
  if (since < changes_floor_) return false;
  auto it = changes_.find(key);
  // No log for this folder and a stamp not below the floor mean that there is nothing to replay.
  if (it == changes_.end()) return true;
  if (since < it->second.floor) return false;
  for (const auto& change : it->second.log) {
    if (change.stamp <= since) continue;
    if (change.added) {
      const auto name = entry_name(*change.added);
      const auto iid = entry_internal_id(*change.added);
      // Repeats the rule of add_child, so replaying an addition the listing already contains does
      // not double it.
      std::erase_if(listing, [&](const EntryHandle& c) { return same_child(*c, name, iid); });
      listing.push_back(change.added);
    } else {
      std::erase_if(listing, [&](const EntryHandle& c) { return entry_name(*c) == change.removed_name; });
    }
  }
  return true;
}

// The form for a listing with a stamp. False means that it was too old to be merged and the cache
// is unchanged.
bool DirCache::merge_listing_into_cache(std::string_view folder_path,
                                        std::vector<EntryHandle> listing, bool no_persist,
                                        bool report_changes, std::uint64_t since) {
  return merge_listing(folder_path, std::move(listing), no_persist, report_changes, since);
}

// Without a stamp merge_listing cannot refuse, so there is no result to pass on.
void DirCache::merge_listing_into_cache(std::string_view folder_path,
                                        std::vector<EntryHandle> listing, bool no_persist,
                                        bool report_changes) {
  (void)merge_listing(folder_path, std::move(listing), no_persist, report_changes, std::nullopt);
}

// Makes the cached folder match a listing from the provider. Children are matched by internal id,
// and a known child keeps its cached entry, which takes over the new values, so handles held
// elsewhere see them too. Ids new to the folder are added and ids the listing lacks are removed.
// What changed is collected on the way in sync for the database and in the event lists for the
// listener, and both are passed on after the locks are released.
bool DirCache::merge_listing(std::string_view folder_path, std::vector<EntryHandle> listing,
                             bool no_persist, bool report_changes, std::optional<std::uint64_t> since) {
  (void)load_items_from_db(folder_path);
  const auto key = key_of(folder_path);
  const FileTime now_time = file_time_from_system(now());
  dir_cache_op::SyncFolder sync;
  sync.folder_path = key;
  sync.insert_time = now_time;
  std::vector<std::string> expire;
  std::vector<FsChangeEvent> deleted_events, created_events, rename_events;
  bool folder_renamed = false;
  {
    // Exclusive: the merge, the clean-up below removed children and the re-keying of renamed
    // folders are seen by readers as one change.
    std::unique_lock structure(structure_);
    auto& s = shard_of(key);
    std::unique_lock lock(s.mutex);
    // Local changes record themselves under the shard lock, so none slips between this and the
    // merge.
    if (since && !apply_changes_since(key, *since, listing)) {
      QV_LOG_DEBUG(kLogTarget, "listing of {} is older than the changes kept; not merged", key);
      return false;
    }
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      // The first listing of a folder is taken over whole. Nothing is compared, so no events are
      // reported for it, whatever report_changes says.
      sync.added = listing;
      s.map.emplace(key, CachedFolder{std::move(listing), now_time});
    } else {
      auto& folder = it->second;
      folder.insert_time = now_time;
      // The cached children by internal id (the last of equal ids), each with a mark set when
      // the listing holds its id.
      struct Cached {
        EntryHandle entry;
        bool listed = false;
      };
      const std::size_t cached_count = folder.children.size();
      // The map below is keyed by views into these strings, so the vector must not change while
      // by_id is in use. The ids also serve by position when the missing children are sorted out.
      std::vector<std::string> cached_ids;
      cached_ids.reserve(cached_count);
      std::unordered_map<std::string_view, Cached> by_id;
      by_id.reserve(cached_count);
      for (const auto& c : folder.children) cached_ids.push_back(entry_internal_id(*c));
      for (std::size_t i = 0; i < cached_count; ++i)
        by_id.insert_or_assign(cached_ids[i], Cached{folder.children[i]});
      for (const auto& n : listing) {
        const auto nid = entry_internal_id(*n);
        auto found = by_id.find(nid);
        if (found == by_id.end()) {
          // New children are appended after the first cached_count ones, which is how the clean-up
          // further down recognises them.
          folder.children.push_back(n);
          sync.added.push_back(n);
          if (report_changes)
            created_events.push_back({FsChangeEvent::Kind::Created, entry_full_path(*n), {},
                                      entry_is_dir(*n)});
          continue;
        }
        found->second.listed = true;
        const auto& o = *found->second.entry;
        auto& oc = o.cells();
        auto& nc = n->cells();
        // The same cells (the cached entry itself, or a copy of it) hold nothing new.
        if (&oc == &nc) continue;
        auto na = entry_attr_snapshot(*n);
        // Content written here and not uploaded yet is newer than the provider's copy: the
        // cached entry keeps its size and write time until the upload replaces that copy.
        const bool written_here = entry_local_entry(o) != nullptr;
        bool changed = false;
        // Compared under the cached entry's lock: one copy of the attributes, not two.
        auto old_attr = oc.attrib.read([&](const EntryAttr& oa) -> std::optional<EntryAttr> {
          if (written_here) {
            na.size = oa.size;
            na.write_time = oa.write_time;
          }
          if (oa == na) return std::nullopt;
          return oa;
        });
        if (old_attr) {
          const auto& oa = *old_attr;
          changed = true;
          if (oa.name != na.name) {
            // The listing gives just names, so both full paths are formed from the folder's key.
            // In "/a", a child renamed from "x" to "y" gives "/a/x" and "/a/y".
            const auto old_full = join_key(key, oa.name);
            const auto new_full = join_key(key, na.name);
            const bool dir = na.filetype == FileType::Directory;
            sync.renames.push_back({old_full, new_full, dir});
            if (dir) folder_renamed = true;
            if (report_changes)
              rename_events.push_back({FsChangeEvent::Kind::Renamed, old_full, new_full, dir});
          }
          // A newer write time on a directory suggests that its contents changed, so its own
          // cached listing is to be expired. The path uses the old name because the listings are
          // re-keyed later.
          if (na.write_time > oa.write_time && oa.filetype == FileType::Directory) {
            const auto p = join_key(key, oa.name);
            if (std::find(expire.begin(), expire.end(), p) == expire.end()) expire.push_back(p);
          }
          // Comes last in this block: na is moved from here and must not be read after it.
          entry_set_attr(oc.attrib, std::move(na));
        }
        // Compares under the cell's read access and writes just when the text differs, so an
        // unchanged child is not marked for a database write.
        auto sync_text = [&](auto& ocell, auto& ncell) {
          auto nv = ncell.get();
          if (!ocell.read([&](const auto& ov) { return ov == nv; })) {
            set_locked_optional_text(ocell, std::move(nv));
            changed = true;
          }
        };
        sync_text(oc.custom_data, nc.custom_data);
        sync_text(oc.thumbnail_url, nc.thumbnail_url);
        sync_text(oc.preview_url, nc.preview_url);
        const auto original = nc.original_name.get();
        if (!oc.original_name.read([&](const std::string& ov) { return ov == original; })) {
          set_locked_text(oc.original_name, original);
          changed = true;
        }
        if (changed) sync.updated.push_back(n);
      }
      // The cached children whose ids the listing lacks leave; those just added stay.
      std::vector<EntryHandle> kept;
      kept.reserve(folder.children.size());
      std::unordered_set<std::string> removed_paths;
      std::set<EntryKey> removed_ids;
      for (std::size_t i = 0; i < folder.children.size(); ++i) {
        auto& c = folder.children[i];
        // The position is tested first: cached_ids has no element for the children appended above.
        // Cached children that share an id also share its mark, so they stay or leave together.
        if (i >= cached_count || by_id.find(cached_ids[i])->second.listed) {
          kept.push_back(std::move(c));
          continue;
        }
        const auto path = join_key(key, entry_name(*c));
        const bool dir = entry_is_dir(*c);
        if (report_changes) deleted_events.push_back({FsChangeEvent::Kind::Deleted, path, {}, dir});
        // The sets keep a path or an id from being listed twice, while the vectors keep the order
        // in which they were found.
        if (removed_paths.insert(path).second) sync.removed_paths.push_back(path);
        EntryKey k{c->api_name, c->api_user, cached_ids[i]};
        if (removed_ids.insert(k).second) sync.removed_ids.push_back(std::move(k));
      }
      folder.children = std::move(kept);
    }
    // The helpers below lock each shard in turn, this one included, so keeping the mutex would
    // block the thread on itself. structure_ is still held exclusively, so no other thread sees
    // the steps in between.
    lock.unlock();
    // Runs before the re-keying. When "/a" is gone and "/b" was renamed to "/a", the old listings
    // below "/a" are dropped first; the other way round, the ones just moved there would be lost.
    for (const auto& p : sync.removed_paths) remove_below_locked(p);
    bool any_expired = false;
    for (const auto& p : expire) {
      auto& es = shard_of(p);
      std::unique_lock el(es.mutex);
      if (auto e = es.map.find(p); e != es.map.end()) {
        e->second.insert_time = kEpoch;
        any_expired = true;
      }
    }
    // Queued ahead of the sync operation that carries the renames, so the old paths in it still
    // fit the rows when the writer gets to it.
    if (any_expired && persistence_on())
      enqueue(dir_cache_op::ExpireFolders{expire, false});
    if (folder_renamed)
      for (const auto& rn : sync.renames)
        if (rn.is_dir) rekey_subtree_locked(rn.old_path, rn.new_path);
  }
  if (report_changes &&
      !(deleted_events.empty() && created_events.empty() && rename_events.empty())) {
    // The events go out with deletions first, then creations, then renames.
    std::vector<FsChangeEvent> events = std::move(deleted_events);
    events.insert(events.end(), created_events.begin(), created_events.end());
    events.insert(events.end(), rename_events.begin(), rename_events.end());
    // The listener is copied under its mutex and called with no lock held, so it may call back
    // into the cache. The one set by set_change_listener goes before the one from the options.
    std::function<void(std::vector<FsChangeEvent>, bool)> listener;
    {
      std::lock_guard l(listener_mutex_);
      listener = listener_;
    }
    if (!listener) listener = options_.change_listener;
    if (listener) listener(std::move(events), true);
  }
  // Queued even when no child differed, because the folder's insert time has moved forward.
  if (!no_persist) enqueue(std::move(sync));
  return true;
}

// Moves the child between the cached listings, records the change and gives a directory's listings
// their new keys. The entry's own attributes are not touched here; the new name, the original name
// and the id go to the database operation. A path without a parent, or a new path without a name,
// is logged and leaves everything as it is.
void DirCache::rename_entry(std::string_view old_path, std::string_view new_path,
                            std::string_view original_name, std::string_view id,
                            std::string_view api_name, std::string_view api_user, bool is_dir,
                            bool no_persist) {
  auto old_parent = path_parent(old_path);
  if (!old_parent) {
    QV_LOG_ERROR(kLogTarget, "rename_entry {} to {}, oldname  has no parent", old_path, new_path);
    return;
  }
  auto new_parent = path_parent(new_path);
  if (!new_parent) {
    QV_LOG_ERROR(kLogTarget, "rename_entry {} to {}, newname  has no parent", old_path, new_path);
    return;
  }
  auto new_name = path_name(new_path);
  if (!new_name) {
    QV_LOG_ERROR(kLogTarget, "rename_entry {} to {}, newname  has no file name", old_path,
                 new_path);
    return;
  }
  // A failed load is just logged: the listing may be in memory all the same, and the code below
  // looks for itself.
  if (auto r = load_items_from_db(*old_parent); !r)
    QV_LOG_WARN(kLogTarget, "rename_entry {} to {}, load_items_from_db for old_parent failed: {}",
                old_path, new_path, r.error().diagnostic());
  if (auto r = load_items_from_db(*new_parent); !r)
    QV_LOG_WARN(kLogTarget, "rename_entry {} to {}, load_items_from_db for new_parent failed: {}",
                old_path, new_path, r.error().diagnostic());
  const auto old_parent_key = key_of(*old_parent);
  const auto new_parent_key = key_of(*new_parent);
  const auto old_key = key_of(old_path);
  const auto new_key = key_of(new_path);
  {
    std::unique_lock structure(structure_);
    if (old_parent_key != new_parent_key) {
      // The shards are locked one after another and never together, as both parents may fall into
      // the same shard and its mutex cannot be taken twice.
      EntryHandle moved;
      {
        auto& s = shard_of(old_parent_key);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(old_parent_key);
        if (it == s.map.end()) {
          QV_LOG_ERROR(kLogTarget, "rename_entry {} to {}, oldparent not found in cache",
                       old_path, new_path);
          return;
        }
        auto& ch = it->second.children;
        for (auto c = ch.begin(); c != ch.end();) {
          // Compared by id, so the child is found whichever name its entry carries by now.
          if (entry_internal_id(**c) == id) {
            moved = *c;
            c = ch.erase(c);
          } else {
            ++c;
          }
        }
      }
      {
        auto& s = shard_of(old_parent_key);
        std::unique_lock lock(s.mutex);
        // For listings still being fetched, a move is a removal of the old name in one folder and
        // an addition in the other.
        record_change_locked(old_parent_key, nullptr, path_name(old_path).value_or(""));
      }
      if (moved) {
        auto& s = shard_of(new_parent_key);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(new_parent_key);
        if (it != s.map.end())
          it->second.children.push_back(moved);
        else
          QV_LOG_ERROR(kLogTarget, "rename_entry {} to {}, destination parent not found in cache",
                       old_path, new_path);
        // Recorded even when the destination is not cached, so that a listing of it fetched before
        // the move gains the entry when it is merged.
        record_change_locked(new_parent_key, std::move(moved), {});
      }
    } else {
      auto& s = shard_of(old_parent_key);
      std::unique_lock lock(s.mutex);
      if (auto it = s.map.find(old_parent_key); it != s.map.end()) {
        EntryHandle renamed;
        for (const auto& c : it->second.children)
          if (entry_internal_id(*c) == id) renamed = c;
        // A rename within the folder becomes two records, in this order: for "x" renamed to "y", a
        // replay first drops "x" and then adds the entry. The entry itself stays where it is in
        // the cached listing.
        record_change_locked(old_parent_key, nullptr, path_name(old_path).value_or(""));
        if (renamed) record_change_locked(old_parent_key, std::move(renamed), {});
      }
    }
    if (is_dir) rekey_subtree_locked(old_key, new_key);
  }
  if (!no_persist)
    enqueue(dir_cache_op::RenameEntry{old_key, new_key, std::string(original_name),
                                      new_parent_key, std::string(id), std::string(api_name),
                                      std::string(api_user), *new_name, is_dir});
}

// Moves several entries into one folder under their present names. The old parent is taken from
// the first item and just its listing is searched, so all items must come from the same folder.
void DirCache::batch_move_entry(const std::vector<MovedItem>& items,
                                std::string_view dest_parent_path) {
  if (items.empty()) return;
  auto old_parent = path_parent(items.front().old_path);
  if (!old_parent) {
    QV_LOG_ERROR(kLogTarget, "batch_move_entry {} to {}, oldname  has no parent",
                 items.front().old_path, dest_parent_path);
    return;
  }
  if (auto r = load_items_from_db(*old_parent); !r)
    QV_LOG_WARN(kLogTarget, "batch_move_entry load_items_from_db for old_parent_path failed: {}",
                r.error().diagnostic());
  if (auto r = load_items_from_db(dest_parent_path); !r)
    QV_LOG_WARN(kLogTarget, "batch_move_entry load_items_from_db for dest_parent_path failed: {}",
                r.error().diagnostic());
  const auto old_key = key_of(*old_parent);
  const auto dest_key = key_of(dest_parent_path);
  {
    // One exclusive hold: readers see the batch either not at all or complete.
    std::unique_lock structure(structure_);
    std::vector<EntryHandle> taken;
    {
      auto& s = shard_of(old_key);
      std::unique_lock lock(s.mutex);
      auto it = s.map.find(old_key);
      if (it == s.map.end()) {
        QV_LOG_ERROR(kLogTarget, "batch_move_entry {} to {}, oldparent not found in cache",
                     items.front().old_path, dest_parent_path);
        return;
      }
      auto& ch = it->second.children;
      for (const auto& item : items) {
        for (auto c = ch.begin(); c != ch.end();) {
          const auto& e = **c;
          // An item without an api_name is matched by id alone; otherwise the account must agree
          // too, since two accounts may use the same id.
          if (entry_internal_id(e) == item.id &&
              (item.api_name.empty() || (e.api_name == item.api_name && e.api_user == item.api_user))) {
            taken.push_back(*c);
            c = ch.erase(c);
          } else {
            ++c;
          }
        }
      }
    }
    {
      auto& s = shard_of(dest_key);
      std::unique_lock lock(s.mutex);
      auto it = s.map.find(dest_key);
      if (it == s.map.end()) {
        QV_LOG_ERROR(kLogTarget, "batch_move_entry {} to {}, destparent not found in cache",
                     items.front().old_path, dest_parent_path);
        return;
      }
      for (auto& t : taken) it->second.children.push_back(std::move(t));
    }
    for (const auto& item : items) {
      if (!item.is_dir) continue;
      auto name = path_name(item.old_path);
      if (!name) continue;
      // A directory's cached listings follow it: when "/a/x" moves into "/b", what was kept at or
      // below "/a/x" is found at or below "/b/x".
      rekey_subtree_locked(key_of(item.old_path), join_key(dest_key, *name));
    }
  }
  enqueue(dir_cache_op::MoveEntries{items, dest_key});
}

// Marks the listing as expired but keeps its children. A folder that is not in memory succeeds
// without any change.
Result<void> DirCache::expire_cached_folder(std::string_view path) {
  const auto key = key_of(path);
  {
    std::shared_lock structure(structure_);
    auto& s = shard_of(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return {};
    it->second.insert_time = kEpoch;
  }
  if (persistence_on()) enqueue(dir_cache_op::ExpireFolders{{key}, false});
  return {};
}

// Does the same for the path and everything below it. structure_ is held shared, because no keys
// change and each time is written under its shard's mutex. The database operation is queued
// whether or not memory held a match.
void DirCache::expire_cached_subtree(std::string_view path) {
  const auto prefix = key_of(path);
  {
    std::shared_lock structure(structure_);
    for (auto& s : shards_) {
      std::unique_lock lock(s.mutex);
      for (auto& [key, folder] : s.map)
        if (key_at_or_below(key, prefix)) folder.insert_time = kEpoch;
    }
  }
  if (persistence_on()) enqueue(dir_cache_op::ExpireFolders{{prefix}, true});
}

void DirCache::change_entry_id(const EntryKey& old_key, const EntryKey& new_key) {
  if (old_key == new_key) return;
  // Where ids are paths a folder's descendants carry its id as their prefix: a moved folder's
  // cached descendants take the new one, or they would still name the old place. An opaque id
  // never starts with another id and a slash, so such ids are left as they are.
  if (const auto old_prefix = descendant_id_prefix(old_key.id)) {
    const auto new_prefix = descendant_id_prefix(new_key.id).value_or(new_key.id);
    std::shared_lock structure(structure_);
    // All cached folders are visited, as the search goes by id and the keys of the map are paths.
    for (auto& s : shards_) {
      std::unique_lock lock(s.mutex);
      for (auto& [key, folder] : s.map) {
        for (const auto& c : folder.children) {
          // An id has its meaning within one account, so entries of other accounts are left alone
          // even if their ids begin alike.
          if (c->api_name != old_key.api_name || c->api_user != old_key.api_user) continue;
          // Test and replacement happen in one write access, so no other change of the attributes
          // comes between. With the prefix "/old/" becoming "/new/", the id "/old/f" becomes
          // "/new/f".
          c->cells().attrib.write([&](EntryAttr& a) {
            if (a.id.starts_with(*old_prefix))
              a.id = concat(new_prefix, std::string_view(a.id).substr(old_prefix->size()));
          });
        }
      }
    }
  }
  if (persistence_on()) enqueue(dir_cache_op::ChangeEntryId{old_key, new_key.id});
}

// ---- the writer ----------------------------------------------------------------------------

bool DirCache::enqueue(DirCacheWriteOp op) {
  {
    // Checking the flag, adding the operation and counting it happen under one lock, so an
    // accepted operation is in the queue before the writer can see it closed and empty. False
    // means that the cache is stopping and the operation was not taken.
    std::lock_guard lock(queue_mutex_);
    if (queue_closed_) return false;
    queue_.push_back(std::move(op));
    ++sent_;
  }
  queue_cv_.notify_one();
  return true;
}

// Waits until the operations queued before the call have been dealt with; later ones do not
// prolong the wait. With sent_ at 5 it returns once finished_ reaches 5. Failed operations count
// too, so returning does not prove that they were written.
void DirCache::flush() {
  std::unique_lock lock(queue_mutex_);
  const auto target = sent_;
  // The second condition ends the wait after stop() has joined the writer, when the count can no
  // longer rise.
  idle_cv_.wait(lock, [&] { return finished_ >= target || (queue_closed_ && !writer_.joinable()); });
}

// The one place that takes operations off the queue, so they are applied in the order in which
// they were queued. A closed queue is still emptied: the loop ends when nothing is left.
void DirCache::writer_loop() {
  for (;;) {
    std::optional<DirCacheWriteOp> op;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [&] { return !queue_.empty() || queue_closed_; });
      if (queue_.empty()) break;
      op = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the queue's lock, so other threads can go on queueing during a slow write.
    apply_with_retry(*op);
    // The operation is destroyed before it is counted, so that anything it held is released by the
    // time flush returns.
    op.reset();
    {
      std::lock_guard lock(queue_mutex_);
      ++finished_;
    }
    idle_cv_.notify_all();
  }
  idle_cv_.notify_all();
}

// Returns true once the operation is committed. A missing connection or a busy database leads to
// another attempt, until the service stops; any other error is logged and the operation is given
// up.
bool DirCache::apply_with_retry(const DirCacheWriteOp& op) {
  bool warned_pool = false;
  for (;;) {
    // During a vacuum the database may stay locked for long, so SQLite waits just 100 ms and the
    // loop does the rest of the waiting, where it can notice a stop. Otherwise SQLite waits up to
    // 5 seconds by itself.
    const bool vacuuming = vacuum_in_progress_.load();
    Result<void> result;
    {
      auto conn = pool_->get();
      if (!conn) {
        // No connection within the pool's timeout: keep the operation and try again.
        if (!warned_pool)
          QV_LOG_WARN(kLogTarget, "dir cache writer: pool.get failed: {}", conn.error().message());
        warned_pool = true;
        if (stop_ || is_shutdown_requested()) return false;
        sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      auto& c = conn->get();
      (void)c.set_busy_timeout(vacuuming ? std::chrono::milliseconds(100)
                                         : std::chrono::milliseconds(5000));
      auto tx = sqlite::Transaction::begin(c);
      if (!tx) {
        result = fail(tx.error());
      } else {
        result = execute_write_op(c, op);
        if (result) result = tx->commit();
        // Undoes a half-applied operation, so that the next attempt starts from the same state as
        // this one.
        if (!result) (void)tx->rollback();
      }
    }
    if (result) return true;
    if (!is_sqlite_busy(result.error())) {
      QV_LOG_ERROR(kLogTarget, "Database write error: {}", result.error().message());
      return false;
    }
    // Busy (a vacuum or another writer holds the database): the operation is tried again
    // until it is written or the service stops.
    QV_LOG_WARN(kLogTarget,
                "Database busy during write operation (likely vacuuming), operation will be "
                "retried");
    ++busy_retries_;
    // Tested after an attempt and not before it, so during a shutdown a queued operation still
    // gets its one try.
    if (stop_ || is_shutdown_requested()) return false;
    sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace qv
