// The handlers of the file methods: listing and search streams, lookups, space and EXIF tags,
// create/write/close, delete/rename/copy/move, and local-disk browsing. Each tests the one
// permission of its method, maps request paths under the caller's root and calls the
// file-system layer of the process.
#pragma once

#include "fs/fs.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

void add_file_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

// The file-system object the handlers work on; the process's own unless a test set another.
void set_file_handlers_vfs(VirtualFs* fs);
VirtualFs* file_handlers_vfs();

// Shared with the other file-method handlers: the status while the file system does not exist
// yet, and the refusal of a new name that leaves its folder.
Status file_system_not_ready();
std::optional<Status> refuse_name_leaving_folder(std::string_view name);

}  // namespace qv::grpc
