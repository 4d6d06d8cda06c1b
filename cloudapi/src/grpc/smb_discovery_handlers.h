// DiscoverSmbServers and DiscoverSmbShares: SMB servers announced over multicast DNS, and the
// shares of one server from three sources in turn (the native listing, the smbclient tool,
// the "path" entries of announced services). The listings run through registry/smb_discovery,
// which keeps the password off every command line; the handlers build no command of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"
#include "platform/mdns_browser.h"
#include "registry/smb_discovery.h"

namespace qv::grpc {

inline constexpr std::string_view kSmbServiceType = "_smb._tcp.local.";

// One resolved service as an mDNS browser reports it.
struct MdnsService {
  std::string full_name;  // "NAS._smb._tcp.local."
  std::string host_name;  // "nas.local."
  // Its addresses as text, in the order of its address set; IPv4 ones in dotted form.
  std::vector<std::string> addresses;
  // TXT properties as announced (key, raw value).
  std::vector<std::pair<std::string, std::string>> txt;
};

// One running browse: the next resolved service, none once the deadline passed or the browser
// ended the browse. Other events are the browser's own business.
class MdnsBrowse {
 public:
  virtual ~MdnsBrowse() = default;
  virtual boost::asio::awaitable<std::optional<MdnsService>> next_resolved(
      std::chrono::steady_clock::time_point deadline) = 0;
};

class MdnsBrowser {
 public:
  virtual ~MdnsBrowser() = default;
  virtual Result<std::unique_ptr<MdnsBrowse>> browse(std::string_view service_type) = 0;
};

// Starts a browser whose sockets belong to the executor.
using MdnsStart = std::function<Result<std::unique_ptr<MdnsBrowser>>(const boost::asio::any_io_executor&)>;

// The browser of platform/mdns_browser with these options.
MdnsStart platform_mdns(mdns::BrowserOptions options = {});

struct SmbServer {
  std::string name;
  std::string address;
  bool operator==(const SmbServer&) const = default;
};

// The servers of the resolved services in their order: the instance name (up to
// "._smb._tcp", trailing dots removed; empty names and names with "(" skipped, later
// duplicates by lower-case name skipped) and the first IPv4 address or else the host name.
std::vector<SmbServer> smb_servers_of(const std::vector<MdnsService>& services);
// The share names the services matching `server` announce in their first "path" property.
std::vector<std::string> smb_shares_of(const std::vector<MdnsService>& services, std::string_view server);

// Where the listings come from; the defaults are the real ones.
struct SmbDiscoverySources {
  std::function<boost::asio::awaitable<Result<std::vector<std::string>>>(SmbShareQuery, SmbDiscoveryOptions)> native;
  std::function<boost::asio::awaitable<Result<std::vector<std::string>>>(SmbShareQuery, SmbDiscoveryOptions)> tool;
  MdnsStart mdns;
  std::chrono::milliseconds browse_time{3000};
};
SmbDiscoverySources built_in_smb_discovery_sources();

// The shares of DiscoverSmbShares: the first non-empty list of the three sources, or the
// possibly empty one of the last. Fails only when the mDNS step cannot run.
boost::asio::awaitable<Result<std::vector<std::string>>> discover_smb_shares(const SmbDiscoverySources& sources,
                                                                            SmbShareQuery query, std::uint16_t port);
// The servers of DiscoverSmbServers; mDNS trouble gives an empty list.
boost::asio::awaitable<std::vector<SmbServer>> discover_smb_servers(const SmbDiscoverySources& sources);

void add_smb_discovery_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {},
                                std::optional<SmbDiscoverySources> sources = {});

}  // namespace qv::grpc
