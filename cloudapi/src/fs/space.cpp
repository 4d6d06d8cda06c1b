#include "fs/space.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fs/fs_ops.h"

namespace qv {

std::shared_ptr<FsCaches> new_fs_caches() { return std::make_shared<FsCaches>(); }

std::string space_key(std::string_view path) {
  const auto comps = path_components(path);
  if (comps.empty()) return "/";
  return "/" + std::string(comps.front());
}

namespace {

// The provider's answer, or none when it fails or takes longer than the limit.
boost::asio::awaitable<std::optional<SpaceInfo>> query_with_limit(EntryHandle entry, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (entry_space_info(std::move(entry)) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() != 0) co_return std::nullopt;
  auto& r = std::get<0>(outcome);
  if (!r) co_return std::nullopt;
  co_return *r;
}

// The one background refresh of an expired answer; its parameters live in its own frame.
boost::asio::awaitable<void> refresh_space(std::shared_ptr<FsCaches> caches, std::string key, EntryHandle entry) {
  if (auto r = co_await entry_space_info(std::move(entry))) caches->space.refresh(key, *r);
  std::lock_guard lock(caches->refresh_mutex);
  caches->refresh_running = false;
}

}  // namespace

ApiTask<SpaceInfo> get_space_info_cached(VirtualFs& fs, std::optional<Requester> requester,
                                         std::string_view path_in, bool force_refresh) {
  const std::string path(path_in);
  log_fs_op(fs, "get_diskspace", requester, {path}, std::nullopt, true);
  auto caches = fs.caches;
  const auto key = space_key(path);
  if (!force_refresh) {
    if (auto hit = caches->space.lookup(key)) {
      if (hit->state == PathTtlCache<SpaceInfo>::State::Expired) {
        if (auto entry = co_await find_by_path(fs, path, false, false)) {
          bool start = false;
          {
            std::lock_guard lock(caches->refresh_mutex);
            if (!caches->refresh_running) start = caches->refresh_running = true;
          }
          if (start) {
            boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                                  refresh_space(caches, key, *entry), boost::asio::detached);
          }
        }
      }
      co_return *hit->value;
    }
  }
  auto entry = co_await find_by_path(fs, path, false, false);
  if (!entry) co_return fail(entry.error());
  auto answer = co_await query_with_limit(*entry, caches->space_timeout);
  co_return *caches->space.refresh(key, answer.value_or(SpaceInfo{}));
}

ApiTask<std::vector<CloudMembershipInfo>> get_cloud_memberships_cached(VirtualFs& fs, std::string_view path,
                                                                       bool force_refresh) {
  auto caches = fs.caches;
  if (!force_refresh)
    if (auto hit = caches->memberships.lookup(path); hit && hit->state == PathTtlCache<std::vector<CloudMembershipInfo>>::State::Fresh)
      co_return *hit->value;
  auto entry = co_await find_by_path(fs, path, false, false);
  if (!entry) co_return fail(entry.error());
  auto list = co_await entry_api(**entry)->get_cloud_memberships();
  if (!list) co_return fail(list.error());
  co_return *caches->memberships.refresh(path, std::move(*list));
}

}  // namespace qv
