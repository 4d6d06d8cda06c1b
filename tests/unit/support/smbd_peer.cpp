/*
 * Runs a private smbd for tests out of one temporary folder. The constructor only prepares: it
 * picks the port and writes the account files and smb.conf that smbpasswd, smbd and smbclient
 * later share. start() adds the user once, spawns smbd and waits for its port to open; kill() ends
 * the process group and waits for the port to close, so that start() can follow on the same port.
 * pid_ is above zero only while there is a server to signal and reap. The destructor also ends the
 * helper daemon that smbd leaves behind.
 */
#include "support/smbd_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "platform/captured_run.h"
#include "support/loopback_peer.h"

extern char** environ;

namespace qv::test {

namespace {

std::string nss_wrapper() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/libnss_wrapper.so", "/usr/lib/libnss_wrapper.so"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

}  // namespace

std::optional<std::string> SmbdPeer::missing_prerequisite() {
  if (::geteuid() != 0) return "the SMB peer (smbd) needs root";
  for (const char* program : {"/usr/sbin/smbd", "/usr/bin/smbpasswd"}) {
    if (::access(program, X_OK) != 0) return fmt::format("{} is missing (samba)", program);
  }
  if (nss_wrapper().empty()) return "libnss_wrapper.so is missing (libnss-wrapper)";
  return std::nullopt;
}

SmbdPeer::SmbdPeer() : port_(free_loopback_port()) {
  const auto d = dir_.path();
  // These names must match the paths written to smb.conf below, and "share" must match
  // share_folder().
  for (const char* sub : {"private", "lock", "state", "cache", "run", "ncalrpc", "log", "share", "nss", "bind-dns"}) {
    std::filesystem::create_directories(d / sub);
  }
  ::chmod((d / "private").c_str(), 0700);
  ::chmod(d.c_str(), 0755);
  // The user's uid and gid, 20003, exist only in these two files, so the machine's own accounts
  // stay untouched.
  std::ofstream(d / "nss" / "passwd") << "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n"
                                      << kUser << ":x:20003:20003::" << share_folder().string() << ":/bin/false\n";
  std::ofstream(d / "nss" / "group") << "root:x:0:\nnogroup:x:65534:\n" << kUser << ":x:20003:\n";
  conf_ = (d / "smb.conf").string();
  std::ofstream(conf_) << "[global]\n  netbios name = PEERSMB\n  workgroup = WORKGROUP\n"
                       << "  server role = standalone server\n  interfaces = 127.0.0.1\n  bind interfaces only = yes\n"
                       << "  smb ports = " << port_ << "\n  disable netbios = yes\n  server min protocol = SMB2_02\n"
                       << "  passdb backend = tdbsam:" << (d / "private/passdb.tdb").string() << "\n"
                       << "  private dir = " << (d / "private").string() << "\n"
                       << "  lock directory = " << (d / "lock").string() << "\n"
                       << "  state directory = " << (d / "state").string() << "\n"
                       << "  cache directory = " << (d / "cache").string() << "\n"
                       << "  pid directory = " << (d / "run").string() << "\n"
                       << "  ncalrpc dir = " << (d / "ncalrpc").string() << "\n"
                       << "  binddns dir = " << (d / "bind-dns").string() << "\n"
                       << "  log file = " << (d / "log").string() << "/log.%m\n  log level = 1\n"
                       << "  load printers = no\n  printing = bsd\n  printcap name = /dev/null\n"
                       << "  disable spoolss = yes\n  map to guest = never\n  usershare max shares = 0\n"
                       << "  kernel oplocks = no\n[" << kShare << "]\n  path = " << share_folder().string()
                       << "\n  read only = no\n  valid users = " << kUser << "\n  force user = root\n";
  // Given to smbpasswd as well as smbd: both have to resolve kUser through the same files.
  env_ = {{"LD_PRELOAD", nss_wrapper()},
          {"NSS_WRAPPER_PASSWD", (d / "nss" / "passwd").string()},
          {"NSS_WRAPPER_GROUP", (d / "nss" / "group").string()}};
}

SmbdPeer::~SmbdPeer() {
  kill();
  // samba-dcerpcd is started on demand and outlives smbd.
  if (auto pid = read_file(dir_.path() / "run" / "samba-dcerpcd.pid")) {
    const pid_t p = static_cast<pid_t>(std::atoi(pid->c_str()));
    // The pid may have been reused since the file was written, so the command line must still name
    // the daemon. A file without a number gives 0, and signalling 0 would hit the test's own
    // process group.
    auto cmdline = read_file("/proc/" + std::to_string(p) + "/cmdline");
    if (p > 0 && cmdline && cmdline->find("samba-dcerpcd") != std::string::npos) ::kill(p, SIGTERM);
  }
}

bool SmbdPeer::start() {
  if (missing_prerequisite()) return false;
  // The password database stays in the folder, so a restart after kill() skips this step.
  if (!user_added_) {
    // The password goes in twice because smbpasswd -s reads it and its confirmation from standard
    // input. The configuration path arrives as $1 (the "sh" argument fills $0), so the shell never
    // parses it.
    const std::string script = fmt::format("printf '{0}\\n{0}\\n' | smbpasswd -c \"$1\" -s -a {1}", kPassword, kUser);
    auto added = run_and_capture("/bin/sh", {"-c", script, "sh", conf_}, env_);
    // The reason goes to the file log() reads, so a failure before smbd runs is reported the same
    // way.
    if (!added || added->status != 0) {
      std::ofstream(dir_.path() / "log" / "smbd.out") << "smbpasswd failed: " << (added ? added->err : "");
      return false;
    }
    user_added_ = true;
  }
  std::vector<std::string> args{"smbd", "-F", "--debug-stdout", "-d", "1", "-s", conf_};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const auto& [k, v] : env_) env_text.push_back(k + "=" + v);
  // These point into args and env_text, which must not grow or change until posix_spawn has
  // returned.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = (dir_.path() / "log" / "smbd.out").string();
  // O_TRUNC makes log() show the latest run only.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // smbd makes itself a session (and process group) leader: its sessions end with it.
  if (::posix_spawn(&pid_, "/usr/sbin/smbd", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ <= 0) return false;
  // Readiness is the listening port (smbd usually needs 0.2 s).
  const bool ready = eventually(
      [&] {
        int status = 0;
        // An smbd that exits early is reaped here, and pid_ = -1 ends the wait at once instead of
        // after 20 s. The predicate must not run again after that, since waitpid(-1) would reap
        // some other child of the test.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0 || loopback_port_open(port_);
      },
      std::chrono::seconds(20));
  // ready is also true when smbd has died, hence the check of pid_.
  return pid_ > 0 && ready;
}

void SmbdPeer::kill() {
  // Needed for the negation below too: -1 would turn into process 1, and 0 would mean the test's
  // own group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // The session processes of the group go with the signal; the port is free once they have.
  (void)eventually([&] { return !loopback_port_open(port_); }, std::chrono::seconds(10));
}

std::string SmbdPeer::log() const { return read_file(dir_.path() / "log" / "smbd.out").value_or(""); }

std::string SmbdPeer::smbclient_wrapper() const {
  const auto path = dir_.path() / "smbclient-wrapper";
  // "$@" passes the caller's arguments on unsplit, after the fixed port and configuration; exec
  // makes the exit status smbclient's own.
  std::ofstream(path) << "#!/bin/sh\nexec /usr/bin/smbclient -p " << port_ << " -s " << conf_ << " \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

}  // namespace qv::test
