// The file methods that ask a provider about one item (GetOriginalPath,
// GetFileDetailProperties), release a file's reader (CloseFileReader) and rename several
// items at once (RenameFiles).
#pragma once

#include <string>
#include <string_view>

#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

void add_file_misc_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

// A provider's original path (relative to its account, with or without a leading "/") as a
// path of the virtual file system under the account's folder; "/" between all components.
std::string original_path_under(std::string_view account_folder, std::string_view provider_path);

}  // namespace qv::grpc
