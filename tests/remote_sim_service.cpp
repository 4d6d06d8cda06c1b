// The service program with one more provider type: an account that behaves like a remote
// cloud while its files are the files under a folder of this machine, for end-to-end tests
// that look at what reached the provider, also across kill -9 and restarts.
//
//   QV_REMOTE_SIM_ROOT=DIR     the service has one account of that provider, its files under DIR
//   QV_REMOTE_SIM_STALL=FILE   while FILE exists, every content read of the account waits until
//                              it is cancelled
//
// The command line and everything else are those of the service program itself.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "main_funcs.h"
#include "platform/process.h"
#include "program_main.h"
#include "registry/registry.h"
#include "support/remote_folder_provider.h"

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::filesystem::absolute(value);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  set_command_line(std::vector<std::string>(argv, argv + argc));
  if (auto root = env_path("QV_REMOTE_SIM_ROOT")) {
    const std::optional<std::filesystem::path> stall = env_path("QV_REMOTE_SIM_STALL");
    set_extra_accounts_function([root = *root, stall]() -> boost::asio::awaitable<Result<void>> {
      // Once per process, before any upload can start: what a killed run left half-sent goes.
      static std::atomic<bool> cleaned{false};
      if (!cleaned.exchange(true)) {
        co_await spawn_blocking([&root] { test::RemoteFolderProvider::remove_partial_uploads(root); });
      }
      auto provider = std::make_shared<test::RemoteFolderProvider>(root);
      provider->set_stall_file(stall);
      CloudApiRegistry& registry = CLOUD_APIS();
      const std::string folder = co_await registry.root_folders()->find_cloud_root_folder(provider);
      auto added = co_await registry.add_cloud_api(provider, folder);
      // Without an account login the save fails; the account is registered all the same.
      if (!added && !registry.find(provider->api_name(), provider->api_user())) co_return added;
      co_return Result<void>{};
    });
  }
  return program_main();
}
