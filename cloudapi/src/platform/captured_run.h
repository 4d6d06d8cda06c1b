// Runs a program to its end with its standard output and error captured: no shell is
// involved, arguments go to the program as given and extra variables are added to (or replace
// those of) this process's environment. Blocking; run it on a blocking pool.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv {

struct CapturedRun {
  std::string out;
  std::string err;
  // The exit code, or 128 + the signal that ended the program.
  int status = 0;
};

// A program holding a slash is a path, else it is looked up in PATH. Standard input is
// /dev/null. Fails (Io, with the system's error) only when the program cannot be started.
Result<CapturedRun> run_and_capture(const std::string& program, const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace qv
