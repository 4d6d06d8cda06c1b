/*
 * Exercises the token store against real files in a temporary directory and a database pool built
 * beside them. A shared fixture owns the directory, the pool and a settable clock, and opening a
 * second store over them plays the part of a restart. The tests go from loading and saving files,
 * through validation, labels, root paths and read-only credentials, to importing the older binary
 * files. Within a test the order matters, because later checks depend on tokens, clock steps and
 * file contents left by earlier ones. Binary input is put together byte by byte with a small
 * writer, so the expected layout can be read from its helpers.
 */
#include "grpc/token_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "store/user_data_db.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

using namespace std::chrono;
using qv::test::TempDir;

struct Fixture {
  // Members are destroyed in reverse order, so the pool goes before the directory object it was
  // built in.
  TempDir dir;
  std::shared_ptr<sqlite::Pool> pool;
  // A fixed start keeps expiry checks independent of the real date; tests move this field to let
  // time pass.
  TimePoint now = TimePoint(seconds(1'800'000'000));

  Fixture() { pool = *build_user_data_db_pool(dir.path()); }
  // Each call builds another store over the same directory and pool, which is how the tests
  // imitate a restart. Stores opened earlier keep their own state in memory.
  std::shared_ptr<TokenStore> open() {
    // The callback captures the fixture and reads now at each call, so changing now also affects
    // stores that are already open. The fixture therefore has to outlive every use of them.
    auto s = TokenStore::init(dir.path(), pool, [this] { return now; });
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return *s;
  }
  std::filesystem::path file(const char* name) const { return dir.path() / name; }
  // An unreadable file yields the text <missing>, which makes a comparison fail with a visible
  // reason.
  std::string read(const char* name) const { return read_file(file(name)).value_or("<missing>"); }
  int mode(const char* name) const {
    // Zeroed first, so a failed stat gives mode 0 and cannot pass for 0600.
    struct stat st{};
    ::stat(file(name).c_str(), &st);
    return static_cast<int>(st.st_mode & 0777);
  }
};

// Writes a JSON object from the store's own flag table, so a flag added there shows up here too.
// Only allow_read is true. Naming a flag in skip leaves that one out, which gives the incomplete
// object the strict loader must refuse.
std::string perms_json(std::string_view skip = {}) {
  std::string out = "{";
  bool first = true;
  for (const TokenFlagInfo& f : token_flags()) {
    if (f.name == skip) continue;
    // The comma depends on what has been written, not on the index, so skipping the first flag
    // leaves no stray comma.
    if (!first) out += ",";
    first = false;
    out += fmt::format("\"{}\":{}", f.name, f.name == "allow_read" ? "true" : "false");
  }
  return out + "}";
}

TEST(TokenStoreFiles, FreshDirectoryMakesOnlyAPrivateDeviceToken) {
  Fixture f;
  auto store = f.open();
  EXPECT_EQ(store->device_token().size(), 36U);
  EXPECT_EQ(f.read(DEVICE_TOKEN_FILE_NAME), store->device_token());
  EXPECT_EQ(f.mode(DEVICE_TOKEN_FILE_NAME), 0600);
  // Without any API token no file is made; it first appears when something is saved.
  EXPECT_FALSE(std::filesystem::exists(f.file(API_TOKENS_FILE_NAME)));
  EXPECT_TRUE(store->api_tokens().empty());
  // The same device token on the next start; an empty file gets a new one.
  EXPECT_EQ(f.open()->device_token(), store->device_token());
  // Empties the file behind the open store, which still holds the old token in memory and so can
  // serve as the comparison below.
  ASSERT_TRUE(write_file_atomic(f.file(DEVICE_TOKEN_FILE_NAME), ""));
  auto again = f.open();
  EXPECT_EQ(again->device_token().size(), 36U);
  EXPECT_NE(again->device_token(), store->device_token());
}

TEST(TokenStoreFiles, ApiTokenFileLoadsStrictly) {
  // The loaded count is 0 or 1, because a file is taken whole or not at all: one bad entry means
  // no tokens.
  struct Case {
    const char* name;
    std::string content;
    std::size_t loaded;
  };
  // Closes the entry object only; each case adds the last brace of the outer object itself.
  const std::string entry_tail = ",\"friendly_name\":\"n\"}";
  // The first row omits the expiry and both log switches, which may be absent. A missing
  // permission flag or a repeated key rejects the file, so neither a default nor the last value
  // quietly wins.
  const std::vector<Case> cases{
      {"optional keys absent", "{\"t1\":{\"root_dir\":\"/A\",\"permissions\":" + perms_json() + entry_tail + "}", 1},
      {"one flag missing", "{\"t1\":{\"root_dir\":\"/A\",\"permissions\":" + perms_json("allow_list") + entry_tail + "}", 0},
      {"key twice", "{\"t1\":{\"root_dir\":\"/A\",\"root_dir\":\"/B\",\"permissions\":" + perms_json() + entry_tail + "}", 0},
      {"not json", "{", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(write_file_atomic(f.file(API_TOKENS_FILE_NAME), c.content));
    auto store = f.open();
    // An assertion that stops the test, since the token is dereferenced below when one is
    // expected.
    ASSERT_EQ(store->api_tokens().size(), c.loaded);
    EXPECT_EQ(f.read(API_TOKENS_FILE_NAME), c.content);  // a rejected file is left as it was
    if (c.loaded) {
      const TokenData d = *store->api_token("t1");
      // Absent keys come out as no expiry and both switches off.
      EXPECT_FALSE(d.expires_in);
      EXPECT_FALSE(d.enable_grpc_log);
      EXPECT_FALSE(d.enable_stream_file_log);
      EXPECT_TRUE(d.permissions.allow_read);
      EXPECT_FALSE(d.permissions.allow_list);
    }
  }
}

TEST(TokenStoreFiles, SavedFileReadsBackAndIsPrivate) {
  Fixture f;
  auto store = f.open();
  // The odd 5 nanoseconds show that the part below a second survives the round trip, which the
  // equality check further down would otherwise miss.
  TokenData d{TimePoint(seconds(2'000'000'000) + nanoseconds(5)), "/Movies", TokenPerms::all(), "tv", true, false};
  store->put_api_token("abc", d);
  // Puts a file with mode 0644 in the way, so the check for 0600 proves that saving narrows an
  // existing file and not just a new one.
  ASSERT_TRUE(write_file_atomic(f.file(API_TOKENS_FILE_NAME), "{}", 0644));
  store->save_api_tokens();
  EXPECT_EQ(f.mode(API_TOKENS_FILE_NAME), 0600);
  // Pins the layout as text: two spaces per level, and the expiry as a nested object at the head
  // of the entry.
  EXPECT_NE(f.read(API_TOKENS_FILE_NAME).find("\n  \"abc\": {\n    \"expires_in\": {\n      \"secs_since_epoch\": 2000000000"),
            std::string::npos);
  EXPECT_EQ(*f.open()->api_token("abc"), d);
  // An expiry before 1970 cannot be written: the file keeps its last good content.
  const std::string before = f.read(API_TOKENS_FILE_NAME);
  // Five seconds before the epoch. The entry is accepted in memory, and it is the save that has to
  // give up without touching the file.
  store->put_api_token("old", TokenData{TimePoint(seconds(-5)), "/", {}, "x", false, false});
  store->save_api_tokens();
  EXPECT_EQ(f.read(API_TOKENS_FILE_NAME), before);
}

TEST(TokenStoreValidation, ExpiryAndRemoval) {
  Fixture f;
  auto store = f.open();
  const auto [login, login_expiry] = store->store_admin_token();
  EXPECT_EQ(login_expiry, f.now + seconds(ADMIN_TOKEN_LIFETIME_SECS));
  store->put_api_token("live", TokenData{std::nullopt, "/", {}, "a", false, false});
  // Valid for one second more; the clock later moves by two, which puts it one second past its
  // expiry.
  store->put_api_token("soon", TokenData{f.now + seconds(1), "/", {}, "b", false, false});
  // Gets both entries onto disk, so that the later absence of soon from the file means it was
  // removed and not that it was never written.
  store->save_api_tokens();

  EXPECT_TRUE(store->validate_auth_token(store->device_token()));
  EXPECT_TRUE(store->validate_auth_token(login));
  EXPECT_TRUE(store->validate_auth_token("live"));
  EXPECT_TRUE(store->validate_auth_token("soon"));
  EXPECT_FALSE(store->validate_auth_token(""));
  // One trailing space is enough to be refused: the token is compared exactly, without trimming.
  EXPECT_FALSE(store->validate_auth_token(store->device_token() + " "));

  f.now += seconds(2);
  // The read-only check refuses it and leaves it in place; validation drops it.
  EXPECT_FALSE(store->is_usable_now("soon"));
  EXPECT_TRUE(store->api_token("soon"));
  EXPECT_TRUE(store->is_usable_now("live"));
  // Unlike is_usable_now, this call changes state: it removes the expired entry from memory and
  // rewrites the file, as the next two checks show. Swapping the order of the two calls would make
  // the checks above fail.
  EXPECT_FALSE(store->validate_auth_token("soon"));
  EXPECT_FALSE(store->api_token("soon"));
  EXPECT_EQ(f.read(API_TOKENS_FILE_NAME).find("soon"), std::string::npos);
  EXPECT_FALSE(store->validate_auth_token("soon"));

  // Login tokens survive a restart through the table; logout removes them there too.
  EXPECT_TRUE(f.open()->is_admin_token(login));
  store->remove_admin_token(login);
  EXPECT_FALSE(store->validate_auth_token(login));
  EXPECT_FALSE(f.open()->is_admin_token(login));

  // Removing an unknown token still rewrites the file.
  std::filesystem::remove(f.file(API_TOKENS_FILE_NAME));
  store->remove_admin_token("nothing");
  EXPECT_TRUE(std::filesystem::exists(f.file(API_TOKENS_FILE_NAME)));

  store->store_admin_token();
  // Despite its name this clears the API tokens as well: live was still there, and afterwards the
  // list is empty and the file holds an empty object. The device token stays valid.
  store->delete_all_admin_tokens();
  EXPECT_TRUE(store->api_tokens().empty());
  EXPECT_EQ(f.read(API_TOKENS_FILE_NAME), "{}");
  EXPECT_TRUE(store->validate_auth_token(store->device_token()));
}

TEST(TokenStoreValidation, LabelsAndRecords) {
  Fixture f;
  auto store = f.open();
  const auto [login, expiry] = store->store_admin_token();
  store->put_api_token("api", TokenData{std::nullopt, "/Cloud A", {}, "phone", true, false});
  // For each token, label is what token_label gives and name the friendly name of the resolved
  // record. They differ for the device token, labelled device but resolved as admin.
  struct Case {
    std::string token;
    const char* label;
    bool full;
    bool grpc_log;
    const char* name;
  };
  const std::vector<Case> cases{
      {store->device_token(), "device", true, false, "admin"},
      {login, "admin", true, false, "admin"},
      {"api", "phone", false, true, "phone"},
      {"other", "unauthorized", false, false, "unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(store->token_label(c.token), c.label);
    EXPECT_EQ(store->is_full_access_token(c.token), c.full);
    EXPECT_EQ(store->token_grpc_log_enabled(c.token), c.grpc_log);
    EXPECT_EQ(resolve_token_data(*store, c.token).friendly_name, c.name);
  }
  // A login token's record carries the expiry handed out when it was stored.
  EXPECT_EQ(resolve_token_data(*store, login).expires_in, expiry);
  // An unknown token still resolves to a record, one that grants nothing, so callers get no error
  // to handle.
  EXPECT_EQ(resolve_token_data(*store, "other").permissions, TokenPerms{});
  EXPECT_EQ(resolve_token_data(*store, store->device_token()).permissions, TokenPerms::all());
}

TEST(TokenRootJoin, MapsUnderTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* joined;
  };
  // Backslashes count as separators, repeated and trailing slashes vanish, and the result starts
  // with one slash even if the root has none. Dot segments are resolved below the root: for
  // a/../../b, a is entered and left, the second .. has nothing left to remove, and b lands at
  // /Cloud A/b.
  const Case cases[] = {
      {"/Cloud A", "", "/Cloud A"},          {"/Cloud A", "/", "/Cloud A"},
      {"/Cloud A", "Docs", "/Cloud A/Docs"}, {"/Cloud A", "//Other", "/Cloud A/Other"},
      {"/Cloud A", "\\x", "/Cloud A/x"},     {"Cloud A", "Docs", "/Cloud A/Docs"},
      {"/Cloud A", "a\\b//c/", "/Cloud A/a/b/c"},
      {"/Cloud A/", "Docs", "/Cloud A/Docs"}, {"/", "Docs/a", "/Docs/a"},
      {"/", "", "/"},
      // A client path cannot climb out of the root.
      {"/Cloud A", "..", "/Cloud A"},         {"/Cloud A", "../Other", "/Cloud A/Other"},
      {"/Cloud A", "a/../../b", "/Cloud A/b"}, {"/Cloud A", "a/./b/..", "/Cloud A/a"},
  };
  for (const Case& c : cases) {
    // Any record would do as a base, since the cases vary only the root.
    TokenData d = unauthorized_token_data();
    d.root_dir = c.root;
    EXPECT_EQ(token_root_join(d, c.path), c.joined) << c.root << " + " << c.path;
  }
  Fixture f;
  auto store = f.open();
  store->put_api_token("t", TokenData{std::nullopt, "Cloud A", {}, "n", false, false});
  // Here the root keeps its stored spelling: no leading slash is added, whereas token_root_join
  // turns the same root into /Cloud A.
  EXPECT_EQ(stream_path_in_token_root(*store, "t", "Docs"), "Cloud A/Docs");
}

TEST(TokenRootJoin, RootContains) {
  struct Case {
    const char* outer;
    const char* inner;
    bool inside;
  };
  // Both sides are normalised, then compared by whole components with case respected. So /AB is
  // not inside /A, /A/../B counts as /B, and an empty path means the top on either side: it
  // contains everything as outer and is outside /A as inner.
  const Case cases[] = {
      {"/", "/", true},           {"/", "/A/b", true},         {"", "/A", true},
      {"/A", "/A", true},         {"/A", "/A/", true},         {"/A/", "/A/b", true},
      {"A", "/A\\b", true},       {"/A", "/A/b/../c", true},   {"/A", "/AB", false},
      {"/A", "/", false},         {"/A", "", false},           {"/A", "/B", false},
      {"/A", "/A/../B", false},   {"/A/b", "/A", false},       {"/A", "/a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(root_contains(c.outer, c.inner), c.inside) << c.outer << " ? " << c.inner;

  // perms_within asks whether each flag set on the left is also set on the right; equal sets pass
  // and the empty set fits in any.
  TokenPerms small;
  small.allow_read = true;
  TokenPerms big = small;
  big.allow_write = true;
  EXPECT_TRUE(perms_within(small, big));
  EXPECT_TRUE(perms_within(TokenPerms{}, small));
  EXPECT_FALSE(perms_within(big, small));
  EXPECT_TRUE(perms_within(TokenPerms::all(), TokenPerms::all()));
}

// The read-only credential of a token: one per token, never a token itself, found again after
// a restart, gone with its token.
TEST(TokenStoreReadCredential, MadeFromATokenAndBoundToIt) {
  Fixture f;
  auto store = f.open();
  const std::string device = store->device_token();
  const auto [login, login_expiry] = store->store_admin_token();
  // Expires after 60 seconds; the jump of 61 near the end takes it just past that.
  store->put_api_token("api", TokenData{f.now + seconds(60), "/A", {}, "n", false, false});

  const std::string for_device = store->read_credential(device);
  const std::string for_login = store->read_credential(login);
  const std::string for_api = store->read_credential("api");
  EXPECT_EQ(store->read_credential(device), for_device);
  // The 3 characters of ro_ plus 64 more. The near misses further down copy this length or prefix,
  // so shape alone must not be enough.
  EXPECT_EQ(for_device.size(), 67U);
  EXPECT_TRUE(for_device.starts_with("ro_"));
  for (const std::string& c : {for_device, for_login, for_api}) {
    // No gRPC call and no token lookup accepts it.
    EXPECT_FALSE(store->validate_auth_token(c));
    EXPECT_FALSE(store->is_usable_now(c));
    EXPECT_FALSE(store->find_token_data(c));
    // The credential must not carry the device token in its text, as it could then be cut out and
    // used for full access.
    EXPECT_EQ(c.find(device), std::string::npos);
  }
  EXPECT_NE(for_device, for_login);
  EXPECT_NE(for_login, for_api);
  EXPECT_EQ(store->read_credential_source(for_device), device);
  EXPECT_EQ(store->read_credential_source(for_login), login);
  EXPECT_EQ(store->read_credential_source(for_api), "api");

  // Anything else is nobody's credential, a token included.
  for (const std::string& other : {device, std::string("api"), std::string(""), std::string(67, 'a'),
                                   "ro_" + std::string(64, '0'), for_api.substr(0, 66) + "g"})
    EXPECT_FALSE(store->read_credential_source(other)) << other;

  // After a restart the same credentials name the same tokens.
  store->save_api_tokens();
  // The save before this is needed for the api token, which was put in memory only; without it the
  // new store would not know the credential's source.
  auto again = f.open();
  EXPECT_EQ(again->read_credential_source(for_device), device);
  EXPECT_EQ(again->read_credential_source(for_login), login);
  EXPECT_EQ(again->read_credential_source(for_api), "api");

  // A removed or expired token takes its credential with it.
  again->remove_admin_token(login);
  EXPECT_FALSE(again->read_credential_source(for_login));
  f.now += seconds(61);
  EXPECT_FALSE(again->read_credential_source(for_api));
  EXPECT_EQ(again->read_credential_source(for_device), device);
}

// ---- legacy forms ---------------------------------------------------------------------------

struct Bytes {
  std::vector<std::uint8_t> b;
  Bytes& u64(std::uint64_t v) {
    // Shifting by 8 * i emits the lowest byte first: 258 becomes 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& byte(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // The text /R becomes the length 2 in eight bytes, then two characters, with no terminator.
  Bytes& text(std::string_view s) {
    u64(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The length lets a reader step over a record it cannot decode.
  Bytes& blob(const Bytes& o) {
    u64(o.b.size());
    b.insert(b.end(), o.b.begin(), o.b.end());
    return *this;
  }
  std::string str() const { return {b.begin(), b.end()}; }
};

// Builds one token record. Without switches it ends after the name, the shorter form. The flag17
// argument replaces one flag byte, so a value such as 2 makes an invalid boolean.
Bytes legacy_record(bool switches, std::uint8_t flag17 = 0) {
  Bytes r;
  // The byte 1 says an expiry follows: 100 seconds and 1,500,000,000 nanoseconds. The surplus
  // second has to carry, giving 101.5 seconds.
  r.byte(1).u64(100).u32(1'500'000'000).text("/R");
  // One byte for each of the 41 flags. Index 6 is read back as allow_read; index 16, the
  // seventeenth, takes the caller's value.
  for (int i = 0; i < 41; ++i) r.byte(i == 16 ? flag17 : (i == 6 ? 1 : 0));
  r.text("old");
  if (switches) r.byte(1).byte(0);
  return r;
}

// Two sections in a row: counted keys with their records, then keys with lists of strings. The
// second is filled with a dummy list because a file that ends after the first is refused.
Bytes legacy_db(const std::vector<std::pair<std::string, Bytes>>& entries) {
  Bytes db;
  db.u64(entries.size());
  for (const auto& [k, v] : entries) db.text(k).blob(v);
  db.u64(1).text("list").u64(1).text("item");
  return db;
}

TEST(TokenStoreLegacy, BinaryRecords) {
  auto d = decode_legacy_token_data(legacy_record(true).b, true);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d->expires_in, TimePoint(seconds(101) + milliseconds(500)));
  EXPECT_EQ(d->root_dir, "/R");
  EXPECT_TRUE(d->permissions.allow_read);
  EXPECT_EQ(d->friendly_name, "old");
  EXPECT_TRUE(d->enable_grpc_log);
  // The second argument says whether the two trailing switch bytes are expected; the short record
  // passes only when they are not.
  EXPECT_FALSE(decode_legacy_token_data(legacy_record(false).b, true));
  EXPECT_TRUE(decode_legacy_token_data(legacy_record(false).b, false));
  auto bad = decode_legacy_token_data(legacy_record(true, 2).b, true);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid boolean encoding"), std::string::npos);
  // The nanoseconds carry two seconds into a count already at its maximum, so decoding must report
  // failure and not wrap around.
  EXPECT_FALSE(decode_legacy_instant(Bytes().u64(std::numeric_limits<std::uint64_t>::max()).u32(2'000'000'000).b));
  EXPECT_FALSE(read_legacy_token_db(Bytes().u64(0).b));  // second section missing
}

TEST(TokenStoreLegacy, MigratesBothFilesOnce) {
  Fixture f;
  // L1 expires at 1,900,000,000, after the fixture's clock. The entry bad holds a single byte, too
  // short for an instant, and must be dropped without costing L1 its import.
  ASSERT_TRUE(write_file_atomic(f.file(LEGACY_ADMIN_TOKENS_FILE_NAME),
                                legacy_db({{"L1", Bytes().u64(1'900'000'000).u32(0)}, {"bad", Bytes().byte(1)}}).str()));
  ASSERT_TRUE(write_file_atomic(f.file(LEGACY_API_TOKENS_FILE_NAME),
                                legacy_db({{"A1", legacy_record(true)}, {"A2", legacy_record(false)}}).str()));
  auto store = f.open();
  EXPECT_TRUE(store->validate_auth_token("L1"));
  EXPECT_FALSE(store->is_admin_token("bad"));
  EXPECT_TRUE(std::filesystem::exists(f.file("token.db.migrated")));
  EXPECT_FALSE(std::filesystem::exists(f.file(LEGACY_API_TOKENS_FILE_NAME)));
  // Both records expired 101.5 seconds after the epoch, yet the lookup returns them, because
  // api_token does not test expiry. A2 has the short form and gets its log switch turned off.
  EXPECT_TRUE(store->api_token("A1")->enable_grpc_log);
  EXPECT_FALSE(store->api_token("A2")->enable_grpc_log);
  EXPECT_EQ(f.mode(API_TOKENS_FILE_NAME), 0600);

  // With rows in the table a new token.db is left alone.
  ASSERT_TRUE(write_file_atomic(f.file(LEGACY_ADMIN_TOKENS_FILE_NAME),
                                legacy_db({{"L2", Bytes().u64(1'900'000'000).u32(0)}}).str()));
  // L1 is still found because it now comes from the table, while L2 exists only in the file that
  // was not imported.
  auto again = f.open();
  EXPECT_FALSE(again->is_admin_token("L2"));
  EXPECT_TRUE(again->is_admin_token("L1"));
  EXPECT_TRUE(std::filesystem::exists(f.file(LEGACY_ADMIN_TOKENS_FILE_NAME)));
}

}  // namespace
}  // namespace qv::grpc
