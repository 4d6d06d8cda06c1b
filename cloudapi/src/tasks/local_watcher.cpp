// The watch task owns the notifier: aborting the task (dropping the watcher) unwinds its frame,
// which drops the notifier and with it every inotify watch.
#include "tasks/local_watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/channels.h"
#include "core/logging.h"

namespace qv {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Turns the raw event batches of a DebouncedNotifier into change notices and hands them to a
// consumer coroutine. FileSystemWatcher::start spawns watch_folder and waits on a one-value
// channel, so its answer depends on whether the tree could be watched. From then on each batch
// goes from the notifier through an unbounded channel to merge_notifier_events on a blocking
// thread and then to the consumer, which must finish before the next batch is merged. A watcher
// keeps its task only after a successful start; the text of a failed one stays in last_error_
// under error_mutex_.
std::string_view local_file_notify_kind_name(LocalFileNotify::Kind kind) {
  switch (kind) {
    case LocalFileNotify::Kind::Create: return "Create";
    case LocalFileNotify::Kind::Delete: return "Delete";
    case LocalFileNotify::Kind::Rename: return "Rename";
    case LocalFileNotify::Kind::Modify: return "Modify";
    case LocalFileNotify::Kind::Other: return "Other";
  }
  // Reached only by a value that is no enumerator, since the switch returns for each one.
  return "Other";
}

std::string LocalFileNotify::debug() const {
  if (kind == Kind::Rename) {
    return fmt::format("Rename({}, {})", debug_quote(path.native()), debug_quote(to_path.native()));
  }
  return fmt::format("{}({})", local_file_notify_kind_name(kind), debug_quote(path.native()));
}

std::string local_file_notices_debug(const std::vector<LocalFileNotify>& notices) {
  std::string out = "[";
  for (std::size_t i = 0; i < notices.size(); ++i) {
    if (i != 0) out += ", ";
    out += notices[i].debug();
  }
  out += "]";
  return out;
}

// One pass over the batch; removals and origins hold what has found no partner yet, and what is
// left there becomes deletions behind all other notices, so the result is not strictly in event
// order. Remove /a/x, Create /c/y, Create /b/x gives Create(/c/y), Rename(/a/x, /b/x).
std::vector<LocalFileNotify> merge_notifier_events(const std::vector<NotifyEvent>& events,
                                                   const std::function<bool(const fs::path&)>& is_file) {
  std::vector<LocalFileNotify> out;
  std::vector<fs::path> removals;
  std::vector<fs::path> origins;
  for (const NotifyEvent& e : events) {
    if (e.paths.empty()) continue;
    const fs::path& p = e.paths.front();
    switch (e.kind) {
      case NotifyEventKind::Create: {
        const auto name = p.filename().native();
        auto same = [&](const fs::path& r) { return r.filename().native() == name; };
        auto first = std::find_if(removals.begin(), removals.end(), same);
        if (first == removals.end()) {
          out.push_back(LocalFileNotify::create(p));
        } else {
          out.push_back(LocalFileNotify::rename(*first, p));
          std::erase_if(removals, same);
        }
        break;
      }
      case NotifyEventKind::Remove:
        removals.push_back(p);
        break;
      case NotifyEventKind::Modify:
        switch (e.modify) {
          case NotifyModifyKind::Any:
          case NotifyModifyKind::Data:
            // A folder, or a file gone again before the batch is merged, yields no notice.
            if (is_file(p)) out.push_back(LocalFileNotify::modify(p));
            break;
          case NotifyModifyKind::Name:
            switch (e.rename) {
              case NotifyRenameMode::Any:
                out.push_back(LocalFileNotify::other(p));
                break;
              case NotifyRenameMode::To:
                // A destination without a waiting origin counts as new. Otherwise the latest
                // origin is taken: From /a, From /b, To /c gives Rename(/b, /c), and /a ends as a
                // deletion.
                if (origins.empty()) {
                  out.push_back(LocalFileNotify::create(p));
                } else {
                  out.push_back(LocalFileNotify::rename(origins.back(), p));
                  origins.pop_back();
                }
                break;
              case NotifyRenameMode::From:
                origins.push_back(p);
                break;
              case NotifyRenameMode::Both:
                if (e.paths.size() < 2) break;
                if (e.paths[1] == p) {
                  out.push_back(LocalFileNotify::create(p));
                } else {
                  out.push_back(LocalFileNotify::rename(p, e.paths[1]));
                }
                break;
              case NotifyRenameMode::Other:
                break;
            }
            break;
          case NotifyModifyKind::Metadata:
          case NotifyModifyKind::Other:
            break;
        }
        break;
      case NotifyEventKind::Any:
      case NotifyEventKind::Access:
      case NotifyEventKind::Other:
        break;
    }
  }
  for (auto& r : removals) out.push_back(LocalFileNotify::remove(std::move(r)));
  for (auto& o : origins) out.push_back(LocalFileNotify::remove(std::move(o)));
  return out;
}

namespace {

bool is_existing_file(const fs::path& p) {
  // A link to a folder counts as a folder here, and a dangling link as missing.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The parameters are values because the coroutine runs on in its own task after the call in start.
// When the notifier cannot start, the frame ends without a value sent, which start takes as the
// failure signal.
asio::awaitable<Result<void>> watch_folder(fs::path local_path, fs::path source_path, NotifyCallback consumer,
                                           WatcherOptions options, Sender<bool> watching) {
  auto channel = make_unbounded_channel<NotifierBatch>();
  Receiver<NotifierBatch> inbox = std::move(channel.second);
  auto started = co_await DebouncedNotifier::start(local_path, std::move(channel.first), options.notifier);
  if (!started) co_return fail(std::move(started.error()));
  std::unique_ptr<DebouncedNotifier> notifier = std::move(*started);
  if (options.on_notifier) options.on_notifier(*notifier);
  watching.try_send(true);
  watching = Sender<bool>();
  const auto clock = options.notifier.clock ? options.notifier.clock : system_async_clock();
  // No path leaves this loop, so the task ends only by an abort.
  for (;;) {
    std::optional<NotifierBatch> batch = co_await inbox.receive();
    if (!batch || batch->index() == 1) {
      QV_LOG_ERROR(kFileWatcherLogTarget, "file watcher on {} recv error", debug_quote(local_path.native()));
      // A closed inbox would answer at once on each turn; the pause keeps the loop from spinning.
      if (!batch) co_await clock->sleep(std::chrono::milliseconds(500));
      continue;
    }
    // Merging calls stat for each data modification, which may block on a slow disk, so it runs
    // off the executor's threads. The events are moved into the job, which then owns them.
    auto merge = [events = std::get<0>(std::move(*batch))] { return merge_notifier_events(events, is_existing_file); };
    std::vector<LocalFileNotify> notices = co_await spawn_blocking(std::move(merge));
    if (notices.empty()) continue;
    // Waiting here keeps the notices in order and the consumer free of overlapping calls; batches
    // that arrive meanwhile stay in the unbounded channel.
    co_await consumer(source_path, std::move(notices));
  }
}

}  // namespace

FileSystemWatcher::FileSystemWatcher(fs::path source_path, fs::path local_path, WatcherOptions options)
    : source_path_(std::move(source_path)), local_path_(std::move(local_path)), options_(std::move(options)) {}

FileSystemWatcher::~FileSystemWatcher() {
  if (task_) task_->abort();
}

bool FileSystemWatcher::is_running() const { return task_ && !task_->is_finished(); }

std::optional<std::string> FileSystemWatcher::last_error() const {
  // Returned as a copy, so the caller holds no reference into the field once the lock is released.
  std::shared_lock lock(error_mutex_);
  return last_error_;
}

asio::awaitable<Result<void>> FileSystemWatcher::start(NotifyCallback consumer) {
  // task_ stays set once a start has succeeded, even when the task has ended since, so one watcher
  // cannot be started a second time.
  if (task_) co_return fail(ErrorKind::AddrInUse, "file watcher is running");
  auto signal = make_channel<bool>(1);
  Receiver<bool> watched = std::move(signal.second);
  const auto ex = co_await asio::this_coro::executor;
  TaskHandle<Result<void>> task =
      spawn(ex, watch_folder(local_path_, source_path_, std::move(consumer), options_, std::move(signal.first)));
  // A value once the whole folder is watched; nothing when the task ended before.
  if (std::optional<bool> ok = co_await watched.receive()) {
    task_.emplace(std::move(task));
    co_return Result<void>{};
  }
  // No value came, so the task is over and the join yields its result: an error of the task
  // itself, or the failure returned by watch_folder.
  JoinResult<Result<void>> outcome = co_await task.join();
  std::string text;
  if (!outcome) {
    text = outcome.error().message();
    QV_LOG_ERROR(kFileWatcherLogTarget, "file watcher on {} start error: {}", debug_quote(local_path_.native()), text);
  } else if (!*outcome) {
    text = outcome->error().message();
    QV_LOG_ERROR(kFileWatcherLogTarget, "file watcher on {} start error: {}", debug_quote(local_path_.native()),
                 outcome->error().diagnostic());
  } else {
    // watch_folder returns nothing but failures, so a success here is unexpected; it still counts
    // as a failed start, but leaves no stored error.
    std::unique_lock lock(error_mutex_);
    last_error_.reset();
    co_return fail(ErrorKind::AddrInUse, "file watcher start returned ok");
  }
  {
    std::unique_lock lock(error_mutex_);
    // Copied, not moved, because the returned error still needs the text.
    last_error_ = text;
  }
  co_return fail(ErrorKind::AddrInUse, std::move(text));
}

}  // namespace qv
