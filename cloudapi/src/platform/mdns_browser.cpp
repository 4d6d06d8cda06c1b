/*
 * Finds services of one type on the local network by multicast DNS over a single UDP socket. After
 * start and browse, nothing is read until a caller awaits next_resolved. There each response that
 * parses goes through take, which stores instances and host addresses, and then collect_resolved,
 * which asks for what is still lacking or queues finished services in ready_. This shared state
 * has no lock, so calls on one browser must not overlap.
 */
#include "platform/mdns_browser.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

namespace qv::mdns {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Completions hand back the error code in a tuple instead of throwing it, so in next_resolved a
// socket error also counts as the receive finishing first.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Larger than any multicast DNS message (9000 bytes at most).
constexpr std::size_t kDatagramMax = 65536;
// What one browse keeps track of, whatever the network sends.
constexpr std::size_t kMaxNames = 512;
// Counted per host. As kMaxNames limits the hosts too, one browse keeps at most 512 * 16 = 8192
// addresses.
constexpr std::size_t kMaxAddresses = 16;

AppError socket_error(std::string_view what, const boost::system::error_code& ec) {
  return AppError(ErrorKind::Io, fmt::format("{}: {}", what, ec.message()));
}

// "path=/a=b" gives {"path", "/a=b"}, and "flag" gives {"flag", ""}.
std::pair<std::string, std::string> txt_property(const std::string& s) {
  const auto eq = s.find('=');
  if (eq == std::string::npos) return {s, {}};
  return {s.substr(0, eq), s.substr(eq + 1)};
}

}  // namespace

// Drops each escaping backslash and keeps the character after it, so "My\.NAS" becomes "My.NAS"
// and two backslashes become one. A lone backslash at the very end stays.
std::string plain_name(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size()) ++i;
    out += escaped[i];
  }
  return out;
}

Browser::Browser(udp::socket socket, BrowserOptions options) : socket_(std::move(socket)), options_(options) {
  query_id_ = static_cast<std::uint16_t>(std::random_device{}());
}

Browser::~Browser() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

Result<std::unique_ptr<Browser>> Browser::start(const asio::any_io_executor& executor, BrowserOptions options) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) return fail(socket_error("cannot open a UDP socket", ec));
  socket.set_option(asio::ip::multicast::hops(options.ttl), ec);
  if (ec) return fail(socket_error("cannot set the multicast hops", ec));
  if (!options.interface_address.is_unspecified()) {
    socket.set_option(asio::ip::multicast::outbound_interface(options.interface_address), ec);
    if (ec) return fail(socket_error(fmt::format("cannot send by {}", options.interface_address.to_string()), ec));
  }
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return fail(socket_error("cannot bind a UDP socket", ec));
  // With this set, a send that would have to wait fails with an error instead of holding up the
  // executor's thread.
  socket.non_blocking(true, ec);
  if (ec) return fail(socket_error("cannot make the socket non-blocking", ec));
  return std::unique_ptr<Browser>(new Browser(std::move(socket), options));
}

std::uint16_t Browser::local_port() const {
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  return ec ? 0 : local.port();
}

Result<void> Browser::browse(std::string_view service_type) {
  service_type_ = std::string(service_type);
  auto query = dns::query_message(query_id_, {{service_type_, dns::kTypePtr}}, true);
  if (!query) return fail(query.error());
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(*query), udp::endpoint(options_.group, options_.port), 0, ec);
  if (ec) return fail(socket_error(fmt::format("cannot send to {}:{}", options_.group.to_string(), options_.port), ec));
  return {};
}

void Browser::ask(const std::vector<dns::Question>& questions) {
  auto query = dns::query_message(query_id_, questions, true);
  if (!query) return;
  // A follow-up that cannot go out leaves the service unresolved, nothing more.
  boost::system::error_code ignored;
  socket_.send_to(asio::buffer(*query), udp::endpoint(options_.group, options_.port), 0, ignored);
}

Browser::Instance* Browser::instance(std::string_view name) {
  const auto it = std::find_if(instances_.begin(), instances_.end(),
                               [&](const Instance& i) { return dns::same_name(i.name, name); });
  return it == instances_.end() ? nullptr : &*it;
}

// Adding a host can move the others, which ends references handed out earlier. The limit is not
// checked here: both callers test kMaxNames first and still let a known host through when the list
// is full.
Browser::Host& Browser::host(std::string_view name) {
  const auto it =
      std::find_if(hosts_.begin(), hosts_.end(), [&](const Host& h) { return dns::same_name(h.name, name); });
  if (it != hosts_.end()) return *it;
  hosts_.push_back(Host{std::string(name), false, {}});
  return hosts_.back();
}

void Browser::take(const dns::Message& message) {
  for (const auto& r : message.records) {
    if (r.type != dns::kTypePtr || !dns::same_name(r.name, service_type_)) continue;
    if (instance(r.target) != nullptr || instances_.size() >= kMaxNames) continue;
    Instance i;
    i.name = r.target;
    instances_.push_back(std::move(i));
  }
  // A second pass, because a message may hold an instance's SRV or TXT record ahead of the PTR
  // record that introduces it. The first SRV and the first TXT record win; later ones change
  // nothing.
  for (const auto& r : message.records) {
    if (r.type == dns::kTypeSrv || r.type == dns::kTypeTxt) {
      Instance* i = instance(r.name);
      if (i == nullptr) continue;
      if (r.type == dns::kTypeSrv && !i->has_srv) {
        i->has_srv = true;
        i->host = r.target;
        i->port = r.port;
      } else if (r.type == dns::kTypeTxt && !i->has_txt) {
        i->has_txt = true;
        i->txt = r.strings;
      }
    } else if (r.type == dns::kTypeA || r.type == dns::kTypeAaaa) {
      if (hosts_.size() >= kMaxNames &&
          std::none_of(hosts_.begin(), hosts_.end(), [&](const Host& h) { return dns::same_name(h.name, r.name); })) {
        continue;
      }
      auto& addresses = host(r.name).addresses;
      if (addresses.size() < kMaxAddresses &&
          std::find(addresses.begin(), addresses.end(), r.address) == addresses.end()) {
        addresses.push_back(r.address);
      }
    }
  }
}

// Moves each unreported instance on as far as the stored records allow. The asked flags limit
// follow-ups to one query per instance and one per host, however many responses arrive in between.
void Browser::collect_resolved() {
  for (auto& i : instances_) {
    if (i.reported) continue;
    if (!i.has_srv || !i.has_txt) {
      if (!i.asked) ask({{i.name, dns::kTypeSrv}, {i.name, dns::kTypeTxt}});
      i.asked = true;
      continue;
    }
    if (hosts_.size() >= kMaxNames &&
        std::none_of(hosts_.begin(), hosts_.end(), [&](const Host& h) { return dns::same_name(h.name, i.host); })) {
      continue;
    }
    // The reference holds for the rest of this round, since ask leaves hosts_ alone. Instances on
    // the same host share this entry and its addresses.
    Host& h = host(i.host);
    if (h.addresses.empty()) {
      if (!h.asked) ask({{h.name, dns::kTypeA}, {h.name, dns::kTypeAaaa}});
      h.asked = true;
      continue;
    }
    ResolvedService s;
    s.full_name = plain_name(i.name);
    s.host_name = plain_name(h.name);
    s.port = i.port;
    s.addresses = h.addresses;
    for (const auto& t : i.txt) s.txt.push_back(txt_property(t));
    ready_.push_back(std::move(s));
    i.reported = true;
  }
}

asio::awaitable<std::optional<ResolvedService>> Browser::next_resolved(std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> datagram(kDatagramMax);
  while (true) {
    // Queued services go out before the deadline is looked at, so a response that completes three
    // services serves three calls, even if the deadline passes meanwhile.
    if (!ready_.empty()) {
      ResolvedService s = std::move(ready_.front());
      ready_.pop_front();
      co_return s;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    // The deadline is an absolute time, so unrelated datagrams restart the loop without
    // lengthening the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    udp::endpoint from;
    auto either =
        co_await (socket_.async_receive_from(asio::buffer(datagram), from, kTuple) || timer.async_wait(kTuple));
    if (either.index() == 1) co_return std::nullopt;
    const auto [ec, n] = std::get<0>(either);
    // A query sent to a unicast address nobody serves comes back as a refusal; others may answer.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return std::nullopt;
    auto message = dns::parse_message(std::span<const std::uint8_t>(datagram.data(), n));
    if (!message || !message->is_response()) continue;
    take(*message);
    collect_resolved();
  }
}

}  // namespace qv::mdns
