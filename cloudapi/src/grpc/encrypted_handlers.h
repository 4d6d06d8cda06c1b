// CreateEncryptedFolder, UnlockEncryptedFile and LockEncryptedFile: creating the stored folder
// of an encrypted folder, swapping it for its decrypted view in the tree and the directory
// cache and back, and keeping or forgetting its password. Names, ciphers and the views
// themselves belong to the encrypted-folder code, reached through seams that fail with a clear
// text while that code is not installed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"

namespace qv::grpc {

// The name under which a new encrypted folder is stored at the provider (marked ".qvcrypto").
using EncryptedFolderNameFn = std::function<Result<std::string>(std::string_view folder_name,
                                                                std::string_view password)>;
void set_encrypted_folder_name_function(EncryptedFolderNameFn fn);
// Fails with Unsupported while no encrypted-folder code is installed.
Result<std::string> encrypted_folder_name(std::string_view folder_name, std::string_view password);

// Where the handlers keep a folder's password (none: forget it); empty: the process's
// file-property store.
using FolderPasswordFn = std::function<void(std::string_view path, std::optional<std::string> password,
                                            bool persist)>;
void set_folder_password_function(FolderPasswordFn fn);

void add_encrypted_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {});

}  // namespace qv::grpc
