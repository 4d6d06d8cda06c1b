// The entry side of a finished, cancelled or failed upload: the cloud copy is settled, the
// content goes into the disk cache and the local temporary file is deleted.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api.h"
#include "entry/entry.h"
#include "fs/fs.h"

namespace qv {

// Never fails towards the caller; each failure is logged and the next step runs. A failed or
// cancelled upload keeps its temporary file, replaced version and upload target for the retry.
boost::asio::awaitable<void> on_upload_complete(VirtualFs& fs, EntryHandle entry, bool success);
// Copies the uploaded local file into the file-buffer disk cache when its folder rules allow
// and the file holds the whole content (a temporary file made over a cloud file only once its
// written ranges cover every byte). Skips succeed; I/O errors of the copy are returned.
ApiTask<void> import_file_to_disk_cache(EntryHandle entry, std::string local_path);

}  // namespace qv
