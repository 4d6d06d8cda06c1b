// The executable's entry.
#include <string>
#include <vector>

#include "platform/process.h"
#include "program_main.h"

// Stores the command line before program_main runs, whose result becomes the exit code.
int main(int argc, char** argv) {
  qv::set_command_line(std::vector<std::string>(argv, argv + argc));
  return qv::program_main();
}
