// Who asked: executable paths of requesting processes from /proc, and the process block list
// that refuses some of them.
#include "fs/requester.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "config/settings.h"

namespace qv {

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  // The name field may hold spaces and parentheses: fields are counted after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "7 (a) b) S 1 ..." the cut falls after "b)", so the first field read is S.
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int i = 3; i < 22; ++i)
    if (!(rest >> field)) return std::nullopt;
  // The loop has consumed fields 3 to 21, nineteen of them, so the next read takes field 22.
  std::uint64_t start = 0;
  if (!(rest >> start)) return std::nullopt;
  return start;
}

ProcessIdentity read_process_identity(std::uint32_t pid) {
  ProcessIdentity out;
  const auto base = "/proc/" + std::to_string(pid);
  char buf[4096];
  // readlink adds no terminating zero, so the text is built from the returned length; a failure
  // returns -1 and leaves exe_path empty, while the name below is still tried.
  const auto n = ::readlink((base + "/exe").c_str(), buf, sizeof(buf) - 1);
  if (n > 0) out.exe_path.assign(buf, static_cast<std::size_t>(n));
  std::ifstream comm(base + "/comm");
  if (comm) std::getline(comm, out.name);
  return out;
}

std::uint32_t process_of_thread(std::uint32_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Tgid:")) continue;
    // The stream skips the blank before the number; an unreadable or zero value ends the search
    // and the given id is returned.
    std::istringstream value(line.substr(5));
    std::uint32_t tgid = 0;
    if (value >> tgid && tgid != 0) return tgid;
    break;
  }
  return tid;
}

// Known closes nothing by itself, so descriptors still cached are closed here.
ProcessNames::~ProcessNames() {
  for (Known& known : lru_) drop(known);
}

bool ProcessNames::still_running(const Known& known) {
  if (known.pidfd < 0) return process_start_time(known.pid).value_or(0) == known.start_time;
  // A zero timeout makes this a test without waiting: 0 means the process has not ended, while 1
  // or an error makes describe read the process anew.
  pollfd ended{known.pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 0) == 0;
}

void ProcessNames::drop(Known& known) {
  if (known.pidfd >= 0) ::close(known.pidfd);
  // Reset so that a second drop cannot close a number the system has since given to another file.
  known.pidfd = -1;
}

// The lock is held from the search to the insertion, /proc reads included, so two callers cannot
// add the same pid twice.
std::string ProcessNames::describe(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->pid != pid) continue;
    if (still_running(*it)) {
      lru_.splice(lru_.begin(), lru_, it);
      return lru_.front().text;
    }
    drop(*it);
    lru_.erase(it);
    break;
  }
  Known known;
  known.pid = pid;
  // Opened before /proc is read: while the pidfd's process runs, the pid cannot pass to
  // another, so what is read afterwards belongs to it.
  known.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (known.pidfd < 0) known.start_time = process_start_time(pid).value_or(0);
  auto identity = read_process_identity(pid);
  known.text = identity.exe_path.empty() ? identity.name : identity.exe_path;
  // Evicting first keeps the list within its limit: with 32 of 32 held, the least recently used
  // entry goes and the new one makes 32 again.
  if (lru_.size() >= capacity_) {
    drop(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(std::move(known));
  return lru_.front().text;
}

std::string describe_requester(const Requester& requester) {
  static ProcessNames names;
  if (!requester.process_id) return {};
  return names.describe(*requester.process_id);
}

std::string describe_requester(const VirtualFs&, const Requester& requester) { return describe_requester(requester); }

namespace {

std::vector<std::string_view> path_parts(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // i runs up to p.size() so that the last component is closed as well; "/a//b" gives "a" and "b",
  // as empty parts are dropped. The views point into p.
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      if (i > start) out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

bool block_list_item_matches(std::string_view executable, std::string_view item) {
  const auto exe = path_parts(executable);
  const auto tail = path_parts(item);
  // The size test also keeps std::equal from running past the components of exe, as only the end
  // of tail is passed.
  if (tail.empty() || tail.size() > exe.size()) return false;
  return std::equal(tail.rbegin(), tail.rend(), exe.rbegin());
}

std::optional<std::string> refused_by_block_list(const Requester& requester) {
  static const auto own_pid = static_cast<std::uint32_t>(::getpid());
  if (!requester.process_id || *requester.process_id == own_pid) return std::nullopt;
  const auto blocked = process_black_list();
  if (blocked.empty()) return std::nullopt;
  // This is the bare process name when the path cannot be read. A name without separators can
  // still match "player.exe" but not "Player/player.exe", which has more components.
  std::string exe = describe_requester(requester);
  if (exe.empty()) return std::nullopt;
  for (const auto& item : blocked) {
    if (block_list_item_matches(exe, item)) return exe;
  }
  return std::nullopt;
}

Requester requester_of_pid(std::uint32_t pid) {
  auto name = read_process_identity(pid).name;
  return Requester{name.empty() ? std::nullopt : std::optional<std::string>(std::move(name)), pid};
}

}  // namespace qv
