/*
 * Runs gRPC calls to another service over a single HTTP/2 connection. ServiceClient finds the
 * method, serialises and frames the request and passes it to a ChannelHandle, which forwards to
 * H2Channel. H2Channel connects when needed, submits a stream to nghttp2 and moves bytes with one
 * read loop and one write loop, its coroutines being spawned onto one strand. The nghttp2
 * callbacks store what arrives in the CallState of each stream and wake the coroutine waiting on
 * it. ReplyMessages then cuts those bytes into messages and turns the end of the stream into a
 * status.
 */
#include "grpc/service_client.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "grpc/framing.h"
#include "grpc/message_codec.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace qv::grpc {

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
// Reply bytes a stream may hold before its reader takes them: the window nghttp2 grants.
constexpr std::int32_t kStreamWindow = 1 << 20;

// The result only points at the caller's bytes. With NGHTTP2_NV_FLAG_NONE nghttp2 makes its own
// copy on submit, so name and value must live until nghttp2_submit_request returns and no longer.
// The casts are there because the C struct has no const pointers.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// What one stream has received so far, written by the nghttp2 callbacks and read by the coroutine
// that serves the call. connect() uses the same type as a meeting point for callers waiting on a
// connection, with only closed, transport_error and signal in play.
struct CallState {
  explicit CallState(asio::any_io_executor ex) : signal(ex, asio::steady_timer::time_point::max()) {}
  std::string request;
  // How much of request nghttp2 has already taken; read_request moves it forward and signals the
  // end when it equals the size of request.
  std::size_t sent = 0;
  http::Headers headers;
  http::Headers trailers;
  bool headers_done = false;
  std::string data;  // reply bytes not yet cut into messages
  bool closed = false;
  std::string transport_error;
  // The HTTP/2 error code the stream closed with; 0 is an ordinary end.
  std::uint32_t reset_code = 0;
  // Used as a condition variable: it is set to a time that never comes, so a wait on it ends by
  // cancellation.
  asio::steady_timer signal;

  // A wake with nobody waiting leaves no trace. Waiters therefore test their flag or buffer first
  // and loop, and since they do so on the strand, no callback can slip in between the test and the
  // wait.
  void wake() { signal.cancel(); }
};

// The connection itself. Its loops hold it by shared_ptr, so it can outlive the ChannelHandle that
// callers hold, and close() is what makes those loops end.
class H2Channel final : public ClientChannel, public std::enable_shared_from_this<H2Channel> {
 public:
  H2Channel(asio::any_io_executor ex, Options options)
      : strand_(asio::make_strand(ex)), options_(std::move(options)), ssl_(ssl::context::tls_client) {}

  ~H2Channel() override {
    // A session still present here was never ended by fail_all(), which deletes it and sets the
    // pointer to null.
    if (session_) nghttp2_session_del(session_);
  }

  // Runs connect() on the strand whatever executor the caller is on, and hands the result back to
  // the caller's own.
  asio::awaitable<std::expected<void, std::string>> ready() override {
    co_return co_await asio::co_spawn(strand_, connect(), asio::use_awaitable);
  }

  asio::awaitable<std::expected<Reply, Status>> start_call(std::string path, http::Headers metadata, std::string frame,
                                                          const google::protobuf::Message& reply_type) override {
    // The strings move into the frame of start_entry, which also holds the channel alive. The
    // reply type goes along as a bare pointer, so the object it names must outlive the call and
    // its reply stream.
    co_return co_await asio::co_spawn(
        strand_, start_entry(shared_from_this(), std::move(path), std::move(metadata), std::move(frame), &reply_type),
        asio::use_awaitable);
  }

  // The holder that reply streams keep alive while they are read.
  void set_handle(std::weak_ptr<ClientChannel> handle) { handle_ = std::move(handle); }

  // The last holder let go: the connection closes (or its making is broken off), which ends
  // the reading loop that would otherwise keep it open for ever.
  void close() {
    // Posted because the caller may be on any thread. closed_ is set first so that a connection
    // still being made gives up at its next check. fail_all() does nothing while there is no
    // session, hence the separate close of the socket, which breaks off a pending connect or
    // handshake.
    asio::post(strand_, [self = shared_from_this()] {
      self->closed_ = true;
      self->fail_all("the channel was closed");
      if (self->stream_) {
        error_code ec;
        self->stream_->next_layer().close(ec);
      }
    });
  }

 private:
  class ReplyMessages;

  // Connects once for every caller that waits meanwhile.
  asio::awaitable<std::expected<void, std::string>> connect() {
    // Nothing suspends between these tests and the setting of connecting_, so on the strand only
    // one caller at a time gets to run connect_once(); the others take the branch below and share
    // its outcome.
    if (session_) co_return std::expected<void, std::string>{};
    if (connecting_) {
      // A reference of its own, because connecting_ is already null by the time the waiters run
      // again.
      const std::shared_ptr<CallState> w = connecting_;
      while (!w->closed) co_await wait(*w);
      if (session_) co_return std::expected<void, std::string>{};
      co_return std::unexpected(w->transport_error);
    }
    connecting_ = std::make_shared<CallState>(strand_);
    std::expected<void, std::string> r = co_await connect_once();
    // Cleared before the waiters are woken, so that a caller arriving after a failure begins a new
    // attempt instead of waiting on one that is over.
    const std::shared_ptr<CallState> done = std::exchange(connecting_, nullptr);
    done->closed = true;
    if (!r) done->transport_error = r.error();
    done->wake();
    co_return r;
  }

  // Goes from address to a running session: parse, resolve, connect, TLS for https, then nghttp2.
  // session_ is set only near the end, so an early return leaves it null and the next connect()
  // starts from the beginning.
  asio::awaitable<std::expected<void, std::string>> connect_once() {
    if (closed_) co_return std::unexpected(std::string("the channel was closed"));
    boost::system::result<boost::urls::url_view> url = boost::urls::parse_uri(options_.url);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
      co_return std::unexpected("invalid service address " + options_.url);
    }
    tls_ = url->scheme() == "https";
    host_ = std::string(url->host_address());
    authority_ = std::string(url->encoded_authority());
    const std::string port = url->has_port() ? std::string(url->port()) : (tls_ ? "443" : "80");
    error_code ec;
    tcp::resolver resolver(strand_);
    auto endpoints = co_await resolver.async_resolve(host_, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    stream_ = std::make_unique<ssl::stream<tcp::socket>>(strand_, ssl_);
    co_await asio::async_connect(stream_->next_layer(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    // Small frames such as window updates and acknowledgements go out at once instead of being
    // held back to be joined with later ones.
    stream_->next_layer().set_option(tcp::no_delay(true));
    if (tls_) {
      // ALPN wants each protocol name preceded by its length in one byte, so "h2" becomes 2, 'h',
      // '2'. This and the server name have to be set before the handshake, as both travel in the
      // client's first message.
      static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
      SSL_set_alpn_protos(stream_->native_handle(), kAlpn, sizeof kAlpn);
      SSL_set_tlsext_host_name(stream_->native_handle(), host_.c_str());
      if (options_.insecure_tls) {
        stream_->set_verify_mode(ssl::verify_none);
      } else {
        // Two checks are set up here: the certificate chain against the system's authorities, and
        // the name in the certificate against host_. Either one failing makes the handshake below
        // return an error.
        ssl_.set_default_verify_paths();
        stream_->set_verify_mode(ssl::verify_peer);
        stream_->set_verify_callback(ssl::host_name_verification(host_));
      }
      co_await stream_->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(ec.message());
    }
    // close() may have run during one of the waits above, when there was no session for fail_all()
    // to end. Without this second look a session and a read loop would start on a channel nobody
    // holds.
    if (closed_) co_return std::unexpected(std::string("the channel was closed"));
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Channel::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Channel::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Channel::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Channel::on_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // By default nghttp2 gives window back as soon as bytes arrive. With this option it does so
    // only when next_on_strand() reports them consumed, which is how a slow reader slows the
    // server instead of filling memory.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // The session copies both the callbacks and the options, so they are freed right after. this
    // becomes the user pointer that the static callbacks cast back to H2Channel.
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    // Queued before any request, because SETTINGS must be the first frame a client sends; nghttp2
    // puts the connection preface in front of it by itself.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    // The raised number belongs to this connection. A loop left over from an earlier one holds a
    // smaller number and stops when it sees the difference.
    asio::co_spawn(strand_, read_loop(shared_from_this(), ++generation_), asio::detached);
    flush();
    co_return std::expected<void, std::string>{};
  }

  // A plain coroutine, not a capturing lambda: GCC 12 destroys a coroutine lambda's captures
  // twice.
  static asio::awaitable<std::expected<Reply, Status>> start_entry(std::shared_ptr<H2Channel> self, std::string path,
                                                                  http::Headers metadata, std::string frame,
                                                                  const google::protobuf::Message* reply_type) {
    co_return co_await self->start_on_strand(std::move(path), std::move(metadata), std::move(frame), *reply_type);
  }

  asio::awaitable<std::expected<Reply, Status>> start_on_strand(std::string path, http::Headers metadata,
                                                                std::string frame,
                                                                const google::protobuf::Message& reply_type) {
    // Needed even though ServiceClient has just awaited ready(): the connection can drop in
    // between, and then this call makes a new one.
    if (auto r = co_await connect(); !r) {
      co_return std::unexpected(Status(StatusCode::Unknown, "Service was not ready: " + r.error()));
    }
    auto call = std::make_shared<CallState>(strand_);
    call->request = std::move(frame);
    const std::string_view scheme = tls_ ? "https" : "http";
    // HTTP/2 requires the names beginning with a colon to come before all other fields, so the
    // caller's metadata is added at the end. gRPC expects "te: trailers" because the status
    // arrives in the trailers.
    std::vector<nghttp2_nv> nva = {header(":method", "POST"), header(":scheme", scheme),
                                   header(":authority", authority_), header(":path", path),
                                   header("content-type", "application/grpc"), header("te", "trailers")};
    for (const auto& f : metadata.fields()) nva.push_back(header(f.name, f.value));
    nghttp2_data_provider body{};
    // nghttp2 keeps this bare pointer and passes it to read_request later. The entry made in
    // calls_ below keeps the CallState alive until the stream closes.
    body.source.ptr = call.get();
    body.read_callback = &H2Channel::read_request;
    // A valid result is the new stream's id and a negative one an nghttp2 error, for instance when
    // the ids of this connection are used up.
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &body, nullptr);
    if (id < 0) co_return std::unexpected(Status(StatusCode::Unavailable, nghttp2_strerror(id)));
    // Registering after the submit is early enough: the callbacks run only from the read and write
    // loops, and nothing suspends between the two lines.
    calls_[id] = call;
    flush();
    // The headers decide whether a message stream follows.
    while (!call->headers_done && !call->closed) co_await wait(*call);
    Reply reply;
    // Copied and not moved, because next_on_strand() still looks in call->headers for grpc-status
    // and :status.
    reply.headers = call->headers;
    // A Reply is returned even if the stream closed before any header came; the first next() then
    // reports why. The locked handle keeps the channel open while the reply is read, even when the
    // caller has dropped its ServiceClient.
    reply.messages = std::make_unique<ReplyMessages>(shared_from_this(), handle_.lock(), id, call, reply_type);
    co_return reply;
  }

  static asio::awaitable<void> wait(CallState& call) {
    // Cancellation is the normal end of this wait, so its error is caught here and ignored instead
    // of being thrown.
    error_code ec;
    call.signal.expires_at(asio::steady_timer::time_point::max());
    co_await call.signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Sends what nghttp2 has queued; one writer at a time.
  void flush() {
    // A write loop that is already running asks nghttp2 again after each write, so it picks up
    // whatever was queued meanwhile. A second loop would overlap writes on one stream, which asio
    // does not allow.
    if (writing_ || !session_) return;
    writing_ = true;
    asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<H2Channel> self) {
    // The frames are copied here because nghttp2's pointer holds only until its next send call,
    // and the session can be deleted while the write is awaited. Joining them also makes one write
    // out of many small frames.
    std::string out;
    while (self->session_) {
      out.clear();
      const std::uint8_t* data = nullptr;
      ssize_t n = 0;
      while ((n = nghttp2_session_mem_send(self->session_, &data)) > 0) out.append(reinterpret_cast<const char*>(data), n);
      if (out.empty()) break;
      error_code ec;
      if (self->tls_) {
        co_await asio::async_write(*self->stream_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await asio::async_write(self->stream_->next_layer(), asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        self->fail_all(ec.message());
        break;
      }
    }
    // Nothing suspends between finding the queue empty and this line, so no flush() can be turned
    // away by writing_ and leave its frames unsent.
    self->writing_ = false;
  }

  // Reads for one connection; a later connection has its own loop.
  static asio::awaitable<void> read_loop(std::shared_ptr<H2Channel> self, std::uint64_t generation) {
    std::vector<char> buf(kReadBuffer);
    while (self->session_ && self->generation_ == generation) {
      error_code ec;
      std::size_t n = 0;
      if (self->tls_) {
        n = co_await self->stream_->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      } else {
        n = co_await self->stream_->next_layer().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      }
      // Checked again after the wait: the channel may have reconnected, and bytes or an error from
      // the old connection must not reach the new session.
      if (self->generation_ != generation) break;
      if (ec) {
        self->fail_all(ec == asio::error::eof ? "the connection was closed" : ec.message());
        break;
      }
      // Parses the bytes and runs on_header, on_frame_recv, on_data and on_close before it
      // returns, so CallStates and calls_ may have changed by the next line.
      const ssize_t rv = nghttp2_session_mem_recv(self->session_, reinterpret_cast<const std::uint8_t*>(buf.data()), n);
      if (rv < 0) {
        self->fail_all(nghttp2_strerror(static_cast<int>(rv)));
        break;
      }
      // Receiving can queue answers inside nghttp2, such as the acknowledgement of a SETTINGS or
      // PING frame, and these leave only through a write loop.
      self->flush();
    }
  }

  // The connection is gone: every open call ends with the reason, the next call reconnects.
  void fail_all(const std::string& why) {
    // The read loop, the write loop and close() can each report the same broken connection; the
    // first one does the work and the others find no session.
    if (!session_) return;
    nghttp2_session_del(session_);
    session_ = nullptr;
    error_code ec;
    stream_->next_layer().close(ec);
    // wake() only cancels timers, so the waiting coroutines continue later and cannot change
    // calls_ during this loop. Reply bytes already received stay in data, and next_on_strand()
    // hands out the whole messages among them before it reports the reason.
    for (auto& [id, call] : calls_) {
      call->transport_error = why;
      call->closed = true;
      call->wake();
    }
    calls_.clear();
  }

  // Gives null for stream 0, which carries frames about the connection as a whole, and for a
  // stream that has already closed.
  CallState* find(std::int32_t id) {
    const auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : it->second.get();
  }

  // Gives nghttp2 the next part of the request. With 40000 bytes and a length of 16384 each time,
  // the calls copy 16384, 16384 and 7232 bytes, and the third sets the EOF flag that ends the
  // sending side.
  static ssize_t read_request(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* call = static_cast<CallState*>(source->ptr);
    const std::size_t n = std::min(length, call->request.size() - call->sent);
    std::memcpy(buf, call->request.data() + call->sent, n);
    call->sent += n;
    if (call->sent == call->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Called once per field, before on_frame_recv for the same header block. Fields therefore go to
  // headers until the first block is complete and to trailers after that. A reply made of a single
  // block has its grpc-status in headers.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    CallState* call = static_cast<H2Channel*>(user)->find(frame->hd.stream_id);
    if (!call) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    (call->headers_done ? call->trailers : call->headers).add(n, v);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    CallState* call = static_cast<H2Channel*>(user)->find(frame->hd.stream_id);
    if (call && frame->hd.type == NGHTTP2_HEADERS && !call->headers_done) {
      // Set only when the whole block is in, so that start_on_strand() copies a full set of
      // headers.
      call->headers_done = true;
      call->wake();
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* user) {
    CallState* call = static_cast<H2Channel*>(user)->find(id);
    if (!call) return 0;
    // Only stored here. No window is given back until the reader takes the bytes.
    call->data.append(reinterpret_cast<const char*>(data), len);
    call->wake();
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
    auto* self = static_cast<H2Channel*>(user);
    const auto it = self->calls_.find(id);
    if (it == self->calls_.end()) return 0;
    it->second->closed = true;
    it->second->reset_code = error_code;
    it->second->wake();
    // Drops the channel's share of the CallState; a reader still holding it can finish the
    // buffered data and the trailers. The missing entry also tells ~ReplyMessages that there is
    // nothing left to cancel.
    self->calls_.erase(it);
    return 0;
  }

  // Reply messages of one call, read on the channel's strand. Dropping it before the end
  // cancels the stream.
  class ReplyMessages final : public MessageStream {
   public:
    ReplyMessages(std::shared_ptr<H2Channel> channel, std::shared_ptr<ClientChannel> handle, std::int32_t id,
                  std::shared_ptr<CallState> call, const google::protobuf::Message& type)
        : channel_(std::move(channel)), handle_(std::move(handle)), id_(id), call_(std::move(call)), type_(type),
          decoder_(Encoding::Gzip, std::numeric_limits<std::uint32_t>::max()) {}
    ~ReplyMessages() override {
      if (call_->closed) return;
      // A destructor cannot wait for the strand, so the reset is posted. The lambda takes the
      // channel and the id instead of this, which is gone by the time it runs.
      asio::post(channel_->strand_, [ch = channel_, id = id_] {
        // The stream or the whole session may have ended between the post and now.
        if (ch->session_ && ch->find(id)) {
          nghttp2_submit_rst_stream(ch->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          ch->flush();
        }
      });
    }

    // The work on the strand uses this object, so it must stay alive until the awaited result is
    // there.
    asio::awaitable<std::optional<std::expected<MessagePtr, Status>>> next() override {
      co_return co_await asio::co_spawn(channel_->strand_, next_on_strand(), asio::use_awaitable);
    }

   private:
    // Gives one of three results: a message, an error that ends the stream, or nullopt once the
    // stream has ended with an OK status or its error has been given.
    asio::awaitable<std::optional<std::expected<MessagePtr, Status>>> next_on_strand() {
      using Item = std::optional<std::expected<MessagePtr, Status>>;
      if (ended_) co_return std::nullopt;
      // A server that refuses a call can put the status into the only header block. An OK status
      // there does not end the call; it is looked at again once the stream has closed.
      if (auto s = status_from_fields(call_->headers); s && !s->ok()) co_return end(std::move(*s));
      while (true) {
        if (!call_->data.empty()) {
          // Taken before the clear, since nghttp2 has to be told the exact number of bytes
          // consumed.
          const std::size_t n = call_->data.size();
          decoder_.feed(call_->data);
          call_->data.clear();
          // Bytes can outlast their connection: after fail_all() they are still decoded, but there
          // is no session left to credit. Otherwise the credit goes out as a window update with
          // the flush.
          if (channel_->session_) {
            nghttp2_session_consume(channel_->session_, id_, n);
            channel_->flush();
          }
        }
        auto message = decoder_.next();
        if (!message) co_return end(std::move(message.error()));
        if (*message) co_return Item(decode_message(type_, **message));
        // Looked at only when the decoder has no complete message left, so everything that arrived
        // before the end is delivered ahead of the status.
        if (call_->closed) break;
        co_await wait(*call_);
      }
      // From here the most direct cause wins: a lost connection, then a message cut short, then
      // the server's status, and last a guess from the reset code or the HTTP code.
      if (!call_->transport_error.empty()) co_return end(Status(StatusCode::Unavailable, call_->transport_error));
      if (decoder_.has_partial()) co_return end(Status(StatusCode::Internal, "the reply ended inside a message"));
      std::optional<Status> s = status_from_fields(call_->trailers);
      // Reached when the trailers hold no status, as with a reply that consists of one header
      // block.
      if (!s) s = status_from_fields(call_->headers);
      if (!s) {
        if (call_->reset_code != 0)
          co_return end(Status(StatusCode::Cancelled, fmt::format("stream reset with code {}", call_->reset_code)));
        // A plain HTTP answer (a web server or proxy, not a gRPC endpoint) says so by its code.
        const auto http = call_->headers.get(":status");
        if (http && *http != "200")
          co_return end(Status(StatusCode::Unknown,
                               fmt::format("grpc-status header missing, mapped from HTTP status code {}", *http)));
        co_return end(Status(StatusCode::Unknown, "the reply carries no grpc-status"));
      }
      if (!s->ok()) co_return end(std::move(*s));
      ended_ = true;
      co_return std::nullopt;
    }

    // Marks the stream as ended, so an error is returned once and later calls to next() get
    // nullopt.
    std::optional<std::expected<MessagePtr, Status>> end(Status s) {
      ended_ = true;
      return std::unexpected(std::move(s));
    }

    std::shared_ptr<H2Channel> channel_;
    // Never called through, only held: while it exists ~ChannelHandle cannot run and close the
    // connection under the reader.
    std::shared_ptr<ClientChannel> handle_;
    std::int32_t id_;
    std::shared_ptr<CallState> call_;
    const google::protobuf::Message& type_;
    FrameDecoder decoder_;
    bool ended_ = false;
  };

  asio::strand<asio::any_io_executor> strand_;
  Options options_;
  ssl::context ssl_;
  // Null until the first connection attempt has resolved its address, and replaced by each later
  // attempt.
  std::unique_ptr<ssl::stream<tcp::socket>> stream_;
  bool tls_ = false;
  std::string host_;
  std::string authority_;
  nghttp2_session* session_ = nullptr;
  bool writing_ = false;
  // Counts the connections made, so that a read loop can tell whether it still serves the current
  // one.
  std::uint64_t generation_ = 0;
  // Set exactly while connect_once() is running.
  std::shared_ptr<CallState> connecting_;
  // The open streams by id. An entry goes when its stream closes or the connection fails, and
  // until then it owns the memory behind nghttp2's request pointer.
  std::unordered_map<std::int32_t, std::shared_ptr<CallState>> calls_;
  // Weak, because the handle owns the channel; a strong pointer back would keep both alive for
  // good.
  std::weak_ptr<ClientChannel> handle_;
  // Never reset: a closed channel refuses to connect again.
  bool closed_ = false;
};

// What callers hold; the connection's loops hold the connection itself.
class ChannelHandle final : public ClientChannel {
 public:
  explicit ChannelHandle(std::shared_ptr<H2Channel> channel) : channel_(std::move(channel)) {}
  // Runs when the last shared_ptr to the handle goes, and those inside unread reply streams count
  // too.
  ~ChannelHandle() override { channel_->close(); }

  asio::awaitable<std::expected<void, std::string>> ready() override { return channel_->ready(); }
  asio::awaitable<std::expected<Reply, Status>> start_call(std::string path, http::Headers metadata, std::string frame,
                                                          const google::protobuf::Message& reply_type) override {
    return channel_->start_call(std::move(path), std::move(metadata), std::move(frame), reply_type);
  }

 private:
  std::shared_ptr<H2Channel> channel_;
};

}  // namespace

std::shared_ptr<ClientChannel> ClientChannel::create(asio::any_io_executor executor, Options options) {
  // Nothing connects here; the first ready() or start_call() does. The handle can be made only
  // after the channel it wraps, so the channel learns of it afterwards through set_handle().
  auto channel = std::make_shared<H2Channel>(std::move(executor), std::move(options));
  auto handle = std::make_shared<ChannelHandle>(channel);
  channel->set_handle(handle);
  return handle;
}

// Refuses control characters, so "abc\r\n" fails while a tab passes. Bytes from 0x80 up pass, and
// so does an empty text, which is why the constructor below tests for that separately.
bool valid_header_value(std::string_view text) {
  // Read as unsigned char because a plain char may be signed, and bytes from 0x80 up would then be
  // negative and fail the comparison with 0x20.
  for (unsigned char c : text) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

ServiceClient::ServiceClient(std::shared_ptr<ClientChannel> channel, std::string token, std::string user_agent)
    : channel_(std::move(channel)) {
  // A token that cannot be a header value raises no error here; calls then simply go out without
  // the authorization field.
  if (!token.empty() && valid_header_value(token)) metadata_.add("authorization", "Bearer " + token);
  if (!user_agent.empty() && valid_header_value(user_agent)) metadata_.add("user-agent", user_agent);
}

// Being a coroutine, it throws for an unknown method when awaited, not when called. The request is
// serialised only after the wait for the connection, so the caller has to keep it and the method
// name alive until the result is there.
asio::awaitable<std::expected<ClientChannel::Reply, Status>> ServiceClient::start(
    std::string_view method, const google::protobuf::Message& request, bool with_metadata) const {
  const MethodInfo* m = find_method(method);
  if (!m) throw std::invalid_argument(fmt::format("no method {} in {}", method, kServiceName));
  if (auto r = co_await channel_->ready(); !r) {
    co_return std::unexpected(Status(StatusCode::Unknown, "Service was not ready: " + r.error()));
  }
  std::expected<std::string, Status> frame = frame_message(request.SerializeAsString(), false);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  // A copy for each call, as metadata_ is shared by all calls made through this client.
  http::Headers metadata = with_metadata ? metadata_ : http::Headers{};
  co_return co_await channel_->start_call(m->path, std::move(metadata), std::move(*frame), *m->reply);
}

// Reduces a reply stream to the single message of a unary call, and reports success only after the
// stream has also ended without an error.
asio::awaitable<std::expected<UnaryReply, Status>> ServiceClient::finish_unary(
    std::expected<ClientChannel::Reply, Status> r) const {
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto first = co_await r->messages->next();
  // The stream ended with an OK status but brought no message, which a unary call cannot pass on
  // as a success.
  if (!first) co_return std::unexpected(Status(StatusCode::Internal, "Missing response message."));
  if (!*first) co_return std::unexpected(std::move(first->error()));
  // The rest of the stream carries the status.
  auto rest = co_await r->messages->next();
  // An error status that follows the message wins, and the message is dropped.
  if (rest && !*rest) co_return std::unexpected(std::move(rest->error()));
  co_return UnaryReply{std::move(r->headers), std::move(**first)};
}

asio::awaitable<std::expected<UnaryReply, Status>> ServiceClient::unary(std::string_view method,
                                                                        const google::protobuf::Message& request) const {
  co_return co_await finish_unary(co_await start(method, request, true));
}

asio::awaitable<std::expected<UnaryReply, Status>> ServiceClient::unary_without_metadata(
    std::string_view method, const google::protobuf::Message& request) const {
  co_return co_await finish_unary(co_await start(method, request, false));
}

// Returns as soon as the headers are in. Failures to connect or submit come back here, while an
// error status from the server shows up later as an item of messages.
asio::awaitable<std::expected<StreamReply, Status>> ServiceClient::server_stream(
    std::string_view method, const google::protobuf::Message& request) const {
  std::expected<ClientChannel::Reply, Status> r = co_await start(method, request, true);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return StreamReply{std::move(r->headers), std::move(r->messages)};
}

}  // namespace qv::grpc
