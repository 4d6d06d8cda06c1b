/*
 * Answers WebDAV requests over a virtual file system. handle() cuts the prefix off the URL, builds
 * a Target (login, path components, virtual path) and dispatches on the method name. The methods
 * that change the tree look up the entries concerned, pass check_conditions, which weighs the If
 * header and the held locks, and after that touch the files, then the locks and the dead
 * properties. Locks sit in LockStore behind one mutex and expire when next looked at; dead
 * properties are keyed by path, so DELETE and MOVE must carry both along with the files. Bodies
 * arrive in chunks under a minimum pace: XML into a bounded string, PUT data into a hidden sibling
 * or a spool that reaches the target once it is complete.
 */
#include "server/webdav/dav_engine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/globalvars.h"
#include "core/runtime.h"
#include "fs/fs_ops.h"
#include "server/static_files.h"
#include "server/stream_file.h"
#include "server/web_helpers.h"
#include "server/webdav/dav_config.h"
#include "server/webdav/dav_xml.h"

namespace qv::dav {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

// The namespace name, not a prefix: parsed elements are matched by it, and name_xml writes it back
// with the D: prefix that the root elements of the answers declare.
constexpr std::string_view kDav = "DAV:";
// The most copy_tree reads before it writes the same bytes on, so a file copy holds one such
// buffer whatever the file's size.
constexpr std::size_t kChunk = 256 * 1024;
// A PUT body's piece: gathered from its chunks, then written in one call (and read back from a
// spool). Each piece costs a task and hand-offs to the blocking pool and back; a PUT holds at
// most two pieces and a chunk.
constexpr std::size_t kPutPiece = 4 * 1024 * 1024;
// The most one read of a PUT body asks for.
constexpr std::size_t kPutChunk = 1024 * 1024;
// 1 MiB for the XML bodies of PROPFIND, PROPPATCH, LOCK and the like. PUT does not pass through
// this bound; it is limited by free space instead.
constexpr std::size_t kMaxXmlBody = 1 << 20;
// Granted when a LOCK names no usable timeout, and still cut down to the configured cap if that is
// lower.
constexpr auto kDefaultLockTimeout = std::chrono::seconds(3600);

// A path counts as under itself. The character after the root must be a slash, so "/a/bc" is not
// under "/a/b" although the text matches. "/" needs its own case because it already ends in the
// slash the last test looks for.
bool is_under(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// "/a/b" gives "/a", while "/a" gives "/" since its slash is at 0. The root is its own parent, so
// a caller walking upwards must stop by itself.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// "/a/b.txt" gives "b.txt"; a path that ends in a slash gives an empty name.
std::string last_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Ten intervals make a microsecond. Times at or before 1970 become 0, which keeps the subtraction
// from going below zero.
std::int64_t unix_micros(FileTime t) {
  if (t.intervals <= kUnixEpochIntervals) return 0;
  return static_cast<std::int64_t>((t.intervals - kUnixEpochIntervals) / 10);
}

// Fractions of a second are cut off. gmtime_r fills the caller's struct instead of a buffer shared
// between threads. The names for %a and %b come from the process's C locale, so HTTP dates stay
// English only while that locale is "C".
std::string utc_text(FileTime t, const char* format) {
  const std::time_t secs = static_cast<std::time_t>(unix_micros(t) / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// GMT and Z are literal text in the formats, which holds because utc_text converts to UTC and
// never to local time.
std::string http_date(FileTime t) { return utc_text(t, "%a, %d %b %Y %H:%M:%S GMT"); }
std::string iso_date(FileTime t) { return utc_text(t, "%Y-%m-%dT%H:%M:%SZ"); }

// Builds the quoted strong tag from the size and the write time in microseconds, both in hex: 4096
// bytes written at 1000000 gives "1000-f4240". Folders and empty files have just the time part.
// GET, PUT, PROPFIND and the If header must share this function, as tags are compared as text.
std::string etag_of(const Entry& entry) {
  const EntryAttr attr = entry_attr_snapshot(entry);
  const std::uint64_t size = entry_size(entry);
  std::string tag = "\"";
  if (!entry_is_dir(entry) && size > 0) tag += fmt::format("{:x}-", size);
  tag += fmt::format("{:x}", unix_micros(attr.write_time));
  tag += '"';
  return tag;
}

Response status_only(int status) { return Response::empty(status); }

// Only the mapped status goes out; the error's own text stays on the server.
Response error_response(const AppError& e) { return status_only(dav_error_status(e)); }

Response xml_response(int status, std::string body) {
  return Response::text(status, std::move(body), "application/xml; charset=utf-8");
}

Response text_refusal(int status, std::string_view text) {
  return Response::text(status, std::string(text), "text/plain; charset=utf-8");
}

constexpr std::string_view kTooSlow = "the request body arrived too slowly";

// Watches a request body's pace: each window of the limits must bring its share of bytes at
// the minimum rate, measured when a chunk arrives (a silent client meets the connection's own
// stall timeout first).
class BodyPace {
 public:
  // Keeps a reference to the limits, which must outlive this object. The first window opens here,
  // so waiting for the first chunk counts against the client.
  explicit BodyPace(const DavLimits& limits) : limits_(limits), window_start_(limits.now()) {}
  // False once the body has fallen below the rate.
  bool arrived(std::size_t bytes) {
    // The arriving chunk is counted before the test, so a large chunk that ends a long pause can
    // still meet the rate.
    window_bytes_ += bytes;
    const auto now = limits_.now();
    const auto elapsed = now - window_start_;
    if (elapsed < limits_.body_rate_window) return true;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // The demand grows with the real time passed, not with the window's length: at 1000 bytes per
    // second and a window of 10 seconds, a chunk arriving after 12 seconds must bring the total to
    // 12000.
    if (static_cast<double>(window_bytes_) < seconds * static_cast<double>(limits_.min_body_bytes_per_second)) {
      return false;
    }
    // A new window starts from nothing, so a fast start earns no credit for a slow stretch later.
    window_start_ = now;
    window_bytes_ = 0;
    return true;
  }

 private:
  const DavLimits& limits_;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
};

// The answer to a request body that could not be taken.
Response body_refusal(const AppError& e) {
  // Serves failed reads and failed XML parses alike. These two kinds send a text the client can
  // act on; the others end as a bare 400.
  if (e.kind() == ErrorKind::TimedOut) return text_refusal(408, kTooSlow);
  if (e.kind() == ErrorKind::InvalidXmlString) return text_refusal(400, e.text());
  return status_only(400);
}

// f_bavail leaves out the blocks kept for the superuser. When the call fails there is no number,
// and room_for in put() takes that as no room.
std::optional<std::uint64_t> statvfs_free_bytes(const std::filesystem::path& dir) {
  struct statvfs st{};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Strips spaces and tabs and nothing else, and returns a copy, so the result does not depend on
// the header's storage.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

enum class Depth { Zero, One, Infinity };

// A missing header takes the fallback, whereas an unknown value gives none, which callers answer
// with 400. Matching is exact: besides 0 and 1 just the two spellings of infinity below pass.
std::optional<Depth> parse_depth(const Request& r, Depth fallback) {
  auto v = r.headers.get("depth");
  if (!v) return fallback;
  const std::string d = trim(*v);
  if (d == "0") return Depth::Zero;
  if (d == "1") return Depth::One;
  if (d == "infinity" || d == "Infinity") return Depth::Infinity;
  return std::nullopt;
}

// The first usable entry of the Timeout header, at most the cap; "Infinite" is the cap.
std::chrono::seconds parse_timeout(const Request& r, std::chrono::seconds cap) {
  auto v = r.headers.get("timeout");
  if (!v) return std::min(kDefaultLockTimeout, cap);
  std::string_view s = *v;
  while (!s.empty()) {
    // Without a further comma, find gives npos and substr takes the whole rest, so the last entry
    // needs no separate handling.
    const std::size_t comma = s.find(',');
    std::string item = trim(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    if (item == "Infinite") return cap;
    if (item.starts_with("Second-")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(item.data() + 7, item.data() + item.size(), n);
      // An entry that does not parse, overflows 64 bits or is zero is passed over and the next one
      // tried: "Second-0, Second-60" gives 60 seconds.
      if (ec == std::errc() && n > 0) {
        // The minimum is taken on unsigned 64-bit values before the conversion, so a huge request
        // becomes the cap and never a negative duration.
        return std::chrono::seconds(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(cap.count())));
      }
    }
  }
  return std::min(kDefaultLockTimeout, cap);
}

// Writes the activelock element that LOCK answers and lockdiscovery share. The owner goes in as it
// stands because lock() has already escaped or serialised it; escaping it here would double that.
// The timeout shown is the span granted, not the time left.
std::string lock_xml(const DavLock& l) {
  std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += l.exclusive ? "<D:exclusive/>" : "<D:shared/>";
  out += "</D:lockscope><D:depth>";
  out += l.infinite ? "infinity" : "0";
  out += "</D:depth>";
  if (!l.owner_xml.empty()) out += "<D:owner>" + l.owner_xml + "</D:owner>";
  out += "<D:timeout>";
  out += fmt::format("Second-{}", l.timeout.count());
  out += "</D:timeout><D:locktoken><D:href>";
  append_xml_escaped(out, l.token);
  out += "</D:href></D:locktoken></D:activelock>";
  return out;
}

// A foreign name carries its own namespace declaration, so no prefix has to be agreed with the
// surrounding XML: "color" in "urn:x" becomes <color xmlns="urn:x"/>. The local name is written as
// it stands, since it comes from a parsed element or a stored property.
std::string name_xml(std::string_view ns, std::string_view name) {
  if (ns == kDav) return "<D:" + std::string(name) + "/>";
  std::string out = "<";
  out += name;
  out += " xmlns=\"";
  append_xml_escaped(out, ns);
  out += "\"/>";
  return out;
}

// A body whose length is announced and whose bytes are never asked for (HEAD).
class LengthOnlyBody final : public http::BodySource {
 public:
  explicit LengthOnlyBody(std::uint64_t length) : length_(length) {}
  // Ends the body at the first call, which is also the correct content for the zero-length bodies
  // get() makes from this type.
  asio::awaitable<http::BodyChunk> next() override { co_return std::optional<std::string>{}; }
  std::optional<std::uint64_t> length() const override { return length_; }

 private:
  std::uint64_t length_;
};

// A request body kept whole in an unlinked private file until it has arrived. Its reads and
// writes run on the blocking threads; the tasks doing them share it, so a request that ends
// early never leaves one with a closed descriptor.
class Spool {
 public:
  // mkstemp replaces the X's in tmpl with the real name and creates the file for its owner alone.
  // Unlinking it at once leaves the descriptor as the sole hold on the data, so the disk space
  // returns even when the process is killed. Callers must ask ok() before using the object.
  explicit Spool(const std::filesystem::path& dir) {
    std::string tmpl = (dir / "qv-dav-put-XXXXXX").string();
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ >= 0) ::unlink(tmpl.c_str());
  }
  // Runs when the last shared owner goes, which can be a blocking task that outlived its request.
  ~Spool() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and by then the number might belong to another
  // file.
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Appends the piece; InsufficientStorage when the disk refused it.
  static asio::awaitable<Result<void>> append(std::shared_ptr<Spool> spool, Bytes data) {
    auto job = [spool, data = std::move(data)] {
      // The write goes to the descriptor's current position, so pieces must be appended one after
      // another in order. put() ensures that by joining the previous write before it starts the
      // next.
      return spool->write_all(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    };
    if (co_await spawn_blocking(std::move(job))) co_return Result<void>{};
    co_return fail(ErrorKind::InsufficientStorage, "the upload could not be kept in the temporary folder");
  }
  // length bytes at offset, which the spool then gives back to the file system: its pages are
  // freed as the copy fills new ones, so the page cache never holds the body twice. None when
  // the file gives fewer.
  static asio::awaitable<std::optional<Bytes>> take(std::shared_ptr<Spool> spool, std::uint64_t offset,
                                                    std::size_t length) {
    auto job = [spool, offset, length] {
      std::optional<Bytes> bytes = spool->read_at(offset, length);
      // Punching the hole makes taking a piece final: those bytes read as zeros afterwards.
      // KEEP_SIZE leaves the file's length and the later offsets as they were. A file system that
      // cannot punch holes merely keeps the space until the spool is closed, so the result is
      // ignored.
      if (bytes) {
        (void)::fallocate(spool->fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                          static_cast<off_t>(length));
      }
      return bytes;
    };
    co_return co_await spawn_blocking(std::move(job));
  }

 private:
  // Goes on after a partial write until the piece is through; an empty piece succeeds without a
  // call.
  bool write_all(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes written is a failure too, as trying again without progress could loop for good.
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Gives the full length or nothing. pread takes its own offset and leaves the position used by
  // write_all alone.
  std::optional<Bytes> read_at(std::uint64_t offset, std::size_t length) const {
    Bytes out(length);
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the end of the file came before the wanted length, and a short piece must not
      // pass for a whole one.
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return out;
  }

  // Stays negative when the file could not be made, which both ok() and the destructor test.
  int fd_ = -1;
};

// Writes one piece of a PUT body. The task holds copies of the layer's view and of the handle, so
// a request that ends while it runs never leaves it with a destroyed engine.
asio::awaitable<Result<void>> write_piece(DavFs fs, DavFs::Opened file, std::uint64_t offset, Bytes data) {
  co_return co_await fs.write(file, offset, std::move(data));
}

// The outcome of the write of the task (none: nothing pending); the handle is empty afterwards.
asio::awaitable<Result<void>> piece_written(TaskHandle<Result<void>>& writing) {
  // An invalid handle counts as success. put() relies on it for the first piece and for the join
  // after its loop, which may follow one that already took the outcome.
  if (!writing.valid()) co_return Result<void>{};
  JoinResult<Result<void>> done = co_await writing.join();
  writing = TaskHandle<Result<void>>();
  // The outer result tells whether the task came to its end at all, the inner one whether the
  // layer accepted the bytes; both end up as one Result.
  if (!done) co_return fail(ErrorKind::Io, "the write of a piece did not finish");
  co_return std::move(*done);
}

// One property named in a PROPPATCH body, kept in document order for the answer. protected_live
// marks those in the DAV: namespace, which decide between 403 and 424 when the request is refused.
struct Change {
  std::string ns, name;
  bool protected_live = false;
};

// Seconds since 1970 of an HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime).
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // Hyphens split words just as spaces and commas do, so "Sunday, 06-Nov-94 08:49:37 GMT" falls
  // into the same six words as the IMF form. Empty words are dropped, which absorbs the double
  // space asctime puts before a one-digit day.
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '-' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      // Makes the string empty again whether or not it was just moved from.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto month_of = [](std::string_view m) -> int {
    for (std::size_t i = 0; i < kMonths.size(); ++i)
      if (kMonths[i] == m) return static_cast<int>(i);
    return -1;
  };
  // The whole word must be digits: "6x" gives nothing. A minus sign cannot get here, because the
  // split already removed it.
  auto number = [](std::string_view n) -> std::optional<int> {
    int v = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    if (ec != std::errc() || p != n.data() + n.size()) return std::nullopt;
    return v;
  };
  if (words.size() < 5) return std::nullopt;
  std::string_view day, month, year, clock;
  // The second word tells the forms apart: asctime has the month there, the other two have the
  // day. The weekday itself is not compared with the date.
  if (month_of(words[1]) >= 0) {  // asctime: "Sun Nov  6 08:49:37 1994"
    month = words[1], day = words[2], clock = words[3], year = words[4];
  } else {  // "Sun, 06 Nov 1994 08:49:37 GMT" and "Sunday, 06-Nov-94 08:49:37 GMT"
    // Tests the count before reading the sixth word, since the check above promised just five.
    if (words.size() < 6 || words[5] != "GMT") return std::nullopt;
    day = words[1], month = words[2], year = words[3], clock = words[4];
  }
  const int m = month_of(month);
  auto d = number(day), y = number(year);
  // Fixes the clock as hh:mm:ss of exactly eight characters, which keeps the substr calls that
  // follow inside the string.
  if (m < 0 || !d || !y || clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
  auto hh = number(clock.substr(0, 2)), mm = number(clock.substr(3, 2)), ss = number(clock.substr(6, 2));
  if (!hh || !mm || !ss) return std::nullopt;
  // Two-digit years from the RFC 850 form: 94 becomes 1994, 69 becomes 2069 and 70 becomes 1970.
  if (year.size() == 2) *y += *y < 70 ? 2000 : 1900;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = m;
  tm.tm_mday = *d;
  tm.tm_hour = *hh;
  tm.tm_min = *mm;
  tm.tm_sec = *ss;
  // timegm reads the fields as UTC; mktime would shift them by the server's time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

// Whether an If-Match / If-None-Match list names the entity tag: "*" names any; a weak
// comparison ignores "W/" on both sides, a strong one never matches a weak tag.
bool etag_listed(std::string_view list, std::string_view etag, bool weak) {
  // Splitting at commas suits tags from etag_of, which hold none. Items are compared with their
  // quotes.
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item == "*") return true;
    if (item.starts_with("W/")) {
      // With a strong comparison a W/ entry is skipped and the search goes on, as a later entry
      // may still name the tag.
      if (!weak) continue;
      item.erase(0, 2);
    }
    if (item == etag) return true;
  }
  return false;
}

}  // namespace

// ---- If header --------------------------------------------------------------------------

std::optional<std::vector<IfList>> parse_if_header(std::string_view v) {
  // Reads the header left to right into lists of conditions. A tag stays in force for the lists
  // after it until another appears: in "<u> (<a>) (<b>)" both lists concern u, while lists before
  // the first tag concern the request's own target. Any syntax error gives none for the whole
  // header, which callers answer with 400.
  std::vector<IfList> out;
  std::optional<std::string> tag;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  while (true) {
    skip();
    if (i >= v.size()) break;
    if (v[i] == '<') {
      const std::size_t end = v.find('>', i);
      if (end == std::string_view::npos) return std::nullopt;
      tag = std::string(v.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    if (v[i] != '(') return std::nullopt;
    ++i;
    // Copies the tag instead of moving it, since the following lists may need it too.
    IfList list{tag, {}};
    while (true) {
      skip();
      if (i >= v.size()) return std::nullopt;
      if (v[i] == ')') {
        ++i;
        break;
      }
      IfCondition c;
      // Matched by case and without demanding a space after it. The bounds test above guarantees
      // that substr starts inside the text.
      if (v.substr(i, 3) == "Not") {
        c.negated = true;
        i += 3;
        skip();
      }
      // The header may end right after "Not", so the position is tested again before it is read.
      if (i >= v.size()) return std::nullopt;
      if (v[i] == '<') {
        const std::size_t end = v.find('>', i);
        if (end == std::string_view::npos) return std::nullopt;
        c.value = std::string(v.substr(i + 1, end - i - 1));
        i = end + 1;
      } else if (v[i] == '[') {
        const std::size_t end = v.find(']', i);
        if (end == std::string_view::npos) return std::nullopt;
        c.is_etag = true;
        // Only the square brackets are cut away; the quotes stay, because check_conditions
        // compares this with the quoted text from etag_of.
        c.value = std::string(v.substr(i + 1, end - i - 1));
        i = end + 1;
      } else {
        return std::nullopt;
      }
      list.conditions.push_back(std::move(c));
    }
    // An empty list "()" would hold without testing anything, so it makes the header invalid.
    if (list.conditions.empty()) return std::nullopt;
    out.push_back(std::move(list));
  }
  // A header of tags alone has nothing to test and counts as malformed.
  if (out.empty()) return std::nullopt;
  return out;
}

// ---- locks ------------------------------------------------------------------------------

void LockStore::expire() {
  // Expects the caller to hold mutex_; it does not lock by itself. No timer exists here, so an
  // expired lock lingers until one of the calls below sweeps it. A lock is already over at its
  // exact expiry time.
  const auto now = now_();
  std::erase_if(locks_, [&](const auto& kv) { return kv.second.expires <= now; });
}

// Collects the locks that guard this path: those on it and infinite ones on an ancestor. An
// infinite lock on "/a" covers "/a/b/c", one of depth 0 does not. The result is a copy, so it
// stays usable after the mutex is released but may already be out of date.
std::vector<DavLock> LockStore::covering(const std::string& path) {
  std::lock_guard lock(mutex_);
  expire();
  std::vector<DavLock> out;
  for (const auto& [token, l] : locks_)
    if (l.path == path || (l.infinite && is_under(path, l.path))) out.push_back(l);
  return out;
}

// Looks the other way, at locks on the path and on what lies beneath it. A lock on the path itself
// therefore also appears in covering(); check_conditions merely tests it twice.
std::vector<DavLock> LockStore::below(const std::string& path) {
  std::lock_guard lock(mutex_);
  expire();
  std::vector<DavLock> out;
  for (const auto& [token, l] : locks_)
    if (is_under(l.path, path)) out.push_back(l);
  return out;
}

// Testing and inserting happen under one hold of the mutex, so of two conflicting LOCK requests
// arriving together just one can win.
LockStore::Added LockStore::add(DavLock lock, std::size_t max_per_principal) {
  std::lock_guard guard(mutex_);
  expire();
  std::size_t held = 0;
  for (const auto& [token, l] : locks_) {
    // Overlap has three forms: the same path, an infinite lock above the new one, or the new
    // infinite lock reaching down to an existing one.
    const bool overlap = l.path == lock.path || (l.infinite && is_under(lock.path, l.path)) ||
                         (lock.infinite && is_under(l.path, lock.path));
    // Shared locks may overlap one another; as soon as either side is exclusive, the new lock is
    // refused.
    if (overlap && (l.exclusive || lock.exclusive)) return Added::Conflict;
    if (l.principal == lock.principal) ++held;
  }
  // Tested after the loop, so a conflict is reported ahead of the limit. With a limit of 3, a
  // login holding 3 live locks is refused the fourth.
  if (held >= max_per_principal) return Added::TooMany;
  lock.expires = now_() + lock.timeout;
  // The key is copied first because the order of evaluating call arguments is not fixed, and the
  // moved lock might otherwise lose its token before it is read.
  std::string token = lock.token;
  locks_.emplace(std::move(token), std::move(lock));
  return Added::Yes;
}

// Unknown, expired and foreign tokens give the same empty answer. A refresh counts the new span
// from now and does not add it to the time left.
std::optional<DavLock> LockStore::refresh(const std::string& token, const std::string& principal,
                                          std::chrono::seconds timeout) {
  std::lock_guard guard(mutex_);
  expire();
  auto it = locks_.find(token);
  if (it == locks_.end() || it->second.principal != principal) return std::nullopt;
  it->second.timeout = timeout;
  it->second.expires = now_() + timeout;
  return it->second;
}

// Does not ask who owns the lock. unlock() checks the login beforehand, and lock() uses this to
// take back the one it has just added.
bool LockStore::remove(const std::string& token) {
  std::lock_guard guard(mutex_);
  return locks_.erase(token) > 0;
}

// Drops locks on the path and beneath it. An infinite lock on an ancestor stays, since its own
// resource still exists.
void LockStore::remove_below(const std::string& path) {
  std::lock_guard guard(mutex_);
  std::erase_if(locks_, [&](const auto& kv) { return is_under(kv.second.path, path); });
}

// ---- dead properties --------------------------------------------------------------------

namespace {

// A local name holds no "}", so the last one ends the namespace.
std::string stored_name(const PropertyStore::Name& name) { return "{" + name.first + "}" + name.second; }

// Undoes stored_name: in "{urn:x}color" the brace is at 6, giving "urn:x" and "color". Testing the
// first character for "{" also ensures that the closing brace is at 1 or later, so the length
// cannot wrap.
std::optional<PropertyStore::Name> parse_stored_name(const std::string& stored) {
  const std::size_t close = stored.rfind('}');
  if (stored.empty() || stored.front() != '{' || close == std::string::npos) return std::nullopt;
  return PropertyStore::Name{stored.substr(1, close - 1), stored.substr(close + 1)};
}

}  // namespace

// None means that nothing is stored. Keys that do not have the stored form are left out of the
// result instead of failing the call.
std::optional<PropertyStore::Props> PropertyStore::get(const std::string& path) const {
  DeadProperties stored = store_.dead_properties(path);
  if (stored.empty()) return std::nullopt;
  Props props;
  for (auto& [name, xml] : stored)
    if (auto parsed = parse_stored_name(name)) props.emplace(std::move(*parsed), std::move(xml));
  return props;
}

// Hands the changes on as one batch in their order. A change without XML is a removal, as
// proppatch() builds it. The result tells callers whether to wait for persisted().
bool PropertyStore::update(const std::string& path, const std::vector<Change>& changes) {
  std::vector<DeadPropertyChange> stored;
  stored.reserve(changes.size());
  for (const auto& [name, xml] : changes) stored.push_back({stored_name(name), xml});
  return store_.update_dead_properties(path, std::move(stored));
}

bool PropertyStore::remove_below(const std::string& path) { return store_.remove_dead_properties(path); }

bool PropertyStore::move_below(const std::string& from, const std::string& to) {
  return store_.move_dead_properties(from, to);
}

// with_descendants is false for a Depth 0 copy, where the members are not copied and their
// properties must not be either.
bool PropertyStore::copy_below(const std::string& from, const std::string& to, bool with_descendants) {
  return store_.copy_dead_properties(from, to, with_descendants);
}

// Flushing blocks, so it runs on the blocking pool. The job holds a bare pointer, which means the
// store must outlive it. Callers wait for it before they answer the client.
asio::awaitable<void> PropertyStore::persisted() {
  auto job = [store = &store_] { store->flush(); };
  co_await spawn_blocking(std::move(job));
}

// ---- the engine -------------------------------------------------------------------------

struct DavEngine::Target {
  DavCredentials who;
  // Empty for the login's own root, which DELETE, COPY and MOVE refuse to act on.
  std::vector<std::string> components;
  std::string path;  // the virtual path
};

// locks_ takes its clock from limits_, the member and not the moved-from parameter, so limits_
// must be declared ahead of locks_ in the class.
DavEngine::DavEngine(VirtualFs& fs, std::string prefix, FilePropertiesManager& properties, DavLimits limits)
    : fs_(fs), prefix_(std::move(prefix)), limits_(std::move(limits)), locks_(limits_.now), props_(properties) {
  // Fills in the real disk query when the caller supplied none, so put() can call the function
  // without testing it.
  if (!limits_.free_bytes) limits_.free_bytes = statvfs_free_bytes;
}

// Gathers a whole XML body. An error in the chunk means that the transfer failed, while an empty
// optional inside it marks the regular end.
asio::awaitable<Result<std::string>> DavEngine::read_small_body(Request& r) {
  std::string out;
  BodyPace pace(limits_);
  while (true) {
    http::BodyChunk chunk = co_await r.body->read();
    if (!chunk) co_return fail(chunk.error());
    if (!*chunk) break;
    out += **chunk;
    // Tested after appending, so memory can exceed the bound by one chunk before the request is
    // given up.
    if (out.size() > kMaxXmlBody) co_return fail(ErrorKind::TooLarge, "request body too large");
    if (!pace.arrived((*chunk)->size())) co_return fail(ErrorKind::TimedOut, std::string(kTooSlow));
  }
  co_return out;
}

// The counterpart of fs_path_of_href: cuts the login's root off, encodes the segments one by one
// and puts the prefix in front. With prefix "/dav" and root "/home/u", "/home/u/a/b" becomes
// "/dav/a/b" and the root itself "/dav/". The root is cut by length without comparison, so the
// path must lie under it.
std::string DavEngine::href_of(const DavCredentials& who, const std::string& fs_path, bool collection) const {
  std::string rel = fs_path;
  const std::string root = who.root.empty() ? "/" : who.root;
  if (root != "/") rel = fs_path.size() > root.size() ? fs_path.substr(root.size()) : "";
  std::string out = prefix_;
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    // Skips the empty segment before a leading slash or between doubled ones.
    if (slash > start) {
      out += '/';
      out += percent_encode_name(std::string_view(rel).substr(start, slash - start));
    }
    start = slash + 1;
  }
  // Collections end in a slash, and so does the bare prefix, which stands for the login's root.
  if (collection || out == prefix_) out += '/';
  return out;
}

std::optional<std::string> DavEngine::fs_path_of_href(const DavCredentials& who, std::string_view href) const {
  // An absolute URI loses its scheme and authority.
  if (const std::size_t scheme = href.find("://"); scheme != std::string_view::npos) {
    // The search starts behind "://", so the slash found is the one that begins the path; without
    // one the URI means "/".
    const std::size_t path = href.find('/', scheme + 3);
    href = path == std::string_view::npos ? std::string_view("/") : href.substr(path);
  }
  if (const std::size_t q = href.find_first_of("?#"); q != std::string_view::npos) href = href.substr(0, q);
  if (!href.starts_with(prefix_)) return std::nullopt;
  href.remove_prefix(prefix_.size());
  // The prefix must end at a segment border: with "/dav", the href "/davx/a" also starts with it
  // but belongs elsewhere.
  if (!href.empty() && href.front() != '/') return std::nullopt;
  auto components = dav_path_components(href);
  if (!components) return std::nullopt;
  // Goes through the same two steps as handle(), so a Destination or If tag is mapped to a path
  // exactly as a request URL of this login would be.
  return dav_fs_path(who, *components);
}

namespace {

// Touches ASCII letters alone and ignores the locale, as host names and schemes need.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// host[:port] in lower case without the scheme's default port.
std::string normal_authority(std::string_view scheme, std::string_view authority) {
  std::string a = lower_ascii(authority);
  // Expects the scheme in lower case already. "Example.com:80" under http becomes "example.com",
  // but under https the same port is kept.
  const std::string_view default_port = scheme == "https" ? ":443" : ":80";
  if (a.ends_with(default_port)) a.erase(a.size() - default_port.size());
  return a;
}

// Whether an href names this server: a path does; an absolute URI only with the request's own
// authority.
bool on_this_server(const Request& r, std::string_view href) {
  const std::size_t scheme_end = href.find("://");
  if (scheme_end == std::string_view::npos) return href.starts_with('/');
  const std::string scheme = lower_ascii(href.substr(0, scheme_end));
  std::string_view rest = href.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Without an authority on both sides there is nothing to compare, so an absolute URI is then
  // taken as foreign.
  if (r.authority.empty() || authority.empty()) return false;
  // The schemes are not compared with each other; each just decides which port is dropped as its
  // default.
  return normal_authority(scheme, authority) ==
         normal_authority(http::scheme_name(r.scheme), r.authority);
}

}  // namespace

asio::awaitable<Response> DavEngine::handle(Request& request, const DavCredentials& who) {
  Target t;
  t.who = who;
  std::string_view rest = request.path;
  // A path without the prefix is taken as it is, so the engine works whether or not the router has
  // already cut it.
  if (rest.starts_with(prefix_)) rest.remove_prefix(prefix_.size());
  auto components = dav_path_components(rest);
  // A path that cannot be split into components ends here, before any method sees it.
  if (!components) co_return status_only(400);
  t.components = std::move(*components);
  t.path = dav_fs_path(who, t.components);
  // Compared by case, as HTTP methods are. A new method needs a branch here and an entry in both
  // Allow lists, this one and that of options().
  const std::string& m = request.method;
  if (m == "OPTIONS") co_return co_await options(request, t);
  if (m == "PROPFIND") co_return co_await propfind(request, t);
  if (m == "PROPPATCH") co_return co_await proppatch(request, t);
  if (m == "MKCOL") co_return co_await mkcol(request, t);
  if (m == "GET") co_return co_await get(request, t, false);
  if (m == "HEAD") co_return co_await get(request, t, true);
  if (m == "PUT") co_return co_await put(request, t);
  if (m == "DELETE") co_return co_await remove(request, t);
  if (m == "COPY") co_return co_await copy_move(request, t, false);
  if (m == "MOVE") co_return co_await copy_move(request, t, true);
  if (m == "LOCK") co_return co_await lock(request, t);
  if (m == "UNLOCK") co_return co_await unlock(request, t);
  Response r = status_only(405);
  r.headers.set("allow", "OPTIONS, PROPFIND, PROPPATCH, MKCOL, GET, HEAD, PUT, DELETE, COPY, MOVE, LOCK, UNLOCK");
  co_return r;
}

// Decides whether a request may go on: none means yes, otherwise the answer to send. First the If
// header must hold as a whole (412), then the locks on the paths must have been named by their
// owner (423). The first of the paths has a special role when subtree is set. With no paths, only
// the header counts.
asio::awaitable<std::optional<Response>> DavEngine::check_conditions(Request& r, const Target& t,
                                                                     const std::vector<std::string>& locked_paths,
                                                                     bool subtree) {
  std::vector<std::string> submitted;
  if (auto header = r.headers.get("if")) {
    auto lists = parse_if_header(*header);
    if (!lists) co_return status_only(400);
    bool any = false;
    for (const IfList& list : *lists) {
      std::string path = t.path;
      if (list.resource) {
        // A list about another server or an unreachable path counts as not fulfilled; the other
        // lists can still carry the header.
        if (!on_this_server(r, *list.resource)) continue;
        auto p = fs_path_of_href(t.who, *list.resource);
        if (!p) continue;
        path = *p;
      }
      std::optional<std::string> etag;
      // For a missing resource no tag exists: a condition [tag] fails and "Not [tag]" holds.
      if (Result<EntryHandle> e = co_await fs_.metadata(path)) etag = etag_of(**e);
      // A lock token counts only for the login that holds the lock.
      std::vector<DavLock> held = locks_.covering(path);
      std::erase_if(held, [&](const DavLock& l) { return l.principal != dav_principal(t.who); });
      bool all = true;
      for (const IfCondition& c : list.conditions) {
        bool match;
        if (c.is_etag) {
          match = etag && *etag == c.value;
        } else {
          match = std::any_of(held.begin(), held.end(), [&](const DavLock& l) { return l.token == c.value; });
          // Tokens are collected even from a list that turns out false, because naming a lock is
          // enough to show knowledge of it. Negated ones do not count as submitted.
          if (!c.negated) submitted.push_back(c.value);
        }
        // A condition fails when the match equals the negation: a plain one that did not match, or
        // a "Not" that did. Conditions within a list must all hold, while one fulfilled list is
        // enough for the header.
        if (match == c.negated) all = false;
      }
      if (all) any = true;
    }
    if (!any) co_return status_only(412);
  }
  for (const std::string& p : locked_paths) {
    std::vector<DavLock> held = locks_.covering(p);
    // Just the first path is examined together with everything beneath it, so the caller must put
    // the path whose whole tree is affected at the front.
    if (subtree && p == locked_paths.front()) {
      for (DavLock& l : locks_.below(p)) held.push_back(std::move(l));
    }
    for (const DavLock& l : held) {
      const bool given = std::find(submitted.begin(), submitted.end(), l.token) != submitted.end();
      // Each lock found must be named and belong to this login; knowing another login's token does
      // not open its lock.
      if (!given || l.principal != dav_principal(t.who)) co_return status_only(423);
    }
  }
  co_return std::nullopt;
}

asio::awaitable<Response> DavEngine::options(Request&, const Target&) {
  Response r = status_only(200);
  // Class 2 tells clients that locking is supported; some clients mount a share read-only without
  // it.
  r.headers.set("dav", "1, 2");
  r.headers.set("ms-author-via", "DAV");
  r.headers.set("allow", "OPTIONS, PROPFIND, PROPPATCH, MKCOL, GET, HEAD, PUT, DELETE, COPY, MOVE, LOCK, UNLOCK");
  co_return r;
}

asio::awaitable<Response> DavEngine::propfind(Request& r, const Target& t) {
  // No Depth header means infinity, so with the switch off a client must state 0 or 1. That is
  // refused before the body is read, and the XML names the precondition so that the client can ask
  // again with a finite depth.
  const std::optional<Depth> depth = parse_depth(r, Depth::Infinity);
  if (!depth) co_return status_only(400);
  if (*depth == Depth::Infinity && !dav_propfind_infinite_depth()) {
    co_return xml_response(403, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>");
  }
  Result<std::string> body = co_await read_small_body(r);
  if (!body) co_return body_refusal(body.error());
  // An empty body is a request for all properties, which is why All is the starting value.
  enum class Mode { All, Names, Some } mode = Mode::All;
  std::vector<std::pair<std::string, std::string>> wanted;
  if (!body->empty()) {
    auto doc = parse_xml(*body);
    if (!doc) co_return body_refusal(doc.error());
    if (!doc->is(kDav, "propfind")) co_return status_only(400);
    if (const XmlNode* prop = doc->child(kDav, "prop")) {
      mode = Mode::Some;
      for (const XmlNode* p : prop->elements()) wanted.emplace_back(p->ns, p->name);
    } else if (doc->child(kDav, "propname")) {
      mode = Mode::Names;
    } else if (!doc->child(kDav, "allprop")) {
      co_return status_only(400);
    }
  }
  Result<EntryHandle> self = co_await fs_.metadata(t.path);
  if (!self) co_return error_response(self.error());

  std::optional<std::pair<std::uint64_t, std::uint64_t>> quota;
  // Quota is computed solely for clients that ask for it by name; "allprop" and "propname" leave
  // it out. A failed query leaves quota empty, and the properties are then reported as 404.
  const bool wants_quota = std::any_of(wanted.begin(), wanted.end(), [](const auto& w) {
    return w.first == kDav && (w.second == "quota-used-bytes" || w.second == "quota-available-bytes");
  });
  if (wants_quota) {
    if (auto q = co_await fs_.quota(t.who)) quota = *q;
  }

  std::string out;
  out.reserve(1024);
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
  // Appends the response element of one resource to out. Properties found go into the 200 block at
  // once, names not found are gathered in missing for a 404 block behind it.
  auto add = [&](const std::string& path, const Entry& e) {
    const bool dir = entry_is_dir(e);
    const EntryAttr attr = entry_attr_snapshot(e);
    const std::optional<PropertyStore::Props> dead = props_.get(path);
    const std::vector<DavLock> held = locks_.covering(path);
    out += "<D:response><D:href>";
    append_xml_escaped(out, href_of(t.who, path, dir));
    out += "</D:href><D:propstat><D:prop>";
    std::string missing;
    // Writes one DAV: property and returns whether it exists for this entry. False lets the caller
    // look among the dead properties and then report the name as missing.
    auto live = [&](std::string_view name, bool names_only) -> bool {
      auto open = [&] {
        out += "<D:";
        out += name;
        out += '>';
      };
      auto close = [&] {
        out += "</D:";
        out += name;
        out += '>';
      };
      if (names_only) {
        static const std::vector<std::string_view> known = {"creationdate", "getcontentlength", "getcontenttype",
                                                            "getetag", "getlastmodified", "resourcetype",
                                                            "supportedlock", "lockdiscovery"};
        if (std::find(known.begin(), known.end(), name) == known.end()) return false;
        if (dir && (name == "getcontentlength" || name == "getcontenttype")) return false;
        out += name_xml(kDav, name);
        return true;
      }
      if (name == "resourcetype") {
        out += dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
      } else if (name == "getlastmodified") {
        open();
        out += http_date(attr.write_time);
        close();
      } else if (name == "creationdate") {
        open();
        out += iso_date(attr.create_time);
        close();
      } else if (name == "getetag") {
        open();
        append_xml_escaped(out, etag_of(e));
        close();
      } else if (name == "getcontentlength" && !dir) {
        open();
        out += std::to_string(entry_size(e));
        close();
      } else if (name == "getcontenttype" && !dir) {
        open();
        append_xml_escaped(out, stream_content_type(http::guess_mime_type(attr.name)));
        close();
      } else if (name == "supportedlock") {
        out += "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
               "</D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype>"
               "<D:write/></D:locktype></D:lockentry></D:supportedlock>";
      } else if (name == "lockdiscovery") {
        out += "<D:lockdiscovery>";
        // held includes infinite locks on ancestors, so a member of a locked folder shows the
        // inherited lock as well.
        for (const DavLock& l : held) out += lock_xml(l);
        out += "</D:lockdiscovery>";
      } else if (name == "quota-used-bytes" && quota) {
        open();
        out += std::to_string(quota->first);
        close();
      } else if (name == "quota-available-bytes" && quota) {
        open();
        // The pair holds used and total bytes: 30 of 100 leaves 70. When more is used than allowed
        // the answer is 0, as the unsigned subtraction would wrap to a huge number.
        out += std::to_string(quota->second > quota->first ? quota->second - quota->first : 0);
        close();
      } else {
        return false;
      }
      return true;
    };
    static const std::vector<std::string_view> all_live = {"creationdate", "getcontentlength", "getcontenttype",
                                                           "getetag", "getlastmodified", "resourcetype",
                                                           "supportedlock", "lockdiscovery"};
    if (mode == Mode::Some) {
      for (const auto& [ns, name] : wanted) {
        bool found = false;
        if (ns == kDav) found = live(name, false);
        if (!found && dead) {
          if (auto it = dead->find({ns, name}); it != dead->end()) {
            // The stored value is the whole element as proppatch() serialised it, so it is
            // inserted without a wrapper or escaping.
            out += it->second;
            found = true;
          }
        }
        if (!found) missing += name_xml(ns, name);
      }
    } else {
      // The result is not needed here: a folder has no getcontentlength, and for an "allprop" such
      // a name is simply left out instead of being reported as 404.
      for (std::string_view name : all_live) live(name, mode == Mode::Names);
      if (dead) {
        for (const auto& [key, xml] : *dead) out += mode == Mode::Names ? name_xml(key.first, key.second) : xml;
      }
    }
    out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
    if (!missing.empty()) {
      out += "<D:propstat><D:prop>" + missing + "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
    }
    out += "</D:response>";
  };

  add(t.path, **self);
  if (entry_is_dir(**self) && *depth != Depth::Zero) {
    // An explicit stack replaces recursion, so a deep tree does not grow a chain of coroutines.
    // With Depth 1 nothing is pushed after the first folder and the loop ends after one round.
    std::vector<std::pair<std::string, int>> folders = {{t.path, 0}};
    while (!folders.empty()) {
      // The binding copies the element, so the name stays valid after pop_back.
      auto [folder, level] = folders.back();
      folders.pop_back();
      Result<std::vector<EntryHandle>> children = co_await fs_.read_dir(folder);
      // A folder that cannot be listed has already been reported itself; its members are left out
      // and the walk goes on.
      if (!children) continue;
      for (const EntryHandle& c : *children) {
        const std::string path = join_path(folder, entry_name(*c));
        add(path, *c);
        if (*depth == Depth::Infinity && entry_is_dir(*c)) folders.emplace_back(path, level + 1);
      }
    }
  }
  out += "</D:multistatus>";
  co_return xml_response(207, std::move(out));
}

// Applies a batch of property changes as a whole or not at all. The body is fully checked and
// collected before anything is stored, so the early returns leave the properties as they were.
asio::awaitable<Response> DavEngine::proppatch(Request& r, const Target& t) {
  Result<std::string> body = co_await read_small_body(r);
  if (!body) co_return body_refusal(body.error());
  auto doc = parse_xml(*body);
  if (!doc) co_return body_refusal(doc.error());
  if (!doc->is(kDav, "propertyupdate")) co_return status_only(400);
  Result<EntryHandle> self = co_await fs_.metadata(t.path);
  if (!self) co_return error_response(self.error());
  if (t.who.read_only) co_return status_only(403);
  const std::vector<std::string> guarded = std::vector<std::string>{t.path};
  if (auto refused = co_await check_conditions(r, t, guarded, false)) co_return std::move(*refused);

  std::vector<PropertyStore::Change> updates;
  std::vector<Change> changes;
  bool refused = false;
  for (const XmlNode* op : doc->elements()) {
    const bool set = op->is(kDav, "set");
    // Instructions other than set and remove are passed over, as unknown elements may be ignored
    // in WebDAV.
    if (!set && !op->is(kDav, "remove")) continue;
    const XmlNode* prop = op->child(kDav, "prop");
    if (!prop) co_return status_only(400);
    for (const XmlNode* p : prop->elements()) {
      const bool live = p->ns == kDav;
      changes.push_back({p->ns, p->name, live});
      if (live) {
        // A single property in the DAV: namespace refuses the whole batch. The loop still runs on,
        // because the answer must give a status for each property named.
        refused = true;
        continue;
      }
      // A set keeps the complete element, including its own tag, which propfind later writes out
      // as it is; a remove carries no XML.
      updates.push_back({{p->ns, p->name}, set ? std::optional<std::string>(xml_text(*p)) : std::nullopt});
    }
  }
  // Nothing is written once refused is set. The flush is awaited just when the store took the
  // changes.
  if (!refused && props_.update(t.path, updates)) co_await props_.persisted();
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>";
  append_xml_escaped(out, href_of(t.who, t.path, entry_is_dir(**self)));
  out += "</D:href>";
  for (const Change& c : changes) {
    out += "<D:propstat><D:prop>" + name_xml(c.ns, c.name) + "</D:prop><D:status>HTTP/1.1 ";
    std::string_view status = "200 OK";
    // With DAV:getetag and a foreign property in one request, the first is reported as 403 and the
    // other as 424, since it failed merely because of the first.
    if (refused) status = c.protected_live ? std::string_view("403 Forbidden") : std::string_view("424 Failed Dependency");
    out += status;
    out += "</D:status></D:propstat>";
  }
  out += "</D:response></D:multistatus>";
  co_return xml_response(207, std::move(out));
}

asio::awaitable<Response> DavEngine::mkcol(Request& r, const Target& t) {
  Result<std::string> body = co_await read_small_body(r);
  if (!body) co_return body_refusal(body.error());
  // No body format is understood for MKCOL, so 415 tells the client that its content was not
  // applied.
  if (!body->empty()) co_return status_only(415);
  if (co_await fs_.metadata(t.path)) co_return status_only(405);
  Result<EntryHandle> parent = co_await fs_.metadata(parent_of(t.path));
  // Missing ancestors are not created; the client has to make them from the top down.
  if (!parent || !entry_is_dir(**parent)) co_return status_only(409);
  // A new member changes the parent too, so a lock on the parent must be presented even though the
  // new name carries none.
  const std::vector<std::string> guarded = std::vector<std::string>{t.path, parent_of(t.path)};
  if (auto refused = co_await check_conditions(r, t, guarded, false)) co_return std::move(*refused);
  if (auto made = co_await fs_.create_dir(t.who, t.path); !made) co_return error_response(made.error());
  co_return status_only(201);
}

asio::awaitable<Response> DavEngine::get(Request& r, const Target& t, bool head) {
  Result<EntryHandle> entry = co_await fs_.metadata(t.path);
  if (!entry) co_return error_response(entry.error());
  const Entry& e = **entry;
  const EntryAttr attr = entry_attr_snapshot(e);
  // A folder is answered with a plain HTML list whose links come from href_of, so they lead back
  // to this server under the login's own root.
  if (entry_is_dir(e)) {
    Result<std::vector<EntryHandle>> children = co_await fs_.read_dir(t.path);
    if (!children) co_return error_response(children.error());
    std::string page = "<!DOCTYPE html>\n<html><body><ul>";
    for (const EntryHandle& c : *children) {
      page += "<li><a href=\"";
      append_xml_escaped(page, href_of(t.who, join_path(t.path, entry_name(*c)), entry_is_dir(*c)));
      page += "\">";
      append_xml_escaped(page, entry_name(*c));
      page += "</a></li>";
    }
    page += "</ul></body></html>";
    co_return Response::text(200, std::move(page), "text/html; charset=utf-8");
  }
  const std::uint64_t size = entry_size(e);
  const std::string etag = etag_of(e);
  // Cut to whole seconds, because the dates a client sends back have no fraction; otherwise a file
  // would look newer than its own Last-Modified.
  const std::int64_t modified = unix_micros(attr.write_time) / 1000000;
  Response res;
  res.headers.set("etag", etag);
  res.headers.set("last-modified", http_date(attr.write_time));

  // The preconditions in their order: If-Match, If-None-Match, then If-Modified-Since when
  // there is no If-None-Match.
  if (auto match = r.headers.get("if-match"); match && !etag_listed(*match, etag, false)) {
    res.status = 412;
    co_return res;
  }
  bool unchanged = false;
  if (auto none_match = r.headers.get("if-none-match")) {
    // Set even when the tag does not match, as If-Modified-Since must be ignored as soon as
    // If-None-Match is present.
    unchanged = etag_listed(*none_match, etag, true);
  } else if (auto since = r.headers.get("if-modified-since")) {
    const std::optional<std::int64_t> at = parse_http_date(*since);
    // A date that cannot be read counts as absent and the file is sent.
    unchanged = at && modified <= *at;
  }
  if (unchanged) {
    res.status = 304;
    co_return res;
  }

  // A Range counts only while If-Range names this version: its strong tag, or its exact date.
  std::optional<std::string_view> range_header = r.headers.get("range");
  if (auto if_range = r.headers.get("if-range"); range_header && if_range) {
    const std::string v = trim(*if_range);
    // A weak tag starts with W and not with a quote, so it is tried as a date, fails and leads to
    // the whole file. Likewise an unreadable date never equals modified.
    const bool current = v.starts_with('"') ? v == etag : parse_http_date(v) == modified;
    if (!current) range_header.reset();
  }
  const StreamRange range = resolve_stream_range(range_header, size);
  res.headers.set("content-type", stream_content_type(http::guess_mime_type(attr.name)));
  res.headers.set("accept-ranges", "bytes");
  if (range.ranged && !range.satisfiable) {
    res.status = 416;
    res.headers.set("content-range", fmt::format("bytes */{}", size));
    res.body = std::make_shared<LengthOnlyBody>(0);
    co_return res;
  }
  res.status = range.ranged ? 206 : 200;
  // Both ends are inclusive: the first 100 of 1000 bytes read "bytes 0-99/1000" with a length of
  // 100.
  if (range.ranged) res.headers.set("content-range", fmt::format("bytes {}-{}/{}", range.start, range.end, size));
  // HEAD and empty results need no data, so the file is not opened for them; the length is still
  // announced as GET would announce it.
  if (head || range.length == 0) {
    res.body = std::make_shared<LengthOnlyBody>(range.length);
    co_return res;
  }
  Result<DavFs::Opened> file = co_await fs_.open_read(t.path);
  if (!file) co_return error_response(file.error());
  // The streaming route's body: a piece read ahead, or the kernel's copy of a local file. It holds
  // a copy of the process's file system, never this engine, which a restart of the web server
  // may destroy while the body is still sent.
  res.body = file_range_body(fs_.layer(), t.path, file->entry, file->fh, range.start, range.length,
                             ReadPriority::Low);
  co_return res;
}

namespace {

// Writes a PUT body kept whole in the spool over the file at path.
asio::awaitable<Response> put_spooled(DavFs& fs, const DavCredentials& who, const std::string& path,
                                      std::shared_ptr<Spool> spool, std::uint64_t received) {
  // Runs after the body has arrived whole, so opening the target, which begins to change it,
  // cannot be followed by a client going away mid-transfer.
  bool created = false;
  Result<DavFs::Opened> file = co_await fs.open_write(who, path, created);
  if (!file) co_return error_response(file.error());
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The next piece is read from the spool while the layer writes this one.
  auto piece_at = [&](std::uint64_t offset) {
    // The last piece is just what remains: 10 MiB are taken as 4, 4 and 2.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPutPiece, received - offset));
    return spawn(ex, Spool::take(spool, offset, n));
  };
  Result<void> written;
  TaskHandle<std::optional<Bytes>> reading;
  // An empty body starts no read and skips the loop; opening and closing alone then make the empty
  // file.
  if (received > 0) reading = piece_at(0);
  for (std::uint64_t offset = 0; offset < received;) {
    JoinResult<std::optional<Bytes>> data = co_await reading.join();
    // The first test catches a task that did not finish, the second a spool that gave fewer bytes
    // than were stored.
    if (!data || !*data) {
      written = fail(ErrorKind::UnexpectedEof, "spool read failed");
      break;
    }
    // The size is read before the buffer is moved into the write below.
    const std::uint64_t next = offset + (*data)->size();
    reading = next < received ? piece_at(next) : TaskHandle<std::optional<Bytes>>();
    written = co_await fs.write(*file, offset, std::move(**data));
    if (!written) break;
    offset = next;
  }
  // Closed after a failed write too, so the handle is given back. An error of the close itself
  // also fails the request, but an earlier write error takes precedence.
  Result<void> closed = co_await fs.close(*file);
  if (!written) co_return error_response(written.error());
  if (!closed) co_return error_response(closed.error());
  Response res = status_only(created ? 201 : 204);
  // Asked again after the close, so that the tag describes the file as the layer now shows it.
  if (Result<EntryHandle> now = co_await fs.metadata(path)) res.headers.set("etag", etag_of(**now));
  co_return res;
}

}  // namespace

asio::awaitable<Response> DavEngine::put(Request& r, const Target& t) {
  Result<EntryHandle> existing = co_await fs_.metadata(t.path);
  if (existing && entry_is_dir(**existing)) co_return status_only(405);
  Result<EntryHandle> parent = co_await fs_.metadata(parent_of(t.path));
  if (!parent || !entry_is_dir(**parent)) co_return status_only(409);
  if (t.who.read_only) co_return status_only(403);
  std::vector<std::string> locked = {t.path};
  // A new file changes the parent's membership, so the parent's lock counts as well; replacing the
  // content of an existing one does not touch it.
  if (!existing) locked.push_back(parent_of(t.path));
  if (auto refused = co_await check_conditions(r, t, locked, false)) co_return std::move(*refused);

  // Where the account writes files in place, the body goes once into a new hidden sibling,
  // which replaces the target only when the whole body is in. Elsewhere the layer keeps written
  // data in a temporary file for a later upload, and the body is spooled whole before the target
  // is opened. Either way a client that goes away mid-way, or a process killed before the body
  // is in, leaves the old content (or no file) behind, and the target's dead properties (keyed
  // by its path) stay. The temporary folder's last reserve is never taken: an announced length
  // is weighed first, every chunk as it comes.
  std::filesystem::path spool_dir = limits_.spool_dir;
  if (spool_dir.empty()) {
    // The throwing form would end the process for a TMPDIR that names no folder.
    std::error_code ec;
    spool_dir = std::filesystem::temp_directory_path(ec);
    if (ec) co_return text_refusal(507, "the temporary folder for uploads is not usable");
  }
  constexpr std::string_view kNoSpace = "not enough free space in the temporary folder for the upload";
  auto room_for = [&](std::uint64_t bytes) {
    const std::optional<std::uint64_t> free = limits_.free_bytes(spool_dir);
    // The reserve is compared before it is subtracted, since the unsigned difference would
    // otherwise wrap. With 500 bytes free and 200 in reserve, up to 300 fit. An unknown free space
    // counts as none.
    return free && *free >= limits_.spool_reserve_bytes && *free - limits_.spool_reserve_bytes >= bytes;
  };
  // A chunked body announces no length, so for it the test in the loop is the first that applies.
  if (auto announced = r.body->length(); announced && !room_for(*announced)) co_return text_refusal(507, kNoSpace);
  const bool beside = entry_source_api(**parent)->is_local();
  std::string sibling;
  // Exactly one of file and spool is set from here on: the sibling for a local account, the spool
  // elsewhere. deliver and the end of the method choose by that.
  std::optional<DavFs::Opened> file;
  std::shared_ptr<Spool> spool;
  if (beside && !existing) {
    // The provider may hold the name as something the layer does not show (a link that leads
    // out of the account); a rename would replace it where creating the file is refused.
    Result<DavFs::Opened> probe = co_await fs_.create_new(t.who, t.path);
    if (!probe) co_return error_response(probe.error());
    (void)co_await fs_.close(*probe);
    // The probe is taken away again, since the finished sibling is renamed to this name and must
    // find it free.
    if (auto gone = co_await fs_.remove(t.who, t.path); !gone) co_return error_response(gone.error());
  }
  if (beside) {
    Result<DavFs::Opened> made = co_await fs_.create_sibling(t.who, t.path, sibling);
    if (!made) {
      // The name can be filled in although the call failed, so whatever was made under it is
      // removed.
      if (!sibling.empty()) (void)co_await fs_.remove(t.who, sibling);
      co_return error_response(made.error());
    }
    file = *made;
  } else {
    spool = std::make_shared<Spool>(spool_dir);
    if (!spool->ok()) co_return status_only(500);
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto deliver = [&](std::uint64_t offset, Bytes data) {
    // Both branches return the same awaitable type. The spool ignores the offset and appends,
    // which comes to the same because pieces are delivered in order.
    return file ? write_piece(fs_, *file, offset, std::move(data)) : Spool::append(spool, std::move(data));
  };
  // Chunks are gathered into pieces; one piece is written while the next arrives. The free
  // space counts the bytes not written yet as taken.
  BodyPace pace(limits_);
  std::uint64_t received = 0;
  Bytes piece;
  piece.reserve(kPutPiece);
  TaskHandle<Result<void>> writing;
  // Bytes handed to the running write, which may not show in the disk's free space yet.
  std::uint64_t writing_bytes = 0;
  Result<void> written;
  std::optional<Response> refused;
  while (true) {
    // No more than fills the piece: it is handed over at its size, never grown past it.
    http::BodyChunk chunk = co_await r.body->read(std::clamp<std::size_t>(kPutPiece - piece.size(), 1, kPutChunk));
    if (!chunk) {
      refused = status_only(400);
      break;
    }
    if (!*chunk) break;
    const std::string& data = **chunk;
    // Adds the piece in flight, the piece being gathered and the new chunk, as none of them is
    // sure to be on the disk.
    if (!room_for(writing_bytes + piece.size() + data.size())) {
      refused = text_refusal(507, kNoSpace);
      break;
    }
    // From a byte pointer: a range of chars is copied into the vector one byte at a time.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    piece.insert(piece.end(), bytes, bytes + data.size());
    received += data.size();
    if (piece.size() >= kPutPiece) {
      // Waiting for the previous piece before starting the next keeps writes in order and memory
      // at two pieces; it also slows reading to the speed of the disk.
      Result<void> done = co_await piece_written(writing);
      written = std::move(done);
      if (!written) break;
      writing_bytes = piece.size();
      // received already includes this piece: after 8 MiB with a piece of 4 MiB, the piece belongs
      // at 4 MiB.
      const std::uint64_t offset = received - piece.size();
      writing = spawn(ex, deliver(offset, std::exchange(piece, {})));
      // The exchange left a vector without storage, so room for the next piece is reserved anew.
      piece.reserve(kPutPiece);
    }
    if (!pace.arrived(data.size())) {
      refused = text_refusal(408, kTooSlow);
      break;
    }
  }
  // Needed after a refusal as well: the sibling must not be closed or removed while a write to it
  // still runs.
  Result<void> last = co_await piece_written(writing);
  // Keeps the first error, which is the cause; a later one may only follow from it.
  if (written && !last) written = std::move(last);
  if (!refused && written && !piece.empty()) {
    const std::uint64_t offset = received - piece.size();
    Result<void> tail = co_await deliver(offset, std::move(piece));
    written = std::move(tail);
  }
  // A body that ended early or ran over its announced length is refused before it can replace the
  // target.
  if (auto announced = r.body->length(); !refused && written && announced && *announced != received) {
    refused = status_only(400);
  }
  if (!beside) {
    // Nothing has touched the target yet, and dropping the spool frees its space, so no cleanup is
    // needed here.
    if (refused) co_return std::move(*refused);
    if (!written) co_return error_response(written.error());
    co_return co_await put_spooled(fs_, t.who, t.path, spool, received);
  }
  // Closed before the rename, so the content is complete under the hidden name before it becomes
  // visible.
  Result<void> closed = co_await fs_.close(*file);
  if (!refused && written && closed) {
    // GCC 12 mishandles a co_await in a conditional expression's branches.
    Result<void> placed;
    // Follows what was found at the start: replace takes the place of an existing file, rename
    // expects the name to be free.
    if (existing) {
      placed = co_await fs_.replace(t.who, sibling, t.path);
    } else {
      placed = co_await fs_.rename(t.who, sibling, t.path);
    }
    written = std::move(placed);
  }
  // Whatever went wrong, the sibling goes and the target is left alone. A failed replace or rename
  // arrives here through written.
  if (refused || !written || !closed) {
    (void)co_await fs_.remove(t.who, sibling);
    if (refused) co_return std::move(*refused);
    co_return error_response(!written ? written.error() : closed.error());
  }
  Response res = status_only(existing ? 204 : 201);
  if (Result<EntryHandle> now = co_await fs_.metadata(t.path)) res.headers.set("etag", etag_of(**now));
  co_return res;
}

asio::awaitable<Response> DavEngine::remove(Request& r, const Target& t) {
  // No components means the login's own root, which must remain.
  if (t.components.empty()) co_return status_only(403);
  Result<EntryHandle> entry = co_await fs_.metadata(t.path);
  if (!entry) co_return error_response(entry.error());
  const std::vector<std::string> guarded = std::vector<std::string>{t.path, parent_of(t.path)};
  if (auto refused = co_await check_conditions(r, t, guarded, true)) co_return std::move(*refused);
  if (auto gone = co_await fs_.remove(t.who, t.path); !gone) co_return error_response(gone.error());
  // Done after the files are gone, so a failed delete keeps its locks. Left in place, they would
  // bar a new file of the same name.
  locks_.remove_below(t.path);
  // Properties are keyed by path, so a later file of this name would inherit the old ones.
  if (props_.remove_below(t.path)) co_await props_.persisted();
  co_return status_only(204);
}

// Copies one entry and calls itself for the members of a folder. It stops at the first failure and
// leaves what was copied so far, so undoing is up to the caller. The depth matters just at the
// top; below it the copy is always infinite.
asio::awaitable<Result<void>> DavEngine::copy_tree(const DavCredentials& who, const std::string& from,
                                                   const std::string& to, bool infinite) {
  Result<EntryHandle> entry = co_await fs_.metadata(from);
  if (!entry) co_return fail(entry.error());
  if (entry_is_dir(**entry)) {
    if (auto made = co_await fs_.create_dir(who, to); !made) co_return made;
    // Depth 0 on a folder makes the empty folder without its members.
    if (!infinite) co_return Result<void>{};
    Result<std::vector<EntryHandle>> children = co_await fs_.read_dir(from);
    if (!children) co_return fail(children.error());
    for (const EntryHandle& c : *children) {
      const std::string name = entry_name(*c);
      if (auto r = co_await copy_tree(who, join_path(from, name), join_path(to, name), true); !r) co_return r;
    }
    co_return Result<void>{};
  }
  Result<DavFs::Opened> source = co_await fs_.open_read(from);
  if (!source) co_return fail(source.error());
  bool created = false;
  Result<DavFs::Opened> dest = co_await fs_.open_write(who, to, created);
  if (!dest) {
    (void)co_await fs_.close(*source);
    co_return fail(dest.error());
  }
  // Taken from the opened entry and fixed for the loop; an empty file skips the loop and is
  // created by the open and the close.
  const std::uint64_t size = entry_size(*source->entry);
  Result<void> done;
  for (std::uint64_t offset = 0; offset < size && done;) {
    Result<Bytes> data = co_await fs_.read(*source, offset, std::min<std::uint64_t>(kChunk, size - offset));
    // An empty read before the expected end is an error, as the offset would otherwise never
    // advance.
    if (!data || data->empty()) {
      done = data ? Result<void>(fail(ErrorKind::UnexpectedEof, "source ended early")) : fail(data.error());
      break;
    }
    // Kept before the buffer is moved into the write, after which its size can no longer be relied
    // on.
    const std::size_t n = data->size();
    done = co_await fs_.write(*dest, offset, std::move(*data));
    offset += n;
  }
  (void)co_await fs_.close(*source);
  Result<void> closed = co_await fs_.close(*dest);
  // A read or write error outranks the result of closing the destination, but a failed close alone
  // fails the copy too.
  if (!done) co_return done;
  co_return closed;
}

asio::awaitable<Response> DavEngine::copy_move(Request& r, const Target& t, bool move) {
  auto destination = r.headers.get("destination");
  if (!destination) co_return status_only(400);
  if (!on_this_server(r, trim(*destination))) co_return text_refusal(502, "the destination is on another server");
  std::optional<std::string> dest = fs_path_of_href(t.who, trim(*destination));
  if (!dest) co_return status_only(502);
  // Without the header overwriting is allowed, as WebDAV prescribes.
  const std::string overwrite = trim(r.headers.get("overwrite").value_or("T"));
  if (overwrite != "T" && overwrite != "F") co_return status_only(400);
  const std::optional<Depth> depth = parse_depth(r, Depth::Infinity);
  // A move always takes the whole tree, so any other depth is refused for it; a copy may also be
  // Depth 0. Depth 1 has no meaning for either.
  if (!depth || *depth == Depth::One || (move && *depth != Depth::Infinity)) co_return status_only(400);
  if (t.components.empty()) co_return status_only(403);
  if (t.who.read_only) co_return status_only(403);
  Result<EntryHandle> source = co_await fs_.metadata(t.path);
  if (!source) co_return error_response(source.error());
  // Copying a folder into itself would meet its own copy while listing, and a move would lose its
  // anchor.
  if (*dest == t.path || is_under(*dest, t.path)) co_return status_only(403);
  Result<EntryHandle> dest_parent = co_await fs_.metadata(parent_of(*dest));
  if (!dest_parent || !entry_is_dir(**dest_parent)) co_return status_only(409);
  const bool existed = static_cast<bool>(co_await fs_.metadata(*dest));
  if (existed && overwrite == "F") co_return status_only(412);

  std::vector<std::string> locked = {*dest, parent_of(*dest)};
  // The source goes to the front, so check_conditions examines its tree; for a copy the
  // destination stays first. Both parents are listed because they gain or lose a member.
  if (move) locked.insert(locked.begin(), {t.path, parent_of(t.path)});
  if (auto refused = co_await check_conditions(r, t, locked, true)) co_return std::move(*refused);

  if (move) {
    Result<void> moved;
    if (existed)
      moved = co_await fs_.replace(t.who, t.path, *dest);
    else
      moved = co_await fs_.rename(t.who, t.path, *dest);
    if (!moved) co_return error_response(moved.error());
    // Locks belong to the place and do not travel with a move, while the dead properties follow to
    // the new path.
    locks_.remove_below(t.path);
    if (props_.move_below(t.path, *dest)) co_await props_.persisted();
  } else {
    // Over an existing target the copy is made beside it first and then moved over it, so a
    // failed copy leaves the old target as it was.
    std::string made = *dest;
    if (existed) {
      // The temporary name lies in the destination's own folder, so the final replace happens
      // within one folder.
      Result<std::string> aside = co_await free_temporary_path(fs_.layer(), parent_of(*dest), last_name(*dest));
      if (!aside) co_return error_response(aside.error());
      made = *aside;
    }
    Result<void> copied = co_await copy_tree(t.who, t.path, made, *depth == Depth::Infinity);
    if (copied && existed) copied = co_await fs_.replace(t.who, made, *dest);
    if (!copied) {
      // Only the temporary copy is removed here, never the destination itself.
      if (existed) (void)co_await fs_.remove(t.who, made);
      co_return error_response(copied.error());
    }
    // Recorded under the final name, not the temporary one, and just after the copy is in place.
    if (props_.copy_below(t.path, *dest, *depth == Depth::Infinity)) co_await props_.persisted();
  }
  co_return status_only(existed ? 204 : 201);
}

asio::awaitable<Response> DavEngine::lock(Request& r, const Target& t) {
  if (t.who.read_only) co_return text_refusal(403, "a read-only login cannot lock");
  Result<std::string> body = co_await read_small_body(r);
  if (!body) co_return body_refusal(body.error());
  const std::chrono::seconds timeout = parse_timeout(r, limits_.max_lock_timeout);
  // The Lock-Token header accompanies a new lock alone; a refresh answers without it, as the
  // client already named the token.
  auto answer = [&](int status, const DavLock& l, bool with_token) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>";
    out += lock_xml(l);
    out += "</D:lockdiscovery></D:prop>";
    Response res = xml_response(status, std::move(out));
    if (with_token) res.headers.set("lock-token", "<" + l.token + ">");
    return res;
  };
  if (body->empty()) {
    // A refresh names its lock in the If header.
    auto header = r.headers.get("if");
    if (!header) co_return status_only(400);
    auto lists = parse_if_header(*header);
    if (!lists) co_return status_only(400);
    // Restricts a refresh to locks that guard this URL; a token of the same login for some other
    // place does not count.
    const std::vector<DavLock> held = locks_.covering(t.path);
    for (const IfList& list : *lists) {
      for (const IfCondition& c : list.conditions) {
        if (c.is_etag || c.negated) continue;
        if (std::none_of(held.begin(), held.end(), [&](const DavLock& l) { return l.token == c.value; })) continue;
        // Takes the first token that can be refreshed. The login is tested inside, so a foreign
        // lock falls through to the 412 below.
        if (auto l = locks_.refresh(c.value, dav_principal(t.who), timeout)) co_return answer(200, *l, false);
      }
    }
    co_return status_only(412);
  }
  auto doc = parse_xml(*body);
  if (!doc) co_return body_refusal(doc.error());
  if (!doc->is(kDav, "lockinfo")) co_return status_only(400);
  const XmlNode* scope = doc->child(kDav, "lockscope");
  if (!scope || !doc->child(kDav, "locktype")) co_return status_only(400);
  DavLock l;
  // Exclusive wins if a body names both scopes; with neither the request is malformed.
  l.exclusive = scope->child(kDav, "exclusive") != nullptr;
  if (!l.exclusive && !scope->child(kDav, "shared")) co_return status_only(400);
  if (const XmlNode* owner = doc->child(kDav, "owner")) {
    for (const XmlNode& c : owner->children) {
      if (c.is_element()) {
        // The owner element's content is kept as ready XML, with child elements serialised and
        // plain text escaped, because lock_xml inserts it as it stands.
        l.owner_xml += xml_text(c);
      } else {
        append_xml_escaped(l.owner_xml, c.text);
      }
    }
    // Measured on the escaped form, since that is what is stored and repeated in each
    // lockdiscovery.
    if (l.owner_xml.size() > limits_.max_lock_owner_bytes) co_return text_refusal(400, "the lock owner text is too long");
  }
  const std::optional<Depth> depth = parse_depth(r, Depth::Infinity);
  if (!depth || *depth == Depth::One) co_return status_only(400);
  l.infinite = *depth == Depth::Infinity;
  l.path = t.path;
  l.principal = dav_principal(t.who);
  l.timeout = timeout;
  // The random part makes the token unique, so it can serve as the key in the lock table.
  l.token = "opaquelocktoken:" + new_uuid_text();

  Result<EntryHandle> existing = co_await fs_.metadata(t.path);
  if (!existing) {
    Result<EntryHandle> parent = co_await fs_.metadata(parent_of(t.path));
    if (!parent || !entry_is_dir(**parent)) co_return status_only(409);
  }
  // No paths are passed, so just the If header is judged here. Whether other locks stand in the
  // way is decided by add(), which can let shared locks coexist.
  const std::vector<std::string> guarded = std::vector<std::string>{};
  if (auto refused = co_await check_conditions(r, t, guarded, false)) co_return std::move(*refused);
  // The lock is taken before the file is made, so a second client cannot slip in between. add()
  // receives a copy, which leaves l intact for the answer.
  switch (locks_.add(l, limits_.max_locks_per_login)) {
    case LockStore::Added::Yes: break;
    case LockStore::Added::Conflict: co_return status_only(423);
    case LockStore::Added::TooMany: co_return text_refusal(507, "this login holds too many locks");
  }
  if (!existing) {
    // A lock on an unmapped name makes an empty file there.
    bool created = false;
    Result<DavFs::Opened> file = co_await fs_.open_write(t.who, t.path, created);
    if (!file) {
      // Without the file the lock would guard a name the client was told it did not get, so it is
      // taken back.
      locks_.remove(l.token);
      co_return error_response(file.error());
    }
    (void)co_await fs_.close(*file);
    co_return answer(201, l, true);
  }
  co_return answer(200, l, true);
}

// The token may be released through any path the lock covers, so an infinite lock on "/a" can be
// ended by an UNLOCK of "/a/b".
asio::awaitable<Response> DavEngine::unlock(Request& r, const Target& t) {
  auto header = r.headers.get("lock-token");
  if (!header) co_return status_only(400);
  std::string token = trim(*header);
  // The length test comes first: it rules out an empty value for front() and back(), and a lone
  // "<".
  if (token.size() < 2 || token.front() != '<' || token.back() != '>') co_return status_only(400);
  token = token.substr(1, token.size() - 2);
  const std::vector<DavLock> held = locks_.covering(t.path);
  auto it = std::find_if(held.begin(), held.end(), [&](const DavLock& l) { return l.token == token; });
  // The two refusals differ: 409 when no such lock guards this path, 403 when it does but another
  // login holds it.
  if (it == held.end()) co_return status_only(409);
  if (it->principal != dav_principal(t.who)) co_return text_refusal(403, "the lock belongs to another login");
  locks_.remove(token);
  co_return status_only(204);
}

}  // namespace qv::dav
