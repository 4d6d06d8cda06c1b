/*
 * Pairs each reader in a registry snapshot with the other processes holding handles on its path,
 * found through the file system's handle table.
 */
#include "cache/download_list.h"

#include <set>

#include "fs/requester.h"
#include "platform/machine_identity.h"

namespace qv {

// With a null fs or no handle table, readers are still listed, with empty holders.
std::vector<DownloadFileListItem> download_file_list(EntryReaderRegistry& registry, const VirtualFs* fs) {
  std::vector<DownloadFileListItem> out;
  const std::uint32_t self = process_id();
  for (auto& [path, reader] : registry.snapshot()) {
    DownloadFileListItem item{path, reader, {}};
    if (fs && fs->fh_table) {
      // A set, so a process with three handles on the path yields one holder.
      std::set<std::uint32_t> pids;
      for (const auto fh : fs->fh_table->open_handles_of_path(reader->path)) {
        const auto record = fs->fh_table->find(fh);
        // A listed handle can lack a record or process id; it is skipped.
        if (!record || !record->requester.process_id) continue;
        const std::uint32_t pid = process_of_thread(*record->requester.process_id);
        if (pid != 0 && pid != self) pids.insert(pid);
      }
      for (const auto pid : pids) {
        item.holders.push_back(FileHolder{pid, describe_requester(*fs, Requester{std::nullopt, pid})});
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

boost::asio::awaitable<std::vector<DownloadFileListItem>> collect_download_file_list() {
  auto registry = entry_reader_registry();
  if (!registry) co_return std::vector<DownloadFileListItem>{};
  co_return download_file_list(*registry, process_vfs());
}

}  // namespace qv
