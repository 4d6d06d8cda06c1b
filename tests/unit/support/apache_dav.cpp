/*
 * Builds a private Apache tree in a temporary folder, writes its password file and httpd.conf
 * there, starts the server and waits until its port accepts connections. The constructor does all
 * of this in order: folders and their owner first, then users, port, configuration and process.
 * pid_ is the state the rest depends on: above zero it means a child that still has to be reaped,
 * and both kill() and the destructor do nothing otherwise. missing() can be asked beforehand, as
 * it needs no instance.
 */
#include "support/apache_dav.h"

#include "support/loopback_peer.h"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace qv::test {

namespace {

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";
constexpr uid_t kWorkerUid = 33;  // www-data on Debian
constexpr gid_t kWorkerGid = 33;

std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// An htpasswd line in Apache's SHA-1 form ({SHA} and the Base64 digest): no external tool.
std::string sha_password_line(const std::string& user, const std::string& password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), digest, &n, EVP_sha1(), nullptr);
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte. A SHA-1 digest has n = 20, so
  // the buffer is 4 * 7 + 1 = 29 bytes and the resize to the returned 28 drops the NUL.
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(n))));
  return fmt::format("{}:{{SHA}}{}\n", user, b64);
}

void chown_tree(const std::filesystem::path& p) {
  // Only root may give files away. Without root the server runs as the test's own user and needs
  // no handover.
  if (::geteuid() != 0) return;
  std::error_code ec;
  (void)::lchown(p.c_str(), kWorkerUid, kWorkerGid);
  // A plain file is done after the lchown above; only a folder is walked.
  if (!std::filesystem::is_directory(p, ec)) return;
  for (auto it = std::filesystem::recursive_directory_iterator(p, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    (void)::lchown(it->path().c_str(), kWorkerUid, kWorkerGid);
  }
}

}  // namespace

std::optional<std::string> ApacheDav::missing() {
  if (::access(kApache, X_OK) != 0) return std::string("apache2 is not installed (package apache2)");
  for (const char* m : {"mod_dav.so", "mod_dav_fs.so", "mod_auth_basic.so", "mod_auth_digest.so", "mod_mpm_event.so"}) {
    if (::access(fmt::format("{}/{}", kModules, m).c_str(), R_OK) != 0) return fmt::format("apache2 module {} is missing", m);
  }
  return std::nullopt;
}

ApacheDav::ApacheDav(Options options) : options_(std::move(options)) {
  const auto& d = dir_.path();
  // The workers walk into the folder.
  ::chmod(d.c_str(), 0711);
  std::filesystem::create_directories(d / "htdocs");
  std::filesystem::create_directories(d / "run");
  std::filesystem::create_directories(d / "logs");
  // The slashes must go: appending a path that starts with "/" would replace the folder before it.
  // "/dav/files" becomes "dav/files" and "/" becomes empty, which serves htdocs itself.
  std::string sub = options_.path;
  while (!sub.empty() && sub.front() == '/') sub.erase(0, 1);
  while (!sub.empty() && sub.back() == '/') sub.pop_back();
  data_ = sub.empty() ? d / "htdocs" : d / "htdocs" / sub;
  std::filesystem::create_directories(data_);
  // Runs after the folders exist, so that the data folder is covered too. The workers write to run
  // as well, where the DAV lock database lives.
  chown_tree(d / "htdocs");
  chown_tree(d / "run");

  // The digest hash covers the realm, so the users file and AuthName must carry the same text or
  // no login matches.
  const std::string realm = "qv-dav";
  {
    std::ofstream users(d / "users");
    if (options_.digest) {
      users << fmt::format("{}:{}:{}\n", options_.user, realm,
                           md5_hex(fmt::format("{}:{}:{}", options_.user, realm, options_.password)));
    } else {
      users << sha_password_line(options_.user, options_.password);
    }
  }
  ::chmod((d / "users").c_str(), 0644);

  port_ = free_loopback_port();
  std::string conf;
  conf += fmt::format("ServerRoot {0}\nServerName 127.0.0.1\nListen 127.0.0.1:{1}\nPidFile {0}/run/httpd.pid\n", d.string(), port_);
  conf += fmt::format("DefaultRuntimeDir {0}/run\nMutex file:{0}/run default\nErrorLog {0}/logs/error.log\nLogLevel warn\n", d.string());
  if (::geteuid() == 0) conf += "User www-data\nGroup www-data\n";
  for (const char* m : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic", "auth_digest",
                        "dav", "dav_fs", "mime"}) {
    conf += fmt::format("LoadModule {0}_module {1}/mod_{0}.so\n", m, kModules);
  }
  // MaxRequestWorkers is ServerLimit times ThreadsPerChild: 2 * 16 = 32. Change them together.
  conf += "TypesConfig /etc/mime.types\nStartServers 1\nServerLimit 2\nThreadsPerChild 16\nMaxRequestWorkers 32\n";
  conf += "Timeout 20\nKeepAliveTimeout 20\n";
  conf += fmt::format("DavLockDB {0}/run/DavLock\nDocumentRoot {0}/htdocs\n", d.string());
  // Everything is denied first; the section for the data folder then opens that one tree to
  // logged-in users.
  conf += "<Directory />\n  Require all denied\n</Directory>\n";
  conf += fmt::format("<Directory {}>\n  Dav On\n  Options None\n  AllowOverride None\n", data_.string());
  if (options_.digest) {
    conf += fmt::format("  AuthType Digest\n  AuthName \"{}\"\n  AuthDigestProvider file\n  AuthUserFile {}/users\n", realm, d.string());
  } else {
    conf += fmt::format("  AuthType Basic\n  AuthName \"{}\"\n  AuthBasicProvider file\n  AuthUserFile {}/users\n", realm, d.string());
  }
  conf += "  Require valid-user\n</Directory>\n";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Apache reads it.
  std::ofstream(d / "httpd.conf") << conf;

  // With FOREGROUND httpd does not detach, so pid_ stays the process to signal and wait for.
  pid_ = spawn_peer({kApache, "-f", (d / "httpd.conf").string(), "-DFOREGROUND"}, d / "logs" / "stdout.log");
  if (pid_ > 0) ready_ = eventually([this] { return loopback_port_open(port_); });
}

ApacheDav::~ApacheDav() {
  // A pid of 0 or -1 must not reach ::kill, where it means the caller's own group or every process
  // it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ::kill(-pid_, SIGKILL);
}

void ApacheDav::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The child is reaped, so its number may be reused; resetting it keeps the destructor from
  // signalling a stranger.
  pid_ = -1;
  ready_ = false;
}

std::string ApacheDav::url() const {
  std::string path = options_.path.empty() ? "/" : options_.path;
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::string ApacheDav::error_log() const {
  std::ostringstream out;
  for (const char* f : {"error.log", "stdout.log"}) {
    std::ifstream in(dir_.path() / "logs" / f);
    out << in.rdbuf();
  }
  return out.str();
}

void ApacheDav::own(const std::filesystem::path& path) const { chown_tree(path); }

}  // namespace qv::test
