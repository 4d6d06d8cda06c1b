// What every loopback peer started by a test needs: a free port, a readiness probe and a
// child started in a process group of its own (so that ending it ends its helpers too).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

std::uint16_t free_loopback_port();
bool loopback_port_open(std::uint16_t port);
// argv[0] is the program; stdout and stderr go to `log`. -1 when it could not be started.
pid_t spawn_peer(const std::vector<std::string>& args, const std::filesystem::path& log);

}  // namespace qv::test
