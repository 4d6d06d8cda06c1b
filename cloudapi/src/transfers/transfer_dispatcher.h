// The dispatcher: every 500 ms one pass over the task map starts workers within the slot
// limits in priority order, retries failed tasks after their pause, and removes finished,
// skipped and cancelled tasks with their rows and reports.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "transfers/upload_task.h"

namespace qv {

inline constexpr std::uint64_t kErrorRetryIntervals = 50'000'000;       // 5 s
inline constexpr std::uint64_t kFatalRetryIntervals = 6'000'000'000ULL;  // 600 s

std::uint8_t upload_task_priority(const UploadTask& task);
void set_upload_task_worker(UploadTask& task, TaskHandle<void> worker);
// One pass (steps 3 to 11 of the loop); workers are spawned on the caller's runtime.
void dispatcher_pass(const TransferManagerHandle& m);
// Sleeps 500 ms on the manager's clock, then a pass, until the manager is stopped.
boost::asio::awaitable<void> run_transfer_dispatcher(TransferManagerHandle m);
// The start-up run of the tasks, then the dispatcher.
boost::asio::awaitable<void> run_transfer_manager(TransferManagerHandle m);

}  // namespace qv
