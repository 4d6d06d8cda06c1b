/*
 * Builds the --version report in two steps: a formatter that turns the machine facts passed to it,
 * plus the build's own constants, into lines, and a coroutine that gathers those facts, waiting
 * for the local address, and writes the lines to standard output.
 */
#include "version_report.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/machine_identity.h"
#include "core/version.h"

namespace qv {

std::vector<std::string> version_report_lines(const std::optional<std::string>& machine,
                                              const std::map<std::string, std::string>& interfaces,
                                              const std::optional<std::string>& ip_address) {
  std::string first = fmt::format("quorvalent version {} build {} cloudapi version {} build {} features:[",
                                  version(), EXE_BUILD_TIME, CLOUDAPI_VERSION, CLOUDAPI_BUILD_TIME);
  // A comma follows each name, the last one included: features a and b would give
  // features:["a","b",].
  for (auto feature : BUILD_FEATURES) first += fmt::format("\"{}\",", feature);
  first += "]";
  return {std::move(first), "Machine ID: " + debug_form(machine),
          "interfaces: " + debug_form(interfaces), "ip address: " + debug_form(ip_address)};
}

boost::asio::awaitable<void> print_version_report() {
  auto ip = co_await local_ip_address();
  for (const auto& line : version_report_lines(machine_id(), list_network_interfaces(), ip)) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
}

}  // namespace qv
