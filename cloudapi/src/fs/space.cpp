/*
 * Answers questions about free space, memberships and detail properties from the path-keyed caches
 * in FsCaches, and asks the provider behind the entry when the cache cannot serve. Space answers
 * are shared by everything under one cloud root, while the other two are kept per path. An expired
 * space answer is returned at once and may start a detached refresh, guarded by a flag under
 * refresh_mutex. A space query that the caller waits for is raced against a timer instead.
 */
#include "fs/space.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fs/fs_ops.h"
#include "registry/registry.h"

namespace qv {

std::shared_ptr<FsCaches> new_fs_caches() { return std::make_shared<FsCaches>(); }

std::optional<std::string> cloud_root_of_path(std::string_view path) {
  const auto comps = path_components(path);
  if (comps.empty()) return std::nullopt;
  std::string root = "/";
  root += comps.front();
  return root;
}

std::string space_key(std::string_view path) { return cloud_root_of_path(path).value_or(std::string(path)); }

std::optional<std::string> registered_root_path(std::string_view api_name, std::string_view api_user) {
  auto registration = CLOUD_APIS().get(CloudApiKey{std::string(api_name), std::string(api_user)});
  if (!registration) return std::nullopt;
  return registration->root_path;
}

std::string rewrite_original_path(std::string_view root_path, std::string_view original_path) {
  std::string_view rest = original_path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  // Judged before the split below drops empty components. With root "/A", an original path of "/"
  // gives "/A/" and "/b\c\" gives "/A/b/c/", but "/b/" gives "/A/b".
  const bool trailing = (rest.empty() && !root_path.empty()) || (!rest.empty() && rest.back() == '\\');
  const std::string joined = std::string(root_path) + "/" + std::string(rest);
  // With an empty root, joined starts with the "/" inserted above, so it cannot tell whether the
  // path is absolute; the rest decides, and "b/c" stays relative.
  const bool absolute = root_path.empty() ? !rest.empty() && is_separator(rest.front())
                                          : is_separator(root_path.front());
  std::string out = absolute ? "/" : "";
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t end = start;
    while (end < joined.size() && !is_separator(joined[end])) ++end;
    const std::string_view comp(joined.data() + start, end - start);
    // Doubled separators yield empty components, dropped here along with "."; ".." is kept as an
    // ordinary component.
    if (!comp.empty() && comp != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += comp;
    }
    start = end + 1;
  }
  if (trailing && !out.empty() && out.back() != '/') out += '/';
  return out;
}

namespace {

// The provider's answer, or none when it fails or takes longer than the limit.
boost::asio::awaitable<std::optional<SpaceInfo>> query_with_limit(EntryHandle entry, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // Whichever side finishes first cancels the other. Index 0 means the query won, though it may
  // still carry an error, which is tested next.
  auto outcome = co_await (entry_space_info(std::move(entry)) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() != 0) co_return std::nullopt;
  auto& r = std::get<0>(outcome);
  if (!r) co_return std::nullopt;
  co_return *r;
}

// The one background refresh of an expired answer; its parameters live in its own frame.
boost::asio::awaitable<void> refresh_space(std::shared_ptr<FsCaches> caches, std::string key, EntryHandle entry) {
  // A failure stores nothing, so the expired answer stays in use; the flag is cleared after either
  // result, and a later expired lookup can start another refresh. No time limit applies, as no
  // caller waits here.
  if (auto r = co_await entry_space_info(std::move(entry))) caches->space.refresh(key, *r);
  std::lock_guard lock(caches->refresh_mutex);
  caches->refresh_running = false;
}

}  // namespace

ApiTask<SpaceInfo> get_space_info_cached(VirtualFs& fs, std::optional<Requester> requester,
                                         std::string_view path_in, bool force_refresh) {
  // Copied into the coroutine's frame, so the text stays valid across suspensions whatever path_in
  // points to.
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
            // One flag serves all accounts: while one account is being refreshed, an expired
            // answer of another is returned without starting its own refresh.
            if (!caches->refresh_running) start = caches->refresh_running = true;
          }
          // Spawned after the lock is released. The task gets its own reference to the caches and
          // its own key, since this call returns without waiting for it.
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
  // Stored under the root's key, so an answer obtained through "/A/b" also serves "/A/c". A path
  // that was not found has returned its error above and stores nothing.
  co_return *caches->space.refresh(key, answer.value_or(SpaceInfo{}));
}

// Unlike space answers, an expired list counts as a miss and the caller waits for the provider
// with no limit set here. An error is returned and not cached.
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

ApiTask<std::shared_ptr<const FileDetailProperties>> lookup_entry_original_path(VirtualFs& fs, std::string_view path_in,
                                                                                bool force_refresh) {
  const std::string path(path_in);
  auto caches = fs.caches;
  if (!force_refresh)
    if (auto hit = caches->detail_properties.lookup(path);
        hit && hit->state == PathTtlCache<FileDetailProperties>::State::Fresh)
      co_return hit->value;
  auto entry = co_await find_by_path(fs, path, false, false);
  if (!entry) co_return fail(entry.error());
  // An account without a registered root gets an empty one, and the rewritten path then has no
  // root folder in front.
  const auto root = caches->root_path_of_account((*entry)->api_name, (*entry)->api_user).value_or("");
  auto properties = co_await entry_api(**entry)->get_file_detail_properties(*entry);
  if (!properties) co_return fail(properties.error());
  // Rewritten before it is stored, so a cache hit is returned as it is; rewriting on each hit
  // would put the root in front again.
  properties->original_path = rewrite_original_path(root, properties->original_path);
  co_return caches->detail_properties.refresh(path, std::move(*properties));
}

}  // namespace qv
