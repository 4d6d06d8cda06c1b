#include "support/proftpd_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

extern char** environ;

namespace qv::test {

namespace {

namespace asio = boost::asio;

constexpr const char* kProFtpd = "/usr/sbin/proftpd";
constexpr const char* kModTls = "/usr/lib/proftpd/mod_tls.so";
// The virtual user's ids when the server runs as root (it must switch to someone).
constexpr uid_t kUserUid = 20002;
// SHA-512 crypt of kPassword.
constexpr const char* kPasswordHash =
    "$6$qvftpsalt$O60eHBgFb37b4emqGW8rMzGyuWSjKtFtvPOyf/OGj8CPIRwfYlVHsvyGT9Om32mwE8BuyCnaGmKtIP5poxsiz1";

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool port_open(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Both ids must agree with the passwd entry and the owner of the home folder; a server without
// root can only act as the current user.
uid_t user_uid() { return ::geteuid() == 0 ? kUserUid : ::geteuid(); }
gid_t user_gid() { return ::geteuid() == 0 ? kUserUid : ::getegid(); }

// Does nothing without root, since the files then already belong to the user the server runs as.
// lchown changes a symbolic link itself, not its target, and the error codes make the walk stop
// quietly instead of throwing.
void chown_tree(const std::filesystem::path& p) {
  if (::geteuid() != 0) return;
  std::error_code ec;
  (void)::lchown(p.c_str(), user_uid(), user_gid());
  if (!std::filesystem::is_directory(p, ec)) return;
  for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    (void)::lchown(it->path().c_str(), user_uid(), user_gid());
  }
}

// A file that can't be opened gives an empty string, so logs the server never wrote add nothing.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::optional<std::string> ProFtpd::missing(bool tls) {
  if (::access(kProFtpd, X_OK) != 0) return std::string("proftpd is not installed (package proftpd-core)");
  if (tls && ::access(kModTls, R_OK) != 0) return std::string("mod_tls is missing (package proftpd-mod-crypto)");
  if (tls && ::access("/usr/bin/openssl", X_OK) != 0) return std::string("openssl is not installed");
  return std::nullopt;
}

bool ProFtpd::make_certificate(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // Self-signed and valid for two days. The address is also given as a subjectAltName, because
  // clients that check the host compare an IP address with that field. Only the exit status tells
  // of a failure, as the output is discarded.
  const std::string cmd = fmt::format(
      "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '{0}/key.pem' -out '{0}/cert.pem' >/dev/null 2>&1",
      dir.string());
  return std::system(cmd.c_str()) == 0;
}

ProFtpd::ProFtpd(Options options) : options_(std::move(options)) {
  const auto& d = dir_.path();
  ::chmod(d.c_str(), 0711);
  home_ = options_.home ? *options_.home : d / "home";
  std::filesystem::create_directories(home_);
  chown_tree(home_);
  std::filesystem::create_directories(d / "run");
  {
    // The inner block closes both streams, so the files are fully written before the server reads
    // them.
    std::ofstream users(d / "ftpd.passwd");
    // Fields are name, hash, uid, gid, an empty comment, home and shell. /bin/false is accepted
    // because the configuration turns RequireValidShell off.
    users << fmt::format("{}:{}:{}:{}::{}:/bin/false\n", kUser, kPasswordHash, user_uid(), user_gid(), home_.string());
    std::ofstream groups(d / "ftpd.group");
    groups << fmt::format("{}:x:{}:{}\n", kUser, user_gid(), kUser);
  }
  ::chmod((d / "ftpd.passwd").c_str(), 0600);
  if (options_.tls != Tls::Off) {
    cert_dir_ = options_.certificate_dir ? *options_.certificate_dir : d / "tls";
    // A given certificate folder is used as it is and must hold cert.pem and key.pem. When making
    // a new certificate fails, the constructor returns before any server is started.
    if (!options_.certificate_dir && !make_certificate(cert_dir_)) return;
  }
  port_ = options_.port ? options_.port : free_port();
  std::string conf;
  // DefaultRoot ~ confines the session to the home folder, so clients see it as "/". The
  // ExtendedLog line, in the format "command arguments", is what command_log() returns.
  conf += fmt::format(
      "ServerName \"qv-ftp\"\nServerType standalone\nPort {1}\nDefaultAddress 127.0.0.1\nSocketBindTight on\n"
      "UseIPv6 off\nPidFile {0}/run/proftpd.pid\nScoreboardFile {0}/run/proftpd.scoreboard\n"
      "DelayTable {0}/run/proftpd.delay\nControlsEngine off\nWtmpLog off\nUseReverseDNS off\n"
      "SystemLog {0}/system.log\nTransferLog none\nAuthOrder mod_auth_file.c\nAuthUserFile {0}/ftpd.passwd\n"
      "AuthGroupFile {0}/ftpd.group\nRequireValidShell off\nDefaultRoot ~\nUmask 022\nAllowOverwrite on\n"
      "AllowStoreRestart on\nAllowRetrieveRestart on\nMaxInstances 64\nTimeoutIdle 600\nDelayEngine off\n"
      "LogFormat commands \"%m %J\"\nExtendedLog {0}/commands.log ALL commands\n",
      d.string(), port_);
  // Started as root, the server runs as nobody; otherwise it keeps the current ids, as it can't
  // switch to others.
  if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
  else conf += fmt::format("User {}\nGroup {}\n", ::geteuid(), ::getegid());
  if (options_.tls != Tls::Off) {
    // Any mode other than Required gives "TLSRequired off", so plain sessions stay possible beside
    // encrypted ones.
    conf += fmt::format(
        "ModulePath /usr/lib/proftpd\nLoadModule mod_tls.c\nTLSEngine on\nTLSRequired {2}\n"
        "TLSProtocol TLSv1.2 TLSv1.3\nTLSRSACertificateFile {1}/cert.pem\nTLSRSACertificateKeyFile {1}/key.pem\n"
        "TLSOptions NoSessionReuseRequired\nTLSVerifyClient off\nTLSLog {0}/tls.log\n",
        d.string(), cert_dir_.string(), options_.tls == Tls::Required ? "on" : "off");
  }
  // The temporary stream closes at the end of this statement, before the spawn below.
  std::ofstream(d / "proftpd.conf") << conf;

  // -n keeps the server in the foreground, so pid_ stays the pid of the server itself and can be
  // signalled and waited for.
  std::vector<std::string> args = {kProFtpd, "-n", "-q", "-c", (d / "proftpd.conf").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (d / "stdout.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that kill() reaches the session processes too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawn(&pid_, kProFtpd, &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The pid only shows that the process was started; the port opens after the configuration has
  // been accepted.
  if (pid_ > 0) ready_ = eventually([this] { return port_open(port_); });
}

ProFtpd::~ProFtpd() { kill(); }

void ProFtpd::kill() {
  // Makes a second call harmless, such as the destructor's after a test has killed the server
  // itself.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the pid may be reused by another process, so it is forgotten here.
  pid_ = -1;
  ready_ = false;
}

std::string ProFtpd::log() const {
  std::string out;
  for (const char* f : {"system.log", "tls.log", "stdout.log"}) out += slurp(dir_.path() / f);
  return out;
}

std::string ProFtpd::command_log() const { return slurp(dir_.path() / "commands.log"); }

void ProFtpd::own(const std::filesystem::path& path) const { chown_tree(path); }

}  // namespace qv::test
