// What is particular to the FTP provider: the LIST line and AVBL reply rules, paths, building
// it from saved records, reads of ranges on pooled connections, explicit FTPS (AUTH TLS before
// any credential, no plain fallback, a certificate changed after login refused), and the
// faults it must not hide (an upload cut off over an existing file, a RETR aborted with 426).
// Servers: the loopback proftpd of support/proftpd_peer.h and a python3-pyftpdlib script.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "api/ftp/apiftp.h"
#include "core/runtime.h"
#include "entry/entry.h"
#include "registry/cloud_api_config.h"
#include "registry/creators.h"
#include "support/memory_provider.h"
#include "support/prerequisite.h"
#include "support/proftpd_peer.h"
#include "support/test_support.h"

// POSIX leaves this declaration to the program. AbortingServer hands it to posix_spawn so that the
// Python child runs with the environment of the test.
extern char** environ;

namespace qv::test {
namespace {

// The same seed gives the same bytes on every run, as the standard fixes the output of mt19937;
// each value is cut to its low eight bits. Tests that compare two contents use different seeds, so
// an old file cannot pass for a new one.
Bytes ftp_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes read_file_bytes(const std::filesystem::path& p) { return file_content<Bytes>(p); }

// The stream is closed when it goes out of scope, so the whole content is on disk before the
// caller changes the owner or starts a transfer.
void write_file_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// ---- reply and path rules ------------------------------------------------------------------

TEST(FtpListLine, ParsesUnixLinesAndSkipsTheRest) {
  // No value in `want` means the line is skipped. A size that is no number, or that does not fit
  // in 64 bits, gives 0 and keeps the entry, while 18446744073709551615 still fits. Runs of white
  // space in a name shrink to one space, so "a  b" becomes "a b", and a UTF-8 no-break space
  // separates fields too. That literal is split in two because the digit after it would otherwise
  // be read as part of the hex escape.
  const struct {
    const char* line;
    std::optional<FtpListed> want;
  } cases[] = {
      {"drwxr-xr-x   2 owner group     4096 Jan  1 12:00 my docs", FtpListed{"my docs", 4096, true}},
      {"-rw-r--r--   1 owner group       10 Jan  1 12:00 a  b", FtpListed{"a b", 10, false}},
      {"lrwxrwxrwx   1 owner group        6 Jan  1 12:00 link -> target", FtpListed{"link -> target", 6, false}},
      {"-rw-r--r--\t1 o g 7 Jan 1 2020 tabbed", FtpListed{"tabbed", 7, false}},
      {"-rw-r--r-- 1 o g +12 Jan 1 2020 plus", FtpListed{"plus", 12, false}},
      {"-rw-r--r-- 1 o g abc Jan 1 2020 letters", FtpListed{"letters", 0, false}},
      {"-rw-r--r-- 1 o g - Jan 1 2020 lone-sign", FtpListed{"lone-sign", 0, false}},
      {"-rw-r--r-- 1 o g 99999999999999999999 Jan 1 2020 overflow", FtpListed{"overflow", 0, false}},
      {"-rw-r--r-- 1 o g 18446744073709551615 Jan 1 2020 max", FtpListed{"max", 18446744073709551615ull, false}},
      {"-rw-r--r--\xC2\xA0" "1 o g 5 Jan 1 2020 nbsp", FtpListed{"nbsp", 5, false}},
      {"crw-r--r-- 1 o g 0 Jan 1 2020 device", FtpListed{"device", 0, false}},
      {"total 8", std::nullopt},
      {"drwxr-xr-x 2 o g 4096 Jan 1 12:00 .", std::nullopt},
      {"drwxr-xr-x 2 o g 4096 Jan 1 12:00 ..", std::nullopt},
      {"01-01-20  12:00PM       <DIR>          dos folder", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ftp_parse_list_line(c.line), c.want) << c.line;
  }
}

TEST(FtpAvbl, ReadsTheByteCountOfTheReply) {
  // Counts are capped at the largest signed 64-bit value: 9223372036854775808 comes back as
  // 9223372036854775807. A number that does not fit in 64 unsigned bits either, such as
  // 99999999999999999999, gives no value instead of the cap.
  const struct {
    const char* reply;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"213 1048576", 1048576},
      {"213 +5", 5},
      {"213   77  bytes free", 77},
      {"213 18446744073709551615", 9223372036854775807ull},
      {"213 9223372036854775808", 9223372036854775807ull},
      {"213 99999999999999999999", std::nullopt},
      {"213 unknown", std::nullopt},
      {"213 -", std::nullopt},
      {"213", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ftp_parse_avbl(c.reply), c.want) << c.reply;
}

TEST(FtpPaths, JoinsRootsAndIds) {
  const struct {
    const char* base;
    const char* relative;
    const char* want;
  } joins[] = {
      {"/", "/pub/a.txt", "/pub/a.txt"}, {"/srv/ftp/", "/pub/a.txt", "/srv/ftp/pub/a.txt"},
      {"srv", "a", "srv/a"},             {"", "/a", "/a"},
      {"/srv//", "//a/b", "/srv/a/b"},
  };
  // Slashes on both sides of the seam shrink to one, so "/srv//" and "//a/b" give "/srv/a/b". A
  // base without a leading slash stays relative, and an empty base adds nothing.
  for (const auto& j : joins) EXPECT_EQ(join_remote_path(j.base, j.relative), j.want) << j.base << " + " << j.relative;
  EXPECT_EQ(remote_child_id("/", "a"), "/a");
  EXPECT_EQ(remote_child_id("/d/", "a"), "/d/a");
  EXPECT_EQ(remote_child_id("/d", "a"), "/d/a");
}

TEST(FtpReplies, PassivePortIgnoresTheHostAndFeaturesAreNamed) {
  // The last two numbers are the high and low byte of the port: 78 * 256 + 52 = 20020.
  EXPECT_EQ(ftp::pasv_port("227 Entering Passive Mode (127,0,0,1,78,52)."), 78 * 256 + 52);
  // The address part is not used: data goes to the control connection's peer.
  EXPECT_EQ(ftp::pasv_port("227 Entering Passive Mode (10,9,8,7,0,21)"), 21);
  // Six numbers are required, each within a byte; five of them, or a 256 among them, give no port
  // instead of a wrong one.
  EXPECT_EQ(ftp::pasv_port("227 Entering Passive Mode (1,2,3,4,5)"), std::nullopt);
  EXPECT_EQ(ftp::pasv_port("227 Entering Passive Mode (1,2,3,4,256,1)"), std::nullopt);
  EXPECT_EQ(ftp::pasv_port("227 no numbers"), std::nullopt);
  // Names are stored in upper case whatever the server sends, so "mdtm" is found as "MDTM", and
  // the text after a name becomes its value. The closing 211 line must not be taken for a feature.
  const auto f = ftp::parse_features("211-Features:\n AVBL\n REST STREAM\n mdtm\n211 End");
  EXPECT_TRUE(f.contains("AVBL"));
  EXPECT_EQ(f.at("REST"), "STREAM");
  EXPECT_TRUE(f.contains("MDTM"));
  EXPECT_FALSE(f.contains("End"));
}

// ---- saved records -------------------------------------------------------------------------

TEST(FtpRecord, TheCreatorBuildsTheProviderWithoutConnecting) {
  // The thread count of 7 serves to tell a saved downloader configuration from the default one,
  // which applies when the account holds none.
  CloudAPIDownloaderConfig saved;
  saved.max_download_threads = 7;
  const struct {
    const char* what;
    FtpLoginInfo login;
    std::optional<CloudAPIDownloaderConfig> saved;
    std::string user;
    std::string root;
  } cases[] = {
      {"four fields", {"h", 21, "u", "p"}, {}, "u@h-21", "/"},
      {"no server at that port", {"192.0.2.1", 2121, "me", "p"}, {}, "me@192.0.2.1-2121", "/"},
      {"root kept as stored", {"h", 21, "u", "p", true, true, "/srv/ftp/"}, saved, "u@h-21", "/srv/ftp/"},
      {"empty root stays empty", {"h", 21, "u", "p", false, true, ""}, {}, "u@h-21", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CloudAPIConfig account;
    account.downloader_config = c.saved;
    auto built = ftp_new_from_login(c.login.to_msgpack(), account);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ((*built)->api_name(), "FTP");
    EXPECT_EQ((*built)->api_user(), c.user);
    EXPECT_EQ((*built)->data_source_type(), DataSourceType::Ftp);
    EXPECT_EQ((*built)->downloader_config().max_download_threads, c.saved ? 7 : default_downloader_config().max_download_threads);
    // The root path and the login are read through the concrete type, which also proves that the
    // creator built an FtpAPI.
    auto* ftp = dynamic_cast<FtpAPI*>(built->get());
    ASSERT_NE(ftp, nullptr);
    EXPECT_EQ(ftp->root_path(), c.root);
    EXPECT_EQ(ftp->login_info(), c.login);
    // The record written back is the one read.
    EXPECT_EQ(*(*built)->save_to_messagepack(), c.login.to_msgpack());
  }
  // An empty record is not valid MessagePack, and it must come back as an error value rather than
  // as a provider with default fields.
  auto broken = ftp_new_from_login(Bytes{}, CloudAPIConfig{});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::MsgPackError);
}

TEST(FtpRecord, TheDebugFormShowsNoPassword) {
  // The field names are checked as well, because an empty text would also contain no password.
  FtpAPI api(FtpLoginInfo{"h", 21, "u", "secret-pw"}, default_downloader_config());
  const std::string text = api.diagnostic();
  EXPECT_EQ(text.find("secret-pw"), std::string::npos) << text;
  for (const char* field : {"login_info", "user", "root_path", "connection_pool", "control_connection", "downloader_config"}) {
    EXPECT_NE(text.find(field), std::string::npos) << field;
  }
}

// ---- against servers -----------------------------------------------------------------------

void missing_peer(const std::string& why) { QV_MISSING_PREREQUISITE(why); }

// Shared ground for the tests that talk to a server: a runtime on which run() finishes coroutines,
// and helpers that build logins and entries by hand. Servers and providers are locals of each test
// body, so they are destroyed before TearDown drops the runtime.
class FtpServer : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = create_runtime("qv-ftp-t", 2); }
  void TearDown() override { runtime_.reset(); }
  // Blocks the test thread until the task has finished on the runtime, so a server's log or folder
  // can be looked at straight after the call.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return block_on(*runtime_, std::move(task));
  }
  // The root path keeps its default. The port is read from the server at the time of the call, so
  // a login made before a server is replaced still names the old port.
  static FtpLoginInfo login_for(const ProFtpd& server, bool tls) {
    FtpLoginInfo l;
    l.host = "127.0.0.1";
    l.port = server.port();
    l.username = ProFtpd::kUser;
    l.password = ProFtpd::kPassword;
    l.use_tls = tls;
    return l;
  }
  // Makes the entry without listing the server, so `size` is whatever the caller claims. The
  // upload test relies on this to announce more bytes than its source can deliver. The fixture
  // holds the root for the rest of the test, as the caller gets only the file.
  EntryHandle file_of(const FtpAPI& api, const std::string& name, std::uint64_t size) {
    auto root = entry_new(new_entry("/", "", FileType::Directory, 0), api);
    auto e = entry_new(new_entry("/" + name, name, FileType::RegularFile, size), api);
    entry_set_parent(*e, root);
    roots_.push_back(root);
    return e;
  }
  std::unique_ptr<Runtime> runtime_;
  std::vector<EntryHandle> roots_;
};

TEST_F(FtpServer, ReadsRangesOnPooledConnections) {
  if (auto why = ProFtpd::missing(false)) return missing_peer(*why);
  ProFtpd server;
  ASSERT_TRUE(server.ready()) << server.log();
  const Bytes content = ftp_bytes(3'000'000, 7);
  write_file_bytes(server.home() / "big.bin", content);
  server.own(server.home());
  auto api = std::make_shared<FtpAPI>(login_for(server, false), default_downloader_config());
  RegisteredProviders registered;
  registered.add(api);
  auto file = file_of(*api, "big.bin", content.size());
  using Idle = FtpAPI::Idle;
  // The rows depend on their order. Read 1 stops at 1000, where read 2 goes on to 6000. Offset 100
  // matches no parked position, so read 3 opens a second connection and parks at 100 + 1'048'576 =
  // 1'048'676. Offset 2'999'400 matches neither and opens a third, which reaches the end of the
  // file after 600 bytes and is pooled. Read 5 borrows that one and gives it back, and the last
  // read picks up at 1'048'676.
  const struct {
    std::uint64_t offset, length, expected;
    Idle after;  // one connection in all: pooled, or parked with its retrieve open
  } reads[] = {
      {0, 1000, 1000, {0, 0, 1}},                     // no REST, cut off before the end: parked
      {1000, 5000, 5000, {0, 0, 1}},                  // continues the parked retrieve
      {100, 1'048'576, 1'048'576, {0, 0, 2}},         // REST 100 on a new connection
      {2'999'400, 1000, 600, {0, 1, 2}},              // the short remainder of the file, ended by the server
      {0, 3'000'000, 3'000'000, {0, 1, 2}},           // the whole file, to its end: back to the pool
      {1'048'676, 1'000'000, 1'000'000, {0, 1, 2}},   // continues the second parked retrieve
  };
  for (const auto& r : reads) {
    auto got = run(api->read(file, 0, r.offset, r.length));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), r.expected) << r.offset;
    EXPECT_TRUE(std::equal(got->begin(), got->end(), content.begin() + static_cast<std::ptrdiff_t>(r.offset))) << r.offset;
    // Counted after each read rather than once at the end, since a connection opened needlessly or
    // lost on the way would show only in the step that caused it.
    const Idle idle = *run(api->idle_counts());
    EXPECT_EQ(idle, r.after) << r.offset << ": " << idle.control << " " << idle.pooled << " " << idle.parked;
  }
  // Logging out closes what is idle.
  ASSERT_TRUE(run(api->logout()));
  EXPECT_EQ(*run(api->idle_counts()), (Idle{0, 0, 0}));
}

// One FtpAPI, logged in once, meets two servers on the same port and home that differ in their
// certificate. The command logs show how far each dialogue got, which the error alone would not
// tell. A third server, without TLS, checks that login does not fall back.
TEST_F(FtpServer, FtpsSendsNoCredentialBeforeTlsAndRefusesAChangedCertificate) {
  if (auto why = ProFtpd::missing(true)) return missing_peer(*why);
  TempDir certs;
  ASSERT_TRUE(ProFtpd::make_certificate(certs.path() / "a"));
  ASSERT_TRUE(ProFtpd::make_certificate(certs.path() / "b"));
  ProFtpd::Options only_tls;
  only_tls.tls = ProFtpd::Tls::Required;
  only_tls.certificate_dir = certs.path() / "a";
  auto server = std::make_unique<ProFtpd>(only_tls);
  ASSERT_TRUE(server->ready()) << server->log();
  write_file_bytes(server->home() / "f.txt", Bytes{'h', 'i'});
  server->own(server->home());

  // Login works on a TLS-only server; its certificate (self-signed) is pinned here.
  auto api = run(FtpAPI::login(login_for(*server, true), default_downloader_config()));
  ASSERT_TRUE(api) << api.error().message() << "\n" << server->log();
  RegisteredProviders registered;
  registered.add(*api);
  auto file = file_of(**api, "f.txt", 2);
  auto got = run((*api)->read(file, 0, 0, 2));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Bytes{'h', 'i'}));
  const std::string commands = server->command_log();
  // find() gives the first occurrence of each, so the comparison below means that no USER came
  // before the first AUTH TLS.
  const auto auth = commands.find("AUTH TLS"), user = commands.find("USER ");
  ASSERT_NE(auth, std::string::npos) << commands;
  ASSERT_NE(user, std::string::npos) << commands;
  EXPECT_LT(auth, user) << commands;
  // AUTH TLS protects only the control connection; PROT P is the command that asks for encrypted
  // data connections as well.
  EXPECT_NE(commands.find("PROT P"), std::string::npos) << commands;
  EXPECT_EQ(commands.find(ProFtpd::kPassword), std::string::npos) << commands;

  // The same server with another certificate: refused, before any credential.
  const auto home = server->home();
  // The port and home go to the second server, so that the login stored in the provider leads to
  // it unchanged and the certificate is what differs.
  const auto port = server->port();
  // Killing the server ends the connections the provider may still hold, so the next read has to
  // connect again and look at the new certificate. The object itself stays until the end of the
  // test.
  server->kill();
  ProFtpd::Options swapped = only_tls;
  swapped.certificate_dir = certs.path() / "b";
  swapped.port = port;
  swapped.home = home;
  ProFtpd other(swapped);
  ASSERT_TRUE(other.ready()) << other.log();
  // The provider from the first login is used on purpose: a fresh login would have no earlier
  // certificate to compare with.
  auto refused = run((*api)->read(file, 0, 0, 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ConnectionRefused) << refused.error().message();
  EXPECT_NE(refused.error().message().find("not the one seen at login"), std::string::npos) << refused.error().message();
  EXPECT_EQ(other.command_log().find("USER "), std::string::npos) << other.command_log();

  // A plain server when TLS was asked for: refused before USER, never used in clear.
  ProFtpd plain;
  ASSERT_TRUE(plain.ready()) << plain.log();
  // The refusal has to come from login itself, and its message names the command the plain server
  // did not accept.
  auto in_clear = run(FtpAPI::login(login_for(plain, true), default_downloader_config()));
  ASSERT_FALSE(in_clear);
  EXPECT_NE(in_clear.error().message().find("AUTH TLS"), std::string::npos) << in_clear.error().message();
  EXPECT_EQ(plain.command_log().find("USER "), std::string::npos) << plain.command_log();
}

// The content an upload reads: served up to `at`, where `on_reach` runs once.
class UploadSource final : public MemoryProvider {
 public:
  // An empty `on_reach` makes a source that only serves bytes. `at` is compared with the offset of
  // a read, not its end, so a read that starts below it and runs past it does not trigger the
  // call.
  UploadSource(Bytes content, std::uint64_t at, std::function<void()> on_reach)
      : MemoryProvider("Src", "src"), content_(std::move(content)), at_(at), on_reach_(std::move(on_reach)) {}
  CloudStorageApiHandle clone_box() const override { return std::make_shared<UploadSource>(*this); }
  ApiTask<Bytes> lazy_read(EntryHandle, std::uint64_t offset, std::uint64_t length) const override {
    // The callback is taken out of the member before it runs, so a later read at or beyond the
    // mark finds it empty and does not call it again.
    if (offset >= at_ && on_reach_) {
      auto f = std::exchange(on_reach_, {});
      f();
    }
    // An empty result stands for the end of the content. With 1'000'000 bytes, a read of 1'048'576
    // from 0 returns 1'000'000 bytes and one from 1'000'000 returns none.
    if (offset >= content_.size()) co_return Bytes{};
    const auto end = std::min<std::uint64_t>(content_.size(), offset + length);
    co_return Bytes(content_.begin() + static_cast<std::ptrdiff_t>(offset), content_.begin() + static_cast<std::ptrdiff_t>(end));
  }

 private:
  Bytes content_;
  std::uint64_t at_;
  // Mutable because lazy_read is const and still has to use the callback up.
  mutable std::function<void()> on_reach_;
};

TEST_F(FtpServer, AnUploadCutOffLeavesTheOldFileWhole) {
  if (auto why = ProFtpd::missing(false)) return missing_peer(*why);
  auto server = std::make_unique<ProFtpd>();
  ASSERT_TRUE(server->ready()) << server->log();
  const Bytes old_content = ftp_bytes(700'000, 1);
  const Bytes new_content = ftp_bytes(4'000'000, 2);
  // A true prefix of the new content, while the entries still announce 4'000'000 bytes; the upload
  // can notice the gap only by counting what it was given.
  const Bytes cut(new_content.begin(), new_content.begin() + 1'000'000);
  const auto home = server->home();
  write_file_bytes(home / "kept.bin", old_content);
  server->own(home);
  // The limits are defaults shared by the whole process, so they are saved here and put back by
  // Restore, also when an ASSERT leaves the test early.
  ftp::Limits limits = ftp::default_limits();
  // Shortened so that waiting on the killed server ends after seconds.
  ftp::set_default_limits(ftp::Limits{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                                      std::chrono::milliseconds(2000)});
  struct Restore {
    ftp::Limits l;
    ~Restore() { ftp::set_default_limits(l); }
  } restore{limits};

  // `server` is captured by reference, so a call made after the replacement below reaches the new
  // server and its port. Each call builds its own FtpAPI, so no connection is carried over from
  // one upload to the next.
  auto upload = [&](const Bytes& source, std::function<void()> on_reach) {
    auto api = std::make_shared<FtpAPI>(login_for(*server, false), default_downloader_config());
    RegisteredProviders registered;
    auto src = std::make_shared<UploadSource>(source, 1'048'576, std::move(on_reach));
    registered.add(api);
    registered.add(src);
    auto entry = file_of(*api, "kept.bin", new_content.size());
    // The linked entry is where the upload takes its content from. Its size is that of the full
    // content, even when the source holds only the cut part.
    entry->cells().linked_entry.set(entry_new(new_entry("src", "src", FileType::RegularFile, new_content.size()), *src));
    return run(api->upload(entry, nullptr, false, nullptr));
  };
  // A local copy that ends early fails; the server's file stays and the temporary goes.
  auto short_source = upload(cut, {});
  ASSERT_FALSE(short_source);
  EXPECT_NE(short_source.error().message().find("ended at 1000000 of 4000000 bytes"), std::string::npos)
      << short_source.error().message();
  EXPECT_EQ(read_file_bytes(home / "kept.bin"), old_content);
  // Polled, since the temporary file may still be there for a moment when the failed upload
  // returns.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator(home)) {
      if (e.path().filename().string().starts_with(".qv-upload-")) return false;
    }
    return true;
  }));

  // The server killed mid-upload: the upload fails, the old file is whole.
  auto killed = upload(new_content, [&] { server->kill(); });
  ASSERT_FALSE(killed);
  EXPECT_EQ(read_file_bytes(home / "kept.bin"), old_content);

  // And a complete upload replaces the file (the killed server keeps the folder).
  ProFtpd::Options again;
  again.home = home;
  // Moved aside first, because assigning to `server` would destroy the killed one and the home
  // folder with it, which the new server is about to use.
  auto killed_server = std::move(server);
  server = std::make_unique<ProFtpd>(again);
  ASSERT_TRUE(server->ready()) << server->log();
  auto whole = upload(new_content, {});
  ASSERT_TRUE(whole) << whole.error().diagnostic() << server->log();
  EXPECT_EQ(read_file_bytes(home / "kept.bin"), new_content);
}

// A python3-pyftpdlib server whose RETR sends a part of the file and then answers 426.
class AbortingServer {
 public:
  // A missing interpreter and a missing module both give a non-zero status, so one call covers
  // both.
  static std::optional<std::string> missing() {
    if (std::system("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") != 0) {
      return std::string("python3-pyftpdlib is not installed");
    }
    return std::nullopt;
  }
  // cut: RETR ends after 64 KiB with 426; masquerade: the address its PASV replies name.
  explicit AbortingServer(const std::filesystem::path& home, bool cut = true, std::string masquerade = "") {
    const auto script = dir_.path() / "server.py";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete before Python starts. In it, sendfile is turned off because it would bypass the
    // send() that counts the bytes, and uploads are left alone by the test on `receive`. Port 0
    // lets the system choose, and the port is written to the file only once the server is bound to
    // it.
    std::ofstream(script) << R"PY(
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, DTPHandler
from pyftpdlib.servers import FTPServer

class CutDTP(DTPHandler):
    def send(self, data):
        n = super().send(data)
        self.sent_so_far = getattr(self, "sent_so_far", 0) + n
        if CUT and not self.receive and self.sent_so_far >= 65536:
            self.handle_close()
        return n

CUT = sys.argv[3] == "cut"
auth = DummyAuthorizer()
auth.add_user("u", "p", sys.argv[1], perm="elradfmw")
handler = FTPHandler
handler.authorizer = auth
handler.dtp_handler = CutDTP
handler.use_sendfile = False
if sys.argv[4]:
    handler.masquerade_address = sys.argv[4]
server = FTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2], "w") as f:
    f.write(str(server.address[1]))
server.serve_forever()
)PY";
    const auto port_file = dir_.path() / "port";
    std::vector<std::string> args = {"/usr/bin/python3", script.string(), home.string(), port_file.string(),
                                     cut ? "cut" : "whole", masquerade};
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn;
    // the list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = (dir_.path() / "server.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added: standard output is opened on the log first,
    // then standard error is made a copy of it.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // After a failed spawn the pid is not to be relied on, so it is set to -1, which the
    // destructor checks.
    if (posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The file may not exist yet, or still be empty, so only a positive number counts. If none
    // appears in time the port stays 0, which the tests check before they connect.
    eventually([&] {
      std::ifstream in(port_file);
      int p = 0;
      if (in >> p && p > 0) port_ = static_cast<std::uint16_t>(p);
      return port_ != 0;
    });
  }
  ~AbortingServer() {
    // A pid of -1 or 0 must not reach kill(), where it would address many processes at once. The
    // wait after the signal reaps the child so that no zombie is left.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Members are destroyed after the destructor body, so the child is dead before its script and
  // log are removed.
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(FtpServer, ARetrieveAbortedByTheServerIsAnErrorNeverShortData) {
  if (auto why = AbortingServer::missing()) return missing_peer(*why);
  TempDir home;
  const Bytes content = ftp_bytes(2'000'000, 3);
  write_file_bytes(home.path() / "f.bin", content);
  AbortingServer server(home.path());
  ASSERT_NE(server.port(), 0);
  FtpLoginInfo login{"127.0.0.1", server.port(), "u", "p"};
  auto api = std::make_shared<FtpAPI>(login, default_downloader_config());
  RegisteredProviders registered;
  registered.add(api);
  auto file = file_of(*api, "f.bin", content.size());
  // The first read asks for a part that ends before the end of the file, the second for the rest
  // from 500'000 to exactly 2'000'000. Both are cut after about 64 KiB, and neither may hand over
  // those bytes as a result.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{500'000}}) {
    auto got = run(api->read(file, 0, offset, 1'500'000));
    ASSERT_FALSE(got) << "read " << got->size() << " bytes at " << offset;
    EXPECT_EQ(got.error().kind(), ErrorKind::GeneralFailure);
    EXPECT_NE(got.error().message().find("426"), std::string::npos) << got.error().message();
  }
}

TEST_F(FtpServer, DataGoesOnlyToTheControlConnectionsPeer) {
  if (auto why = AbortingServer::missing()) return missing_peer(*why);
  TempDir home;
  const Bytes content = ftp_bytes(300'000, 4);
  write_file_bytes(home.path() / "f.bin", content);
  // Its PASV replies name an address of the documentation range, never reached.
  AbortingServer server(home.path(), false, "192.0.2.1");
  ASSERT_NE(server.port(), 0);
  auto api = std::make_shared<FtpAPI>(FtpLoginInfo{"127.0.0.1", server.port(), "u", "p"}, default_downloader_config());
  RegisteredProviders registered;
  registered.add(api);
  auto got = run(api->read(file_of(*api, "f.bin", content.size()), 0, 0, content.size()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, content);
}

TEST_F(FtpServer, ASilentServerTimesOut) {
  // Accepts (the kernel's backlog) and never greets.
  boost::asio::io_context io;
  // The constructor binds and listens at once, so clients can connect although accept() is not
  // called and `io` does not run. Port 0 picks a free one.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const ftp::Limits saved = ftp::default_limits();
  ftp::set_default_limits(ftp::Limits{std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                                      std::chrono::milliseconds(300)});
  struct Restore {
    ftp::Limits l;
    ~Restore() { ftp::set_default_limits(l); }
  } restore{saved};
  FtpLoginInfo login{"127.0.0.1", silent.local_endpoint().port(), "u", "p"};
  auto api = std::make_shared<FtpAPI>(login, default_downloader_config());
  RegisteredProviders registered;
  registered.add(api);
  const auto start = std::chrono::steady_clock::now();
  auto listed = run(api->get_subfiles(entry_new(new_entry("/", "", FileType::Directory, 0), *api), false));
  ASSERT_FALSE(listed);
  // A greeting that does not come is reported as a failure to connect; only the message tells the
  // timeout from a real refusal.
  EXPECT_EQ(listed.error().kind(), ErrorKind::ConnectionRefused);
  EXPECT_NE(listed.error().message().find("timed out"), std::string::npos) << listed.error().message();
  // Well above the 300 ms limits, to allow for a slow machine, yet low enough to show that the
  // wait was bounded.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qv::test
