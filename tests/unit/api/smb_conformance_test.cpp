// The SMB provider in the conformance suite, against a real smbd on loopback that serves the
// account's folder; the suite sees the folder itself, so a temporary upload file or a file
// moved aside and left behind shows as content.
#include "api/provider_conformance.h"
#include "api/smb/apismb.h"
#include "support/smbd_peer.h"

namespace qv::test {
namespace {

SmbdPeer* conformance_peer() {
  static std::unique_ptr<SmbdPeer> peer = [] {
    auto p = std::make_unique<SmbdPeer>();
    if (!p->start()) ADD_FAILURE() << "smbd did not start: " << p->log();
    return p;
  }();
  return peer.get();
}

std::unique_ptr<ConformanceAccount> smb_account(const std::filesystem::path&) {
  // Each case gets its own folder inside the one share, as the account's root.
  static int cases = 0;
  SmbdPeer* peer = conformance_peer();
  const std::string folder = "case" + std::to_string(++cases);
  const auto top = peer->share_folder() / folder;
  std::filesystem::create_directories(top);
  SmbLoginInfo login;
  login.server = "127.0.0.1";
  login.share = SmbdPeer::kShare;
  login.port = peer->port();
  login.username = SmbdPeer::kUser;
  login.password = SmbdPeer::kPassword;
  login.root_path = "/" + folder;
  return std::make_unique<FolderAccount>(top, std::make_shared<SmbAPI>(std::move(login), default_downloader_config()));
}

INSTANTIATE_TEST_SUITE_P(Smb, ProviderConformance,
                         ::testing::Values(ProviderFixture{"Smb", smb_account, {}, SmbdPeer::missing_prerequisite}),
                         fixture_name);

}  // namespace
}  // namespace qv::test
