// statfs of a volume: the space of the account that holds the volume's folder.
#pragma once

#include <sys/statvfs.h>

#include <string>
#include <string_view>

#include "api/api.h"

namespace qv {

// The first two components of the source path (the cloud folder under the root), or the
// source path itself when it has fewer: a volume of a sub-folder reports its whole account.
std::string key_folder(std::string_view source_path);

// 4096-byte blocks; negative provider figures count as 0; names up to 255 bytes.
struct statvfs statvfs_from_space(const SpaceInfo& space);

}  // namespace qv
