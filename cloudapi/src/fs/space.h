// Short-lived answers keyed by path: free space per account folder, the accounts' membership
// lists and the detail properties of files and folders. Expired space answers keep being served
// while one background task refreshes them; the other two are asked again once expired.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/api.h"
#include "fs/fs.h"

namespace qv {

template <typename V>
class PathTtlCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  enum class State { Fresh, Expired };
  struct Hit {
    std::shared_ptr<const V> value;
    State state;
  };
  explicit PathTtlCache(std::chrono::seconds lifetime, Clock now = [] { return std::chrono::system_clock::now(); })
      : lifetime_(lifetime), now_(std::move(now)) {}

  std::optional<Hit> lookup(std::string_view path) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(path_key(path));
    if (it == map_.end()) return std::nullopt;
    const auto now = now_();
    const auto stored = it->second.stored;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - stored);
    const bool expired = now >= stored && age > lifetime_;
    return Hit{it->second.value, expired ? State::Expired : State::Fresh};
  }
  std::shared_ptr<const V> refresh(std::string_view path, V value) {
    auto shared = std::make_shared<const V>(std::move(value));
    const auto now = now_();
    std::unique_lock lock(mutex_);
    map_[path_key(path)] = Slot{shared, now};
    return shared;
  }

 private:
  struct Slot {
    std::shared_ptr<const V> value;
    std::chrono::system_clock::time_point stored;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Slot> map_;
  std::chrono::seconds lifetime_;
  Clock now_;
};

// The root-folder path registered for an account (display name, user); none when the account
// is not registered.
std::optional<std::string> registered_root_path(std::string_view api_name, std::string_view api_user);

struct FsCaches {
  explicit FsCaches(PathTtlCache<SpaceInfo>::Clock now = [] { return std::chrono::system_clock::now(); })
      : space(std::chrono::seconds(120), now),
        memberships(std::chrono::seconds(120), now),
        detail_properties(std::chrono::seconds(120), now) {}
  PathTtlCache<SpaceInfo> space;
  PathTtlCache<std::vector<CloudMembershipInfo>> memberships;
  // Holds the original path as rewritten under the account's root folder.
  PathTtlCache<FileDetailProperties> detail_properties;
  std::function<std::optional<std::string>(std::string_view api_name, std::string_view api_user)>
      root_path_of_account = registered_root_path;
  // The one background space refresh that may run; set while it runs.
  std::mutex refresh_mutex;
  bool refresh_running = false;
  // Limit of a space query that the caller waits for.
  std::chrono::milliseconds space_timeout{15000};
};

// The path of the cloud root folder that holds the path (/A for /A/b/c); none for the root.
std::optional<std::string> cloud_root_of_path(std::string_view path);
// The account folder a path's space answer is kept under: its cloud root, or the path itself.
std::string space_key(std::string_view path);
// A provider's original path shown under the account's root folder: leading "/" dropped, joined
// under root_path, "/" between components; a trailing "/" only when the rest is empty (under a
// root) or ends with a backslash.
std::string rewrite_original_path(std::string_view root_path, std::string_view original_path);

// Free space of the account behind path: cached for 120 s; a failed or timed-out first query
// gives zeros (cached like any answer).
ApiTask<SpaceInfo> get_space_info_cached(VirtualFs& fs, std::optional<Requester> requester,
                                         std::string_view path, bool force_refresh);
ApiTask<std::vector<CloudMembershipInfo>> get_cloud_memberships_cached(VirtualFs& fs, std::string_view path,
                                                                   bool force_refresh);
// The detail properties of the item at path, with its original path rewritten; cached for 120 s.
ApiTask<std::shared_ptr<const FileDetailProperties>> lookup_entry_original_path(VirtualFs& fs, std::string_view path,
                                                                                bool force_refresh);

}  // namespace qv
