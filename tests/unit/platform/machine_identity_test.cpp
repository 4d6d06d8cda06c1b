/*
 * Checks how the program identifies its machine and describes it in the version report: the stored
 * fallback id, the system's machine id, the device id hashed from one of them, the network
 * adapters and the local address. Parsers and formatters get fixed input and exact results, with
 * files in a temporary folder and a hand-built interface list standing in for the system. Where a
 * function asks the real machine, only the form of the answer is checked, because its value
 * differs between hosts.
 */
#include "platform/machine_identity.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/version.h"
#include "version_report.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class IdentityFiles : public ::testing::Test {
 protected:
  // Replaces the whole file. Binary mode matters because line ends and invalid UTF-8 are part of
  // what is tested.
  void put(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  // A missing file reads as an empty string, so this cannot tell missing from empty.
  std::string get(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  test::TempDir tmp_;
  // Initialized from tmp_, so it has to be declared after it.
  fs::path dir_ = tmp_.path();
};

// The third group starts with the version digit 4 and the fourth with one of 8, 9, a or b. Used
// with regex_match, which takes the whole string, so a trailing line end would fail.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(IdentityFiles, FallbackIdCreatedWhenMissingThenReadBack) {
  const std::string id = load_fallback_machine_id(dir_);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
  EXPECT_EQ(get("machineid.txt"), id);  // no line end
  // A second load gives the same id only if it reads the file back; a fresh one would be random.
  EXPECT_EQ(load_fallback_machine_id(dir_), id);
}

TEST_F(IdentityFiles, FallbackIdContentRules) {
  struct Case {
    const char* name;
    std::string content;
    bool kept;
  };
  // Content that is valid UTF-8 is taken as it stands, even when empty: what counts is that the
  // file exists. Only undecodable bytes lead to a new id, which then overwrites the file.
  const Case cases[] = {
      {"line end is part of the id", "my-id\n", true},
      {"blanks are kept", "  spaced  ", true},
      {"empty file is an empty id", "", true},
      {"invalid UTF-8 is replaced", "bad\xff\xfe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("machineid.txt", c.content);
    const std::string id = load_fallback_machine_id(dir_);
    if (c.kept) {
      EXPECT_EQ(id, c.content);
    } else {
      EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
      EXPECT_EQ(get("machineid.txt"), id);
    }
  }
}

TEST_F(IdentityFiles, FallbackIdWithUnwritableFolderIsStillMade) {
  const fs::path missing = dir_ / "no" / "such";
  const std::string id = load_fallback_machine_id(missing);
  EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
  EXPECT_FALSE(fs::exists(missing));
  // Nothing was stored, so each call makes another id; callers that need a stable one within a run
  // have to hold on to it.
  EXPECT_NE(load_fallback_machine_id(missing), id);  // used for that run only
}

TEST_F(IdentityFiles, MachineIdFile) {
  // No content means that the file is not created at all, unlike empty content, which creates one
  // of zero bytes.
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"trimmed", "  3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"empty", "", std::nullopt},
      {"only blanks", " \n\t\n", std::nullopt},
      {"not UTF-8", "\xff\xfe", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the previous row's file, which would otherwise be read in the row that wants
    // none. Removing a file that is not there is no error.
    fs::remove(dir_ / "machine-id");
    if (c.content) put("machine-id", *c.content);
    EXPECT_EQ(read_machine_id(dir_ / "machine-id"), c.expected);
  }
}

TEST(DeviceId, Md5OfMachineIdElseFallback) {
  EXPECT_EQ(device_id_for(std::string("abc"), "ignored"), "900150983cd24fb0d6963f7d28e17f72");
  // This is the MD5 of all four bytes: unlike the machine id file, the fallback is not trimmed, so
  // its line end changes the device id.
  EXPECT_EQ(device_id_for(std::nullopt, "abc\n"), "0bee89b07a248e27c83fc3d5951213c1");
  const std::string& id = device_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
}

TEST(HousekeeperPid, Parsing) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint32_t> expected;
  };
  // A pid is read only from exactly three arguments, whatever the second one says. The third must
  // be plain decimal digits with at most one leading plus, and fit 32 bits: 4294967295 is the last
  // value accepted.
  const Case cases[] = {
      {{"qv", "Start-Service", "4242"}, 4242},
      {{"qv", "anything", "+42"}, 42},
      {{"qv", "Start-Service", "4294967295"}, 4294967295u},
      {{"qv", "Start-Service", "0"}, 0},
      {{"qv", "Start-Service"}, std::nullopt},
      {{"qv", "Start-Service", "4242", "x"}, std::nullopt},
      {{"qv"}, std::nullopt},
      {{"qv", "Start-Service", "-1"}, std::nullopt},
      {{"qv", "Start-Service", "4294967296"}, std::nullopt},
      {{"qv", "Start-Service", "+"}, std::nullopt},
      {{"qv", "Start-Service", ""}, std::nullopt},
      {{"qv", "Start-Service", "++1"}, std::nullopt},
      {{"qv", "Start-Service", " 42"}, std::nullopt},
      {{"qv", "Start-Service", "42 "}, std::nullopt},
      {{"qv", "Start-Service", "0x10"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(parse_housekeeper_pid(c.args), c.expected);
  }
}

TEST(NetworkInterfaces, HardwareAddressForm) {
  // Eight bytes, so that one array serves every length below. The result has twelve digits in each
  // case: bytes after the sixth are dropped and missing ones are filled with zeros.
  const unsigned char mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70};
  EXPECT_EQ(hardware_address_hex(mac, 6), "001a2b3c4d5e");
  EXPECT_EQ(hardware_address_hex(mac, 8), "001a2b3c4d5e");
  EXPECT_EQ(hardware_address_hex(mac, 2), "001a00000000");
  EXPECT_EQ(hardware_address_hex(mac, 0), "000000000000");
}

// A getifaddrs list built by hand: one element per address, as the C library gives it.
class FakeInterfaceList {
 public:
  // Adds the link-layer element of an interface. The address field of sockaddr_ll has room for
  // eight bytes, so mac must not be longer.
  void link(const char* name, std::vector<unsigned char> mac, unsigned flags = IFF_UP) {
    auto& e = add(name, flags);
    auto* ll = reinterpret_cast<sockaddr_ll*>(&e.address);
    ll->sll_family = AF_PACKET;
    ll->sll_halen = static_cast<unsigned char>(mac.size());
    std::copy(mac.begin(), mac.end(), ll->sll_addr);
  }
  // Sets the family and leaves the address bytes zero, so a test using this can rely on nothing
  // but the family.
  void address(const char* name, int family, unsigned flags = IFF_UP) {
    add(name, flags).address.ss_family = static_cast<sa_family_t>(family);
  }
  // getifaddrs may report an interface with a null address; code walking the list has to check
  // before it reads the family.
  void no_address(const char* name) { add(name, IFF_UP).node.ifa_addr = nullptr; }
  // The list owns its nodes, so the pointer must not be used after the list is gone.
  const ifaddrs* head() const { return elements_.empty() ? nullptr : &elements_.front().node; }

 private:
  struct Element {
    ifaddrs node{};
    sockaddr_storage address{};
    std::string name;
  };
  // Appends an element and hooks it onto the one before. The node points at the name and address
  // inside its own element, so elements must stay where they are once added.
  Element& add(const char* name, unsigned flags) {
    auto& e = elements_.emplace_back();
    e.name = name;
    e.node.ifa_name = e.name.data();
    e.node.ifa_flags = flags;
    e.node.ifa_addr = reinterpret_cast<sockaddr*>(&e.address);
    if (elements_.size() > 1) elements_[elements_.size() - 2].node.ifa_next = &e.node;
    return e;
  }
  // A deque keeps references to its elements valid when it grows at the end. A vector would move
  // them and leave the name, address and next pointers dangling.
  std::deque<Element> elements_;
};

TEST(NetworkInterfaces, OnlyAdaptersWithAnIpv4AddressAreListed) {
  FakeInterfaceList list;
  list.link("lo", {0, 0, 0, 0, 0, 0}, IFF_UP | IFF_LOOPBACK);
  list.link("eth0", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
  list.link("ifb0", {0x2E, 0x29, 0x56, 0xC5, 0x0E, 0xE2});
  list.link("v6only", {0x02, 0, 0, 0, 0, 0x06});
  list.no_address("tun0");
  list.address("lo", AF_INET, IFF_UP | IFF_LOOPBACK);
  list.address("eth0", AF_INET);
  list.address("eth0", AF_INET6);
  list.address("v6only", AF_INET6);
  list.address("tun0", AF_INET);
  // The IPv4 element may come before the link-layer one.
  list.address("wlan0", AF_INET);
  list.link("wlan0", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
  // An adapter needs both an IPv4 and a link-layer element, in either order. Left out are lo as
  // loopback, ifb0 without an IP address, v6only with IPv6 alone and tun0 without a hardware
  // address.
  const std::map<std::string, std::string> expected = {{"eth0", "001a2b3c4d5e"},
                                                       {"wlan0", "102030405060"}};
  EXPECT_EQ(network_interfaces_from(list.head()), expected);
  EXPECT_TRUE(network_interfaces_from(nullptr).empty());
}

TEST(NetworkInterfaces, ListsLinkLayerInterfacesWithoutLoopback) {
  // Asks the real system, so an empty map passes too.
  auto map = list_network_interfaces();
  EXPECT_EQ(map.count("lo"), 0u);
  for (const auto& [name, address] : map) {
    EXPECT_TRUE(std::regex_match(address, std::regex("[0-9a-f]{12}"))) << name;
  }
}

TEST(LocalIpAddress, AbsentOrDottedIpv4) {
  boost::asio::io_context ctx;
  // This start value is no IPv4 address, so the check below fails if the coroutine never assigns a
  // result.
  std::optional<std::string> ip = "unset";
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { ip = co_await local_ip_address(); },
      boost::asio::detached);
  ctx.run();
  if (ip) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v4(*ip, ec);
    EXPECT_FALSE(ec) << *ip;
  }
}

TEST(DebugForm, Values) {
  EXPECT_EQ(debug_form(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_form(std::optional<std::string>("a\"b\\c\n")), "Some(\"a\\\"b\\\\c\\n\")");
  EXPECT_EQ(debug_form(std::optional<std::int32_t>(-5)), "Some(-5)");
  EXPECT_EQ(debug_form(std::optional<std::uint32_t>(4242)), "Some(4242)");
  EXPECT_EQ(debug_form(std::map<std::string, std::string>{}), "{}");
  // Entries come out in key order, not in the order given, because std::map sorts them.
  EXPECT_EQ(debug_form(std::map<std::string, std::string>{{"k", "v"}, {"a", "b"}}),
            "{\"a\": \"b\", \"k\": \"v\"}");
}

TEST(VersionReport, Lines) {
  auto lines = version_report_lines(std::nullopt, {}, std::nullopt);
  ASSERT_EQ(lines.size(), 4u);
  // Compared as a whole, so a change to the build stamps, the cloudapi version or the feature list
  // has to be made here as well.
  EXPECT_EQ(lines[0], "quorvalent version " + version() +
                          " build 26-07-23 20:43:29 cloudapi version 1.0.13 build 26-07-23 "
                          "20:43:23 features:[\"mount\",\"openssl\",]");
  EXPECT_EQ(lines[1], "Machine ID: None");
  EXPECT_EQ(lines[2], "interfaces: {}");
  EXPECT_EQ(lines[3], "ip address: None");

  lines = version_report_lines(std::string("abc"), {{"eth0", "001a2b3c4d5e"}},
                               std::string("10.0.0.5"));
  EXPECT_EQ(lines[1], "Machine ID: Some(\"abc\")");
  EXPECT_EQ(lines[2], "interfaces: {\"eth0\": \"001a2b3c4d5e\"}");
  EXPECT_EQ(lines[3], "ip address: Some(\"10.0.0.5\")");
}

TEST(AppVersion, SetAndRead) {
  // The setters change state that outlives this test, so the old values are put back for tests
  // that run later in the same process.
  const std::string before = app_version_string();
  set_app_version("9.9.9");
  EXPECT_EQ(app_version_string(), "9.9.9");
  set_app_version(before);
  const std::string time_before = build_time_string();
  set_build_time("26-07-23 20:43:29");
  EXPECT_EQ(build_time_string(), "26-07-23 20:43:29");
  set_build_time(time_before);
}

}  // namespace
}  // namespace qv
