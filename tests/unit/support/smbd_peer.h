// A throwaway Samba smbd on loopback: its own configuration, state folders, password database
// and one user (known only through nss_wrapper files) in a temporary folder, a free port, no
// NetBIOS. The share is served as root, so that what the tests put into its folder as root
// can be changed over SMB too. Needs root, /usr/sbin/smbd, smbpasswd and libnss_wrapper.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace qv::test {

class SmbdPeer {
 public:
  static constexpr const char* kUser = "smbuser";
  static constexpr const char* kPassword = "smbpass";
  static constexpr const char* kShare = "share";

  // What is missing for a peer on this machine, or none.
  static std::optional<std::string> missing_prerequisite();

  SmbdPeer();
  ~SmbdPeer();
  SmbdPeer(const SmbdPeer&) = delete;
  SmbdPeer& operator=(const SmbdPeer&) = delete;

  // Starts the server (again, on the same port and folder) and returns once it listens; false
  // (with log()) when it cannot.
  bool start();
  // Ends the server and its session processes (SIGKILL to its process group), as a crash would.
  void kill();

  std::uint16_t port() const { return port_; }
  // The folder the share serves.
  std::filesystem::path share_folder() const { return dir_.path() / "share"; }
  const std::string& conf() const { return conf_; }
  std::string log() const;
  // An executable script that runs smbclient against this server with its configuration.
  std::string smbclient_wrapper() const;

 private:
  TempDir dir_;
  std::string conf_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool user_added_ = false;
};

}  // namespace qv::test
