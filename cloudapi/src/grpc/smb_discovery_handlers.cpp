/*
 * Answers two calls over SMB discovery: one lists servers found by multicast DNS, the other lists
 * the shares of a named server. Both handlers hold one shared set of sources, whose functions
 * tests can replace. A share lookup goes through the sources in turn and stops at the first list
 * that isn't empty, while a server lookup goes straight to multicast DNS. In that step a browser
 * is started, a browse is opened on it, services are gathered until a deadline, and a plain
 * function without I/O turns them into the reply's entries.
 */
#include "grpc/smb_discovery_handlers.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/text.h"
#include "quorvalent.pb.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

constexpr std::string_view kTarget = "cloudapi::grpc::smb_discovery";
constexpr std::string_view kInstanceSuffix = "._smb._tcp";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // bytes of non-ASCII names can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Turns "nas.local." into "nas.local". Text made only of dots becomes empty, which smb_servers_of
// then skips.
std::string without_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

bool is_ipv4(std::string_view a) {
  return !a.empty() && a.find_first_not_of("0123456789.") == std::string_view::npos &&
         std::count(a.begin(), a.end(), '.') == 3;
}

// Every resolved service until the deadline or the end of the browse.
awaitable<std::vector<MdnsService>> resolved_until(MdnsBrowse& browse, std::chrono::steady_clock::time_point deadline) {
  std::vector<MdnsService> out;
  // The clock is checked here as well as inside next_resolved, so a steady stream of answers can't
  // keep the loop running past the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    auto next = co_await browse.next_resolved(deadline);
    if (!next) break;
    out.push_back(std::move(*next));
  }
  co_return out;
}

// Adapts the platform browser to the browse interface. It shares ownership, so the browser stays
// alive while a browse is in use even if the PlatformBrowser that made it is gone.
class PlatformBrowse final : public MdnsBrowse {
 public:
  explicit PlatformBrowse(std::shared_ptr<mdns::Browser> browser) : browser_(std::move(browser)) {}
  awaitable<std::optional<MdnsService>> next_resolved(std::chrono::steady_clock::time_point deadline) override {
    auto next = co_await browser_->next_resolved(deadline);
    if (!next) co_return std::nullopt;
    co_return MdnsService{std::move(next->full_name), std::move(next->host_name), std::move(next->addresses),
                          std::move(next->txt)};
  }

 private:
  std::shared_ptr<mdns::Browser> browser_;
};

class PlatformBrowser final : public MdnsBrowser {
 public:
  explicit PlatformBrowser(std::shared_ptr<mdns::Browser> browser) : browser_(std::move(browser)) {}
  Result<std::unique_ptr<MdnsBrowse>> browse(std::string_view service_type) override {
    // The query has to be sent before a browse object is handed out, since that object only reads
    // results from the same browser.
    if (auto sent = browser_->browse(service_type); !sent) return fail(sent.error());
    return std::make_unique<PlatformBrowse>(browser_);
  }

 private:
  std::shared_ptr<mdns::Browser> browser_;
};

}  // namespace

// The options are captured by value, so the returned function can be called long after this one
// has returned, and each call starts a new browser.
MdnsStart platform_mdns(mdns::BrowserOptions options) {
  return [options](const boost::asio::any_io_executor& executor) -> Result<std::unique_ptr<MdnsBrowser>> {
    auto browser = mdns::Browser::start(executor, options);
    if (!browser) return fail(browser.error());
    return std::make_unique<PlatformBrowser>(std::shared_ptr<mdns::Browser>(std::move(*browser)));
  };
}

std::vector<SmbServer> smb_servers_of(const std::vector<MdnsService>& services) {
  std::vector<SmbServer> out;
  std::vector<std::string> seen;
  for (const auto& s : services) {
    std::string_view full = s.full_name;
    // "NAS._smb._tcp.local." is cut to "NAS"; a name without the suffix is kept whole.
    if (const auto cut = full.find(kInstanceSuffix); cut != std::string_view::npos) full = full.substr(0, cut);
    std::string name = without_trailing_dots(full);
    // Drops names such as "NAS (2)", the form commonly given to an instance whose name was already
    // taken.
    if (name.empty() || name.find('(') != std::string::npos) continue;
    std::string key = lower(name);
    // "NAS" and "nas" count as one server; the first one seen keeps its spelling and address.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    const auto v4 = std::find_if(s.addresses.begin(), s.addresses.end(), [](const std::string& a) { return is_ipv4(a); });
    // Without an IPv4 address the host name is given, so an IPv6 address is never reported.
    std::string address = v4 != s.addresses.end() ? *v4 : without_trailing_dots(s.host_name);
    seen.push_back(std::move(key));
    out.push_back({std::move(name), std::move(address)});
  }
  return out;
}

std::vector<std::string> smb_shares_of(const std::vector<MdnsService>& services, std::string_view server) {
  const std::string target = lower(server);
  std::vector<std::string> out;
  for (const auto& s : services) {
    const std::string host = lower(without_trailing_dots(s.host_name));
    // The host name matches on any part, ignoring case, so "nas" finds "nas.local" but also
    // "mynas.local". An address has to match exactly as text.
    const bool matches = host.find(target) != std::string::npos ||
                         std::find(s.addresses.begin(), s.addresses.end(), server) != s.addresses.end();
    if (!matches) continue;
    const auto path = std::find_if(s.txt.begin(), s.txt.end(), [](const auto& p) { return lower(p.first) == "path"; });
    if (path == s.txt.end()) continue;
    // A value that isn't valid UTF-8 is treated as empty, so the check below skips it.
    std::string_view value = is_valid_utf8(path->second) ? std::string_view(path->second) : std::string_view();
    while (!value.empty() && value.front() == '/') value.remove_prefix(1);
    if (value.empty() || value == "IPC$") continue;
    // Unlike server names, shares are compared with case: "Media" and "media" are both listed,
    // while "/media" and "media" give one entry.
    if (std::find(out.begin(), out.end(), value) != out.end()) continue;
    out.emplace_back(value);
  }
  return out;
}

SmbDiscoverySources built_in_smb_discovery_sources() {
  SmbDiscoverySources s;
  s.native = [](SmbShareQuery q, SmbDiscoveryOptions o) { return smb_share_enum_rpc(std::move(q), std::move(o)); };
  s.tool = [](SmbShareQuery q, SmbDiscoveryOptions o) { return smbclient_share_list(std::move(q), std::move(o)); };
  s.mdns = platform_mdns();
  return s;
}

awaitable<Result<std::vector<std::string>>> discover_smb_shares(const SmbDiscoverySources& sources,
                                                               SmbShareQuery query, std::uint16_t port) {
  // Named arguments, no temporaries inside co_await: GCC 12 destroys some of those twice.
  if (!query.user_name.empty()) {
    SmbDiscoveryOptions at_port;
    at_port.port = port;
    // The query is passed as a copy because the tool and the final matching by server still need
    // it.
    auto pending = sources.native(query, at_port);
    auto native = co_await std::move(pending);
    // An empty list is treated like a failure here: the next source is tried, and only a real
    // failure is logged.
    if (native && !native->empty()) co_return std::move(*native);
    if (!native) QV_LOG_DEBUG(kTarget, "SMB native discover failed: {}", native.error().text());
  }
  SmbDiscoveryOptions tool_options;
  auto pending = sources.tool(query, tool_options);
  auto listed = co_await std::move(pending);
  if (listed && !listed->empty()) co_return std::move(*listed);
  if (!listed) QV_LOG_DEBUG(kTarget, "smbclient discover failed: {}", listed.error().text());

  auto executor = co_await boost::asio::this_coro::executor;
  auto browser = sources.mdns(executor);
  if (!browser) co_return fail(ErrorKind::GeneralFailure, fmt::format("mDNS daemon failed: {}", browser.error().text()));
  auto browse = (*browser)->browse(kSmbServiceType);
  if (!browse) co_return fail(ErrorKind::GeneralFailure, fmt::format("mDNS browse failed: {}", browse.error().text()));
  // The deadline is set once the browse is running, so start-up time doesn't shorten it. Gathering
  // doesn't stop at the first match, so a call that gets this far can take the whole browse time.
  const auto deadline = std::chrono::steady_clock::now() + sources.browse_time;
  auto services = co_await resolved_until(**browse, deadline);
  co_return smb_shares_of(services, query.server);
}

awaitable<std::vector<SmbServer>> discover_smb_servers(const SmbDiscoverySources& sources) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto browser = sources.mdns(executor);
  if (!browser) {
    QV_LOG_DEBUG(kTarget, "mDNS daemon failed (may need multicast entitlement on iOS): {}", browser.error().text());
    co_return std::vector<SmbServer>{};
  }
  auto browse = (*browser)->browse(kSmbServiceType);
  if (!browse) {
    QV_LOG_DEBUG(kTarget, "mDNS browse failed: {}", browse.error().text());
    co_return std::vector<SmbServer>{};
  }
  const auto deadline = std::chrono::steady_clock::now() + sources.browse_time;
  auto services = co_await resolved_until(**browse, deadline);
  co_return smb_servers_of(services);
}

void add_smb_discovery_handlers(QuorvalentFileSrv& service, const HandlerEnv& env,
                                std::optional<SmbDiscoverySources> given) {
  // Shared ownership lets both handlers use the sources after this function has returned; const
  // keeps either from changing them for the other.
  auto sources = std::make_shared<const SmbDiscoverySources>(given ? std::move(*given) : built_in_smb_discovery_sources());

  register_unary<pb::Empty, pb::DiscoverSmbServersResult>(
      service, env, "DiscoverSmbServers",
      [sources](HandlerContext&, const pb::Empty&) -> awaitable<Reply<pb::DiscoverSmbServersResult>> {
        pb::DiscoverSmbServersResult out;
        const std::vector<SmbServer> servers = co_await discover_smb_servers(*sources);
        for (const auto& s : servers) {
          auto* item = out.add_servers();
          item->set_name(s.name);
          item->set_address(s.address);
        }
        co_return out;
      });

  register_unary<pb::DiscoverSmbSharesRequest, pb::StringList>(
      service, env, "DiscoverSmbShares",
      [sources](HandlerContext&, const pb::DiscoverSmbSharesRequest& request) -> awaitable<Reply<pb::StringList>> {
        SmbShareQuery query{request.server(), request.user_name(), request.password(), std::nullopt};
        // The workgroup is set only when the request carries one, so an absent field stays
        // distinct from an empty one.
        if (request.has_workgroup()) query.workgroup = request.workgroup();
        auto shares =
            co_await discover_smb_shares(*sources, std::move(query), static_cast<std::uint16_t>(request.port()));
        // Failures of the first two sources were only logged, so an error here comes from starting
        // the mDNS browser or its browse.
        if (!shares) co_return reply_error(shares.error());
        pb::StringList out;
        for (auto& name : *shares) out.add_values(std::move(name));
        co_return out;
      });
}

}  // namespace qv::grpc
