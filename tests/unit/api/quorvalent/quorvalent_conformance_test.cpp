// The remote-instance provider in the conformance suite: the other instance is a real service
// process on loopback (it cannot share this process: both would use the one process-wide file
// system). One instance serves the whole suite; each case gets a new local folder there as an
// account and a token rooted at it, and the suite sees that folder itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "api/provider_conformance.h"
#include "api/quorvalent/apiquorvalent.h"
#include "api/quorvalent/remote_link.h"
#include "core/runtime.h"
#include "grpc/remote_instance_link.h"
#include "quorvalent.pb.h"
#include "support/loopback_peer.h"

namespace qv::test {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

std::filesystem::path program_beside_tests(const std::string& name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

Runtime& instance_setup_runtime() {
  static Runtime rt("qv-instance-peer", 1, 2);
  return rt;
}

// The other instance: its data folder, its web port and a link with its device token, through
// which the cases add their folders.
class PeerInstance {
 public:
  PeerInstance() {
    const auto& d = dir_.path();
    home_ = d / "home";
    std::filesystem::create_directories(home_);
    port_ = free_loopback_port();
    std::ofstream(home_ / "config.toml") << fmt::format("[webconfig]\nhttp_port = {}\nhttps_port = {}\n", port_,
                                                        free_loopback_port());
    if (!login()) return;
    pid_ = spawn_peer({"/usr/bin/env", "-u", "FORCED_VERSION", "QUORVALENT_HOME=" + home_.string(),
                       program_beside_tests("quorvalent").string(), "Start-Service", "1"},
                      d / "service.log");
    if (pid_ <= 0) {
      error_ = "the service program could not be started";
      return;
    }
    if (!eventually([this] { return loopback_port_open(port_); }, std::chrono::seconds(60))) {
      error_ = "the service did not open its port";
      return;
    }
    // A call with a token brings the token store up, which writes the device token.
    auto probe = connect("no-such-token");
    if (probe) (void)call(**probe, "GetMountPoints", pb::Empty());
    const auto token_file = home_ / "device_token.txt";
    if (!eventually([&] { return std::filesystem::exists(token_file); })) {
      error_ = "no device token was written";
      return;
    }
    std::string token = file_content(token_file);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
    auto link = connect(token);
    if (!link) return;
    // Calls are answered once the service has finished starting.
    if (!eventually([&] { return call(**link, "GetMountPoints", pb::Empty()).has_value(); }, std::chrono::seconds(60)))
      return;
    error_.clear();
    admin_ = *link;
  }
  ~PeerInstance() {
    admin_.reset();
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  bool ready() const { return admin_ != nullptr; }
  std::string problem() const { return error_ + "\n" + log(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // The other instance lists a folder changed behind its back anew (as its listings would once
  // aged); the cases age only this process's listings.
  bool forget_listings(const std::string& account_name) {
    pb::FileRequest request;
    request.set_path("/" + account_name);
    return call(*admin_, "ForceExpireDirCache", request).has_value();
  }

  // A new folder served as an account of its own, and a token with every right rooted at it.
  std::optional<std::pair<std::filesystem::path, std::string>> new_account() {
    static std::atomic<int> next{0};
    const std::string name = fmt::format("case-{}", next++);
    const auto folder = dir_.path() / "folders" / name;
    std::filesystem::create_directories(folder);
    pb::AddLocalFolderRequest add;
    add.set_local_folder_path(folder.string());
    auto added = call(*admin_, "APIAddLocalFolder", add);
    if (!added) return std::nullopt;
    if (!static_cast<const pb::AddMountPointResult&>(**added).success()) {
      error_ = "the folder was not added: " + (*added)->ShortDebugString();
      return std::nullopt;
    }
    pb::CreateTokenRequest create;
    create.set_root_dir(name);
    auto* rights = create.mutable_permissions();
    const auto* descriptor = rights->GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const auto* field = descriptor->field(i);
      if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_BOOL)
        rights->GetReflection()->SetBool(rights, field, true);
    }
    auto made = call(*admin_, "CreateToken", create);
    if (!made) return std::nullopt;
    return std::pair{folder, static_cast<const pb::TokenInfo&>(**made).token()};
  }

 private:
  bool login() {
    const pid_t driver = spawn_peer({program_beside_tests("cloud_accounts_driver").string(), home_.string(), "login",
                                     "user@example.com", "conformance password"},
                                    dir_.path() / "login.log");
    int status = 0;
    if (driver <= 0 || ::waitpid(driver, &status, 0) != driver || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error_ = "the login record could not be written: " + file_content(dir_.path() / "login.log");
      return false;
    }
    return true;
  }
  std::string log() const { return file_content(dir_.path() / "service.log"); }

  std::optional<std::shared_ptr<RemoteLink>> connect(const std::string& token) {
    RemoteLinkOptions options;
    options.url = url();
    options.token = token;
    options.connect_timeout = std::chrono::seconds(30);
    auto link = block_on(instance_setup_runtime(), connect_remote(std::move(options)));
    if (!link) {
      error_ = "no link to the service: " + link.error().description;
      return std::nullopt;
    }
    return *link;
  }
  std::optional<RemoteMessage> call(RemoteLink& link, std::string_view method, const google::protobuf::Message& request) {
    auto reply = block_on(instance_setup_runtime(), link.unary(method, request));
    if (!reply) {
      error_ = fmt::format("{} failed: {} {}", method, reply.error().code, reply.error().message);
      return std::nullopt;
    }
    return std::move(*reply);
  }

  TempDir dir_;
  std::filesystem::path home_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
  std::shared_ptr<RemoteLink> admin_;
};

// A link is bound to the runtime it was made on, which each case ends before its provider (and
// so the link) goes: the links are kept until the process ends and never used again.
void park(std::shared_ptr<RemoteLink> link) {
  static std::mutex mutex;
  static auto* parked = new std::vector<std::shared_ptr<RemoteLink>>;
  std::lock_guard lock(mutex);
  parked->push_back(std::move(link));
}

PeerInstance* remote_instance_peer() {
  static std::unique_ptr<PeerInstance> peer = std::make_unique<PeerInstance>();
  return peer.get();
}

// The provider maps the suite's account folder to the token's root.
class InstanceAccount final : public ConformanceAccount {
 public:
  InstanceAccount(PeerInstance& peer, std::filesystem::path top, std::shared_ptr<QuorvalentAPI> api)
      : peer_(peer), name_(top.filename().string()), folder_(std::move(top), api), provider_(api) {
    set_quorvalent_root_lookup([user = api->user()](std::string_view u) -> std::optional<std::string> {
      if (u == user) return std::string("/Account");
      return std::nullopt;
    });
  }
  ~InstanceAccount() override { set_quorvalent_root_lookup({}); }
  CloudStorageApiHandle provider() override { return provider_; }
  AccountTree tree() override { return folder_.tree(); }
  void put_file(const std::string& path, const Bytes& content, std::optional<FileTime> write_time) override {
    folder_.put_file(path, content, write_time);
    changed();
  }
  void put_folder(const std::string& path) override {
    folder_.put_folder(path);
    changed();
  }
  void remove_item(const std::string& path) override {
    folder_.remove_item(path);
    changed();
  }

 private:
  void changed() {
    if (!peer_.forget_listings(name_)) ADD_FAILURE() << peer_.problem();
  }

  PeerInstance& peer_;
  std::string name_;
  FolderAccount folder_;
  CloudStorageApiHandle provider_;
};

std::unique_ptr<ConformanceAccount> instance_account(const std::filesystem::path&) {
  // Other suites of this binary install connectors of their own.
  grpc::install_remote_instance_connector();
  set_remote_connector([real = remote_connector()](RemoteLinkOptions options)
                           -> awaitable<std::expected<std::shared_ptr<RemoteLink>, RemoteConnectError>> {
    auto link = co_await real(std::move(options));
    if (link) park(*link);
    co_return link;
  });
  auto* peer = remote_instance_peer();
  if (!peer->ready()) {
    ADD_FAILURE() << "the other instance did not start: " << peer->problem();
    return nullptr;
  }
  auto account = peer->new_account();
  if (!account) {
    ADD_FAILURE() << peer->problem();
    return nullptr;
  }
  auto api = QuorvalentAPI::create(QuorvalentLogin{peer->url(), account->second, false, false},
                                   default_downloader_config());
  return std::make_unique<InstanceAccount>(*peer, account->first, std::move(api));
}

// A name travels through temporary names on both sides (".<name>.qv-<n>.part" here, then
// "<temporary>.vrlntmp.progress" in the other instance's local folder), which must still fit in 255
// bytes.
INSTANTIATE_TEST_SUITE_P(Quorvalent, ProviderConformance,
                         ::testing::Values(ProviderFixture{"Quorvalent", instance_account, ProviderLimits{200}}),
                         fixture_name);

}  // namespace
}  // namespace qv::test
