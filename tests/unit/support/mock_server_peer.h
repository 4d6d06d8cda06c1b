// A Python mock provider server (tests/mock_servers/<script>) run as a loopback peer for a C++
// test: started on a free port with a private content folder, asked through its "/_mock/" side
// door, killed with its process group at the end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace qv::test {

class MockServerPeer {
 public:
  // What this machine lacks to run the mocks (Debian's python3), none when nothing.
  static std::optional<std::string> missing();

  explicit MockServerPeer(std::string script);
  ~MockServerPeer();
  MockServerPeer(const MockServerPeer&) = delete;
  MockServerPeer& operator=(const MockServerPeer&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string url(const std::string& path = "") const;
  std::string log() const;
  // One request to the mock; the reply body of a 2xx status, none otherwise.
  std::optional<std::string> call(const std::string& method, const std::string& path_and_query,
                                  const std::string& body = {}) const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace qv::test
