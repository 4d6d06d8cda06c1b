// The destination entry of an upload that was queued without one (copy tasks, backups, uploads
// through the API, tasks restored at start): its folder is found or made, a file entry is made
// under it and bound to the task's content, and the pending file is shown in its folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "core/enums.h"
#include "entry/entry.h"
#include "entry/local_tmp_file.h"
#include "fs/fs.h"

namespace qv {

struct UploadDestination {
  std::string folder;
  std::string file_name;
  TransferSource source;
  std::uint64_t size = 0;
  std::optional<std::string> upload_target;
  std::optional<std::string> shadow_id;
  std::optional<std::string> replaced_id;
  // Written ranges of a local temporary file (a SourcePath source).
  std::optional<std::vector<ByteRange>> written_ranges;
  bool notify_changes = true;
};

// Names ending so are made and bound but never listed.
inline constexpr std::string_view kUnlistedUploadSuffix = "vrlnfile";

// The entry the upload writes: an existing file at the target path as it is, else a new one.
ApiTask<EntryHandle> prepare_upload_destination(Requester requester, VirtualFs& fs, UploadDestination dest);

// The content source of an incoming remote upload: an entry of the remote-upload provider with
// the upload id, the session's file name and size and the hashes the client already knew.
Result<EntryHandle> remote_upload_source_entry(const std::string& upload_id);

// Makes the entry at path the entry's linked entry (its content source) and takes its size;
// nothing when the entry is linked already.
ApiTask<void> link_entry_to_path(VirtualFs& fs, EntryHandle entry, std::string_view path);

// For entries being built, before they are shared.
void set_entry_memory_content(Entry& entry, Bytes bytes);
void bind_local_file_entry(AttrCell& attrib, LazyGuarded<std::shared_ptr<LocalTmpFile>>& slot,
                           std::shared_ptr<LocalTmpFile> local);

// Gives the upload workers prepare_upload_destination on the process's file system.
void install_upload_destination_hook();

}  // namespace qv
