/*
 * Serves the calls that create, change, look up, remove and list API tokens, and converts token
 * records to and from their wire messages. Create, modify and remove treat a full-access caller as
 * unlimited; for any other caller they cut the request down to the caller's own record or refuse
 * the target. Changes are made in the token store's memory first and then saved to disk. Replies
 * are built from the resulting record, with the expiry given as time left.
 */
#include "grpc/token_handlers.h"

#include <algorithm>
#include <chrono>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/wrappers.pb.h>

#include "grpc/caller.h"
#include "platform/machine_identity.h"

namespace asio = boost::asio;

namespace qv::grpc {

namespace {

using namespace std::chrono;
namespace pb = google::protobuf;

// Far enough for any real use, near enough that now + the lifetime stays on the clock.
constexpr std::uint64_t kMaxLifetimeSecs = 5'000'000'000;

// Only the leading slash is supplied: "docs" becomes "/docs" and an empty root becomes "/". Other
// parts of the path stay as they were given.
std::string normalized_root(std::string root) {
  if (root.starts_with('/')) return root;
  std::string rooted = "/";
  rooted += root;
  return rooted;
}

// An API-token caller's new root lies inside its own; other callers' roots are taken as given.
std::string granted_root(const HandlerContext& ctx, std::string requested) {
  if (ctx.store->is_full_access_token(ctx.token)) return normalized_root(std::move(requested));
  // The join drops ".." steps that would climb out, so a caller rooted at "/a" that asks for
  // "../b" is granted "/a/b". An empty request yields the caller's own root.
  return normalized_root(token_root_join(ctx.caller, requested));
}

TokenPerms granted_perms(const HandlerContext& ctx, const TokenPerms& requested) {
  if (ctx.store->is_full_access_token(ctx.token)) return requested;
  TokenPerms out;
  // A flag is granted when it is both requested and held by the caller; a flag the caller lacks is
  // dropped without an error.
  for (const TokenFlagInfo& f : token_flags()) out.*f.flag = requested.*f.flag && ctx.caller.permissions.*f.flag;
  return out;
}

// The cap comes before the signed cast, because a lifetime of 2^63 seconds or more would otherwise
// turn negative and put the expiry in the past.
TimePoint expiry_after(TimePoint now, std::uint64_t secs) {
  return now + seconds(static_cast<std::int64_t>(std::min(secs, kMaxLifetimeSecs)));
}

// The record that bounds what the caller hands out: its own for an API token, none for a
// caller with full rights.
const TokenData* caller_limit(const HandlerContext& ctx) {
  // The pointer refers to the caller record inside the context, so it must not be kept longer than
  // the context.
  return ctx.store->is_full_access_token(ctx.token) ? nullptr : &ctx.caller;
}

// A record a limited caller hands out or changes never outlives the caller and keeps on each
// request log the caller's own token has on.
void bound_by(const TokenData* limit, TokenData& d) {
  if (!limit) return;
  // A missing expiry means the token never ends, so it counts as later than any limit. With a
  // caller ending in one hour, both "none" and "two hours" become one hour, while "ten minutes"
  // stays.
  if (limit->expires_in && (!d.expires_in || *limit->expires_in < *d.expires_in)) d.expires_in = limit->expires_in;
  d.enable_grpc_log = d.enable_grpc_log || limit->enable_grpc_log;
  d.enable_stream_file_log = d.enable_stream_file_log || limit->enable_stream_file_log;
}

// Whether a limited caller may change or remove the token of this record.
bool within(const TokenData* limit, const TokenData& target) {
  if (!limit) return true;
  // Both tests must hold: the target may have no flag the caller lacks, and its root must be the
  // caller's root or lie below it.
  return perms_within(target.permissions, limit->permissions) && root_contains(limit->root_dir, target.root_dir);
}

Status wider_than_caller() {
  return Status(StatusCode::PermissionDenied, "token has rights or a root wider than the caller's");
}

}  // namespace

// Fields are found by flag name through reflection, so each name in the flag table must also be a
// bool field of the TokenPermissions message. A flag added on one side needs its match on the
// other.
quorvalent::TokenPermissions perms_to_proto(const TokenPerms& perms) {
  quorvalent::TokenPermissions out;
  const pb::Descriptor* d = out.GetDescriptor();
  const pb::Reflection* r = out.GetReflection();
  for (const TokenFlagInfo& f : token_flags()) r->SetBool(&out, d->FindFieldByName(std::string(f.name)), perms.*f.flag);
  return out;
}

TokenPerms perms_from_proto(const quorvalent::TokenPermissions& perms) {
  TokenPerms out;
  const pb::Descriptor* d = perms.GetDescriptor();
  const pb::Reflection* r = perms.GetReflection();
  for (const TokenFlagInfo& f : token_flags()) out.*f.flag = r->GetBool(perms, d->FindFieldByName(std::string(f.name)));
  return out;
}

quorvalent::TokenInfo token_info_from_data(std::string_view token, const TokenData& data, TimePoint now) {
  quorvalent::TokenInfo info;
  info.set_token(std::string(token));
  info.set_root_dir(data.root_dir);
  *info.mutable_permissions() = perms_to_proto(data.permissions);
  if (data.expires_in) {
    const auto left = duration_cast<seconds>(*data.expires_in - now).count();
    // The test for a positive value matters because the field is unsigned: a token that ended 5
    // seconds ago would otherwise show a huge remaining time instead of 0.
    info.set_expires_in(left > 0 ? static_cast<std::uint64_t>(left) : 0);
  }
  info.set_friendly_name(data.friendly_name);
  info.set_enable_grpc_log(data.enable_grpc_log);
  info.set_enable_stream_file_log(data.enable_stream_file_log);
  return info;
}

void register_token_handlers(QuorvalentFileSrv& srv, const HandlerEnv& env) {
  register_unary<quorvalent::CreateTokenRequest, quorvalent::TokenInfo>(
      srv, env, "CreateToken",
      [](HandlerContext& ctx, const quorvalent::CreateTokenRequest& req) -> asio::awaitable<Reply<quorvalent::TokenInfo>> {
        TokenData d;
        // A request without permissions gets a default TokenPerms, not the caller's own set.
        d.permissions = granted_perms(ctx, req.has_permissions() ? perms_from_proto(req.permissions()) : TokenPerms{});
        d.root_dir = granted_root(ctx, req.root_dir());
        d.friendly_name = req.friendly_name().empty() ? "User Token" : req.friendly_name();
        // One clock reading serves both the expiry and the reply, so an unlimited caller asking
        // for 3600 seconds is told exactly 3600.
        const TimePoint now = ctx.store->now();
        // Zero and an absent field both mean no expiry at this point; bound_by may still set one
        // afterwards.
        if (req.has_expires_in() && req.expires_in() != 0) d.expires_in = expiry_after(now, req.expires_in());
        // Both request logs are on unless the request turns them off explicitly.
        d.enable_grpc_log = !req.has_enable_grpc_log() || req.enable_grpc_log();
        d.enable_stream_file_log = !req.has_enable_stream_file_log() || req.enable_stream_file_log();
        // This must come after the requested values are filled in, since it corrects them against
        // the caller's record.
        bound_by(caller_limit(ctx), d);
        std::string token = new_uuid_v4();
        ctx.store->put_api_token(token, d);
        ctx.store->save_api_tokens();
        co_return token_info_from_data(token, d, now);
      });

  register_unary<quorvalent::ModifyTokenRequest, quorvalent::TokenInfo>(
      srv, env, "ModifyToken",
      [](HandlerContext& ctx, const quorvalent::ModifyTokenRequest& req) -> asio::awaitable<Reply<quorvalent::TokenInfo>> {
        const std::string& token = req.token();
        auto not_found = [] { return reply_error(StatusCode::NotFound, "token not found or immutable"); };
        // Device and login tokens have no editable record, so they get the same answer as an
        // unknown token.
        if (ctx.store->is_device_token(token) || ctx.store->is_admin_token(token)) co_return not_found();
        const TimePoint now = ctx.store->now();
        std::optional<std::string> root;
        // The new root and permissions are worked out before modify_api_token, which holds the
        // API-token lock while it runs the change. Code inside the change must not call store
        // methods that take that lock again.
        if (req.has_root_dir()) root = granted_root(ctx, req.root_dir());
        std::optional<TokenPerms> perms;
        if (req.has_permissions()) perms = granted_perms(ctx, perms_from_proto(req.permissions()));
        const TokenData* limit = caller_limit(ctx);
        bool refused = false;
        std::optional<TokenData> changed = ctx.store->modify_api_token(token, [&](TokenData& d) {
          // The record is tested as it stands before the change, so a limited caller cannot first
          // narrow a wider token and then own it. On refusal the record is left untouched.
          if (!within(limit, d)) {
            refused = true;
            return;
          }
          if (root) d.root_dir = *root;
          if (perms) d.permissions = *perms;
          if (req.has_friendly_name()) d.friendly_name = req.friendly_name();
          // Absent keeps the present expiry, 0 removes it, and another value counts from now
          // rather than from the old expiry.
          if (req.has_expires_in()) {
            if (req.expires_in() == 0) {
              d.expires_in.reset();
            } else {
              d.expires_in = expiry_after(now, req.expires_in());
            }
          }
          if (req.has_enable_grpc_log()) d.enable_grpc_log = req.enable_grpc_log();
          if (req.has_enable_stream_file_log()) d.enable_stream_file_log = req.enable_stream_file_log();
          // This runs for fields the request did not mention too, so even a rename by a limited
          // caller can bring the token's expiry forward to the caller's.
          bound_by(limit, d);
        });
        if (!changed) co_return not_found();
        // A refused change still returns the unchanged record, so "refused" has to be tested
        // separately from a missing token.
        if (refused) co_return reply_error(wider_than_caller());
        ctx.store->save_api_tokens();
        co_return token_info_from_data(token, *changed, now);
      });

  // Public, for another instance checking a token it was given: without a header the token in
  // the message is the caller's credential; a caller that sends one must manage tokens.
  register_unary<pb::StringValue, quorvalent::TokenInfo>(
      srv, env, "GetApiTokenInfo",
      [](HandlerContext& ctx, const pb::StringValue& req) -> asio::awaitable<Reply<quorvalent::TokenInfo>> {
        if (bearer_token_from_metadata(ctx.call.metadata)) {
          if (auto denied = check_permission(ctx.caller, &TokenPerms::allow_token_management)) co_return reply_error(*denied);
        }
        // The lookup covers API tokens alone; a device or login token is answered as not found.
        const std::optional<TokenData> data = ctx.store->api_token(req.value());
        if (!data) co_return reply_error(Status(StatusCode::NotFound, "token not found"));
        co_return token_info_from_data(req.value(), *data, ctx.store->now());
      });

  register_unary<pb::StringValue, quorvalent::Empty>(
      srv, env, "RemoveToken",
      [](HandlerContext& ctx, const pb::StringValue& req) -> asio::awaitable<Reply<quorvalent::Empty>> {
        if (const TokenData* limit = caller_limit(ctx)) {
          // Login tokens and the device token hold every right: wider than any API token.
          const bool full_target = ctx.store->is_full_access_token(req.value());
          const std::optional<TokenData> target = ctx.store->api_token(req.value());
          if (full_target || (target && !within(limit, *target))) co_return reply_error(wider_than_caller());
        }
        // Despite its name this removes the token from both the API and the login tables. An
        // unknown token is no error, so repeating the call gives the same empty reply.
        ctx.store->remove_admin_token(req.value());
        co_return quorvalent::Empty{};
      });

  register_unary<quorvalent::Empty, quorvalent::ListTokensResult>(
      srv, env, "ListTokens",
      [](HandlerContext& ctx, const quorvalent::Empty&) -> asio::awaitable<Reply<quorvalent::ListTokensResult>> {
        const bool full = ctx.store->is_full_access_token(ctx.token);
        const TimePoint now = ctx.store->now();
        quorvalent::ListTokensResult out;
        // The loop runs over a copy of the table, so the store's lock is not held while the reply
        // is built.
        for (const auto& [token, data] : ctx.store->api_tokens()) {
          if (!full && !root_contains(ctx.caller.root_dir, data.root_dir)) continue;
          // An API token sees the other tokens' records, never their secrets.
          const bool own = secrets_equal(token, ctx.token);
          *out.add_tokens() = token_info_from_data(full || own ? std::string_view(token) : std::string_view(), data, now);
        }
        co_return out;
      });
}

}  // namespace qv::grpc
