// The entry side of a finished, cancelled or failed upload: the cloud copy is settled, the
// content goes into the disk cache and the local temporary file is deleted.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api.h"
#include "entry.h"
#include "fs.h"

namespace qv {

// Never fails towards the caller; each failure is logged and the next step runs.
boost::asio::awaitable<void> on_upload_complete(VirtualFs& fs, EntryHandle entry, bool success);
// Copies the uploaded local file into the file-buffer disk cache when its folder rules allow.
ApiTask<void> import_file_to_disk_cache(EntryHandle entry, std::string local_path);

}  // namespace qv
