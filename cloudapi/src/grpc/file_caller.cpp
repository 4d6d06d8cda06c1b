// The caller as the file handlers see it. A call without a bearer token gets the record with no
// rights: only public methods pass the authorisation layer without one, and none of these is.
#include "grpc/file_caller.h"

#include <algorithm>
#include <array>

#include "grpc/error_status.h"
#include "quorvalent.pb.h"
#include "store/core_registries.h"

namespace qv::grpc {
namespace {

// Ties a permission, given as a pointer to its TokenPerms member, to the refusal text the client
// sees.
struct FlagMessage {
  TokenFlag flag;
  std::string_view message;
};

// Searched by member pointer, so the order does not matter. A permission without a row is still
// enforced; only its text falls back to "permission required".
constexpr std::array kFlagMessages = {
    FlagMessage{&TokenPerms::allow_list, "list permission required"},
    FlagMessage{&TokenPerms::allow_search, "search permission required"},
    FlagMessage{&TokenPerms::allow_list_local, "list local permission required"},
    FlagMessage{&TokenPerms::allow_create_folder, "create folder permission required"},
    FlagMessage{&TokenPerms::allow_create_file, "create file permission required"},
    FlagMessage{&TokenPerms::allow_write, "write permission required"},
    FlagMessage{&TokenPerms::allow_read, "read permission required"},
    FlagMessage{&TokenPerms::allow_rename, "rename permission required"},
    FlagMessage{&TokenPerms::allow_move, "move permission required"},
    FlagMessage{&TokenPerms::allow_copy, "copy permission required"},
    FlagMessage{&TokenPerms::allow_delete, "delete permission required"},
    FlagMessage{&TokenPerms::allow_delete_permanently, "delete permanently permission required"},
    FlagMessage{&TokenPerms::allow_view_properties, "view properties permission required"},
    FlagMessage{&TokenPerms::allow_get_space_info, "get space info permission required"},
    FlagMessage{&TokenPerms::allow_get_mounts, "get mounts permission required"},
    FlagMessage{&TokenPerms::allow_modify_mounts, "modify mounts permission required"},
    FlagMessage{&TokenPerms::allow_get_cloud_apis, "get cloud apis permission required"},
    FlagMessage{&TokenPerms::allow_modify_cloud_apis, "modify cloud apis permission required"},
};

// Accepts tab and printable ASCII. The cast to unsigned matters where char is signed: there a byte
// such as 0xC3 would be negative, and the range test is meant for 0 to 255.
bool visible_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// The prefix is matched exactly, capital letter and single space included: "Bearer abc" gives
// "abc", while "bearer abc" counts as no token at all.
std::optional<std::string> bearer_of(const http::Headers& headers) {
  constexpr std::string_view kPrefix = "Bearer ";
  const auto value = headers.get("authorization");
  if (!value || !visible_header_text(*value) || !value->starts_with(kPrefix)) return std::nullopt;
  return std::string(value->substr(kPrefix.size()));
}

}  // namespace

// Keeps a pointer to the call context, not a copy, so the context must outlive the returned
// caller.
FileCaller file_caller(const CallContext& context) {
  FileCaller caller;
  caller.context = &context;
  caller.bearer = bearer_of(context.metadata);
  if (!caller.bearer) {
    caller.data = unauthorized_token_data();
    return caller;
  }
  // Rights and the full-access mark are both looked up in the token store on each call, so a
  // caller reflects the token as it stood when the call came in.
  const auto& store = TOKEN_STORE();
  caller.data = resolve_token_data(*store, *caller.bearer);
  caller.full_access = store->is_full_access_token(*caller.bearer);
  return caller;
}

// The answer is a refusal: an empty result means the permission is there, and a status is to be
// returned to the client as it is.
std::optional<Status> missing_permission(const FileCaller& caller, TokenFlag flag) {
  if (caller.data.permissions.*flag) return std::nullopt;
  const auto it = std::find_if(kFlagMessages.begin(), kFlagMessages.end(),
                               [flag](const FlagMessage& m) { return m.flag == flag; });
  return Status(StatusCode::PermissionDenied,
                std::string(it == kFlagMessages.end() ? std::string_view("permission required") : it->message));
}

// Puts the token's root in front of a path from the client. caller_record does the opposite for
// paths going out, so clients work with paths relative to their root.
std::string caller_path(const FileCaller& caller, std::string_view client_path) {
  return token_root_join(caller.data, client_path);
}

bool within_caller_root(const FileCaller& caller, std::string_view path) {
  // The root may be stored without its leading slash, so "a/b" becomes "/a/b" before comparing. An
  // empty one becomes "/", which contains everything.
  const std::string root = slash_form(caller.data.root_dir.starts_with('/') ? caller.data.root_dir
                                                                              : "/" + caller.data.root_dir);
  if (root == "/") return true;
  // A path that comes back unchanged from path_relative_to_root counts as outside the root. The
  // root itself is accepted by the second test, whatever the first one yields for it.
  return path_relative_to_root(slash_form(path), root) != slash_form(path) || slash_form(path) == root;
}

// The token part stays unset for a caller without a bearer. The rules function captures nothing
// and asks the property store each time it is called, so it may outlive the caller and sees later
// changes.
RecordContext record_context(const FileCaller& caller) {
  RecordContext context;
  if (caller.bearer) context.token = RecordToken{*caller.bearer, caller.full_access, caller.data.root_dir};
  context.disk_cache_rules = [](std::string_view path) { return FILE_PROPERTIES_DB().effective_disk_cache_rules(path); };
  return context;
}

// The record is built with full paths and only then cut down to the token's root. The context is
// passed in, so one can serve many entries.
quorvalent::QuorvalentFile caller_record(const FileCaller& caller, const RecordContext& context,
                                         const EntryHandle& entry) {
  auto record = entry_to_proto_file(entry, context);
  strip_token_root(record, caller.data.root_dir);
  return record;
}

// Uses the shared mapping, so a failure gets the same code here as elsewhere in the gRPC layer.
Status error_status(const AppError& error) { return app_error_to_status(error); }

void log_request(const FileCaller&, std::string_view, const std::optional<Status>&) {}

}  // namespace qv::grpc
