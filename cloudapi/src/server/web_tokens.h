// What the web routes (file streaming, the access-log filter) need to know about a token given
// with a request. The token store installs the lookup; without one every token is invalid.
// Besides the tokens the gRPC service accepts, streaming takes the read-only credential made
// from one of them: it describes itself as an API token with the source's read right and
// root, and is accepted by no other route.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

// Api: an API token, or a read-only credential (read_only set); both confined to root_dir.
enum class WebTokenKind : std::uint8_t { Invalid, Device, Login, Api };

struct WebTokenInfo {
  WebTokenKind kind = WebTokenKind::Invalid;
  bool allow_read = false;
  std::string root_dir = "/";
  bool grpc_log = false;
  bool stream_file_log = false;
  // The caller label for logs: "device", "admin", an API token's friendly name, "unauthorized".
  std::string label = "unauthorized";
  bool read_only = false;
  // The read-only credential that streaming addresses made for this caller carry; empty for an
  // invalid token.
  std::string read_credential;

  bool full_access() const { return kind == WebTokenKind::Device || kind == WebTokenKind::Login; }
};

using WebTokenLookup = std::function<WebTokenInfo(std::string_view token)>;
void set_web_token_lookup(WebTokenLookup lookup);
// Validates the token (an expired one is dropped by the store) and describes it.
WebTokenInfo lookup_web_token(std::string_view token);

// Installs the lookup over the process-wide token store.
void install_token_store_lookup();

// The request path placed under root: "/" and "\" both separate, empty and "." components go,
// ".." never climbs above root. Always begins with "/".
std::string path_in_root(std::string_view root, std::string_view path);

}  // namespace qv
