// Stores one local file into a local folder through the local-folder provider's upload, as the
// transfer queue does: rapid upload first, then the regular upload. With --stall-after N the
// source stops answering at offset N, so a test can kill the process midway.
//
//   localfs_upload_driver SOURCE_FILE DEST_FOLDER [--stall-after BYTES]
//
// Output lines: "progress <bytes>" after each step, "STALLED", then "DONE" or "FAILED <text>".
#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "api/localfs/apilocalfile.h"
#include "api/provider_registry.h"
#include "core/runtime.h"

namespace {

namespace asio = boost::asio;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int usage() {
  std::fputs("usage: localfs_upload_driver SOURCE_FILE DEST_FOLDER [--stall-after BYTES]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  if (argc != 3 && argc != 5) return usage();
  const std::filesystem::path source = std::filesystem::absolute(argv[1]);
  const std::string dest = std::filesystem::absolute(argv[2]).string();
  std::optional<std::uint64_t> stall_after;
  if (argc == 5) {
    if (std::string(argv[3]) != "--stall-after") return usage();
    stall_after = std::strtoull(argv[4], nullptr, 10);
  }
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    say("FAILED source not found");
    return 1;
  }

  auto source_api = std::make_shared<LocalFsAPI>(source.parent_path().string());
  auto dest_api = std::make_shared<LocalFsAPI>(dest);
  auto table = std::make_shared<ProviderTable>();
  table->add(source_api);
  table->add(dest_api);
  set_provider_lookup(table);

  EntryAttr source_attr;
  source_attr.id = source.string();
  source_attr.name = source.filename().string();
  source_attr.filetype = FileType::RegularFile;
  source_attr.size = static_cast<std::uint64_t>(st.st_size);
  EntryHandle source_entry = entry_new(source_attr, *source_api);

  EntryAttr root_attr;
  root_attr.id = dest;
  root_attr.filetype = FileType::Directory;
  EntryHandle dest_root = entry_new_qualified(root_attr, *dest_api);

  EntryAttr attr = source_attr;
  attr.id = "pending";
  auto entry = entry_new(attr, *dest_api);
  entry_set_parent(*entry, dest_root);
  entry->cells().linked_entry.set(source_entry);

  LocalFsUploadHooks hooks;
  hooks.read_source = [source_api, stall_after](EntryHandle e, std::uint64_t offset,
                                                std::uint64_t length) -> ApiTask<Bytes> {
    if (stall_after && offset >= *stall_after) {
      say("STALLED");
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (;;) {
        timer.expires_after(std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return co_await source_api->lazy_read(entry_linked_entry(*e), offset, length);
  };
  hooks.report_progress = [](std::shared_ptr<UploadTask>, std::uint64_t bytes) -> asio::awaitable<void> {
    say("progress " + std::to_string(bytes));
    co_return;
  };
  set_localfs_upload_hooks(hooks);

  auto runtime = create_runtime("qv-upload", 2);
  auto run = [&]() -> ApiTask<void> {
    auto rapid = co_await dest_api->rapid_upload(entry, false, nullptr);
    if (rapid) co_return rapid;
    if (rapid.error().kind() != ErrorKind::RapidUpload) co_return rapid;
    co_return co_await dest_api->upload(entry, nullptr, false, nullptr);
  };
  Result<void> result = block_on(*runtime, run());
  if (!result) {
    say("FAILED " + result.error().message());
    return 1;
  }
  say("DONE " + entry_id(*entry));
  return 0;
}
