// SMB discovery on a scripted mDNS browser (no multicast leaves the machine) and scripted share
// sources: the name filter of announced servers, the "path" shares of matching services, and
// the order in which the three share sources are tried.
#include "grpc/smb_discovery_handlers.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/test_support.h"

namespace qv::grpc {
namespace {

using test::run_sync;

// Runs the SMB discovery functions on scripted input, so each result depends only on the tables
// here. A shared Script feeds ScriptedBrowser, and scripted() wraps that browser in the start
// function which SmbDiscoverySources takes as its mdns source. The filters smb_servers_of and
// smb_shares_of are called directly on announced services, and the server filter is checked again
// through a browse. For shares, native and tool sources that log their names show the order of the
// calls and when a failure is passed on.
MdnsService service(std::string full, std::string host, std::vector<std::string> addresses,
                    std::vector<std::pair<std::string, std::string>> txt = {}) {
  return MdnsService{std::move(full), std::move(host), std::move(addresses), std::move(txt)};
}

// Hands out its services, then ends the browse; records the service type browsed.
class ScriptedBrowser final : public MdnsBrowser {
 public:
  // Shared between the test and the browser, which the code under test owns and destroys. The test
  // can therefore read `browsed` afterwards, or set `browse_error` between two calls.
  struct Script {
    std::vector<MdnsService> services;
    std::optional<std::string> browse_error;
    std::vector<std::string> browsed;
  };
  explicit ScriptedBrowser(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  Result<std::unique_ptr<MdnsBrowse>> browse(std::string_view type) override {
    // Recorded before the error check, so a refused browse is logged too.
    script_->browsed.emplace_back(type);
    if (script_->browse_error) return fail(ErrorKind::Io, *script_->browse_error);
    struct Browse final : MdnsBrowse {
      std::deque<MdnsService> left;
      // The deadline is ignored: a service is handed out at once, and an empty queue ends the
      // browse without any waiting.
      boost::asio::awaitable<std::optional<MdnsService>> next_resolved(std::chrono::steady_clock::time_point) override {
        if (left.empty()) co_return std::nullopt;
        MdnsService s = std::move(left.front());
        left.pop_front();
        co_return s;
      }
    };
    auto b = std::make_unique<Browse>();
    // Copies the services, so each browse of the same script starts with the full list.
    b->left.assign(script_->services.begin(), script_->services.end());
    return std::unique_ptr<MdnsBrowse>(std::move(b));
  }

 private:
  std::shared_ptr<Script> script_;
};

// The returned function holds the script by shared pointer and makes a fresh browser at each call;
// it never fails, so a failing start needs a lambda of its own.
MdnsStart scripted(std::shared_ptr<ScriptedBrowser::Script> script) {
  return [script](const boost::asio::any_io_executor&) -> Result<std::unique_ptr<MdnsBrowser>> {
    return std::make_unique<ScriptedBrowser>(script);
  };
}

TEST(SmbDiscoveryHandlers, AnnouncedServersAreNamedOnceWithAnIpv4AddressOrTheirHost) {
  // NAS takes its first IPv4 address and skips fe80::1. The second "nas" differs only in case and
  // is dropped as a duplicate, "Office (2)" is dropped for its numbered name, and the entry with
  // no instance name is dropped too. V6only has no IPv4 address and falls back to its host without
  // the final dot. "Plain..." loses its dots, and Box loses the service suffix both times.
  const std::vector<MdnsService> announced = {
      service("NAS._smb._tcp.local.", "nas.local.", {"fe80::1", "192.168.1.10", "192.168.1.11"}),
      service("nas._smb._tcp.local.", "other.local.", {"192.168.1.20"}),
      service("Office (2)._smb._tcp.local.", "office.local.", {"192.168.1.30"}),
      service("V6only._smb._tcp.local.", "v6only.local.", {"fe80::2"}),
      service("._smb._tcp.local.", "empty.local.", {"192.168.1.40"}),
      service("Plain...", "plain.local", {}),
      service("Box._smb._tcp._smb._tcp.local.", "box.local.", {"10.0.0.1"}),
  };
  const std::vector<SmbServer> expected = {
      {"NAS", "192.168.1.10"}, {"V6only", "v6only.local"}, {"Plain", "plain.local"}, {"Box", "10.0.0.1"}};
  EXPECT_EQ(smb_servers_of(announced), expected);

  auto script = std::make_shared<ScriptedBrowser::Script>();
  script->services = announced;
  SmbDiscoverySources sources;
  sources.mdns = scripted(script);
  EXPECT_EQ(run_sync(discover_smb_servers(sources)), expected);
  // One browse for the one service type; a second browse would add an entry here.
  EXPECT_EQ(script->browsed, std::vector<std::string>{"_smb._tcp.local."});

  // A browser that cannot start or browse gives no servers and no error.
  sources.mdns = [](const boost::asio::any_io_executor&) -> Result<std::unique_ptr<MdnsBrowser>> {
    return fail(ErrorKind::Io, "no daemon");
  };
  EXPECT_TRUE(run_sync(discover_smb_servers(sources)).empty());
  script->browse_error = "refused";
  // The source was just replaced by one that cannot start, so the script has to be put back for
  // its browse error to be reached.
  sources.mdns = scripted(script);
  EXPECT_TRUE(run_sync(discover_smb_servers(sources)).empty());
}

TEST(SmbDiscoveryHandlers, AnnouncedPathsOfMatchingServicesAreShares) {
  // A has two path keys in different case, and the first one wins. C's "IPC$", D's bytes that are
  // not UTF-8 and H's bare "/" give no share, and E repeats A's share. F shows that other keys are
  // passed over and that all leading slashes go.
  const std::vector<MdnsService> announced = {
      service("A", "NAS-Box.local.", {"192.168.1.10"}, {{"PATH", "/Media"}, {"path", "/Second"}}),
      service("B", "elsewhere.local.", {"192.168.1.10"}, {{"path", "Photos"}}),
      service("C", "nas-box.local.", {}, {{"path", "/IPC$"}}),
      service("D", "nas-box.local.", {}, {{"path", "\xff\xfe"}}),
      service("E", "nas-box.local.", {}, {{"path", "/Media"}}),
      service("F", "nas-box.local.", {}, {{"other", "/Docs"}, {"Path", "//Docs"}}),
      service("G", "unrelated.local.", {"10.0.0.1"}, {{"path", "/Nope"}}),
      service("H", "nas-box.local.", {}, {{"path", "/"}}),
  };
  // The server name matches "NAS-Box.local." and "nas-box.local." whatever the case and without
  // the domain. B has another host name, so Photos is missing.
  EXPECT_EQ(smb_shares_of(announced, "NAS-BOX"), (std::vector<std::string>{"Media", "Docs"}));
  // By address only A and B match; the nas-box services listed without an address do not count.
  EXPECT_EQ(smb_shares_of(announced, "192.168.1.10"), (std::vector<std::string>{"Media", "Photos"}));
  EXPECT_TRUE(smb_shares_of(announced, "192.168.1.1").empty());
}

TEST(SmbDiscoveryHandlers, SharesComeFromTheFirstSourceThatHasThem) {
  struct Calls {
    std::vector<std::string> order;
    std::uint16_t native_port = 0;
  };
  using List = Result<std::vector<std::string>>;
  // Builds a source that logs its name when it runs and then gives a fixed answer. The calls are
  // held by shared pointer because the coroutine runs after this lambda has returned.
  const auto source = [](std::shared_ptr<Calls> calls, std::string name, List answer) {
    return [calls, name, answer](SmbShareQuery, SmbDiscoveryOptions o) -> boost::asio::awaitable<List> {
      calls->order.push_back(name);
      if (name == "native") calls->native_port = o.port;
      co_return answer;
    };
  };
  // An empty list and a failure are kept apart here, but both must send the search on to the next
  // source.
  const List none = std::vector<std::string>{};
  const List failed = fail(ErrorKind::GeneralFailure, "refused");
  const List shares = std::vector<std::string>{"Public"};
  const struct {
    const char* what;
    std::string user;
    List native, tool;
    std::vector<MdnsService> announced;
    std::vector<std::string> expected;
    std::vector<std::string> order;
  } cases[] = {
      {"native answers", "u", shares, failed, {}, {"Public"}, {"native"}},
      {"native empty, the tool answers", "u", none, shares, {}, {"Public"}, {"native", "tool"}},
      {"native fails, the tool answers", "u", failed, shares, {}, {"Public"}, {"native", "tool"}},
      {"no user: no native listing", "", shares, shares, {}, {"Public"}, {"tool"}},
      {"both fail: the announced paths", "u", failed, failed,
       {service("N", "nas.local.", {}, {{"path", "/Media"}})}, {"Media"}, {"native", "tool", "mdns"}},
      {"nothing anywhere: an empty list", "u", none, none, {}, {}, {"native", "tool", "mdns"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto calls = std::make_shared<Calls>();
    auto script = std::make_shared<ScriptedBrowser::Script>();
    script->services = c.announced;
    SmbDiscoverySources sources;
    sources.native = source(calls, "native", c.native);
    sources.tool = source(calls, "tool", c.tool);
    // Logs when the browser is started, so "mdns" is missing from the order if an earlier source
    // answered.
    sources.mdns = [calls, script](const boost::asio::any_io_executor&) -> Result<std::unique_ptr<MdnsBrowser>> {
      calls->order.push_back("mdns");
      return std::make_unique<ScriptedBrowser>(script);
    };
    auto got = run_sync(discover_smb_shares(sources, SmbShareQuery{"nas", c.user, "pw", std::nullopt}, 1445));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(calls->order, c.order);
    // Without a user name the native source is not asked and its port stays 0, so there is nothing
    // to compare.
    if (!c.user.empty()) {
      EXPECT_EQ(calls->native_port, 1445);
    }
  }
  // Only a browser that cannot run fails the call.
  SmbDiscoverySources sources;
  // These call logs are thrown away; only the outcome counts from here on.
  sources.native = source(std::make_shared<Calls>(), "native", none);
  sources.tool = source(std::make_shared<Calls>(), "tool", none);
  sources.mdns = [](const boost::asio::any_io_executor&) -> Result<std::unique_ptr<MdnsBrowser>> {
    return fail(ErrorKind::Io, "no daemon");
  };
  auto got = run_sync(discover_smb_shares(sources, SmbShareQuery{"nas", "u", "pw", std::nullopt}, 0));
  ASSERT_FALSE(got);
  // The wording tells a browser that could not start from one whose browse was refused, as checked
  // next.
  EXPECT_EQ(got.error().text(), "mDNS daemon failed: no daemon");
  auto script = std::make_shared<ScriptedBrowser::Script>();
  script->browse_error = "refused";
  sources.mdns = scripted(script);
  got = run_sync(discover_smb_shares(sources, SmbShareQuery{"nas", "u", "pw", std::nullopt}, 0));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "mDNS browse failed: refused");
}

}  // namespace
}  // namespace qv::grpc
