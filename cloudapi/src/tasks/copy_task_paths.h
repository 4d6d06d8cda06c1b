// Where a copy task puts each item and the names it tries when a destination is taken. Paths
// are the virtual file system's '/' texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The folder that holds the task's source item ("/" for an item directly under the root); none
// for the root itself, which cannot be copied.
std::optional<std::string> copy_task_base(std::string_view source_path);

// The destination of the item at item_path: the destination folder joined with the item's path
// below the base. For a folder, a root name override replaces the source's own name as the
// first component. None when the item does not lie below the base.
std::optional<std::string> copy_item_destination(std::string_view source_path, std::string_view dst_path,
                                                 const std::optional<std::string>& root_name_override,
                                                 std::string_view item_path, bool item_is_dir);

// The n-th free-name candidate of a file: "stem(n).ext", or "stem(n)" without an extension; a
// name whose only dot is its first character is all stem.
std::string renamed_file_candidate(std::string_view name, std::uint32_t n);
// The n-th candidate of a folder: "name(n)".
std::string renamed_folder_candidate(std::string_view name, std::uint32_t n);

// "a" + "/" + "b" without doubling the separator.
std::string join_task_path(std::string_view folder, std::string_view name);
std::string_view last_path_component(std::string_view path);

}  // namespace qv
