// Listing an SMB server's shares before it is added as an account: natively over the
// server-service pipe (the SMB client's own listing first, then a raw NDR32 NetrShareEnum on
// the "srvsvc" pipe), and through Samba's smbclient tool. The password never appears on a
// command line: libsmbclient gets it through its credentials callback, the tool through its
// PASSWD environment variable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace qv {

struct SmbShareQuery {
  std::string server;
  std::string user_name;
  std::string password;
  std::optional<std::string> workgroup;
};

// Where the server listens (0: the client's default) and which tool to run.
struct SmbDiscoveryOptions {
  std::uint16_t port = 0;
  std::string smbclient_program = "smbclient";
};

// "WORK\\alice" with a workgroup, else the user name.
std::string smb_login_name(std::string_view user_name, const std::optional<std::string>& workgroup);

// The names of a NetrShareEnum level-1 response stub (NDR 2.0, little-endian) in entry order,
// without special, IPC and empty names. A stub cut short gives the names decoded so far;
// shorter than 24 bytes: GeneralFailure "NDR32 response too short".
Result<std::vector<std::string>> parse_share_enum_response(std::span<const std::uint8_t> stub);

// The raw exchange's PDUs: the 72-byte bind to srvsvc 3.0 over NDR 2.0, and the request of
// NetrShareEnum (operation 15, level 1) for the server.
std::vector<std::uint8_t> srvsvc_bind_pdu();
std::vector<std::uint8_t> netr_share_enum_request_pdu(std::string_view server);

// The native listing.
boost::asio::awaitable<Result<std::vector<std::string>>> smb_share_enum_rpc(SmbShareQuery query,
                                                                         SmbDiscoveryOptions options = {});
// The raw NDR32 exchange on its own (the native listing's fallback).
Result<std::vector<std::string>> smb_share_enum_raw(const SmbShareQuery& query, const SmbDiscoveryOptions& options);

// The tool's share list ("-L //server", "-U user" or "-N", "-g").
boost::asio::awaitable<Result<std::vector<std::string>>> smbclient_share_list(SmbShareQuery query,
                                                                           SmbDiscoveryOptions options = {});
// The parts of the tool's run: disk shares from its machine-readable output, and the failure
// text of a run that exited non-zero (blank and "smb.conf" lines of standard error left out).
std::vector<std::string> parse_smbclient_shares(std::string_view out);
std::optional<std::string> smbclient_failure_text(std::string_view err);

}  // namespace qv
