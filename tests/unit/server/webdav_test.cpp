/*
 * Checks the pieces around the WebDAV engine one at a time: the settings file, password hashes,
 * the login decision, the guard in front of the engine, path and If header parsing, and the lock,
 * property and XML helpers. Settings and users are process-wide, so the two fixtures that touch
 * them reset them before and after each test. The settings tests go through a real file in a
 * temporary data folder. The login tests hand a header and the account straight to the decision
 * function, and one of them sends requests through the guard.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs_util.h"
#include "core/globalvars.h"
#include "crypt/base64.h"
#include "server/webdav/dav_config.h"
#include "server/webdav/dav_engine.h"
#include "server/webdav/dav_guard.h"
#include "server/webdav/dav_xml.h"
#include "support/test_support.h"

namespace qv::dav {
namespace {

using test::run_sync;
using test::TempDir;

// A file-property store in the folder, its tables made.
std::unique_ptr<FilePropertiesManager> open_store(const std::filesystem::path& dir) {
  FilePropertiesOptions options;
  options.data_dir = dir;
  auto created = FilePropertiesManager::create(std::move(options));
  // A failure becomes a null pointer, which callers must check with ASSERT_TRUE before they use
  // the store.
  if (!created) return nullptr;
  (*created)->init_sqlite();
  return std::move(*created);
}

// The switches and users are process-wide: every test starts from the built-in values.
void reset_dav_state() {
  apply_dav_server_config(DavServerConfig{});
  // The loop walks a snapshot, so removing users does not disturb the container being iterated.
  for (const auto& [name, user] : DAV_USERS().snapshot()) DAV_USERS().remove(name);
}

class DavConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The former data folder is remembered before it is redirected, because later tests in the
    // same process rely on it.
    saved_ = data_dir().string();
    set_data_dir(dir_.path().string());
    reset_dav_state();
  }
  void TearDown() override {
    reset_dav_state();
    set_data_dir(saved_);
  }
  TempDir dir_;
  std::string saved_;
};

TEST_F(DavConfig, ReadingAcceptsMissingSwitchesButNotMissingRequiredKeys) {
  const std::string user = R"({"username":"u","password":"p","read_only":true,"root_path":"/c","is_guest":false,"is_enabled":true})";
  struct Case {
    std::string text;
    bool loads;
  };
  // Only "enabled" and "dav_users" are required at the top, but a user entry needs all its keys:
  // the fifth row lacks is_guest and is refused. An unknown key is ignored, while a repeated key,
  // a text in place of a boolean or a file that breaks off is an error.
  const std::vector<Case> cases = {
      {R"({"enabled":false,"dav_users":[]})", true},
      {R"({"enabled":true,"dav_users":[)" + user + "]}", true},
      {R"({"dav_users":[]})", false},
      {R"({"enabled":true})", false},
      {R"({"enabled":true,"dav_users":[{"username":"u","password":"p","read_only":true,"root_path":"/","is_enabled":true}]})", false},
      {R"({"enabled":true,"enabled":false,"dav_users":[]})", false},
      {R"({"enabled":"yes","dav_users":[]})", false},
      {R"({"enabled":true,"dav_users":[],"other":1})", true},
      {R"({"enabled":true,"dav_users":[{"username":"x","password":"secret-in-file")", false},
  };
  for (const Case& c : cases) {
    Result<DavServerConfig> r = load_dav_server_config(c.text);
    EXPECT_EQ(r.has_value(), c.loads) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidJsonString);
      // The file can hold clear passwords, so the error message must not quote it. The last row
      // contains the text looked for here.
      EXPECT_EQ(r.error().message().find("secret-in-file"), std::string::npos);
    }
  }
  Result<DavServerConfig> only = load_dav_server_config(R"({"enabled":false,"dav_users":[]})");
  ASSERT_TRUE(only);
  // Switches missing from the file take the values of a default DavServerConfig, so only enabled
  // differs.
  DavServerConfig want;
  want.enabled = false;
  EXPECT_EQ(*only, want);
}

TEST_F(DavConfig, SavingWritesEveryKeyInOrderPrivatelyAndReadsBack) {
  ASSERT_TRUE(run_sync(save_dav_server_config()));
  const std::string empty = read_file(dav_config_path()).value();
  // Either placement of the closing brace is accepted, but the file must not end in a newline.
  EXPECT_TRUE(empty.ends_with("\"dav_users\": []\n}") || empty.ends_with("\"dav_users\": []}")) << empty;
  EXPECT_NE(empty.back(), '\n');

  // This is the switch that is read back below as anonymous_access_enabled, and the next call sets
  // anonymous_root_path.
  set_dav_config_flag_c(true);
  set_dav_config_root_a("/Cloud/pub");
  // The password holds a quote, a backslash and a newline. What is stored is its hash, and the
  // clear text must still verify after the round trip.
  DAV_USERS().insert("q", DavUser{"q", hash_dav_password("a\"b\\c\n"), true, "/Cloud", false, true});
  ASSERT_TRUE(run_sync(save_dav_server_config()));
  struct stat st{};
  ASSERT_EQ(::stat(dav_config_path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions. Only the owner may read or write
  // the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_file(dav_config_path()).value();
  // ordered_json keeps the keys in file order. The plain json type would sort them and hide a
  // wrong order.
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "quorvalent_account_enabled", "quorvalent_account_root_path",
                                            "quorvalent_account_read_only", "anonymous_access_enabled",
                                            "anonymous_root_path", "anonymous_read_only", "enable_access_log",
                                            "dav_users"}));
  Result<DavServerConfig> back = load_dav_server_config(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->anonymous_access_enabled);
  EXPECT_EQ(back->anonymous_root_path, "/Cloud/pub");
  ASSERT_EQ(back->dav_users.size(), 1u);
  EXPECT_TRUE(verify_dav_password(back->dav_users[0].password, "a\"b\\c\n"));
}

TEST_F(DavConfig, StartUpHashesClearPasswordsAndRewritesTheFile) {
  // The file starts out readable by others and has clear passwords and the same user name twice.
  // The later entry wins, so root "/B" and the password "second" are expected.
  ASSERT_TRUE(write_file_atomic(dav_config_path(), R"({"enabled":true,"dav_users":[
    {"username":"a","password":"first","read_only":false,"root_path":"/","is_guest":false,"is_enabled":true},
    {"username":"a","password":"second","read_only":true,"root_path":"/B","is_guest":false,"is_enabled":true}]})",
                                0644));
  ASSERT_TRUE(run_sync(load_dav_config_at_start()));
  std::optional<DavUser> a = DAV_USERS().get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->root_path, "/B");
  EXPECT_TRUE(verify_dav_password(a->password, "second"));
  const std::string text = read_file(dav_config_path()).value();
  // Loading wrote the file again with the hash in place of the clear text, and the check below
  // shows that its mode went from 0644 to 0600.
  EXPECT_EQ(text.find("second"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(dav_config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DavConfig, InfiniteDepthPropfindIsOffUnlessTheFileSwitchesItOn) {
  struct Case {
    std::string text;
    std::optional<bool> value;  // none: refused
  };
  const std::vector<Case> cases = {
      {R"({"enabled":true,"dav_users":[]})", false},
      {R"({"enabled":true,"dav_users":[],"propfind_infinite_depth":true})", true},
      {R"({"enabled":true,"dav_users":[],"propfind_infinite_depth":false})", false},
      {R"({"enabled":true,"dav_users":[],"propfind_infinite_depth":"yes"})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each row starts with the switch off, so a true left by the row before cannot pass for a
    // value read from the file.
    set_dav_propfind_infinite_depth(false);
    ASSERT_TRUE(write_file_atomic(dav_config_path(), c.text, 0600));
    Result<void> loaded = run_sync(load_dav_config_at_start());
    ASSERT_EQ(loaded.has_value(), c.value.has_value()) << c.text;
    // For a refused file there is no value to compare, and c.value must not be dereferenced.
    if (!c.value) continue;
    EXPECT_EQ(dav_propfind_infinite_depth(), *c.value) << c.text;
    // A save keeps the switch.
    ASSERT_TRUE(run_sync(save_dav_server_config()));
    // Reads the switch from the saved text itself rather than from the process, so a save that
    // lost a true value would be noticed.
    EXPECT_EQ(load_dav_propfind_infinite_depth(read_file(dav_config_path()).value()).value(), *c.value);
  }
  set_dav_propfind_infinite_depth(false);
}

TEST_F(DavConfig, StartUpWithoutAFileKeepsTheBuiltInValues) {
  // A missing file is not an error, and starting up does not create one either.
  ASSERT_TRUE(run_sync(load_dav_config_at_start()));
  EXPECT_TRUE(dav_enabled());
  EXPECT_FALSE(dav_anonymous_enabled());
  EXPECT_TRUE(DAV_USERS().empty());
  EXPECT_FALSE(std::filesystem::exists(dav_config_path()));
}

TEST(DavPassword, HashesVerifyOnlyTheirOwnPassword) {
  // Each hash gets a fresh salt, so equal passwords give different texts. Hashes must be compared
  // through verify_dav_password(), not with ==.
  const std::string h = hash_dav_password("pw");
  EXPECT_NE(h, hash_dav_password("pw"));  // salted
  EXPECT_TRUE(is_hashed_dav_password(h));
  EXPECT_TRUE(verify_dav_password(h, "pw"));
  for (std::string_view wrong : {"", "pW", "pw ", "p"}) EXPECT_FALSE(verify_dav_password(h, wrong)) << wrong;
  // A stored clear text "pw" does not verify even against "pw": only a well-formed hash can match.
  // The last two have the right prefix, but one has an iteration count that is no number and the
  // other has nothing for salt and hash.
  for (std::string_view stored : {"pw", "", "pbkdf2-sha256$x$AA==$AA==", "pbkdf2-sha256$10$$"}) {
    EXPECT_FALSE(is_hashed_dav_password(stored)) << stored;
    EXPECT_FALSE(verify_dav_password(stored, "pw")) << stored;
  }
}

// The scheme is passed with its trailing spaces, so a test can vary them or leave them out.
std::string basic(std::string_view scheme, std::string_view pair) { return std::string(scheme) + base64_encode(pair); }

TEST(DavBasicAuth, OnlyUsableBasicHeadersGiveCredentials) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The scheme is matched without regard to case and may be followed by several spaces, but needs
  // at least one. The pair is split at the first colon, so "u:a:b:c" gives the password "a:b:c".
  // An empty user name still parses; refusing it is left to the login decision. Bytes that are not
  // UTF-8 are refused here.
  const std::vector<Case> cases = {
      {basic("Basic ", "u:p"), std::pair{"u", "p"}},
      {basic("basic ", "u:p"), std::pair{"u", "p"}},
      {basic("BASIC    ", "u:a:b:c"), std::pair{"u", "a:b:c"}},
      {basic("Basic ", ":p"), std::pair{"", "p"}},
      {basic("Basic", "u:p"), std::nullopt},
      {basic("Bearer ", "u:p"), std::nullopt},
      {basic("Basic ", "no colon"), std::nullopt},
      {basic("Basic ", "\xff\xfe:p"), std::nullopt},
      {"Basic !!!", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_basic_authorization(c.header);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(std::pair(got->user, got->password), *c.want) << c.header;
    }
  }
}

class DavLogin : public ::testing::Test {
 protected:
  void SetUp() override { reset_dav_state(); }
  void TearDown() override { reset_dav_state(); }
  // The root defaults to "/U" so that a login from the table can be told from the account and from
  // anonymous, which both get "/".
  static void user(std::string name, std::string password, bool guest, bool enabled, std::string root = "/U") {
    DAV_USERS().insert(name, DavUser{name, hash_dav_password(password), true, root, guest, enabled});
  }
};

TEST_F(DavLogin, ChecksRunInOrderAnonymousAccountThenUsers) {
  user("alice", "pw", false, true);
  user("off", "pw", false, false);
  user("guest", "pw", true, true);
  user("anonymous", "pw", false, true);
  // Has the same name and password as the account but another root. Getting "/" rather than "/Bob"
  // shows that the account was checked first.
  user("bob", "account pw", false, true, "/Bob");
  const std::optional<std::string> account = "Bob@example.com", account_pw = "account pw";
  struct Case {
    std::string pair;
    bool anonymous_on;
    std::optional<std::string> root;  // none: refused
    std::string refusal;
  };
  // Table names are case-sensitive, while the anonymous name and the account name are not. The
  // account is matched by the part before the @, so another domain works too. A guest needs no
  // password. The name anonymous is decided by its switch alone, so a table user of that name
  // cannot log in while it is off, even with the right password.
  const std::vector<Case> cases = {
      {"alice:pw", false, "/U", ""},
      {"alice:wrong", false, std::nullopt, "Invalid credentials"},
      {"Alice:pw", false, std::nullopt, "Invalid credentials"},
      {"off:pw", false, std::nullopt, "Invalid credentials"},
      {"guest:", false, "/U", ""},
      {"guest:anything", false, "/U", ""},
      {"ANONYMOUS:x", true, "/", ""},
      {"anonymous:pw", false, std::nullopt, "Anonymous access disabled"},
      {":pw", false, std::nullopt, "Authentication required"},
      {"bob:account pw", false, "/", ""},               // the account wins over the table
      {"BOB@other.org:account pw", false, "/", ""},
      {"bob@example.com:account pw", false, "/", ""},
      {"bob:pw", false, std::nullopt, "Invalid credentials"},
  };
  for (const Case& c : cases) {
    set_dav_config_flag_c(c.anonymous_on);
    const std::string header = basic("Basic ", c.pair);
    LoginDecision d = decide_dav_login(header, account, account_pw);
    ASSERT_EQ(d.login.has_value(), c.root.has_value()) << c.pair;
    if (d.login) {
      EXPECT_EQ(d.login->root, *c.root) << c.pair;
    } else {
      EXPECT_EQ(d.refusal, c.refusal) << c.pair;
    }
  }
  EXPECT_EQ(decide_dav_login(std::nullopt, account, account_pw).refusal, "Authentication required");
  // With this switch off the account is no longer accepted, and the full address is not in the
  // table either, so nothing is left to match.
  set_dav_config_flag_e(false);
  EXPECT_FALSE(decide_dav_login(basic("Basic ", "bob@example.com:account pw"), account, account_pw).login);
}

TEST_F(DavLogin, EveryRefusedUserNameCostsOnePasswordHash) {
  user("alice", "pw", false, true);
  user("off", "pw", false, false);
  user("guest", "pw", true, true);
  struct Case {
    std::string pair;
    bool accepted;
    std::uint64_t hashes;
  };
  // Unknown, disabled and wrong-password logins each cost one hash, so the time of a refusal does
  // not tell whether the name exists. The order of the rows matters: the first "alice:pw" does the
  // hashing and the second is answered from the cache.
  const std::vector<Case> cases = {
      {"nobody:pw", false, 1},
      {"Alice:pw", false, 1},
      {"off:pw", false, 1},
      {"alice:wrong", false, 1},
      {"alice:pw", true, 1},
      {"alice:pw", true, 0},  // verified before: the keyed cache answers
      {"guest:x", true, 0},
  };
  for (const Case& c : cases) {
    // Adding the users hashed passwords too, so only the difference across the one login is
    // compared.
    const std::uint64_t before = dav_password_hash_count();
    LoginDecision d = decide_dav_login(basic("Basic ", c.pair), std::nullopt, std::nullopt);
    EXPECT_EQ(d.login.has_value(), c.accepted) << c.pair;
    EXPECT_EQ(dav_password_hash_count() - before, c.hashes) << c.pair;
  }
}

TEST_F(DavLogin, EachLoginHasOneLockPrincipalWhateverTheSpelling) {
  user("alice", "pw", false, true);
  set_dav_config_flag_c(true);
  const std::optional<std::string> account = "Bob@example.com", account_pw = "account pw";
  struct Case {
    std::string pair;
    std::string principal;
  };
  const std::vector<Case> cases = {
      {"alice:pw", "user:alice"},
      {"bob:account pw", "account"},
      {"BOB@other.org:account pw", "account"},
      {"Anonymous:x", "anonymous"},
      {"anonymous:y", "anonymous"},
  };
  for (const Case& c : cases) {
    LoginDecision d = decide_dav_login(basic("Basic ", c.pair), account, account_pw);
    ASSERT_TRUE(d.login) << c.pair;
    EXPECT_EQ(dav_principal(*d.login), c.principal) << c.pair;
  }
}

TEST_F(DavLogin, TheGuardAnswersSwitchedOffAndUnauthenticatedRequestsItself) {
  VirtualFs fs;
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  // The handler is built once and the switch changes afterwards, so it must be read for each
  // request.
  http::Handler guard = build_dav_handler(fs, *store);
  struct Case {
    bool enabled;
    std::optional<std::string> authorization;
    int status;
    bool challenge;
  };
  // The switch is checked before the login: when it is off the answer is 503 without a challenge,
  // with or without a header. When it is on, each failed login gets 401 with WWW-Authenticate,
  // which makes clients ask for a password.
  const std::vector<Case> cases = {
      {false, basic("Basic ", "alice:pw"), 503, false},
      {false, std::nullopt, 503, false},
      {true, std::nullopt, 401, true},
      {true, basic("Basic ", "nobody:pw"), 401, true},
      {true, "Bearer token", 401, true},
  };
  for (const Case& c : cases) {
    set_dav_config_flag_a(c.enabled);
    http::Request request;
    request.method = "PROPFIND";
    request.path = "/dav/";
    if (c.authorization) request.headers.add("authorization", *c.authorization);
    http::Response response = run_sync(guard(request));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.get("www-authenticate").has_value(), c.challenge);
  }
}

// Only the names a PUT gives its body on the way are left out of listings, never a user's own.
TEST(DavPaths, OnlyPutSiblingNamesAreHiddenFromListings) {
  // A hidden name needs a leading dot, a name that is not empty, then ".put~" and digits only up
  // to the end. ".put~1" has no name in the middle and ".big.bin.put~1a" does not end in digits,
  // so both stay visible.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".big.bin.put~1", true}, {".a.put~12", true},   {".put~1", false},    {"big.bin.put~1", false},
      {".big.bin.put~", false}, {".big.bin.put~1a", false}, {".profile", false}, {"notes.txt", false},
  };
  for (const auto& [name, hidden] : cases) EXPECT_EQ(is_put_sibling(name), hidden) << name;
}

TEST(DavPaths, ComponentsThatCouldLeaveTheRootAreRefused) {
  struct Case {
    std::string encoded;
    std::optional<std::vector<std::string>> want;
  };
  using V = std::vector<std::string>;
  // Dot components are refused outright instead of being resolved, and the check sees the decoded
  // text, so %2e%2e fares like "..". An encoded slash or backslash is refused because it would add
  // a separator inside a component. Empty components are dropped, and "..." is an ordinary name.
  const std::vector<Case> cases = {
      {"", V{}},
      {"/", V{}},
      {"/a/b/", V{"a", "b"}},
      {"/a%20b/%C3%BC", V{"a b", "\xc3\xbc"}},
      {"/a//b", V{"a", "b"}},
      {"/..", std::nullopt},
      {"/a/../..", std::nullopt},
      {"/%2e%2e/x", std::nullopt},
      {"/%2E./x", std::nullopt},
      {"/.", std::nullopt},
      {"/a%2f..%2fb", std::nullopt},
      {"/a%5cb", std::nullopt},
      {"/a%00", std::nullopt},
      {"/%ff", std::nullopt},
      {"/%zz", std::nullopt},
      {"/...", V{"..."}},
  };
  for (const Case& c : cases) EXPECT_EQ(dav_path_components(c.encoded), c.want) << c.encoded;
  EXPECT_EQ(dav_fs_path(DavCredentials{"u", "/Cloud/sub", false, {}}, {"a", "b"}), "/Cloud/sub/a/b");
  // With the root "/" and no components the result is a single slash, not an empty path.
  EXPECT_EQ(dav_fs_path(DavCredentials{"u", "/", false, {}}, {}), "/");
}

TEST(DavIfHeader, ParsesListsTagsNotAndEtags) {
  // The resource tag in front applies to each list that follows it, so both lists report the same
  // resource.
  auto lists = parse_if_header(R"(<http://h/dav/a> (<opaquelocktoken:1> ["e1"]) (Not <DAV:no-lock>))");
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_EQ((*lists)[0].resource, "http://h/dav/a");
  EXPECT_EQ((*lists)[1].resource, "http://h/dav/a");
  ASSERT_EQ((*lists)[0].conditions.size(), 2u);
  EXPECT_FALSE((*lists)[0].conditions[0].is_etag);
  EXPECT_EQ((*lists)[0].conditions[0].value, "opaquelocktoken:1");
  EXPECT_TRUE((*lists)[0].conditions[1].is_etag);
  // An etag keeps its quotes, while a lock token loses its angle brackets.
  EXPECT_EQ((*lists)[0].conditions[1].value, "\"e1\"");
  EXPECT_TRUE((*lists)[1].conditions[0].negated);
  // These cover a header without lists, an empty list, unclosed brackets, a tag without a list, a
  // bare word and trailing text. One error refuses the whole header.
  for (std::string_view bad : {"", "()", "(<a>", "<x>", "(foo)", "(<a>) junk"}) EXPECT_FALSE(parse_if_header(bad)) << bad;
}

TEST(DavLocks, ExclusiveLocksConflictWithOverlappingLocks) {
  auto make = [](std::string token, std::string path, bool infinite, bool exclusive) {
    DavLock l;
    l.token = std::move(token);
    l.path = std::move(path);
    l.infinite = infinite;
    l.exclusive = exclusive;
    l.timeout = std::chrono::seconds(60);
    return l;
  };
  LockStore store;
  // The lock the rows are tested against: exclusive and of infinite depth on /c/dir.
  ASSERT_EQ(store.add(make("t1", "/c/dir", true, true)), LockStore::Added::Yes);
  struct Case {
    DavLock lock;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {make("t2", "/c/dir/file", false, true), false},   // below an infinite lock
      {make("t3", "/c/dir", false, false), false},       // the same resource
      {make("t4", "/c", true, false), false},            // an infinite lock above
      {make("t5", "/c", false, true), true},             // depth 0 above
      {make("t6", "/c/dirx", false, true), true},        // a sibling sharing a prefix
  };
  // Accepted locks stay in the store, so t5 and t6 are present in the counts below.
  for (const Case& c : cases) EXPECT_EQ(store.add(c.lock) == LockStore::Added::Yes, c.accepted) << c.lock.token;
  // Only t1 reaches this deep. t5 on /c has depth 0 and covers nothing beneath it.
  EXPECT_EQ(store.covering("/c/dir/a/b").size(), 1u);
  // The path itself is included: t5 on /c, t1 on /c/dir and t6 on /c/dirx.
  EXPECT_EQ(store.below("/c").size(), 3u);
  store.remove_below("/c/dir");
  EXPECT_TRUE(store.covering("/c/dir/a").empty());

  // Shared locks on the same path may coexist, but an exclusive one cannot join them.
  LockStore shared;
  EXPECT_EQ(shared.add(make("s1", "/f", false, false)), LockStore::Added::Yes);
  EXPECT_EQ(shared.add(make("s2", "/f", false, false)), LockStore::Added::Yes);
  EXPECT_EQ(shared.add(make("s3", "/f", false, true)), LockStore::Added::Conflict);
}

TEST(DavLocks, ARefreshAndTheCountBelongToTheLockPrincipal) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  LockStore store([&] { return now; });
  auto make = [](std::string token, std::string path, std::string principal) {
    DavLock l;
    l.token = std::move(token);
    l.path = std::move(path);
    l.principal = std::move(principal);
    l.timeout = std::chrono::seconds(10);
    return l;
  };
  // The second argument is the limit for each principal. The third lock of alice is refused
  // although /c is free, and bob then takes that same path.
  EXPECT_EQ(store.add(make("a1", "/a", "alice"), 2), LockStore::Added::Yes);
  EXPECT_EQ(store.add(make("a2", "/b", "alice"), 2), LockStore::Added::Yes);
  EXPECT_EQ(store.add(make("a3", "/c", "alice"), 2), LockStore::Added::TooMany);
  EXPECT_EQ(store.add(make("b1", "/c", "bob"), 2), LockStore::Added::Yes);
  // Knowing the token is not enough to refresh a lock; the principal has to match as well.
  EXPECT_FALSE(store.refresh("a1", "bob", std::chrono::seconds(100)));
  // The locks last 10 s. At 9 s a1 is extended by 100 s, so at 10 s it still holds while a2 has
  // expired. That leaves alice with one lock, and a third name fits under the limit of 2 again.
  now += std::chrono::seconds(9);
  ASSERT_TRUE(store.refresh("a1", "alice", std::chrono::seconds(100)));
  now += std::chrono::seconds(1);
  EXPECT_EQ(store.covering("/a").size(), 1u);  // refreshed
  EXPECT_TRUE(store.covering("/b").empty());   // expired
  EXPECT_EQ(store.add(make("a3", "/c2", "alice"), 2), LockStore::Added::Yes);
}

TEST(DavProperties, NamesKeepTheirNamespaceThroughTheStore) {
  TempDir dir;
  auto backing = open_store(dir.path());
  ASSERT_TRUE(backing);
  PropertyStore store(*backing);
  // The names are chosen to collide if the namespace were lost or badly joined: p occurs in two
  // namespaces, one name has none, and one namespace contains a closing brace.
  const PropertyStore::Props props = {{{"ns", "p"}, "<p xmlns=\"ns\">1</p>"},
                                      {{"", "bare"}, "<bare xmlns=\"\">2</bare>"},
                                      {{"urn:x}y", "q"}, "<q xmlns=\"urn:x}y\"/>"},
                                      {{"other", "p"}, "<p xmlns=\"other\">3</p>"}};
  std::vector<PropertyStore::Change> changes;
  for (const auto& [name, xml] : props) changes.push_back({name, xml});
  store.update("/a", changes);
  EXPECT_EQ(store.get("/a"), props);
  // A change without a value removes the property, so three of the four remain.
  store.update("/a", {{{"ns", "p"}, std::nullopt}});
  EXPECT_EQ(store.get("/a")->size(), 3u);
  EXPECT_FALSE(store.get("/b"));
  // Once persisted() resumes, a second store on the same database reads the change.
  EXPECT_TRUE(run_sync([&]() -> boost::asio::awaitable<bool> {
    co_await store.persisted();
    co_return true;
  }()));
  // The first store is still open here, so the second can find the data only in the database.
  auto reopened = open_store(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(PropertyStore(*reopened).get("/a"), store.get("/a"));
}

TEST(DavXml, NamespacesResolveAndSurviveReserialisation) {
  // The prefix z is declared on the root, but used inside val and again deeper within it.
  auto doc = parse_xml(R"(<D:propertyupdate xmlns:D="DAV:" xmlns:z="http://z/"><D:set><D:prop>
      <z:val><inner xmlns="http://in/">t&amp;x<z:deep a="1"/></inner></z:val></D:prop></D:set></D:propertyupdate>)");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->is("DAV:", "propertyupdate"));
  const XmlNode* val = doc->child("DAV:", "set")->child("DAV:", "prop")->child("http://z/", "val");
  ASSERT_TRUE(val);
  // Writes val on its own, without the root that declared z. The text parses again only if the
  // declaration is carried along.
  const std::string text = xml_text(*val);
  auto again = parse_xml(text);
  ASSERT_TRUE(again);
  const XmlNode* inner = again->child("http://in/", "inner");
  ASSERT_TRUE(inner);
  // The ampersand is decoded on reading and escaped again on writing; otherwise the second parse
  // would fail or give other text.
  EXPECT_EQ(inner->all_text(), "t&x");
  EXPECT_TRUE(inner->child("http://z/", "deep"));
  // An unclosed element, a prefix that was never declared, a prefix bound to an empty namespace,
  // and plain text.
  for (std::string_view bad : {"<a>", "<x:a/>", R"(<a xmlns:b=""/>)", "not xml"}) EXPECT_FALSE(parse_xml(bad)) << bad;
}

TEST(DavXml, ADocumentTypeDeclarationIsRefused) {
  // The last row declares no entity at all and is refused too, so the rule concerns the
  // declaration itself and not what it contains.
  const std::vector<std::string_view> cases = {
      R"(<!DOCTYPE a [<!ENTITY e "expanded">]><a>&e;</a>)",
      R"(<?xml version="1.0"?><!DOCTYPE a SYSTEM "file:///etc/passwd"><a/>)",
      R"(<!DOCTYPE a [<!ENTITY x "xx"><!ENTITY y "&x;&x;&x;&x;">]><a>&y;</a>)",
      R"(<!DOCTYPE a><a/>)",
  };
  for (std::string_view text : cases) {
    Result<XmlNode> doc = parse_xml(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().text(), "a document type declaration is not accepted") << text;
  }
  // The XML declaration and the built-in entities need no document type and must go on working.
  EXPECT_TRUE(parse_xml(R"(<?xml version="1.0"?><a>&amp;</a>)"));
}

}  // namespace
}  // namespace qv::dav
