// Stores one local file into a local folder through the local-folder provider's upload, as the
// transfer queue does: rapid upload first, then the regular upload. The source is read through
// the read hook, segment by segment; with --stall-after N it stops answering at offset N, so a
// test can kill the process midway. With --copied there is no read hook and the provider copies
// the file in the kernel; --hold-at N then holds the progress report that reaches N bytes.
//
//   localfs_upload_driver SOURCE_FILE DEST_FOLDER [--stall-after BYTES | --copied [--hold-at BYTES]]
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
  std::fputs("usage: localfs_upload_driver SOURCE_FILE DEST_FOLDER "
             "[--stall-after BYTES | --copied [--hold-at BYTES]]\n",
             stderr);
  return 2;
}

// Waits for ever (until the test kills the process).
boost::asio::awaitable<void> stall() {
  say("STALLED");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  if (argc < 3) return usage();
  const std::filesystem::path source = std::filesystem::absolute(argv[1]);
  const std::string dest = std::filesystem::absolute(argv[2]).string();
  std::optional<std::uint64_t> stall_after, hold_at;
  bool copied = false;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--copied") {
      copied = true;
    } else if ((option == "--stall-after" || option == "--hold-at") && i + 1 < argc) {
      (option == "--hold-at" ? hold_at : stall_after) = std::strtoull(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }
  if ((copied && stall_after) || (hold_at && !copied)) return usage();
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
  if (!copied) {
    hooks.read_source = [source_api, stall_after](EntryHandle e, std::uint64_t offset,
                                                  std::uint64_t length) -> ApiTask<Bytes> {
      if (stall_after && offset >= *stall_after) co_await stall();
      co_return co_await source_api->lazy_read(entry_linked_entry(*e), offset, length);
    };
  }
  hooks.report_progress = [hold_at](std::shared_ptr<UploadTask>, std::uint64_t bytes) -> asio::awaitable<void> {
    say("progress " + std::to_string(bytes));
    if (hold_at && bytes >= *hold_at) co_await stall();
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
