/*
 * Keeps the access tokens and answers who a token belongs to and what it may do. The device token
 * comes from a file, login ("admin") tokens are mirrored in a SQLite table, and API tokens are
 * mirrored in a JSON file; lookups use the copies in memory. TokenStore::init loads them and moves
 * older binary files to the present forms before the store is shared. Afterwards each map has its
 * own mutex, and put_api_token and modify_api_token change memory alone, so save_api_tokens must
 * follow. The rest derives read-only stream credentials from tokens and joins client paths to a
 * token's root.
 */
#include "grpc/token_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "core/text.h"
#include "crypt/stored_cipher.h"
#include "platform/machine_identity.h"
#include "store/user_data_db.h"

namespace qv::grpc {

namespace {

constexpr std::string_view kLogTarget = "token_store";

using namespace std::chrono;

// The order of the rows is part of the legacy binary layout: decode_legacy_token_data reads one
// byte per row in this order, so a row moved or inserted would shift the flags after it. The names
// also serve as JSON keys and as message field names. Keep the array size equal to the number of
// rows.
const std::array<TokenFlagInfo, 39>& flag_table() {
#define QV_FLAG(name) TokenFlagInfo{#name, &TokenPerms::name}
  static const std::array<TokenFlagInfo, 39> table{
      QV_FLAG(allow_list),
      QV_FLAG(allow_search),
      QV_FLAG(allow_list_local),
      QV_FLAG(allow_create_folder),
      QV_FLAG(allow_create_file),
      QV_FLAG(allow_write),
      QV_FLAG(allow_read),
      QV_FLAG(allow_rename),
      QV_FLAG(allow_move),
      QV_FLAG(allow_copy),
      QV_FLAG(allow_delete),
      QV_FLAG(allow_delete_permanently),
      QV_FLAG(allow_create_encrypt),
      QV_FLAG(allow_unlock_encrypted),
      QV_FLAG(allow_lock_encrypted),
      QV_FLAG(allow_add_offline_download),
      QV_FLAG(allow_list_offline_downloads),
      QV_FLAG(allow_modify_offline_downloads),
      QV_FLAG(allow_shared_links),
      QV_FLAG(allow_push_message),
      QV_FLAG(allow_view_properties),
      QV_FLAG(allow_get_space_info),
      QV_FLAG(allow_view_runtime_info),
      QV_FLAG(allow_get_mounts),
      QV_FLAG(allow_modify_mounts),
      QV_FLAG(allow_get_transfer_tasks),
      QV_FLAG(allow_modify_transfer_tasks),
      QV_FLAG(allow_get_cloud_apis),
      QV_FLAG(allow_modify_cloud_apis),
      QV_FLAG(allow_get_system_settings),
      QV_FLAG(allow_modify_system_settings),
      QV_FLAG(allow_get_backups),
      QV_FLAG(allow_modify_backups),
      QV_FLAG(allow_get_dav_config),
      QV_FLAG(allow_modify_dav_config),
      QV_FLAG(allow_token_management),
      QV_FLAG(allow_get_account_info),
      QV_FLAG(allow_modify_account),
      QV_FLAG(allow_service_control),
  };
#undef QV_FLAG
  return table;
}

// Built from flag_table with each flag marked required, so a flag added there is also expected in
// the stored JSON.
const RecordDef<TokenPerms>& perms_def() {
  static const RecordDef<TokenPerms> def = [] {
    RecordDef<TokenPerms> d{"TokenPerms", {}};
    for (const TokenFlagInfo& f : flag_table()) d.fields.push_back(required(f.name, f.flag, read_bool));
    return d;
  }();
  return def;
}

// These names must match the keys that serialize_api_tokens writes. The two log switches are
// declared with a default, unlike the root, permissions and name.
const RecordDef<TokenData>& data_def() {
  static const RecordDef<TokenData> def{
      "TokenData",
      {
          optional_default("expires_in", &TokenData::expires_in, read_system_time),
          required("root_dir", &TokenData::root_dir, read_text),
          required("permissions", &TokenData::permissions, read_token_perms),
          required("friendly_name", &TokenData::friendly_name, read_text),
          defaulted("enable_grpc_log", &TokenData::enable_grpc_log, read_bool),
          defaulted("enable_stream_file_log", &TokenData::enable_stream_file_log, read_bool),
      }};
  return def;
}

// No expiry means never expired, and the comparison is strict: a token is still good at the exact
// moment of its expiry.
bool expired(const std::optional<TimePoint>& expiry, TimePoint now) { return expiry && *expiry < now; }

// Fractions are dropped and times before 1970 become 0. A login token read back from the database
// can therefore end up to a second earlier than its copy in memory did.
std::int64_t unix_seconds(TimePoint t) {
  const auto s = duration_cast<seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// ---- legacy binary reading ---------------------------------------------------------------

class ByteCursor {
 public:
  // The cursor holds a view and not a copy, so the buffer must outlive it. Each read checks what
  // is left before moving, which keeps pos_ at or below the size. After an error the position is
  // not restored, so decoding should stop there.
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<std::uint64_t> u64() { return little_endian<std::uint64_t>(); }
  Result<std::uint32_t> u32() { return little_endian<std::uint32_t>(); }
  Result<std::uint8_t> byte() {
    if (pos_ >= bytes_.size()) return eof();
    return bytes_[pos_++];
  }
  Result<bool> flag() {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    // A byte other than 0 or 1 is an error rather than "true", which helps to notice a record read
    // with the wrong layout.
    if (*b > 1) return fail(ErrorKind::BinaryCodecError, fmt::format("invalid boolean encoding: {}", *b));
    return *b == 1;
  }
  Result<std::vector<std::uint8_t>> bytes() {
    auto n = u64();
    if (!n) return std::unexpected(n.error());
    // Comparing with the bytes left avoids adding the length to pos_, which could wrap for a
    // corrupt length. With 20 bytes and pos_ at 8, a length of 13 fails because 12 are left.
    if (*n > bytes_.size() - pos_) return eof();
    std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + *n));
    pos_ += *n;
    return out;
  }
  Result<std::string> text() {
    auto b = bytes();
    if (!b) return std::unexpected(b.error());
    std::string s(b->begin(), b->end());
    if (!is_valid_utf8(s)) return fail(ErrorKind::BinaryCodecError, "invalid UTF-8 text");
    return s;
  }

 private:
  static std::unexpected<AppError> eof() { return fail(ErrorKind::BinaryCodecError, "unexpected end of data"); }
  template <class T>
  Result<T> little_endian() {
    if (bytes_.size() - pos_ < sizeof(T)) return eof();
    T v = 0;
    // The lowest byte comes first: 2C 01 00 00 gives 0x2C + (0x01 << 8) = 300 on any host byte
    // order.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(bytes_[pos_ + i]) << (8 * i));
    pos_ += sizeof(T);
    return v;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// An instant takes 12 bytes: 8 for the seconds since 1970 and 4 for the nanoseconds.
Result<TimePoint> read_instant(ByteCursor& c) {
  auto secs = c.u64();
  if (!secs) return std::unexpected(secs.error());
  auto nanos = c.u32();
  if (!nanos) return std::unexpected(nanos.error());
  // Nanoseconds of a full second or more are carried over: 10 seconds with 1,500,000,000 ns become
  // 11 seconds and 500,000,000 ns.
  const std::uint64_t carry = *nanos / 1'000'000'000U;
  const std::uint64_t rest = *nanos % 1'000'000'000U;
  if (*secs > std::numeric_limits<std::uint64_t>::max() - carry)
    return fail(ErrorKind::BinaryCodecError, "overflow deserializing SystemTime");
  const std::uint64_t total = *secs + carry;
  // One second is held back from the clock's maximum so that adding the remaining nanoseconds,
  // less than a second, cannot overflow.
  constexpr auto kMaxSecs = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (total > static_cast<std::uint64_t>(kMaxSecs))
    return fail(ErrorKind::BinaryCodecError, "overflow deserializing SystemTime");
  return TimePoint(duration_cast<system_clock::duration>(seconds(total) + nanoseconds(rest)));
}

// The time must not lie before 1970, because both parts are cast to unsigned; serialize_api_tokens
// tests this before calling. A time of 1.5 seconds is written as 1 and 500000000.
void write_system_time(JsonWriter& w, TimePoint t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  w.begin_object();
  w.member("secs_since_epoch", static_cast<std::uint64_t>(ns / 1'000'000'000));
  w.member("nanos_since_epoch", static_cast<std::uint32_t>(ns % 1'000'000'000));
  w.end_object();
}

std::string new_token() { return new_uuid_v4(); }

}  // namespace

TokenPerms TokenPerms::all() {
  TokenPerms p;
  for (const TokenFlagInfo& f : flag_table()) p.*f.flag = true;
  return p;
}

std::span<const TokenFlagInfo> token_flags() { return flag_table(); }

// This record carries no expiry. It stands for the device token as it is; find_token_data adds the
// expiry for a login token.
TokenData admin_token_data() {
  TokenData d;
  d.root_dir = "/";
  d.permissions = TokenPerms::all();
  d.friendly_name = "admin";
  return d;
}

// The permissions are left at the defaults of TokenPerms, and the root "/" is there so that path
// joins still have a base.
TokenData unauthorized_token_data() {
  TokenData d;
  d.root_dir = "/";
  d.friendly_name = "unauthorized";
  return d;
}

// ---- stored forms ---------------------------------------------------------------------------

DecodeResult<TokenPerms> read_token_perms(JsonReader& r) { return read_record(r, perms_def()); }
DecodeResult<TokenData> read_token_data(JsonReader& r) { return read_record(r, data_def()); }

DecodeResult<std::unordered_map<std::string, TokenData>> parse_api_tokens(std::string_view text) {
  auto m = read_json_text<std::map<std::string, TokenData>>(
      text, [](JsonReader& r) { return read_map<TokenData>(r, read_token_data); });
  if (!m) return std::unexpected(m.error());
  std::unordered_map<std::string, TokenData> out;
  for (auto& [k, v] : *m) out.emplace(k, std::move(v));
  return out;
}

// One expiry before 1970 makes the whole result empty, so the callers write nothing rather than a
// partial table. The entries follow the hash map's order, which is not fixed, so two saves of
// equal tables may differ in order.
std::optional<std::string> serialize_api_tokens(const std::unordered_map<std::string, TokenData>& tokens) {
  JsonWriter w(true);
  w.begin_object();
  for (const auto& [token, d] : tokens) {
    w.key(token);
    w.begin_object();
    w.key("expires_in");
    if (d.expires_in) {
      if (d.expires_in->time_since_epoch().count() < 0) return std::nullopt;
      write_system_time(w, *d.expires_in);
    } else {
      // A token without an expiry gets an explicit null, so the key is present in each record.
      w.null();
    }
    w.member("root_dir", d.root_dir);
    w.key("permissions");
    w.begin_object();
    for (const TokenFlagInfo& f : flag_table()) w.member(f.name, d.permissions.*f.flag);
    w.end_object();
    w.member("friendly_name", d.friendly_name);
    w.member("enable_grpc_log", d.enable_grpc_log);
    w.member("enable_stream_file_log", d.enable_stream_file_log);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

// Bytes after the first 12 are ignored.
Result<TimePoint> decode_legacy_instant(std::span<const std::uint8_t> bytes) {
  ByteCursor c(bytes);
  return read_instant(c);
}

// The layout is an expiry tag with an optional instant, the root, the flags in table order, the
// name and, with with_switches, two log flags. Bytes left over are not an error, so a caller
// unsure of the form must try with_switches first; the shorter form would accept a longer record
// and lose its switches.
Result<TokenData> decode_legacy_token_data(std::span<const std::uint8_t> bytes, bool with_switches) {
  ByteCursor c(bytes);
  TokenData d;
  auto tag = c.byte();
  if (!tag) return std::unexpected(tag.error());
  if (*tag > 1) return fail(ErrorKind::BinaryCodecError, fmt::format("invalid tag: {}", *tag));
  // Tag 0 means no expiry and no instant follows; tag 1 means the 12-byte instant comes next.
  if (*tag == 1) {
    auto t = read_instant(c);
    if (!t) return std::unexpected(t.error());
    d.expires_in = *t;
  }
  auto root = c.text();
  if (!root) return std::unexpected(root.error());
  d.root_dir = std::move(*root);
  const auto flags = token_flags();
  for (std::size_t i = 0; i < flags.size(); ++i) {
    auto f = c.flag();
    if (!f) return std::unexpected(f.error());
    d.permissions.*flags[i].flag = *f;
    // The position is tied to this flag and not to an index, so the two extra bytes are skipped
    // right after it. Without this step the remaining flags and the name would be read two bytes
    // too early.
    if (flags[i].flag == &TokenPerms::allow_view_runtime_info) {
      // Two flags of an earlier permission set follow here; read and dropped.
      for (int k = 0; k < 2; ++k)
        if (auto dropped = c.flag(); !dropped) return std::unexpected(dropped.error());
    }
  }
  auto name = c.text();
  if (!name) return std::unexpected(name.error());
  d.friendly_name = std::move(*name);
  if (with_switches) {
    auto g = c.flag();
    if (!g) return std::unexpected(g.error());
    auto s = c.flag();
    if (!s) return std::unexpected(s.error());
    d.enable_grpc_log = *g;
    d.enable_stream_file_log = *s;
  }
  return d;
}

// The data holds a count of key and value pairs, followed by a count of named lists. An error
// anywhere rejects the whole input, even when the pairs were read. The values stay raw because
// login and API tokens encode them differently.
Result<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>> read_legacy_token_db(
    std::span<const std::uint8_t> bytes) {
  ByteCursor c(bytes);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  auto count = c.u64();
  if (!count) return std::unexpected(count.error());
  // The count comes from the data and is not used to reserve memory. Each pair takes at least 16
  // bytes for its two lengths, so an oversized count soon ends in an end-of-data error.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = c.text();
    if (!key) return std::unexpected(key.error());
    auto value = c.bytes();
    if (!value) return std::unexpected(value.error());
    out.emplace_back(std::move(*key), std::move(*value));
  }
  // The lists are walked to check that the data is well formed, and their content is dropped.
  auto lists = c.u64();
  if (!lists) return std::unexpected(lists.error());
  for (std::uint64_t i = 0; i < *lists; ++i) {
    if (auto name = c.text(); !name) return std::unexpected(name.error());
    auto items = c.u64();
    if (!items) return std::unexpected(items.error());
    for (std::uint64_t k = 0; k < *items; ++k)
      if (auto item = c.bytes(); !item) return std::unexpected(item.error());
  }
  return out;
}

// ---- the store ----------------------------------------------------------------------------

TokenStore::TokenStore(std::filesystem::path data_dir, std::shared_ptr<sqlite::Pool> pool, Clock now)
    : data_dir_(std::move(data_dir)),
      api_tokens_path_(data_dir_ / API_TOKENS_FILE_NAME),
      db_pool_(std::move(pool)),
      now_(now ? std::move(now) : Clock([] { return system_clock::now(); })) {}

// The maps are filled without locks because no other thread can see the store yet. Database
// trouble makes the call fail, whereas a missing or unreadable token file does not. The legacy
// login tokens must be handled before the table is read into memory.
Result<std::shared_ptr<TokenStore>> TokenStore::init(std::filesystem::path data_dir,
                                                     std::shared_ptr<sqlite::Pool> pool, Clock now) {
  auto store = std::make_shared<TokenStore>(std::move(data_dir), std::move(pool), std::move(now));
  const std::filesystem::path& dir = store->data_dir_;
  {
    auto conn = store->db_pool_->get();
    if (!conn) return fail(ErrorKind::ConnectionPoolError, "Failed to get admin tokens connection");
    if (!conn->get().exec("CREATE TABLE IF NOT EXISTS admin_tokens (token TEXT PRIMARY KEY NOT NULL, "
                          "expires_at INTEGER NOT NULL)"))
      return fail(ErrorKind::SqliteError, "Failed to create admin_tokens table");

    const std::filesystem::path legacy_admin = dir / LEGACY_ADMIN_TOKENS_FILE_NAME;
    std::error_code ec;
    if (std::filesystem::exists(legacy_admin, ec)) {
      std::int64_t rows = 0;
      if (auto st = conn->get().prepare("SELECT COUNT(*) FROM admin_tokens");
          st && st->step() == Result<sqlite::Step>(sqlite::Step::Row))
        rows = st->column_int64(0);
      // Old entries are imported into an empty table alone, so they cannot replace rows that
      // already exist.
      if (rows == 0) {
        if (auto content = read_file(legacy_admin)) {
          const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(content->data()),
                                                  content->size());
          if (auto entries = read_legacy_token_db(raw)) {
            for (const auto& [token, value] : *entries) {
              auto expiry = decode_legacy_instant(value);
              // An entry whose expiry cannot be decoded is left out, and the others are still
              // imported.
              if (!expiry) continue;
              if (auto st = conn->get().prepare("INSERT OR REPLACE INTO admin_tokens (token, expires_at) VALUES (?, ?)")) {
                if (st->bind_all(token, unix_seconds(*expiry))) (void)st->run();
              }
              store->admin_tokens_[token] = *expiry;
            }
          }
        }
        QV_LOG_INFO(kLogTarget, "Migrated {} admin tokens from legacy token.db", store->admin_tokens_.size());
        std::filesystem::rename(legacy_admin, dir / "token.db.migrated", ec);
      }
    }

    // After a migration that brought in tokens, the map already holds them and the table need not
    // be read. Otherwise the table is the source, and expired rows are loaded too; they are
    // dropped when validate_auth_token meets them.
    if (store->admin_tokens_.empty()) {
      auto st = conn->get().prepare("SELECT token, expires_at FROM admin_tokens");
      if (!st) return fail(ErrorKind::SqliteError, "Failed to prepare admin_tokens SELECT");
      bool first = true;
      for (;;) {
        auto step = st->step();
        if (!step) {
          // A failure on the first step means the query did not run, so init fails. A later
          // failure ends the loop and keeps the rows read so far.
          if (first) return fail(ErrorKind::SqliteError, "Failed to query admin_tokens");
          break;
        }
        first = false;
        if (*step == sqlite::Step::Done) break;
        // SQLite does not force a column's declared type on its values, so rows of another type
        // are skipped instead of being converted.
        if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) continue;
        store->admin_tokens_[st->column_text(0)] = TimePoint(seconds(st->column_int64(1)));
      }
    }
  }

  std::error_code ec;
  const std::filesystem::path legacy_api = dir / LEGACY_API_TOKENS_FILE_NAME;
  // The JSON file wins when it exists; the binary file is looked at when there is no JSON file
  // yet.
  if (std::filesystem::exists(store->api_tokens_path_, ec)) {
    auto content = read_file(store->api_tokens_path_);
    if (!content) {
      QV_LOG_ERROR(kLogTarget, "Failed to read api_tokens.json: {}, starting with empty tokens",
                   content.error().message());
    } else if (auto parsed = parse_api_tokens(*content); !parsed) {
      QV_LOG_ERROR(kLogTarget, "Failed to parse api_tokens.json, starting with empty tokens");
    } else {
      store->api_tokens_ = std::move(*parsed);
      QV_LOG_INFO(kLogTarget, "Loaded {} user tokens from api_tokens.json", store->api_tokens_.size());
    }
  } else if (std::filesystem::exists(legacy_api, ec)) {
    QV_LOG_INFO(kLogTarget, "Migrating user tokens from user_tokens.db to api_tokens.json");
    bool read_ok = false;
    if (auto content = read_file(legacy_api)) {
      const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(content->data()),
                                              content->size());
      if (auto entries = read_legacy_token_db(raw)) {
        read_ok = true;
        for (const auto& [token, value] : *entries) {
          auto d = decode_legacy_token_data(value, true);
          // Older records end after the name, so reading them with switches runs out of data and
          // the shorter form is tried. A record that fits neither form is skipped.
          if (!d) d = decode_legacy_token_data(value, false);
          if (d) store->api_tokens_[token] = std::move(*d);
        }
      }
    }
    if (auto text = serialize_api_tokens(store->api_tokens_)) {
      if (auto w = write_file_atomic(store->api_tokens_path_, *text, 0600, true); !w) {
        QV_LOG_ERROR(kLogTarget, "Failed to write api_tokens.json: {}", w.error().message());
      } else {
        QV_LOG_INFO(kLogTarget, "Successfully migrated {} user tokens to api_tokens.json", store->api_tokens_.size());
        // The old file is deleted only when it was read as a whole and the new file has been
        // written.
        if (read_ok) {
          if (std::filesystem::remove(legacy_api, ec)) {
            QV_LOG_INFO(kLogTarget, "Removed old user_tokens.db file");
          } else {
            QV_LOG_WARN(kLogTarget, "Failed to remove old user_tokens.db: {}", ec.message());
          }
        }
      }
    }
  }

  const std::filesystem::path device_path = dir / DEVICE_TOKEN_FILE_NAME;
  // The content is taken byte for byte as the token, so a line break added by an editor would
  // become part of it. A missing or empty file leads to a new token, which also changes the
  // derived stream credentials.
  if (auto content = read_file(device_path); content && !content->empty()) {
    store->device_token_ = std::move(*content);
  } else {
    store->device_token_ = new_token();
    (void)write_file_atomic(device_path, store->device_token_, 0600, true);
  }
  return store;
}

// Unequal lengths return at once. For equal lengths CRYPTO_memcmp takes the same time wherever the
// first difference lies, so timing does not show how much of a guess was right.
bool secrets_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool TokenStore::is_device_token(std::string_view token) const { return secrets_equal(token, device_token_); }

// Tests presence alone; whether the token has expired is decided in validate_auth_token and
// is_usable_now.
bool TokenStore::is_admin_token(std::string_view token) const {
  std::shared_lock lock(admin_mutex_);
  return admin_tokens_.contains(std::string(token));
}

// Looks in the device token, the login table and the API table, and accepts the first entry that
// has not expired. An expired entry found on the way is also removed from memory and storage. Use
// is_usable_now where the same answer is needed without that side effect.
bool TokenStore::validate_auth_token(std::string_view token) {
  if (is_device_token(token)) return true;
  const TimePoint now = now_();
  const std::string key(token);
  bool expired_admin = false;
  bool expired_api = false;
  {
    // The common case of a good token needs a shared lock only, so requests do not block each
    // other. Removal happens later, because a shared lock cannot be turned into an exclusive one.
    std::shared_lock lock(admin_mutex_);
    if (auto it = admin_tokens_.find(key); it != admin_tokens_.end()) {
      if (!(it->second < now)) return true;
      expired_admin = true;
    }
  }
  {
    std::shared_lock lock(api_mutex_);
    if (auto it = api_tokens_.find(key); it != api_tokens_.end()) {
      if (!expired(it->second.expires_in, now)) return true;
      expired_api = true;
    }
  }
  if (expired_admin) {
    bool removed = false;
    {
      std::unique_lock lock(admin_mutex_);
      // The entry is looked up and tested again, since another thread may have removed or replaced
      // it between the two locks. Only the thread that erased it goes on to the database.
      if (auto it = admin_tokens_.find(key); it != admin_tokens_.end() && it->second < now) {
        admin_tokens_.erase(it);
        removed = true;
      }
    }
    if (removed) {
      if (auto conn = db_pool_->get()) {
        if (auto st = conn->get().prepare("DELETE FROM admin_tokens WHERE token = ?"); st && st->bind_all(key))
          (void)st->run();
      }
    }
  }
  if (expired_api) {
    bool removed = false;
    {
      std::unique_lock lock(api_mutex_);
      if (auto it = api_tokens_.find(key); it != api_tokens_.end() && expired(it->second.expires_in, now)) {
        api_tokens_.erase(it);
        removed = true;
      }
    }
    // Called after the exclusive lock is released: save_api_tokens takes the same mutex itself and
    // would otherwise deadlock.
    if (removed) save_api_tokens();
  }
  return false;
}

// Gives the same verdict as validate_auth_token but changes nothing, so it can be const.
bool TokenStore::is_usable_now(std::string_view token) const {
  if (is_device_token(token)) return true;
  const TimePoint now = now_();
  const std::string key(token);
  {
    std::shared_lock lock(admin_mutex_);
    if (auto it = admin_tokens_.find(key); it != admin_tokens_.end() && !(it->second < now)) return true;
  }
  std::shared_lock lock(api_mutex_);
  const auto it = api_tokens_.find(key);
  return it != api_tokens_.end() && !expired(it->second.expires_in, now);
}

// The expiry keeps its fraction in memory and is cut to whole seconds in the database. The
// returned time is the one in memory.
std::pair<std::string, TimePoint> TokenStore::store_admin_token() {
  std::string token = new_token();
  const TimePoint expiry = now_() + seconds(ADMIN_TOKEN_LIFETIME_SECS);
  if (auto conn = db_pool_->get()) {
    if (auto st = conn->get().prepare("INSERT OR REPLACE INTO admin_tokens (token, expires_at) VALUES (?, ?)");
        st && st->bind_all(token, unix_seconds(expiry)))
      (void)st->run();
  }
  {
    std::unique_lock lock(admin_mutex_);
    // The map gets its own copy of the text, so the local string can be moved into the result
    // below.
    admin_tokens_[token] = expiry;
  }
  return {std::move(token), expiry};
}

// Removes the token from both tables, whichever holds it. The JSON file is rewritten even if
// nothing was erased, while the database is touched only for a login token. The device token is in
// neither map and stays valid.
void TokenStore::remove_admin_token(std::string_view token) {
  const std::string key(token);
  {
    std::unique_lock lock(api_mutex_);
    api_tokens_.erase(key);
  }
  save_api_tokens();
  bool was_admin = false;
  {
    std::unique_lock lock(admin_mutex_);
    was_admin = admin_tokens_.erase(key) > 0;
  }
  if (was_admin) {
    if (auto conn = db_pool_->get()) {
      if (auto st = conn->get().prepare("DELETE FROM admin_tokens WHERE token = ?"); st && st->bind_all(key))
        (void)st->run();
    }
  }
}

// Clears the API tokens and their file as well as the login tokens. The device token remains, so
// there is still a way in afterwards.
void TokenStore::delete_all_admin_tokens() {
  {
    std::unique_lock lock(api_mutex_);
    api_tokens_.clear();
  }
  save_api_tokens();
  {
    std::unique_lock lock(admin_mutex_);
    admin_tokens_.clear();
  }
  if (auto conn = db_pool_->get()) (void)conn->get().exec("DELETE FROM admin_tokens");
}

// The table is copied under a shared lock and written after it is released, so slow disk work does
// not hold up lookups. Do not call it while holding api_mutex_ exclusively. Failures are logged
// and not returned.
void TokenStore::save_api_tokens() const {
  std::unordered_map<std::string, TokenData> copy;
  {
    std::shared_lock lock(api_mutex_);
    copy = api_tokens_;
  }
  auto text = serialize_api_tokens(copy);
  if (!text) {
    QV_LOG_ERROR(kLogTarget, "Failed to serialize user tokens to JSON");
    return;
  }
  // Tokens are secrets: the file stays private whatever mode an older copy had.
  if (auto w = write_file_atomic(api_tokens_path_, *text, 0600, true); !w)
    QV_LOG_ERROR(kLogTarget, "Failed to write api_tokens.json: {}", w.error().message());
}

// Covers device and login tokens. API tokens are left out even when each of their flags is set, so
// the token handlers still bound them.
bool TokenStore::is_full_access_token(std::string_view token) const {
  return is_device_token(token) || is_admin_token(token);
}

bool TokenStore::token_grpc_log_enabled(std::string_view token) const {
  if (is_device_token(token)) return false;
  std::shared_lock lock(api_mutex_);
  const auto it = api_tokens_.find(std::string(token));
  // Login tokens are not in this map, so the answer for them is false, as it is for the device
  // token.
  return it != api_tokens_.end() && it->second.enable_grpc_log;
}

std::string TokenStore::token_label(std::string_view token) const {
  if (is_device_token(token)) return "device";
  // API tokens are labelled by their friendly name, which need not be unique, so a label does not
  // identify a token.
  if (auto d = api_token(token)) return d->friendly_name;
  if (is_admin_token(token)) return "admin";
  return "unauthorized";
}

// Returns a copy of the record without testing the expiry. Device and login tokens get the full
// admin record; for a login token its own expiry is filled in.
std::optional<TokenData> TokenStore::find_token_data(std::string_view token) const {
  if (is_device_token(token)) return admin_token_data();
  if (auto d = api_token(token)) return d;
  std::shared_lock lock(admin_mutex_);
  if (auto it = admin_tokens_.find(std::string(token)); it != admin_tokens_.end()) {
    TokenData d = admin_token_data();
    d.expires_in = it->second;
    return d;
  }
  return std::nullopt;
}

std::optional<TokenData> TokenStore::api_token(std::string_view token) const {
  std::shared_lock lock(api_mutex_);
  const auto it = api_tokens_.find(std::string(token));
  if (it == api_tokens_.end()) return std::nullopt;
  // The record is copied while the lock is held, so the caller can use it after another thread
  // changes or erases the entry.
  return it->second;
}

// An existing entry under the same token is replaced. Memory alone changes here; call
// save_api_tokens afterwards to keep it.
void TokenStore::put_api_token(std::string token, TokenData data) {
  std::unique_lock lock(api_mutex_);
  api_tokens_.insert_or_assign(std::move(token), std::move(data));
}

// The change runs under the exclusive lock, so other threads see the record either before or after
// it. It must be short and must not call store methods that lock api_mutex_. An empty result means
// there is no such token; saving is left to the caller.
std::optional<TokenData> TokenStore::modify_api_token(std::string_view token,
                                                      const std::function<void(TokenData&)>& change) {
  std::unique_lock lock(api_mutex_);
  const auto it = api_tokens_.find(std::string(token));
  if (it == api_tokens_.end()) return std::nullopt;
  change(it->second);
  return it->second;
}

std::vector<std::pair<std::string, TokenData>> TokenStore::api_tokens() const {
  std::shared_lock lock(api_mutex_);
  return {api_tokens_.begin(), api_tokens_.end()};
}

namespace {

constexpr std::string_view kCredentialPrefix = "ro_";
// The 64 characters are the 32-byte SHA-256 code in hex, which makes 67 with the prefix.
constexpr std::size_t kCredentialLength = kCredentialPrefix.size() + 64;
// Met credentials are remembered only while few; past this the table starts again.
constexpr std::size_t kMaxRememberedCredentials = 4096;

// Keyed by the device token, which lives as long as the installation: credentials survive a
// restart and die with a new device token.
std::string derive_read_credential(std::string_view key, std::string_view token) {
  // The same device token and token always give the same credential, so nothing has to be stored.
  // Changing even one byte of this text would make the credentials already handed out useless.
  std::string message = "quorvalent read-only stream credential\n";
  message += token;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac.data(), &length);
  std::string out(kCredentialPrefix);
  out += hex_lower(std::span<const std::uint8_t>(mac.data(), length));
  return out;
}

// A cheap test of the shape before locks are taken and codes computed. Capital hex digits are
// refused because the derivation writes lower-case ones.
bool looks_like_credential(std::string_view text) {
  if (text.size() != kCredentialLength || !text.starts_with(kCredentialPrefix)) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(kCredentialPrefix.size()), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// The map is a shortcut from credential to token and not the record of what was issued. Emptying
// it loses nothing, because read_credential_source can find the token again.
std::string TokenStore::read_credential(std::string_view token) const {
  std::string credential = derive_read_credential(device_token_, token);
  std::lock_guard lock(credential_mutex_);
  if (credential_sources_.size() >= kMaxRememberedCredentials) credential_sources_.clear();
  credential_sources_.insert_or_assign(credential, std::string(token));
  return credential;
}

// Finds the token behind a credential, first in the remembered map and then by deriving the
// credential of each known token. The locks are taken one after another and not nested, so their
// order cannot cause a deadlock. The result is empty for a wrong shape, an unknown credential or a
// token that is no longer usable.
std::optional<std::string> TokenStore::read_credential_source(std::string_view credential) const {
  if (!looks_like_credential(credential)) return std::nullopt;
  const std::string key(credential);
  std::optional<std::string> source;
  {
    std::lock_guard lock(credential_mutex_);
    if (auto it = credential_sources_.find(key); it != credential_sources_.end()) source = it->second;
  }
  if (!source) {
    // Not met since the start: the credential of every token is made again and compared.
    std::vector<std::string> tokens{device_token_};
    {
      std::shared_lock lock(admin_mutex_);
      // The tokens are copied first so that the keyed hash for each one is computed without
      // holding a lock.
      for (const auto& [t, expiry] : admin_tokens_) tokens.push_back(t);
    }
    {
      std::shared_lock lock(api_mutex_);
      for (const auto& [t, data] : api_tokens_) tokens.push_back(t);
    }
    for (std::string& t : tokens) {
      if (secrets_equal(derive_read_credential(device_token_, t), credential)) {
        source = std::move(t);
        break;
      }
    }
    if (!source) return std::nullopt;
    std::lock_guard lock(credential_mutex_);
    if (credential_sources_.size() >= kMaxRememberedCredentials) credential_sources_.clear();
    credential_sources_.insert_or_assign(key, *source);
  }
  // A remembered match proves which token it was, not that the token still counts. Expiry and
  // removal are therefore tested on each call, and a dead entry is forgotten.
  if (is_usable_now(*source)) return source;
  std::lock_guard lock(credential_mutex_);
  credential_sources_.erase(key);
  return std::nullopt;
}

const std::shared_ptr<TokenStore>& TOKEN_STORE() {
  // Built on first use; the language makes other threads wait until the static is ready. Without a
  // store the process cannot continue, so a failure prints the error and exits.
  static const std::shared_ptr<TokenStore> store = [] {
    auto built = TokenStore::init(data_dir(), USER_DATA_DB_POOL());
    if (!built) {
      fmt::print(stderr, "{}\n", built.error().text());
      // Flushed by hand because _Exit does not promise to flush open streams.
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
    return std::move(*built);
  }();
  return store;
}

// ---- the caller's record and paths ----------------------------------------------------------

TokenData resolve_token_data(const TokenStore& store, std::string_view token) {
  // Expiry is not looked at here. An unknown token gets the unauthorized record instead of an
  // error, so callers always have a record to test.
  if (auto d = store.find_token_data(token)) return std::move(*d);
  return unauthorized_token_data();
}

namespace {

// A client path with ".." components is resolved on its own, so that it cannot climb above
// the root it is joined to: "a/../../b" becomes "b".
std::string clamp_parent_steps(std::string_view client_path) {
  // The kept parts are views into client_path; they are copied into the result before the function
  // returns.
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The loop goes one step past the end so that the last component is closed like the others. For
  // "a\.\b//c" the parts kept are a, b and c, and the result is "a/b/c".
  for (std::size_t i = 0; i <= client_path.size(); ++i) {
    if (i < client_path.size() && client_path[i] != '/' && client_path[i] != '\\') continue;
    const std::string_view c = client_path.substr(start, i - start);
    start = i + 1;
    if (c == "..") {
      // With nothing left to drop, a ".." is ignored, which is what holds the path at its root.
      if (!kept.empty()) kept.pop_back();
    } else if (!c.empty() && c != ".") {
      kept.push_back(c);
    }
  }
  std::string out;
  for (std::string_view c : kept) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// Clients may write either separator; the file-system layer's paths use "/" only.
std::string join_under_root(std::string root, std::string_view raw_client_path) {
  const std::string client_path = clamp_parent_steps(raw_client_path);
  // A path that reduces to nothing, such as "", "." or "..", means the root itself, returned
  // without an added slash.
  if (client_path.empty()) return root;
  // A separator is added only when missing: "/" with "a" gives "/a", and "/docs" with "a" gives
  // "/docs/a".
  if (root.empty() || root.back() != '/') root += '/';
  root += client_path;
  return root;
}

}  // namespace

std::string token_root_join(const TokenData& caller, std::string_view client_path) {
  std::string root = caller.root_dir;
  // A stored root without a leading slash is made absolute before the join: "docs" with "a" gives
  // "/docs/a".
  if (root.empty() || root.front() != '/') root.insert(root.begin(), '/');
  return join_under_root(std::move(root), client_path);
}

bool root_contains(std::string_view outer, std::string_view inner) {
  // Both roots are reduced to the same form, without outer slashes, so "docs", "/docs" and
  // "/docs/" are equal. The root "/" becomes empty and contains everything.
  const std::string o = clamp_parent_steps(outer);
  const std::string i = clamp_parent_steps(inner);
  if (o.empty() || o == i) return true;
  // The '/' after the prefix keeps siblings apart: "docs" contains "docs/a" but not "docs2".
  return i.size() > o.size() && i.starts_with(o) && i[o.size()] == '/';
}

// Tests that inner is a subset of outer. Equal sets pass, and an inner set without flags passes
// against any outer set.
bool perms_within(const TokenPerms& inner, const TokenPerms& outer) {
  for (const TokenFlagInfo& f : token_flags())
    if (inner.*f.flag && !(outer.*f.flag)) return false;
  return true;
}

std::string stream_path_in_token_root(const TokenStore& store, std::string_view token, std::string_view path) {
  // The root is used as stored, without the leading slash that token_root_join adds. The result is
  // a path and not a permission; token_allows_read answers that separately.
  return join_under_root(resolve_token_data(store, token).root_dir, path);
}

bool token_allows_read(const TokenStore& store, std::string_view token) {
  // Reads the flag alone: device and login tokens have it set, and expiry has to be tested
  // separately.
  return resolve_token_data(store, token).permissions.allow_read;
}

}  // namespace qv::grpc
