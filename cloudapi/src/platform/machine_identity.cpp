/*
 * Derives the identifiers of this machine and process, and lists its network interfaces and
 * outgoing address. Device ids are MD5 digests of the machine id or of a random id kept in the
 * data directory. The accessors without arguments compute their value at first use and keep it,
 * while the functions beneath them take their input as parameters.
 */
#include "platform/machine_identity.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <charconv>
#include <set>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include "crypt/stored_cipher.h"

#include "core/fs_util.h"
#include "core/globalvars.h"
#include "core/text.h"

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr const char* kMachineIdFile = "/etc/machine-id";
constexpr const char* kFallbackFile = "machineid.txt";

}  // namespace

// An unreadable file, invalid UTF-8 and mere whitespace all count as no id. Trimming keeps the
// file's final newline out of the digest.
std::optional<std::string> read_machine_id(const std::filesystem::path& file) {
  auto content = read_file(file);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(*content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A failed read is remembered too: the file is not tried again in this process.
const std::optional<std::string>& machine_id() {
  static const std::optional<std::string> value = read_machine_id(kMachineIdFile);
  return value;
}

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating zero.
  char text[37] = {};
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

// Stored text is returned untrimmed, so even an added newline changes the device id. When the new
// id cannot be written it still serves this process, but a later run will make another.
std::string load_fallback_machine_id(const std::filesystem::path& dir) {
  const auto path = dir / kFallbackFile;
  if (auto content = read_file(path); content && is_valid_utf8(*content)) return *content;
  std::string id = new_uuid_v4();
  (void)write_file_atomic(path, id);
  return id;
}

const std::string& fallback_machine_id() {
  static const std::string value = load_fallback_machine_id(data_dir());
  return value;
}

std::string device_id_for(const std::optional<std::string>& machine, std::string_view fallback) {
  return md5_hex(machine ? std::string_view(*machine) : fallback);
}

// Leaves the machine id aside, so it reads or creates the fallback file even where a machine id
// exists. Without a machine id it equals device_id().
const std::string& instance_device_id() {
  static const std::string value = device_id_for(std::nullopt, fallback_machine_id());
  return value;
}

const std::string& device_id() {
  // The fallback id (and its file) is only touched when there is no machine id.
  static const std::string value = machine_id() ? device_id_for(machine_id(), {})
                                                : device_id_for(std::nullopt, fallback_machine_id());
  return value;
}

std::uint32_t process_id() {
  static const std::uint32_t value = static_cast<std::uint32_t>(::getpid());
  return value;
}

// The number is the last of exactly three arguments: "+42" gives 42, while "-1", "12x" and
// 4294967296, one above the range, give nothing.
std::optional<std::uint32_t> parse_housekeeper_pid(const std::vector<std::string>& args) {
  if (args.size() != 3) return std::nullopt;
  std::string_view text = args[2];
  // from_chars accepts no plus sign, so one is taken off here; a second one is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars stops at the first character that is no digit, so the end is compared too.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> housekeeper_pid() {
  static const std::optional<std::uint32_t> value = parse_housekeeper_pid(command_line());
  return value;
}

// One record shared by all callers, created at first use and empty until someone sets it.
Guarded<std::optional<ChildRecord>>& child_record() {
  static Guarded<std::optional<ChildRecord>> value;
  return value;
}

std::optional<std::uint32_t> child_pid() {
  return child_record().read([](const std::optional<ChildRecord>& r) -> std::optional<std::uint32_t> {
    if (!r) return std::nullopt;
    return r->pid;
  });
}

// The result has 12 digits whatever the length: the two bytes 0a 1b give 0a1b00000000, and bytes
// past the sixth are dropped.
std::string hardware_address_hex(const unsigned char* bytes, std::size_t length) {
  std::string out;
  out.reserve(12);
  for (std::size_t i = 0; i < 6; ++i) out += fmt::format("{:02x}", i < length ? bytes[i] : 0);
  return out;
}

// Needs two passes, as an interface's IPv4 element may come after its link-layer one. The set
// holds views of names in the list, so the list must outlive the call.
std::map<std::string, std::string> network_interfaces_from(const ifaddrs* list) {
  // The list holds one element per address: an interface's link-layer element comes apart
  // from its IPv4 ones.
  std::set<std::string_view> ipv4;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) ipv4.insert(it->ifa_name);
  }
  std::map<std::string, std::string> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An element may have no address at all, and the cast below holds only for this family.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    if ((it->ifa_flags & IFF_LOOPBACK) != 0 || !ipv4.contains(it->ifa_name)) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    out[to_lossy_utf8(it->ifa_name)] = hardware_address_hex(ll->sll_addr, ll->sll_halen);
  }
  return out;
}

// Empty when the system gives no list. The map has its own strings, so the list can be freed
// before returning.
std::map<std::string, std::string> list_network_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  auto out = network_interfaces_from(list);
  ::freeifaddrs(list);
  return out;
}

// Gives the IPv4 address the system would send from, or nothing when a step fails, such as when
// there is no route.
asio::awaitable<std::optional<std::string>> local_ip_address() {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) co_return std::nullopt;
  socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return std::nullopt;
  // Connecting a UDP socket sends nothing; it only picks the outgoing interface. A numeric
  // address keeps the resolver out of it.
  socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("8.8.8.8"), 53), ec);
  if (ec) co_return std::nullopt;
  // Connecting has replaced the wildcard address of the bind with the chosen one.
  auto local = socket.local_endpoint(ec);
  if (ec) co_return std::nullopt;
  co_return local.address().to_string();
}

}  // namespace qv
