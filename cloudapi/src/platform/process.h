// Our own command line and the child processes the housekeeper starts, waits for and ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace qv {

// The command line as given to this process (element 0 is the program path as started). The
// vector stored by set_command_line when main has stored one, else /proc/self/cmdline.
void set_command_line(std::vector<std::string> args);
std::vector<std::string> command_line();
// Splits the content of a /proc/<pid>/cmdline file at its NUL bytes.
std::vector<std::string> split_cmdline(std::string_view raw);

// Every child starts with an empty signal mask and default signal handling (our threads block
// the shutdown signals, which the child would otherwise keep blocked) and inherits standard
// output and error.

// Starts program with args (as ChildProcess::spawn does) with this process's standard input,
// keeps no handle to it and never ends it; a detached thread reaps it so it leaves no zombie.
Result<void> start_detached_process(const std::string& program,
                                    const std::vector<std::string>& args);

// When parent_pid is our parent: the kernel sends us SIGTERM once it has ended, however it
// ended (a kill too), so we do not run on without it. Sent at once when it ended before the
// request took effect. Nothing happens when another process is our parent.
void terminate_with_parent(std::uint32_t parent_pid);

// A started child: its id, its exit, and a forced end.
class Child {
 public:
  virtual ~Child() = default;
  virtual std::uint32_t id() const = 0;
  // Waits for the exit without blocking a thread; gives the exit code. Call once.
  virtual boost::asio::awaitable<Result<std::int32_t>> wait() = 0;
  // Ends the child by force if it still runs; failures are ignored.
  virtual void kill() = 0;
  // Asks the child to end (SIGTERM) if it still runs; failures are ignored.
  virtual void terminate() = 0;
  // Asks the child to end at once (SIGINT) if it still runs; failures are ignored.
  virtual void interrupt() = 0;
  // Waits up to `within` for the end without reaping the child (wait() still gives its exit
  // code); true once it has ended.
  virtual bool ended_within(std::chrono::milliseconds within) = 0;
};

// A real child process held through a pidfd, so that neither the wait nor the kill can reach a
// later process that reused the id.
//
// Exit codes: a normal exit gives its code; an end by our own kill() gives 1; an end by any
// other signal N gives 128 + N.
class ChildProcess final : public Child {
 public:
  // Starts program with args (args exclude element 0, which is program itself). A program
  // holding a slash is taken as a path, else it is looked up in PATH. Standard input is
  // /dev/null.
  static Result<std::shared_ptr<ChildProcess>> spawn(const std::string& program,
                                                     const std::vector<std::string>& args);

  ~ChildProcess() override;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::uint32_t id() const override { return pid_; }
  boost::asio::awaitable<Result<std::int32_t>> wait() override;
  void kill() override;
  void terminate() override;
  void interrupt() override;
  bool ended_within(std::chrono::milliseconds within) override;

 private:
  ChildProcess(std::uint32_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  std::uint32_t pid_;
  int pidfd_;
  std::atomic<bool> killed_{false};
};

}  // namespace qv
