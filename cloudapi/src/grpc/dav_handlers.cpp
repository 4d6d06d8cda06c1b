// Hashing a password costs a slow key derivation and writing the file blocks: both run on the
// blocking pool. A user is added in one step of the table (insert when absent), so two adds of
// one name give one user and one refusal.
#include "grpc/dav_handlers.h"

#include <google/protobuf/wrappers.pb.h>

#include "account/account_client.h"
#include "core/runtime.h"
#include "grpc/caller.h"
#include "quorvalent.pb.h"
#include "server/webdav/dav_config.h"
#include "server/webdav/dav_guard.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;
using google::protobuf::StringValue;

constexpr const char* kModifyUsers = "modify DAV config permission required";
constexpr const char* kModifyServer = "modify dav config permission required";

// A rooted caller is refused with the method's own permission text: to it, these changes are
// a right it does not have.
std::optional<Status> refuse_rooted(const HandlerContext& ctx, std::string_view text) {
  if (!token_is_rooted(ctx.caller)) return std::nullopt;
  return Status(StatusCode::PermissionDenied, std::string(text));
}

Status not_found(std::string_view name) {
  return Status(StatusCode::NotFound, "User '" + std::string(name) + "' not found");
}

awaitable<std::string> hashed(std::string password) {
  // A named job: a lambda made inside the co_await expression is destroyed twice by GCC 12.
  auto job = [password = std::move(password)] { return hash_dav_password(password); };
  co_return co_await spawn_blocking(std::move(job));
}

void fill_user(pb::GetDavUserResult& out, const DavUser& user) {
  out.set_user_name(user.username);
  // The stored value is a hash: it is never sent, and field 2 stays empty.
  out.set_root_path(user.root_path.string());
  out.set_read_only(user.read_only);
  out.set_enabled(user.is_enabled);
  out.set_guest(user.is_guest);
}

awaitable<Reply<pb::Empty>> add_dav_user(HandlerContext& ctx, const pb::AddDavUserRequest& req) {
  if (auto refused = refuse_rooted(ctx, kModifyUsers)) co_return reply_error(*refused);
  const std::string& name = req.user_name();
  const bool guest = req.has_guest() && req.guest();
  if (DAV_USERS().contains(name))
    co_return reply_error(Status(StatusCode::AlreadyExists, "User '" + name + "' already exists"));
  if (name.empty()) co_return reply_error(AppError(ErrorKind::InvalidData, "Username cannot be empty"));
  if (req.password().empty() && !guest)
    co_return reply_error(AppError(ErrorKind::InvalidData, "Password cannot be empty for regular users"));
  if (const std::optional<std::string> admin = VEROLIN_CLIENT().account_user_name();
      admin && dav::same_account_name(name, *admin))
    co_return reply_error(AppError(ErrorKind::InvalidData, "user name is identical to an admin user name"));

  DavUser user;
  user.username = name;
  user.password = co_await hashed(req.password());
  user.root_path = req.has_root_path() ? req.root_path() : "/";
  user.read_only = req.has_read_only() && req.read_only();
  user.is_enabled = !req.has_enabled() || req.enabled();
  user.is_guest = guest;
  bool inserted = false;
  DAV_USERS().get_or_insert_with(name, [&] {
    inserted = true;
    return user;
  });
  if (!inserted) co_return reply_error(Status(StatusCode::AlreadyExists, "User '" + name + "' already exists"));
  if (Result<void> saved = co_await save_dav_server_config(); !saved) co_return reply_error(saved.error());
  co_return pb::Empty{};
}

awaitable<Reply<pb::GetDavUserResult>> get_dav_user(HandlerContext&, const StringValue& req) {
  const std::optional<DavUser> user = DAV_USERS().get(req.value());
  if (!user) co_return reply_error(not_found(req.value()));
  pb::GetDavUserResult out;
  fill_user(out, *user);
  co_return out;
}

awaitable<Reply<pb::Empty>> modify_dav_user(HandlerContext& ctx, const pb::ModifyDavUserRequest& req) {
  if (auto refused = refuse_rooted(ctx, kModifyUsers)) co_return reply_error(*refused);
  const std::string& name = req.user_name();
  if (!DAV_USERS().contains(name)) co_return reply_error(not_found(name));
  std::optional<std::string> password;
  if (req.has_password()) password = co_await hashed(req.password());
  // The guest flag is not the caller's to change here, and a regular login never goes without
  // a password: the check reads the flag under the entry's lock.
  const std::optional<Status> refusal = DAV_USERS().with_value(name, [&](DavUser* user) -> std::optional<Status> {
    if (!user) return not_found(name);
    if (req.has_password() && req.password().empty() && !user->is_guest)
      return app_error_to_status(AppError(ErrorKind::InvalidData, "Password cannot be empty for regular users"));
    if (password) user->password = std::move(*password);
    if (req.has_root_path()) user->root_path = req.root_path();
    if (req.has_read_only()) user->read_only = req.read_only();
    if (req.has_enabled()) user->is_enabled = req.enabled();
    return std::nullopt;
  });
  if (refusal) co_return reply_error(*refusal);
  if (Result<void> saved = co_await save_dav_server_config(); !saved) co_return reply_error(saved.error());
  co_return pb::Empty{};
}

awaitable<Reply<pb::Empty>> remove_dav_user(HandlerContext& ctx, const StringValue& req) {
  if (auto refused = refuse_rooted(ctx, kModifyUsers)) co_return reply_error(*refused);
  if (!DAV_USERS().remove(req.value())) co_return reply_error(not_found(req.value()));
  if (Result<void> saved = co_await save_dav_server_config(); !saved) co_return reply_error(saved.error());
  co_return pb::Empty{};
}

awaitable<Reply<pb::GetDavServerConfigResult>> get_dav_server_config(HandlerContext&, const pb::Empty&) {
  pb::GetDavServerConfigResult out;
  DAV_USERS().for_each([&](const std::string&, const DavUser& user) { fill_user(*out.add_dav_users(), user); });
  out.set_enable_dav_server(dav_enabled());
  out.set_dav_path("/dav");
  out.set_enable_quorvalent_account(dav_account_enabled());
  out.set_quorvalent_account_root_path(dav_account_root().string());
  out.set_quorvalent_account_read_only(dav_account_read_only());
  out.set_enable_anonymous_access(dav_anonymous_enabled());
  out.set_anonymous_root_path(dav_anonymous_root().string());
  out.set_anonymous_read_only(dav_anonymous_read_only());
  out.set_enable_access_log(dav_access_log_enabled());
  co_return out;
}

awaitable<Reply<pb::Empty>> set_dav_server_config(HandlerContext& ctx, const pb::ModifyDavServerConfigRequest& req) {
  if (auto refused = refuse_rooted(ctx, kModifyServer)) co_return reply_error(*refused);
  DavSwitchChanges changes;
  if (req.has_enable_dav_server()) changes.enable_dav_server = req.enable_dav_server();
  if (req.has_enable_quorvalent_account()) changes.enable_quorvalent_account = req.enable_quorvalent_account();
  if (req.has_quorvalent_account_root_path()) changes.quorvalent_account_root_path = req.quorvalent_account_root_path();
  if (req.has_quorvalent_account_read_only()) changes.quorvalent_account_read_only = req.quorvalent_account_read_only();
  if (req.has_enable_anonymous_access()) changes.enable_anonymous_access = req.enable_anonymous_access();
  if (req.has_anonymous_root_path()) changes.anonymous_root_path = req.anonymous_root_path();
  if (req.has_anonymous_read_only()) changes.anonymous_read_only = req.anonymous_read_only();
  if (req.has_enable_access_log()) changes.enable_access_log = req.enable_access_log();
  // Each field is set, then the file written, before the next: the steps run on the blocking
  // pool as one job, since each write blocks.
  auto job = [changes = std::move(changes)] { return apply_dav_switch_changes(changes, write_dav_server_config); };
  Result<void> applied = co_await spawn_blocking(std::move(job));
  if (!applied) co_return reply_error(applied.error());
  co_return pb::Empty{};
}

}  // namespace

void add_dav_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::AddDavUserRequest, pb::Empty>(service, env, "AddDavUser", add_dav_user);
  register_unary<StringValue, pb::GetDavUserResult>(service, env, "GetDavUser", get_dav_user);
  register_unary<pb::ModifyDavUserRequest, pb::Empty>(service, env, "ModifyDavUser", modify_dav_user);
  register_unary<StringValue, pb::Empty>(service, env, "RemoveDavUser", remove_dav_user);
  register_unary<pb::Empty, pb::GetDavServerConfigResult>(service, env, "GetDavServerConfig", get_dav_server_config);
  register_unary<pb::ModifyDavServerConfigRequest, pb::Empty>(service, env, "SetDavServerConfig",
                                                              set_dav_server_config);
}

}  // namespace qv::grpc
