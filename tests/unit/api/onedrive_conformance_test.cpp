// The OneDrive provider in the conformance suite: its account is the drive of a loopback Graph
// mock (tests/mock_servers/onedrive_mock.py) that the fixture starts for the case; what the drive
// really holds is read through the mock's side door and from its content folder.
#include <nlohmann/json.hpp>

#include "api/onedrive/apionedrive.h"
#include "api/provider_conformance.h"
#include "net/http_client.h"
#include "support/mock_server_peer.h"
#include "support/prerequisite.h"

namespace qv::test {
namespace {

// The path travels as a query value, so it is percent-encoded first; a bare '&' or '#' in a file
// name would cut it short.
std::string query_path(const std::string& path) { return "?path=" + percent_encode_unreserved(path); }

// Changes and listings go to the mock directly and not through the provider, so a case compares
// what the provider reports with an independent view of the drive.
class OneDriveAccount final : public ConformanceAccount {
 public:
  OneDriveAccount(std::unique_ptr<MockServerPeer> mock, CloudStorageApiHandle provider)
      : mock_(std::move(mock)), provider_(std::move(provider)) {}
  CloudStorageApiHandle provider() override { return provider_; }
  // Builds the map from the mock's JSON list, keyed by path. A failed call is recorded as a test
  // failure and yields an empty tree, so the case goes on to its own comparisons.
  AccountTree tree() override {
    AccountTree out;
    auto text = mock_->call("GET", "/_mock/tree");
    EXPECT_TRUE(text.has_value());
    if (!text) return out;
    for (const auto& item : nlohmann::json::parse(*text)) {
      AccountItem a;
      a.is_dir = item["dir"].get<bool>();
      // Only files carry content: "blob" names a file on disk whose bytes are loaded here. For a
      // folder the field is not read.
      if (!a.is_dir) a.content = file_content<Bytes>(item["blob"].get<std::string>());
      out[item["path"].get<std::string>()] = std::move(a);
    }
    return out;
  }
  // The requested write time is dropped, because the mock is given only a path and the bytes.
  void put_file(const std::string& path, const Bytes& content, std::optional<FileTime>) override {
    EXPECT_TRUE(mock_->call("POST", "/_mock/file" + query_path(path), std::string(content.begin(), content.end())))
        << path;
  }
  void put_folder(const std::string& path) override {
    EXPECT_TRUE(mock_->call("POST", "/_mock/folder" + query_path(path))) << path;
  }
  void remove_item(const std::string& path) override {
    EXPECT_TRUE(mock_->call("POST", "/_mock/remove" + query_path(path))) << path;
  }

 private:
  // Declared before provider_, so it is destroyed after it: the account lets go of its provider
  // handle while the mock still exists.
  std::unique_ptr<MockServerPeer> mock_;
  CloudStorageApiHandle provider_;
};

void missing_python(const std::string& why) { QV_MISSING_PREREQUISITE(why); }

// Each step needs the one before it: a running mock, then tokens it issued, then a provider built
// from both. A failing step records its reason and returns null, and a mock already started is
// released on the way out.
std::unique_ptr<ConformanceAccount> onedrive_account() {
  if (auto why = MockServerPeer::missing()) {
    missing_python(*why);
    return nullptr;
  }
  install_http_client_factory();
  auto mock = std::make_unique<MockServerPeer>("onedrive_mock.py");
  if (!mock->ready()) {
    ADD_FAILURE() << "the OneDrive mock did not start: " << mock->log();
    return nullptr;
  }
  auto tokens = mock->call("POST", "/_mock/tokens");
  if (!tokens) {
    ADD_FAILURE() << "the OneDrive mock issued no tokens: " << mock->log();
    return nullptr;
  }
  const auto j = nlohmann::json::parse(*tokens);
  OneDriveOptions options;
  options.endpoints = OneDriveEndpoints::at(mock->url("/v1.0"), mock->url());
  options.copy_poll_first = std::chrono::milliseconds(1);
  auto api = run_sync(OneDriveAPI::new_from_tokens(j["refresh_token"].get<std::string>(),
                                                   j["access_token"].get<std::string>(), 3600, options));
  if (!api) {
    ADD_FAILURE() << api.error().message();
    return nullptr;
  }
  // The mock moves into the account and so lives as long as the case uses it.
  return std::make_unique<OneDriveAccount>(std::move(mock), std::move(*api));
}

// Graph keeps any write time of its own; content goes through upload sessions.
INSTANTIATE_TEST_SUITE_P(OneDrive, ProviderConformance,
                         ::testing::Values(ProviderFixture{"OneDrive",
                                                           [](const std::filesystem::path&) { return onedrive_account(); },
                                                           ProviderLimits{255, true, false}}),
                         fixture_name);

}  // namespace
}  // namespace qv::test
