// The two workers of an upload task (preprocessing with its rapid upload, then the byte upload),
// the failure rule they share, and the progress reports of running uploads.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "transfers/upload_task.h"

namespace qv {

boost::asio::awaitable<void> preprocess_upload_task(UploadTaskHandle task);
boost::asio::awaitable<void> transfer_upload_task(UploadTaskHandle task);
// Cancel (source gone), Error, WaitingforPreprocessing (a fatal provider failure) or, from the
// fifth counted failure on, FatalError.
boost::asio::awaitable<void> handle_upload_error(UploadTaskHandle task, AppError e);
// The counted part of that rule: Error, WaitingforPreprocessing or FatalError, never Cancel.
void count_upload_failure(const UploadTaskHandle& task, const AppError& e);

// Stores the count unless it has reached the task's total size; holds the caller while the
// task is paused (100 ms steps on the manager's clock).
boost::asio::awaitable<void> update_transferred_bytes(UploadTaskHandle task, std::uint64_t bytes);

// ENCRYPTED_FILE_MAX_SIZE_KB_3501: an optional '+' and decimal digits, else the default.
inline constexpr std::uint64_t kDefaultEncryptedFileMaxSizeKb = 4ULL * 1024 * 1024;
std::uint64_t encrypted_file_max_size_kb();

// Lends the local-folder provider's uploads the transfer code's progress reports and task
// look-ups.
void install_localfs_upload_hooks(TransferManagerHandle m);

}  // namespace qv
