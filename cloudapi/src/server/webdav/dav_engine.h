// The WebDAV method engine: OPTIONS, PROPFIND, PROPPATCH, MKCOL, GET, HEAD, PUT, DELETE, COPY,
// MOVE, LOCK and UNLOCK over the guarded file system, with multistatus answers, the If,
// Depth, Overwrite and Destination headers, dead properties kept in the file-property store and
// an in-memory lock store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"
#include "server/webdav/dav_fs.h"
#include "store/file_properties.h"

namespace qv::dav {

// One condition of an If header list.
struct IfCondition {
  bool negated = false;
  bool is_etag = false;
  std::string value;  // the state token or the entity tag (with its quotes)
};
struct IfList {
  std::optional<std::string> resource;  // the tagged resource (as written), none: the request URI
  std::vector<IfCondition> conditions;
};
// None when the header is malformed.
std::optional<std::vector<IfList>> parse_if_header(std::string_view value);

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// What one login may hold and send; the defaults are the service's, tests shorten them.
struct DavLimits {
  // A lock lives at most this long without a refresh; "Infinite" asks for this much.
  std::chrono::seconds max_lock_timeout{3600};
  std::size_t max_locks_per_login = 1000;
  std::size_t max_lock_owner_bytes = 4096;
  // A PUT body is kept in the temporary folder only while this much stays free there.
  std::uint64_t spool_reserve_bytes = 64ull << 20;
  // A request body slower than this over a window is dropped.
  std::uint64_t min_body_bytes_per_second = 1024;
  std::chrono::seconds body_rate_window{30};
  SteadyNow now = [] { return std::chrono::steady_clock::now(); };
  // Free bytes of the folder; none when it cannot be told.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;
  // Empty: the system's temporary folder.
  std::filesystem::path spool_dir;
};

struct DavLock {
  std::string token;  // "opaquelocktoken:<uuid>"
  std::string path;   // virtual path of the locked resource
  bool infinite = false;
  bool exclusive = true;
  std::string owner_xml;
  std::string principal;  // the login that took it (dav_principal)
  std::chrono::seconds timeout{0};
  std::chrono::steady_clock::time_point expires;
};

// Locks by token; expired locks disappear on the next look.
class LockStore {
 public:
  explicit LockStore(SteadyNow now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}
  // Locks that cover the path: on it, or infinite on an ancestor.
  std::vector<DavLock> covering(const std::string& path);
  // Locks on the path or below it.
  std::vector<DavLock> below(const std::string& path);
  enum class Added { Yes, Conflict, TooMany };
  // Conflict when an existing lock conflicts, TooMany when the lock's principal already holds
  // max_per_principal locks. The lock expires its timeout after now.
  Added add(DavLock lock, std::size_t max_per_principal = SIZE_MAX);
  // The principal's own lock only.
  std::optional<DavLock> refresh(const std::string& token, const std::string& principal, std::chrono::seconds timeout);
  bool remove(const std::string& token);
  void remove_below(const std::string& path);

 private:
  void expire();
  SteadyNow now_;
  std::mutex mutex_;
  std::map<std::string, DavLock> locks_;
};

// Dead properties by path, each as (namespace, name) -> XML text of the element, kept in the
// file-property store under the name "{namespace}name".
class PropertyStore {
 public:
  using Name = std::pair<std::string, std::string>;
  using Props = std::map<Name, std::string>;
  // The value none removes the property.
  using Change = std::pair<Name, std::optional<std::string>>;

  explicit PropertyStore(FilePropertiesManager& store) : store_(store) {}
  std::optional<Props> get(const std::string& path) const;
  // Each change returns whether it has a write for persisted() to wait for.
  bool update(const std::string& path, const std::vector<Change>& changes);
  bool remove_below(const std::string& path);
  bool move_below(const std::string& from, const std::string& to);
  bool copy_below(const std::string& from, const std::string& to, bool with_descendants);
  // Resumes once the changes made so far are in the database (waiting on a blocking thread).
  boost::asio::awaitable<void> persisted();

 private:
  FilePropertiesManager& store_;
};

class DavEngine {
 public:
  // prefix: the path the engine is mounted at ("/dav").
  DavEngine(VirtualFs& fs, std::string prefix, FilePropertiesManager& properties, DavLimits limits = {});

  boost::asio::awaitable<http::Response> handle(http::Request& request, const DavCredentials& who);

 private:
  struct Target;
  boost::asio::awaitable<http::Response> options(http::Request& r, const Target& t);
  boost::asio::awaitable<http::Response> propfind(http::Request& r, const Target& t);
  boost::asio::awaitable<http::Response> proppatch(http::Request& r, const Target& t);
  boost::asio::awaitable<http::Response> mkcol(http::Request& r, const Target& t);
  boost::asio::awaitable<http::Response> get(http::Request& r, const Target& t, bool head);
  boost::asio::awaitable<http::Response> put(http::Request& r, const Target& t);
  boost::asio::awaitable<http::Response> remove(http::Request& r, const Target& t);
  boost::asio::awaitable<http::Response> copy_move(http::Request& r, const Target& t, bool move);
  boost::asio::awaitable<http::Response> lock(http::Request& r, const Target& t);
  boost::asio::awaitable<http::Response> unlock(http::Request& r, const Target& t);

  boost::asio::awaitable<Result<void>> copy_tree(const DavCredentials& who, const std::string& from,
                                                 const std::string& to, bool infinite);
  // 412 or 423 when the If header fails or a lock on the paths is not submitted; none: go on.
  boost::asio::awaitable<std::optional<http::Response>> check_conditions(
      http::Request& r, const Target& t, const std::vector<std::string>& locked_paths, bool subtree);
  std::string href_of(const DavCredentials& who, const std::string& fs_path, bool collection) const;
  std::optional<std::string> fs_path_of_href(const DavCredentials& who, std::string_view href) const;
  // An XML request body whole; TimedOut when it arrives slower than the limits allow.
  boost::asio::awaitable<Result<std::string>> read_small_body(http::Request& r);

  DavFs fs_;
  std::string prefix_;
  DavLimits limits_;
  LockStore locks_;
  PropertyStore props_;
};

}  // namespace qv::dav
