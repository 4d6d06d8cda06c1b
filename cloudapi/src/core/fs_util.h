// File helpers for files that hold user data.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace qv {

// Writes content to a temporary file in the same folder, flushes it to disk and renames it
// over path, so a crash leaves either the old or the new file, never a half-written one.
// The parent folder must exist. mode applies to a newly created file; with force_mode also to
// the one it replaces (files that hold secrets stay private whatever mode the old one had).
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               mode_t mode = 0644, bool force_mode = false);

// Creates a file with the content only when none exists at path (written to a temporary file
// first, then linked into place): true when this call created it, false when it existed.
Result<bool> create_file_exclusive(const std::filesystem::path& path, std::string_view content,
                                   mode_t mode);

// Reads a whole file. An error of kind Io carries the errno (ENOENT when missing).
Result<std::string> read_file(const std::filesystem::path& path);

// Creates a folder and its missing parents; a newly created folder gets mode.
Result<void> create_dirs(const std::filesystem::path& path, mode_t mode = 0755);

}  // namespace qv
