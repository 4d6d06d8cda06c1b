/*
 * Runs s3rver under node on a free loopback port and works on its data folder directly. The
 * constructor spawns the process and waits for the port; ready_ stays false when the executable is
 * missing, the spawn fails or the port does not open in time, so check ready() before using the
 * endpoint. seed() and objects() bypass HTTP and use the files under data/<bucket>, so both depend
 * on s3rver's file naming. kill() leaves those files and the log in place.
 */
#include "support/s3rver.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "support/loopback_peer.h"

namespace qv::test {

namespace {

constexpr std::string_view kObjectSuffix = "._S3rver_object";

}  // namespace

std::optional<std::filesystem::path> S3rver::executable() {
  // The named path is returned unchecked; an empty variable counts as unset.
  if (const char* named = std::getenv("QV_S3RVER"); named && *named) return std::filesystem::path(named);
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  std::filesystem::path p = std::filesystem::path(home) / ".cache/quorvalent/npm/s3rver/node_modules/.bin/s3rver";
  if (::access(p.c_str(), X_OK) != 0) return std::nullopt;
  return p;
}

std::optional<std::string> S3rver::missing() {
  if (::access("/usr/bin/node", X_OK) != 0) return std::string("node is not installed (package nodejs)");
  if (!executable()) return std::string("s3rver is not installed (scripts/setup.sh installs it with npm)");
  return std::nullopt;
}

S3rver::S3rver(std::string bucket) : bucket_(std::move(bucket)) {
  const auto& d = dir_.path();
  std::filesystem::create_directories(d / "data");
  port_ = free_loopback_port();
  auto exe = executable();
  if (!exe) return;
  // s3rver's continuation tokens are DES-enciphered, which OpenSSL 3 keeps in its legacy provider.
  pid_ = spawn_peer({"/usr/bin/node", "--openssl-legacy-provider", exe->string(), "-d", (d / "data").string(), "-a", "127.0.0.1", "-p",
                     std::to_string(port_), "--configure-bucket", bucket_},
                    d / "s3rver.log");
  if (pid_ > 0) ready_ = eventually([this] { return loopback_port_open(port_); }, std::chrono::seconds(30));
}

S3rver::~S3rver() { kill(); }

void S3rver::kill() {
  // Guards the negated pid below: -1 would turn into a signal to process 1, and 0 into one to the
  // test's own group. It also makes the destructor harmless after an explicit kill().
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  // Waiting reaps the child, so no zombie is left.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  ready_ = false;
}

std::string S3rver::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string S3rver::log() const { return file_content(dir_.path() / "s3rver.log"); }

void S3rver::seed(const std::string& key, const std::string& content) const {
  const auto path = dir_.path() / "data" / bucket_ / (key + std::string(kObjectSuffix));
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  // A copy reads the metadata file too.
  const std::string object = path.string();
  // Cutting "object" off "k._S3rver_object" leaves "k._S3rver_", which becomes
  // "k._S3rver_metadata.json".
  std::ofstream(object.substr(0, object.size() - std::string_view("object").size()) + "metadata.json")
      << R"({"content-type": "binary/octet-stream"})";
}

std::map<std::string, std::string> S3rver::objects() const {
  // On Linux s3rver keeps the key as the path: "<key>._S3rver_object" (a marker "a/" is
  // "a/._S3rver_object").
  std::map<std::string, std::string> out;
  const auto root = dir_.path() / "data" / bucket_;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = std::filesystem::relative(it->path(), root).string();
    // Skips the metadata files beside the objects.
    if (!rel.ends_with(kObjectSuffix)) continue;
    rel.resize(rel.size() - kObjectSuffix.size());
    out[rel] = file_content(it->path());
  }
  return out;
}

}  // namespace qv::test
