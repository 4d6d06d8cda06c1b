// What is particular to the SFTP provider: building it from saved records, logging in by
// password and by every key form, the error texts of its connection and of a rename onto an
// existing name, host keys trusted on first use, reads that cross the server's request limit,
// and uploads over an existing file that fail without touching it. The loopback sshd of
// support/sshd_peer.h is the server.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/sftp/apisftp.h"
#include "core/runtime.h"
#include "entry/entry.h"
#include "registry/creators.h"
#include "support/memory_provider.h"
#include "support/prerequisite.h"
#include "support/sshd_peer.h"
#include "support/test_support.h"
#include "support/stalling_source.h"

namespace qv::test {
namespace {

// Exercises the SFTP provider first without a server, on saved records, path joining and
// known_hosts text, and then against a loopback sshd whose data folder the tests read and write
// directly. The fixture shares one sshd among the tests of a suite but gives each test its own
// known_hosts file and runtime. Tests that change a server's host key or kill its sessions start
// one of their own. Operations are coroutines run to their end on the test's runtime, except for
// the cancelled upload, which is spawned as a task so it can be aborted. Test content comes from a
// seeded generator, so a run can be repeated exactly.
Bytes sftp_test_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A file that does not exist reads as empty, so comparing with non-empty content also proves that
// the file is there.
Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the content if the file exists. The stream closes on return, so the server sees the
// complete file afterwards.
void put_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// ---- building from saved records (no server) ----------------------------------------------

TEST(SftpRecord, BuildsTheProviderFromEverySavedShapeWithoutConnecting) {
  const auto defaults = sftp_default_downloader_config();
  CloudAPIDownloaderConfig saved = defaults;
  saved.max_download_threads = 7;
  // The expected user is username@host-port, with nothing escaped, so "a b@c" at h:65535 gives "a
  // b@c@h-65535". An absent root means "/", whereas an empty root is kept as empty; the two must
  // not be merged.
  const struct {
    const char* what;
    SftpLoginInfo login;
    std::optional<CloudAPIDownloaderConfig> saved;
    std::string user;
    std::string root;
  } cases[] = {
      {"three fields, IPv4", {"192.0.2.7", 22, "u"}, {}, "u@192.0.2.7-22", "/"},
      {"host name and other port", {"files.example", 2222, "me"}, {}, "me@files.example-2222", "/"},
      {"IPv6 host", {"::1", 22, "u"}, {}, "u@::1-22", "/"},
      {"user text with signs", {"h", 65535, "a b@c"}, {}, "a b@c@h-65535", "/"},
      {"root with trailing slashes", {"h", 22, "u", "p", {}, {}, "/srv/data//"}, {}, "u@h-22", "/srv/data//"},
      {"empty root stays empty", {"h", 22, "u", "p", {}, {}, ""}, {}, "u@h-22", ""},
      {"nil root is /", {"h", 22, "u", "p", {}, {}, std::nullopt}, {}, "u@h-22", "/"},
      {"saved settings are taken", {"h", 22, "u"}, saved, "u@h-22", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CloudAPIConfig account;
    account.downloader_config = c.saved;
    // The login goes through its saved bytes, so the reader is tested together with the writer.
    auto built = sftp_new_from_login(c.login.to_msgpack(), account);
    ASSERT_TRUE(built) << built.error().message();
    auto* api = dynamic_cast<SftpAPI*>(built->get());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->api_user(), c.user);
    EXPECT_EQ(api->api_name(), "SFTP");
    EXPECT_EQ(api->root_path(), c.root);
    EXPECT_EQ(api->downloader_config(), c.saved.value_or(defaults));
    // No idle connection of either kind: building a provider from a record must not reach for the
    // network, as most of these hosts do not exist.
    EXPECT_EQ(api->idle_counts(), (std::pair<std::size_t, std::size_t>{0, 0}));
    EXPECT_TRUE(api->matches_account("SFTP", c.user));
    // The provider name is compared with its case.
    EXPECT_FALSE(api->matches_account("sftp", c.user));
    // Saving has to give back the same bytes. An absent root therefore stays absent in the record,
    // although root_path() shows it as "/".
    EXPECT_EQ(*api->save_to_messagepack(), c.login.to_msgpack());
    // The whole text is compared, so a password or key added to it would fail here.
    EXPECT_EQ(api->diagnostic(), fmt::format("SftpAPI {{ user: {}, root_path: {} }}", debug_quote(c.user),
                                             debug_quote(c.root)));
  }
  // Unreadable records: a bin value and no bytes at all.
  for (const Bytes& bad : {Bytes{0xc4, 0x01, 0x00}, Bytes{}}) {
    auto built = sftp_new_from_login(bad, CloudAPIConfig{});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), ErrorKind::MsgPackError);
  }
}

TEST(SftpRecord, RemotePathsAndChildIdsJoinWithOneSlash) {
  // Slashes at the end of the root and at the start of the id shrink to one: "/srv//" and "/a"
  // give "/srv/a". The id "/" leaves its slash at the end, and an empty root adds nothing in
  // front.
  const struct {
    std::string root, id, path;
  } paths[] = {{"/", "/a/b", "/a/b"}, {"/srv", "/a", "/srv/a"}, {"/srv//", "/a", "/srv/a"},
               {"/srv", "/", "/srv/"}, {"", "/a", "/a"}, {"/srv", "//a", "/srv/a"}};
  for (const auto& p : paths) EXPECT_EQ(join_remote_path(p.root, p.id), p.path) << p.root << " + " << p.id;
  EXPECT_EQ(remote_child_id("/", "a"), "/a");
  EXPECT_EQ(remote_child_id("/x", "a"), "/x/a");
  EXPECT_EQ(remote_child_id("/x//", "a"), "/x/a");
}

TEST(SftpRecord, KnownHostsLinesAreFoundByTheirWholeLabel) {
  using sftp::KnownHostKey;
  // The label must be followed by a space, or "[h]:22" would also match the line of "[h]:222" and
  // a server would be held to another one's key. Where two lines carry the label, the first
  // counts. A line without a key is still found, with an empty key.
  const struct {
    const char* what;
    std::string text;
    std::optional<KnownHostKey> found;
  } cases[] = {
      {"empty file", "", std::nullopt},
      {"its line", "[h]:22 ssh-ed25519 AAAA\n", KnownHostKey{"ssh-ed25519", "AAAA"}},
      {"another port that starts alike", "[h]:222 ssh-ed25519 BBBB\n", std::nullopt},
      {"the first of two lines", "[h]:2 x y\n[h]:22 t1 k1\n[h]:22 t2 k2\n", KnownHostKey{"t1", "k1"}},
      {"no line end and no key", "[h]:22 ssh-rsa", KnownHostKey{"ssh-rsa", ""}},
      {"label without a space", "[h]:22\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sftp::find_known_host(c.text, "[h]:22"), c.found) << c.what;
  // The old text lacks a line end, so one is put in before the new line; otherwise both entries
  // would run together.
  EXPECT_EQ(sftp::with_known_host("[a]:1 t k", "[h]:22", {"t", "k"}), "[a]:1 t k\n[h]:22 t k\n");
}

// ---- against the loopback server ------------------------------------------------------------

class SftpPeerTest : public ::testing::Test {
 protected:
  // Runs once for each suite name. SftpLogin, SftpErrors and SftpContent are aliases of this
  // class, so each gets its own server, and files left in the data folder are seen by later tests
  // of the same suite only. A missing prerequisite is passed over here and reported by SetUp.
  static void SetUpTestSuite() {
    if (SshdPeer::missing_prerequisite()) return;
    peer_ = new SshdPeer();
    if (!peer_->start()) ADD_FAILURE() << "sshd did not start: " << peer_->log();
  }
  static void TearDownTestSuite() {
    delete peer_;
    // The next suite's setup stores its own server here, and may return before doing so when a
    // prerequisite is missing.
    peer_ = nullptr;
  }
  void SetUp() override {
    if (auto missing = SshdPeer::missing_prerequisite()) QV_MISSING_PREREQUISITE(*missing);
    // This path is a setting of the whole process. A file in the test's own folder keeps host keys
    // from reaching other tests or the user's real file.
    sftp::set_known_hosts_path(dir_.path() / "known_hosts");
    runtime_ = create_runtime("qv-sftp-test", 2);
  }
  // The runtime goes first, so that its work has ended before the settings change under it. The
  // connect bound is put back because EachFailureHasItsKindAndText shortens it for the whole
  // process.
  void TearDown() override {
    runtime_.reset();
    sftp::set_known_hosts_path({});
    sftp::set_connect_bound(std::chrono::seconds(20));
  }

  // Blocks the test's thread until the task is done. It needs runtime_, so it cannot be used after
  // a test has reset that.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return block_on(*runtime_, std::move(task));
  }

  // The root is the shared server's data folder whatever the port. With another server's port this
  // serves for checking the login; tests that look at the other server's files call sftp_login
  // with its folder.
  Result<std::shared_ptr<SftpAPI>> login(std::uint16_t port, std::optional<std::string> password,
                                         std::optional<std::string> key = {}, std::optional<std::string> passphrase = {},
                                         std::string host = "127.0.0.1") {
    return run(sftp_login(host, port, SshdPeer::kUser, std::move(password), std::move(key), std::move(passphrase),
                          peer_->data_folder().string()));
  }

  EntryHandle root_of(const SftpAPI& api) { return entry_new(new_entry("/", "", FileType::Directory, 0), api); }
  // Builds the entry without asking the server: the size is the caller's word, which lets an
  // upload announce more bytes than its source has. The id starts at the provider's root, so
  // "/a.txt" is a.txt in the data folder.
  EntryHandle file_of(const SftpAPI& api, const std::string& name, std::uint64_t size) {
    auto e = entry_new(new_entry("/" + name, name, FileType::RegularFile, size), api);
    entry_set_parent(*e, root_of(api));
    return e;
  }

  static SshdPeer* peer_;
  TempDir dir_;
  std::unique_ptr<Runtime> runtime_;
};
SshdPeer* SftpPeerTest::peer_ = nullptr;

using SftpLogin = SftpPeerTest;

TEST_F(SftpLogin, LogsInByPasswordAndByEveryKeyFormAndServesAListing) {
  put_bytes(peer_->data_folder() / "seen.txt", Bytes{'o', 'k'});
  struct Case {
    std::string what, type, format, passphrase;
  };
  const std::vector<Case> keys = {
      {"Ed25519, OpenSSH form", "ed25519", "openssh", ""},
      {"Ed25519, OpenSSH form, encrypted", "ed25519", "openssh", "key words"},
      {"RSA, OpenSSH form", "rsa", "openssh", ""},
      {"RSA, PEM", "rsa", "pem", ""},
      {"RSA, PEM, encrypted", "rsa", "pem", "key words"},
      {"RSA, PKCS#8", "rsa", "pkcs8", ""},
      {"RSA, PKCS#8, encrypted", "rsa", "pkcs8", "key words"},
      {"ECDSA, PEM", "ecdsa", "pem", ""},
      {"ECDSA, PEM, encrypted", "ecdsa", "pem", "key words"},
      {"ECDSA, PKCS#8", "ecdsa", "pkcs8", ""},
      {"ECDSA, PKCS#8, encrypted", "ecdsa", "pkcs8", "key words"},
  };
  // The lambda below refers to this list, so the key fragments added later are looked for as well.
  std::vector<std::string> secrets = {SshdPeer::kPassword, "key words"};
  std::vector<std::string> logged;
  set_provider_log_sink([&](LogLevel, std::string_view line) { logged.emplace_back(line); });
  // An ASSERT in a lambda leaves just the lambda, so one key form that fails does not keep the
  // others from being tried.
  auto check = [&](const std::string& what, Result<std::shared_ptr<SftpAPI>> api) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(api) << api.error().message();
    // The connection that proved the login serves the first listing.
    EXPECT_EQ((*api)->idle_counts(), (std::pair<std::size_t, std::size_t>{1, 0}));
    auto listed = run((*api)->get_subfiles(root_of(**api), true));
    ASSERT_TRUE(listed) << listed.error().message();
    // Holds as long as seen.txt is alone in the data folder; another test of this suite that
    // leaves a file there would break it.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(entry_id(*listed->front()), "/seen.txt");
    EXPECT_EQ(entry_size(*listed->front()), 2u);
    for (const auto& s : secrets) EXPECT_EQ((*api)->diagnostic().find(s), std::string::npos);
  };
  {
    auto by_password = login(peer_->port(), SshdPeer::kPassword);
    ASSERT_TRUE(by_password) << by_password.error().message();
    // Logged in for synchronisation; the adding handler may make it local only.
    EXPECT_FALSE((*by_password)->is_login_local_only());
    (*by_password)->set_sync_to_cloud(false);
    // Local only is the opposite of the flag just set.
    EXPECT_TRUE((*by_password)->is_login_local_only());
    EXPECT_EQ((*by_password)->save_to_messagepack()->front(), 0x98);  // eight elements, ending in false
    check("password", std::move(by_password));
  }
  for (const auto& k : keys) {
    const std::string key = peer_->make_client_key(k.type, k.format, k.passphrase);
    // Forty characters from inside the key text stand for the key, since a search for the whole
    // text would miss a key that was printed in part or split over lines.
    secrets.push_back(key.substr(40, 40));
    auto passphrase = k.passphrase.empty() ? std::optional<std::string>() : std::optional(k.passphrase);
    // A wrong password beside a key is never tried.
    check(k.what, login(peer_->port(), "not the password", key, passphrase));
  }
  // The sink refers to the local vector of lines, so it is taken out before that goes. Checking
  // after all logins compares every line with every secret.
  set_provider_log_sink({});
  for (const auto& line : logged) {
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
  }
}

TEST_F(SftpLogin, RecordsTheHostKeyOnceAndRefusesAChangedOne) {
  // A server of its own, because its host key is changed below and the shared one has to keep the
  // key it started with.
  SshdPeer own;
  ASSERT_TRUE(own.start()) << own.log();
  const auto file = dir_.path() / "known_hosts";
  auto first = login(own.port(), SshdPeer::kPassword);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Owner read and write, and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Bytes recorded = file_bytes(file);
  const std::string text(recorded.begin(), recorded.end());
  EXPECT_TRUE(text.starts_with(fmt::format("[127.0.0.1]:{} ssh-ed25519 ", own.port()))) << text;
  ASSERT_TRUE(login(own.port(), SshdPeer::kPassword));
  // The same bytes as before: a known key is neither written again nor added as a second line.
  EXPECT_EQ(file_bytes(file), recorded);

  ASSERT_TRUE(own.restart_with_new_host_key()) << own.log();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto changed = login(own.port(), SshdPeer::kPassword);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), ErrorKind::ConnectionRefused);
    const std::string message = changed.error().text();
    EXPECT_TRUE(message.starts_with("SSH connect failed: ")) << message;
    EXPECT_NE(message.find("has changed"), std::string::npos) << message;
    // Two fingerprints are expected. The second search starts one character further on, so it
    // cannot find the first one again.
    const auto at = message.find("SHA256:");
    ASSERT_NE(at, std::string::npos) << message;
    EXPECT_NE(message.find("SHA256:", at + 1), std::string::npos) << message;
    // Never replaced on its own: the next attempt fails the same way.
    EXPECT_EQ(file_bytes(file), recorded);
  }
  // A saved account's provider checks the key too.
  SftpLoginInfo saved{"127.0.0.1", own.port(), SshdPeer::kUser, SshdPeer::kPassword};
  // Built straight from a login record, this provider has no connection yet; the listing makes it
  // connect and so runs into the changed key.
  SftpAPI api(saved, sftp_default_downloader_config());
  auto listed = run(api.get_subfiles(root_of(api), true));
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().text().starts_with("SSH connect failed: ")) << listed.error().message();
}

using SftpErrors = SftpPeerTest;

TEST_F(SftpErrors, EachFailureHasItsKindAndText) {
  SshdPeer without_sftp(SshdOptions{false});
  ASSERT_TRUE(without_sftp.start()) << without_sftp.log();
  // A listener that accepts (the kernel completes the connection) and never greets.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays 0 from the initialiser, so the kernel picks a free one on bind, and getsockname
  // reads back which.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t silent_port = ntohs(a.sin_port);
  const std::string encrypted = peer_->make_client_key("ed25519", "openssh", "right words");
  // Short enough for the silent listener to end well within the 10 seconds allowed below. TearDown
  // restores the usual bound.
  sftp::set_connect_bound(std::chrono::milliseconds(1500));

  // Two rows fix the order of the checks: with no credentials a reachable server gives "No
  // password or private key provided", while port 1 gives a connect failure, so the connection is
  // tried before the credentials are looked at. Where holds is empty, its check passes for any
  // text, because searching for an empty string finds it at 0.
  const struct {
    const char* what;
    std::function<Result<std::shared_ptr<SftpAPI>>()> attempt;
    ErrorKind kind;
    std::string starts;
    std::string holds;
  } cases[] = {
      {"wrong password", [&] { return login(peer_->port(), "wrong"); }, ErrorKind::PermissionDenied,
       "SSH authentication failed", ""},
      {"wrong passphrase", [&] { return login(peer_->port(), {}, encrypted, "wrong words"); },
       ErrorKind::PermissionDenied, "Invalid private key: ", ""},
      {"missing passphrase", [&] { return login(peer_->port(), {}, encrypted); }, ErrorKind::PermissionDenied,
       "Invalid private key: ", ""},
      {"no key in the key text", [&] { return login(peer_->port(), {}, std::string("not a key")); },
       ErrorKind::PermissionDenied, "Invalid private key: ", ""},
      {"unknown host", [&] { return login(22, "p", {}, {}, "no-such-host.invalid"); }, ErrorKind::ConnectionRefused,
       "SSH connect failed: ", "could not resolve to any address"},
      {"no credentials", [&] { return login(peer_->port(), {}); }, ErrorKind::PermissionDenied,
       "No password or private key provided", ""},
      {"no credentials, nobody listening", [&] { return login(1, {}); }, ErrorKind::ConnectionRefused,
       "SSH connect failed: ", ""},
      {"no sftp subsystem", [&] { return login(without_sftp.port(), SshdPeer::kPassword); },
       ErrorKind::GeneralFailure, "Failed to init SFTP session: ", ""},
      {"a listener that never greets", [&] { return login(silent_port, SshdPeer::kPassword); },
       ErrorKind::ConnectionRefused, "SSH connect failed: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    auto r = c.attempt();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_TRUE(r.error().text().starts_with(c.starts)) << r.error().message();
    EXPECT_NE(r.error().text().find(c.holds), std::string::npos) << r.error().message();
    // Every attempt ends within the bound (and some slack for a loaded machine).
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  ::close(silent);
}

TEST_F(SftpErrors, RenameAndMoveOntoAnExistingNameFailAndKeepBoth) {
  auto api = login(peer_->port(), SshdPeer::kPassword);
  ASSERT_TRUE(api) << api.error().message();
  const auto top = peer_->data_folder();
  std::filesystem::create_directories(top / "dest");
  put_bytes(top / "a.txt", Bytes{'a'});
  put_bytes(top / "b.txt", Bytes{'b'});
  put_bytes(top / "dest" / "a.txt", Bytes{'d'});
  // The same entry serves both failing calls; its id is checked afterwards because a failed rename
  // or move must not change it.
  auto a = file_of(**api, "a.txt", 1);
  auto renamed = run((*api)->rename_file(a, "b.txt"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind(), ErrorKind::GeneralFailure);
  EXPECT_TRUE(renamed.error().text().starts_with("SFTP rename failed: ")) << renamed.error().message();
  auto dest = entry_new(new_entry("/dest", "dest", FileType::Directory, 0), **api);
  auto moved = run((*api)->move_file(a, dest));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().text().starts_with("SFTP move failed: ")) << moved.error().message();
  EXPECT_EQ(entry_id(*a), "/a.txt");
  EXPECT_EQ(file_bytes(top / "a.txt"), Bytes{'a'});
  EXPECT_EQ(file_bytes(top / "b.txt"), Bytes{'b'});
  EXPECT_EQ(file_bytes(top / "dest" / "a.txt"), Bytes{'d'});
  // The data folder is shared with the suite's other tests, so the files are removed.
  std::filesystem::remove_all(top / "dest");
  std::filesystem::remove(top / "a.txt");
  std::filesystem::remove(top / "b.txt");
}

using SftpContent = SftpPeerTest;

TEST_F(SftpContent, ReadsReachTheRequestedLengthAcrossTheServersLimit) {
  const Bytes content = sftp_test_bytes(3'000'000, 5);
  put_bytes(peer_->data_folder() / "big.bin", content);
  auto api = login(peer_->port(), SshdPeer::kPassword);
  ASSERT_TRUE(api) << api.error().message();
  auto file = file_of(**api, "big.bin", content.size());
  // A range is cut at the end of the file: 2,500,000 plus 1,000,000 passes 3,000,000, so 500,000
  // bytes come back. At or beyond the end the answer is empty, not an error. The last row starts
  // one byte before 261,120 and ends one byte after 522,240, so it crosses two multiples of the
  // server's limit.
  const struct {
    std::uint64_t offset, length, expected;
  } reads[] = {{0, 1'000'000, 1'000'000},        {123'457, 1'000'000, 1'000'000}, {2'500'000, 1'000'000, 500'000},
               {3'000'000, 10, 0},               {3'500'000, 10, 0},              {0, 0, 0},
               {261'119, 261'122, 261'122}};
  // Requests longer than the server answers (OpenSSH sends at most 261,120 bytes a reply):
  // every short reply inside the file is asked on for, never taken for its end.
  for (std::uint32_t request : {sftp::kFallbackRequestLength, 1'000'000u}) {
    SCOPED_TRACE(request);
    // The limit belongs to a connection, so one is taken from the pool, changed and put back for
    // the reads below to pick up. In the second round the same step changes it again.
    auto conn = run((*api)->get_pool_connection());
    ASSERT_TRUE(conn) << conn.error().message();
    (*conn)->read_limit = request;
    (*api)->put_pool_connection(std::move(*conn));
    for (const auto& r : reads) {
      auto got = run((*api)->read(file, 0, r.offset, r.length));
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->size(), r.expected) << r.offset << "+" << r.length;
      // The offset is cut to the content's size, since 3,500,000 would put the iterator beyond the
      // end of the vector.
      EXPECT_TRUE(std::equal(got->begin(), got->end(),
                             content.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(r.offset, content.size()))));
    }
  }
  std::filesystem::remove(peer_->data_folder() / "big.bin");
}

// The content an upload reads: served up to fail_at, then a failure (or, with on_reach, an
// action at that point and the bytes after all).
class UploadSource final : public MemoryProvider {
 public:
  // Without on_reach, reads from fail_at onwards fail. With it, the action runs and the bytes are
  // served all the same.
  UploadSource(Bytes content, std::uint64_t fail_at, std::function<void()> on_reach = {})
      : MemoryProvider("Src", "src"), content_(std::move(content)), fail_at_(fail_at), on_reach_(std::move(on_reach)) {}
  CloudStorageApiHandle clone_box() const override { return std::make_shared<UploadSource>(*this); }
  ApiTask<Bytes> lazy_read(EntryHandle, std::uint64_t offset, std::uint64_t length) const override {
    // Only the start of a read is compared: one that begins before fail_at and crosses it is
    // served in full. The action runs again for each later read past that point, so it has to bear
    // being repeated.
    if (offset >= fail_at_) {
      if (!on_reach_) co_return fail(ErrorKind::Io, "the local copy cannot be read");
      on_reach_();
    }
    // Past the end the answer is empty and not a failure, which is how a local copy shorter than
    // announced looks to the upload.
    if (offset >= content_.size()) co_return Bytes{};
    const auto end = std::min<std::uint64_t>(content_.size(), offset + length);
    co_return Bytes(content_.begin() + static_cast<std::ptrdiff_t>(offset),
                    content_.begin() + static_cast<std::ptrdiff_t>(end));
  }

 private:
  Bytes content_;
  std::uint64_t fail_at_;
  std::function<void()> on_reach_;
};

// Uploads entry with the source's content (linked to it, as a copy's entry is).
Result<void> upload_with(Runtime& runtime, const std::shared_ptr<SftpAPI>& api, const EntryHandle& entry,
                         const std::shared_ptr<UploadSource>& source) {
  // Both providers stay registered until block_on returns, so for the whole upload.
  RegisteredProviders registered;
  registered.add(api);
  registered.add(source);
  // The uploaded entry belongs to the SFTP provider and has no content of its own there; this link
  // leads the upload to the source. The linked entry repeats the announced size, even if the
  // source holds fewer bytes.
  entry->cells().linked_entry.set(
      entry_new(new_entry("src", "src", FileType::RegularFile, entry_size(*entry)), *source));
  return block_on(runtime, api->upload(entry, nullptr, false, nullptr));
}

TEST_F(SftpContent, AnUploadThatFailsLeavesTheOldFileWhole) {
  auto upload_from = [&](const std::shared_ptr<SftpAPI>& api, const EntryHandle& entry,
                         const std::shared_ptr<UploadSource>& source) {
    return upload_with(*runtime_, api, entry, source);
  };
  // A server of its own, because one case kills its sessions, and the count of leftover files
  // needs a folder no other test writes to.
  SshdPeer own;
  ASSERT_TRUE(own.start()) << own.log();
  const auto top = own.data_folder();
  const Bytes old_content = sftp_test_bytes(700'000, 1);
  const Bytes new_content = sftp_test_bytes(2'000'000, 2);
  // Ends at 1,000,000, before the failure point of 1,048,576, so the short content is noticed
  // first and the failing read is not what the upload reports.
  const Bytes cut(new_content.begin(), new_content.begin() + 1'000'000);
  // The source is held by reference, so the contents above have to outlive the table. In the last
  // case the local bytes keep coming and the connection is what breaks, so the error has to be
  // about the write.
  const struct {
    const char* what;
    const Bytes& source;
    std::function<void()> on_reach;  // none: the local read fails at 1 MiB
    std::string text;
  } cases[] = {
      {"a failing local read", new_content, {}, "cannot be read"},
      {"a local copy that ends early", cut, {}, "ended at 1000000 of 2000000 bytes"},
      {"the server's sessions killed mid-upload", new_content, [&] { own.kill_sessions(); }, "SFTP upload write failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_bytes(top / "kept.bin", old_content);
    // A new login for every case, with this server's own folder as root.
    auto api = run(sftp_login("127.0.0.1", own.port(), SshdPeer::kUser, SshdPeer::kPassword, {}, {}, top.string()));
    ASSERT_TRUE(api) << api.error().message();
    // The entry announces 2,000,000 bytes in every case, which is what makes the cut copy too
    // short.
    auto entry = file_of(**api, "kept.bin", new_content.size());
    auto uploaded = upload_from(*api, entry, std::make_shared<UploadSource>(c.source, 1'048'576, c.on_reach));
    ASSERT_FALSE(uploaded);
    EXPECT_NE(uploaded.error().text().find(c.text), std::string::npos) << uploaded.error().message();
    // All three failures must leave the old 700,000 bytes as they were. This holds because the new
    // content goes to a separate .qv-upload- file first.
    EXPECT_EQ(file_bytes(top / "kept.bin"), old_content);
    EXPECT_EQ(entry_id(*entry), "/kept.bin");
  }
  // The failed local reads removed their temporary files; the killed connection could not.
  std::size_t leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(top)) {
    if (e.path().filename().string().starts_with(".qv-upload-")) ++leftovers;
  }
  // Exactly one: more would mean that a failed local read left its file behind.
  EXPECT_EQ(leftovers, 1u);

  // And a complete upload replaces the file.
  auto api = run(sftp_login("127.0.0.1", own.port(), SshdPeer::kUser, SshdPeer::kPassword, {}, {}, top.string()));
  ASSERT_TRUE(api) << api.error().message();
  auto entry = file_of(**api, "kept.bin", new_content.size());
  // The failure point equals the size, so a read starting at the very end would fail; the upload
  // has to stop by the announced size without probing for more.
  auto uploaded = upload_from(*api, entry, std::make_shared<UploadSource>(new_content, new_content.size()));
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  EXPECT_EQ(file_bytes(top / "kept.bin"), new_content);
}

TEST_F(SftpContent, ACancelledUploadRemovesItsFileAndKeepsTheOldOne) {
  const auto top = peer_->data_folder();
  const Bytes old_content = sftp_test_bytes(300'000, 3);
  put_bytes(top / "cancelled.bin", old_content);
  auto api = login(peer_->port(), SshdPeer::kPassword);
  ASSERT_TRUE(api) << api.error().message();
  // The local copy stops answering after 1 MiB; the upload is then cancelled as the transfer
  // queue cancels it (its task aborted).
  auto source = std::make_shared<StallingSource>(1'048'576);
  RegisteredProviders registered;
  registered.add(*api);
  registered.add(source);
  auto entry = file_of(**api, "cancelled.bin", 3'000'000);
  entry->cells().linked_entry.set(entry_new(new_entry("src", "src", FileType::RegularFile, 3'000'000), *source));
  // Spawned instead of run to its end, so that the test's thread stays free to wait for the stall
  // and then abort.
  auto task = spawn(runtime_->get_executor(), (*api)->upload(entry, nullptr, false, nullptr));
  // Finds the temporary file by its prefix. 0 stands for no such file as well as for an empty one.
  auto scratch_size = [&]() -> std::uint64_t {
    for (const auto& e : std::filesystem::directory_iterator(top)) {
      if (e.path().filename().string().starts_with(".qv-upload-")) return e.file_size();
    }
    return 0;
  };
  // At the stall the upload file holds the first MiB (the stalled read is the one ahead of the
  // segment being written, so the write may still be finishing).
  ASSERT_EQ(source->stalled->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Waiting for exactly 1 MiB makes sure that the abort hits an upload with data already on the
  // server, so there is something to remove.
  ASSERT_TRUE(test::eventually([&] { return scratch_size() == 1'048'576u; })) << scratch_size();
  task.abort();
  // An aborted task still has to be waited for, and gives an error in place of a result.
  auto joined = task.wait();
  EXPECT_FALSE(joined);
  // The runtime ends only once its blocking work did: the removal has run.
  runtime_.reset();
  EXPECT_EQ(scratch_size(), 0u);
  EXPECT_EQ(file_bytes(top / "cancelled.bin"), old_content);
  std::filesystem::remove(top / "cancelled.bin");
}

TEST_F(SftpContent, SpaceComesFromTheServerAndClonesShareTheIdleConnections) {
  put_bytes(peer_->data_folder() / "small.bin", Bytes{1, 2, 3});
  auto api = login(peer_->port(), SshdPeer::kPassword);
  ASSERT_TRUE(api) << api.error().message();
  // The figure given for the total when the server cannot be asked, as the last check shows; a
  // real answer must differ from it.
  constexpr std::int64_t kUnknown = 11'258'999'068'426'240;
  auto space = run((*api)->get_space_info(root_of(**api)));
  ASSERT_TRUE(space);
  EXPECT_GT(space->total, 0);
  EXPECT_NE(space->total, kUnknown);
  EXPECT_LE(space->free, space->total);
  // Used and free together may fall short of the total, but must not exceed it.
  EXPECT_EQ(space->used + space->free <= space->total, true);

  auto clone = std::dynamic_pointer_cast<SftpAPI>((*api)->clone_box());
  ASSERT_NE(clone, nullptr);
  // The clone has done nothing yet and already sees the connection from the original's login, so
  // the idle connections are shared and not copied.
  EXPECT_EQ(clone->idle_counts(), (std::pair<std::size_t, std::size_t>{1, 0}));
  auto read = run(clone->read(file_of(*clone, "small.bin", 3), 0, 0, 10));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (Bytes{1, 2, 3}));
  // The clone's read left a connection in the second count, visible through the original, while
  // the one from the login is still in the first. Listings and reads thus keep their connections
  // apart.
  EXPECT_EQ((*api)->idle_counts(), (std::pair<std::size_t, std::size_t>{1, 1}));
  ASSERT_TRUE(run((*api)->logout()));
  // Logging out through the original empties the idle connections for the clone too.
  EXPECT_EQ(clone->idle_counts(), (std::pair<std::size_t, std::size_t>{0, 0}));
  // Still usable: the next listing connects again.
  auto listed = run(clone->get_subfiles(root_of(*clone), true));
  ASSERT_TRUE(listed) << listed.error().message();
  std::filesystem::remove(peer_->data_folder() / "small.bin");

  // A request that fails drops its connection; the next operation connects anew.
  ASSERT_EQ(clone->idle_counts(), (std::pair<std::size_t, std::size_t>{1, 0}));
  // The folder does not exist, so the server refuses the request on a connection that works; even
  // so, that connection is not put back, and the count falls from 1 to 0.
  auto missing = run(clone->get_subfiles(entry_new(new_entry("/nowhere", "nowhere", FileType::Directory, 0), *clone), true));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("SFTP readdir failed: ")) << missing.error().message();
  EXPECT_EQ(clone->idle_counts(), (std::pair<std::size_t, std::size_t>{0, 0}));
  ASSERT_TRUE(run(clone->get_subfiles(root_of(*clone), true)));
  EXPECT_EQ(clone->idle_counts(), (std::pair<std::size_t, std::size_t>{1, 0}));

  // Nobody there: the fixed figures, no failure.
  SftpAPI down(SftpLoginInfo{"127.0.0.1", 1, "u", "p"}, sftp_default_downloader_config());
  auto unknown = run(down.get_space_info(root_of(down)));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, (SpaceInfo{kUnknown, 0, kUnknown}));
}

}  // namespace
}  // namespace qv::test
