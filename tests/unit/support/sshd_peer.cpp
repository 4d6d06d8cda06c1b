// The loopback sshd of the SFTP tests. Readiness is the server's own "Server listening" line
// on its standard error, read as it comes, never a poll of the port.
#include "support/sshd_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace qv::test {

namespace {

constexpr const char* kNssWrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& p, const std::string& text, std::filesystem::perms perms) {
  {
    // The inner scope closes the stream, so the text is on file before the mode changes.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::permissions(p, perms);
}

// Makes one shell word of any text: a single quote closes the quoting, is added escaped, and opens
// it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Binding to port 0 lets the kernel choose. The port is free again on return, so another process
// can take it before sshd does; start() retries for that case. Gives 0 on failure.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Standard error of one server run: lines kept for log(), the listening line awaited.
struct ServerOutput {
  // Guards the fields below, which the reader thread writes while spawn() and log() read them.
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  bool listening = false;
  // Set when the pipe reaches its end or a read fails; it wakes a spawn() whose server never
  // listened.
  bool ended = false;
};

// The newest run's output for each peer. The pointers are shared because a detached reader thread
// may still be writing when its run has been replaced or its peer is gone.
std::map<const SshdPeer*, std::shared_ptr<ServerOutput>>& outputs() {
  static std::map<const SshdPeer*, std::shared_ptr<ServerOutput>> m;
  return m;
}
std::mutex& outputs_mutex() {
  static std::mutex m;
  return m;
}

// Processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // Entries of /proc that are not processes have names that give 0 here.
    const pid_t child = static_cast<pid_t>(std::atoi(e->d_name));
    if (child <= 0) continue;
    const std::string stat = read_text(fmt::format("/proc/{}/stat", child));
    // The command name stands in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last one: "12 (a) b) S 7" gives state S and parent 7. A process that has
    // just gone reads as empty text and is skipped.
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) out.push_back(child);
  }
  ::closedir(d);
  return out;
}

}  // namespace

// Gives -1 when the shell did not exit normally, for example when a signal ended it.
int run_shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::optional<std::string> SshdPeer::missing_prerequisite() {
  if (::geteuid() != 0) return "the SFTP peer (sshd) needs root";
  for (const char* program : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/bin/openssl"}) {
    if (::access(program, X_OK) != 0) return fmt::format("{} is missing (openssh-server, openssh-client, openssl)", program);
  }
  if (::access(kNssWrapper, R_OK) != 0) return fmt::format("{} is missing (libnss-wrapper)", kNssWrapper);
  return std::nullopt;
}

SshdPeer::SshdPeer(SshdOptions options) : options_(options) {
  const auto d = dir_.path();
  std::filesystem::create_directories(d / "nss");
  std::filesystem::create_directories(d / "home");
  std::filesystem::create_directories(data_folder());
  // sshd wants this folder for privilege separation and refuses to start without it; normally the
  // system's service setup makes it.
  std::filesystem::create_directories("/run/sshd");
  write_text(d / "nss" / "passwd",
             fmt::format("root:x:0:0:root:/root:/bin/sh\nsshd:x:100:65534::/run/sshd:/usr/sbin/nologin\n"
                         "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n{}:x:0:0::{}:/bin/sh\n",
                         kUser, (d / "home").string()),
             std::filesystem::perms(0644));
  write_text(d / "nss" / "group", "root:x:0:\nnogroup:x:65534:\n", std::filesystem::perms(0644));
  const std::string hash_file = (d / "nss" / "hash").string();
  // The hash takes the way through a file because run_shell returns only an exit status. Its line
  // end is cut off below, as it would break the shadow entry in two.
  run_shell(fmt::format("openssl passwd -6 {} > {}", quoted(kPassword), quoted(hash_file)));
  std::string hash = read_text(hash_file);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  std::filesystem::remove(hash_file);
  write_text(d / "nss" / "shadow", fmt::format("{}:{}:19000:0:99999:7:::\n", kUser, hash), std::filesystem::perms(0600));
  // Created empty so that its mode is set before make_client_key() appends to it.
  write_text(d / "authorized_keys", "", std::filesystem::perms(0600));
  // Made once, so that a plain stop() and start() keep the server's identity. With no input to
  // read, ssh-keygen cannot wait at a prompt.
  run_shell(fmt::format("ssh-keygen -q -t ed25519 -N '' -f {} < /dev/null", quoted((d / "host_key").string())));
}

SshdPeer::~SshdPeer() { stop(); }

void SshdPeer::write_config() {
  const auto d = dir_.path();
  // PermitRootLogin is needed because the user has uid 0. Without StrictModes, sshd does not check
  // the owners and modes of the key file and the folders above it. UsePAM no leaves the password
  // check to the shadow file.
  std::string config = fmt::format(
      "ListenAddress 127.0.0.1\nPort {}\nHostKey {}\nPidFile {}\nAuthorizedKeysFile {}\nStrictModes no\nUsePAM no\n"
      "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\nPermitRootLogin yes\n"
      "AllowUsers {}\nMaxStartups 100\nMaxSessions 100\nLogLevel INFO\n",
      port_, (d / "host_key").string(), (d / "sshd.pid").string(), (d / "authorized_keys").string(), kUser);
  if (options_.sftp_subsystem) config += "Subsystem sftp internal-sftp\n";
  write_text(d / "sshd_config", config, std::filesystem::perms(0600));
}

bool SshdPeer::spawn() {
  // Written for each run, since start() may have changed port_.
  write_config();
  int fds[2];
  // Close-on-exec leaves sshd with only the copy on its standard error. The parent closes its
  // write end after the fork; otherwise the reader would never see the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const auto d = dir_.path();
  // The strings are built before the fork: other threads may hold the allocator's lock at that
  // moment, so the child should not allocate.
  const std::string config = (d / "sshd_config").string();
  const std::string passwd = "NSS_WRAPPER_PASSWD=" + (d / "nss" / "passwd").string();
  const std::string group = "NSS_WRAPPER_GROUP=" + (d / "nss" / "group").string();
  const std::string shadow = "NSS_WRAPPER_SHADOW=" + (d / "nss" / "shadow").string();
  const std::string preload = std::string("LD_PRELOAD=") + kNssWrapper;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(fds[1], 2);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    // -D keeps sshd in the foreground, so the forked pid stays the listener's; -e sends its log to
    // standard error, where the listening line is awaited.
    const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr};
    const char* envp[] = {preload.c_str(), passwd.c_str(), group.c_str(), shadow.c_str(), "PATH=/usr/bin:/bin", nullptr};
    ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_ = pid;
  // A new object for each run, so that an earlier run's listening line cannot count for this one.
  auto out = std::make_shared<ServerOutput>();
  {
    std::lock_guard lock(outputs_mutex());
    outputs()[this] = out;
  }
  // The thread owns the read end and a share of the output and never touches the peer, so it may
  // be detached.
  std::thread([out, fd = fds[0]] {
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(out->mutex);
      out->text.append(buf, static_cast<std::size_t>(n));
      // Searches the whole text, not just the new piece, because the line can arrive split over
      // two reads.
      if (out->text.find("Server listening on") != std::string::npos) out->listening = true;
      out->changed.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(out->mutex);
    out->ended = true;
    out->changed.notify_all();
  }).detach();
  std::unique_lock lock(out->mutex);
  // A guard against a server that neither listens nor ends; the wait itself is on its output.
  out->changed.wait_for(lock, std::chrono::seconds(30), [&] { return out->listening || out->ended; });
  return out->listening;
}

bool SshdPeer::start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The first attempt keeps a port chosen earlier, so a stopped server comes back where its
    // clients expect it. Later attempts take a new one, in case the old port was the trouble.
    if (port_ == 0 || attempt > 0) port_ = free_port();
    if (spawn()) return true;
    // Reaps the failed server and resets pid_ before the next attempt overwrites it.
    stop();
  }
  return false;
}

void SshdPeer::kill_sessions() {
  if (pid_ <= 0) return;
  // A session can be two processes deep. The grandchildren are looked up and killed before their
  // parent, because its death would give them another parent and hide them from this search.
  for (pid_t child : children_of(pid_)) {
    for (pid_t grandchild : children_of(child)) ::kill(grandchild, SIGKILL);
    ::kill(child, SIGKILL);
  }
}

void SshdPeer::stop() {
  if (pid_ <= 0) return;
  // Comes before the SIGTERM, which ends the listener but not its open sessions; once the listener
  // is gone they could no longer be found as its children.
  kill_sessions();
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool SshdPeer::restart_with_new_host_key() {
  stop();
  const auto key = dir_.path() / "host_key";
  // ssh-keygen asks before it overwrites a key, and with no input the old key would stay.
  std::filesystem::remove(key);
  std::filesystem::remove(key.string() + ".pub");
  run_shell(fmt::format("ssh-keygen -q -t ed25519 -N '' -f {} < /dev/null", quoted(key.string())));
  // Uses spawn() and not start(), which could move to another port; so start() must have chosen
  // the port before.
  return spawn();
}

std::string SshdPeer::log() const {
  // The map's lock is released before the text's lock is taken, so the two are never held
  // together. The text stays readable after stop(), and is empty if no run was ever spawned.
  std::shared_ptr<ServerOutput> out;
  {
    std::lock_guard lock(outputs_mutex());
    auto it = outputs().find(this);
    if (it == outputs().end()) return {};
    out = it->second;
  }
  std::lock_guard lock(out->mutex);
  return out->text;
}

std::string SshdPeer::make_client_key(const std::string& type, const std::string& format, const std::string& passphrase) {
  // The serial number gives each key its own file, so ssh-keygen finds nothing to overwrite.
  const auto file = dir_.path() / fmt::format("client_key_{}", ++key_serial_);
  std::string args = fmt::format("-t {}", type);
  if (type == "rsa") args += " -b 2048";
  if (format == "pem") args += " -m PEM";
  if (format == "pkcs8") args += " -m PKCS8";
  run_shell(fmt::format("ssh-keygen -q {} -N {} -f {} < /dev/null", args, quoted(passphrase), quoted(file.string())));
  const std::string pub = read_text(file.string() + ".pub");
  {
    // Appended, so earlier keys stay valid. sshd reads this file at each login, so a running
    // server accepts the key without a restart.
    std::ofstream out(dir_.path() / "authorized_keys", std::ios::app);
    out << pub;
  }
  return read_text(file);
}

}  // namespace qv::test
