// A loopback s3rver (npm package, run by Debian's node), started by the test itself on a free
// port with a private data folder and one bucket. scripts/setup.sh installs it under
// ~/.cache/quorvalent/npm/s3rver; QV_S3RVER names another s3rver executable. s3rver takes only
// the access key "S3RVER" and does not check Version 4 signatures.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace qv::test {

class S3rver {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  // The executable, none when it is not installed.
  static std::optional<std::filesystem::path> executable();
  static std::optional<std::string> missing();

  explicit S3rver(std::string bucket = "test-bucket");
  ~S3rver();
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string endpoint() const;
  const std::string& bucket() const { return bucket_; }
  std::string log() const;
  // Every object of the bucket by key, with its content, read from the server's own store.
  std::map<std::string, std::string> objects() const;
  // Puts an object straight into the server's store (s3rver computes its ETag when first asked):
  // thousands of keys in the time of a few requests.
  void seed(const std::string& key, const std::string& content) const;
  void kill();

 private:
  std::string bucket_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace qv::test
