// Which files and folders a backup leaves out, and how kept versions are named.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backup/backup_records.h"

namespace qv::backup {

enum class RuleVerdict : std::uint8_t {
  Include,
  Temporary,  // the service's own temporary file: always left out, counted nowhere
  Excluded,   // left out by one of the backup's rules (counted by the caller)
};

// Tests path (a path under backup.source) against the temporary-file extension and then the
// enabled rules in order; the first rule that excludes decides. size matters to MinSize only.
RuleVerdict filename_rules_verdict(const Backup& backup, std::string_view path, bool is_dir,
                                   std::uint64_t size);

// The history folder kept next to an item: "<parent>/.vrln_history/<name>".
inline constexpr std::string_view kHistoryFolder = ".vrln_history";
std::string history_folder(std::string_view parent, std::string_view name);

// The extension of a kept version: after the last dot, none when the name has no dot or its
// only dot is the first character ("a.tar.gz" gives "gz", ".profile" none, "a." "").
std::optional<std::string> version_extension(std::string_view name);

// The 17-digit local time text "%Y%m%d%H%M%S" plus milliseconds, then "." and the extension.
// Versions are never overwritten: while taken(name) holds, the next millisecond is tried;
// none when a whole second of names is taken.
std::optional<std::string> version_name(std::string_view item_name, std::chrono::system_clock::time_point now,
                         const std::function<bool(const std::string&)>& taken);

}  // namespace qv::backup
