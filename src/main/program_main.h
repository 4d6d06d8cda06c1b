// The service program as a function, so that the executable and test builds that install
// providers of their own run the same program: the housekeeper, the service or --version,
// chosen by the command line set before the call.
#pragma once

namespace qv {

// Runs the program to its end and gives the process exit code.
int program_main();

}  // namespace qv
