/*
 * Tests SMB share discovery at three depths. Hand-built NDR bytes go through the share-list
 * decoder and the RPC packet builders are compared byte by byte. Small shell scripts then stand in
 * for smbclient, to show what the tool receives and how its output and errors are turned into
 * results. The last tests run the native RPC route and the tool route against a live smbd, which
 * the fixture must start before its port or wrapper can be used. Results are share names in source
 * order, or an error whose text is part of what is checked.
 */
#include "registry/smb_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/fs_util.h"
#include <fstream>
#include "platform/captured_run.h"
#include "support/test_support.h"
#include "support/prerequisite.h"
#include "support/smbd_peer.h"

extern char** environ;

// Samba's libsmbclient loses the log-file name it copies in every smbc_new_context (116 bytes,
// in debug_set_logfile). The checker's fast stacks end in libtalloc, which only the Samba
// libraries use in this binary.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtalloc.so\n"; }

namespace qv {
namespace {

using ByteList = std::vector<std::uint8_t>;
using test::run_sync;

// A NetrShareEnum level-1 stub in NDR 2.0.
class Stub {
 public:
  Stub& u32(std::uint32_t v) {
    // Least significant byte first, so 0x20004 becomes 04 00 02 00.
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Writes a string as maximum count, offset 0 and actual count, then UTF-16 units, low byte
  // first. Both counts include the NUL when there is one. Zero padding restores 4-byte alignment,
  // which the next count relies on: "docs" gives 5 units, 10 bytes, padded to 12, so 24 bytes with
  // the counts.
  Stub& text(const std::u16string& units, bool with_nul = true) {
    const std::uint32_t n = static_cast<std::uint32_t>(units.size() + (with_nul ? 1 : 0));
    u32(n).u32(0).u32(n);
    for (char16_t u : units) b_.insert(b_.end(), {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8)});
    if (with_nul) b_.insert(b_.end(), {0, 0});
    while (b_.size() % 4 != 0) b_.push_back(0);
    return *this;
  }
  ByteList bytes() const { return b_; }

 private:
  ByteList b_;
};

// Lays out a 24-byte header, then 12 bytes per share, then all the strings. The tests that patch
// or cut the stub rely on these offsets.
ByteList stub_of(const std::vector<std::pair<std::u16string, std::uint32_t>>& shares) {
  Stub s;
  // The share count sits at byte 12 and again at byte 20 as the array's size; tests that falsify
  // the count change only the one at 12.
  s.u32(1).u32(1).u32(0x20000).u32(static_cast<std::uint32_t>(shares.size())).u32(0x20004).u32(
      static_cast<std::uint32_t>(shares.size()));
  // The referent ids only need to be non-zero, so every entry can reuse the same two. Strings are
  // matched by order, name then remark for each share, which is why the next loop must run in the
  // same order.
  for (std::size_t i = 0; i < shares.size(); ++i) s.u32(0x20008).u32(shares[i].second).u32(0x2000C);
  for (const auto& [name, type] : shares) s.text(name).text(u"remark");
  return s.bytes();
}

TEST(SmbShareList, DecodesNamesAndLeavesOutSpecialShares) {
  const ByteList stub = stub_of({{u"docs", 0},
                                 {u"printer", 1},
                                 {u"device", 2},
                                 {u"IPC$", 3},
                                 {u"ADMIN$", 0x80000000},
                                 {u"C$", 0x80000000},
                                 {u"", 0},
                                 {u"\xD83D\xDE00x", 0},
                                 {u"日本", 0}});
  EXPECT_EQ(parse_share_enum_response(stub).value(),
            (std::vector<std::string>{"docs", "printer", "device", "??x", "日本"}));
}

TEST(SmbShareList, ShortOrImplausibleStubs) {
  // The 24-byte header is the minimum. One byte less is an error, whereas a full header with
  // unusable contents is a successful, empty list.
  EXPECT_EQ(parse_share_enum_response(ByteList(23)).error().text(), "NDR32 response too short");
  ByteList one(24);
  one[12] = 1;
  EXPECT_TRUE(parse_share_enum_response(one).value().empty());  // the entry does not fit
  // The single entry is well formed, so the altered count alone is what empties the list, both
  // here and with the count of 0 below.
  ByteList many = stub_of({{u"a", 0}});
  many[12] = 0x11, many[13] = 0x27;  // 10001
  EXPECT_TRUE(parse_share_enum_response(many).value().empty());
  ByteList zero = stub_of({{u"a", 0}});
  zero[12] = 0;
  EXPECT_TRUE(parse_share_enum_response(zero).value().empty());
  // A name that starts with NUL is empty and dropped.
  Stub s;
  s.u32(1).u32(1).u32(1).u32(1).u32(1).u32(1).u32(1).u32(0).u32(1).text(u"\0b", false).text(u"r");
  EXPECT_TRUE(parse_share_enum_response(s.bytes()).value().empty());
}

TEST(SmbShareList, EveryCutGivesTheCompleteNamesBeforeIt) {
  const ByteList stub = stub_of({{u"first", 0}, {u"second", 0}, {u"third", 0}});
  std::size_t previous = 0;
  // Starts at the bare header, the shortest input that is not an error. The first name's text ends
  // at byte 84 (24 + 36 + 24), so no shorter cut can hold it whole.
  for (std::size_t n = 24; n <= stub.size(); ++n) {
    const ByteList cut(stub.begin(), stub.begin() + static_cast<std::ptrdiff_t>(n));
    auto names = parse_share_enum_response(cut);
    ASSERT_TRUE(names) << n;
    EXPECT_GE(names->size(), previous) << n;
    previous = names->size();
    // Comparing by index shows the result is a prefix of the full list, with no half-read name at
    // its end.
    for (std::size_t i = 0; i < names->size(); ++i) {
      EXPECT_EQ((*names)[i], (std::vector<std::string>{"first", "second", "third"})[i]);
    }
  }
  EXPECT_EQ(previous, 3u);
  // The last remark cut off: all three names.
  const ByteList no_last_remark(stub.begin(), stub.end() - 8);
  EXPECT_EQ(parse_share_enum_response(no_last_remark).value().size(), 3u);
  // Counts that claim more than the stub holds are not followed.
  ByteList lying = stub;
  // Byte 68 is the actual count of the first name. It becomes 0x7FFFFFFF units, nearly 4 GiB once
  // doubled to bytes, so the bounds check has to hold for very large counts as well.
  lying[24 + 36 + 8] = 0xFF, lying[24 + 36 + 9] = 0xFF, lying[24 + 36 + 10] = 0xFF, lying[24 + 36 + 11] = 0x7F;
  EXPECT_TRUE(parse_share_enum_response(lying).value().empty());
}

TEST(SmbRpc, BindAndRequestPdus) {
  const ByteList bind = srvsvc_bind_pdu();
  ASSERT_EQ(bind.size(), 72u);
  EXPECT_EQ(ByteList(bind.begin(), bind.begin() + 16),
            (ByteList{5, 0, 11, 3, 0x10, 0, 0, 0, 72, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(bind[16] | bind[17] << 8, 4280);
  EXPECT_EQ(bind[18] | bind[19] << 8, 4280);
  // The leading UUID field travels in little-endian order, so these bytes read 4B324FC8; the
  // transfer syntax below is stored the same way.
  EXPECT_EQ(ByteList(bind.begin() + 32, bind.begin() + 36), (ByteList{0xC8, 0x4F, 0x32, 0x4B}));
  EXPECT_EQ(bind[48], 3);  // srvsvc version 3.0
  EXPECT_EQ(ByteList(bind.begin() + 52, bind.begin() + 56), (ByteList{0x04, 0x5D, 0x88, 0x8A}));
  EXPECT_EQ(bind[68], 2);  // NDR version 2

  const ByteList req = netr_share_enum_request_pdu("srv");
  EXPECT_EQ(req[2], 0);                               // request
  EXPECT_EQ(req[8] | req[9] << 8, req.size());        // fragment length
  EXPECT_EQ(req[12], 2);                              // call id
  // The hint counts the stub data alone, without the 24-byte request header.
  EXPECT_EQ(req[16] | req[17] << 8, req.size() - 24);  // allocation hint
  EXPECT_EQ(req[22], 15);                             // NetrShareEnum
  // "\\srv" and NUL: 6 units; then padding, level 1, discriminant 1, container 2, empty.
  EXPECT_EQ(req[28], 6);
  EXPECT_EQ(req[36], 6);
  EXPECT_EQ(ByteList(req.begin() + 40, req.begin() + 52), (ByteList{'\\', 0, '\\', 0, 's', 0, 'r', 0, 'v', 0, 0, 0}));
  EXPECT_EQ(req.size(), 24u + 4 + 12 + 12 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4);
}

TEST(SmbTool, OutputAndFailureText) {
  EXPECT_EQ(smb_login_name("alice", std::string("WORK")), "WORK\\alice");
  EXPECT_EQ(smb_login_name("alice", std::string()), "alice");
  EXPECT_EQ(smb_login_name("alice", std::nullopt), "alice");
  // Only Disk lines with a name field count. The bare "Disk" has no separator and is dropped, and
  // the carriage return does not end up in "second".
  EXPECT_EQ(parse_smbclient_shares("Disk|share|comment\nIPC|IPC$|IPC Service\nPrinter|p|x\nDisk|second|\r\n"
                                   "Workgroup|WG|\nServer|S|\nDisk\n"),
            (std::vector<std::string>{"share", "second"}));
  // The complaint about a missing configuration file is noise, so with nothing else but blanks
  // there is no failure text. Otherwise lines are trimmed and joined with "; ".
  EXPECT_FALSE(smbclient_failure_text("  \nCan't load /etc/samba/smb.conf - run testparm to debug it\n"));
  EXPECT_EQ(smbclient_failure_text("session setup failed: NT_STATUS_LOGON_FAILURE\n\n  second line \n"),
            "session setup failed: NT_STATUS_LOGON_FAILURE; second line");
}

TEST(SmbTool, PasswordOnlyInTheEnvironmentAndErrorsFromStandardError) {
  test::TempDir dir;
  SmbShareQuery q{"127.0.0.1", "smbuser", "smbpass", std::nullopt};
  // Errors on standard error become the permission error.
  const auto failing = dir.path() / "failing-tool";
  // The temporary stream is flushed and closed at the end of this statement, so the script is
  // complete before it is run.
  std::ofstream(failing) << "#!/bin/sh\necho 'Can not load smb.conf' >&2\necho 'NT_STATUS_ACCESS_DENIED' >&2\nexit 1\n";
  ::chmod(failing.c_str(), 0755);
  auto denied = run_sync(smbclient_share_list(q, {0, failing.string()}));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(denied.error().text(), "Share discovery failed: NT_STATUS_ACCESS_DENIED. Try providing username and password.");
  // The password reached the tool through PASSWD only, never as an argument.
  const auto spy = dir.path() / "spy-tool";
  // The script prints its arguments and PASSWD as Disk lines, so the ordinary parser hands them
  // back as share names. Port 0 adds no port option to them.
  std::ofstream(spy) << "#!/bin/sh\necho \"Disk|$*|\"\necho \"Disk|pw-$PASSWD|\"\n";
  ::chmod(spy.c_str(), 0755);
  auto seen = run_sync(smbclient_share_list(q, {0, spy.string()}));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<std::string>{"-L //127.0.0.1 -U smbuser -g", "pw-smbpass"}));
  auto anonymous = run_sync(smbclient_share_list({"127.0.0.1", "", "", std::nullopt}, {0, spy.string()}));
  EXPECT_EQ(*anonymous, (std::vector<std::string>{"-L //127.0.0.1 -N -g", "pw-"}));
}

TEST(SmbTool, AMissingToolIsAClearError) {
  // The reason in the expected text is the system's wording for ENOENT, so a failed launch is
  // reported apart from a tool that ran and failed.
  auto r = run_sync(smbclient_share_list({"127.0.0.1", "u", "p", std::nullopt},
                                         {0, "/nonexistent/smbclient-tool"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "smbclient not found or failed to execute: No such file or directory. Install samba client tools "
            "for share discovery.");
}

TEST(SmbDiscovery, RejectsServersThatAreNoUncHost) {
  // The slash would split the host part of the UNC path, so the name is refused with the whole
  // path quoted in the error.
  auto r = run_sync(smb_share_enum_rpc({"a/b", "u", "p", std::nullopt}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid UNC path: \\\\a/b\\IPC$");
}

// ---- against a real smbd on loopback ----

class SambaPeer : public ::testing::Test {
 protected:
  // The checks go from cheapest to dearest, and the port is read only after start() has succeeded.
  // GoogleTest builds a new fixture for each test, so each one starts its own peer.
  void SetUp() override {
    if (auto missing = test::SmbdPeer::missing_prerequisite()) QV_MISSING_PREREQUISITE(*missing);
    if (::access("/usr/bin/smbclient", X_OK) != 0) QV_MISSING_PREREQUISITE("/usr/bin/smbclient is missing (smbclient)");
    if (!peer.start()) QV_MISSING_PREREQUISITE("smbd did not start: " + peer.log());
    port = peer.port();
  }

  std::string wrapper() { return peer.smbclient_wrapper(); }

  test::SmbdPeer peer;
  std::uint16_t port = 0;
};

TEST_F(SambaPeer, NativeListingFindsTheDiskShare) {
  SmbShareQuery q{"127.0.0.1", "smbuser", "smbpass", std::nullopt};
  auto native = run_sync(smb_share_enum_rpc(q, {port, "smbclient"}));
  ASSERT_TRUE(native) << native.error().message();
  EXPECT_EQ(*native, std::vector<std::string>{"share"});
  // The raw variant returns its result directly instead of through run_sync, and must agree with
  // the listing above.
  auto raw = smb_share_enum_raw(q, {port, "smbclient"});
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, std::vector<std::string>{"share"});
  // A bad password already fails at the connection to IPC$, before any share listing is requested.
  auto wrong = run_sync(smb_share_enum_rpc({"127.0.0.1", "smbuser", "wrong", std::nullopt}, {port, "smbclient"}));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("SMB IPC$ connect failed"), std::string::npos) << wrong.error().text();
}

TEST_F(SambaPeer, TheToolListsSharesWithThePasswordOutOfItsArguments) {
  SmbShareQuery q{"127.0.0.1", "smbuser", "smbpass", std::nullopt};
  // With port 0 the tool gets no port argument, so reaching the peer is left to the wrapper.
  auto listed = run_sync(smbclient_share_list(q, {0, wrapper()}));
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, std::vector<std::string>{"share"});
  // This smbclient reports a refused login on its standard output, so the run gives no share
  // (the next source of discovery is tried) rather than a permission error.
  auto wrong = run_sync(smbclient_share_list({"127.0.0.1", "smbuser", "wrong", std::nullopt}, {0, wrapper()}));
  ASSERT_TRUE(wrong) << wrong.error().message();
  EXPECT_TRUE(wrong->empty());

}

}  // namespace
}  // namespace qv
