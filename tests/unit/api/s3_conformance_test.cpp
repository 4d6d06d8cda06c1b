// The S3 provider in the conformance suite: its account is a bucket of a loopback s3rver that
// the fixture starts for the case; what the bucket really holds is read from s3rver's store.
#include "api/provider_conformance.h"
#include "api/s3/apis3.h"
#include "support/prerequisite.h"
#include "support/s3rver.h"

namespace qv::test {
namespace {

S3Login s3rver_login(const S3rver& server) {
  return S3Login{S3rver::kAccessKey, S3rver::kSecretKey, "us-east-1", server.bucket(), server.endpoint(), true, 4};
}

// Content put in place behind the service's back goes in through a second provider object of
// the same bucket, as another client of the server would.
class S3Account final : public ConformanceAccount {
 public:
  explicit S3Account(std::unique_ptr<S3rver> server)
      : server_(std::move(server)),
        provider_(S3API::create(s3rver_login(*server_), default_downloader_config(), true)),
        side_(S3API::create(s3rver_login(*server_), default_downloader_config(), true)) {}
  CloudStorageApiHandle provider() override { return provider_; }
  AccountTree tree() override {
    AccountTree out;
    for (const auto& [key, content] : server_->objects()) {
      std::string_view k = key;
      // Every prefix of a key is a folder; a marker ("a/") is one too.
      for (auto slash = k.find('/'); slash != std::string_view::npos; slash = k.find('/', slash + 1)) {
        out[std::string(k.substr(0, slash))] = AccountItem{true, {}};
      }
      if (!k.ends_with('/')) out[key] = AccountItem{false, Bytes(content.begin(), content.end())};
    }
    return out;
  }
  void put_file(const std::string& path, const Bytes& content, std::optional<FileTime>) override {
    auto stored = run_sync(side_->put_object(path, std::string(content.begin(), content.end())));
    ASSERT_TRUE(stored) << stored.error().message();
  }
  void put_folder(const std::string& path) override {
    auto stored = run_sync(side_->put_object(path + "/", std::string()));
    ASSERT_TRUE(stored) << stored.error().message();
  }
  void remove_item(const std::string& path) override {
    for (const auto& [key, content] : server_->objects()) {
      if (key == path || key.starts_with(path + "/")) {
        auto removed = run_sync(side_->delete_object(key));
        ASSERT_TRUE(removed) << removed.error().message();
      }
    }
  }

 private:
  std::unique_ptr<S3rver> server_;
  std::shared_ptr<S3API> provider_;
  std::shared_ptr<S3API> side_;
};

void missing_s3rver(const std::string& why) { QV_MISSING_PREREQUISITE(why); }

std::unique_ptr<ConformanceAccount> s3_account() {
  if (auto why = S3rver::missing()) {
    missing_s3rver(*why);
    return nullptr;
  }
  auto server = std::make_unique<S3rver>();
  if (!server->ready()) {
    ADD_FAILURE() << "s3rver did not start: " << server->log();
    return nullptr;
  }
  return std::make_unique<S3Account>(std::move(server));
}

// Keys are stored as paths of s3rver's store, each with a suffix of its own: names stay well
// below the file system's 255 bytes. Write times are the server's.
INSTANTIATE_TEST_SUITE_P(S3, ProviderConformance,
                         ::testing::Values(ProviderFixture{"S3", [](const std::filesystem::path&) { return s3_account(); },
                                                           ProviderLimits{200, true, false}}),
                         fixture_name);

}  // namespace
}  // namespace qv::test
