// The request abstraction every route works with, whichever connection carried it: HTTP/1.1 or
// HTTP/2, cleartext or TLS. Handlers see one Request (method, path, headers, a streamed body,
// the peer's address, the scheme) and give back one Response whose body is pulled chunk by
// chunk, so no body has to be held whole in memory.
//
// Threading: a connection runs on one strand; its handlers are started on that strand and
// every BodyReader / BodySource call of a request happens there. A handler may hop to other
// executors (spawn_blocking) and come back; it must not call the reader from another thread.
//
// Back-pressure: a body is read only when the handler asks for the next chunk (HTTP/2 window
// updates are sent as the handler consumes), and a response source is asked for its next
// chunk only when the connection has room to send it.
//
// This header stays free of Beast, nghttp2 and OpenSSL; those live in the .cpp files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace qv::http {

// Header fields in arrival order; names are kept in lower case (HTTP/2's form), lookups ignore
// case. Repeated names stay separate entries.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // The first value of the name.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Appends a field (the name is lower-cased).
  void add(std::string_view name, std::string_view value);
  // Replaces every field of the name by one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// One chunk of a body: bytes, the end (nullopt), or the reason it cannot go on (the client
// went away, stopped sending for too long, or sent a malformed body).
using BodyChunk = Result<std::optional<std::string>>;

// A request body as it arrives. read() gives the next chunk of at most `max_bytes` (never an
// empty one), nullopt at the end; after the end or an error it keeps giving the same.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual boost::asio::awaitable<BodyChunk> read(std::size_t max_bytes = 64 * 1024) = 0;
  // The announced length (content-length), when the client gave one.
  virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
  // True once the client has reset the request or its connection is gone; readers that cannot
  // tell say false.
  virtual bool client_gone() const { return false; }
};

// A body without bytes.
std::shared_ptr<BodyReader> empty_body_reader();

// A range of an open file that a cleartext HTTP/1.1 connection may send with sendfile(2)
// instead of pulling it through next(). The source keeps the descriptor open.
struct FileRegion {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A response body, pulled by the connection: next() gives the following chunk, nullopt at the
// end. An error ends the response early (HTTP/2: RST_STREAM; HTTP/1.1: the connection closes).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyChunk> next() = 0;
  // The exact length when known in advance; the connection then sends content-length.
  virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
  // Asked once after the last chunk: trailer fields to send (HTTP/2 trailers; HTTP/1.1 chunked
  // trailers). gRPC's status travels here.
  virtual Headers trailers() { return {}; }
  // When the whole body is one file range: lets the connection copy it in the kernel. A
  // connection that uses it does not call next().
  virtual std::optional<FileRegion> file_region() const { return std::nullopt; }
  // Asked before each next() by a connection that queues replies itself (HTTP/2): the chunk
  // is to be at most max_bytes, and nothing read ahead of the next() calls. True when the
  // source keeps to it: its bytes are then taken from the connection's budget before it is
  // asked. A source whose chunks come as events (a gRPC stream) says false; what it gives is
  // counted once it is there.
  virtual bool limit_next(std::size_t max_bytes) {
    (void)max_bytes;
    return false;
  }
};

// A body held in memory (small, generated answers).
std::shared_ptr<BodySource> text_body(std::string text);

enum class Scheme : std::uint8_t { Http, Https };
std::string_view scheme_name(Scheme scheme);  // "http", "https"

struct Request {
  std::string method;     // as received ("GET", "PROPFIND", ...)
  std::string target;     // path and query as received
  std::string path;       // the path part of target, still percent-encoded
  std::string query;      // the part after '?', without it; empty when there is none
  std::string authority;  // the Host header or :authority
  Scheme scheme = Scheme::Http;
  int version = 11;  // 10, 11 or 20
  Headers headers;
  // The peer's socket address: "192.0.2.1:5000", "[2001:db8::1]:5000".
  std::string peer;
  std::shared_ptr<BodyReader> body = empty_body_reader();
  // Parameters of the matched route, percent-decoded ("{name}" and "{*rest}").
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string_view> param(std::string_view name) const;
  // scheme "://" authority path, for logs.
  std::string full_url() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::shared_ptr<BodySource> body;  // null: no body

  // A body held in memory with its content type (none when empty).
  static Response text(int status, std::string body, std::string_view content_type = {});
  static Response empty(int status);
};

// The reason phrase of a status ("Not Found"); "Unknown" for codes without one.
std::string_view reason_phrase(int status);

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// Wraps a handler (CORS, compression, cache headers); applied inner to outer.
using Layer = std::function<Handler(Handler)>;

// Percent-decodes a text; nullopt for a malformed escape. '+' stays '+'.
std::optional<std::string> percent_decode(std::string_view text);

// The query as name/value pairs (percent-decoded, '+' as space); nullopt when it cannot be
// parsed.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);

}  // namespace qv::http
