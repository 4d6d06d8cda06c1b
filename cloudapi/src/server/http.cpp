/*
 * Holds the in-memory parts of the HTTP layer: header storage, ready-made bodies, response
 * builders and the decoding of escapes and queries. Header names are lower-cased on the way in and
 * compared without regard to ASCII case on the way out, so both sides of a lookup agree. Generated
 * answers go from Response::text through text_body into a source that hands over its text once and
 * then reports the end. Query parsing splits the raw text first and decodes each piece afterwards
 * through percent_decode, whose failure makes the whole parse fail.
 */
#include "server/http.h"

#include <algorithm>

#include "core/text.h"

namespace qv::http {

namespace {

// Changes only A to Z, independent of the locale; other bytes, UTF-8 included, pass through
// untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

class EmptyReader final : public BodyReader {
 public:
  boost::asio::awaitable<BodyChunk> read(std::size_t) override {
    co_return BodyChunk(std::nullopt);
  }
  std::optional<std::uint64_t> length() const override { return 0; }
};

// Gives the whole text as one chunk, whatever its size. An empty text goes straight to the end, so
// no empty chunk is produced.
class TextSource final : public BodySource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  boost::asio::awaitable<BodyChunk> next() override {
    if (done_ || text_.empty()) co_return BodyChunk(std::nullopt);
    done_ = true;
    // The text is moved out, not copied, so done_ must be set for later calls to report the end.
    co_return BodyChunk(std::move(text_));
  }
  // Gives the full size only until the first next(); afterwards it is 0, so content-length has to
  // be taken before pulling.
  std::optional<std::uint64_t> length() const override { return done_ ? 0 : text_.size(); }

 private:
  std::string text_;
  bool done_ = false;
};

}  // namespace

Headers::Headers(std::initializer_list<Field> fields) {
  for (const Field& f : fields) add(f.name, f.value);
}

// The returned view points into the stored field and lasts only until the fields are changed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (iequals(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{lower(name), std::string(value)});
}

// The new field lands at the end of the list, not where the old one stood.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

std::shared_ptr<BodyReader> empty_body_reader() {
  // One instance serves every caller, which works because the reader keeps no state between reads.
  static const std::shared_ptr<BodyReader> reader = std::make_shared<EmptyReader>();
  return reader;
}

std::shared_ptr<BodySource> text_body(std::string text) {
  return std::make_shared<TextSource>(std::move(text));
}

std::string_view scheme_name(Scheme scheme) { return scheme == Scheme::Https ? "https" : "http"; }

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

// The query is left out, and the path stays percent-encoded.
std::string Request::full_url() const {
  std::string out(scheme_name(scheme));
  out += "://";
  out += authority;
  out += path;
  return out;
}

// An empty text still gives a non-null body of length 0, unlike empty(), which leaves the body
// null.
Response Response::text(int status, std::string body, std::string_view content_type) {
  Response r;
  r.status = status;
  if (!content_type.empty()) r.headers.set("content-type", content_type);
  r.body = text_body(std::move(body));
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 423: return "Locked";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
  }
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 rejects it, while "%41" passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, a slash. The result is not scanned again, so "%2541"
    // becomes "%41".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  if (query.empty()) return out;
  std::size_t start = 0;
  // The <= admits an empty last piece after a trailing '&', which is skipped; start then becomes
  // size + 1 and ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      // Only the first '=' separates: "a=b=c" gives "a" and "b=c", and "a" alone gets an empty
      // value.
      const std::size_t eq = pair.find('=');
      std::string name(pair.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      // Plus signs are replaced before decoding, so an escaped plus ("%2B") survives as '+'.
      std::replace(name.begin(), name.end(), '+', ' ');
      std::replace(value.begin(), value.end(), '+', ' ');
      auto n = percent_decode(name);
      auto v = percent_decode(value);
      if (!n || !v) return std::nullopt;
      out.emplace_back(std::move(*n), std::move(*v));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace qv::http
