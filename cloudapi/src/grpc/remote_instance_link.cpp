/*
 * Connects this process to another instance over the service client and wraps the result as the
 * remote link that api/quorvalent uses. The installed connector opens a channel, waits for it to
 * be ready, with a deadline if one is given, and only then builds the link. Calls on the link go
 * through one shared client, whose replies and errors are turned into the remote types. Uploads go
 * through a sender that is created at the first upload or control call and then kept.
 */
#include "grpc/remote_instance_link.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/quorvalent/remote_link.h"
#include "grpc/remote_upload_sender.h"
#include "grpc/service_client.h"
#include "platform/machine_identity.h"

namespace qv::grpc {

namespace asio = boost::asio;

namespace {

RemoteStatus remote_status(Status status) {
  return RemoteStatus{static_cast<std::uint32_t>(status.code), std::move(status.message), std::nullopt};
}

class Stream final : public RemoteStream {
 public:
  explicit Stream(std::unique_ptr<MessageStream> items) : items_(std::move(items)) {}
  asio::awaitable<std::optional<RemoteResult<RemoteMessage>>> next() override {
    auto item = co_await items_->next();
    // Three outcomes leave here: no value at the end of the stream, an error as a remote status,
    // or the message itself.
    if (!item) co_return std::nullopt;
    if (!*item) co_return std::unexpected(remote_status(std::move(item->error())));
    co_return RemoteMessage(std::move(**item));
  }

 private:
  std::unique_ptr<MessageStream> items_;
};

class Link final : public RemoteLink {
 public:
  Link(std::shared_ptr<ClientChannel> channel, std::string token, std::string user_agent, bool with_metadata)
      : client_(std::make_shared<ServiceClient>(std::move(channel), std::move(token), std::move(user_agent))),
        with_metadata_(with_metadata) {}

  asio::awaitable<RemoteResult<RemoteMessage>> unary(std::string_view method,
                                                     const google::protobuf::Message& request) override {
    std::expected<UnaryReply, Status> reply;
    // Only unary calls heed this flag; server streams go out the same way for both settings.
    if (with_metadata_) {
      reply = co_await client_->unary(method, request);
    } else {
      reply = co_await client_->unary_without_metadata(method, request);
    }
    if (!reply) co_return std::unexpected(remote_status(std::move(reply.error())));
    co_return std::move(reply->message);
  }

  asio::awaitable<RemoteResult<std::unique_ptr<RemoteStream>>> server_stream(
      std::string_view method, const google::protobuf::Message& request) override {
    auto reply = co_await client_->server_stream(method, request);
    if (!reply) co_return std::unexpected(remote_status(std::move(reply.error())));
    co_return std::make_unique<Stream>(std::move(reply->items));
  }

  ApiTask<void> remote_upload(RemoteUploadFile file) override {
    // The local handle keeps the sender alive for the whole upload.
    auto upload_sender = co_await sender();
    co_return co_await upload_sender->upload(std::move(file));
  }

  asio::awaitable<void> remote_upload_control(std::string upload_id, RemoteUploadControlKind kind) override {
    auto upload_sender = co_await sender();
    co_await upload_sender->control(std::move(upload_id), kind);
  }

 private:
  // One sender per link: every upload to the other instance shares its event stream.
  asio::awaitable<std::shared_ptr<RemoteUploadSender>> sender() {
    // The executor is fetched before the lock is taken: nothing may suspend while the mutex is
    // held, since the coroutine could resume on another thread. The executor of the first caller
    // is the one handed to the sender.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::lock_guard lock(sender_mutex_);
    if (!sender_) sender_ = RemoteUploadSender::create(executor, remote_upload_calls(client_), instance_device_id());
    co_return sender_;
  }

  std::shared_ptr<const ServiceClient> client_;
  bool with_metadata_;
  std::mutex sender_mutex_;
  std::shared_ptr<RemoteUploadSender> sender_;
};

}  // namespace

void install_remote_instance_connector() {
  set_remote_connector([](RemoteLinkOptions options)
                           -> asio::awaitable<std::expected<std::shared_ptr<RemoteLink>, RemoteConnectError>> {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto channel = ClientChannel::create(executor, ClientChannel::Options{options.url, options.insecure_tls});
    std::expected<void, std::string> ready;
    if (options.connect_timeout) {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(executor, *options.connect_timeout);
      // Whichever finishes first cancels the other. Index 0 is the channel's answer, which can
      // still be a failure and is checked below; index 1 is the timer, so a limit that runs out
      // gives the timeout error.
      auto first = co_await (channel->ready() || timer.async_wait(asio::use_awaitable));
      if (first.index() == 1) co_return std::unexpected(RemoteConnectError{true, "connection timed out"});
      ready = std::get<0>(std::move(first));
    } else {
      ready = co_await channel->ready();
    }
    // The flag is false here and true for a timeout, so the caller can tell the two apart.
    if (!ready) co_return std::unexpected(RemoteConnectError{false, "transport error: " + ready.error()});
    co_return std::make_shared<Link>(std::move(channel), std::move(options.token), std::move(options.user_agent),
                                     options.with_metadata);
  });
}

}  // namespace qv::grpc
