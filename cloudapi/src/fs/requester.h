// Who asked: the executable of a requesting process, read from /proc and kept in a small LRU
// by pid. Each cached answer holds a pidfd of its process (or, where none can be opened, the
// process's start time), so a reused pid is never taken for another program.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fs/fs.h"

namespace qv {

struct ProcessIdentity {
  std::string exe_path;  // empty when it cannot be read
  std::string name;      // /proc/<pid>/comm, empty when the process is gone
};

// The start time of a process (clock ticks since boot), none when it is gone.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);
ProcessIdentity read_process_identity(std::uint32_t pid);
// The process a thread belongs to (the kernel names requests by the calling thread); the id
// itself when it is a process's own, gone, or cannot be read.
std::uint32_t process_of_thread(std::uint32_t tid);

class ProcessNames {
 public:
  explicit ProcessNames(std::size_t capacity = 32) : capacity_(capacity) {}
  ~ProcessNames();
  ProcessNames(const ProcessNames&) = delete;
  ProcessNames& operator=(const ProcessNames&) = delete;
  // The executable path of the requesting process (its name when the path cannot be read);
  // empty text when neither can be read.
  std::string describe(std::uint32_t pid);

 private:
  struct Known {
    std::uint32_t pid = 0;
    // A pidfd polls readable once its process has ended: one system call tells whether the
    // pid still names the process the text was read from.
    int pidfd = -1;
    std::uint64_t start_time = 0;  // without a pidfd
    std::string text;
  };
  static bool still_running(const Known& known);
  static void drop(Known& known);

  std::mutex mutex_;
  std::size_t capacity_;
  std::list<Known> lru_;  // most recently used first
};

// The process-wide cache's answer for the requester (empty without a pid).
std::string describe_requester(const Requester& requester);
std::string describe_requester(const VirtualFs& fs, const Requester& requester);

// The one rule of the process block list, for file opens and for uploads alike: the executable
// path ends with the item, compared component by component from the end ('/' and '\' both
// separate) with exact letters. "player.exe" and "Player/player.exe" match
// ".../Player/player.exe"; "ayer.exe" and "PLAYER.EXE" do not; an item of no component matches
// nothing.
bool block_list_item_matches(std::string_view executable, std::string_view item);
// The description of a requester that the process block list refuses: another process (the
// service's own requests are never refused) whose executable path matches an item. None when
// the list is empty, the process cannot be described or no item matches.
std::optional<std::string> refused_by_block_list(const Requester& requester);
// The requester of a mount request: the process id with its name from /proc.
Requester requester_of_pid(std::uint32_t pid);

}  // namespace qv
