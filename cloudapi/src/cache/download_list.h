// The files being read through readers, with the processes that hold each open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache/entry_reader.h"
#include "fs/fs.h"

namespace qv {

// A process that holds a file open: its id and what is known of its name (the executable's
// path, else its short name; empty when neither could be read).
struct FileHolder {
  std::uint32_t pid = 0;
  std::string name;
  bool operator==(const FileHolder&) const = default;
};

struct DownloadFileListItem {
  std::string path;
  EntryReaderHandle reader;
  // Every process other than this one with an open handle of the path, by id.
  std::vector<FileHolder> holders;
};

// One item per reader of the registry; without a file-system object no requesters.
std::vector<DownloadFileListItem> download_file_list(EntryReaderRegistry& registry, const VirtualFs* fs);
// The list of the installed registry and the process-wide file-system object; empty without
// a registry.
boost::asio::awaitable<std::vector<DownloadFileListItem>> collect_download_file_list();

}  // namespace qv
