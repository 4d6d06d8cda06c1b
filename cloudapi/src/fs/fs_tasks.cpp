/*
 * Two background jobs, each as an awaitable and as a starter that spawns it detached on a given
 * executor. The folder check turns the request's seconds into a delay, sleeps through a
 * replaceable sleep function and then fetches the listing. The cache job hands its write to a
 * blocking worker. A failed fetch or write ends in a debug log line.
 */
#include "fs/fs_tasks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.h"
#include "core/runtime.h"
#include "entry/entry_listing.h"
#include "store/dir_cache.h"

namespace qv {

namespace {
constexpr const char* kLogTarget = "cloudapi::fs";
constexpr std::uint64_t kDefaultOfflineCheckSecs = 10;
}  // namespace

std::optional<std::chrono::seconds> offline_check_delay(std::optional<std::uint64_t> check_folder_after_secs) {
  const auto secs = check_folder_after_secs.value_or(kDefaultOfflineCheckSecs);
  if (secs == 0) return std::nullopt;
  return std::chrono::seconds(secs);
}

boost::asio::awaitable<void> fs_timer_sleep(std::chrono::seconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  // With the error redirected into ec, a cancelled wait resumes here instead of throwing, and the
  // caller carries on as if the time had passed.
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

boost::asio::awaitable<void> check_folder_after_offline_download(VirtualFs& fs, EntryHandle folder,
                                                                 std::chrono::seconds delay, FsSleep sleep) {
  co_await sleep(delay);
  // The first true forces a refresh: a cached listing from before the downloads would hide the
  // files that have arrived.
  auto listed = co_await fetch_subfiles(fs, folder, true, true);
  if (!listed)
    QV_LOG_DEBUG(kLogTarget, "folder check after offline download of {}: {}", entry_full_path(*folder),
                 listed.error().message());
}

void start_offline_folder_check(VirtualFs& fs, EntryHandle folder, std::optional<std::uint64_t> check_folder_after_secs,
                                const boost::asio::any_io_executor& executor) {
  auto delay = offline_check_delay(check_folder_after_secs);
  if (!delay) return;
  boost::asio::co_spawn(executor, check_folder_after_offline_download(fs, std::move(folder), *delay, fs_timer_sleep),
                        boost::asio::detached);
}

namespace {
// Takes the shared_ptr by value and copies it into the job, so the cache outlives both the
// coroutine's suspension and the worker's write.
boost::asio::awaitable<void> persist_cache(std::shared_ptr<DirCache> cache) {
  if (!cache) co_return;
  auto job = [cache] { return cache->persist_whole_dir_cache(); };
  auto written = co_await spawn_blocking(std::move(job));
  if (!written) QV_LOG_DEBUG(kLogTarget, "persist whole dir cache: {}", written.error().message());
}
}  // namespace

boost::asio::awaitable<void> persist_whole_cache_once(VirtualFs& fs) { return persist_cache(fs.dir_cache); }

void start_whole_cache_persistence(VirtualFs& fs, const boost::asio::any_io_executor& executor) {
  boost::asio::co_spawn(executor, persist_cache(fs.dir_cache), boost::asio::detached);
}

}  // namespace qv
