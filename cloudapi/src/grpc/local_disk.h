// Browsing the host's own disks for picking local folders. Every path is the local root text
// followed by the caller's text; it is resolved (symbolic links and "..") and must stay inside
// the resolved local root. Answers are slash-form paths with the local root taken off the front.
// Linux has no drive letters: "/" is an ordinary folder and no letter is ever free.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::grpc {

// The root under which the methods work: the configured text, "/" when none is set.
std::string local_disk_root(const std::optional<std::string>& configured);

// The resolved path of root + relative; PermissionDenied when it leaves the resolved root.
// With must_exist false the last components may be missing.
Result<std::string> resolve_local_path(std::string_view root, std::string_view relative, bool must_exist);

// The entries of the folder in the system's order; with folder_only only real folders
// (a symbolic link is never kept, an entry whose type cannot be read is skipped).
Result<std::vector<std::string>> local_sub_files(std::string_view root, std::string_view parent_folder,
                                                 bool folder_only);

// Creates parent_folder/folder_name with missing parents and answers its path. The name must
// be one path component.
Result<std::string> local_create_folder(std::string_view root, std::string_view parent_folder,
                                        std::string_view folder_name);

// Consecutive slices of at most `size` texts, in order; none for no texts.
std::vector<std::vector<std::string>> text_slices(const std::vector<std::string>& texts, std::size_t size);

}  // namespace qv::grpc
