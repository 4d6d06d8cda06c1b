/*
 * Answers GET and HEAD with files from disk. A handler does its blocking work (resolving, opening,
 * fstat) in a spawn_blocking job and builds the response back in the coroutine. The open
 * descriptor travels in a shared OpenFile to a FileSource, which reads it chunk by chunk as the
 * connection pulls, so headers and bytes describe the same open file. For a folder tree the path
 * is checked twice: safe_relative_path judges its text, then resolve_inside judges where the links
 * on disk lead.
 */
#include "server/static_files.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/runtime.h"

namespace qv::http {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileChunk = 1024 * 1024;

// An open descriptor, closed with the last owner.
struct OpenFile {
  // Set before fstat runs, so an early return after a failed check still closes the descriptor.
  int fd = -1;
  // Taken once at open: a file that grows later is served up to this size, and one that shrinks
  // makes the read fail.
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads with pread at its own position, so the descriptor's shared offset is not used. pos_ and
// left_ move together, while start_ and total_ stay fixed for file_region() and length().
class FileSource final : public BodySource {
 public:
  FileSource(std::shared_ptr<OpenFile> file, std::uint64_t offset, std::uint64_t length)
      : file_(std::move(file)), pos_(offset), left_(length), total_(length), start_(offset) {}

  // The job captures the shared file and plain values instead of this, so the descriptor stays
  // open during a blocking read even if the body is dropped meanwhile. An empty optional marks the
  // end of the body.
  asio::awaitable<BodyChunk> next() override {
    if (left_ == 0) co_return BodyChunk(std::nullopt);
    // With 2500000 bytes left and no limit, the chunks are 1048576, 1048576 and 402848 bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({left_, kFileChunk, limit_}));
    auto job = [file = file_, pos = pos_, want]() -> BodyChunk {
      std::string buf(want, '\0');
      std::size_t got = 0;
      // pread may return fewer bytes than asked, so the loop goes on until the chunk is full.
      while (got < want) {
        const ssize_t n = ::pread(file->fd, buf.data() + got, want - got,
                                  static_cast<off_t>(pos + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          return BodyChunk(fail_io(errno, "read"));
        }
        // The file was cut after its size was taken. The announced length can no longer be met, so
        // this is an error and not an end of body.
        if (n == 0) return BodyChunk(fail(ErrorKind::Io, "file ended early"));
        got += static_cast<std::size_t>(n);
      }
      return BodyChunk(std::move(buf));
    };
    BodyChunk chunk = co_await spawn_blocking(std::move(job));
    // Only a chunk that holds bytes moves the position; an error leaves it where it was.
    if (chunk && *chunk) {
      pos_ += (*chunk)->size();
      left_ -= (*chunk)->size();
    }
    co_return chunk;
  }
  std::optional<std::uint64_t> length() const override { return total_; }
  // Describes the whole body from its first byte, whatever next() has already delivered. The
  // descriptor remains owned by this source, so the region is usable only while the source lives.
  std::optional<FileRegion> file_region() const override {
    return FileRegion{file_->fd, start_, total_};
  }
  bool limit_next(std::size_t max_bytes) override {
    // A limit of 0 would make next() return empty chunks without getting any further, so it is
    // raised to 1.
    limit_ = std::max<std::size_t>(1, max_bytes);
    return true;
  }

 private:
  std::uint64_t limit_ = UINT64_MAX;
  std::shared_ptr<OpenFile> file_;
  std::uint64_t pos_;
  std::uint64_t left_;
  std::uint64_t total_;
  std::uint64_t start_;
};

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // The text ends in a literal GMT, which is why the time is broken down in UTC above. A time of 0
  // gives "Thu, 01 Jan 1970 00:00:00 GMT".
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Opens a regular file; ENOENT-like failures give nullptr.
std::shared_ptr<OpenFile> open_regular(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto f = std::make_shared<OpenFile>();
  f->fd = fd;
  struct stat st{};
  // Checks the open descriptor and not the path, so the answer is about the very file that will be
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  f->size = static_cast<std::uint64_t>(st.st_size);
  f->mtime = st.st_mtime;
  return f;
}

// A single "bytes=a-b" range within size; nullopt when there is none to honour (absent,
// malformed or several ranges), and {size, 0} for an unsatisfiable one.
struct ByteRange {
  std::uint64_t start;
  std::uint64_t length;
};
// With size 1000, "bytes=0-499" gives {0, 500}, "bytes=-200" gives {800, 200} and "bytes=900-5000"
// gives {900, 100}. "bytes=1000-" returns nullopt with unsatisfiable set, which becomes a 416;
// nullopt without the flag means the header is ignored and the whole file is sent.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = value.substr(0, dash), b = value.substr(dash + 1);
  auto num = [](std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be consumed, so "12x" is refused, as is a number that overflows.
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::uint64_t start = 0, end = 0;
  if (a.empty()) {
    std::uint64_t suffix = 0;
    if (!num(b, suffix)) return std::nullopt;
    if (suffix == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // A suffix longer than the file means all of it: 5000 on a 1000-byte file gives {0, 1000}.
    suffix = std::min(suffix, size);
    return ByteRange{size - suffix, suffix};
  }
  if (!num(a, start)) return std::nullopt;
  if (b.empty()) {
    end = size == 0 ? 0 : size - 1;
  } else if (!num(b, end) || end < start) {
    return std::nullopt;
  }
  // Also catches every start on an empty file, so size - 1 below cannot wrap.
  if (start >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  end = std::min(end, size - 1);
  return ByteRange{start, end - start + 1};
}

Response file_response(std::shared_ptr<OpenFile> file, const fs::path& name, const Request* req,
                       bool honour_range) {
  Response r;
  r.status = 200;
  r.headers.set("content-type", guess_mime_type(name.filename().string()).value_or("application/octet-stream"));
  r.headers.set("accept-ranges", "bytes");
  r.headers.set("last-modified", http_date(file->mtime));
  std::uint64_t start = 0, length = file->size;
  if (honour_range && req) {
    if (auto range = req->headers.get("range")) {
      bool unsatisfiable = false;
      auto br = parse_range(*range, file->size, unsatisfiable);
      if (unsatisfiable) {
        // A fresh response, so the content type and the other headers set above do not go out with
        // the 416. The descriptor closes when file goes out of scope.
        Response bad = Response::empty(416);
        bad.headers.set("content-range", "bytes */" + std::to_string(file->size));
        return bad;
      }
      if (br) {
        r.status = 206;
        start = br->start;
        length = br->length;
        r.headers.set("content-range", "bytes " + std::to_string(start) + "-" +
                                           std::to_string(start + length - 1) + "/" +
                                           std::to_string(file->size));
      }
    }
  }
  // A HEAD request gets the same body, which supplies the length; the connection drops the bytes.
  r.body = std::make_shared<FileSource>(std::move(file), start, length);
  return r;
}

bool get_or_head(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

Response method_not_allowed() {
  Response r = Response::empty(405);
  r.headers.set("allow", "GET,HEAD");
  return r;
}

// root joined with rel, resolved, and still inside root's resolved form.
std::optional<fs::path> resolve_inside(const fs::path& root, const fs::path& rel) {
  char buf[PATH_MAX];
  if (!::realpath(root.c_str(), buf)) return std::nullopt;
  const std::string real_root = buf;
  const fs::path joined = rel.empty() ? fs::path(real_root) : fs::path(real_root) / rel;
  // realpath needs an existing target, so a missing file ends here too and becomes a 404.
  if (!::realpath(joined.c_str(), buf)) return std::nullopt;
  const std::string real = buf;
  // A bare prefix test is not enough: with root "/srv/web", the path "/srv/web2/x" starts with the
  // root but has '2' and not '/' at index 8. A root of "/" already ends in the separator.
  if (real != real_root && !(real.starts_with(real_root) &&
                             (real_root.ends_with('/') || real[real_root.size()] == '/'))) {
    return std::nullopt;
  }
  return fs::path(real);
}

}  // namespace

std::optional<std::string> guess_mime_type(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // A name without a dot, or ending in one, has no extension. Only the last one counts, so
  // "a.tar.gz" is looked up as "gz".
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return std::nullopt;
  std::string ext(file_name.substr(dot + 1));
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"html", "text/html"}, {"htm", "text/html"}, {"css", "text/css"},
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},
      {"map", "application/json"}, {"txt", "text/plain"}, {"log", "text/plain"},
      {"xml", "text/xml"}, {"csv", "text/csv"}, {"md", "text/markdown"},
      {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"},
      {"ico", "image/x-icon"}, {"bmp", "image/bmp"}, {"avif", "image/avif"},
      {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
      {"gz", "application/gzip"}, {"tar", "application/x-tar"}, {"7z", "application/x-7z-compressed"},
      {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"mkv", "video/x-matroska"},
      {"webm", "video/webm"}, {"avi", "video/x-msvideo"}, {"mov", "video/quicktime"},
      {"ts", "video/mp2t"}, {"flv", "video/x-flv"}, {"wmv", "video/x-ms-wmv"},
      {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"},
      {"flac", "audio/flac"}, {"wav", "audio/wav"}, {"m3u", "audio/x-mpegurl"},
      {"m3u8", "application/vnd.apple.mpegurl"}, {"srt", "application/x-subrip"},
      {"vtt", "text/vtt"},
  };
  for (const auto& [e, t] : table) {
    if (e == ext) return std::string(t);
  }
  return std::nullopt;
}

std::optional<fs::path> safe_relative_path(std::string_view raw_path) {
  // Decoding comes before splitting, so "%2e%2e" is seen as ".." and "a%2Fb" as two components.
  std::optional<std::string> decoded = percent_decode(raw_path);
  if (!decoded) return std::nullopt;
  if (decoded->find('\0') != std::string::npos) return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  const std::string& p = *decoded;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view part(p.data() + start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // Refused, not folded away, so "a/../b" fails although it would stay inside the root.
    if (part == "..") return std::nullopt;
    out /= std::string(part);
  }
  return out;
}

Handler serve_dir(fs::path root) {
  return [root = std::move(root)](Request& req) -> asio::awaitable<Response> {
    if (!get_or_head(req)) co_return method_not_allowed();
    std::optional<fs::path> rel = safe_relative_path(req.path);
    if (!rel) co_return Response::empty(404);
    // Read from the raw path, because safe_relative_path drops empty components and with them the
    // final slash.
    const bool trailing_slash = req.path.ends_with('/');
    struct Found {
      std::shared_ptr<OpenFile> file;
      fs::path name;
      bool redirect = false;
    };
    auto job = [root, rel = *rel, trailing_slash]() -> Found {
      std::optional<fs::path> real = resolve_inside(root, rel);
      if (!real) return {};
      struct stat st{};
      if (::stat(real->c_str(), &st) != 0) return {};
      if (S_ISDIR(st.st_mode)) {
        // Without the final slash a browser would resolve the page's relative links against the
        // parent folder, so the client is sent to the slashed address first.
        if (!trailing_slash) return Found{nullptr, {}, true};
        // Resolved anew, since index.html may itself be a link that leads outside the root.
        std::optional<fs::path> index = resolve_inside(root, rel / "index.html");
        if (!index) return {};
        return Found{open_regular(*index), *index, false};
      }
      if (trailing_slash) return {};
      // The name is the resolved one, so the content type follows a link's target and not the
      // link.
      return Found{open_regular(*real), *real, false};
    };
    Found found = co_await spawn_blocking(std::move(job));
    if (found.redirect) {
      Response r = Response::empty(307);
      // Built from the still encoded path, and the query is put back so the redirect loses
      // nothing.
      std::string location = req.path + "/";
      if (!req.query.empty()) location += "?" + req.query;
      r.headers.set("location", location);
      co_return r;
    }
    if (!found.file) co_return Response::empty(404);
    co_return file_response(std::move(found.file), found.name, &req, true);
  };
}

// The path is fixed by the caller, so no root check takes place, and a symbolic link is followed
// here, unlike in whole_file_response.
Handler serve_file(fs::path file) {
  return [file = std::move(file)](Request& req) -> asio::awaitable<Response> {
    if (!get_or_head(req)) co_return method_not_allowed();
    auto job = [file] { return open_regular(file); };
    std::shared_ptr<OpenFile> f = co_await spawn_blocking(std::move(job));
    if (!f) co_return Response::empty(404);
    co_return file_response(std::move(f), file, &req, true);
  };
}

asio::awaitable<Response> whole_file_response(fs::path file, bool) {
  auto job = [file]() -> std::shared_ptr<OpenFile> {
    struct stat st{};
    // A symbolic link is not served, even when it points at a regular file.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // O_NOFOLLOW makes the open fail if a link took the file's place after the lstat.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    auto f = std::make_shared<OpenFile>();
    f->fd = fd;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    f->size = static_cast<std::uint64_t>(st.st_size);
    f->mtime = st.st_mtime;
    return f;
  };
  std::shared_ptr<OpenFile> f = co_await spawn_blocking(std::move(job));
  if (!f) co_return Response::empty(404);
  co_return file_response(std::move(f), file, nullptr, false);
}

}  // namespace qv::http
