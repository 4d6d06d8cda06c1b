#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/fs_util.h"
#include "core/sync.h"

extern char** environ;

namespace qv {

namespace asio = boost::asio;

namespace {

Guarded<std::optional<std::vector<std::string>>>& stored_command_line() {
  static Guarded<std::optional<std::vector<std::string>>> value;
  return value;
}

// Raw system calls: the glibc 2.36 wrappers' header lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// RAII for the two posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

enum class StandardInput { Null, Inherited };

// The one way every child of ours starts: our own threads block the shutdown signals, and
// the child must not inherit that, nor any ignored disposition.
Result<pid_t> spawn_child(const std::string& program, const std::vector<std::string>& args,
                          StandardInput input) {
  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0)
    return fail_io(rc, "spawn " + program);
  setup.actions_ok = true;
  if (input == StandardInput::Null) {
    if (int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null",
                                                  O_RDONLY, 0);
        rc != 0)
      return fail_io(rc, "spawn " + program);
  }
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return fail_io(rc, "spawn " + program);
  setup.attr_ok = true;

  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const bool is_path = program.find('/') != std::string::npos;
  int rc = is_path ? posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                                 environ)
                   : posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr,
                                  argv.data(), environ);
  if (rc != 0) return fail_io(rc, "spawn " + program);
  return pid;
}

}  // namespace

void set_command_line(std::vector<std::string> args) { stored_command_line().set(std::move(args)); }

std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> out;
  while (!raw.empty()) {
    auto nul = raw.find('\0');
    if (nul == std::string_view::npos) {
      out.emplace_back(raw);
      break;
    }
    out.emplace_back(raw.substr(0, nul));
    raw.remove_prefix(nul + 1);
  }
  return out;
}

std::vector<std::string> command_line() {
  if (auto stored = stored_command_line().get()) return *stored;
  auto raw = read_file("/proc/self/cmdline");
  if (!raw) return {};
  return split_cmdline(*raw);
}

// ---- starting children ---------------------------------------------------------------------

Result<void> start_detached_process(const std::string& program,
                                    const std::vector<std::string>& args) {
  auto pid = spawn_child(program, args, StandardInput::Inherited);
  if (!pid) return fail(pid.error());
  try {
    std::thread([pid = *pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the ended child stays a zombie until we exit; it still runs.
  }
  return {};
}

void terminate_with_parent(std::uint32_t parent_pid) {
  if (static_cast<std::uint32_t>(::getppid()) != parent_pid) return;
  // Sent when the thread that started us ends; the housekeeper's runtime threads live as long
  // as it does.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return;
  if (static_cast<std::uint32_t>(::getppid()) != parent_pid) ::kill(::getpid(), SIGTERM);
}

// ---- ChildProcess -------------------------------------------------------------------------

Result<std::shared_ptr<ChildProcess>> ChildProcess::spawn(const std::string& program,
                                                          const std::vector<std::string>& args) {
  auto spawned = spawn_child(program, args, StandardInput::Null);
  if (!spawned) return fail(spawned.error());
  const pid_t pid = *spawned;

  // The child cannot be reaped by anyone but us, so its id stays valid until we wait.
  int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail_io(err, "pidfd_open");
  }
  return std::shared_ptr<ChildProcess>(new ChildProcess(static_cast<std::uint32_t>(pid), pidfd));
}

ChildProcess::~ChildProcess() { ::close(pidfd_); }

asio::awaitable<Result<std::int32_t>> ChildProcess::wait() {
  auto executor = co_await asio::this_coro::executor;
  int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return fail_io(errno, "dup pidfd");
  asio::posix::stream_descriptor readable(executor, fd);
  boost::system::error_code ec;
  // A pidfd turns readable when the process has exited.
  co_await readable.async_wait(asio::posix::descriptor_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(AppError::io(ec, "wait for child"));

  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) < 0) {
    if (errno != EINTR) co_return fail_io(errno, "waitid");
  }
  switch (info.si_code) {
    case CLD_EXITED:
      co_return static_cast<std::int32_t>(info.si_status);
    case CLD_KILLED:
    case CLD_DUMPED:
      if (info.si_status == SIGKILL && killed_.load()) co_return 1;
      co_return 128 + info.si_status;
    default:
      co_return fail(ErrorKind::Other, "unexpected child state");
  }
}

void ChildProcess::kill() {
  // Marked first so that the waiter, woken by the end, sees whose kill it was.
  killed_.store(true);
  // ESRCH: it has already been reaped; nothing else can be hit through the pidfd.
  (void)send_pidfd_signal(pidfd_, SIGKILL);
}

void ChildProcess::terminate() { (void)send_pidfd_signal(pidfd_, SIGTERM); }

void ChildProcess::interrupt() { (void)send_pidfd_signal(pidfd_, SIGINT); }

bool ChildProcess::ended_within(std::chrono::milliseconds within) {
  // A pidfd turns readable when the process has exited, and stays so after it is reaped.
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd watched{pidfd_, POLLIN, 0};
    const int rc = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

}  // namespace qv
