#include "net/curl_multi.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "net/http_client.h"
#include "core/redact.h"

namespace qv {

namespace asio = boost::asio;

// ---- header map --------------------------------------------------------------------------

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

HeaderMap::HeaderMap(std::initializer_list<Field> fields) : fields_(fields) {}

void HeaderMap::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void HeaderMap::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderMap::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals_ascii(f.first, name); });
}

std::optional<std::string> HeaderMap::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals_ascii(f.first, name)) return f.second;
  }
  return std::nullopt;
}

HeaderMap redact_headers(const HeaderMap& headers) {
  HeaderMap out;
  for (const auto& [name, value] : headers.fields()) {
    if (is_secret_key(name)) {
      out.add(name, std::string(REDACTED));
    } else if (iequals_ascii(name, "Location") || iequals_ascii(name, "Referer") ||
               iequals_ascii(name, "Content-Location")) {
      out.add(name, redact_url(value));
    } else {
      out.add(name, value);
    }
  }
  return out;
}

// ---- the process-wide I/O thread -----------------------------------------------------------

boost::asio::any_io_executor http_io_executor(std::size_t lane) {
  struct HttpIo {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  };
  // Never destroyed: shared clients live until the process ends.
  static std::array<std::atomic<HttpIo*>, MAX_HTTP_IO_LANES> threads{};
  static std::mutex starting;
  auto& slot = threads.at(lane);
  if (HttpIo* io = slot.load(std::memory_order_acquire)) return io->context.get_executor();
  std::lock_guard lock(starting);
  if (HttpIo* io = slot.load(std::memory_order_relaxed)) return io->context.get_executor();
  auto* created = new HttpIo;
  std::thread([created, lane] {
    const std::string name = lane == 0 ? "qv-http-io" : fmt::format("qv-http-io-{}", lane);
    pthread_setname_np(pthread_self(), name.c_str());
    created->context.run();
  }).detach();
  slot.store(created, std::memory_order_release);
  return created->context.get_executor();
}

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl_global() { static CurlGlobal global; }

AppError request_error(std::string text) { return AppError(ErrorKind::HttpRequestError, std::move(text)); }

constexpr std::string_view SHUTTING_DOWN = "the HTTP client is shutting down";

CURLcode accept_all_ssl_ctx(CURL*, void* ssl_ctx, void*) {
  configure_accept_all_verifier(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

}  // namespace

// ---- one transfer --------------------------------------------------------------------------

namespace detail {

// What a waiting coroutine is told.
struct TransferEvent {
  enum class Kind : std::uint8_t { Head, Data, End, NeedBody, Failed };
  Kind kind = Kind::End;
  std::string data;
  // Data into a sink: the bytes it now holds.
  std::size_t filled = 0;
  std::optional<AppError> error;
  std::uint16_t status = 0;
  HeaderMap headers;
  int http_version = 0;
};

inline TransferEvent make_event(TransferEvent::Kind kind, std::optional<AppError> error = std::nullopt) {
  TransferEvent ev;
  ev.kind = kind;
  ev.error = std::move(error);
  return ev;
}

// ---- the two contexts of a transfer ----------------------------------------------------------
//
// A transfer runs on its pool's strand and is awaited by a coroutine on another io_context (a
// Runtime's, as a rule); either context may be destroyed first. Work from one side enters the
// other's context only through that context's link, and a link closes when its context shuts
// down, once whatever was entering has gone in: from then on nothing is posted there. A closing
// link drops the coroutines still waiting in its context (their transfers are stopped) and
// closes the pools that run there (their transfers fail, their waiters elsewhere are told).

struct Transfer;

struct LinkState {
  // A coroutine waiting for an event of `transfer`; `resume` posts its completion.
  struct Wait {
    std::shared_ptr<Transfer> transfer;
    std::move_only_function<void(std::optional<TransferEvent>)> resume;
  };

  std::mutex mutex;
  std::condition_variable entered;
  bool open = true;
  std::size_t entering = 0;
  std::uint64_t last_id = 0;
  std::unordered_map<std::uint64_t, Wait> waits;
  // Pools running in the context, held until they close.
  std::unordered_map<const CurlMulti::Impl*, std::shared_ptr<CurlMulti::Impl>> pools;

  // True when the caller may post into the pool's strand until it calls leave().
  bool enter(const CurlMulti::Impl* pool) {
    std::lock_guard lock(mutex);
    if (!open || !pools.contains(pool)) return false;
    ++entering;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex);
    if (--entering == 0) entered.notify_all();
  }

  // The wait's id; 0 once the context has shut down.
  std::uint64_t add_wait(Wait w) {
    std::lock_guard lock(mutex);
    if (!open) return 0;
    const std::uint64_t id = ++last_id;
    waits.emplace(id, std::move(w));
    return id;
  }

  // Resumes the coroutine with the event (absent: it was cancelled), unless it is gone.
  void resume(std::uint64_t id, std::optional<TransferEvent> ev) {
    Wait w;
    {
      std::lock_guard lock(mutex);
      auto it = waits.find(id);
      if (!open || it == waits.end()) return;
      w = std::move(it->second);
      waits.erase(it);
      ++entering;
    }
    w.resume(std::move(ev));
    w = Wait{};
    leave();
  }

  void add_pool(const std::shared_ptr<CurlMulti::Impl>& pool) {
    std::lock_guard lock(mutex);
    if (open) pools.emplace(pool.get(), pool);
  }
  // Takes a pool that has closed out. Returns once nobody is posting into it, so its strand
  // may go; the caller holds the pool.
  void remove_pool(const CurlMulti::Impl* pool) {
    std::unique_lock lock(mutex);
    if (auto it = pools.find(pool); it != pools.end()) {
      // Not the last reference: released without a lock.
      std::shared_ptr<CurlMulti::Impl> held = std::move(it->second);
      pools.erase(it);
      entered.wait(lock, [this] { return entering == 0; });
      lock.unlock();
    }
  }

  // Closes the link, waits until nobody is entering and hands out what was left in it.
  void close(std::unordered_map<std::uint64_t, Wait>& waits_left,
             std::vector<std::shared_ptr<CurlMulti::Impl>>& pools_left) {
    std::unique_lock lock(mutex);
    open = false;
    entered.wait(lock, [this] { return entering == 0; });
    waits_left.swap(waits);
    for (auto& [key, pool] : pools) pools_left.push_back(std::move(pool));
    pools.clear();
  }
};

// One link per io_context that runs pools or waiting coroutines.
class ContextLink : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ContextLink(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), state_(std::make_shared<LinkState>()) {}
  const std::shared_ptr<LinkState>& state() const { return state_; }

 private:
  void shutdown() override;
  std::shared_ptr<LinkState> state_;
};

std::shared_ptr<LinkState> link_of(const asio::any_io_executor& ex) {
  return asio::use_service<ContextLink>(asio::query(ex, asio::execution::context)).state();
}

// The right to resume one waiting coroutine, once. Dropped unused (by a pool that went away
// with its context), it resumes the coroutine with that failure, so no wait is left hanging.
class WaitTicket {
 public:
  WaitTicket(std::shared_ptr<LinkState> link, std::uint64_t id) : link_(std::move(link)), id_(id) {}
  WaitTicket(WaitTicket&& other) noexcept : link_(std::move(other.link_)), id_(other.id_) {}
  WaitTicket& operator=(WaitTicket&&) = delete;
  ~WaitTicket() {
    if (link_) resume(make_event(TransferEvent::Kind::Failed, request_error(std::string(SHUTTING_DOWN))));
  }

  void resume(std::optional<TransferEvent> ev) {
    if (auto link = std::move(link_)) link->resume(id_, std::move(ev));
  }

 private:
  std::shared_ptr<LinkState> link_;
  std::uint64_t id_;
};

// State of one exchange. Everything but the atomics is touched only on the pool's strand
// (before the handle is attached, only by the coroutine that builds it; while the pool's
// context shuts down, by the thread that destroys it); on_sink_handed_over is only read once
// the transfer is built.
struct Transfer : std::enable_shared_from_this<Transfer> {
  // The coroutine waiting for the first event `check` gives.
  struct Waiter {
    WaitTicket ticket;
    std::optional<TransferEvent> (Transfer::*check)();
  };

  std::shared_ptr<CurlMulti> pool;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url;

  // request body
  bool has_body = false;
  std::string body;
  std::size_t body_offset = 0;
  std::shared_ptr<RequestBodySource> source;
  std::deque<std::string> chunks;
  std::size_t chunk_offset = 0;
  bool source_eof = false;
  // Bytes the source has given, and the count it must give (when announced).
  std::uint64_t source_given = 0;
  std::optional<std::uint64_t> source_size;
  bool send_paused = false;
  bool need_body = false;

  // response
  bool head_ready = false;
  bool head_taken = false;
  std::uint16_t status = 0;
  int http_version = 0;
  HeaderMap headers;
  std::string buffer;
  // Bytes of `buffer` already handed to a sink.
  std::size_t buffer_at = 0;
  bool receive_paused_flag = false;

  // The caller's memory the body is received into (read_into) while a read waits: bytes go
  // from libcurl's receive buffer straight to sink_data + sink_at, once `buffer` is drained.
  std::shared_ptr<void> sink_owner;
  std::uint8_t* sink_data = nullptr;
  std::size_t sink_room = 0;
  std::size_t sink_filled = 0;
  std::size_t sink_min = 0;
  std::chrono::steady_clock::time_point sink_since;
  // A timer runs to end the sink read when no more data comes.
  bool linger_armed = false;
  // The memory the next sink reads will name, in body order: bytes go on into them once the
  // sink is full (spare_open) and nothing is buffered, each spare filled before the next one.
  struct Spare {
    std::shared_ptr<void> owner;
    std::uint8_t* data = nullptr;
    std::size_t room = 0;
    std::size_t filled = 0;
  };
  std::deque<Spare> spares;
  bool spare_open = false;

  bool attached = false;
  bool done = false;
  std::optional<AppError> error;
  std::shared_ptr<void> until_done;
  std::function<void()> on_sink_handed_over;

  std::optional<Waiter> waiter;
  std::atomic<std::uint64_t> buffered{0};
  std::atomic<bool> paused_view{false};

  ~Transfer() { release_handle(); }

  void release_handle() {
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (header_list != nullptr) {
      curl_slist_free_all(header_list);
      header_list = nullptr;
    }
  }

  void wake() {
    if (!waiter) return;
    // Taken out first: a check that resumes a paused transfer may call back into wake.
    Waiter w = std::move(*waiter);
    waiter.reset();
    std::optional<TransferEvent> ev = (this->*w.check)();
    if (!ev) {
      waiter.emplace(std::move(w));
      return;
    }
    w.ticket.resume(std::move(ev));
  }

  void update_pause() {
    if (easy == nullptr || done) return;
    int mask = (receive_paused_flag ? CURLPAUSE_RECV : 0) | (send_paused ? CURLPAUSE_SEND : 0);
    paused_view.store(receive_paused_flag);
    curl_easy_pause(easy, mask);
  }

  // Events for the coroutine that waits for the head.
  std::optional<TransferEvent> head_event() {
    using K = TransferEvent::Kind;
    if (error) return make_event(K::Failed, error);
    if (need_body) {
      need_body = false;
      return make_event(K::NeedBody);
    }
    if (head_ready || done) {
      head_taken = true;
      TransferEvent ev = make_event(K::Head);
      ev.status = status;
      ev.headers = headers;
      ev.http_version = http_version;
      return ev;
    }
    return std::nullopt;
  }

  std::size_t unread() const { return buffer.size() - buffer_at; }

  // Lets libcurl deliver again once the buffer is below its high-water mark.
  void resume_receiving() {
    if (receive_paused_flag && unread() < CurlMulti::RECEIVE_HIGH_WATER) {
      receive_paused_flag = false;
      update_pause();
    }
  }

  // The spares' bytes go back in front of the buffered ones (a read that does not take the
  // next spare, or a read_chunk), and the spares are let go.
  void spill_spares() {
    std::string held;
    for (const Spare& sp : spares) held.append(reinterpret_cast<const char*>(sp.data), sp.filled);
    if (!held.empty()) {
      buffer.insert(buffer_at, held);
      buffered.store(unread());
    }
    spares.clear();
    spare_open = false;
  }

  // A sink read of `data`: the first spare when it names it (with what the spare holds), else
  // fresh memory behind whatever the spares held.
  void set_sink(std::shared_ptr<void> owner, std::uint8_t* data, std::size_t room, std::size_t min_fill) {
    if (data != nullptr && !spares.empty() && data == spares.front().data && room == spares.front().room) {
      sink_filled = spares.front().filled;
      spares.pop_front();
      // The later spares hold bytes only behind a full one.
      spare_open = sink_filled == room;
    } else {
      spill_spares();
      sink_filled = 0;
    }
    sink_owner = std::move(owner);
    sink_data = data;
    sink_room = room;
    sink_min = std::clamp<std::size_t>(min_fill, 1, room);
    sink_since = std::chrono::steady_clock::now();
  }

  // The spares after the sink, in order. Those kept from the last read stay with their bytes
  // when the list goes on with them; otherwise their bytes go back to the buffer first.
  void set_spares(std::vector<SpareSink> next) {
    std::erase_if(next, [](const SpareSink& sp) { return sp.data == nullptr || sp.room == 0; });
    std::size_t kept = 0;
    while (kept < spares.size() && kept < next.size() && spares[kept].data == next[kept].data &&
           spares[kept].room == next[kept].room) {
      ++kept;
    }
    if (kept < spares.size()) {
      spill_spares();
      kept = 0;
    }
    for (std::size_t i = kept; i < next.size(); ++i) {
      spares.push_back(Spare{std::move(next[i].owner), next[i].data, next[i].room, 0});
    }
    spare_open = sink_data != nullptr && sink_filled == sink_room;
  }

  // Body bytes straight into the sink, then (once it is full) into the spare, while nothing
  // is buffered; the count taken.
  std::size_t take_into_sinks(const char* data, std::size_t len) {
    if (unread() != 0) return 0;
    std::size_t done = 0;
    if (sink_data != nullptr && sink_filled < sink_room) {
      done = std::min(len, sink_room - sink_filled);
      std::memcpy(sink_data + sink_filled, data, done);
      sink_filled += done;
      if (sink_filled < sink_room) return done;
      spare_open = true;
      wake();
    }
    if (!spare_open) return done;
    for (Spare& sp : spares) {
      if (done == len) break;
      if (sp.filled == sp.room) continue;
      const std::size_t n = std::min(len - done, sp.room - sp.filled);
      std::memcpy(sp.data + sp.filled, data + done, n);
      sp.filled += n;
      done += n;
    }
    return done;
  }

  // Events for the body reader.
  std::optional<TransferEvent> body_event() {
    using K = TransferEvent::Kind;
    spill_spares();
    if (unread() > 0) {
      TransferEvent ev = make_event(K::Data);
      if (buffer_at == 0) {
        ev.data = std::move(buffer);
      } else {
        ev.data = buffer.substr(buffer_at);
      }
      // The moved-from buffer has no room left: without this, every piece would regrow it
      // copy by copy from empty.
      buffer = std::string();
      buffer.reserve(CurlMulti::RECEIVE_HIGH_WATER);
      buffer_at = 0;
      buffered.store(0);
      resume_receiving();
      return ev;
    }
    if (error) return make_event(K::Failed, error);
    if (done) return make_event(K::End);
    if (need_body) {
      need_body = false;
      return make_event(K::NeedBody);
    }
    return std::nullopt;
  }

  void clear_sink() {
    sink_owner.reset();
    sink_data = nullptr;
    sink_room = sink_filled = sink_min = 0;
  }

  // Moves what the buffer holds into the sink, as far as it has room.
  void drain_into_sink() {
    const std::size_t n = std::min(unread(), sink_room - sink_filled);
    if (n == 0) return;
    std::memcpy(sink_data + sink_filled, buffer.data() + buffer_at, n);
    sink_filled += n;
    if (sink_filled == sink_room) spare_open = true;
    buffer_at += n;
    if (buffer_at == buffer.size()) {
      buffer.clear();
      buffer_at = 0;
    }
    buffered.store(unread());
  }

  // A sink read ends full, at the end of the body, or with its minimum in once it has waited
  // SINK_LINGER.
  bool sink_complete() const {
    if (sink_filled == 0) return false;
    if (sink_filled == sink_room || done || error) return true;
    return sink_filled >= sink_min && std::chrono::steady_clock::now() - sink_since >= CurlMulti::SINK_LINGER;
  }

  // Events for the reader of a sink.
  std::optional<TransferEvent> sink_event() {
    using K = TransferEvent::Kind;
    drain_into_sink();
    resume_receiving();
    if (sink_complete()) {
      TransferEvent ev = make_event(K::Data);
      ev.filled = sink_filled;
      clear_sink();
      return ev;
    }
    if (sink_filled == 0) {
      if (error) {
        clear_sink();
        return make_event(K::Failed, error);
      }
      if (done) {
        clear_sink();
        return make_event(K::End);
      }
    }
    if (need_body) {
      need_body = false;
      return make_event(K::NeedBody);
    }
    return std::nullopt;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (t->head_ready) return len;  // trailers
    if (line.starts_with("HTTP/")) {
      t->headers = HeaderMap();
      return len;
    }
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 || code == 101) {
        t->status = static_cast<std::uint16_t>(code);
        long version = 0;
        curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
        t->http_version = version == CURL_HTTP_VERSION_2_0   ? 20
                          : version == CURL_HTTP_VERSION_1_1 ? 11
                          : version == CURL_HTTP_VERSION_1_0 ? 10
                          : version == CURL_HTTP_VERSION_3   ? 30
                                                             : 0;
        t->head_ready = true;
        t->wake();
      }
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
      // obsolete line folding: continue the last value
      auto fields = t->headers.fields();
      fields.back().second += " ";
      std::string_view rest = line;
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      fields.back().second += rest;
      t->headers = HeaderMap();
      for (auto& f : fields) t->headers.add(f.first, f.second);
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.add(std::string(name), std::string(value));
    return len;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    // Straight into the waiting read's memory and the spare; what does not fit is buffered.
    // Short of full, the pool wakes the read at the end of the receive pass.
    if (const std::size_t take = t->take_into_sinks(data, len); take > 0) {
      if (take < len) {
        t->buffer.append(data + take, len - take);
        t->buffered.store(t->unread());
      }
      return len;
    }
    if (t->unread() >= CurlMulti::RECEIVE_HIGH_WATER) {
      t->receive_paused_flag = true;
      t->paused_view.store(true);
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buffer.append(data, len);
    t->buffered.store(t->unread());
    t->wake();
    return len;
  }

  static std::size_t on_read(char* out, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t room = size * n;
    if (!t->source) {
      std::size_t take = std::min(room, t->body.size() - t->body_offset);
      std::memcpy(out, t->body.data() + t->body_offset, take);
      t->body_offset += take;
      return take;
    }
    std::size_t written = 0;
    while (written < room && !t->chunks.empty()) {
      std::string& front = t->chunks.front();
      std::size_t take = std::min(room - written, front.size() - t->chunk_offset);
      std::memcpy(out + written, front.data() + t->chunk_offset, take);
      written += take;
      t->chunk_offset += take;
      if (t->chunk_offset == front.size()) {
        t->chunks.pop_front();
        t->chunk_offset = 0;
      }
    }
    if (written > 0) {
      if (t->chunks.empty() && !t->source_eof) {
        t->need_body = true;
        t->wake();
      }
      return written;
    }
    if (t->source_eof) return 0;
    t->need_body = true;
    t->send_paused = true;
    t->wake();
    return CURL_READFUNC_PAUSE;
  }

  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    // Only a whole in-memory body can be sent again (after a reused connection failed).
    if (t->source || origin != SEEK_SET || offset < 0 ||
        static_cast<std::size_t>(offset) > t->body.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->body_offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

}  // namespace detail

using detail::LinkState;
using detail::Transfer;
using detail::TransferEvent;
using detail::WaitTicket;

// ---- the pool ------------------------------------------------------------------------------

namespace {

struct SocketWatch {
  SocketWatch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t fd) : sd(strand, fd), fd(fd) {}
  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  int wanted = 0;
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

}  // namespace

struct CurlMulti::Impl : std::enable_shared_from_this<CurlMulti::Impl> {
  // The link is made after the strand and the timer, so the context shuts it down before them.
  explicit Impl(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), timer(std::in_place, *strand), link(detail::link_of(ex)) {}

  // Both belong to the pool's context and go when the pool closes, before the context does;
  // stray references to a closed pool may outlive the context.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::optional<asio::steady_timer> timer;
  std::shared_ptr<detail::LinkState> link;
  CURLM* multi = nullptr;
  std::uint64_t timer_generation = 0;
  bool closing = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::atomic<std::size_t> active_count{0};
  std::atomic<std::uint64_t> opened_count{0};

  // Runs f on the pool's strand; false (and f dropped) once the pool has closed.
  template <class F>
  bool post(F f) {
    if (!link->enter(this)) return false;
    asio::post(*strand, std::move(f));
    link->leave();
    return true;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets.end()) {
        it->second->removed = true;
        boost::system::error_code ignored;
        it->second->sd.cancel(ignored);
        (void)it->second->sd.release();
        self->sockets.erase(it);
      }
      return 0;
    }
    if (self->closing) return 0;
    std::shared_ptr<SocketWatch> watch;
    if (it == self->sockets.end()) {
      watch = std::make_shared<SocketWatch>(*self->strand, fd);
      self->sockets.emplace(fd, watch);
    } else {
      watch = it->second;
    }
    watch->wanted = what;
    self->arm(watch);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::uint64_t generation = ++self->timer_generation;
    if (timeout_ms < 0 || self->closing) {
      if (self->timer) self->timer->cancel();
      return 0;
    }
    self->timer->expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer->async_wait(asio::bind_executor(
        *self->strand, [keep = self->shared_from_this(), generation](const boost::system::error_code& ec) {
          if (ec || generation != keep->timer_generation || keep->closing) return;
          keep->socket_action(CURL_SOCKET_TIMEOUT, 0);
        }));
    return 0;
  }

  void arm(const std::shared_ptr<SocketWatch>& watch) {
    if (watch->removed || closing) return;
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      watch->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                           asio::bind_executor(*strand, [keep = shared_from_this(), watch](const boost::system::error_code& ec) {
                             watch->reading = false;
                             if (ec || watch->removed || keep->closing) return;
                             keep->socket_action(watch->fd, CURL_CSELECT_IN);
                             keep->arm(watch);
                           }));
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      watch->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                           asio::bind_executor(*strand, [keep = shared_from_this(), watch](const boost::system::error_code& ec) {
                             watch->writing = false;
                             if (ec || watch->removed || keep->closing) return;
                             keep->socket_action(watch->fd, CURL_CSELECT_OUT);
                             keep->arm(watch);
                           }));
    }
  }

  void socket_action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    check_done();
    // Sink reads that took their minimum in this pass may be due; one that is not waits for
    // more data or its linger time, whichever comes first.
    for (auto& [easy, t] : active) {
      if (t->sink_data == nullptr || !t->waiter || t->sink_filled < t->sink_min) continue;
      t->wake();
      if (t->sink_data == nullptr || !t->waiter || t->linger_armed) continue;
      t->linger_armed = true;
      auto timer = std::make_shared<asio::steady_timer>(*strand, t->sink_since + CurlMulti::SINK_LINGER);
      timer->async_wait(asio::bind_executor(*strand, [keep = shared_from_this(), t = t, timer](
                                                         const boost::system::error_code&) {
        t->linger_armed = false;
        if (!keep->closing) t->wake();
      }));
    }
  }

  void check_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      CURLcode code = msg->data.result;
      if (code != CURLE_OK) {
        std::string text = t->errbuf[0] != '\0' ? std::string(t->errbuf) : curl_easy_strerror(code);
        t->error = request_error(std::move(text));
      }
      detach(t);
    }
  }

  void attach(const std::shared_ptr<Transfer>& t) {
    if (closing) {
      t->error = request_error(std::string(SHUTTING_DOWN));
      t->done = true;
      t->wake();
      return;
    }
    CURLMcode rc = curl_multi_add_handle(multi, t->easy);
    if (rc != CURLM_OK) {
      t->error = request_error(curl_multi_strerror(rc));
      t->done = true;
      t->wake();
      return;
    }
    t->attached = true;
    active.emplace(t->easy, t);
    active_count.fetch_add(1);
  }

  // Takes the handle out of the pool (an unfinished transfer's connection is closed).
  void detach(const std::shared_ptr<Transfer>& t) {
    if (t->attached) {
      long connects = 0;
      curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
      if (connects > 0) opened_count.fetch_add(static_cast<std::uint64_t>(connects));
      // Counted out before the connection may close, so whoever sees it closed sees the count.
      active_count.fetch_sub(1);
      curl_multi_remove_handle(multi, t->easy);
      t->attached = false;
      active.erase(t->easy);
    }
    t->done = true;
    t->release_handle();
    t->until_done.reset();
    // A waiting sink read ends here with what it holds. A sink without a waiter belongs to a
    // read that has handed its memory over and not yet waited (or is feeding the request body):
    // it stays, so that read is told of the bytes it holds when it waits.
    t->wake();
  }

  // A cancelled waiter is told so (its coroutine then throws operation_aborted) rather than
  // handed the failure.
  void abort(const std::shared_ptr<Transfer>& t, AppError reason, bool cancelled) {
    std::optional<Transfer::Waiter> waiter;
    if (cancelled && t->waiter) {
      waiter.emplace(std::move(*t->waiter));
      t->waiter.reset();
    }
    if (!t->done) {
      if (!t->error) t->error = std::move(reason);
      detach(t);
    }
    if (waiter) {
      // libcurl writes no more and the cancelled read is gone: its memory is let go.
      t->clear_sink();
      waiter->ticket.resume(std::nullopt);
    }
  }

  void shutdown() {
    closing = true;
    for (auto& [easy, t] : std::unordered_map<CURL*, std::shared_ptr<Transfer>>(active)) {
      abort(t, request_error(std::string(SHUTTING_DOWN)), false);
    }
    if (timer) timer->cancel();
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    for (auto& [fd, watch] : sockets) {
      watch->removed = true;
      boost::system::error_code ignored;
      watch->sd.cancel(ignored);
      (void)watch->sd.release();
    }
    sockets.clear();
  }

  // Closes the pool for good and lets go of what belongs to its context. On the strand, the
  // pool first leaves its context's link, so nobody posts to the strand any more; when the
  // context shuts down, the link is closed already and none of the context's threads runs.
  void close(bool on_strand) {
    shutdown();
    if (on_strand) link->remove_pool(this);
    timer.reset();
    strand.reset();
  }
};

void detail::ContextLink::shutdown() {
  std::unordered_map<std::uint64_t, LinkState::Wait> waits;
  std::vector<std::shared_ptr<CurlMulti::Impl>> pools;
  state_->close(waits, pools);
  for (auto& pool : pools) pool->close(false);
  for (auto& [wait_id, wait] : waits) {
    auto impl = wait.transfer->pool->impl_shared();
    impl->post([t = wait.transfer, impl] {
      impl->abort(t, AppError(ErrorKind::Interrupted, "request cancelled"), false);
    });
  }
  // The waiting coroutines go with their context.
  waits.clear();
}

namespace {

// Runs check on the strand now and after every change of the transfer until it gives a value;
// the caller resumes on its own executor. Cancelling the caller stops the transfer and throws
// operation_aborted; when the caller's context shuts down first, the caller goes with it.
asio::awaitable<TransferEvent> wait_event(std::shared_ptr<Transfer> t,
                                          std::optional<TransferEvent> (Transfer::*check)()) {
  auto impl = t->pool->impl_shared();
  auto init = [t, impl, check](auto handler) {
    using Handler = decltype(handler);
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    using Work = decltype(work);
    using Slot = decltype(slot);
    struct Op {
      Handler handler;
      Work guard;
      Slot cancel_slot;
    };
    auto op = std::make_unique<Op>(Op{std::move(handler), std::move(work), slot});
    // The completion owns everything of the coroutine's context, so nothing of it is left
    // behind on the pool's side once it has been posted.
    auto resume = [op = std::move(op)](std::optional<TransferEvent> ev) mutable {
      auto w = op->guard;
      asio::post(w, [op = std::move(op), ev = std::move(ev)]() mutable {
        if (op->cancel_slot.is_connected()) op->cancel_slot.clear();
        std::move(op->handler)(std::move(ev));
      });
    };
    std::shared_ptr<LinkState> link = detail::link_of(ex);
    // Never 0 here: the context is running this coroutine.
    const std::uint64_t id = link->add_wait(LinkState::Wait{t, std::move(resume)});
    if (id == 0) return;
    if (slot.is_connected()) {
      slot.assign([t, impl](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        impl->post([t, impl] { impl->abort(t, AppError(ErrorKind::Interrupted, "request cancelled"), true); });
      });
    }
    // A pool whose context has gone refuses this, and the dropped ticket fails the wait.
    impl->post([t, check, ticket = WaitTicket(link, id)]() mutable {
      t->waiter.emplace(Transfer::Waiter{std::move(ticket), check});
      t->wake();
    });
  };
  std::optional<TransferEvent> ev =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<TransferEvent>)>(
          init, asio::use_awaitable);
  if (!ev) throw boost::system::system_error(asio::error::operation_aborted, "http transfer");
  co_return std::move(*ev);
}

// Fetches the next piece of a streamed request body and hands it to the transfer.
asio::awaitable<std::optional<AppError>> feed_body(std::shared_ptr<Transfer> t) {
  Result<std::optional<std::string>> piece = co_await t->source->next_chunk();
  auto impl = t->pool->impl_shared();
  if (piece && t->source_size) {
    if (*piece) t->source_given += (*piece)->size();
    if (t->source_given > *t->source_size || (!*piece && t->source_given != *t->source_size)) {
      piece = fail(ErrorKind::UnexpectedEof,
                   fmt::format("request body gave {} bytes{} where {} were announced", t->source_given,
                               *piece ? " or more" : "", *t->source_size));
    }
  }
  if (!piece) {
    AppError err = piece.error();
    impl->post([t, impl, err] { impl->abort(t, err, false); });
    co_return err;
  }
  impl->post([t, piece = std::move(*piece)]() mutable {
    if (t->done) return;
    if (piece) {
      if (!piece->empty()) t->chunks.push_back(std::move(*piece));
      else t->need_body = true;  // an empty piece: ask again
    } else {
      t->source_eof = true;
    }
    if (t->send_paused) {
      t->send_paused = false;
      t->update_pause();
    }
    if (t->need_body) t->wake();
  });
  co_return std::nullopt;
}

// Builds the easy handle of one exchange.
Result<void> setup_easy(Transfer& t, const TransferSpec& spec, const TransportOptions& o) {
  CURL* e = curl_easy_init();
  if (e == nullptr) return fail(ErrorKind::HttpRequestError, "curl_easy_init failed");
  t.easy = e;
  t.url = spec.url;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(e, CURLOPT_URL, spec.url.c_str()) != CURLE_OK) {
    return fail(ErrorKind::HttpRequestError, "URL rejected: " + redact_url(spec.url));
  }
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  switch (o.http_version) {
    case HttpVersionPreference::Http2OverTls:
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      break;
    case HttpVersionPreference::Http2PriorKnowledge:
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
      break;
    case HttpVersionPreference::Http11:
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      break;
  }
  if (o.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  }
  if (o.total_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  }
  if (o.stall_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_connection_max_age.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 10L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (o.proxy_url) {
    curl_easy_setopt(e, CURLOPT_PROXY, o.proxy_url->c_str());
    if (!o.proxy_url->empty()) {
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
      curl_easy_setopt(e, CURLOPT_PROXYTYPE,
                       static_cast<long>(o.proxy_kind == CurlProxyKind::Socks5Hostname ? CURLPROXY_SOCKS5_HOSTNAME
                                                                                       : CURLPROXY_HTTP));
      if (o.proxy_username && o.proxy_password) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, o.proxy_username->c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, o.proxy_password->c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      }
    }
  }
  if (o.accept_all_certificates) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &accept_all_ssl_ctx);
  }
  if (!o.resolve.empty()) {
    curl_slist* list = nullptr;
    for (const auto& r : o.resolve) list = curl_slist_append(list, r.c_str());
    // Kept with the header list so both are freed together.
    curl_easy_setopt(e, CURLOPT_RESOLVE, list);
    // The resolve list must outlive the transfer; chain it after the headers below.
    t.header_list = list;
  }

  // Header fields: the request's own, then the defaults it does not override.
  curl_slist* headers = nullptr;
  auto append = [&headers](const std::string& name, const std::string& value) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  };
  for (const auto& [name, value] : spec.headers.fields()) append(name, value);
  if (!spec.without_default_headers) {
    for (const auto& [name, value] : o.default_headers) {
      if (!spec.headers.contains(name)) append(name, value);
    }
  }
  if (!spec.headers.contains("User-Agent") && o.user_agent) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent->c_str());
  }
  if (!spec.headers.contains("Expect")) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (t.header_list != nullptr) {
    // one list owned by the transfer: resolve entries first, headers after
    curl_slist* last = t.header_list;
    while (last->next != nullptr) last = last->next;
    last->next = headers;
  } else {
    t.header_list = headers;
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  const std::string method = spec.method;
  const bool streamed = spec.body_source != nullptr;
  t.has_body = streamed || spec.body.has_value();
  if (streamed) {
    t.source = spec.body_source;
    t.source_size = spec.body_size;
  } else if (spec.body) {
    t.body = *spec.body;
  }
  curl_off_t size = -1;
  if (!streamed) size = static_cast<curl_off_t>(t.body.size());
  else if (spec.body_size) size = static_cast<curl_off_t>(*spec.body_size);

  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
  } else if (t.has_body || method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (t.has_body || method == "PUT" || method == "POST") {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
  }
  return {};
}

}  // namespace

// ---- CurlMulti -----------------------------------------------------------------------------

CurlMulti::CurlMulti(TransportOptions options, asio::any_io_executor ex)
    : options_(std::move(options)), impl_(std::make_shared<Impl>(ex)) {
  ensure_curl_global();
  impl_->link->add_pool(impl_);
  impl_->multi = curl_multi_init();
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, impl_.get());
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, impl_.get());
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, options_.max_cached_connections);
  curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
}

std::shared_ptr<CurlMulti> CurlMulti::create(TransportOptions options, asio::any_io_executor ex) {
  return std::shared_ptr<CurlMulti>(new CurlMulti(std::move(options), std::move(ex)));
}

CurlMulti::~CurlMulti() {
  // The pool is closed on its strand, unless it was closed with its context already.
  auto impl = std::move(impl_);
  impl->post([impl] { impl->close(true); });
}

std::shared_ptr<CurlMulti::Impl> CurlMulti::impl_shared() const { return impl_; }

std::size_t CurlMulti::active_transfers() const { return impl_->active_count.load(); }

std::uint64_t CurlMulti::connections_opened() const { return impl_->opened_count.load(); }

asio::awaitable<Result<HttpResponse>> CurlMulti::perform(TransferSpec spec) {
  if (options_.unusable_reason) co_return fail(ErrorKind::HttpRequestError, *options_.unusable_reason);
  auto t = std::make_shared<Transfer>();
  t->pool = shared_from_this();
  t->until_done = spec.until_done;
  t->on_sink_handed_over = std::move(spec.on_sink_handed_over);
  if (auto r = setup_easy(*t, spec, options_); !r) co_return fail(r.error());
  if (t->source) {
    // The first piece is ready before the exchange starts.
    if (auto err = co_await feed_body(t)) co_return fail(*err);
  }
  auto impl = impl_;
  if (!impl->post([impl, t] { impl->attach(t); })) {
    co_return fail(ErrorKind::HttpRequestError, std::string(SHUTTING_DOWN));
  }

  // Guards the transfer while the head is awaited: leaving early stops it.
  struct StopGuard {
    std::shared_ptr<Transfer> t;
    std::shared_ptr<Impl> impl;
    bool armed = true;
    ~StopGuard() {
      if (!armed) return;
      impl->post([t = t, impl = impl] {
        impl->abort(t, AppError(ErrorKind::Interrupted, "request cancelled"), false);
      });
    }
  } guard{t, impl};

  while (true) {
    TransferEvent ev = co_await wait_event(t, &Transfer::head_event);
    switch (ev.kind) {
      case TransferEvent::Kind::NeedBody:
        if (auto err = co_await feed_body(t)) co_return fail(*err);
        break;
      case TransferEvent::Kind::Failed:
        co_return fail(*ev.error);
      case TransferEvent::Kind::Head: {
        guard.armed = false;
        HttpResponse resp;
        resp.transfer_ = t;
        resp.status_ = ev.status;
        resp.headers_ = std::move(ev.headers);
        resp.url_ = spec.url;
        resp.http_version_ = ev.http_version;
        co_return resp;
      }
      default:
        break;
    }
  }
}

namespace {

// The next Data event that `check` gives, none once the body has ended (the transfer is then let
// go, as on a failure); a streamed request body still being sent is fed on the way.
asio::awaitable<Result<std::optional<TransferEvent>>> body_data(std::shared_ptr<Transfer>& transfer,
                                                                std::optional<TransferEvent> (Transfer::*check)()) {
  while (true) {
    TransferEvent ev = co_await wait_event(transfer, check);
    switch (ev.kind) {
      case TransferEvent::Kind::Data:
        co_return std::optional<TransferEvent>(std::move(ev));
      case TransferEvent::Kind::End:
        transfer.reset();
        co_return std::optional<TransferEvent>();
      case TransferEvent::Kind::Failed:
        transfer.reset();
        co_return fail(*ev.error);
      case TransferEvent::Kind::NeedBody:
        if (auto err = co_await feed_body(transfer)) {
          transfer.reset();
          co_return fail(*err);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

// ---- HttpResponse --------------------------------------------------------------------------

HttpResponse::HttpResponse(HttpResponse&& other) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    url_ = std::move(other.url_);
    http_version_ = other.http_version_;
  }
  return *this;
}

HttpResponse::~HttpResponse() { cancel(); }

void HttpResponse::cancel() {
  if (!transfer_) return;
  auto t = std::move(transfer_);
  auto impl = t->pool->impl_shared();
  impl->post([t, impl] { impl->abort(t, AppError(ErrorKind::Interrupted, "response dropped"), false); });
}

std::uint64_t HttpResponse::buffered_bytes() const { return transfer_ ? transfer_->buffered.load() : 0; }
bool HttpResponse::receive_paused() const { return transfer_ && transfer_->paused_view.load(); }

asio::awaitable<Result<std::optional<std::string>>> HttpResponse::read_chunk() {
  if (!transfer_) co_return std::optional<std::string>();
  auto ev = co_await body_data(transfer_, &Transfer::body_event);
  if (!ev) co_return fail(ev.error());
  if (!*ev) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move((*ev)->data));
}

asio::awaitable<Result<std::size_t>> HttpResponse::read_into(std::shared_ptr<void> owner, std::uint8_t* data,
                                                             std::size_t room, std::size_t min_fill,
                                                             std::vector<SpareSink> spares) {
  if (!transfer_ || room == 0) co_return std::size_t{0};
  auto impl = transfer_->pool->impl_shared();
  // Posted before the wait, so the sink is in place when the wait's first check runs; a pool
  // that has closed fails the wait.
  (void)impl->post([t = transfer_, owner = std::move(owner), data, room, min_fill, spares = std::move(spares)]() mutable {
    t->set_sink(std::move(owner), data, room, min_fill);
    t->set_spares(std::move(spares));
  });
  if (transfer_->on_sink_handed_over) transfer_->on_sink_handed_over();
  auto ev = co_await body_data(transfer_, &Transfer::sink_event);
  if (!ev) co_return fail(ev.error());
  co_return *ev ? (*ev)->filled : std::size_t{0};
}

asio::awaitable<Result<std::string>> HttpResponse::read_body(std::uint64_t max_bytes) {
  std::string out;
  while (true) {
    auto piece = co_await read_chunk();
    if (!piece) co_return fail(piece.error());
    if (!*piece) co_return out;
    if (out.size() + (*piece)->size() > max_bytes) {
      cancel();
      co_return fail(ErrorKind::TooLarge, fmt::format("response body larger than {} bytes", max_bytes));
    }
    out += **piece;
  }
}

namespace {
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}
}  // namespace

asio::awaitable<Result<std::string>> HttpResponse::text() {
  auto body = co_await read_body();
  if (!body) co_return fail(ErrorKind::HttpRequestError, body.error().message());
  if (!valid_utf8(*body)) co_return fail(ErrorKind::HttpRequestError, "error decoding response body: invalid UTF-8");
  co_return std::move(*body);
}

}  // namespace qv
