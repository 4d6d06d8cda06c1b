// The frame every handler runs in: the bearer token from the "authorization" metadata, the
// caller's record, the one permission test of the method, then the handler's own work, whose
// failure becomes a status in one place. Handlers are typed on their request and reply
// messages; the frame does the casting.
//
//   register_unary<quorvalent::Empty, quorvalent::GetAllCloudApisResult>(
//       srv, env, "GetAllCloudApis",
//       [](HandlerContext& ctx, const quorvalent::Empty&) -> asio::awaitable<Reply<...>> { ... });
//
// The permission of a method comes from method_permission (the table below); a method missing
// from it runs without a permission test.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "fs/fs.h"
#include "grpc/error_status.h"
#include "grpc/file_record.h"
#include "grpc/service.h"
#include "grpc/status.h"
#include "grpc/token_store.h"

namespace qv::grpc {

// The permission a method tests and the message a caller without it receives.
struct PermissionRule {
  TokenFlag flag = nullptr;
  std::string_view message;
};

// How a call whose token resolves to nothing is answered: the account, settings and task
// methods refuse it as unauthenticated; the file methods treat it as a caller without rights.
enum class UnknownToken : std::uint8_t { Unauthenticated, NoRights };

struct MethodPermission {
  std::string_view method;  // "GetAllCloudApis"
  PermissionRule rule;
  UnknownToken unknown = UnknownToken::Unauthenticated;
};

// Every method with a permission test that runs in this frame, in table order.
std::span<const MethodPermission> method_permissions();
const MethodPermission* method_permission(std::string_view method);

// Where the frame finds the token store; empty: TOKEN_STORE.
struct HandlerEnv {
  std::function<std::shared_ptr<TokenStore>()> store;
  std::shared_ptr<TokenStore> token_store() const;
};

struct HandlerContext {
  CallContext& call;
  std::shared_ptr<TokenStore> store;
  std::string token;  // what followed "Bearer " (empty when there was none)
  TokenData caller;

  // A client path mapped under the caller's root.
  std::string path_in_root(std::string_view client_path) const { return token_root_join(caller, client_path); }
  // The same for a path the method renames, moves or deletes: a rooted caller's own root
  // (as "", "/" or "..") is refused, since the root is not the caller's to change.
  std::expected<std::string, Status> changeable_path_in_root(std::string_view client_path) const;
  // Who the file-system layer sees: the gRPC client, owner of the handles it opens.
  Requester requester() const;
  // The record of the open handle when this caller opened it and its file lies inside the
  // caller's root; a handle of another caller or of the mount is answered as unknown.
  std::expected<OpenFileHandle, Status> own_handle(const VirtualFs& fs, std::uint64_t fh) const;
};

template <class T>
using Reply = std::expected<T, Status>;

inline std::unexpected<Status> reply_error(Status status) { return std::unexpected(std::move(status)); }
inline std::unexpected<Status> reply_error(const AppError& e) { return std::unexpected(app_error_to_status(e)); }
inline std::unexpected<Status> reply_error(StatusCode code, std::string message) {
  return std::unexpected(Status(code, std::move(message)));
}

// The token and disk-cache rules the record builder needs for this caller.
RecordContext record_context(const HandlerContext& ctx);
RecordContext record_context_for(const TokenStore& store, const std::optional<std::string>& token,
                                 const TokenData& caller);
// The record of an entry as this caller sees it (built, then made relative to the caller's root).
quorvalent::QuorvalentFile caller_record(const HandlerContext& ctx, const RecordContext& records,
                                         const EntryHandle& entry);
quorvalent::QuorvalentFile record_for_caller(const TokenData& caller, const RecordContext& records,
                                             const EntryHandle& entry);
// The same record written into `out`, a cleared message, by a builder of the caller's context.
void fill_record_for_caller(quorvalent::QuorvalentFile& out, const TokenData& caller, RecordBuilder& records,
                            const EntryHandle& entry);
// A local-disk account names itself by its host folder (user and nick name): a rooted caller
// gets neither.
void withhold_host_paths(quorvalent::CloudApi& item, const CloudStorageApi& api);
// The request log of one call: 200, or the HTTP form of the failure.
void log_call(const HandlerContext& ctx, std::string_view method, const Status* failure);

// Steps before the work: the caller's record and the permission test. With a rule, a missing
// or unknown token is refused as `unknown` says; without one, the record is resolved as far as
// the token allows and nothing is refused.
std::expected<HandlerContext, Status> enter_frame(CallContext& call, const HandlerEnv& env,
                                                  const MethodPermission* permission);

template <class Req, class Rep>
using UnaryWork = std::function<boost::asio::awaitable<Reply<Rep>>(HandlerContext&, const Req&)>;
template <class Req>
using StreamWork = std::function<boost::asio::awaitable<Reply<StreamReply>>(HandlerContext&, const Req&)>;
template <class Rep>
using ClientStreamWork = std::function<boost::asio::awaitable<Reply<Rep>>(HandlerContext&, MessageStream&)>;

template <class Req, class Rep>
void register_unary(QuorvalentFileSrv& srv, HandlerEnv env, std::string_view method, UnaryWork<Req, Rep> work) {
  const MethodPermission* permission = method_permission(method);
  srv.set_unary(method, [env = std::move(env), permission, work = std::move(work)](
                            CallContext& call, const google::protobuf::Message& message)
                            -> boost::asio::awaitable<std::expected<UnaryReply, Status>> {
    std::expected<HandlerContext, Status> ctx = enter_frame(call, env, permission);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    Reply<Rep> reply = co_await work(*ctx, static_cast<const Req&>(message));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return UnaryReply{{}, std::make_unique<Rep>(std::move(*reply))};
  });
}

template <class Req>
void register_server_stream(QuorvalentFileSrv& srv, HandlerEnv env, std::string_view method, StreamWork<Req> work) {
  const MethodPermission* permission = method_permission(method);
  srv.set_server_stream(method, [env = std::move(env), permission, work = std::move(work)](
                                    CallContext& call, const google::protobuf::Message& message)
                                    -> boost::asio::awaitable<std::expected<StreamReply, Status>> {
    std::expected<HandlerContext, Status> ctx = enter_frame(call, env, permission);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    co_return co_await work(*ctx, static_cast<const Req&>(message));
  });
}

template <class Rep>
void register_client_stream(QuorvalentFileSrv& srv, HandlerEnv env, std::string_view method,
                            ClientStreamWork<Rep> work) {
  const MethodPermission* permission = method_permission(method);
  srv.set_client_stream(method, [env = std::move(env), permission, work = std::move(work)](
                                    CallContext& call, MessageStream& requests)
                                    -> boost::asio::awaitable<std::expected<UnaryReply, Status>> {
    std::expected<HandlerContext, Status> ctx = enter_frame(call, env, permission);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    Reply<Rep> reply = co_await work(*ctx, requests);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return UnaryReply{{}, std::make_unique<Rep>(std::move(*reply))};
  });
}

}  // namespace qv::grpc
