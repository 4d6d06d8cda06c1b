// One accepted connection: TLS (when the listener has a context), the protocol choice, then an
// HTTP/1.1 loop on Beast's parser or an HTTP/2 session on nghttp2. Everything of a connection
// runs on its strand, so the session state needs no locks; waits between its coroutines use
// timers as events (set the condition, then cancel the timer).
#include "server/listener.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <deque>
#include <map>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "core/logging.h"
#include "core/runtime.h"
#include "server/router.h"

namespace qv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "cloudapi::web_server";
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kH1ReadChunk = 256 * 1024;
constexpr std::size_t kH2WriteBatch = 512 * 1024;    // bytes gathered per socket write
constexpr std::int32_t kH2StreamWindow = 1024 * 1024;
constexpr std::int32_t kH2ConnectionWindow = 16 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// Waits on a timer used as an event; true when the deadline passed (no wake came).
asio::awaitable<bool> wait_event(asio::steady_timer& t, std::optional<Clock::duration> limit) {
  if (limit) {
    t.expires_after(*limit);
  } else {
    t.expires_at(Clock::time_point::max());
  }
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

bool is_hop_by_hop(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
         name == "upgrade" || name == "proxy-connection" || name == "te" ||
         name == "content-length";
}

Response internal_error() { return Response::text(500, "Internal Server Error", "text/plain; charset=utf-8"); }

asio::awaitable<Response> call_router(const Router& router, Request& req) {
  try {
    co_return co_await router.handle(req);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    QV_LOG_ERROR(kTarget, "request {} {} failed: {}", req.method, req.path, e.what());
  } catch (const std::exception& e) {
    QV_LOG_ERROR(kTarget, "request {} {} failed: {}", req.method, req.path, e.what());
  }
  co_return internal_error();
}

void split_target(Request& req) {
  const std::size_t q = req.target.find('?');
  if (q == std::string::npos) {
    req.path = req.target;
  } else {
    req.path = req.target.substr(0, q);
    req.query = req.target.substr(q + 1);
  }
}

// An absolute-form target ("http://host:port/path?query", as proxies and some clients send it)
// becomes the origin form; its authority replaces the Host header. False when it is not one.
bool take_absolute_form(Request& req) {
  std::string_view t = req.target;
  const std::size_t colon = t.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(t.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  t.remove_prefix(colon + 3);
  const std::size_t end = std::min(t.find('/'), t.find('?'));
  std::string_view authority = t.substr(0, end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return false;
  const std::string_view rest = end == std::string_view::npos ? std::string_view() : t.substr(end);
  req.authority = std::string(authority);
  req.target = rest.starts_with('/') ? std::string(rest) : std::string("/").append(rest);
  return true;
}

// Writes the whole buffer sequence; an error or a stalled client ends it.
template <class Stream, class Buffers>
asio::awaitable<error_code> write_all(Stream& stream, const Buffers& buffers) {
  error_code ec;
  co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// ---- HTTP/1.1 ----------------------------------------------------------------------------

using H1Parser = bhttp::request_parser<bhttp::buffer_body>;

// The connection buffer's room while a request body is read: Beast's largest read.
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// The most one read takes of what the kernel has queued on a cleartext socket.
constexpr std::size_t kQueuedReadBytes = 1024 * 1024;

template <class Stream>
class H1BodyReader final : public BodyReader {
 public:
  H1BodyReader(Stream& stream, beast::flat_buffer& buffer, H1Parser& parser, ServerLimits limits,
               bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), limits_(limits),
        expect_continue_(expect_continue) {}

  asio::awaitable<BodyChunk> read(std::size_t max_bytes) override {
    if (failed_) co_return BodyChunk(fail(*failed_));
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::get_lowest_layer(stream_).expires_after(limits_.stall_timeout);
      if (error_code ec = co_await write_all(stream_, asio::buffer(cont.data(), cont.size()))) {
        co_return remember(AppError::io(ec, "request body"));
      }
    }
    // Beast reads the socket in steps of the buffer's free room (at most 64 KiB): a buffer left
    // at the size of the header would take a large body a kilobyte per system call.
    if (buffer_.capacity() < kBodyReadBytes) buffer_.reserve(kBodyReadBytes);
    auto& lowest = beast::get_lowest_layer(stream_);
    std::string out;
    out.resize_and_overwrite(std::max<std::size_t>(1, max_bytes), [](char*, std::size_t n) { return n; });
    std::size_t filled = 0;
    // Fills the chunk while bytes are at hand, and waits for the client only while it is empty.
    while (!parser_.is_done() && filled < out.size()) {
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        if (error_code ec = take_queued(out, filled)) co_return remember(AppError::io(ec, "request body"));
        if (parser_.is_done() || filled == out.size()) break;
      }
      error_code ec;
      if (filled > 0 && buffer_.size() == 0 && lowest.socket().available(ec) == 0) break;
      parser_.get().body().data = out.data() + filled;
      parser_.get().body().size = out.size() - filled;
      lowest.expires_after(limits_.stall_timeout);
      co_await bhttp::async_read_some(stream_, buffer_, parser_,
                                      asio::redirect_error(asio::use_awaitable, ec));
      filled = out.size() - parser_.get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return remember(AppError::io(ec, "request body"));
    }
    if (parser_.is_done() && buffer_.size() == 0) buffer_.shrink_to_fit();
    if (filled == 0) co_return BodyChunk(std::nullopt);
    out.resize(filled);
    co_return BodyChunk(std::move(out));
  }

  std::optional<std::uint64_t> length() const override {
    if (auto n = parser_.content_length()) return *n;
    return std::nullopt;
  }

  bool failed() const { return failed_.has_value(); }

 private:
  BodyChunk remember(AppError e) {
    failed_ = e;
    return BodyChunk(fail(std::move(e)));
  }
  // Parses into the chunk what the connection buffer holds and what the kernel has queued on
  // the socket, in large non-blocking reads on this thread: a trip through the reactor (most
  // often a thread hand-off) for every 64 KiB took a 1 GiB body 16,000 reads and 285,000 futex
  // calls. Stops when nothing is queued; the end of the stream and socket errors are left to
  // the reactor's read, which reports them as before.
  error_code take_queued(std::string& out, std::size_t& filled) {
    const int fd = beast::get_lowest_layer(stream_).socket().native_handle();
    bool need_more = buffer_.size() == 0;
    while (!parser_.is_done() && filled < out.size()) {
      if (need_more) {
        // Room for what the handler asked, so that a small body leaves the buffer at its size.
        const auto room = buffer_.prepare(std::clamp(out.size() - filled, kBodyReadBytes, kQueuedReadBytes));
        const ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer_.commit(static_cast<std::size_t>(n));
      }
      parser_.get().body().data = out.data() + filled;
      parser_.get().body().size = out.size() - filled;
      error_code ec;
      const std::size_t used = parser_.put(buffer_.data(), ec);
      buffer_.consume(used);
      filled = out.size() - parser_.get().body().size;
      if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) return ec;
      need_more = ec == bhttp::error::need_more || buffer_.size() == 0;
      if (used == 0 && !need_more) break;
    }
    return {};
  }
  Stream& stream_;
  beast::flat_buffer& buffer_;
  H1Parser& parser_;
  ServerLimits limits_;
  bool expect_continue_;
  std::optional<AppError> failed_;
};

std::string h1_head(int status, const Headers& headers, std::optional<std::uint64_t> length,
                    bool chunked, bool keep_alive, bool no_body_status) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
  for (const Headers::Field& f : headers.fields()) {
    if (is_hop_by_hop(f.name)) continue;
    head += f.name;
    head += ": ";
    head += f.value;
    head += "\r\n";
  }
  if (!no_body_status) {
    if (chunked) {
      head += "transfer-encoding: chunked\r\n";
    } else {
      head += fmt::format("content-length: {}\r\n", length.value_or(0));
    }
  }
  if (!keep_alive) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

// Bytes and time one blocking step of send_file_region takes at the most (so that the
// connection's task sees an abort soon), and how long it waits for a client that takes nothing
// before it hands the wait back to the reactor.
constexpr std::uint64_t kSendfileStepBytes = 64ULL << 20;
constexpr auto kSendfileStepTime = std::chrono::seconds(1);
constexpr long kSendfileBlockingWaitMs = 100;
// The file bytes one mapping of a step covers.
constexpr std::uint64_t kMapWindowBytes = 8ULL << 20;

struct SendfileStep {
  std::uint64_t sent = 0;
  int error = 0;  // errno of the call that stopped the step; EAGAIN: the client took nothing
};

// Calls transfer(bytes done so far) until length bytes are out, the time is up or a call fails;
// transfer returns what one system call did.
template <class Transfer>
SendfileStep transfer_until(std::uint64_t length, Clock::time_point end, Transfer transfer) {
  SendfileStep step;
  while (step.sent < length && Clock::now() < end) {
    const ssize_t n = transfer(step.sent);
    if (n > 0) {
      step.sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    step.error = n == 0 ? EIO : errno;
    break;
  }
  return step;
}

// Sends [offset, offset + length) of the file from a read-only mapping. The kernel copies from
// the page cache into the socket once, where sendfile(2) hands the socket page-sized pieces,
// which a client on loopback takes about a third slower (1.6 against 2.5 GB/s to curl here).
// Only the kernel reads the mapped bytes: a file cut short meanwhile fails the send (EFAULT),
// it never raises SIGBUS in this process. ENODEV when the file cannot be mapped.
SendfileStep send_mapped(int socket_fd, int file_fd, std::uint64_t offset, std::uint64_t length,
                         Clock::time_point end) {
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t lead = offset % page;
  void* map = ::mmap(nullptr, lead + length, PROT_READ, MAP_SHARED, file_fd, static_cast<off_t>(offset - lead));
  if (map == MAP_FAILED) return SendfileStep{0, ENODEV};
  const char* bytes = static_cast<const char*>(map) + lead;
  const SendfileStep step = transfer_until(length, end, [&](std::uint64_t done) {
    return ::send(socket_fd, bytes + done, static_cast<std::size_t>(length - done), MSG_NOSIGNAL);
  });
  ::munmap(map, lead + length);
  return step;
}

// The file to the socket in blocking mode until the step's bytes are out, its time is up, the
// client has taken nothing for kSendfileBlockingWaitMs, or an error: from mappings of the file,
// or with sendfile(2) where it cannot be mapped.
SendfileStep sendfile_step(int socket_fd, int file_fd, off_t& offset, std::uint64_t length) {
  SendfileStep step;
  const auto end = Clock::now() + kSendfileStepTime;
  while (step.sent < length && Clock::now() < end) {
    const std::uint64_t left = length - step.sent;
    off_t at = offset;
    SendfileStep part =
        send_mapped(socket_fd, file_fd, static_cast<std::uint64_t>(at), std::min(left, kMapWindowBytes), end);
    if (part.error == ENODEV && part.sent == 0) {
      part = transfer_until(left, end, [&](std::uint64_t done) {
        return ::sendfile(socket_fd, file_fd, &at, static_cast<std::size_t>(left - done));
      });
    }
    offset += static_cast<off_t>(part.sent);
    step.sent += part.sent;
    if (part.error != 0) {
      step.error = part.error;
      break;
    }
  }
  return step;
}

// Copies a file range to a cleartext socket in the kernel. The copying runs on the blocking
// pool with the socket in blocking mode, so a client that keeps reading is served without a
// trip through the reactor for every socket buffer; a client that stops reading is waited
// for on the reactor, under the stall limit, without holding a blocking thread.
asio::awaitable<error_code> send_file_region(tcp::socket& socket, FileRegion region,
                                             std::chrono::milliseconds stall) {
  const int fd = socket.native_handle();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
    co_return error_code(errno, boost::system::system_category());
  const timeval wait{0, kSendfileBlockingWaitMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  asio::steady_timer watchdog(socket.get_executor());
  off_t offset = static_cast<off_t>(region.offset);
  std::uint64_t left = region.length;
  error_code result;
  while (left > 0) {
    const std::uint64_t length = std::min(left, kSendfileStepBytes);
    auto job = [&socket_fd = fd, &file_fd = region.fd, &offset, &length] {
      return sendfile_step(socket_fd, file_fd, offset, length);
    };
    SendfileStep step;
    try {
      step = co_await spawn_blocking(std::move(job));
    } catch (const std::exception&) {
      // No blocking thread, or the connection's task was aborted: the reply ends here.
      result = asio::error::operation_aborted;
      break;
    }
    left -= step.sent;
    if (step.error == 0 || (step.error == EAGAIN && step.sent > 0)) continue;
    if (step.error != EAGAIN) {
      result = error_code(step.error, boost::system::system_category());
      break;
    }
    error_code ec;
    bool timed_out = false;
    watchdog.expires_after(stall);
    watchdog.async_wait([&](error_code wec) {
      if (!wec) {
        timed_out = true;
        error_code ignore;
        socket.cancel(ignore);
      }
    });
    co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    watchdog.cancel();
    if (timed_out) {
      result = asio::error::timed_out;
      break;
    }
    if (ec) {
      result = ec;
      break;
    }
  }
  const timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  ::fcntl(fd, F_SETFL, flags);
  co_return result;
}

// Sends one reply; false when the connection cannot go on.
template <class Stream>
asio::awaitable<bool> h1_write_response(Stream& stream, Response& res, bool head_request,
                                        bool keep_alive, int version, const ServerLimits& limits,
                                        const std::string& peer) {
  const bool no_body_status = res.status == 204 || res.status == 304 || res.status < 200;
  std::shared_ptr<BodySource> body = no_body_status ? nullptr : res.body;
  std::optional<std::uint64_t> length = body ? body->length() : std::optional<std::uint64_t>(0);
  bool chunked = !length.has_value() && version >= 11;
  if (!length && !chunked) keep_alive = false;  // HTTP/1.0: the end of the body is the close
  const std::string head = h1_head(res.status, res.headers, length, chunked, keep_alive, no_body_status);
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(limits.stall_timeout);
  if (error_code ec = co_await write_all(stream, asio::buffer(head))) co_return false;
  if (head_request || !body) co_return keep_alive;

  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    if (auto region = body->file_region(); region && length) {
      lowest.expires_never();
      error_code ec = co_await send_file_region(lowest.socket(), *region, limits.stall_timeout);
      lowest.socket().non_blocking(false);
      if (ec) {
        QV_LOG_DEBUG(kTarget, "reply to {} ended early: {}", peer, ec.message());
        co_return false;
      }
      co_return keep_alive;
    }
  }

  std::uint64_t sent = 0;
  while (true) {
    BodyChunk chunk = co_await body->next();
    if (!chunk) {
      QV_LOG_WARN(kTarget, "reply body to {} failed: {}", peer, chunk.error().message());
      co_return false;
    }
    if (!chunk->has_value()) break;
    const std::string& data = **chunk;
    if (data.empty()) continue;
    sent += data.size();
    lowest.expires_after(limits.stall_timeout);
    error_code ec;
    if (chunked) {
      const std::string size_line = fmt::format("{:x}\r\n", data.size());
      static constexpr std::string_view crlf = "\r\n";
      std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line), asio::buffer(data),
                                            asio::buffer(crlf.data(), crlf.size())};
      ec = co_await write_all(stream, bufs);
    } else {
      ec = co_await write_all(stream, asio::buffer(data));
    }
    if (ec) co_return false;
  }
  if (chunked) {
    std::string tail = "0\r\n";
    const Headers trailers = body->trailers();
    for (const Headers::Field& f : trailers.fields()) tail += f.name + ": " + f.value + "\r\n";
    tail += "\r\n";
    lowest.expires_after(limits.stall_timeout);
    if (error_code ec = co_await write_all(stream, asio::buffer(tail))) co_return false;
  } else if (length && sent != *length) {
    QV_LOG_WARN(kTarget, "reply body to {} was {} bytes instead of {}", peer, sent, *length);
    co_return false;
  }
  co_return keep_alive;
}

template <class Stream>
asio::awaitable<void> run_http1(Stream& stream, beast::flat_buffer& buffer, const Router& router,
                                Scheme scheme, std::string peer, const ServerLimits& limits) {
  auto& lowest = beast::get_lowest_layer(stream);
  bool first = true;
  while (true) {
    H1Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(boost::none);
    // A new connection gets the header limit; a kept-alive one may wait idle first.
    lowest.expires_after(first ? limits.header_read_timeout : limits.idle_timeout);
    error_code ec;
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        co_return;
      }
      if (ec == beast::error::timeout) {
        if (!first && buffer.size() == 0) co_return;  // idle keep-alive connection
        QV_LOG_WARN(kTarget, "http request from {} rejected: header not received in time", peer);
        co_return;
      }
      const bool too_large = ec == bhttp::error::header_limit;
      QV_LOG_WARN(kTarget, "http request from {} rejected: {}", peer, ec.message());
      Response bad = too_large ? Response::text(431, "Request Header Fields Too Large", "text/plain; charset=utf-8")
                               : Response::text(400, "Bad Request", "text/plain; charset=utf-8");
      co_await h1_write_response(stream, bad, false, false, 11, limits, peer);
      co_return;
    }
    first = false;

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.scheme = scheme;
    req.version = static_cast<int>(msg.version());
    req.peer = peer;
    for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
    req.authority = std::string(req.headers.get("host").value_or(""));
    take_absolute_form(req);
    split_target(req);
    const bool expect_continue = req.headers.get("expect").has_value() &&
                                 !parser.is_done();
    auto reader = std::make_shared<H1BodyReader<Stream>>(stream, buffer, parser, limits, expect_continue);
    if (!parser.is_done()) req.body = reader;
    const bool head_request = req.method == "HEAD";
    bool keep_alive = parser.keep_alive();

    if (req.target.empty() || (req.target.front() != '/' && req.target != "*")) {
      // Without the query: tokens and signatures travel there.
      QV_LOG_WARN(kTarget, "http request from {} rejected: target {}", peer, req.path);
      Response bad = Response::text(400, "Bad Request", "text/plain; charset=utf-8");
      co_await h1_write_response(stream, bad, false, false, 11, limits, peer);
      co_return;
    }

    lowest.expires_never();
    Response res = co_await call_router(router, req);
    // A body the handler left unread is not drained: the connection closes after the reply.
    if (!parser.is_done() || reader->failed()) keep_alive = false;
    keep_alive = co_await h1_write_response(stream, res, head_request, keep_alive, req.version, limits, peer);
    if (!keep_alive) co_return;
  }
}

// ---- HTTP/2 ------------------------------------------------------------------------------

template <class Stream>
class H2Session;

// HTTP/2 streams alive in the process, and the most at once since the heap was last trimmed.
std::atomic<std::size_t> g_h2_streams{0};
std::atomic<std::size_t> g_h2_streams_peak{0};
constexpr std::size_t kTrimAfterStreams = 256;

void h2_stream_opened() {
  const std::size_t now = ++g_h2_streams;
  std::size_t peak = g_h2_streams_peak.load();
  while (peak < now && !g_h2_streams_peak.compare_exchange_weak(peak, now)) {
  }
}

// Once a burst of streams has ended, the allocator gives its free pages back: glibc keeps them
// otherwise (spread over the arenas of the threads that served the burst), and the memory of
// a thousand closed streams would stay resident.
void h2_stream_closed(const asio::any_io_executor& ex) {
  if (--g_h2_streams != 0) return;
  if (g_h2_streams_peak.exchange(0) < kTrimAfterStreams) return;
  (void)detail::blocking_pool_for(ex).execute([] { ::malloc_trim(0); });
}

// The bytes one stream holds of the reply budget. A grant on its way to a stream that is gone
// keeps it too; the last owner gives back what is left.
struct BudgetShare {
  explicit BudgetShare(std::shared_ptr<ReplyBudget> b) : budget(std::move(b)) {}
  ~BudgetShare() { budget->give_back(bytes.load()); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  void give_back(std::size_t n) {
    bytes -= n;
    budget->give_back(n);
  }
  void take_anyway(std::size_t n) {
    bytes += n;
    budget->take_anyway(n);
  }
  std::shared_ptr<ReplyBudget> budget;
  std::atomic<std::size_t> bytes{0};
};

struct H2Stream {
  H2Stream(const asio::any_io_executor& ex, std::shared_ptr<ReplyBudget> budget)
      : in_wait(ex), share(std::make_shared<BudgetShare>(std::move(budget))), out_wait(ex) {
    h2_stream_opened();
  }
  ~H2Stream() {
    if (ticket) share->budget->cancel(*ticket);
    h2_stream_closed(in_wait.get_executor());
  }
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;
  std::int32_t id = 0;
  Request req;
  Clock::time_point opened = Clock::now();
  std::size_t header_bytes = 0;  // as HTTP/2 counts a header list: name, value, 32 each
  bool header_too_large = false;
  bool handler_started = false;
  bool handler_done = false;
  // The stream is gone (reset by either side, or finished); atomic, since a handler that
  // watches for its caller may read it from another thread.
  std::atomic<bool> closed{false};

  std::deque<std::string> in;
  std::size_t in_bytes = 0;
  bool in_ended = false;
  asio::steady_timer in_wait;

  std::shared_ptr<BodySource> source;
  std::deque<std::string> out;
  std::size_t out_front_offset = 0;
  std::size_t out_bytes = 0;
  bool src_ended = false;
  bool src_failed = false;
  bool deferred = false;
  bool pumping = false;
  // Of the reply budget: the stream's share (the queued bytes and `reserved`), the bytes taken
  // for the next chunk, and the ticket of a wait for more.
  std::shared_ptr<BudgetShare> share;
  std::size_t reserved = 0;
  std::optional<std::uint64_t> ticket;
  // The client's window does not cover the queue: the reply waits for the client.
  bool window_wait = false;
  // Last time queued reply bytes went out (or began to wait): a client that stops granting
  // window leaves it behind.
  Clock::time_point out_progress{};
  asio::steady_timer out_wait;
};

// The body of one request stream. The stream owns its Request and so this reader: the reader
// only observes the stream and the session, or each stream with a body would keep itself (and
// its session, socket included) alive forever. Once either is gone the body reads as reset.
template <class Stream>
class H2BodyReader final : public BodyReader {
 public:
  H2BodyReader(const std::shared_ptr<H2Session<Stream>>& session, const std::shared_ptr<H2Stream>& stream)
      : session_(session), stream_(stream), length_(content_length(stream->req.headers)) {}
  asio::awaitable<BodyChunk> read(std::size_t max_bytes) override {
    auto session = session_.lock();
    auto stream = stream_.lock();
    if (!session || !stream) co_return BodyChunk(fail(ErrorKind::Io, "the client reset the request"));
    co_return co_await session->read_body(std::move(stream), std::max<std::size_t>(1, max_bytes));
  }
  std::optional<std::uint64_t> length() const override { return length_; }
  bool client_gone() const override {
    auto session = session_.lock();
    auto stream = stream_.lock();
    return !session || !stream || stream->closed;
  }

 private:
  static std::optional<std::uint64_t> content_length(const Headers& headers) {
    if (auto cl = headers.get("content-length")) {
      try {
        return std::stoull(std::string(*cl));
      } catch (...) {
      }
    }
    return std::nullopt;
  }

  std::weak_ptr<H2Session<Stream>> session_;
  std::weak_ptr<H2Stream> stream_;
  std::optional<std::uint64_t> length_;
};

template <class Stream>
class H2Session : public std::enable_shared_from_this<H2Session<Stream>> {
 public:
  H2Session(std::unique_ptr<Stream> stream, std::shared_ptr<const Router> router, Scheme scheme,
            std::string peer, ServerLimits limits, asio::any_io_executor ex)
      : stream_(std::move(stream)), router_(std::move(router)), scheme_(scheme),
        peer_(std::move(peer)), limits_(limits), ex_(ex),
        budget_(limits_.reply_budget ? limits_.reply_budget : process_reply_budget()), write_wait_(ex),
        done_wait_(ex), watchdog_(ex) {}

  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  // Runs the session until the connection ends; initial holds bytes already read.
  asio::awaitable<void> run(std::string initial) {
    auto self = this->shared_from_this();
    if (!init()) co_return;
    last_activity_ = Clock::now();
    if (!initial.empty() && !feed(initial.data(), initial.size())) {
      close_socket();
    }
    asio::co_spawn(ex_, writer_loop(self), asio::detached);
    asio::co_spawn(ex_, watchdog_loop(self), asio::detached);
    std::vector<char> buf(64 * 1024);
    while (!closing_) {
      error_code ec;
      const std::size_t n = co_await stream_->async_read_some(
          asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      last_activity_ = Clock::now();
      if (!feed(buf.data(), n)) break;
    }
    closing_ = true;
    kick_writer();
    // Let the writer flush what is queued (a GOAWAY among it), then close.
    while (!writer_done_) co_await wait_event(done_wait_, std::nullopt);
    close_socket();
    for (auto& [id, s] : streams_) wake_stream(*s, true);
    watchdog_.cancel();
  }

  asio::awaitable<BodyChunk> read_body(std::shared_ptr<H2Stream> s, std::size_t max_bytes) {
    while (s->in.empty() && !s->in_ended && !s->closed && !closing_) {
      if (co_await wait_event(s->in_wait, limits_.stall_timeout)) {
        if (s->in.empty() && !s->in_ended) {
          QV_LOG_WARN(kTarget, "h2 request body from {} stalled; stream {} reset", peer_, s->id);
          if (session_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
          kick_writer();
          co_return BodyChunk(fail(ErrorKind::Io, "request body timed out"));
        }
      }
    }
    if (!s->in.empty()) {
      std::string chunk;
      std::string& front = s->in.front();
      if (front.size() <= max_bytes) {
        chunk = std::move(front);
        s->in.pop_front();
      } else {
        chunk = front.substr(0, max_bytes);
        front.erase(0, max_bytes);
      }
      // The DATA frames that wait behind it join it as far as they fit: one chunk per frame
      // would hand a large body on a few kilobytes at a time.
      while (!s->in.empty() && chunk.size() + s->in.front().size() <= max_bytes) {
        chunk += s->in.front();
        s->in.pop_front();
      }
      s->in_bytes -= chunk.size();
      if (session_ && !s->closed) {
        nghttp2_session_consume(session_, s->id, chunk.size());
        kick_writer();
      }
      co_return BodyChunk(std::move(chunk));
    }
    if (s->in_ended) co_return BodyChunk(std::nullopt);
    co_return BodyChunk(fail(ErrorKind::Io, "the client reset the request"));
  }

 private:
  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::on_stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_send_header_block_length(opt, 256 * 1024);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kH2StreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.max_header_bytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow);
    return true;
  }

  bool feed(const char* data, std::size_t n) {
    const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    if (rv < 0) {
      if (!logged_protocol_error_) {
        logged_protocol_error_ = true;
        QV_LOG_WARN(kTarget, "h2 connection from {} rejected: {}", peer_, nghttp2_strerror(static_cast<int>(rv)));
      }
      kick_writer();
      return false;
    }
    kick_writer();
    return true;
  }

  void kick_writer() {
    write_kicked_ = true;
    write_wait_.cancel();
  }

  void close_socket() {
    error_code ignore;
    beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_both, ignore);
    beast::get_lowest_layer(*stream_).socket().close(ignore);
  }

  static void wake_stream(H2Stream& s, bool closed) {
    if (closed) {
      s.closed = true;
      drop_reply(s);
    }
    s.in_wait.cancel();
    s.out_wait.cancel();
  }

  // A closed stream's queued reply and budget go back at once, not when its last coroutine ends.
  static void drop_reply(H2Stream& s) {
    if (s.ticket) {
      s.share->budget->cancel(*s.ticket);  // a grant already made comes back through the share
      s.ticket.reset();
    }
    const std::size_t held = s.out_bytes + s.reserved;
    s.out.clear();
    s.out_front_offset = 0;
    s.out_bytes = 0;
    s.reserved = 0;
    s.share->give_back(held);
    s.source.reset();  // a pull in progress keeps its own reference
  }

  asio::awaitable<void> writer_loop([[maybe_unused]] std::shared_ptr<H2Session> self) {
    std::string out;
    while (true) {
      out.clear();
      while (out.size() < kH2WriteBatch && session_) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          closing_ = true;
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (out.empty()) {
        if (closing_ || (nghttp2_session_want_read(session_) == 0 &&
                         nghttp2_session_want_write(session_) == 0)) {
          break;
        }
        write_kicked_ = false;
        while (!write_kicked_ && !closing_) co_await wait_event(write_wait_, std::nullopt);
        continue;
      }
      write_started_ = Clock::now();
      writing_ = true;
      error_code ec = co_await write_all(*stream_, asio::buffer(out));
      writing_ = false;
      if (ec) {
        closing_ = true;
        break;
      }
      last_activity_ = Clock::now();
    }
    writer_done_ = true;
    if (!closing_) {
      // The session has nothing more to do (GOAWAY exchanged): end the reader too.
      closing_ = true;
      close_socket();
    }
    done_wait_.cancel();
  }

  // Closes connections that idle without streams, and writes the client stops reading.
  asio::awaitable<void> watchdog_loop([[maybe_unused]] std::shared_ptr<H2Session> self) {
    const auto step = std::max<Clock::duration>(
        std::min({limits_.idle_timeout, limits_.stall_timeout, limits_.header_read_timeout}) / 4,
        std::chrono::milliseconds(5));
    while (!closing_) {
      watchdog_.expires_after(step);
      error_code ec;
      co_await watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closing_) break;
      const auto now = Clock::now();
      if (writing_ && now - write_started_ > limits_.stall_timeout) {
        QV_LOG_WARN(kTarget, "h2 connection from {} closed: the client stopped reading", peer_);
        closing_ = true;
        close_socket();
        kick_writer();
        break;
      }
      reset_stalled_streams(now);
      if (streams_.empty() && !writing_ && now - last_activity_ > limits_.idle_timeout) {
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
        kick_writer();
        // The writer ends once the GOAWAY is out and nothing else is wanted; a client that
        // does not read it is closed on the next turn.
        last_activity_ = now;
        idle_goaway_sent_ = true;
        if (idle_goaway_count_++ > 0) {
          closing_ = true;
          close_socket();
          break;
        }
      }
    }
  }

  // Streams whose request header never completes, and replies the client gives no window for,
  // are reset so that they cannot hold the connection's resources.
  void reset_stalled_streams(Clock::time_point now) {
    bool reset = false;
    for (auto& [id, s] : streams_) {
      if (s->closed) continue;
      if (!s->handler_started && now - s->opened > limits_.header_read_timeout) {
        QV_LOG_WARN(kTarget, "h2 request header from {} not received in time; stream {} reset", peer_, id);
      } else if ((s->out_bytes > 0 || s->window_wait) && now - s->out_progress > limits_.stall_timeout) {
        QV_LOG_WARN(kTarget, "h2 reply to {} stalled; stream {} reset", peer_, id);
      } else {
        continue;
      }
      s->closed = true;
      wake_stream(*s, true);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      reset = true;
    }
    if (reset) kick_writer();
  }

  std::shared_ptr<H2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void start_handler(const std::shared_ptr<H2Stream>& s) {
    if (s->handler_started) return;
    s->handler_started = true;
    Request& req = s->req;
    split_target(req);
    req.scheme = scheme_;
    req.version = 20;
    req.peer = peer_;
    if (s->header_too_large) {
      s->handler_done = true;  // a body that follows is dropped
      Response res = Response::text(431, "Request Header Fields Too Large", "text/plain; charset=utf-8");
      submit_response(s, res);
      return;
    }
    if (req.method.empty() || req.target.empty()) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    if (!s->in_ended) req.body = std::make_shared<H2BodyReader<Stream>>(this->shared_from_this(), s);
    asio::co_spawn(ex_, handle_stream(this->shared_from_this(), s), asio::detached);
  }

  asio::awaitable<void> handle_stream([[maybe_unused]] std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> s) {
    Response res = co_await call_router(*router_, s->req);
    s->handler_done = true;
    if (s->closed || !session_ || closing_) co_return;
    submit_response(s, res);
    kick_writer();
  }

  void submit_response(const std::shared_ptr<H2Stream>& s, Response& res) {
    std::vector<std::string> storage;
    storage.reserve(res.headers.size() * 2 + 4);
    std::vector<nghttp2_nv> nva;
    auto push = [&](std::string name, std::string value) {
      storage.push_back(std::move(name));
      storage.push_back(std::move(value));
      const std::string& n = storage[storage.size() - 2];
      const std::string& v = storage[storage.size() - 1];
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                               v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    const bool no_body_status = res.status == 204 || res.status == 304 || res.status < 200;
    push(":status", std::to_string(res.status));
    for (const Headers::Field& f : res.headers.fields()) {
      if (is_hop_by_hop(f.name)) continue;
      push(f.name, f.value);
    }
    std::shared_ptr<BodySource> body = no_body_status ? nullptr : res.body;
    if (body) {
      if (auto len = body->length()) push("content-length", std::to_string(*len));
    } else if (!no_body_status) {
      push("content-length", "0");
    }
    if (!body || s->req.method == "HEAD") {
      nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), nullptr);
      return;
    }
    s->source = std::move(body);
    nghttp2_data_provider prd{};
    prd.source.ptr = s.get();
    prd.read_callback = &H2Session::on_read_data;
    nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), &prd);
    start_pump(s);
  }

  void start_pump(const std::shared_ptr<H2Stream>& s) {
    if (s->pumping || s->src_ended || s->src_failed) return;
    s->pumping = true;
    asio::co_spawn(ex_, pump(this->shared_from_this(), s), asio::detached);
  }

  // Bytes the stream may ask its body for now: what the client's windows let it send beyond
  // what is queued, within the stream's queue; 0 to wait. A queue is refilled once half empty,
  // so reads stay large while the client takes the reply quickly.
  // by_window: the client's window does not even cover what is queued.
  std::size_t pull_size(const H2Stream& s, bool& by_window) const {
    const std::int32_t stream_window = nghttp2_session_get_stream_remote_window_size(session_, s.id);
    const std::int32_t connection_window = nghttp2_session_get_remote_window_size(session_);
    const auto window = static_cast<std::size_t>(std::max(0, std::min(stream_window, connection_window)));
    by_window = window <= s.out_bytes;
    const std::size_t cap = std::min({limits_.h2_stream_queue_bytes, window, budget_->limit()});
    if (cap <= s.out_bytes) return 0;
    const std::size_t room = cap - s.out_bytes;
    if (s.out_bytes > 0 && room < cap / 2) return 0;
    return room;
  }

  // Takes `want` bytes of the budget for the stream's next chunk; false to wait (a grant wakes
  // the stream).
  bool reserve(const std::shared_ptr<H2Stream>& s, std::size_t want) {
    if (s->reserved > 0) return true;
    if (s->ticket) return false;
    if (s->share->budget->try_take(want)) {
      s->share->bytes += want;
      s->reserved = want;
      return true;
    }
    std::weak_ptr<H2Stream> weak = s;
    std::shared_ptr<BudgetShare> share = s->share;
    s->ticket = s->share->budget->wait(want, [weak, share, want, ex = ex_] {
      share->bytes += want;
      asio::post(ex, [weak, share, want] {
        const std::shared_ptr<H2Stream> st = weak.lock();
        if (!st) return;  // the share gives the bytes back with its last owner
        st->ticket.reset();
        if (st->closed) {
          share->give_back(want);
          return;
        }
        st->reserved += want;
        st->out_wait.cancel();
      });
    });
    return false;
  }

  // Pulls the reply body as the client's window and the budget allow: a client that opens no
  // window makes the server read nothing.
  asio::awaitable<void> pump([[maybe_unused]] std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> s) {
    const std::shared_ptr<BodySource> source = s->source;
    // A source whose chunks come as events would hold its reservation while it waits for one.
    const bool bounded = source->limit_next(limits_.h2_stream_queue_bytes);
    while (!s->closed && !closing_) {
      bool by_window = false;
      const std::size_t want = s->reserved > 0 ? s->reserved : pull_size(*s, by_window);
      if (want == 0 || (bounded && !reserve(s, want))) {
        // A wait for the client's window counts towards the stall limit from its start.
        if (by_window && !s->window_wait && s->out_bytes == 0) s->out_progress = Clock::now();
        s->window_wait = by_window;
        co_await wait_event(s->out_wait, std::nullopt);
        continue;
      }
      s->window_wait = false;
      if (bounded) source->limit_next(s->reserved);
      BodyChunk chunk = co_await source->next();
      const std::size_t taken = std::exchange(s->reserved, 0);
      if (s->closed || closing_) {
        s->share->give_back(taken);
        break;
      }
      std::size_t got = 0;
      if (!chunk) {
        QV_LOG_WARN(kTarget, "h2 reply body to {} failed: {}", peer_, chunk.error().message());
        s->src_failed = true;
      } else if (!chunk->has_value()) {
        s->src_ended = true;
      } else if (!(*chunk)->empty()) {
        got = (*chunk)->size();
        if (s->out_bytes == 0) s->out_progress = Clock::now();
        s->out_bytes += got;
        s->out.push_back(std::move(**chunk));
      }
      if (got < taken) {
        s->share->give_back(taken - got);
      } else if (got > taken) {
        s->share->take_anyway(got - taken);
      }
      if (s->deferred) {
        s->deferred = false;
        nghttp2_session_resume_data(session_, s->id);
      }
      kick_writer();
      if (s->src_ended || s->src_failed) break;
    }
    s->pumping = false;
  }

  // ---- nghttp2 callbacks ----

  static H2Session& of(void* user) { return *static_cast<H2Session*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& self = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<H2Stream>(self.ex_, self.budget_);
    s->id = frame->hd.stream_id;
    self.streams_[s->id] = s;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    H2Session& self = of(user);
    auto s = self.find(frame->hd.stream_id);
    if (!s || s->handler_started) return 0;  // trailers of a request are ignored
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > self.limits_.max_header_bytes) {
      if (!s->header_too_large) {
        s->header_too_large = true;
        QV_LOG_WARN(kTarget, "h2 request from {} rejected: header fields too large", self.peer_);
      }
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    Request& req = s->req;
    if (n == ":method") req.method = std::string(v);
    else if (n == ":path") req.target = std::string(v);
    else if (n == ":authority") req.authority = std::string(v);
    else if (n == ":scheme") {
    } else if (!n.empty() && n.front() != ':') {
      req.headers.add(n, v);
      if (n == "host" && req.authority.empty()) req.authority = std::string(v);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& self = of(user);
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE || frame->hd.type == NGHTTP2_SETTINGS) {
      // More window: replies that waited for it may pull again.
      if (frame->hd.stream_id == 0) {
        for (auto& [id, st] : self.streams_) st->out_wait.cancel();
      } else if (auto st = self.find(frame->hd.stream_id)) {
        st->out_wait.cancel();
      }
      return 0;
    }
    auto s = self.find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        s->in_ended = true;
        s->in_wait.cancel();
      }
      if (frame->hd.type == NGHTTP2_HEADERS) self.start_handler(s);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    H2Session& self = of(user);
    auto s = self.find(stream_id);
    if (!s || s->handler_done || s->req.body == nullptr || s->req.body == empty_body_reader()) {
      // Nobody will read it: give the window back at once.
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    s->in.emplace_back(reinterpret_cast<const char*>(data), len);
    s->in_bytes += len;
    s->in_wait.cancel();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    H2Session& self = of(user);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    wake_stream(*it->second, true);
    self.streams_.erase(it);
    return 0;
  }

  static ssize_t on_read_data(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                              std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                              void* user) {
    H2Session& self = of(user);
    H2Stream& s = *static_cast<H2Stream*>(source->ptr);
    std::size_t copied = 0;
    while (copied < length && !s.out.empty()) {
      std::string& front = s.out.front();
      const std::size_t take = std::min(length - copied, front.size() - s.out_front_offset);
      std::memcpy(buf + copied, front.data() + s.out_front_offset, take);
      copied += take;
      s.out_front_offset += take;
      s.out_bytes -= take;
      if (s.out_front_offset == front.size()) {
        s.out.pop_front();
        s.out_front_offset = 0;
      }
    }
    if (copied > 0) {
      s.out_progress = Clock::now();
      s.share->give_back(copied);
      s.out_wait.cancel();
      if (s.out.empty() && s.src_ended) self.finish_data(session, stream_id, s, flags);
      return static_cast<ssize_t>(copied);
    }
    if (s.src_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (s.src_ended) {
      self.finish_data(session, stream_id, s, flags);
      return 0;
    }
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  void finish_data(nghttp2_session* session, std::int32_t stream_id, H2Stream& s, std::uint32_t* flags) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!s.source) return;
    Headers trailers = s.source->trailers();
    if (trailers.empty()) return;
    std::vector<nghttp2_nv> nva;
    for (const Headers::Field& f : trailers.fields()) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())),
                               f.name.size(), f.value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // nghttp2 copies the fields.
    if (nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size()) == 0) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
  }

  std::unique_ptr<Stream> stream_;
  std::shared_ptr<const Router> router_;
  Scheme scheme_;
  std::string peer_;
  ServerLimits limits_;
  asio::any_io_executor ex_;
  std::shared_ptr<ReplyBudget> budget_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  asio::steady_timer write_wait_;
  asio::steady_timer done_wait_;
  asio::steady_timer watchdog_;
  bool write_kicked_ = false;
  bool closing_ = false;
  bool writer_done_ = false;
  bool writing_ = false;
  bool logged_protocol_error_ = false;
  bool idle_goaway_sent_ = false;
  int idle_goaway_count_ = 0;
  Clock::time_point write_started_{};
  Clock::time_point last_activity_{};
};

template <class Stream>
asio::awaitable<void> run_http2(std::unique_ptr<Stream> stream, std::string initial,
                                std::shared_ptr<const Router> router, Scheme scheme,
                                std::string peer, ServerLimits limits) {
  beast::get_lowest_layer(*stream).expires_never();
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<H2Session<Stream>>(std::move(stream), std::move(router), scheme,
                                                     std::move(peer), limits, ex);
  co_await session->run(std::move(initial));
}

// ---- connection --------------------------------------------------------------------------

asio::awaitable<void> run_cleartext(tcp::socket socket, std::shared_ptr<const Router> router,
                                    std::string peer, ServerLimits limits) {
  auto stream = std::make_unique<beast::tcp_stream>(std::move(socket));
  beast::flat_buffer buffer;
  // Enough bytes to tell the HTTP/2 preface from an HTTP/1.1 request line.
  stream->expires_after(limits.header_read_timeout);
  while (buffer.size() < kH2Preface.size()) {
    const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!kH2Preface.starts_with(got)) break;
    error_code ec;
    const std::size_t n = co_await stream->async_read_some(
        buffer.prepare(kH2Preface.size() - buffer.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == beast::error::timeout) {
        QV_LOG_WARN(kTarget, "http connection from {} closed: no request in time", peer);
      }
      co_return;
    }
    buffer.commit(n);
  }
  const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (got == kH2Preface) {
    std::string initial(got);
    co_await run_http2(std::move(stream), std::move(initial), std::move(router), Scheme::Http,
                       std::move(peer), limits);
    co_return;
  }
  co_await run_http1(*stream, buffer, *router, Scheme::Http, peer, limits);
  error_code ignore;
  stream->socket().shutdown(tcp::socket::shutdown_send, ignore);
}

}  // namespace

class TlsContext {
 public:
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

namespace {

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  static const unsigned char ours[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

asio::awaitable<void> run_tls(tcp::socket socket, std::shared_ptr<TlsContext> tls,
                              std::shared_ptr<const Router> router, std::string peer,
                              ServerLimits limits) {
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto stream = std::make_unique<TlsStream>(beast::tcp_stream(std::move(socket)), tls->ctx);
  beast::get_lowest_layer(*stream).expires_after(limits.tls_handshake_timeout);
  error_code ec;
  co_await stream->async_handshake(asio::ssl::stream_base::server,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ec == beast::error::timeout) {
      QV_LOG_WARN(kTarget, "tls handshake with {} timed out", peer);
    } else if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof ||
               ec == asio::error::connection_reset) {
      // A client that connected and left (a port probe) is not worth a warning.
      QV_LOG_DEBUG(kTarget, "tls handshake with {} ended: {}", peer, ec.message());
    } else {
      QV_LOG_WARN(kTarget, "tls handshake with {} failed: {}", peer, ec.message());
    }
    co_return;
  }
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(stream->native_handle(), &proto, &proto_len);
  const std::string_view alpn(reinterpret_cast<const char*>(proto), proto_len);
  if (alpn == "h2") {
    co_await run_http2(std::move(stream), std::string(), std::move(router), Scheme::Https,
                       std::move(peer), limits);
    co_return;
  }
  beast::flat_buffer buffer;
  co_await run_http1(*stream, buffer, *router, Scheme::Https, peer, limits);
  beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(2));
  co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const asio::ip::address a = endpoint.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), endpoint.port());
  return fmt::format("{}:{}", a.to_string(), endpoint.port());
}

Result<std::shared_ptr<TlsContext>> load_tls_context(std::string_view cert_pem, std::string_view key_pem) {
  std::size_t keys = 0;
  for (std::size_t pos = key_pem.find("-----BEGIN "); pos != std::string_view::npos;
       pos = key_pem.find("-----BEGIN ", pos + 1)) {
    const std::size_t eol = key_pem.find("-----", pos + 11);
    if (eol == std::string_view::npos) break;
    if (key_pem.substr(pos, eol - pos).find("PRIVATE KEY") != std::string_view::npos) ++keys;
  }
  if (keys == 0) return fail(ErrorKind::GeneralFailure, "no private key found");
  if (keys > 1) return fail(ErrorKind::GeneralFailure, "more than one private key found");
  auto tls = std::make_shared<TlsContext>();
  error_code ec;
  tls->ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
  tls->ctx.use_certificate_chain(asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  if (ec) return fail(ErrorKind::GeneralFailure, "certificate: " + ec.message());
  tls->ctx.use_private_key(asio::buffer(key_pem.data(), key_pem.size()), asio::ssl::context::pem, ec);
  if (ec) return fail(ErrorKind::GeneralFailure, "private key: " + ec.message());
  if (SSL_CTX_check_private_key(tls->ctx.native_handle()) != 1) {
    return fail(ErrorKind::GeneralFailure, "the private key does not match the certificate");
  }
  SSL_CTX_set_alpn_select_cb(tls->ctx.native_handle(), &select_alpn, nullptr);
  return tls;
}

asio::awaitable<Result<void>> serve_connections(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                                std::shared_ptr<TlsContext> tls, ServerLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  asio::io_context& ctx = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  asio::steady_timer pause(ex);
  while (true) {
    auto conn_strand = asio::make_strand(ctx);
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(conn_strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        // Out of descriptors for a moment: slow down instead of ending the listener.
        QV_LOG_WARN(kTarget, "accept failed: {}", ec.message());
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      co_return fail(AppError::io(ec, "accept"));
    }
    error_code peer_ec;
    const tcp::endpoint remote = socket.remote_endpoint(peer_ec);
    std::string peer = peer_ec ? std::string("unknown:0") : endpoint_text(remote);
    socket.set_option(tcp::no_delay(true), peer_ec);
    auto conn = [](tcp::socket s, std::shared_ptr<TlsContext> t, std::shared_ptr<const Router> r,
                   std::string p, ServerLimits l) -> asio::awaitable<void> {
      try {
        if (t) {
          co_await run_tls(std::move(s), std::move(t), std::move(r), std::move(p), l);
        } else {
          co_await run_cleartext(std::move(s), std::move(r), std::move(p), l);
        }
      } catch (const std::exception& e) {
        QV_LOG_DEBUG(kTarget, "connection ended: {}", e.what());
      }
    };
    asio::co_spawn(conn_strand, conn(std::move(socket), tls, router, std::move(peer), limits), asio::detached);
  }
}

}  // namespace qv::http
