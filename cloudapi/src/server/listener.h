// Serving the router on a listening socket: each accepted connection runs on its own strand,
// does TLS when the listener has a TLS context (ALPN "h2" and "http/1.1"), picks HTTP/2 (ALPN,
// or the client preface on cleartext) or HTTP/1.1, and hands every request to the router.
// Connections outlive the listener: aborting a listener stops accepting, while requests in
// progress finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"
#include "server/http.h"

namespace qv::http {

class Router;

// The reply bytes that the HTTP/2 streams sharing it may hold in memory at once: read from
// their bodies and not yet handed to the connection's writer. A stream takes bytes before it
// asks its body for a chunk and gives them back as they go out or when it closes; a stream
// that finds none free waits its turn (first come, first served). Thread-safe.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t limit_bytes);
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t held() const;
  // The most held at any moment so far.
  std::size_t peak() const;
  // Blocks the calling (non-runtime) thread until at most `bytes` are held; false when the
  // time ran out first.
  bool wait_held_at_most(std::size_t bytes, std::chrono::milliseconds timeout) const;

  // Takes n bytes (at most the limit) when they are free and nobody waits; false otherwise.
  bool try_take(std::size_t n);
  // Queues a wait for n bytes (at most the limit); `granted` runs once they are taken for it,
  // on the thread that freed them. Gives the ticket for cancel().
  std::uint64_t wait(std::size_t n, std::function<void()> granted);
  // Drops a queued wait; false when it was granted already.
  bool cancel(std::uint64_t ticket);
  // Counts bytes a body gave beyond what was taken for it, whatever the limit.
  void take_anyway(std::size_t n);
  void give_back(std::size_t n);

 private:
  struct Waiter {
    std::uint64_t ticket;
    std::size_t bytes;
    std::function<void()> granted;
  };
  const std::size_t limit_;
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::deque<Waiter> waiters_;
};

// The budget of every listener of the process (64 MiB).
std::shared_ptr<ReplyBudget> process_reply_budget();

// What a slow or idle client may hold.
struct ServerLimits {
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds header_read_timeout{std::chrono::seconds(30)};
  // An open connection with no request in progress.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
  // A request body that makes no progress; a reply the client stops reading.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(120)};
  std::size_t max_header_bytes = 64 * 1024;
  std::uint32_t max_concurrent_streams = 100;
  // HTTP/2: reply bytes one stream queues at most; less when the client's window is smaller,
  // none while it is closed.
  std::size_t h2_stream_queue_bytes = 1024 * 1024;
  // HTTP/2: the budget all streams share; null is process_reply_budget().
  std::shared_ptr<ReplyBudget> reply_budget;
};

// A loaded server certificate chain and key (opaque; shared by the HTTPS listeners).
class TlsContext;

// Builds a TLS server context from PEM texts: the certificate chain and exactly one private
// key; no client authentication; ALPN "h2" then "http/1.1".
Result<std::shared_ptr<TlsContext>> load_tls_context(std::string_view cert_pem,
                                                     std::string_view key_pem);

// The name the log lines give the TLS implementation.
inline constexpr std::string_view TLS_IMPLEMENTATION_NAME = "OpenSSL";

// Accepts connections until the task is cancelled or accepting fails for good. tls null:
// cleartext (HTTP/1.1 and h2 with prior knowledge).
boost::asio::awaitable<Result<void>> serve_connections(boost::asio::ip::tcp::acceptor acceptor,
                                                       std::shared_ptr<const Router> router,
                                                       std::shared_ptr<TlsContext> tls,
                                                       ServerLimits limits);

// "192.0.2.1:80", "[2001:db8::1]:80".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace qv::http
