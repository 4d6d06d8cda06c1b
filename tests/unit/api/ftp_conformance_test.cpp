// The FTP provider in the conformance suite, against a loopback proftpd whose user home holds
// one folder per account; the suite sees that folder itself, so a temporary upload file or a
// file moved aside and left behind shows as content.
#include <atomic>

#include "api/ftp/apiftp.h"
#include "api/provider_conformance.h"
#include "support/prerequisite.h"
#include "support/proftpd_peer.h"

namespace qv::test {
namespace {

ProFtpd* conformance_server() {
  static std::unique_ptr<ProFtpd> server = [] {
    auto s = std::make_unique<ProFtpd>();
    if (!s->ready()) ADD_FAILURE() << "proftpd did not start: " << s->log();
    return s;
  }();
  return server.get();
}

// Content the test puts in place goes to the server's user, which must be able to replace and
// remove it as its own.
class FtpAccount final : public ConformanceAccount {
 public:
  FtpAccount(const ProFtpd& server, std::filesystem::path top, CloudStorageApiHandle provider)
      : server_(server), top_(top), folder_(std::move(top), provider), provider_(std::move(provider)) {}
  CloudStorageApiHandle provider() override { return provider_; }
  AccountTree tree() override { return folder_.tree(); }
  void put_file(const std::string& path, const Bytes& content, std::optional<FileTime> write_time) override {
    folder_.put_file(path, content, write_time);
    server_.own(top_);
  }
  void put_folder(const std::string& path) override {
    folder_.put_folder(path);
    server_.own(top_);
  }
  void remove_item(const std::string& path) override { folder_.remove_item(path); }

 private:
  const ProFtpd& server_;
  std::filesystem::path top_;
  FolderAccount folder_;
  CloudStorageApiHandle provider_;
};

void missing_proftpd(const std::string& why) { QV_MISSING_PREREQUISITE(why); }

std::unique_ptr<ConformanceAccount> ftp_account(const std::filesystem::path&) {
  if (auto why = ProFtpd::missing(false)) {
    missing_proftpd(*why);
    return nullptr;
  }
  auto* server = conformance_server();
  if (!server->ready()) return nullptr;
  static std::atomic<int> next{0};
  const std::string name = fmt::format("account-{}", next++);
  const auto top = server->home() / name;
  std::filesystem::create_directories(top);
  server->own(top);
  FtpLoginInfo login;
  login.host = "127.0.0.1";
  login.port = server->port();
  login.username = ProFtpd::kUser;
  login.password = ProFtpd::kPassword;
  login.root_path = "/" + name;
  return std::make_unique<FtpAccount>(*server, top,
                                      std::make_shared<FtpAPI>(std::move(login), default_downloader_config()));
}

// proftpd sets no write times it is given (MFMT is not used) and LIST shows none either.
INSTANTIATE_TEST_SUITE_P(Ftp, ProviderConformance,
                         ::testing::Values(ProviderFixture{"Ftp", ftp_account, {255, true, false}, [] { return ProFtpd::missing(false); }}),
                         fixture_name);

}  // namespace
}  // namespace qv::test
