// The Google Drive provider in the conformance suite: its account is the root of a loopback
// Drive mock (tests/mock_servers/gdrive_mock.py) that the fixture starts for the case; what the
// account really holds is read, and changed behind the service's back, through the mock's side
// door.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "api/google_drive/apigdrive.h"
#include "api/provider_conformance.h"
#include "crypt/base64.h"
#include "support/loopback_peer.h"

namespace qv::test {
namespace {

// The mock lies in a folder next to the fixtures folder, hence the step up to the parent.
std::filesystem::path mock_program() {
  return std::filesystem::path(QV_TEST_FIXTURES).parent_path() / "mock_servers" / "gdrive_mock.py";
}

std::string base64_of(const Bytes& bytes) { return base64_encode(std::span<const std::uint8_t>(bytes)); }

// System time moved ahead by every wait it is asked for, which ends at once: the provider's
// request throttle spaces requests by this clock, so the cases run at the mock's speed with the
// throttle still counting.
class HurriedClock final : public AsyncClock {
 public:
  // Real time plus the sum of all waits so far: after a sleep of 500 ms this clock reads half a
  // second further on, though hardly any time has passed.
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(ahead_.load());
  }
  // The post gives the executor one turn, so a sleeping coroutine still suspends and lets others
  // run, as it would with a real timer.
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const override {
    ahead_ += d.count();
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }

 private:
  // Atomic, as coroutines on several threads may share the clock, and mutable, as sleep() is
  // const.
  mutable std::atomic<std::int64_t> ahead_{0};
};

// Owns the mock process and the provider that talks to it. The constructor returns early when a
// step fails, which leaves `provider_` null, and ready() reports just that; the other calls need a
// ready account.
class DriveMockAccount final : public ConformanceAccount {
 public:
  DriveMockAccount() {
    const auto& d = dir_.path();
    const auto log = d / "mock.log";
    pid_ = spawn_peer({"/usr/bin/python3", mock_program().string(), "--root", (d / "drive").string()}, log);
    if (pid_ <= 0) return;
    eventually(
        [&] {
          std::ifstream in(log);
          std::string word;
          // The mock announces itself with the word "port" and a number at the start of its log.
          // Anything else sets the port back to 0, so a half-read value cannot pass the check
          // after the wait.
          if (in >> word >> port_ && word == "port") return true;
          port_ = 0;
          return false;
        },
        std::chrono::seconds(30));
    if (port_ == 0) return;
    base_ = fmt::format("http://127.0.0.1:{}", port_);
    client_ = build_http_client();
    // `base_` and `client_` have to be set by now, since side() uses both. The mock issues the
    // tokens itself, and their relative lifetime is turned into a point in time below.
    auto tokens = nlohmann::json::parse(side("POST", "/_mock/tokens", "{}"));
    provider_ = GoogleDriveAPI::create(
        "drive.user@example.com", GoogleDriveLogin{tokens["refresh_token"].get<std::string>(), {}, {}},
        tokens["access_token"].get<std::string>(), now_unix_secs() + tokens["expires_in"].get<std::uint64_t>(),
        GoogleDriveAPI::Options{GoogleDriveServers{base_, base_, base_, base_}, std::make_shared<HurriedClock>()});
  }
  ~DriveMockAccount() override {
    // The signal goes to the negated pid, that is to a process group, so the child must lead its
    // own. Without this check a pid of -1 would turn into process 1.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return provider_ != nullptr; }

  CloudStorageApiHandle provider() override { return provider_; }
  AccountTree tree() override {
    AccountTree out;
    // Kept in a named variable because items() only refers to the JSON value, which must outlive
    // the loop.
    const nlohmann::json listed = nlohmann::json::parse(side("GET", "/_mock/tree", ""));
    for (const auto& [path, item] : listed.items()) {
      AccountItem got;
      got.is_dir = item["dir"].get<bool>();
      if (!got.is_dir) {
        const std::string content = side("GET", "/_mock/content/" + item["id"].get<std::string>(), "");
        got.content.assign(content.begin(), content.end());
      }
      out[path] = std::move(got);
    }
    return out;
  }
  void put_file(const std::string& path, const Bytes& content, std::optional<FileTime> write_time) override {
    // The content travels as base64, since a JSON string must be valid UTF-8 and file bytes need
    // not be.
    nlohmann::json body{{"path", path}, {"content", base64_of(content)}};
    if (write_time) {
      // Cut to whole seconds so that the format prints no fraction: 12:00:07.9 is sent as
      // 12:00:07Z. Without a write time the field is left out.
      const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(file_time_to_system(*write_time));
      body["modified"] = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", secs);
    }
    side("POST", "/_mock/put", body.dump());
  }
  void put_folder(const std::string& path) override {
    side("POST", "/_mock/put", nlohmann::json{{"path", path}, {"dir", true}}.dump());
  }
  void remove_item(const std::string& path) override {
    side("POST", "/_mock/remove", nlohmann::json{{"path", path}}.dump());
  }

 private:
  // Blocks until the mock has answered. A missing reply or a status other than 200 fails the test
  // but does not stop it, and without a reply the caller gets an empty JSON object it can still
  // parse.
  std::string side(std::string method, const std::string& path, std::string body) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = base_ + path;
    if (!body.empty()) {
      request.headers.set("Content-Type", "application/json");
      request.body = std::move(body);
    }
    auto reply = run_sync(client_->send(std::move(request)));
    EXPECT_TRUE(reply && reply->status() == 200) << path;
    if (!reply) return "{}";
    auto got = run_sync(reply->read_body());
    return got ? *got : std::string("{}");
  }

  // Declared first and so destroyed last, after the destructor has ended the process that keeps
  // its log and drive in here.
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string base_;
  SharedHttpClient client_;
  std::shared_ptr<GoogleDriveAPI> provider_;
};

std::optional<std::string> missing_python() {
  if (::access("/usr/bin/python3", X_OK) != 0) return std::string("python3 is not installed");
  return std::nullopt;
}

// A mock that does not start is a failure and not a skip, because missing_python covers the absent
// interpreter.
std::unique_ptr<ConformanceAccount> drive_mock_account() {
  auto account = std::make_unique<DriveMockAccount>();
  if (!account->ready()) {
    ADD_FAILURE() << "the Drive mock did not start";
    return nullptr;
  }
  return account;
}

INSTANTIATE_TEST_SUITE_P(GoogleDrive, ProviderConformance,
                         ::testing::Values(ProviderFixture{"GoogleDrive",
                                                           [](const std::filesystem::path&) { return drive_mock_account(); },
                                                           ProviderLimits{}, missing_python}),
                         fixture_name);

}  // namespace
}  // namespace qv::test
