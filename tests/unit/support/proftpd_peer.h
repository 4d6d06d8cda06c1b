// A loopback proftpd, started by the test itself: its own configuration, free port, logs and
// one virtual user (proftpd's own password file, no system user) whose home is a folder the
// test can look into. With TLS, mod_tls offers explicit FTPS with a self-signed certificate
// made for the instance (or given, to play a server whose certificate changed).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace qv::test {

class ProFtpd {
 public:
  enum class Tls { Off, Offered, Required };
  struct Options {
    Tls tls = Tls::Off;
    // A certificate and key made beforehand (make_certificate) instead of a new pair.
    std::optional<std::filesystem::path> certificate_dir;
    // 0: a free port.
    std::uint16_t port = 0;
    // An existing home folder to serve (a restarted server keeps its content).
    std::optional<std::filesystem::path> home;
  };
  static constexpr const char* kUser = "ftpuser";
  static constexpr const char* kPassword = "ftp pass word";

  // Why the server cannot run here (proftpd or mod_tls missing), none when it can.
  static std::optional<std::string> missing(bool tls);
  // A self-signed certificate for 127.0.0.1 (cert.pem, key.pem) in `dir`.
  static bool make_certificate(const std::filesystem::path& dir);

  explicit ProFtpd(Options options);
  ProFtpd() : ProFtpd(Options{}) {}
  ~ProFtpd();
  ProFtpd(const ProFtpd&) = delete;
  ProFtpd& operator=(const ProFtpd&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& certificate_dir() const { return cert_dir_; }
  // The server's logs (system, TLS and the command log, which records every command).
  std::string log() const;
  std::string command_log() const;
  // Hands a path below home() (and what is under it) to the virtual user.
  void own(const std::filesystem::path& path) const;
  // Ends the server and its session processes at once (SIGKILL), as a crash would.
  void kill();

 private:
  Options options_;
  TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path cert_dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace qv::test
