// The WebDAV provider in the conformance suite: its account is a folder served by a loopback
// Apache mod_dav with Basic authentication, which the fixture starts for the case.
#include "api/provider_conformance.h"
#include "api/webdav/apiwebdav.h"
#include "support/apache_dav.h"
#include "support/prerequisite.h"

namespace qv::test {
namespace {

// Content the test puts in place goes to the server's workers, which must be able to replace
// and remove it as they would their own.
class DavAccount final : public ConformanceAccount {
 public:
  DavAccount(std::unique_ptr<ApacheDav> server, CloudStorageApiHandle provider)
      : server_(std::move(server)), folder_(server_->data(), provider), provider_(std::move(provider)) {}
  CloudStorageApiHandle provider() override { return provider_; }
  AccountTree tree() override { return folder_.tree(); }
  void put_file(const std::string& path, const Bytes& content, std::optional<FileTime> write_time) override {
    folder_.put_file(path, content, write_time);
    server_->own(server_->data() / path);
  }
  void put_folder(const std::string& path) override {
    folder_.put_folder(path);
    server_->own(server_->data());
  }
  void remove_item(const std::string& path) override { folder_.remove_item(path); }

 private:
  std::unique_ptr<ApacheDav> server_;
  FolderAccount folder_;
  CloudStorageApiHandle provider_;
};

void missing_apache(const std::string& why) { QV_MISSING_PREREQUISITE(why); }

std::unique_ptr<ConformanceAccount> dav_account(const std::string& path) {
  if (auto why = ApacheDav::missing()) {
    missing_apache(*why);
    return nullptr;
  }
  ApacheDav::Options options;
  options.path = path;
  auto server = std::make_unique<ApacheDav>(options);
  if (!server->ready()) {
    ADD_FAILURE() << "apache2 did not start: " << server->error_log();
    return nullptr;
  }
  auto api = WebDavAPI::create(WebDavLogin{server->url(), options.user, options.password, true});
  if (!api) {
    ADD_FAILURE() << api.error().message();
    return nullptr;
  }
  return std::make_unique<DavAccount>(std::move(server), *api);
}

// Served below a path, so that every id is the href with the account's root taken off.
INSTANTIATE_TEST_SUITE_P(WebDav, ProviderConformance,
                         ::testing::Values(ProviderFixture{
                             "WebDav", [](const std::filesystem::path&) { return dav_account("/dav/files/"); }, {}}),
                         fixture_name);

}  // namespace
}  // namespace qv::test
