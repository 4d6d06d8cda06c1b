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
