// Short-lived answers keyed by path: free space per account folder and the accounts'
// membership lists. Expired space answers keep being served while one background task
// refreshes them.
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

struct FsCaches {
  explicit FsCaches(PathTtlCache<SpaceInfo>::Clock now = [] { return std::chrono::system_clock::now(); })
      : space(std::chrono::seconds(120), now), memberships(std::chrono::seconds(120), now) {}
  PathTtlCache<SpaceInfo> space;
  PathTtlCache<std::vector<CloudMembershipInfo>> memberships;
  // The one background space refresh that may run; set while it runs.
  std::mutex refresh_mutex;
  bool refresh_running = false;
  // Limit of a space query that the caller waits for.
  std::chrono::milliseconds space_timeout{15000};
};

// The account folder a path's space answer is kept under: its first component ("/" for "/").
std::string space_key(std::string_view path);

// Free space of the account behind path: cached for 120 s; a failed or timed-out first query
// gives zeros (cached like any answer).
ApiTask<SpaceInfo> get_space_info_cached(VirtualFs& fs, std::optional<Requester> requester,
                                         std::string_view path, bool force_refresh);
ApiTask<std::vector<CloudMembershipInfo>> get_cloud_memberships_cached(VirtualFs& fs, std::string_view path,
                                                                   bool force_refresh);

}  // namespace qv
