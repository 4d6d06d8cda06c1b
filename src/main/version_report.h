// The report printed for --version.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qv {

// The four report lines from the facts given.
std::vector<std::string> version_report_lines(const std::optional<std::string>& machine,
                                              const std::map<std::string, std::string>& interfaces,
                                              const std::optional<std::string>& ip_address);

// Prints the report on standard output; cannot fail.
boost::asio::awaitable<void> print_version_report();

}  // namespace qv
