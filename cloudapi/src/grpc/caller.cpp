/*
 * Turns the headers of a request into the caller's record and answers from that record what the
 * caller may do and which paths it may reach. The bearer token is read first, then resolved
 * through the token store; permission tests read one flag of the resulting record, and path tests
 * compare its root folder with a path component by component. The request log reads the token
 * again by itself, so it needs no record from an earlier step. The code keeps no state between
 * calls: what it knows comes from the arguments and a constant table of messages.
 */
#include "grpc/caller.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/logging.h"
#include "grpc/auth.h"
#include "quorvalent.pb.h"
#include "server/access_logger.h"
#include "server/web_helpers.h"

namespace qv::grpc {

namespace {

// Ties a pointer to a permission member to the text of its refusal. The texts are literals, so a
// view of one stays valid for the whole run.
struct FlagMessage {
  TokenFlag flag;
  std::string_view message;
};

// The size is written out, so a new entry needs a higher number. A number that is too high
// compiles as well and leaves entries with a null flag and an empty message at the end.
constexpr std::array<FlagMessage, 39> kMessages{{
    {&TokenPerms::allow_list, "list permission required"},
    {&TokenPerms::allow_search, "search permission required"},
    {&TokenPerms::allow_list_local, "list local permission required"},
    {&TokenPerms::allow_create_folder, "create folder permission required"},
    {&TokenPerms::allow_create_file, "create file permission required"},
    {&TokenPerms::allow_write, "write permission required"},
    {&TokenPerms::allow_read, "read permission required"},
    {&TokenPerms::allow_rename, "rename permission required"},
    {&TokenPerms::allow_move, "move permission required"},
    {&TokenPerms::allow_copy, "copy permission required"},
    {&TokenPerms::allow_delete, "delete permission required"},
    {&TokenPerms::allow_delete_permanently, "delete permanently permission required"},
    {&TokenPerms::allow_create_encrypt, "create encrypt permission required"},
    {&TokenPerms::allow_unlock_encrypted, "unlock encrypted permission required"},
    {&TokenPerms::allow_lock_encrypted, "lock encrypted permission required"},
    {&TokenPerms::allow_add_offline_download, "add offline download permission required"},
    {&TokenPerms::allow_list_offline_downloads, "list offline downloads permission required"},
    {&TokenPerms::allow_modify_offline_downloads, "modify offline downloads permission required"},
    {&TokenPerms::allow_shared_links, "shared links permission required"},
    {&TokenPerms::allow_push_message, "push message permission required"},
    {&TokenPerms::allow_view_properties, "view properties permission required"},
    {&TokenPerms::allow_get_space_info, "get space info permission required"},
    {&TokenPerms::allow_view_runtime_info, "view runtime info permission required"},
    {&TokenPerms::allow_get_mounts, "get mounts permission required"},
    {&TokenPerms::allow_modify_mounts, "modify mounts permission required"},
    {&TokenPerms::allow_get_transfer_tasks, "get transfer tasks permission required"},
    {&TokenPerms::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {&TokenPerms::allow_get_cloud_apis, "get cloud apis permission required"},
    {&TokenPerms::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {&TokenPerms::allow_get_system_settings, "get system settings permission required"},
    {&TokenPerms::allow_modify_system_settings, "modify system settings permission required"},
    {&TokenPerms::allow_get_backups, "get backups permission required"},
    {&TokenPerms::allow_modify_backups, "modify backups permission required"},
    {&TokenPerms::allow_get_dav_config, "get dav config permission required"},
    {&TokenPerms::allow_modify_dav_config, "modify dav config permission required"},
    {&TokenPerms::allow_token_management, "token management permission required"},
    {&TokenPerms::allow_get_account_info, "get account info permission required"},
    {&TokenPerms::allow_modify_account, "modify account permission required"},
    {&TokenPerms::allow_service_control, "service control permission required"},
}};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The components of a path, either separator, empty ones dropped.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the argument, so its text must outlive the result. "." and ".." are kept
  // as ordinary components; callers have to deal with them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last component is closed by the same code as the
  // others. "/a//b\c" gives a, b and c; "/" and the empty string give nothing.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> bearer_token_from_metadata(const http::Headers& headers) {
  const std::optional<std::string_view> value = headers.get("authorization");
  // The prefix is tested before it is stripped, so that a value of another scheme, such as "Basic
  // abc", gives no token and is not taken for one. The test is case-sensitive.
  if (!value || !is_visible_header_text(*value) || !value->starts_with("Bearer ")) return std::nullopt;
  return std::string(strip_bearer_prefix(*value));
}

TokenData caller_token_data(const TokenStore& store, const http::Headers& headers) {
  const std::optional<std::string> token = bearer_token_from_metadata(headers);
  if (!token) return unauthorized_token_data();
  return resolve_token_data(store, *token);
}

std::string caller_path_in_token_root(const TokenStore& store, const http::Headers& headers,
                                      std::string_view client_path) {
  return token_root_join(caller_token_data(store, headers), client_path);
}

std::string_view permission_message(TokenFlag flag) {
  // Compares pointers to members, so two names of one member would find the same entry. A flag
  // missing from the table gets the general text below, and its refusal still has a message.
  for (const FlagMessage& m : kMessages)
    if (m.flag == flag) return m.message;
  return "permission required";
}

std::optional<Status> check_permission(const TokenData& caller, TokenFlag flag, std::string_view message) {
  if (caller.permissions.*flag) return std::nullopt;
  return Status(StatusCode::PermissionDenied, std::string(message));
}

// Whole components are compared, not characters: with the root "/a/b", the path "/a/bc" is
// outside, though it begins with the same text. The comparison is case-sensitive. A root without
// components lets through each path that has no ".." in it.
bool path_within_token_root(const TokenData& caller, std::string_view target) {
  const std::vector<std::string_view> root = components(caller.root_dir);
  const std::vector<std::string_view> path = components(target);
  if (path.size() < root.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (root[i] != path[i]) return false;
  // Below the root, ".." is refused wherever it stands. "/a/b/../c" matches the root "/a/b" in its
  // first components and yet leads out of it. "/a/b/x/../y" is refused too, as nothing is resolved
  // here.
  for (std::size_t i = root.size(); i < path.size(); ++i)
    if (path[i] == "..") return false;
  return true;
}

std::optional<std::string> path_seen_by_caller(const TokenData& caller, std::string_view full_path) {
  if (!path_within_token_root(caller, full_path)) return std::nullopt;
  const std::vector<std::string_view> path = components(full_path);
  std::string out;
  // Starting at the root's component count is valid because the test above made sure the path has
  // at least that many. With the root "/a/b", "\a\b\c" comes out as "/c", and "/a/b" itself leaves
  // nothing, which becomes "/".
  for (std::size_t i = components(caller.root_dir).size(); i < path.size(); ++i) {
    out += '/';
    out += path[i];
  }
  return out.empty() ? std::string("/") : out;
}

bool token_is_rooted(const TokenData& caller) { return !components(caller.root_dir).empty(); }

bool is_token_root(const TokenData& caller, std::string_view path) {
  // Separator style and trailing slashes do not count: "/a/b/" and "\a\b" name the same root.
  return components(caller.root_dir) == components(path);
}

// Uses a hash so that the key identifies the token without containing it. The result is "grpc:"
// and 64 hex digits, 69 characters in all.
std::string handle_owner_key(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  std::string out = "grpc:";
  // Two digits for each byte, so 0x0a gives "0a". Without the padding, different digests could
  // print as the same text.
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

void log_grpc_request(const TokenStore& store, const http::Headers& headers, std::string_view peer,
                      std::string_view method, int status, std::optional<std::string> error) {
  const std::optional<std::string> token = bearer_token_from_metadata(headers);
  // Leaves before anything is built, so a call whose token has no log switched on costs only the
  // lookup.
  if (!token || !store.token_grpc_log_enabled(*token)) return;
  std::string address(peer);
  if (address.empty()) {
    QV_LOG_WARN("grpc", "Could not extract peer address from gRPC request extensions");
    // Has the host:port shape of a real address, so the record goes through the same split and is
    // still written.
    address = "unknown:0";
  }
  const HostPort hp = split_host_port(address);
  AccessLogEntry entry;
  entry.method = std::string(method);
  entry.url = "grpc://" + std::string(method);
  entry.client_host = hp.host;
  entry.client_port = hp.port;
  entry.status = static_cast<std::uint16_t>(status);
  // Unprintable bytes cost the record its user agent, not the whole entry.
  if (auto ua = headers.get("user-agent"); ua && is_visible_header_text(*ua)) entry.user_agent = std::string(*ua);
  entry.token = store.token_label(*token);
  entry.error = std::move(error);
  entry.module = AccessLogModule::Grpc;
  stamp_access_log_entry_now(entry);
  send_access_log_entry(std::move(entry));
}

CloudAPIProxyInfo proxy_info_from_proto(const quorvalent::ProxyInfo& proxy) {
  CloudAPIProxyInfo out;
  const int t = proxy.proxy_type();
  // The cast relies on ProxyType being numbered 0 to 3. Other numbers, such as -1 or 4, become
  // System and never an enum value without a name.
  out.proxy_type = t >= 0 && t <= 3 ? static_cast<ProxyType>(t) : ProxyType::System;
  out.proxy_host = proxy.host();
  out.proxy_port = static_cast<std::uint16_t>(proxy.port());
  // Presence is what counts: a user name sent as an empty string is stored as empty, one not sent
  // stays unset.
  if (proxy.has_username()) out.proxy_username = proxy.username();
  if (proxy.has_password()) out.proxy_password = proxy.password();
  return out;
}

// Expects a fresh message. An absent user name or password is skipped, not cleared, so values
// already in the message would remain.
void fill_proxy_info(quorvalent::ProxyInfo& out, const CloudAPIProxyInfo& proxy) {
  out.set_proxy_type(static_cast<std::int32_t>(proxy.proxy_type));
  out.set_host(proxy.proxy_host);
  out.set_port(proxy.proxy_port);
  if (proxy.proxy_username) out.set_username(*proxy.proxy_username);
  if (proxy.proxy_password) out.set_password(*proxy.proxy_password);
}

}  // namespace qv::grpc
