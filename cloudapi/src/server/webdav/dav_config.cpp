/*
 * Carries the WebDAV settings between their JSON file and the live process state, and hashes and
 * checks the users' passwords. At start the text is parsed completely before anything is applied,
 * and clear passwords are hashed on their way into DAV_USERS. Saving runs the other way and reads
 * the live switches and users, not a DavServerConfig. The PROPFIND depth switch is kept outside
 * that struct, so it has a parse of its own over the same text.
 */
#include "server/webdav/dav_config.h"

#include <atomic>
#include <array>
#include <charconv>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include "core/fs_util.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "crypt/base64.h"

namespace qv {

namespace {

constexpr std::string_view kTarget = "cloudapi::webdav_config";
constexpr std::string_view kHashPrefix = "pbkdf2-sha256$";
// Used for new hashes only. Each stored entry carries its own count, so this can change while
// older entries still verify.
constexpr int kHashRounds = 20000;
constexpr std::size_t kSaltBytes = 16;
// parse_hash accepts exactly this length. Changing it would make existing entries look like clear
// passwords, and the next start would hash them a second time.
constexpr std::size_t kHashBytes = 32;

using Json = nlohmann::ordered_json;

// Relaxed ordering is enough here and for the switch below, since neither one publishes other
// data.
std::atomic<std::uint64_t> hash_count{0};
std::atomic<bool> propfind_infinite{false};

std::vector<std::uint8_t> pbkdf2(std::string_view password, const std::vector<std::uint8_t>& salt, int rounds) {
  std::vector<std::uint8_t> out(kHashBytes);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()), rounds, EVP_sha256(), static_cast<int>(out.size()),
                    out.data());
  return out;
}

struct ParsedHash {
  int rounds = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

// Splits the text after the prefix at its first two '$' signs. For "20000$SALT$HASH" a is 5, so
// the rounds are the first five characters, the salt starts at 6 and the hash runs from b + 1 to
// the end. Anything malformed gives no value, which callers take to mean "not a hash".
std::optional<ParsedHash> parse_hash(std::string_view stored) {
  if (!stored.starts_with(kHashPrefix)) return std::nullopt;
  stored.remove_prefix(kHashPrefix.size());
  const std::size_t a = stored.find('$');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = stored.find('$', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  ParsedHash p;
  const std::string_view rounds = stored.substr(0, a);
  auto [end, ec] = std::from_chars(rounds.data(), rounds.data() + rounds.size(), p.rounds);
  // The number must fill its whole field, so "20000x" is refused, as are a count below 1 and one
  // too large for an int.
  if (ec != std::errc() || end != rounds.data() + rounds.size() || p.rounds < 1) return std::nullopt;
  auto salt = base64_decode(stored.substr(a + 1, b - a - 1));
  auto hash = base64_decode(stored.substr(b + 1));
  if (!salt || !hash || hash->size() != kHashBytes || salt->empty()) return std::nullopt;
  p.salt = std::move(*salt);
  p.hash = std::move(*hash);
  return p;
}

// A key given twice anywhere in the document ends the parse.
struct DuplicateKeyCheck {
  // One set of keys per object that is currently open. Two users may therefore both have
  // "username", while the same key twice within one object is caught.
  std::vector<std::set<std::string>> open;
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) {
          // Throwing is what stops the parse, because returning false would only discard the
          // value. The exception is not one of the JSON library's own, so the caller has to catch
          // std::exception.
          throw std::invalid_argument("duplicate key " + parsed.dump());
        }
        break;
      default: break;
    }
    return true;
  }
};

Result<void> invalid(std::string text) { return fail(ErrorKind::InvalidJsonString, std::move(text)); }

// A missing optional key leaves `out` untouched, so whatever the caller put there beforehand acts
// as the default. A key that is present with null is not treated as missing and fails the type
// check. Any T other than bool is read as a string.
template <class T>
Result<void> take(const Json& object, const char* key, bool required, T& out) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return invalid(fmt::format("missing field `{}`", key));
    return {};
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return invalid(fmt::format("invalid type for `{}`, expected a boolean", key));
    out = it->template get<bool>();
  } else {
    if (!it->is_string()) return invalid(fmt::format("invalid type for `{}`, expected a string", key));
    out = it->template get<std::string>();
  }
  return {};
}

// Every field is required and the first problem ends the conversion. The root is read into a
// string first because take handles only booleans and strings. Unknown keys are ignored.
Result<DavUser> user_from_json(const Json& j) {
  if (!j.is_object()) return fail(ErrorKind::InvalidJsonString, "invalid type for a user, expected an object");
  DavUser u;
  std::string root;
  Result<void> r;
  if (!(r = take(j, "username", true, u.username))) return fail(r.error());
  if (!(r = take(j, "password", true, u.password))) return fail(r.error());
  if (!(r = take(j, "read_only", true, u.read_only))) return fail(r.error());
  if (!(r = take(j, "root_path", true, root))) return fail(r.error());
  if (!(r = take(j, "is_guest", true, u.is_guest))) return fail(r.error());
  if (!(r = take(j, "is_enabled", true, u.is_enabled))) return fail(r.error());
  u.root_path = root;
  return u;
}

// Relies on the JSON library's strict dump, which throws when a string is not valid UTF-8.
bool valid_utf8(std::string_view s) {
  try {
    (void)Json(std::string(s)).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

}  // namespace

ShardedMap<std::string, DavUser>& DAV_USERS() {
  static ShardedMap<std::string, DavUser> users;
  return users;
}

std::filesystem::path dav_config_path() { return data_dir() / "webdav_config.json"; }

// The salt is drawn anew for each call, so the same password gives a different text every time.
// Equality therefore has to be tested with verify_dav_password and not by comparing stored texts.
std::string hash_dav_password(std::string_view password) {
  std::vector<std::uint8_t> salt(kSaltBytes);
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  const std::vector<std::uint8_t> hash = pbkdf2(password, salt, kHashRounds);
  return fmt::format("{}{}${}${}", kHashPrefix, kHashRounds, base64_encode(salt), base64_encode(hash));
}

bool is_hashed_dav_password(std::string_view stored) { return parse_hash(stored).has_value(); }

// A stored text that is not in hash form never matches, even if it equals the given password. That
// is why clear passwords are hashed before they enter DAV_USERS at start.
bool verify_dav_password(std::string_view stored, std::string_view password) {
  const std::optional<ParsedHash> p = parse_hash(stored);
  if (!p) return false;
  hash_count.fetch_add(1, std::memory_order_relaxed);
  const std::vector<std::uint8_t> given = pbkdf2(password, p->salt, p->rounds);
  // The comparison takes the same time wherever the bytes differ. Both buffers hold kHashBytes,
  // one by construction and the other by the length check in parse_hash.
  return CRYPTO_memcmp(given.data(), p->hash.data(), kHashBytes) == 0;
}

// The result is dropped because only the time spent counts: without this work a quicker refusal
// would tell unknown names from known ones. The first call also creates the dummy and so costs one
// derivation more.
void verify_dav_password_of_no_user(std::string_view password) {
  // A hash of a random password made once, so the work matches a real user's check.
  static const std::string dummy = [] {
    std::array<unsigned char, 16> random{};
    RAND_bytes(random.data(), static_cast<int>(random.size()));
    return hash_dav_password(base64_encode(std::vector<std::uint8_t>(random.begin(), random.end())));
  }();
  (void)verify_dav_password(dummy, password);
}

std::uint64_t dav_password_hash_count() { return hash_count.load(std::memory_order_relaxed); }

bool dav_propfind_infinite_depth() { return propfind_infinite.load(std::memory_order_relaxed); }
void set_dav_propfind_infinite_depth(bool value) { propfind_infinite.store(value, std::memory_order_relaxed); }

// JSON that is not an object gives false instead of an error, and duplicate keys are not looked
// for. At start load_dav_server_config has already refused both by the time this runs.
Result<bool> load_dav_propfind_infinite_depth(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return fail(ErrorKind::InvalidJsonString, "webdav_config.json is not valid JSON");
  }
  bool value = false;
  if (j.is_object()) {
    if (Result<void> r = take(j, "propfind_infinite_depth", false, value); !r) return fail(r.error());
  }
  return value;
}

Result<DavServerConfig> load_dav_server_config(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text.begin(), text.end(), DuplicateKeyCheck{});
  } catch (const std::exception& e) {
    // The parser's message names the position; the byte it quotes is dropped with the rest.
    std::string what = e.what();
    if (auto at = what.find("; last read:"); at != std::string::npos) what.erase(at);
    return fail(ErrorKind::InvalidJsonString, std::move(what));
  }
  if (!j.is_object()) return fail(ErrorKind::InvalidJsonString, "invalid type, expected an object");
  DavServerConfig c;
  // The live values serve as presets, so an optional key missing from the text keeps its current
  // setting. "enabled" is required, so its preset is always replaced or the load fails.
  c.enabled = dav_enabled();
  c.quorvalent_account_enabled = dav_account_enabled();
  c.quorvalent_account_root_path = dav_account_root();
  c.quorvalent_account_read_only = dav_account_read_only();
  c.anonymous_access_enabled = dav_anonymous_enabled();
  c.anonymous_root_path = dav_anonymous_root();
  c.anonymous_read_only = dav_anonymous_read_only();
  c.enable_access_log = dav_access_log_enabled();
  std::string account_root = c.quorvalent_account_root_path.string();
  std::string anonymous_root = c.anonymous_root_path.string();
  Result<void> r;
  if (!(r = take(j, "enabled", true, c.enabled))) return fail(r.error());
  if (!(r = take(j, "quorvalent_account_enabled", false, c.quorvalent_account_enabled))) return fail(r.error());
  if (!(r = take(j, "quorvalent_account_root_path", false, account_root))) return fail(r.error());
  if (!(r = take(j, "quorvalent_account_read_only", false, c.quorvalent_account_read_only))) return fail(r.error());
  if (!(r = take(j, "anonymous_access_enabled", false, c.anonymous_access_enabled))) return fail(r.error());
  if (!(r = take(j, "anonymous_root_path", false, anonymous_root))) return fail(r.error());
  if (!(r = take(j, "anonymous_read_only", false, c.anonymous_read_only))) return fail(r.error());
  if (!(r = take(j, "enable_access_log", false, c.enable_access_log))) return fail(r.error());
  c.quorvalent_account_root_path = account_root;
  c.anonymous_root_path = anonymous_root;
  auto users = j.find("dav_users");
  if (users == j.end()) return fail(ErrorKind::InvalidJsonString, "missing field `dav_users`");
  if (!users->is_array()) return fail(ErrorKind::InvalidJsonString, "invalid type for `dav_users`, expected an array");
  // One bad user rejects the whole text, so a partly read list is never returned.
  for (const Json& u : *users) {
    Result<DavUser> user = user_from_json(u);
    if (!user) return fail(user.error());
    c.dav_users.push_back(std::move(*user));
  }
  return c;
}

Result<std::string> dav_server_config_text() {
  // Works on a copy of the users, and their passwords are written exactly as the map holds them.
  std::vector<std::pair<std::string, DavUser>> users = DAV_USERS().snapshot();
  const std::string account_root = dav_account_root().string();
  const std::string anonymous_root = dav_anonymous_root().string();
  // The two roots are checked up front, whereas bad bytes in a user's fields surface as an
  // exception from dump below.
  if (!valid_utf8(account_root) || !valid_utf8(anonymous_root)) return fail(ErrorKind::InvalidJsonString, "");
  Json j;
  j["enabled"] = dav_enabled();
  j["quorvalent_account_enabled"] = dav_account_enabled();
  j["quorvalent_account_root_path"] = account_root;
  j["quorvalent_account_read_only"] = dav_account_read_only();
  j["anonymous_access_enabled"] = dav_anonymous_enabled();
  j["anonymous_root_path"] = anonymous_root;
  j["anonymous_read_only"] = dav_anonymous_read_only();
  j["enable_access_log"] = dav_access_log_enabled();
  // Written only when on. The loader reads a missing key as false, so the value survives a save
  // and reload either way.
  if (dav_propfind_infinite_depth()) j["propfind_infinite_depth"] = true;
  Json list = Json::array();
  for (auto& [name, u] : users) {
    Json one;
    one["username"] = u.username;
    one["password"] = u.password;
    one["read_only"] = u.read_only;
    one["root_path"] = u.root_path.string();
    one["is_guest"] = u.is_guest;
    one["is_enabled"] = u.is_enabled;
    list.push_back(std::move(one));
  }
  j["dav_users"] = std::move(list);
  try {
    return j.dump(2);
  } catch (const Json::exception&) {
    return fail(ErrorKind::InvalidJsonString, "");
  }
}

// The text is assembled before the first suspension and only the disk write goes to a blocking
// thread, so a setting changed during the write is not part of this save. Mode 0600 leaves the
// file to its owner, since it holds password hashes.
boost::asio::awaitable<Result<void>> save_dav_server_config() {
  Result<std::string> text = dav_server_config_text();
  if (!text) co_return fail(text.error());
  const std::filesystem::path path = dav_config_path();
  auto write = [path, content = std::move(*text)] { return write_file_atomic(path, content, 0600, true); };
  co_return co_await spawn_blocking(std::move(write));
}

// Does the same for callers that cannot await, and blocks the calling thread until the file is
// written.
Result<void> write_dav_server_config() {
  Result<std::string> text = dav_server_config_text();
  if (!text) return fail(text.error());
  return write_file_atomic(dav_config_path(), *text, 0600, true);
}

boost::asio::awaitable<Result<void>> load_dav_config_at_start() {
  const std::filesystem::path path = dav_config_path();
  struct stat st{};
  // A file that cannot be found is a normal first start: the result is success and the current
  // settings stay in force.
  if (::stat(path.c_str(), &st) != 0) co_return Result<void>{};
  auto read = [path] { return read_file(path); };
  Result<std::string> text = co_await spawn_blocking(std::move(read));
  if (!text) co_return fail(text.error());
  Result<DavServerConfig> config = load_dav_server_config(*text);
  if (!config) co_return fail(config.error());
  // Both parses are finished before the first setting is applied, so a file that fails either one
  // changes nothing.
  Result<bool> infinite_depth = load_dav_propfind_infinite_depth(*text);
  if (!infinite_depth) co_return fail(infinite_depth.error());
  apply_dav_server_config(*config);
  set_dav_propfind_infinite_depth(*infinite_depth);
  bool rehashed = false;
  for (DavUser& u : config->dav_users) {
    // An entry already in hash form is kept as it is, because hashing it again would make the real
    // password fail.
    if (!is_hashed_dav_password(u.password)) {
      u.password = hash_dav_password(u.password);
      rehashed = true;
    }
    // The name is copied out first, since `u` is moved away in the same call that needs it as the
    // key.
    std::string name = u.username;
    DAV_USERS().insert(std::move(name), std::move(u));
  }
  // Clear passwords leave the file at once; a file of another mode becomes private too.
  if (rehashed || (st.st_mode & 077) != 0) {
    // Reached for a file of mode 0644 as well, since 0644 & 077 is 044 and not zero. A failed
    // rewrite is only logged: the users are already loaded with hashed passwords, and the next
    // start meets the same condition and tries again.
    if (Result<void> saved = co_await save_dav_server_config(); !saved) {
      QV_LOG_ERROR(kTarget, "rewriting {} failed: {}", path.string(), saved.error().message());
    }
  }
  co_return Result<void>{};
}

}  // namespace qv
