// DiscoverSmbServers and DiscoverSmbShares through their handlers with the real browser of
// platform/mdns_browser, against a responder in the test: it has joined the mDNS group on the
// loopback interface only, on a port of its own, and the browser's queries leave by loopback
// with one hop, so nothing leaves the machine. The responder answers by unicast to the
// asking socket, as responders answer one-shot queries, leaves records out so that the
// browser has to ask for them, and sends a broken datagram first.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "grpc/grpc_test_support.h"
#include "grpc/smb_discovery_handlers.h"
#include "grpc/token_store.h"
#include "platform/dns_message.h"
#include "quorvalent.pb.h"
#include "store/user_data_db.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace asio = boost::asio;
namespace pb = quorvalent;
using qv::test::run_sync;

// Sends the discovery handlers through real UDP sockets and real DNS messages. MdnsResponder runs
// on its own thread, looks up each question in a table keyed by name and type, and has
// encode_response write the matching MdnsRecords as one reply. Its options() point the browser at
// its group and port, so the responder must exist before the DiscoveryService that uses them. That
// service holds the token store and the handlers, and its other two share sources are empty, so
// shares can only come from mDNS. The last test runs without a responder, on options that make the
// browser fail.
constexpr const char* kMdnsGroup = "224.0.0.251";

// One struct for all the record types used here: `type` decides which field encode_response reads,
// and the others stay empty.
struct MdnsRecord {
  std::string name;
  std::uint16_t type;
  std::string target;  // PTR, SRV
  std::uint16_t port = 0;
  // Each string goes out behind a single length byte, so none may be longer than 255 bytes.
  std::vector<std::string> txt;
  std::vector<std::uint8_t> address;  // A, AAAA
};

// Points from the service type to an instance. The SRV and TXT records are the other way round,
// with the instance as their name; all three add the same suffix, so callers pass only the bare
// instance name.
MdnsRecord ptr_record(std::string instance) {
  return {"_smb._tcp.local.", dns::kTypePtr, std::move(instance) + "._smb._tcp.local.", 0, {}, {}};
}
// 445 is the usual SMB port.
MdnsRecord srv_record(std::string instance, std::string host) {
  return {std::move(instance) + "._smb._tcp.local.", dns::kTypeSrv, std::move(host), 445, {}, {}};
}
MdnsRecord txt_record(std::string instance, std::vector<std::string> strings) {
  return {std::move(instance) + "._smb._tcp.local.", dns::kTypeTxt, {}, 0, std::move(strings), {}};
}
MdnsRecord a_record(std::string host, std::vector<std::uint8_t> v4) {
  return {std::move(host), dns::kTypeA, {}, 0, {}, std::move(v4)};
}
// Takes the 16 address bytes in network order, as the encoder copies them unchanged.
MdnsRecord aaaa_record(std::string host, std::vector<std::uint8_t> v6) {
  return {std::move(host), dns::kTypeAaaa, {}, 0, {}, std::move(v6)};
}

// Writes the twelve-byte DNS header and then each record. The id is that of the query, which lets
// the asker match the reply to its question.
dns::Wire encode_response(std::uint16_t id, const std::vector<MdnsRecord>& answers) {
  dns::Wire out;
  dns::append_u16(out, id);
  dns::append_u16(out, 0x8400);
  // The four counts follow in fixed order: questions, answers, authority, additional. All the
  // records go out as answers, even the SRV, TXT and address records that come along with a PTR.
  dns::append_u16(out, 0);
  dns::append_u16(out, static_cast<std::uint16_t>(answers.size()));
  dns::append_u16(out, 0);
  dns::append_u16(out, 0);
  for (const auto& r : answers) {
    EXPECT_TRUE(dns::append_name(out, r.name));
    dns::append_u16(out, r.type);
    // Class IN with the top bit set, which mDNS uses as its cache-flush mark; a reader comparing
    // the field with plain 1 would pass the record over.
    dns::append_u16(out, 0x8001);
    dns::append_u32(out, 120);
    // Built apart from the message because its length has to be written in front of it.
    dns::Wire data;
    if (r.type == dns::kTypePtr) {
      EXPECT_TRUE(dns::append_name(data, r.target));
    } else if (r.type == dns::kTypeSrv) {
      // Priority and weight, two 16-bit zeros written as one 32-bit zero.
      dns::append_u32(data, 0);
      dns::append_u16(data, r.port);
      EXPECT_TRUE(dns::append_name(data, r.target));
    } else if (r.type == dns::kTypeTxt) {
      for (const auto& s : r.txt) {
        data.push_back(static_cast<std::uint8_t>(s.size()));
        data.insert(data.end(), s.begin(), s.end());
      }
    } else {
      data = r.address;
    }
    dns::append_u16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// Answers each question it has answers for with one response to the asker; a question it has
// none for goes unanswered. Records every question it was asked.
class MdnsResponder {
 public:
  // Does not throw on a socket failure: it stores the reason in error_ and starts no thread, so a
  // test has to look at error() first.
  explicit MdnsResponder(std::map<std::pair<std::string, std::uint16_t>, std::vector<MdnsRecord>> answers)
      : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so the system picks a free one at bind and getsockname reads it back into
    // the same struct.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq join{};
    ::inet_pton(AF_INET, kMdnsGroup, &join.imr_multiaddr);
    ::inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
    socklen_t len = sizeof(any);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &len) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    port_ = ntohs(any.sin_port);
    // Started last, when the socket, the port and the answers are final; the thread reads them
    // without a lock.
    thread_ = std::thread([this] { serve(); });
  }
  ~MdnsResponder() {
    if (thread_.joinable()) {
      // A datagram of its own ends the loop.
      sockaddr_in self{};
      self.sin_family = AF_INET;
      self.sin_port = htons(port_);
      ::inet_pton(AF_INET, "127.0.0.1", &self.sin_addr);
      ::sendto(fd_, "stop", 4, 0, reinterpret_cast<sockaddr*>(&self), sizeof(self));
      // Joined before the socket is closed, so the thread never reads from a closed descriptor.
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  // Returns a copy under the lock, as the thread may be adding questions at the same moment.
  std::vector<std::pair<std::string, std::uint16_t>> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  mdns::BrowserOptions options() const {
    mdns::BrowserOptions o;
    o.group = asio::ip::make_address_v4(kMdnsGroup);
    o.port = port_;
    o.interface_address = asio::ip::make_address_v4("127.0.0.1");
    o.ttl = 1;
    return o;
  }

 private:
  // Runs on the responder's thread until the stop datagram arrives or receiving fails.
  void serve() {
    std::vector<std::uint8_t> buf(65536);
    while (true) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      // Four bytes are fewer than a DNS header has, so no real query can be taken for the stop
      // word.
      if (n == 4 && std::memcmp(buf.data(), "stop", 4) == 0) return;
      auto query = dns::parse_message(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      if (!query || query->is_response()) continue;
      const auto reply = [&](const dns::Wire& w) {
        ::sendto(fd_, w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      };
      // Nine bytes, not even a whole header, go out ahead of the first proper answer. The browser
      // has to drop them and keep listening, or the first test finds no servers.
      if (first_) reply(dns::Wire{0x00, 0x01, 0x84, 0x00, 0x00, 0x00, 0x00, 0x05, 0xC0});  // cut short
      first_ = false;
      // Gathers the answers to all questions of one query, so a query with several questions still
      // gets a single reply.
      std::vector<MdnsRecord> out;
      for (const auto& q : query->questions) {
        {
          // The lock covers only the log, which the test thread reads through asked().
          std::lock_guard lock(mutex_);
          asked_.emplace_back(q.name, q.type);
        }
        // An exact lookup, case and final dot included; the table keys must be spelled as the
        // browser asks.
        if (auto it = answers_.find({q.name, q.type}); it != answers_.end()) {
          out.insert(out.end(), it->second.begin(), it->second.end());
        }
      }
      if (!out.empty()) reply(encode_response(query->id, out));
    }
  }

  std::map<std::pair<std::string, std::uint16_t>, std::vector<MdnsRecord>> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
  // Used by the responder's thread alone, so it needs no lock.
  bool first_ = true;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::uint16_t>> asked_;
};

// NAS and nas (another host) come whole with the instance list; Office (2) too; V6only's
// records and then its host's address have to be asked for, and it has only an IPv6 one.
std::map<std::pair<std::string, std::uint16_t>, std::vector<MdnsRecord>> announced_services() {
  // There is no entry for an A record of v6only.local., so that question gets no answer and the
  // server listing has to fall back to the host name.
  return {
      {{"_smb._tcp.local.", dns::kTypePtr},
       {ptr_record("NAS"), ptr_record("nas"), ptr_record("Office (2)"), ptr_record("V6only"),
        srv_record("NAS", "nas.local."), txt_record("NAS", {"path=/Media", "PATH=/Second"}),
        a_record("nas.local.", {192, 168, 1, 10}),
        aaaa_record("nas.local.", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
        srv_record("nas", "other.local."), txt_record("nas", {"path=/Backup"}),
        a_record("other.local.", {192, 168, 1, 20}), srv_record("Office (2)", "office.local."),
        txt_record("Office (2)", {"path=/Office"}), a_record("office.local.", {192, 168, 1, 30})}},
      {{"V6only._smb._tcp.local.", dns::kTypeSrv}, {srv_record("V6only", "v6only.local.")}},
      {{"V6only._smb._tcp.local.", dns::kTypeTxt}, {txt_record("V6only", {"path=/Six"})}},
      {{"v6only.local.", dns::kTypeAaaa},
       {aaaa_record("v6only.local.", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})}},
  };
}

struct DiscoveryService {
  // Declared before the store, which is built from its path; members are set up in this order and
  // destroyed in reverse.
  qv::test::TempDir dir;
  std::shared_ptr<TokenStore> store = *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()),
                                                        [] { return TimePoint(std::chrono::seconds(1'800'000'000)); });
  QuorvalentFileSrv srv;
  std::string token = "discovery";

  explicit DiscoveryService(MdnsStart mdns) {
    SmbDiscoverySources sources;
    // Answers with an empty list and no error, which passes the share search on to the next
    // source.
    const auto nothing = [](SmbShareQuery, SmbDiscoveryOptions) -> asio::awaitable<Result<std::vector<std::string>>> {
      co_return std::vector<std::string>{};
    };
    sources.native = nothing;
    sources.tool = nothing;
    sources.mdns = std::move(mdns);
    // Has to leave room for three rounds on V6only: the instance list, its SRV and TXT records,
    // and then its host's address.
    sources.browse_time = std::chrono::milliseconds(1200);
    // The lambda captures `this`, so the object must stay where it was built while the handlers
    // are in use.
    add_smb_discovery_handlers(srv, HandlerEnv{[this] { return store; }}, std::move(sources));
    // Stores the token that call() sends with each request, so it has to be there before the first
    // call.
    store->put_api_token(token, TokenData{std::nullopt, "/", TokenPerms::all(), "test", false, false});
  }

  template <class Reply>
  std::expected<Reply, Status> call(const char* method, const google::protobuf::Message& req) {
    return test::call_unary<Reply>(srv, method, req, token);
  }
  std::expected<std::vector<std::pair<std::string, std::string>>, Status> servers() {
    auto r = call<pb::DiscoverSmbServersResult>("DiscoverSmbServers", pb::Empty{});
    if (!r) return std::unexpected(r.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : r->servers()) out.emplace_back(s.name(), s.address());
    return out;
  }
  std::expected<std::vector<std::string>, Status> shares(std::string server) {
    pb::DiscoverSmbSharesRequest req;
    req.set_server(std::move(server));
    // A user name is needed for the native source to be asked at all; here it answers with
    // nothing, like the tool.
    req.set_user_name("u");
    auto r = call<pb::StringList>("DiscoverSmbShares", req);
    if (!r) return std::unexpected(r.error());
    return std::vector<std::string>(r->values().begin(), r->values().end());
  }
};

TEST(SmbDiscoveryMdns, AnnouncedServersAndTheirPathsComeThroughTheHandlers) {
  MdnsResponder responder(announced_services());
  // Stops here if the socket could not be set up, since no thread would then be there to answer.
  ASSERT_EQ(responder.error(), "") << "the responder cannot join the mDNS group on loopback";
  DiscoveryService s(platform_mdns(responder.options()));

  auto servers = s.servers();
  ASSERT_TRUE(servers) << servers.error().message;
  // The second "nas" is dropped as a duplicate despite its other host, and "Office (2)" for its
  // numbered name. V6only shows its host because it has no IPv4 address.
  const std::vector<std::pair<std::string, std::string>> expected = {{"NAS", "192.168.1.10"},
                                                                     {"V6only", "v6only.local"}};
  EXPECT_EQ(*servers, expected);
  // What the first answer left out was asked for: V6only's records, then its host.
  const auto asked = responder.asked();
  const auto was_asked = [&](std::string name, std::uint16_t type) {
    return std::find(asked.begin(), asked.end(), std::pair{name, type}) != asked.end();
  };
  EXPECT_TRUE(was_asked("V6only._smb._tcp.local.", dns::kTypeSrv));
  EXPECT_TRUE(was_asked("V6only._smb._tcp.local.", dns::kTypeTxt));
  EXPECT_TRUE(was_asked("v6only.local.", dns::kTypeA));
  EXPECT_TRUE(was_asked("v6only.local.", dns::kTypeAaaa));
  // NAS had its SRV record in the first answer, so asking for it again would be a wasted question.
  EXPECT_FALSE(was_asked("NAS._smb._tcp.local.", dns::kTypeSrv));

  // With the other sources empty, the shares are the first "path" of the matching services.
  auto shares = s.shares("NAS");
  ASSERT_TRUE(shares) << shares.error().message;
  EXPECT_EQ(*shares, std::vector<std::string>{"Media"});
}

TEST(SmbDiscoveryMdns, ABrowserThatCannotStartOrSendFailsOnlyTheShareListing) {
  const struct {
    const char* what;
    const char* group;
    const char* interface;
    // Only the beginning of the message is fixed here; what follows the last colon is left open.
    const char* prefix;
  } cases[] = {
      // Not an address of this machine: no multicast can leave by it.
      {"no such interface", kMdnsGroup, "192.0.2.1", "mDNS daemon failed: cannot send by 192.0.2.1: "},
      // A broadcast without the socket's leave to broadcast.
      {"unsendable query", "255.255.255.255", "127.0.0.1", "mDNS browse failed: cannot send to 255.255.255.255:5353: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The port is not set, so the browser uses its default, which the second expected message
    // shows as 5353.
    mdns::BrowserOptions o;
    o.group = asio::ip::make_address_v4(c.group);
    o.interface_address = asio::ip::make_address_v4(c.interface);
    o.ttl = 1;
    DiscoveryService s(platform_mdns(o));
    auto servers = s.servers();
    // The same failure has two outcomes: the server listing succeeds with nothing in it, and only
    // the share listing below hands the error to the caller.
    ASSERT_TRUE(servers) << servers.error().message;
    EXPECT_TRUE(servers->empty());
    auto shares = s.shares("nas");
    ASSERT_FALSE(shares);
    EXPECT_TRUE(shares.error().message.starts_with(c.prefix)) << shares.error().message;
  }
}

}  // namespace
}  // namespace qv::grpc
