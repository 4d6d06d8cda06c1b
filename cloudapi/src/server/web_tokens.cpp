/*
 * Describes what a request's token may do, through a replaceable lookup, and places request paths
 * under a token's root. The lookup over the token store tries the text as a read-only credential
 * first and as an ordinary token second. path_in_root works on the text alone and does not consult
 * the file system, so links are not resolved.
 */
#include "server/web_tokens.h"

#include <vector>

#include "core/sync.h"
#include "grpc/token_store.h"

namespace qv {

namespace {

Guarded<WebTokenLookup>& token_lookup() {
  static Guarded<WebTokenLookup> lookup;
  return lookup;
}

// Appends views into `path`, so the caller's string must outlive `out`. Entries below `floor`
// cannot be popped by "..".
void push_components(std::vector<std::string_view>& out, std::string_view path, std::size_t floor) {
  std::size_t i = 0;
  // i may equal the size, after a trailing separator or for an empty path. That last round yields
  // an empty part, which is dropped.
  while (i <= path.size()) {
    const std::size_t sep = path.find_first_of("/\\", i);
    const std::size_t end = sep == std::string_view::npos ? path.size() : sep;
    const std::string_view part = path.substr(i, end - i);
    if (part == "..") {
      if (out.size() > floor) out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.push_back(part);
    }
    i = end + 1;
  }
}

}  // namespace

void set_web_token_lookup(WebTokenLookup lookup) { token_lookup().set(std::move(lookup)); }

WebTokenInfo lookup_web_token(std::string_view token) {
  const WebTokenLookup lookup = token_lookup().get();
  if (!lookup) return {};
  return lookup(token);
}

void install_token_store_lookup() {
  set_web_token_lookup([](std::string_view token) {
    const std::shared_ptr<grpc::TokenStore>& store = grpc::TOKEN_STORE();
    WebTokenInfo info;
    // The source token is validated on each use, so a credential stops working together with the
    // token it was made from.
    if (std::optional<std::string> source = store->read_credential_source(token)) {
      // Reads what its source reads, where its source reads, and nothing else.
      if (!store->validate_auth_token(*source)) return info;
      const grpc::TokenData data = grpc::resolve_token_data(*store, *source);
      info.kind = WebTokenKind::Api;
      info.read_only = true;
      info.read_credential = std::string(token);
      info.label = store->token_label(*source);
      info.allow_read = data.permissions.allow_read;
      info.root_dir = data.root_dir;
      info.stream_file_log = data.enable_stream_file_log;
      return info;
    }
    if (!store->validate_auth_token(token)) return info;
    info.label = store->token_label(token);
    info.read_credential = store->read_credential(token);
    // Full-access tokens return with the default root "/" and both log switches off.
    if (store->is_full_access_token(token)) {
      info.kind = store->is_device_token(token) ? WebTokenKind::Device : WebTokenKind::Login;
      info.allow_read = true;
      return info;
    }
    const std::optional<grpc::TokenData> data = store->api_token(token);
    // Returns a fresh value because label and read_credential are already filled in `info`, and an
    // invalid token must not carry them.
    if (!data) return WebTokenInfo{};
    info.kind = WebTokenKind::Api;
    info.allow_read = data->permissions.allow_read;
    info.root_dir = data->root_dir;
    info.grpc_log = data->enable_grpc_log;
    info.stream_file_log = data->enable_stream_file_log;
    return info;
  });
}

std::string path_in_root(std::string_view root, std::string_view path) {
  std::vector<std::string_view> parts;
  push_components(parts, root, 0);
  // The components of root become the floor: root "/media/a" with path "../../b\c" gives
  // "/media/a/b/c". A ".." inside root itself was resolved above with a floor of 0.
  push_components(parts, path, parts.size());
  std::string out;
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "/" : out;
}

}  // namespace qv
