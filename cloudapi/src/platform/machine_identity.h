// Facts that identify this machine and this process: machine and device ids, process ids,
// network adapters and the local address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/process.h"
#include "core/sync.h"

struct ifaddrs;

namespace qv {

// MACHINE_ID: /etc/machine-id, trimmed; absent when unreadable, not UTF-8 or empty.
const std::optional<std::string>& machine_id();
std::optional<std::string> read_machine_id(const std::filesystem::path& file);

// FALLBACK_MACHINE_ID: the whole content of machineid.txt in the data directory. When it
// cannot be read as UTF-8 text, a new random UUID replaces it (a failed write is ignored).
const std::string& fallback_machine_id();
std::string load_fallback_machine_id(const std::filesystem::path& dir);
// A random version 4 UUID in lower-case 8-4-4-4-12 form.
std::string new_uuid_v4();

// DEVICE_ID: 32 lower-case hex digits, the MD5 of the machine id, else of the fallback id.
const std::string& device_id();
std::string device_id_for(const std::optional<std::string>& machine,
                          std::string_view fallback);

// The device id this instance names itself by to another instance: the MD5 of the data
// folder's machineid.txt, so two instances on one machine (one /etc/machine-id) differ.
const std::string& instance_device_id();

// PROCESS_ID: this process's id.
std::uint32_t process_id();

// HOUSEKEEPER_PID: with exactly three arguments, the third as an unsigned 32-bit decimal with
// an optional leading "+".
std::optional<std::uint32_t> housekeeper_pid();
std::optional<std::uint32_t> parse_housekeeper_pid(const std::vector<std::string>& args);

// CHILD_PID: the last child the housekeeper started, kept after it has exited. The child
// handle rides along so it can be ended through its pidfd under the same lock.
struct ChildRecord {
  std::uint32_t pid = 0;
  std::shared_ptr<Child> child;
};
Guarded<std::optional<ChildRecord>>& child_record();
std::optional<std::uint32_t> child_pid();

// Adapter name -> first six bytes of its hardware address as 12 lower-case hex digits, for
// every IPv4 adapter: each interface with a link-layer address and an IPv4 address, except
// loopback. Empty when listing fails.
std::map<std::string, std::string> list_network_interfaces();
// The same map from a getifaddrs list.
std::map<std::string, std::string> network_interfaces_from(const ifaddrs* list);
// The first six bytes of a hardware address as hex; missing bytes count as zero.
std::string hardware_address_hex(const unsigned char* bytes, std::size_t length);

// The local IPv4 address of the interface that leads to the internet; absent on any failure.
boost::asio::awaitable<std::optional<std::string>> local_ip_address();

}  // namespace qv
