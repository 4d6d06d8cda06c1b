// The files being read through readers, with the processes that hold each open.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache/entry_reader.h"
#include "fs/fs.h"

namespace qv {

struct DownloadFileListItem {
  std::string path;
  EntryReaderHandle reader;
  // "{process}({pid})" for every process other than this one with an open handle of the path.
  std::vector<std::string> requesters;
};

// One item per reader of the registry; without a file-system object no requesters.
std::vector<DownloadFileListItem> download_file_list(EntryReaderRegistry& registry, const VirtualFs* fs);
// The list of the installed registry and the process-wide file-system object; empty without
// a registry.
boost::asio::awaitable<std::vector<DownloadFileListItem>> collect_download_file_list();

}  // namespace qv
