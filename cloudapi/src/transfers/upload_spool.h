// The upload workers' side of the copy spool: a cross-account copy gets a spool before its
// content is hashed, and when the destination cannot take the content by hash, the upload reads
// the spooled file instead of downloading the source again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "entry/entry.h"
#include "transfers/upload_task.h"

namespace qv {

// Bytes left free beyond the spooled file.
inline constexpr std::uint64_t kCopySpoolSpareBytes = 512ull * 1024 * 1024;

// Free bytes of the volume holding the folder; none when it cannot be read.
std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& folder);

// Gives the task a spool when it copies a non-empty file from another cloud account and the
// spool folder has room for it (with the spare bytes); logs when the room is missing.
boost::asio::awaitable<void> prepare_copy_spool(UploadTask& task, const EntryHandle& entry);

// Takes the task's spool; when its file is complete and matches the entry's size, the file
// becomes the entry's complete local copy (true). Otherwise the spool file is removed and the
// upload reads the source (false).
boost::asio::awaitable<bool> upload_from_copy_spool(UploadTask& task, const EntryHandle& entry);

}  // namespace qv
