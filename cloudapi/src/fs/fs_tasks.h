// Background tasks that belong to listings and that other components start: listing a folder
// again once offline downloads into it may have arrived, and writing the whole directory cache
// to its database once. They report nothing; their outcomes are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "entry/entry.h"
#include "fs/fs.h"

namespace qv {

// The wait before the target folder of accepted offline downloads is listed again: the
// request's check_folder_after_secs, 10 when absent; none (no check at all) for 0.
std::optional<std::chrono::seconds> offline_check_delay(std::optional<std::uint64_t> check_folder_after_secs);

using FsSleep = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
// A timer on the caller's executor.
boost::asio::awaitable<void> fs_timer_sleep(std::chrono::seconds delay);

// Waits, then lists the folder from its provider with its changes announced, so that files that
// have arrived enter the directory cache.
boost::asio::awaitable<void> check_folder_after_offline_download(VirtualFs& fs, EntryHandle folder,
                                                                 std::chrono::seconds delay, FsSleep sleep);
// Starts that check on the executor when the request asks for one. fs must outlive the task
// (the process-wide object does).
void start_offline_folder_check(VirtualFs& fs, EntryHandle folder, std::optional<std::uint64_t> check_folder_after_secs,
                                const boost::asio::any_io_executor& executor);

// Writes every cached listing into the cache database in one go, on a blocking worker. Run when
// the directory cache's persistence is switched on, so a cache that lived only in memory becomes
// durable at once.
boost::asio::awaitable<void> persist_whole_cache_once(VirtualFs& fs);
void start_whole_cache_persistence(VirtualFs& fs, const boost::asio::any_io_executor& executor);

}  // namespace qv
