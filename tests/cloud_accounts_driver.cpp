// Works on the saved cloud accounts of a data folder with the registry itself, as the service
// does, so an end-to-end test can prepare accounts for the real binary and look at what it
// left behind.
//
//   cloud_accounts_driver DATA_DIR login USER PASSWORD   the account login record
//   cloud_accounts_driver DATA_DIR add ROOT[=FOLDER]...  local-folder accounts, saved by the registry
//                                                        (folder: the one the virtual root assigns)
//   cloud_accounts_driver DATA_DIR add-s3 KEY BUCKET     a saved S3 account (its provider is not built)
//   cloud_accounts_driver DATA_DIR remove NAME USER      the removal of an account, saved
//   cloud_accounts_driver DATA_DIR list                  loads as start-up does; prints the folders
//
// "list" prints "folder <path>" for each account folder of the virtual root, then "DONE".
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "account/login_record.h"
#include "api/base_fs_api.h"
#include "api/localfs/apilocalfile.h"
#include "core/fs_util.h"
#include "core/globalvars.h"
#include "core/runtime.h"
#include "crypt/stored_cipher.h"
#include "registry/login_records.h"
#include "registry/registry.h"
#include "store/core_registries.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int usage() {
  std::fputs("usage: cloud_accounts_driver DATA_DIR login|add|add-s3|remove|list ...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  if (argc < 3) return usage();
  set_data_dir(argv[1]);
  const std::string mode = argv[2];
  std::vector<std::string> args(argv + 3, argv + argc);
  auto runtime = create_runtime("qv-accounts", 2);

  auto run = [&]() -> ApiTask<void> {
    if (mode == "login" && args.size() == 2) {
      VEROLIN_CLIENT().set_account_user_name(args[0]);
      VEROLIN_CLIENT().set_account_password(args[1]);
      co_return co_await save_account_credentials(VEROLIN_CLIENT());
    }
    // Every other mode starts like the service: login restored, accounts reloaded.
    if (auto started = co_await start_cloud_accounts(); !started) co_return started;
    CloudApiRegistry& registry = CLOUD_APIS();
    if (mode == "add") {
      for (const std::string& arg : args) {
        const auto eq = arg.find('=');
        auto api = std::make_shared<LocalFsAPI>(arg.substr(0, eq));
        // A local folder's user is its path, which cannot name a folder: its login names it.
        std::string path;
        if (eq != std::string::npos) {
          path = arg.substr(eq + 1);
        } else {
          path = co_await registry.root_folders()->find_cloud_root_folder(api);
        }
        if (auto r = co_await registry.add_cloud_api(api, path); !r) co_return r;
      }
      co_return Result<void>{};
    }
    if (mode == "add-s3" && args.size() == 2) {
      // A fixture record as an older or fuller build would have saved it.
      auto password = account_get_password(VEROLIN_CLIENT());
      if (!password) co_return fail(ErrorKind::PermissionDenied, "no account password");
      CloudAPIConfig c;
      c.dir_name = "/S3";
      c.login_info.name = "S3";
      c.login_info.username = args[0] + "@" + args[1];
      c.login_info.login_info_string =
          encrypt_base64_with_password(S3LoginInfo{args[0], "secret", "us-east-1", args[1]}.to_msgpack(), *password);
      auto text = read_file(VEROLIN_CLIENT().cloud_data_path());
      std::vector<std::string> elements;
      if (text) {
        for (auto& r : read_account_file(*text).records) elements.push_back(r.raw);
      }
      elements.push_back(pretty_element(c));
      co_return write_file_atomic(VEROLIN_CLIENT().cloud_data_path(), pretty_array_of(elements), 0600, true);
    }
    if (mode == "remove" && args.size() == 2) {
      auto removed = registry.take_cloud_api(args[0], args[1], AccountRemoval::Permanent);
      if (!removed) co_return fail(ErrorKind::NotFound, "remove api error: " + args[0] + "/" + args[1] + " not found");
      auto parent = path_parent(removed->root_path);
      auto name = path_name(removed->root_path);
      if (parent && name) co_await registry.root_folders()->remove_cloud_root_folder(*parent, *name);
      co_return co_await registry.save_cloudapi_data_to_local();
    }
    if (mode == "list") {
      std::vector<std::string> folders;
      for (const EntryHandle& e : base_fs_api()->root_entries()) {
        if (e != DIR_CACHE().root) folders.push_back(entry_full_path(*e));
      }
      std::sort(folders.begin(), folders.end());
      for (const auto& f : folders) say("folder " + f);
      co_return Result<void>{};
    }
    co_return fail(ErrorKind::InvalidInput, "unknown mode or arguments");
  };
  Result<void> result = block_on(*runtime, run());
  if (!result) {
    say("FAILED " + result.error().message());
    return 1;
  }
  say("DONE");
  return 0;
}
