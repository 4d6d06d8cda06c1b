/*
 * Answers RemoteReadData by handing the received bytes to whoever waits for exactly that read. The
 * session and its token are checked first, then the request's fields form the key under which the
 * waiter is looked up.
 */
#include "grpc/remote_read_handlers.h"

#include <string>

#include "api/remote_rpc/remote_rpc_api.h"
#include "quorvalent.pb.h"

namespace qv::grpc {

namespace pb = quorvalent;

void add_remote_read_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::RemoteReadDataUpload, pb::RemoteReadDataReply>(
      service, env, "RemoteReadData",
      [](HandlerContext& ctx, const pb::RemoteReadDataUpload& request) -> boost::asio::awaitable<Reply<pb::RemoteReadDataReply>> {
        auto session = find_remote_channel(request.upload_id());
        if (!session || session->token != ctx.token) {
          co_return reply_error(StatusCode::NotFound, "Upload session not found");
        }
        const std::string& data = request.data();
        pb::RemoteReadDataReply out;
        out.set_bytes_received(data.size());
        out.set_is_last_chunk(request.is_last_chunk());
        // All four values must match the read that was asked for; another length or lazy flag
        // makes a different key.
        const RemoteReadKey key{request.upload_id(), request.offset(), request.length(), request.lazy_read()};
        if (deliver_remote_read(key, Bytes(data.begin(), data.end()))) {
          out.set_success(true);
        } else {
          // A missing waiter is reported inside the reply, not as a call error.
          out.set_success(false);
          out.set_error_message("No pending read waiter found for this request");
        }
        co_return out;
      });
}

}  // namespace qv::grpc
