// A loopback Apache httpd with mod_dav, started by the test itself: its own configuration,
// free port, logs and lock database in a private folder, Basic (or Digest) authentication
// from a password file of its own, and a data folder the test can look into. Under root the
// workers run as www-data, so content made by the test is handed to them (own()).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace qv::test {

class ApacheDav {
 public:
  struct Options {
    std::string user = "davuser";
    std::string password = "dav pass:word";
    // The address path the folder is served under ("/" or "/dav/files").
    std::string path = "/";
    // Digest authentication instead of Basic.
    bool digest = false;
  };

  // Why the server cannot run here (apache2 or a module missing), none when it can.
  static std::optional<std::string> missing();

  explicit ApacheDav(Options options);
  ApacheDav() : ApacheDav(Options{}) {}
  ~ApacheDav();
  ApacheDav(const ApacheDav&) = delete;
  ApacheDav& operator=(const ApacheDav&) = delete;

  // Listening (bounded wait after the start); otherwise error_log() tells why.
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string url() const;
  const Options& options() const { return options_; }
  const std::filesystem::path& data() const { return data_; }
  std::string error_log() const;
  // Hands a path below data() (and what is under it) to the workers' user.
  void own(const std::filesystem::path& path) const;
  // Ends the server and its workers at once (SIGKILL), as a crash would.
  void kill();

 private:
  Options options_;
  TempDir dir_;
  std::filesystem::path data_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace qv::test
