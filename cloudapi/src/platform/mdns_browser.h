// A multicast DNS browser of our own on Asio, so that no daemon has to run: one-shot queries
// from an ephemeral port (responders answer those by unicast to the asking socket) for the
// instances of a service type, then for the SRV and TXT records of an instance and the
// addresses of its host when a response left them out. A service is resolved once its SRV
// record, its TXT record and at least one address of its host are known; it is reported once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/dns_message.h"

namespace qv::mdns {

struct BrowserOptions {
  // Where queries go: the mDNS group and port unless a test points the browser elsewhere
  // (a unicast address works as well).
  boost::asio::ip::address_v4 group = boost::asio::ip::make_address_v4("224.0.0.251");
  std::uint16_t port = 5353;
  // The address of the interface multicast queries leave by; unspecified: the system's route.
  boost::asio::ip::address_v4 interface_address{};
  // Hops a multicast query may take (the protocol's 255; tests keep it at 1).
  int ttl = 255;
};

struct ResolvedService {
  std::string full_name;  // "NAS._smb._tcp.local."
  std::string host_name;  // "nas.local."
  std::uint16_t port = 0;
  // The host's addresses as text in the order they came.
  std::vector<std::string> addresses;
  // TXT properties: key up to the first "=", raw value after it (empty without one).
  std::vector<std::pair<std::string, std::string>> txt;
};

// A DNS name for people: escaped dots and backslashes of labels unescaped.
std::string plain_name(std::string_view escaped);

class Browser {
 public:
  // Opens the socket; a failure is the browser not starting.
  static Result<std::unique_ptr<Browser>> start(const boost::asio::any_io_executor& executor, BrowserOptions options);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Sends the query for the instances of `service_type` ("_smb._tcp.local."); a failure is
  // the browse not starting. One browse per browser.
  Result<void> browse(std::string_view service_type);

  // The next service resolved, none once the deadline passed or the socket failed.
  boost::asio::awaitable<std::optional<ResolvedService>> next_resolved(std::chrono::steady_clock::time_point deadline);

  // The port queries leave from (answers come back to it).
  std::uint16_t local_port() const;

 private:
  struct Instance {
    std::string name;
    bool asked = false;
    bool has_srv = false;
    bool has_txt = false;
    bool reported = false;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
  };
  struct Host {
    std::string name;
    bool asked = false;
    std::vector<std::string> addresses;
  };

  Browser(boost::asio::ip::udp::socket socket, BrowserOptions options);
  void take(const dns::Message& message);
  Instance* instance(std::string_view name);
  Host& host(std::string_view name);
  void ask(const std::vector<dns::Question>& questions);
  void collect_resolved();

  boost::asio::ip::udp::socket socket_;
  BrowserOptions options_;
  std::string service_type_;
  std::uint16_t query_id_ = 0;
  std::vector<Instance> instances_;
  std::vector<Host> hosts_;
  std::deque<ResolvedService> ready_;
};

}  // namespace qv::mdns
