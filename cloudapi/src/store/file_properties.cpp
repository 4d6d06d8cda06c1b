// The file-property store: database, start-up load, the writer thread and the lookups.
#include "store/file_properties.h"
#include "store/file_properties_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs_util.h"
#include "crypt/local_key.h"
#include "core/logging.h"

namespace qv {

using sqlite::Connection;
using sqlite::Step;
using namespace fileprop_paths;

namespace {

// Keeps per-path settings, per-file permissions, attributes and security descriptors, and
// disk-cache rules in memory in front of an SQLite database. Setters for path and file records
// change the memory copy first and queue an operation, which a single writer thread applies in
// order, one transaction each; disk-cache rules are written directly by the caller. init_sqlite
// has to run before the first queued write, as it creates the tables, imports the legacy file and
// then fills the maps. The maps have separate mutexes, and the queue has its own. stop() closes
// the queue, lets the writer drain it and joins the thread.
constexpr std::string_view kLogTarget = "quorvalent::file_properties";

// Recognises SQLite's busy and locked errors by their message text. The writer's retry depends on
// it: an execute error that does not match is logged and its operation dropped.
bool is_busy(const AppError& e) {
  if (e.kind() != ErrorKind::SqliteError) return false;
  const auto& t = e.text();
  return t.find("database is locked") != std::string::npos ||
         t.find("database table is locked") != std::string::npos;
}

// Checks the shape of UTF-8: a lead byte that announces a length, followed by that many
// continuation bytes less one. For the bytes C3 A9, C3 >> 5 is 6, so the length is 2, and A9 >> 6
// is 2, so the pair passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A stray continuation byte or a lead byte from F8 up gets length 0 and fails the text, which
    // also keeps the loop from standing still.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += len;
  }
  return true;
}

// Times before 1970 become 0.
std::int64_t unix_secs(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Prepares a connection of the pool. SQLite keeps foreign key enforcement per connection and off
// by default, and the cascade from file_permissions to file_xattrs depends on it.
Result<void> fileprops_customizer(Connection& conn) {
  (void)conn.set_busy_timeout(std::chrono::milliseconds(5000));
  (void)conn.exec("PRAGMA foreign_keys = ON;");
  std::optional<AppError> last;
  // Switching to WAL can collide with another connection's lock, so it is tried five times with
  // 200 ms between.
  for (int i = 0; i < 5; ++i) {
    auto st = conn.prepare("PRAGMA journal_mode = WAL;");
    if (st) {
      auto s = st->step();
      if (s && *s == Step::Row) return {};
      last = s ? AppError(ErrorKind::SqliteError, "no row") : s.error();
    } else {
      last = st.error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // last is set here, because each failed round of the loop assigns it.
  QV_LOG_ERROR(kLogTarget, "PRAGMA journal_mode = WAL failed: {}", last->message());
  return fail(*last);
}

// Writes a path's complete record. An absent value overwrites the stored one with NULL, so the
// caller must pass both fields, including the one it did not change.
Result<void> upsert_path_properties(Connection& conn, const PasswordKey& key,
                                    const std::string& path, std::optional<std::int64_t> secs,
                                    const std::optional<std::string>& password, std::int64_t now) {
  auto st = conn.prepare(
      "INSERT INTO file_properties (path, dir_cache_secs, encrypted_password, updated_at) "
      "VALUES (?, ?, ?, ?) ON CONFLICT(path) DO UPDATE SET dir_cache_secs = "
      "excluded.dir_cache_secs, encrypted_password = excluded.encrypted_password, "
      "updated_at = excluded.updated_at");
  if (!st) return fail(st.error());
  std::optional<std::string> stored;
  if (password) stored = encrypt_password(key, *password);
  if (auto r = st->bind_all(path, secs, stored, now); !r) return r;
  return st->run();
}

// The legacy store's reader.
struct LegacyReader {
  // A cursor over length-prefixed data. pos stays at or below data.size(), so the subtractions
  // below cannot wrap. After a false result the position may lie past a length already read, so
  // reading must stop there.
  std::string_view data;
  std::size_t pos = 0;
  // Reads eight bytes, least significant first: 2C 01 followed by six zero bytes is 300.
  bool u64(std::uint64_t& v) {
    if (data.size() - pos < 8) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[pos + i]);
    pos += 8;
    return true;
  }
  bool bytes(std::string& out) {
    std::uint64_t n = 0;
    // The length is compared with the bytes left rather than added to pos, because a huge n would
    // overflow the sum.
    if (!u64(n) || data.size() - pos < n) return false;
    out.assign(data.substr(pos, n));
    pos += n;
    return true;
  }
};

// Decodes two optional fields, each led by a byte that is 0 for absent or 1 for present: the cache
// seconds in eight bytes, then a length-prefixed password. The bytes 01, 3C, seven zeros and a
// final 00 give 60 seconds and no password. Other tag values, truncation or text that is not UTF-8
// reject the record, while bytes after the last field are ignored.
std::optional<PathProperties> decode_legacy_record(std::string_view v) {
  PathProperties p;
  std::size_t pos = 0;
  if (v.empty()) return std::nullopt;
  const auto tag = static_cast<unsigned char>(v[pos++]);
  if (tag == 1) {
    if (v.size() - pos < 8) return std::nullopt;
    std::uint64_t u = 0;
    for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(v[pos + i]);
    p.dir_cache_secs = static_cast<std::int64_t>(u);
    pos += 8;
  } else if (tag != 0) {
    return std::nullopt;
  }
  // The password's tag is required even when no password follows.
  if (pos >= v.size()) return std::nullopt;
  const auto pw = static_cast<unsigned char>(v[pos++]);
  if (pw == 1) {
    LegacyReader r{v, pos};
    std::string text;
    if (!r.bytes(text) || !valid_utf8(text)) return std::nullopt;
    p.password = std::move(text);
  } else if (pw != 0) {
    return std::nullopt;
  }
  return p;
}

}  // namespace

// ---- free helpers --------------------------------------------------------------------------

std::string normalize_property_path(std::string_view path) {
  // Makes the form used as key in the maps and tables, so a lookup must pass through here to
  // match. Backslashes count as separators, repeated and trailing ones vanish, and "." components
  // are dropped: "/a//./b/" and "\a\b" both become "/a/b". ".." and letter case are left alone, a
  // relative path stays relative, and empty input stays empty.
  if (path.empty()) return {};
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  std::string out;
  std::size_t i = 0;
  bool rooted = false;
  if (sep(path[0])) {
    rooted = true;
    out = "/";
    while (i < path.size() && sep(path[i])) ++i;
  }
  bool first = true;
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && !sep(path[j])) ++j;
    auto comp = path.substr(i, j - i);
    // A "." that begins a relative path is kept, so "./a" and "a" remain different keys.
    if (!(comp == "." && !(first && !rooted))) {
      out += comp;
      out += '/';
    }
    first = false;
    i = j;
    while (i < path.size() && sep(path[i])) ++i;
  }
  // The size test spares the root, whose single slash is the whole key.
  if (out.size() > 1 && out.back() == '/' && path.back() != '\\') out.pop_back();
  if (out.size() > 1) {
    while (!out.empty() && out.back() == '/') out.pop_back();
  }
  return out;
}

// The lengths keep different triples apart: name "ab", user "c" and id "x" give "2:ab1:cx", while
// "a", "bc" and "x" give "1:a2:bcx". The result is stored as internal_id, so changing the format
// would cut existing rows off from their files.
std::string property_file_key(const EntryKey& key) {
  if (key.api_name.empty() && key.api_user.empty()) return key.id;
  return fmt::format("{}:{}{}:{}{}", key.api_name.size(), key.api_name, key.api_user.size(),
                     key.api_user, key.id);
}

std::optional<std::string> encrypt_password(const PasswordKey& key, std::string_view password) {
  return seal_text(key, password);
}

std::optional<std::string> decrypt_password(const PasswordKey& key, std::string_view stored) {
  return open_sealed_text(key, stored);
}

Result<PasswordKey> load_or_create_password_key(const std::filesystem::path& folder) {
  return load_or_create_local_key(folder / FILE_PROPERTIES_KEY_FILE);
}

// Reads rules all or nothing: malformed JSON, a value that is not an object, a repeated key, a
// wrong type or an unknown filter mode gives the default settings, not a half-filled record.
// Missing members keep their defaults.
DiskCacheFolderSetting parse_disk_cache_rules(std::string_view text) {
  DiskCacheFolderSetting rules;
  bool duplicate = false;
  // One key set per open object, used as a stack, so the same name in a nested object is not a
  // duplicate. The parser by itself would silently keep one of two equal keys.
  std::vector<std::set<std::string>> keys;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) keys.emplace_back();
    if (ev == E::object_end && !keys.empty()) keys.pop_back();
    if (ev == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  // With exceptions turned off, a syntax error gives a discarded value, which fails the is_object
  // test below.
  auto j = nlohmann::json::parse(text.begin(), text.end(), cb, false);
  if (duplicate || !j.is_object()) return {};
  try {
    if (j.contains("enabled")) rules.enabled = j.at("enabled").get<bool>();
    if (j.contains("max_file_size")) rules.max_file_size = j.at("max_file_size").get<std::uint64_t>();
    if (j.contains("min_file_size")) rules.min_file_size = j.at("min_file_size").get<std::uint64_t>();
    if (j.contains("extension_filter_mode")) {
      const auto m = j.at("extension_filter_mode").get<std::string>();
      if (m == "Disabled") rules.extension_filter_mode = ExtensionFilterMode::Disabled;
      else if (m == "Include") rules.extension_filter_mode = ExtensionFilterMode::Include;
      else if (m == "Exclude") rules.extension_filter_mode = ExtensionFilterMode::Exclude;
      else return {};
    }
    if (j.contains("extensions")) rules.extensions = j.at("extensions").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return rules;
}

// Writes the members that parse_disk_cache_rules reads. Text that is not valid UTF-8 makes dump
// throw; the "{}" returned then reads back as default settings.
std::string disk_cache_rules_json(const DiskCacheFolderSetting& r) {
  nlohmann::ordered_json j;
  j["enabled"] = r.enabled;
  j["max_file_size"] = r.max_file_size;
  j["min_file_size"] = r.min_file_size;
  j["extension_filter_mode"] = r.extension_filter_mode == ExtensionFilterMode::Include   ? "Include"
                               : r.extension_filter_mode == ExtensionFilterMode::Exclude ? "Exclude"
                                                                                         : "Disabled";
  j["extensions"] = r.extensions;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

// ---- construction --------------------------------------------------------------------------

Result<std::unique_ptr<FilePropertiesManager>> FilePropertiesManager::create(
    FilePropertiesOptions options) {
  // The hooks are filled in before the object exists because the constructor starts the writer
  // thread, which calls sleep and now without testing them.
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  if (!options.sleep) options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options.default_ttl_secs) options.default_ttl_secs = [] { return std::uint64_t{40}; };
  if (!options.low_power_device) options.low_power_device = [] { return false; };
  sqlite::OpenParams open;
  open.path = options.data_dir / FILE_PROPERTIES_DB_FILE;
  // NOMUTEX turns off SQLite's own locking per connection, so a connection must not be used by two
  // threads at once; code here takes one from the pool for each piece of work.
  open.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  open.create_mode = 0600;
  sqlite::PoolOptions po;
  po.max_size = 8;
  po.connection_timeout = std::chrono::seconds(10);
  po.test_on_check_out = true;
  po.customizer = fileprops_customizer;
  auto pool = sqlite::Pool::create(std::move(open), std::move(po));
  if (!pool) return fail(pool.error());
  return std::make_unique<FilePropertiesManager>(std::move(options), std::move(*pool));
}

FilePropertiesManager::FilePropertiesManager(FilePropertiesOptions options,
                                             std::shared_ptr<sqlite::Pool> pool)
    : options_(std::move(options)), pool_(std::move(pool)) {
  // Started in the constructor body, when the members the loop uses have been built.
  writer_ = std::thread([this] { writer_loop(); });
}

FilePropertiesManager::~FilePropertiesManager() { stop(); }

// Ends the writer after it has gone through the queue. closed_ makes enqueue refuse new
// operations, and stop_ ends the retry loops, so an operation that meets a busy database from then
// on is given up. A repeated call finds the thread already joined.
void FilePropertiesManager::stop() {
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the queue mutex so that the writer cannot miss it between testing its condition
    // and going to sleep.
    closed_ = true;
  }
  stop_ = true;
  queue_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

std::int64_t FilePropertiesManager::now_secs() const { return unix_secs(options_.now()); }

// ---- start-up ------------------------------------------------------------------------------

void FilePropertiesManager::init_sqlite() {
  // A failure to create the tables is logged, and the later steps still run.
  if (auto conn = pool_->get()) {
    auto& c = conn->get();
    auto r = [&]() -> Result<void> {
      auto tx = sqlite::Transaction::begin(c);
      if (!tx) return fail(tx.error());
      // file_xattrs refers to file_permissions, so an attribute needs a parent row with the same
      // internal_id; the SetXattr and MoveInternalId operations create it first.
      if (auto e = c.exec(
              "CREATE TABLE IF NOT EXISTS file_properties (path TEXT PRIMARY KEY NOT NULL, "
              "dir_cache_secs INTEGER, encrypted_password TEXT, updated_at INTEGER NOT NULL);"
              "CREATE TABLE IF NOT EXISTS file_permissions (internal_id TEXT PRIMARY KEY NOT NULL, "
              "mode INTEGER, uid INTEGER, gid INTEGER, security_descriptor BLOB, "
              "updated_at INTEGER NOT NULL);"
              "CREATE TABLE IF NOT EXISTS file_xattrs (internal_id TEXT NOT NULL, name TEXT NOT NULL, "
              "value BLOB NOT NULL, PRIMARY KEY (internal_id, name), FOREIGN KEY(internal_id) "
              "REFERENCES file_permissions(internal_id) ON DELETE CASCADE);"
              "CREATE TABLE IF NOT EXISTS disk_cache_folders (path TEXT PRIMARY KEY NOT NULL, "
              "rules_json TEXT NOT NULL DEFAULT '{}', updated_at INTEGER NOT NULL);");
          !e)
        return e;
      (void)c.exec("ALTER TABLE file_permissions ADD COLUMN atime INTEGER");
      (void)c.exec("ALTER TABLE file_permissions ADD COLUMN mtime INTEGER");
      (void)c.exec("ALTER TABLE file_permissions ADD COLUMN ctime INTEGER");
      (void)c.exec("ALTER TABLE file_permissions ADD COLUMN btime INTEGER");
      (void)c.exec("ALTER TABLE file_permissions ADD COLUMN file_attributes INTEGER");
      // On a database that already has the added columns the ALTER statements fail. Such an error
      // undoes just its own statement, so the transaction can still commit.
      return tx->commit();
    }();
    if (!r) QV_LOG_ERROR(kLogTarget, "file_properties init_sqlite failed: {}", r.error().message());
  }
  // The migration comes before the load so that the imported records are among those read into
  // memory.
  migrate_legacy_properties();
  load_properties_into_memory();
  init_dead_properties();
}

void FilePropertiesManager::migrate_legacy_properties() {
  // Imports the legacy file once. The file is removed after a successful commit, or when it holds
  // no usable record; after a failed read or write it stays and is tried again at the next start.
  const auto path = options_.data_dir / FILE_PROPERTIES_LEGACY_FILE;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
  std::printf("Migrating legacy fileproperties from %s\n", path.c_str());
  std::fflush(stdout);
  auto content = read_file(path);
  std::vector<std::pair<std::string, PathProperties>> records;
  bool parsed = false;
  if (content) {
    LegacyReader r{*content};
    std::uint64_t count = 0;
    parsed = r.u64(count);
    std::vector<std::pair<std::string, std::string>> first;
    // Nothing is reserved from the stored count, so a corrupt one just fails at the first read
    // past the end.
    for (std::uint64_t i = 0; parsed && i < count; ++i) {
      std::string k, v;
      parsed = r.bytes(k) && r.bytes(v);
      if (parsed) first.emplace_back(std::move(k), std::move(v));
    }
    // The second section is read for its structure only and its contents are discarded: if it is
    // cut short, the file counts as unreadable and nothing is imported.
    std::uint64_t second = 0;
    parsed = parsed && r.u64(second);
    for (std::uint64_t i = 0; parsed && i < second; ++i) {
      std::string k;
      std::uint64_t items = 0;
      parsed = r.bytes(k) && r.u64(items);
      for (std::uint64_t j = 0; parsed && j < items; ++j) {
        std::string item;
        parsed = r.bytes(item);
      }
    }
    // A record that does not decode is skipped without stopping the others.
    if (parsed)
      for (auto& [k, v] : first)
        if (auto rec = decode_legacy_record(v)) records.emplace_back(normalize_property_path(k), *rec);
  }
  if (!parsed) {
    // The unreadable file stays where it is for inspection.
    QV_LOG_WARN(kLogTarget, "Failed to read legacy fileproperties.db, skipping migration");
    return;
  }
  if (records.empty()) {
    std::filesystem::remove(path, ec);
    return;
  }
  auto result = [&]() -> Result<void> {
    auto conn = pool_->get();
    if (!conn) return fail(ErrorKind::SqliteError, "pool.get failed: " + conn.error().message());
    auto tx = sqlite::Transaction::begin(conn->get());
    if (!tx) return fail(ErrorKind::SqliteError, "tx begin failed: " + tx.error().message());
    // Two legacy spellings of one path share a normalized key, and the later record wins.
    for (const auto& [p, rec] : records)
      if (auto r = upsert_path_properties(conn->get(), options_.password_key, p, rec.dir_cache_secs,
                                          rec.password, now_secs());
          !r)
        return r;
    if (auto r = tx->commit(); !r)
      return fail(ErrorKind::SqliteError, "commit failed: " + r.error().message());
    return {};
  }();
  if (!result) {
    QV_LOG_WARN(kLogTarget, "file_properties migration skipped/failed: {}", result.error().message());
    return;
  }
  // Removal follows the commit: a crash in between repeats the import, which the upsert allows,
  // whereas the opposite order could lose the records.
  std::filesystem::remove(path, ec);
  if (ec) {
    QV_LOG_WARN(kLogTarget, "Failed to remove legacy file: {}", ec.message());
  } else {
    std::puts("Legacy fileproperties.db removed after migration");
    std::fflush(stdout);
  }
}

void FilePropertiesManager::load_properties_into_memory() {
  auto conn = pool_->get();
  if (!conn) return;
  auto& c = conn->get();
  // One read transaction keeps the counts and the rows consistent with each other.
  auto tx = sqlite::Transaction::begin(c);
  if (!tx) return;
  std::int64_t counts[3] = {0, 0, 0};
  {
    auto a = c.prepare("SELECT COUNT(*) FROM file_properties");
    if (a) if (auto s = a->step(); s && *s == Step::Row) counts[0] = a->column_int64(0);
    auto b = c.prepare("SELECT COUNT(*) FROM file_permissions");
    if (b) if (auto s = b->step(); s && *s == Step::Row) counts[1] = b->column_int64(0);
    auto x = c.prepare("SELECT COUNT(*) FROM file_xattrs");
    if (x) if (auto s = x->step(); s && *s == Step::Row) counts[2] = x->column_int64(0);
  }
  {
    std::unique_lock lock(paths_mutex_);
    path_properties_.clear();
  }
  {
    auto st = c.prepare("SELECT path, dir_cache_secs, encrypted_password FROM file_properties");
    if (!st) return;
    for (;;) {
      auto s = st->step();
      if (!s || *s == Step::Done) break;
      // A path that is not stored as text is skipped, as it could not match a normalized key.
      if (st->column_type(0) != SQLITE_TEXT) continue;
      PathProperties p;
      // NULL stays unset, which differs from 0: an unset time is inherited from a parent folder,
      // while 0 is a setting of its own.
      if (!st->column_is_null(1)) p.dir_cache_secs = st->column_int64(1);
      if (!st->column_is_null(2)) p.password = decrypt_password(options_.password_key, st->column_text(2));
      // Locked for one row at a time, so lookups can proceed during a long load.
      std::unique_lock lock(paths_mutex_);
      path_properties_[st->column_text(0)] = std::move(p);
    }
  }
  {
    std::unique_lock lock(rules_mutex_);
    disk_cache_folders_.clear();
  }
  if (auto st = c.prepare("SELECT path, rules_json FROM disk_cache_folders")) {
    for (;;) {
      auto s = st->step();
      if (!s || *s == Step::Done) break;
      std::unique_lock lock(rules_mutex_);
      disk_cache_folders_[st->column_text(0)] = parse_disk_cache_rules(st->column_text(1));
    }
  }
  bool perms_loaded = false;
  // A small table is held in memory whole, and get_file_permissions then takes a miss as "no
  // record" without asking the database. With more rows than the limit, the cache fills on demand
  // instead.
  if (counts[1] <= static_cast<std::int64_t>(options_.permissions_in_memory_limit)) {
    auto st = c.prepare(
        "SELECT internal_id, mode, uid, gid, atime, mtime, ctime, btime, file_attributes "
        "FROM file_permissions");
    if (!st) return;
    LruMap<FilePermissions> all(0);
    for (;;) {
      auto s = st->step();
      if (!s || *s == Step::Done) break;
      FilePermissions p;
      auto get = [&](int i) -> std::optional<std::int64_t> {
        if (st->column_is_null(i)) return std::nullopt;
        return st->column_int64(i);
      };
      if (auto v = get(1)) p.mode = static_cast<std::uint16_t>(*v);
      if (auto v = get(2)) p.uid = static_cast<std::uint32_t>(*v);
      if (auto v = get(3)) p.gid = static_cast<std::uint32_t>(*v);
      p.atime = get(4);
      p.mtime = get(5);
      p.ctime = get(6);
      p.btime = get(7);
      if (auto v = get(8)) p.file_attributes = static_cast<std::uint32_t>(*v);
      all.put(st->column_text(0), p);
    }
    {
      std::unique_lock lock(permissions_mutex_);
      // The filled map goes in before the flag is set. In the other order, a reader could see the
      // flag with an empty map and report existing permissions as absent.
      permissions_cache_ = std::move(all);
    }
    permissions_in_memory_ = true;
    perms_loaded = true;
  }
  (void)tx->commit();
  std::size_t folders = 0;
  {
    std::shared_lock lock(rules_mutex_);
    folders = disk_cache_folders_.size();
  }
  QV_LOG_WARN(kLogTarget,
              "FilePropertiesManager in-memory: props=YES ({}), perms={}, xattrs_preloaded=NO, "
              "disk_cache_folders={}, counts props/perms/xattrs = {}/{}/{}",
              counts[0], perms_loaded ? "YES" : "NO", folders, counts[0], counts[1], counts[2]);
}

// ---- path properties -----------------------------------------------------------------------

std::optional<PathProperties> FilePropertiesManager::lookup_path_properties(
    const std::string& key) const {
  // Returns a copy, because a reference into the map could dangle once the lock is released. The
  // key must already be normalized.
  std::shared_lock lock(paths_mutex_);
  auto it = path_properties_.find(key);
  if (it == path_properties_.end()) return std::nullopt;
  return it->second;
}

void FilePropertiesManager::insert_path_properties(const std::string& key, PathProperties props) {
  std::unique_lock lock(paths_mutex_);
  path_properties_[key] = std::move(props);
}

std::uint64_t FilePropertiesManager::get_effective_dir_cache_time_secs(std::string_view path) const {
  // Walks from the path towards the root, and the nearest record with a cache time decides; a
  // record that has just a password is passed over. With 300 on "/a" and 60 on "/", "/a/b/c" gets
  // 300. If no record has a time, the default applies, and a negative stored time counts as 0. The
  // lock is taken per lookup, so a change made during the walk may be seen halfway.
  const auto start = std::chrono::steady_clock::now();
  std::string p = normalize_property_path(path);
  std::uint64_t result = options_.default_ttl_secs();
  for (;;) {
    if (auto rec = lookup_path_properties(normalize_property_path(p)); rec && rec->dir_cache_secs) {
      result = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *rec->dir_cache_secs));
      break;
    }
    auto parent = path_parent(p);
    if (!parent || p.empty()) break;
    // When the parent comes out empty, the record of "/" is the last one asked.
    if (parent->empty()) {
      if (auto rec = lookup_path_properties("/"); rec && rec->dir_cache_secs)
        result = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *rec->dir_cache_secs));
      break;
    }
    p = *parent;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
  if (ms > 100) QV_LOG_ERROR(kLogTarget, "get_effective_dir_cache_time_secs took {} ms", ms);
  return result;
}

// Looks at this exact path: a password on a parent folder is not inherited here, unlike the cache
// time.
std::optional<std::string> FilePropertiesManager::get_path_password(std::string_view path) const {
  auto rec = lookup_path_properties(normalize_property_path(path));
  if (!rec) return std::nullopt;
  return rec->password;
}

// The map is sorted, so keys with a common prefix lie together and the scan can stop at the first
// that differs. The added slash makes "/a" match "/a/b" but not "/ab".
bool FilePropertiesManager::has_path_password_below(std::string_view folder) const {
  std::string prefix = normalize_property_path(folder);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  std::shared_lock lock(paths_mutex_);
  for (auto it = path_properties_.lower_bound(prefix); it != path_properties_.end() && it->first.starts_with(prefix);
       ++it) {
    if (it->second.password) return true;
  }
  return false;
}

// Replaces the password and carries the cache time over, since the stored record is written whole.
// With persist false, the password lives in memory alone and is gone after a reload.
void FilePropertiesManager::set_path_password(std::string_view path,
                                              std::optional<std::string> password, bool persist) {
  const auto key = normalize_property_path(path);
  auto current = lookup_path_properties(key);
  PathProperties rec{current ? current->dir_cache_secs : std::nullopt, std::move(password)};
  insert_path_properties(key, rec);
  if (persist) enqueue(fileprop_op::SetPathProperties{key, rec.dir_cache_secs, rec.password});
}

void FilePropertiesManager::set_path_dir_cache_secs(std::string_view path,
                                                    std::optional<std::int64_t> secs) {
  const auto key = normalize_property_path(path);
  auto current = lookup_path_properties(key);
  PathProperties rec{secs, current ? current->password : std::nullopt};
  // With neither field left, the record is deleted instead of being kept empty.
  if (!rec.dir_cache_secs && !rec.password) {
    std::unique_lock lock(paths_mutex_);
    path_properties_.erase(key);
    // Released before queueing, so the queue mutex is not taken while the path lock is held.
    lock.unlock();
    enqueue(fileprop_op::DeletePathProperties{key});
    return;
  }
  insert_path_properties(key, rec);
  enqueue(fileprop_op::SetPathProperties{key, rec.dir_cache_secs, rec.password});
}

void FilePropertiesManager::rename_property_path(std::string_view old_path,
                                                 std::string_view new_path) {
  const auto old_key = normalize_property_path(old_path);
  const auto new_key = normalize_property_path(new_path);
  if (old_key == new_key) return;
  {
    // Held exclusively for the whole move, so a lookup sees the records under the old path or the
    // new one, not a gap between.
    std::unique_lock lock(paths_mutex_);
    // Moving records are lifted out before the destination is cleared, because a key can lie under
    // both paths. Renaming "/a/b" to "/a" turns "/a/b/c" into "/a/c"; clearing "/a" first would
    // have erased it.
    std::vector<std::pair<std::string, PathProperties>> moved;
    for (auto it = path_properties_.begin(); it != path_properties_.end();) {
      if (at_or_below(it->first, old_key)) {
        moved.emplace_back(rebase(it->first, old_key, new_key), std::move(it->second));
        it = path_properties_.erase(it);
      } else {
        ++it;
      }
    }
    // What was stored at the destination is replaced by what moves there.
    std::erase_if(path_properties_, [&](const auto& kv) { return at_or_below(kv.first, new_key); });
    for (auto& [k, v] : moved) path_properties_[k] = std::move(v);
  }
  enqueue(fileprop_op::RenamePath{old_key, new_key});
}

// ---- disk-cache rules ----------------------------------------------------------------------

std::optional<DiskCacheFolderSetting> FilePropertiesManager::effective_disk_cache_rules(
    std::string_view path) const {
  // The nearest folder with a rule decides, and the shared lock is held for the whole walk. The
  // low_power_device hook runs under that lock, so it must not change the rules, or it would
  // deadlock.
  std::shared_lock lock(rules_mutex_);
  // Every record of a listing asks: without rules, no path needs taking apart.
  if (disk_cache_folders_.empty() || options_.low_power_device()) return std::nullopt;
  std::string p = normalize_property_path(path);
  for (;;) {
    auto it = disk_cache_folders_.find(normalize_property_path(p));
    if (it != disk_cache_folders_.end()) {
      // A disabled rule ends the walk instead of passing it upwards, which lets a folder opt out
      // of a rule set on its parent.
      if (it->second.enabled) return it->second;
      return std::nullopt;
    }
    auto parent = path_parent(p);
    if (!parent || p.empty()) return std::nullopt;
    // The root's rule is the last one asked, with the same treatment of a disabled one.
    if (parent->empty()) {
      auto root = disk_cache_folders_.find("/");
      if (root != disk_cache_folders_.end() && root->second.enabled) return root->second;
      return std::nullopt;
    }
    p = *parent;
  }
}

bool FilePropertiesManager::any_disk_cache_rules() const {
  std::shared_lock lock(rules_mutex_);
  return !disk_cache_folders_.empty() && !options_.low_power_device();
}

// Writes to the database on the calling thread, not through the queue. The rule takes effect in
// memory even when the database write fails, and then lasts until the next load.
void FilePropertiesManager::set_disk_cache_folder_rules(std::string_view folder,
                                                        DiskCacheFolderSetting rules) {
  const auto key = normalize_property_path(folder);
  if (auto conn = pool_->get()) {
    if (auto st = conn->get().prepare(
            "INSERT INTO disk_cache_folders (path, rules_json, updated_at) VALUES (?, ?, ?) "
            "ON CONFLICT(path) DO UPDATE SET rules_json = excluded.rules_json, "
            "updated_at = excluded.updated_at")) {
      if (st->bind_all(key, disk_cache_rules_json(rules), now_secs())) (void)st->run();
    }
  }
  // Taken after the database work, so readers of the rules do not wait for it.
  std::unique_lock lock(rules_mutex_);
  disk_cache_folders_[key] = std::move(rules);
}

// The rule stops applying at once; its row is deleted afterwards, outside the lock.
void FilePropertiesManager::remove_disk_cache_folder_rules(std::string_view folder) {
  const auto key = normalize_property_path(folder);
  {
    std::unique_lock lock(rules_mutex_);
    disk_cache_folders_.erase(key);
  }
  if (auto conn = pool_->get()) {
    if (auto st = conn->get().prepare("DELETE FROM disk_cache_folders WHERE path = ?")) {
      if (st->bind_all(key)) (void)st->run();
    }
  }
}

std::vector<std::pair<std::string, DiskCacheFolderSetting>> FilePropertiesManager::disk_cache_folder_rules() const {
  std::shared_lock lock(rules_mutex_);
  return {disk_cache_folders_.begin(), disk_cache_folders_.end()};
}

// ---- per file ------------------------------------------------------------------------------

std::optional<FilePermissions> FilePropertiesManager::get_file_permissions(const EntryKey& ekey) {
  // In whole-table mode the size is checked at most once a minute. Past the limit, the full map
  // gives way to a bounded cache of 4096 entries backed by queries, and nothing here switches back
  // before the next load.
  if (permissions_in_memory_) {
    const auto now = now_secs();
    const auto last = permissions_checked_at_.load();
    // A clock that has stepped back gives 0 and postpones the check.
    if (std::max<std::int64_t>(0, now - last) > 59) {
      permissions_checked_at_ = now;
      std::size_t n = 0;
      {
        std::shared_lock lock(permissions_mutex_);
        n = permissions_cache_.size();
      }
      if (n > options_.permissions_in_memory_limit && permissions_in_memory_) {
        // The flag falls before the map is replaced: a reader that misses in the new, empty map
        // must go to the database and not conclude that no record exists.
        permissions_in_memory_ = false;
        {
          std::unique_lock lock(permissions_mutex_);
          permissions_cache_ = LruMap<FilePermissions>(4096);
        }
        QV_LOG_WARN(kLogTarget, "file_permissions exceeded threshold ({}>{}), disabling in-memory permissions",
                    n, options_.permissions_in_memory_limit);
      }
    }
  }
  const auto id = property_file_key(ekey);
  {
    std::shared_lock lock(permissions_mutex_);
    if (const auto* p = permissions_cache_.find(id)) return *p;
  }
  // In whole-table mode, a miss is the final answer.
  if (permissions_in_memory_) return std::nullopt;
  auto conn = pool_->get();
  if (!conn) return std::nullopt;
  auto st = conn->get().prepare(
      "SELECT mode, uid, gid, atime, mtime, ctime, btime, file_attributes FROM file_permissions "
      "WHERE internal_id = ?");
  if (!st || !st->bind(1, id)) return std::nullopt;
  auto s = st->step();
  // A missing row is not remembered, so the next request queries again. A row made just to carry
  // attributes or a descriptor does count, and gives a record with no field set.
  if (!s || *s != Step::Row) return std::nullopt;
  FilePermissions p;
  auto get = [&](int i) -> std::optional<std::int64_t> {
    if (st->column_is_null(i)) return std::nullopt;
    return st->column_int64(i);
  };
  if (auto v = get(0)) p.mode = static_cast<std::uint16_t>(*v);
  if (auto v = get(1)) p.uid = static_cast<std::uint32_t>(*v);
  if (auto v = get(2)) p.gid = static_cast<std::uint32_t>(*v);
  p.atime = get(3);
  p.mtime = get(4);
  p.ctime = get(5);
  p.btime = get(6);
  if (auto v = get(7)) p.file_attributes = static_cast<std::uint32_t>(*v);
  std::unique_lock lock(permissions_mutex_);
  permissions_cache_.put(id, p);
  return p;
}

// Replaces the complete record: fields unset in p become unset in the cache and NULL in the table,
// so a caller that changes one field must merge it first. A record with nothing set is ignored and
// therefore cannot clear a stored one.
void FilePropertiesManager::set_file_permissions(const EntryKey& ekey, const FilePermissions& p) {
  if (p.empty()) return;
  const auto id = property_file_key(ekey);
  {
    std::unique_lock lock(permissions_mutex_);
    permissions_cache_.put(id, p);
  }
  enqueue(fileprop_op::SetPermissions{p, id});
}

// Absent row, NULL and zero-length blob all come back as no descriptor, and none of them is
// cached.
std::optional<std::vector<std::uint8_t>> FilePropertiesManager::get_security_descriptor(
    const EntryKey& ekey) {
  const auto id = property_file_key(ekey);
  {
    std::shared_lock lock(sd_mutex_);
    if (const auto* d = security_descriptor_cache_.find(id)) return *d;
  }
  auto conn = pool_->get();
  if (!conn) return std::nullopt;
  auto st = conn->get().prepare("SELECT security_descriptor FROM file_permissions WHERE internal_id = ?");
  if (!st || !st->bind(1, id)) return std::nullopt;
  auto s = st->step();
  if (!s || *s != Step::Row || st->column_is_null(0)) return std::nullopt;
  auto bytes = st->column_blob(0);
  if (bytes.empty()) return std::nullopt;
  std::unique_lock lock(sd_mutex_);
  security_descriptor_cache_.put(id, bytes);
  return bytes;
}

void FilePropertiesManager::set_security_descriptor(const EntryKey& ekey,
                                                    std::vector<std::uint8_t> descriptor) {
  const auto id = property_file_key(ekey);
  // An empty descriptor does not erase an old one: it is not cached, and execute ignores the
  // queued operation.
  if (!descriptor.empty()) {
    std::unique_lock lock(sd_mutex_);
    security_descriptor_cache_.put(id, descriptor);
  }
  enqueue(fileprop_op::SetSecurityDescriptor{id, std::move(descriptor)});
}

// Drops path records for the entry and for what lies below it, but permissions, attributes and
// descriptor for this one id. The caches are locked one after another, not together, and a single
// queued operation makes the matching deletions in the database.
void FilePropertiesManager::forget_entry_file_properties(std::string_view full_path,
                                                         const EntryKey& ekey) {
  const auto key = normalize_property_path(full_path);
  {
    std::unique_lock lock(paths_mutex_);
    std::erase_if(path_properties_, [&](const auto& kv) { return at_or_below(kv.first, key); });
  }
  const auto id = property_file_key(ekey);
  {
    std::unique_lock lock(permissions_mutex_);
    (void)permissions_cache_.take(id);
  }
  {
    std::unique_lock lock(xattrs_mutex_);
    (void)xattrs_cache_.take(id);
  }
  {
    std::unique_lock lock(sd_mutex_);
    (void)security_descriptor_cache_.take(id);
  }
  enqueue(fileprop_op::DeleteEntry{key, id});
}

// Carries per-file data over when an entry's id changes. Where both ids have a value, the new id's
// wins and the old one fills the gaps. The MoveInternalId operation applies the same precedence in
// the database.
void FilePropertiesManager::move_internal_id(const EntryKey& old_key, const EntryKey& new_key) {
  const auto old_id = property_file_key(old_key);
  const auto new_id = property_file_key(new_key);
  if (old_id == new_id) return;
  {
    std::unique_lock lock(permissions_mutex_);
    // If the old id has mode 0644 and uid 1000 and the new one has just uid 0, the merged record
    // has mode 0644 and uid 0.
    if (auto old_rec = permissions_cache_.take(old_id)) {
      FilePermissions merged = *old_rec;
      if (auto n = permissions_cache_.take(new_id)) {
        merged = *n;
        if (!merged.mode) merged.mode = old_rec->mode;
        if (!merged.uid) merged.uid = old_rec->uid;
        if (!merged.gid) merged.gid = old_rec->gid;
        if (!merged.atime) merged.atime = old_rec->atime;
        if (!merged.mtime) merged.mtime = old_rec->mtime;
        if (!merged.ctime) merged.ctime = old_rec->ctime;
        if (!merged.btime) merged.btime = old_rec->btime;
        if (!merged.file_attributes) merged.file_attributes = old_rec->file_attributes;
      }
      permissions_cache_.put(new_id, merged);
    }
  }
  {
    std::unique_lock lock(sd_mutex_);
    // The old descriptor is taken out in either case, and is kept under the new id if that has
    // none cached.
    if (auto old_sd = security_descriptor_cache_.take(old_id))
      if (!security_descriptor_cache_.find(new_id)) security_descriptor_cache_.put(new_id, *old_sd);
  }
  {
    std::unique_lock lock(xattrs_mutex_);
    if (auto old_map = xattrs_cache_.take(old_id)) {
      auto combined = xattrs_cache_.take(new_id).value_or(std::map<std::string, std::vector<std::uint8_t>>{});
      // emplace leaves an existing name alone, so the new id's attribute values survive.
      for (auto& [k, v] : *old_map) combined.emplace(k, v);
      xattrs_cache_.put(new_id, std::move(combined));
    }
  }
  enqueue(fileprop_op::MoveInternalId{old_id, new_id});
}

// ---- the writer ----------------------------------------------------------------------------

bool FilePropertiesManager::enqueue(FilePropertyWriteOp op) {
  {
    // After stop() the operation is refused with false, though the memory copy may have changed
    // already. sent_ grows under the same mutex as the queue, which is what lets flush use it as a
    // mark.
    std::lock_guard lock(queue_mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(op));
    ++sent_;
  }
  queue_cv_.notify_one();
  return true;
}

// Waits for the operations queued before the call; later ones do not prolong it. Failed operations
// count as finished too, so returning does not prove that the data was written, and stopping ends
// the wait early.
void FilePropertiesManager::flush() {
  std::unique_lock lock(queue_mutex_);
  const auto target = sent_;
  idle_cv_.wait(lock, [&] { return finished_ >= target || stop_; });
}

// Keeps one pooled connection for the thread's lifetime, so its cached statements stay usable from
// one operation to the next.
void FilePropertiesManager::writer_loop() {
  std::optional<sqlite::PooledConnection> held;
  while (!held) {
    auto c = pool_->get();
    if (c) {
      held.emplace(std::move(*c));
      break;
    }
    QV_LOG_WARN(kLogTarget, "fileprops writer: pool.get failed: {}", c.error().message());
    // When stopping without a connection, the loop below still empties the queue but writes
    // nothing.
    if (stop_) break;
    options_.sleep(std::chrono::milliseconds(200));
  }
  sqlite::Connection* conn = held ? &held->get() : nullptr;
  if (conn) {
    (void)conn->set_busy_timeout(options_.writer_busy_timeout);
    (void)conn->exec("PRAGMA foreign_keys = ON;");
  }
  for (;;) {
    std::optional<FilePropertyWriteOp> op;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
      // An empty queue after the wait means it was closed, so what had been queued before the
      // close is handled before the thread ends.
      if (queue_.empty()) break;
      op = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the queue mutex, so callers can go on queueing while the database is slow.
    if (conn) apply_with_retry(conn, held, *op);
    {
      std::lock_guard lock(queue_mutex_);
      // Counted once the attempt is over, whatever its outcome; otherwise flush could wait for
      // ever on a failed operation.
      ++finished_;
    }
    idle_cv_.notify_all();
  }
  // The statements belong to the held connection, so they are released before it goes back to the
  // pool on return.
  writer_statements_.clear();
  idle_cv_.notify_all();
}

// Runs one operation in its own transaction until it commits. A busy database is retried until
// shutdown, a transaction that cannot begin for another reason leads to a new connection, and
// another error in the operation itself is logged and ends it. conn and held are references
// because the connection may be replaced here.
void FilePropertiesManager::apply_with_retry(sqlite::Connection*& conn,
                                             std::optional<sqlite::PooledConnection>& held,
                                             const FilePropertyWriteOp& op) {
  for (std::uint64_t n = 1;; ++n) {
    auto tx = sqlite::Transaction::begin(*conn);
    if (!tx) {
      if (is_busy(tx.error())) {
        ++busy_retries_;
        if (stop_) return;
        // The wait grows by 50 ms per attempt up to 450: 50 after the first, 150 after the third,
        // 450 from the ninth on.
        options_.sleep(std::chrono::milliseconds(50 * std::min<std::uint64_t>(n, 9)));
        continue;
      }
      QV_LOG_WARN(kLogTarget, "fileprops writer: begin tx failed after {} attempts: {}", n,
                  tx.error().message());
      if (auto fresh = pool_->get()) {
        // The cached statements are dropped before the connection they were prepared on is
        // released. The new connection is obtained first, so the pool has to spare a second one
        // for a moment.
        writer_statements_.clear();
        held.reset();
        held.emplace(std::move(*fresh));
        conn = &held->get();
        (void)conn->set_busy_timeout(options_.writer_busy_timeout);
        (void)conn->exec("PRAGMA foreign_keys = ON;");
      } else {
        options_.sleep(std::chrono::milliseconds(200));
      }
      if (stop_) return;
      continue;
    }
    auto r = execute(*conn, op, writer_statements_);
    if (r) {
      auto c = tx->commit();
      if (c) return;
      // A commit can fail as busy like the operation itself, so its error takes the same path, and
      // the retry runs the operation again from the start.
      r = c;
    }
    (void)tx->rollback();
    if (is_busy(r.error())) {
      // A busy database is waited out: the operation is never dropped for it.
      if (n == 10)
        QV_LOG_WARN(kLogTarget, "fileprops writer failed after {} attempts: {}, still retrying", n,
                    r.error().message());
      ++busy_retries_;
      if (stop_) return;
      options_.sleep(std::chrono::milliseconds(50 * std::min<std::uint64_t>(n, 9)));
      continue;
    }
    QV_LOG_WARN(kLogTarget, "fileprops writer failed after {} attempts: {}", n, r.error().message());
    return;
  }
}

// Uses a statement cache that ends with the call, for a connection that keeps no statements of its
// own.
Result<void> FilePropertiesManager::execute(Connection& c, const FilePropertyWriteOp& op) const {
  sqlite::StatementCache once;
  return execute(c, op, once);
}

Result<void> FilePropertiesManager::execute(Connection& c, const FilePropertyWriteOp& op,
                                            sqlite::StatementCache& statements) const {
  using namespace fileprop_op;
  // The recorded update time is that of the write, not of the queueing. The branches below run
  // inside the caller's transaction and open none, so an error returned midway relies on the
  // caller's rollback.
  const auto now = now_secs();
  if (const auto* o = std::get_if<SetPathProperties>(&op))
    return upsert_path_properties(c, options_.password_key, o->path, o->dir_cache_secs,
                                  o->password, now);
  if (const auto* o = std::get_if<DeletePathProperties>(&op)) {
    auto st = statements.get(c, "DELETE FROM file_properties WHERE path = ?");
    if (!st) return fail(st.error());
    if (auto r = (*st)->bind(1, o->path); !r) return r;
    return (*st)->run();
  }
  if (const auto* o = std::get_if<RenamePath>(&op)) {
    if (o->old_path == o->new_path) return {};
    const auto [nlo, nhi] = below_range(o->new_path);
    // The destination is cleared first: path is the primary key, and moving a row onto an occupied
    // path would fail.
    auto del = c.prepare("DELETE FROM file_properties WHERE path = ?1 OR (path > ?2 AND path < ?3)");
    if (!del) return fail(del.error());
    if (auto r = del->bind_all(o->new_path, nlo, nhi); !r) return r;
    if (auto r = del->run(); !r) return r;
    const auto [lo, hi] = below_range(o->old_path);
    auto sel = c.prepare("SELECT path FROM file_properties WHERE path = ?1 OR (path > ?2 AND path < ?3)");
    if (!sel) return fail(sel.error());
    if (auto r = sel->bind_all(o->old_path, lo, hi); !r) return r;
    // The paths are collected before the updates, because changing the column that the SELECT is
    // walking could make it skip rows or meet them twice.
    std::vector<std::string> paths;
    for (;;) {
      auto s = sel->step();
      if (!s) return fail(s.error());
      if (*s == Step::Done) break;
      paths.push_back(sel->column_text(0));
    }
    auto up = c.prepare("UPDATE file_properties SET path = ? WHERE path = ?");
    if (!up) return fail(up.error());
    for (const auto& p : paths) {
      up->reset();
      if (auto r = up->bind_all(rebase(p, o->old_path, o->new_path), p); !r) return r;
      if (auto r = up->run(); !r) return r;
    }
    return {};
  }
  if (const auto* o = std::get_if<SetPermissions>(&op)) {
    if (o->permissions.empty()) return {};
    const auto& p = o->permissions;
    // An upsert, not INSERT OR REPLACE: replacing would delete the old row, losing its security
    // descriptor and, through the cascade, the file's attributes.
    auto st = statements.get(c,
        "INSERT INTO file_permissions (internal_id, mode, uid, gid, atime, mtime, ctime, btime, "
        "file_attributes, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(internal_id) DO UPDATE SET mode = excluded.mode, uid = excluded.uid, "
        "gid = excluded.gid, atime = excluded.atime, mtime = excluded.mtime, "
        "ctime = excluded.ctime, btime = excluded.btime, "
        "file_attributes = excluded.file_attributes, updated_at = excluded.updated_at");
    if (!st) return fail(st.error());
    if (auto r = (*st)->bind_all(o->internal_id, p.mode, p.uid, p.gid, p.atime, p.mtime, p.ctime,
                                 p.btime, p.file_attributes, now);
        !r)
      return r;
    return (*st)->run();
  }
  if (const auto* o = std::get_if<SetXattr>(&op)) {
    // The foreign key needs a parent row. An existing one is left as it is, and if creating it
    // fails, the insert below reports the error.
    if (auto st = statements.get(c,
            "INSERT INTO file_permissions (internal_id, updated_at) VALUES (?, ?) "
            "ON CONFLICT(internal_id) DO NOTHING")) {
      if ((*st)->bind_all(o->internal_id, now)) (void)(*st)->run();
    }
    auto st = statements.get(c, "INSERT OR REPLACE INTO file_xattrs (internal_id, name, value) VALUES (?, ?, ?)");
    if (!st) return fail(st.error());
    if (auto r = (*st)->bind_all(o->internal_id, o->name, o->value); !r) return r;
    return (*st)->run();
  }
  if (const auto* o = std::get_if<RemoveXattr>(&op)) {
    auto st = statements.get(c, "DELETE FROM file_xattrs WHERE internal_id = ? AND name = ?");
    if (!st) return fail(st.error());
    if (auto r = (*st)->bind_all(o->internal_id, o->name); !r) return r;
    return (*st)->run();
  }
  if (const auto* o = std::get_if<SetSecurityDescriptor>(&op)) {
    if (o->descriptor.empty()) return {};
    // Names just the descriptor and the time, so a stored mode, owner and timestamps stay as they
    // are.
    auto st = statements.get(c,
        "INSERT INTO file_permissions (internal_id, security_descriptor, updated_at) "
        "VALUES (?, ?, ?) ON CONFLICT(internal_id) DO UPDATE SET security_descriptor = "
        "excluded.security_descriptor, updated_at = excluded.updated_at");
    if (!st) return fail(st.error());
    if (auto r = (*st)->bind_all(o->internal_id, o->descriptor, now); !r) return r;
    return (*st)->run();
  }
  if (const auto* o = std::get_if<DeleteEntry>(&op)) {
    // The three deletions are independent: one that fails does not keep the others from running.
    // Attributes go before the permissions row they refer to.
    const auto [lo, hi] = below_range(o->path);
    if (auto st = statements.get(c, "DELETE FROM file_properties WHERE path = ?1 OR (path > ?2 AND path < ?3)"))
      if ((*st)->bind_all(o->path, lo, hi)) (void)(*st)->run();
    if (auto st = statements.get(c, "DELETE FROM file_xattrs WHERE internal_id = ?"))
      if ((*st)->bind(1, o->internal_id)) (void)(*st)->run();
    if (auto st = statements.get(c, "DELETE FROM file_permissions WHERE internal_id = ?"))
      if ((*st)->bind(1, o->internal_id)) (void)(*st)->run();
    return {};
  }
  if (const auto* o = std::get_if<MoveInternalId>(&op)) {
    struct Merged {
      std::optional<std::int64_t> v[8];  // mode uid gid atime mtime ctime btime attrs
      std::optional<std::vector<std::uint8_t>> sd;
    } m;
    // Fills just the fields still empty, so the order of the calls sets the precedence: the new id
    // is merged first and wins over the old one.
    auto merge = [&](const std::string& id) -> Result<void> {
      auto st = c.prepare(
          "SELECT mode, uid, gid, security_descriptor, atime, mtime, ctime, btime, "
          "file_attributes FROM file_permissions WHERE internal_id = ?");
      if (!st) return fail(st.error());
      if (auto r = st->bind(1, id); !r) return r;
      auto s = st->step();
      if (!s) return fail(s.error());
      if (*s != Step::Row) return {};
      // Maps the eight slots to result columns. Column 3 is the descriptor, handled apart, so slot
      // 3 (atime) reads column 4.
      const int cols[8] = {0, 1, 2, 4, 5, 6, 7, 8};
      for (int i = 0; i < 8; ++i)
        if (!m.v[i] && !st->column_is_null(cols[i])) m.v[i] = st->column_int64(cols[i]);
      if ((!m.sd || m.sd->empty()) && !st->column_is_null(3)) {
        auto b = st->column_blob(3);
        if (!b.empty()) m.sd = std::move(b);
      }
      return {};
    };
    if (auto r = merge(o->new_id); !r) return r;
    if (auto r = merge(o->old_id); !r) return r;
    std::map<std::string, std::vector<std::uint8_t>> attrs;
    // The new id comes first here too, and emplace keeps the first value seen for a name.
    for (const auto* id : {&o->new_id, &o->old_id}) {
      auto st = c.prepare("SELECT name, value FROM file_xattrs WHERE internal_id = ?");
      if (!st) return fail(st.error());
      if (auto r = st->bind(1, *id); !r) return r;
      for (;;) {
        auto s = st->step();
        if (!s) return fail(s.error());
        if (*s == Step::Done) break;
        attrs.emplace(st->column_text(0), st->column_blob(1));
      }
    }
    bool any = !attrs.empty() || (m.sd && !m.sd->empty());
    for (const auto& v : m.v) any = any || v.has_value();
    // With nothing stored under either id, no empty row is created for the new one.
    if (any) {
      // The permissions row must exist before the attributes are inserted below, because they
      // refer to it.
      auto st = c.prepare(
          "INSERT INTO file_permissions (internal_id, mode, uid, gid, security_descriptor, "
          "atime, mtime, ctime, btime, file_attributes, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(internal_id) DO UPDATE SET "
          "mode = excluded.mode, uid = excluded.uid, gid = excluded.gid, "
          "security_descriptor = excluded.security_descriptor, atime = excluded.atime, "
          "mtime = excluded.mtime, ctime = excluded.ctime, btime = excluded.btime, "
          "file_attributes = excluded.file_attributes, updated_at = excluded.updated_at");
      if (!st) return fail(st.error());
      // Bound in the order of the column list: the descriptor sits between gid and atime, so m.sd
      // comes between slots 2 and 3.
      if (auto r = st->bind_all(o->new_id, m.v[0], m.v[1], m.v[2], m.sd, m.v[3], m.v[4], m.v[5],
                                m.v[6], m.v[7], now);
          !r)
        return r;
      if (auto r = st->run(); !r) return r;
      // The union in attrs already holds the new id's attributes, so its rows can be cleared and
      // written afresh.
      auto del = c.prepare("DELETE FROM file_xattrs WHERE internal_id = ?");
      if (!del) return fail(del.error());
      if (auto r = del->bind(1, o->new_id); !r) return r;
      if (auto r = del->run(); !r) return r;
      auto ins = c.prepare("INSERT OR REPLACE INTO file_xattrs (internal_id, name, value) VALUES (?, ?, ?)");
      if (!ins) return fail(ins.error());
      for (const auto& [k, v] : attrs) {
        ins->reset();
        if (auto r = ins->bind_all(o->new_id, k, v); !r) return r;
        if (auto r = ins->run(); !r) return r;
      }
    }
    // The old id's rows go last, after their values have been written under the new id.
    if (auto st = c.prepare("DELETE FROM file_xattrs WHERE internal_id = ?"))
      if (st->bind(1, o->old_id)) (void)st->run();
    if (auto st = c.prepare("DELETE FROM file_permissions WHERE internal_id = ?"))
      if (st->bind(1, o->old_id)) (void)st->run();
    return {};
  }
  // Operations that match none of the types above are handed on with the same connection, and so
  // run in the same transaction.
  return execute_dead_property_op(c, op);
}

}  // namespace qv
