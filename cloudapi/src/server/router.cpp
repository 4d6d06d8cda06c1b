/*
 * Picks a route for each request path and runs its handler inside the layers it was registered
 * with. Registration turns a pattern into segments and wraps the handler, with the method check
 * innermost; handling ranks every matching route, stores the decoded parameters in the request and
 * awaits the winner. The CORS, cache-control and compression layers each turn one handler into
 * another that edits the reply, and compression replaces the body with a source that encodes as it
 * is read. Routes must not be added while a request is being handled, since a pointer into the
 * list is held across the await.
 */
#include "server/router.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

namespace qv::http {

namespace asio = boost::asio;

namespace {

// The segments are views into path, whose storage must outlive them. Doubled slashes are kept as
// empty segments: "/a//b" gives "a", "" and "b".
std::vector<std::string_view> split_path(std::string_view path) {
  // "/" gives one empty segment; "/a/" gives "a" and "".
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// An empty list allows every method, and GET also admits HEAD.
bool method_allowed(const std::vector<std::string>& methods, std::string_view method) {
  if (methods.empty()) return true;
  for (const std::string& m : methods) {
    if (m == method) return true;
    if (m == "GET" && method == "HEAD") return true;
  }
  return false;
}

// Mirrors the rule of method_allowed: a list of GET and POST is announced as "GET,POST,HEAD".
std::string allow_header(const std::vector<std::string>& methods) {
  std::vector<std::string> all = methods;
  if (std::find(all.begin(), all.end(), "GET") != all.end() &&
      std::find(all.begin(), all.end(), "HEAD") == all.end()) {
    all.push_back("HEAD");
  }
  std::string out;
  for (const std::string& m : all) {
    if (!out.empty()) out += ",";
    out += m;
  }
  return out;
}

// Match quality of one route, compared segment by segment: higher wins.
struct Match {
  bool ok = false;
  // One number per pattern segment: 3 for a literal, 2 for a parameter, 1 for the rest. Vectors
  // compare from the left, so for "/a/b" the pattern "/a/{x}" with 3,2 beats "/{x}/b" with 2,3.
  std::vector<int> ranks;
  std::vector<std::pair<std::string, std::string>> params;
  // A broken percent escape does not undo the match; it is reported only if this route wins.
  bool bad_escape = false;
};

Match match_route(const std::vector<Router::Segment>& pattern,
                  const std::vector<std::string_view>& path) {
  Match m;
  std::size_t i = 0;
  for (std::size_t s = 0; s < pattern.size(); ++s) {
    const Router::Segment& seg = pattern[s];
    if (seg.kind == Router::Segment::Kind::Rest) {
      // Early returns leave ok false, which means no match, even when ranks and params are partly
      // filled.
      if (i >= path.size()) return m;
      std::string rest;
      for (std::size_t j = i; j < path.size(); ++j) {
        if (j > i) rest += '/';
        rest += path[j];
      }
      // The rest needs at least one character: "/files/" does not match "/files/{*path}".
      if (rest.empty()) return m;
      // Decoded after joining, so an escaped slash and a real one look alike in the parameter.
      auto decoded = percent_decode(rest);
      if (!decoded) m.bad_escape = true;
      m.params.emplace_back(seg.text, decoded ? std::move(*decoded) : rest);
      m.ranks.push_back(1);
      i = path.size();
      m.ok = true;
      return m;
    }
    if (i >= path.size()) return m;
    if (seg.kind == Router::Segment::Kind::Literal) {
      // Literals are compared with the raw path, without decoding: "/%61" does not match "/a".
      if (path[i] != seg.text) return m;
      m.ranks.push_back(3);
    } else {
      if (path[i].empty()) return m;
      auto decoded = percent_decode(path[i]);
      if (!decoded) m.bad_escape = true;
      m.params.emplace_back(seg.text, decoded ? std::move(*decoded) : std::string(path[i]));
      m.ranks.push_back(2);
    }
    ++i;
  }
  // Path segments left over mean no match, so "/a/" does not match "/a".
  m.ok = (i == path.size());
  return m;
}

}  // namespace

std::vector<Router::Segment> parse_route_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/'");
  }
  std::vector<Router::Segment> out;
  const std::vector<std::string_view> parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    Router::Segment seg;
    // "{}" passes this test too and then fails below for its missing name. Errors are thrown at
    // registration, not while requests are served.
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      std::string_view name = p.substr(1, p.size() - 2);
      if (!name.empty() && name.front() == '*') {
        if (i + 1 != parts.size()) throw std::invalid_argument("{*rest} must be last");
        seg.kind = Router::Segment::Kind::Rest;
        name.remove_prefix(1);
      } else {
        seg.kind = Router::Segment::Kind::Param;
      }
      if (name.empty()) throw std::invalid_argument("route parameter without a name");
      seg.text = std::string(name);
    } else {
      seg.text = std::string(p);
    }
    out.push_back(std::move(seg));
  }
  return out;
}

void Router::route(std::string_view pattern, std::vector<std::string> methods, Handler handler,
                   const std::vector<Layer>& layers) {
  // The coroutine reads its captures from this closure and not from its own frame, so the closure
  // must outlive the reply; the entry in routes_ keeps it alive.
  Handler with_methods = [methods, inner = std::move(handler)](Request& req) -> asio::awaitable<Response> {
    if (!method_allowed(methods, req.method)) {
      Response r = Response::empty(405);
      r.headers.set("allow", allow_header(methods));
      co_return r;
    }
    co_return co_await inner(req);
  };
  // Each layer wraps what came before, so the last one in the list is outermost. The 405 answer
  // passes through all of them as well.
  for (const Layer& layer : layers) with_methods = layer(std::move(with_methods));
  routes_.push_back(Route{std::string(pattern), parse_route_pattern(pattern), std::move(with_methods)});
}

void Router::merge(Router other) {
  for (Route& r : other.routes_) routes_.push_back(std::move(r));
}

asio::awaitable<Response> Router::handle(Request& request) const {
  const std::vector<std::string_view> path = split_path(request.path);
  const Route* best = nullptr;
  Match best_match;
  for (const Route& r : routes_) {
    Match m = match_route(r.segments, path);
    if (!m.ok) continue;
    // Strictly greater, so among equal ranks the route registered first wins; merged routes come
    // after those already there.
    if (!best || m.ranks > best_match.ranks) {
      best = &r;
      best_match = std::move(m);
    }
  }
  if (!best) co_return Response::empty(404);
  if (best_match.bad_escape) co_return Response::text(400, "Invalid URL", "text/plain; charset=utf-8");
  // Must happen before the handler runs, as it reads its path parameters from the request.
  request.params = std::move(best_match.params);
  co_return co_await best->handler(request);
}

// ---- CORS --------------------------------------------------------------------------------

CorsPolicy open_cors_policy() { return CorsPolicy{}; }

CorsPolicy grpc_cors_policy() {
  CorsPolicy p;
  p.allow_methods = "POST,OPTIONS";
  p.allow_headers =
      "content-type,x-grpc-web,grpc-timeout,authorization,grpc-encoding,grpc-accept-encoding,"
      "x-user-agent,user-agent";
  // Browser scripts can read only a few reply headers of a cross-origin call unless the others are
  // named here, and gRPC-Web clients need the status ones.
  p.expose_headers = "grpc-status,grpc-message,grpc-status-details-bin,grpc-encoding,grpc-accept-encoding";
  return p;
}

Layer cors_layer(CorsPolicy policy) {
  return [policy](Handler inner) -> Handler {
    return [policy, inner = std::move(inner)](Request& req) -> asio::awaitable<Response> {
      constexpr std::string_view vary = "origin, access-control-request-method, access-control-request-headers";
      // A preflight is answered here and never reaches the inner handler. An OPTIONS request
      // without this header is not a preflight and goes through.
      if (req.method == "OPTIONS" && req.headers.contains("access-control-request-method")) {
        Response r = Response::empty(200);
        r.headers.set("access-control-allow-origin", policy.allow_origin);
        r.headers.set("access-control-allow-methods", policy.allow_methods);
        r.headers.set("access-control-allow-headers", policy.allow_headers);
        r.headers.add("vary", vary);
        r.headers.set("content-length", "0");
        co_return r;
      }
      Response r = co_await inner(req);
      // Set after the handler returns, replacing any value it gave; vary is added instead, so the
      // handler's own entries remain.
      r.headers.set("access-control-allow-origin", policy.allow_origin);
      r.headers.set("access-control-expose-headers", policy.expose_headers);
      r.headers.add("vary", vary);
      co_return r;
    };
  };
}

// ---- cache-control -----------------------------------------------------------------------

Layer cache_control_layer() {
  return [](Handler inner) -> Handler {
    return [inner = std::move(inner)](Request& req) -> asio::awaitable<Response> {
      Response r = co_await inner(req);
      if (!r.headers.contains("cache-control")) r.headers.set("cache-control", "no-cache");
      co_return r;
    };
  };
}

// ---- compression -------------------------------------------------------------------------

namespace {

constexpr std::size_t kMinCompressedSize = 32;

// One encoder over a stream of chunks.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Compresses input (finish: the last call) and appends the output.
  virtual bool feed(std::string_view input, bool finish, std::string& out) = 0;
};

class ZlibEncoder final : public Encoder {
 public:
  explicit ZlibEncoder(bool gzip) {
    // The window argument also chooses the wrapper: 15 is the largest window with a zlib header,
    // which HTTP calls "deflate", and adding 16 asks for a gzip header.
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ZlibEncoder() override {
    if (ok_) deflateEnd(&z_);
  }
  bool feed(std::string_view input, bool finish, std::string& out) override {
    if (!ok_) return false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    char buf[16384];
    while (true) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      const int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return false;
      out.append(buf, sizeof buf - z_.avail_out);
      // A full output buffer may hide more pending output, so an ordinary call ends only when the
      // input is used up and room is left. The finishing call goes on until zlib reports the end
      // of the stream.
      if (finish ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
    return true;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class ZstdEncoder final : public Encoder {
 public:
  ZstdEncoder() : stream_(ZSTD_createCStream()) {
    if (stream_ && ZSTD_isError(ZSTD_initCStream(stream_, ZSTD_CLEVEL_DEFAULT))) {
      ZSTD_freeCStream(stream_);
      // A null stream marks the failed setup, which feed then reports as false.
      stream_ = nullptr;
    }
  }
  ~ZstdEncoder() override {
    if (stream_) ZSTD_freeCStream(stream_);
  }
  bool feed(std::string_view input, bool finish, std::string& out) override {
    if (!stream_) return false;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    char buf[16384];
    while (true) {
      ZSTD_outBuffer o{buf, sizeof buf, 0};
      const std::size_t left = ZSTD_compressStream2(stream_, &o, &in, finish ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) return false;
      out.append(buf, o.pos);
      // When ending, the return value is the number of bytes still to flush, so zero means the
      // frame is complete.
      if (finish ? left == 0 : (in.pos == in.size && o.pos < o.size)) break;
    }
    return true;
  }

 private:
  ZSTD_CStream* stream_;
};

class BrotliEncoder final : public Encoder {
 public:
  BrotliEncoder() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    // The library's default quality (11) is too slow for live answers; 4 is what servers use.
    if (state_) BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, 4);
  }
  ~BrotliEncoder() override {
    if (state_) BrotliEncoderDestroyInstance(state_);
  }
  bool feed(std::string_view input, bool finish, std::string& out) override {
    if (!state_) return false;
    std::size_t avail_in = input.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    while (true) {
      std::uint8_t buf[16384];
      std::size_t avail_out = sizeof buf;
      std::uint8_t* next_out = buf;
      if (!BrotliEncoderCompressStream(state_, finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS,
                                       &avail_in, &next_in, &avail_out, &next_out, nullptr)) {
        return false;
      }
      out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
      // Finishing must repeat until the encoder says it is done, since the closing data may need
      // more than one buffer.
      if (finish) {
        if (BrotliEncoderIsFinished(state_)) break;
      } else if (avail_in == 0 && !BrotliEncoderHasMoreOutput(state_)) {
        break;
      }
    }
    return true;
  }

 private:
  BrotliEncoderState* state_;
};

// Pulls chunks from the inner body and hands out their encoded form. The encoder keeps its state
// between chunks, so they make up one continuous stream and must be fed in order.
class CompressedSource final : public BodySource {
 public:
  CompressedSource(std::shared_ptr<BodySource> inner, std::unique_ptr<Encoder> enc)
      : inner_(std::move(inner)), enc_(std::move(enc)) {}

  asio::awaitable<BodyChunk> next() override {
    // Encoders hold back small input and may give nothing for a chunk. The loop then reads on,
    // rather than handing out an empty chunk.
    while (!finished_) {
      BodyChunk chunk = co_await inner_->next();
      // An error of the inner body is passed on unchanged, and the encoded stream is left without
      // its ending.
      if (!chunk) co_return chunk;
      std::string out;
      // The end of the inner body is an empty optional; it triggers one last feed with no input to
      // flush the encoder. That output goes out as a normal chunk, and the following call reports
      // the end.
      const bool last = !chunk->has_value();
      if (!enc_->feed(last ? std::string_view() : std::string_view(**chunk), last, out)) {
        co_return BodyChunk(fail(ErrorKind::Other, "compression failed"));
      }
      if (last) finished_ = true;
      if (!out.empty()) co_return BodyChunk(std::move(out));
    }
    co_return BodyChunk(std::nullopt);
  }
  Headers trailers() override { return inner_->trailers(); }
  // The encoder's output is never larger than a chunk of its input by much.
  bool limit_next(std::size_t max_bytes) override { return inner_->limit_next(max_bytes); }

 private:
  std::shared_ptr<BodySource> inner_;
  std::unique_ptr<Encoder> enc_;
  bool finished_ = false;
};

double parse_q(std::string_view params) {
  // params: ";q=0.5" possibly with spaces
  std::size_t q = params.find("q=");
  if (q == std::string_view::npos) return 1.0;
  std::string_view v = params.substr(q + 2);
  double out = 1.0;
  std::string tmp(v);
  try {
    // Reads the leading number and ignores what follows, so "0.5;x=1" gives 0.5. Text that is no
    // number gives 0, which makes the caller drop the encoding.
    out = std::stod(tmp);
  } catch (...) {
    return 0.0;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool compressible_type(std::string_view content_type) {
  // Parameters and case do not count: "Text/HTML; charset=utf-8" is judged as "text/html". A
  // missing type passes as compressible.
  std::string t(content_type.substr(0, content_type.find(';')));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t = std::string(trim(t));
  if (t.starts_with("application/grpc")) return false;
  // Events must reach the client as they happen, and an encoder would hold them back in its
  // buffer.
  if (t == "text/event-stream") return false;
  if (t.starts_with("image/") && t != "image/svg+xml") return false;
  return true;
}

}  // namespace

std::string choose_content_encoding(std::string_view accept) {
  struct Cand {
    std::string_view name;
    int preference;
  };
  std::string best;
  double best_q = 0.0;
  int best_pref = -1;
  std::size_t start = 0;
  while (start <= accept.size()) {
    std::size_t end = accept.find(',', start);
    if (end == std::string_view::npos) end = accept.size();
    std::string_view item = trim(accept.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    const std::size_t semi = item.find(';');
    std::string name(trim(item.substr(0, semi)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const double q = semi == std::string_view::npos ? 1.0 : parse_q(item.substr(semi));
    int pref = -1;
    if (name == "br") pref = 4;
    else if (name == "zstd") pref = 3;
    else if (name == "gzip" || name == "x-gzip") pref = 2;
    else if (name == "deflate") pref = 1;
    // Names not listed above, "*" and "identity" among them, are passed over, and a weight of zero
    // refuses an encoding.
    if (pref < 0 || q <= 0.0) continue;
    // The client's weight comes first and the server's preference only breaks ties: "gzip,
    // br;q=0.8" gives gzip, while "gzip, br" gives br since 4 beats 2.
    if (q > best_q || (q == best_q && pref > best_pref)) {
      best_q = q;
      best_pref = pref;
      best = name == "x-gzip" ? "gzip" : name;
    }
  }
  return best;
}

Layer compression_layer() {
  return [](Handler inner) -> Handler {
    return [inner = std::move(inner)](Request& req) -> asio::awaitable<Response> {
      // Copied before the handler runs, since the handler gets the request by mutable reference.
      const std::string accept(req.headers.get("accept-encoding").value_or(""));
      const bool head = req.method == "HEAD";
      Response r = co_await inner(req);
      if (head || !r.body || accept.empty()) co_return r;
      // The byte positions of a 206 refer to the plain body, so encoding it would break them; 204
      // and 304 carry no body.
      if (r.status < 200 || r.status == 204 || r.status == 206 || r.status == 304) co_return r;
      if (r.headers.contains("content-encoding") || r.headers.contains("content-range")) co_return r;
      if (!compressible_type(r.headers.get("content-type").value_or(""))) co_return r;
      std::optional<std::uint64_t> len = r.body->length();
      if (auto cl = r.headers.get("content-length")) {
        std::uint64_t v = 0;
        // A content-length header that parses takes precedence over the length the body reports.
        if (std::from_chars(cl->data(), cl->data() + cl->size(), v).ec == std::errc()) len = v;
      }
      // A body of unknown length is compressed, since only a known small size rules it out.
      if (len && *len < kMinCompressedSize) co_return r;
      const std::string enc = choose_content_encoding(accept);
      if (enc.empty()) co_return r;
      std::unique_ptr<Encoder> encoder;
      if (enc == "br") encoder = std::make_unique<BrotliEncoder>();
      else if (enc == "zstd") encoder = std::make_unique<ZstdEncoder>();
      else encoder = std::make_unique<ZlibEncoder>(enc == "gzip");
      r.body = std::make_shared<CompressedSource>(std::move(r.body), std::move(encoder));
      // Both headers describe the plain body: its size no longer fits, and byte ranges of the
      // encoded stream are not offered.
      r.headers.remove("content-length");
      r.headers.remove("accept-ranges");
      r.headers.set("content-encoding", enc);
      r.headers.add("vary", "accept-encoding");
      co_return r;
    };
  };
}

}  // namespace qv::http
