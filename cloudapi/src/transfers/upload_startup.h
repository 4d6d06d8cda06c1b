// Bringing the stored upload tasks back after a start: the one-time move of the legacy task
// file, the rebuild of each task (and of its file's entry) from its row, and the clean of the
// temporary-file folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/settings.h"
#include "transfers/upload_task.h"

namespace qv {

boost::asio::awaitable<Result<void>> init_transfers(TransferManagerHandle m);
ApiTask<EntryHandle> load_unuploaded_file(const TaskRow& row);

// ---- rows whose entry cannot be rebuilt ----------------------------------------------------

// What becomes of an Upload row whose entry could not be rebuilt:
//   Retry: a transient failure (the account is not loaded yet, its provider is offline, the
//          file system is not up): the row and its file stay and the task retries as any
//          failed upload does;
//   Drop:  nothing is left to upload (the temporary file is gone, a remote client's stream
//          ended with the process): the row goes;
//   Keep:  the destination is gone for good (its account no longer exists, every saved account
//          having been read): the file moves into unuploaded_files_dir(), then the row goes.
enum class RestoreVerdict : std::uint8_t { Retry, Drop, Keep };
boost::asio::awaitable<RestoreVerdict> judge_restore_failure(const TaskRow& row);
// The judgement carried out with its log line; Keep when the file is kept, Retry when it could
// not be.
boost::asio::awaitable<RestoreVerdict> settle_failed_restore(const TaskRow& row, const AppError& error);
// "unuploaded" in the data folder: the kept file's path below it is the task's path.
std::filesystem::path unuploaded_files_dir();
// Moves the row's temporary file (or writes its in-memory content) to its place below
// unuploaded_files_dir(), under a free name ("a(1).txt" when "a.txt" is taken), flushed to disk
// before it returns; the path it got.
boost::asio::awaitable<Result<std::filesystem::path>> keep_unuploaded_file(const TaskRow& row);
// Deletes the files of the temporary-file folder that nothing uses: not a path of the list,
// not the source of a task of the manager, not open through the local temporary-file
// provider, not held by the file-system layer. Gives (deleted, failed).
boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> clean_junk_files(TransferManagerHandle m,
                                                                                std::vector<std::string> in_use);
// Service start-up: builds MAIN_DB, installs the queue, restores the tasks (junk clean
// included) and starts the dispatcher on TRANSFER_RUNTIME. Shutdown sets the stop flag.
boost::asio::awaitable<Result<void>> start_transfer_manager();
void stop_transfer_manager();

std::filesystem::path temp_file_dir(const SystemSettings& settings);
std::filesystem::path default_temp_file_dir();

}  // namespace qv
