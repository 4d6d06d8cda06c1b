// Name and path helpers of the listing and rename operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A name's stem and extension: the extension is the text after the last dot unless that dot
// is the first character.
struct EntryNameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
EntryNameParts split_entry_name(std::string_view name);
// The extension is exactly "qvcrypto".
bool is_encrypted_name(std::string_view name);
// parent + "/" + name, without doubling a trailing "/".
std::string join_vfs_path(std::string_view parent, std::string_view name);

}  // namespace qv
