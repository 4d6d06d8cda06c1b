// The debounced change notifier under the local file watcher, on inotify. inotify watches one
// folder per watch and says nothing about what a new folder already holds, so the notifier keeps
// a watch per folder of the tree, adds watches for folders created or moved in and reports their
// content, pairs the two halves of a rename by their cookie, and keeps a snapshot of the tree
// (kind, size, modification time) that it rescans against when the kernel's queue overflowed or
// a watch was lost, reporting what changed meanwhile. Events are held until their paths have
// been quiet for the debounce time and are released on a tick of an injectable clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/channels.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/runtime.h"

namespace qv {

enum class NotifyEventKind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };
enum class NotifyModifyKind : std::uint8_t { Any, Data, Metadata, Name, Other };
enum class NotifyRenameMode : std::uint8_t { Any, To, From, Both, Other };

// One settled event. Modify events carry their sub-kind, name modifications their rename mode;
// a rename with both halves carries (from, to).
struct NotifyEvent {
  NotifyEventKind kind = NotifyEventKind::Any;
  NotifyModifyKind modify = NotifyModifyKind::Any;
  NotifyRenameMode rename = NotifyRenameMode::Any;
  std::vector<std::filesystem::path> paths;

  static NotifyEvent created(std::filesystem::path p);
  static NotifyEvent removed(std::filesystem::path p);
  static NotifyEvent data_modified(std::filesystem::path p);
  static NotifyEvent renamed(NotifyRenameMode mode, std::vector<std::filesystem::path> paths);
  bool operator==(const NotifyEvent&) const = default;
};

// One delivery of the notifier: settled events, or the notifier's own failures.
using NotifierBatch = std::variant<std::vector<NotifyEvent>, std::vector<std::string>>;

struct NotifierOptions {
  std::chrono::milliseconds debounce{1000};
  std::chrono::milliseconds tick{1000};
  // The system clock when empty.
  std::shared_ptr<const AsyncClock> clock;
  // Off: events are read only by flush(), so a test decides when the kernel's queue is read.
  bool read_automatically = true;
  // More watches than this fail as the kernel's limit does (ENOSPC); 0: the kernel's limit only.
  std::size_t watch_limit = 0;
};

class DebouncedNotifier {
 public:
  // Watches root and every folder below it, on the caller's executor. Fails with NotifyError
  // when the folder cannot be watched whole: the limit of watches is never met with a partial
  // watch.
  static boost::asio::awaitable<Result<std::unique_ptr<DebouncedNotifier>>> start(
      std::filesystem::path root, Sender<NotifierBatch> out, NotifierOptions options = {});
  // Stops reading and ticking; the watches go with the last running step.
  ~DebouncedNotifier();
  DebouncedNotifier(const DebouncedNotifier&) = delete;
  DebouncedNotifier& operator=(const DebouncedNotifier&) = delete;

  // Reads and handles every event the kernel has queued by now.
  boost::asio::awaitable<void> flush();
  // Behaves as on a kernel queue overflow: what is queued is dropped unread, and the tree is
  // rescanned against the snapshot.
  boost::asio::awaitable<void> overflow();
  // Folders watched now.
  std::size_t watch_count() const;

  struct State;

 private:
  explicit DebouncedNotifier(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  TaskHandle<void> reader_;
  TaskHandle<void> ticker_;
};

}  // namespace qv
