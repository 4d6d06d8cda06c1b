// The SFTP provider in the conformance suite, against a real sshd on loopback that serves the
// account's folder; the suite sees the folder itself, so a temporary upload file or a file
// moved aside and left behind shows as content.
#include "api/provider_conformance.h"
#include "api/sftp/apisftp.h"
#include "support/sshd_peer.h"

namespace qv::test {
namespace {

SshdPeer* conformance_peer() {
  static std::unique_ptr<SshdPeer> peer = [] {
    auto p = std::make_unique<SshdPeer>();
    if (!p->start()) ADD_FAILURE() << "sshd did not start: " << p->log();
    return p;
  }();
  return peer.get();
}

std::unique_ptr<ConformanceAccount> sftp_account(const std::filesystem::path& top) {
  SftpLoginInfo login;
  login.host = "127.0.0.1";
  login.port = conformance_peer()->port();
  login.username = SshdPeer::kUser;
  login.password = SshdPeer::kPassword;
  login.root_path = top.string();
  return std::make_unique<FolderAccount>(
      top, std::make_shared<SftpAPI>(std::move(login), sftp_default_downloader_config()));
}

INSTANTIATE_TEST_SUITE_P(Sftp, ProviderConformance,
                         ::testing::Values(ProviderFixture{"Sftp", sftp_account, {}, SshdPeer::missing_prerequisite}),
                         fixture_name);

}  // namespace
}  // namespace qv::test
