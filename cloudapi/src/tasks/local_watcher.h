// The local file watcher: one folder of this machine under observation, its settled changes
// merged into notices and handed, one batch at a time, to one consumer (a backup or a copy
// task's watch mode). Dropping the watcher stops the observation.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "core/runtime.h"
#include "tasks/local_watcher_inotify.h"

namespace qv {

inline constexpr std::string_view kFileWatcherLogTarget = "cloudapi::file_watcher";

// One merged change notice; paths are local paths below the watched folder.
struct LocalFileNotify {
  enum class Kind : std::uint8_t { Create, Delete, Rename, Modify, Other };
  Kind kind = Kind::Create;
  std::filesystem::path path;     // for Rename: the path it came from
  std::filesystem::path to_path;  // for Rename only

  static LocalFileNotify create(std::filesystem::path p) { return {Kind::Create, std::move(p), {}}; }
  static LocalFileNotify remove(std::filesystem::path p) { return {Kind::Delete, std::move(p), {}}; }
  static LocalFileNotify rename(std::filesystem::path from, std::filesystem::path to) {
    return {Kind::Rename, std::move(from), std::move(to)};
  }
  static LocalFileNotify modify(std::filesystem::path p) { return {Kind::Modify, std::move(p), {}}; }
  static LocalFileNotify other(std::filesystem::path p) { return {Kind::Other, std::move(p), {}}; }

  // `Rename("/a/x", "/b/x")`: the kind and its paths in quoted form.
  std::string debug() const;
  bool operator==(const LocalFileNotify&) const = default;
};

std::string_view local_file_notify_kind_name(LocalFileNotify::Kind kind);
// The notices of a list in debug form, as consumers log them: `[Create("/a"), Delete("/b")]`.
std::string local_file_notices_debug(const std::vector<LocalFileNotify>& notices);

// The consumer of one watcher: (the watcher's source path, the notices of one batch in order).
using NotifyCallback =
    std::function<boost::asio::awaitable<void>(std::filesystem::path, std::vector<LocalFileNotify>)>;

// Merges one batch of settled events into notices: a removal with a later creation of the same
// file name becomes a rename, a rename origin pairs with the next destination, the rest is
// appended as deletions. is_file answers whether a modified path is there and no folder
// (following symbolic links); it is asked only for data modifications.
std::vector<LocalFileNotify> merge_notifier_events(const std::vector<NotifyEvent>& events,
                                                   const std::function<bool(const std::filesystem::path&)>& is_file);

struct WatcherOptions {
  NotifierOptions notifier;
  // Called with the notifier once it watches, from the watch task (tests drive it directly).
  std::function<void(DebouncedNotifier&)> on_notifier;
};

class FileSystemWatcher {
 public:
  FileSystemWatcher(std::filesystem::path source_path, std::filesystem::path local_path, WatcherOptions options = {});
  // Aborts the watch task, which releases the notifier.
  ~FileSystemWatcher();
  FileSystemWatcher(const FileSystemWatcher&) = delete;
  FileSystemWatcher& operator=(const FileSystemWatcher&) = delete;

  // Starts watching on the caller's executor and answers once the whole folder is watched or
  // the start has failed (AddrInUse with the failure's text; "file watcher is running" when
  // started before).
  boost::asio::awaitable<Result<void>> start(NotifyCallback consumer);

  const std::filesystem::path& source_path() const { return source_path_; }
  const std::filesystem::path& local_path() const { return local_path_; }
  // A start succeeded and its task still runs.
  bool is_running() const;
  // The display text of the last failed start.
  std::optional<std::string> last_error() const;

 private:
  std::filesystem::path source_path_;
  std::filesystem::path local_path_;
  WatcherOptions options_;
  std::optional<TaskHandle<Result<void>>> task_;
  mutable std::shared_mutex error_mutex_;
  std::optional<std::string> last_error_;
};

}  // namespace qv
