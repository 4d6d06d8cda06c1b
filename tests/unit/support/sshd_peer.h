// A throwaway OpenSSH server on loopback for the SFTP tests: its own host key, user,
// authorized keys and config in a temporary folder, a free port, started without systemd.
// The user is known only through nss_wrapper files and has uid 0, so that what the tests put
// into the served folder as root can be changed over SFTP too. Needs root, /usr/sbin/sshd,
// ssh-keygen, openssl and libnss_wrapper.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qv::test {

struct SshdOptions {
  // Without it the server offers no sftp subsystem.
  bool sftp_subsystem = true;
};

class SshdPeer {
 public:
  static constexpr const char* kUser = "qvtest";
  static constexpr const char* kPassword = "qv test pass";

  // What is missing for a peer on this machine, or none.
  static std::optional<std::string> missing_prerequisite();

  explicit SshdPeer(SshdOptions options = {});
  ~SshdPeer();
  SshdPeer(const SshdPeer&) = delete;
  SshdPeer& operator=(const SshdPeer&) = delete;

  // Starts the server and returns once it listens; false (with log()) when it cannot.
  bool start();
  void stop();
  // Ends the server's session processes (every connection drops); the listener stays.
  void kill_sessions();
  // A new host key, then the server again on the same port.
  bool restart_with_new_host_key();

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // A folder the tests may serve (empty at first).
  std::filesystem::path data_folder() const { return dir_.path() / "data"; }
  std::string log() const;

  // Makes a client key with ssh-keygen ("ed25519", "rsa", "ecdsa"; format "openssh", "pem" or
  // "pkcs8"; an empty passphrase for none), authorizes it and returns its private-key text.
  std::string make_client_key(const std::string& type, const std::string& format, const std::string& passphrase);

 private:
  void write_config();
  bool spawn();

  SshdOptions options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int key_serial_ = 0;
};

// Runs a command through /bin/sh; its exit status.
int run_shell(const std::string& command);

}  // namespace qv::test
