// Uploads the files of a folder into a local-folder account through the service's transfer
// manager, as closed written files are: each file's content is copied into the temporary-file
// folder, attached to a new entry and queued. A later start with the same data folder restores
// the stored tasks and goes on, so a test can kill the process at any moment and start again.
//
//   transfer_crash_driver DATA_DIR SOURCE_DIR CLOUD_DIR
//
// Output lines: "STARTED <restored tasks>", "QUEUED <n>" (first start only), "LEFT <n>" while
// tasks remain, then "DONE".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "api/download_task_info.h"
#include "api/localfs/apilocalfile.h"
#include "api/provider_registry.h"
#include "config/settings.h"
#include "core/globalvars.h"
#include "core/runtime.h"
#include "entry/local_tmp_file.h"
#include "transfers/transfer_hooks.h"
#include "transfers/transfers.h"
#include "transfers/upload_startup.h"

namespace {

namespace fs = std::filesystem;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Copies the file and makes the copy durable before it is queued, as a closed file is.
bool durable_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  const int fd = ::open(to.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  if (argc != 4) {
    std::fputs("usage: transfer_crash_driver DATA_DIR SOURCE_DIR CLOUD_DIR\n", stderr);
    return 2;
  }
  const fs::path data = fs::absolute(argv[1]);
  const fs::path source = fs::absolute(argv[2]);
  const fs::path cloud_dir = fs::absolute(argv[3]);
  set_data_dir(data.string());
  fs::create_directories(data / "temp");
  auto settings = system_settings_clone();
  settings.temp_file_location = data / "temp";
  settings.upload_delay_secs = 0;
  settings.max_preprocess_tasks = 16;
  settings.max_process_tasks = 16;
  replace_system_settings(settings);

  auto cloud = std::make_shared<LocalFsAPI>(cloud_dir.string());
  auto table = std::make_shared<ProviderTable>();
  table->add(cloud);
  set_provider_lookup(table);
  auto vroot = entry_new(new_entry("root", "/", FileType::Directory, 0), *cloud);
  vroot->is_root = true;
  EntryAttr root_attr;
  root_attr.id = cloud_dir.string();
  root_attr.name = "Local";
  root_attr.filetype = FileType::Directory;
  std::shared_ptr<Entry> cloud_root = entry_new_qualified(root_attr, *cloud);
  entry_set_parent(*cloud_root, vroot);
  const std::string cloud_path = entry_full_path(*cloud_root);

  TransferFsHooks hooks;
  hooks.find_by_path = [cloud_root, cloud_path](std::string path) -> ApiTask<EntryHandle> {
    if (path == cloud_path) co_return EntryHandle(cloud_root);
    co_return fail(ErrorKind::NotFound, "NotFound " + path);
  };
  set_transfer_fs_hooks(hooks);

  auto runtime = create_runtime("qv-crash-drv", 2);
  auto started = block_on(*runtime, start_transfer_manager());
  if (!started) {
    say("FAILED " + started.error().message());
    return 1;
  }
  auto manager = *MAIN_DB();
  say("STARTED " + std::to_string(upload_task_count(*manager)));

  const fs::path marker = data / "queued";
  if (!fs::exists(marker)) {
    std::size_t n = 0;
    for (const auto& item : fs::directory_iterator(source)) {
      const auto name = item.path().filename().string();
      const fs::path temp = data / "temp" / ("w-" + name);
      if (!durable_copy(item.path(), temp)) {
        say("FAILED copy " + name);
        return 1;
      }
      auto entry = entry_new(new_entry(std::nullopt, name, FileType::RegularFile, 0), *cloud);
      entry_set_parent(*entry, cloud_root);
      const auto size = fs::file_size(temp);
      std::vector<ByteRange> ranges;
      if (size > 0) ranges.push_back({0, size - 1});
      auto bound = block_on(*runtime, entry_bind_local_file(entry, temp.string(), ranges));
      if (!bound) {
        say("FAILED bind " + bound.error().message());
        return 1;
      }
      if (auto queued = block_on(*runtime, queue_upload_task(own_process_caller("driver"), entry, true)); !queued) {
        say("FAILED queue " + queued.error().message());
        return 1;
      }
      ++n;
    }
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    say("QUEUED " + std::to_string(n));
  }

  for (;;) {
    const auto left = upload_task_count(*manager);
    if (left == 0) break;
    say("LEFT " + std::to_string(left));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  stop_transfer_manager();
  say("DONE");
  std::fflush(stdout);
  std::_Exit(0);
}
