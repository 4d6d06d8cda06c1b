/*
 * Streams files of the virtual file system over HTTP. stream_file checks the token, places the
 * path under the allowed root and passes on to a playlist, to one_shot_answer (the range read into
 * memory) or to streamed_answer (an open handle read while the connection sends). one_shot_answer
 * falls back to streamed_answer for what it cannot serve, and both share the range and header
 * functions. An open handle must be closed by streamed_answer itself until a FileStreamBody takes
 * it; after that it closes once the body and its last read have let go.
 */
#include "server/stream_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "api/download_task_info.h"
#include "api/localfs/apilocalfile.h"
#include "config/config.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "entry/entry.h"
#include "entry/entry_read.h"
#include "fs/fs_ops.h"
#include "server/access_logger.h"
#include "server/playlist.h"
#include "server/static_files.h"
#include "server/web_helpers.h"
#include "server/web_server.h"
#include "server/web_tokens.h"

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "cloudapi::stream_file";
// Bytes of one read of a streamed body; two pieces at most are held at a time.
constexpr std::uint64_t kPieceBytes = 1048576;
// 50 MiB, the largest range that one_shot_answer loads into memory at once; anything longer is
// streamed.
constexpr std::uint64_t kOneShotLimit = 52428800;
constexpr std::uint64_t kXunleiHashLength = 20480;
// Stands for "to the end of the file" in a parsed range, and is the value at which
// xunlei_hash_request caps a length.
constexpr std::uint64_t kOpenEnd = std::numeric_limits<std::uint64_t>::max();

// Callers treat a header value with other bytes as absent, or log "-" in its place.
bool visible_ascii_or_tab(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Digits only (one leading '+' allowed when plus_ok), no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s, bool plus_ok) {
  // from_chars takes no plus sign, so one is removed by hand; a second one, as in "++5", still
  // fails.
  if (plus_ok && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The web settings' switch for requests without a token; off when no settings are loaded.
bool tokenless_streaming() {
  const Result<WebConfig> web = get_web_config();
  return web && web->stream_without_token;
}

// A body whose length is announced but whose bytes are not sent (HEAD answers).
class LengthOnlyBody final : public http::BodySource {
 public:
  explicit LengthOnlyBody(std::uint64_t length) : length_(length) {}
  // Ends at once although length() may announce more, so this body only fits answers whose bytes
  // are not sent.
  asio::awaitable<http::BodyChunk> next() override { co_return std::optional<std::string>(); }
  std::optional<std::uint64_t> length() const override { return length_; }

 private:
  std::uint64_t length_;
};

// What the reads of one streamed body share with it. A read still running when the body is
// dropped keeps it, so the handle closes only after the last read has ended.
struct StreamReadState {
  // fs is declared before closer and so copied from fs_in before closer moves it away; swapping
  // the two members would leave fs with a moved-from value.
  StreamReadState(VirtualFs fs_in, std::string path_in, std::uint64_t fh, ReadPriority priority_in)
      : fs(fs_in), path(std::move(path_in)), closer(std::move(fs_in), fh), priority(priority_in) {}
  VirtualFs fs;
  std::string path;
  // Closes the handle when the last shared_ptr to this state goes, whether the body or a running
  // read holds it.
  FileHandleCloser closer;
  ReadPriority priority;
};

// One piece of the body through the open handle (the file found by its path when the handle
// is gone).
asio::awaitable<Result<Bytes>> read_piece(std::shared_ptr<StreamReadState> state, std::uint64_t position,
                                          std::uint64_t length) {
  // The entry is looked up for each piece, not kept. state is taken by value, which keeps the
  // handle open until this read ends.
  EntryHandle entry;
  if (auto open = find_entry_by_fh(state->fs, state->closer.fh())) {
    entry = open->entry;
  } else if (auto found = co_await find_by_path(state->fs, state->path, false, false)) {
    entry = *found;
  } else {
    co_return fail(found.error());
  }
  co_return co_await entry_read(entry, state->closer.fh(), position, length, std::nullopt,
                                static_cast<std::uint8_t>(state->priority));
}

// The file the local-folder provider holds open under fh, when the entry's bytes are exactly
// that file's (no temporary file, link, decrypted view or content in memory).
LocalOpenFileHandle local_open_file(const EntryHandle& entry, std::uint64_t fh) {
  if (entry_is_corrupted(*entry) || entry->inline_content || entry_local_entry(*entry) ||
      entry_linked_entry(*entry) || entry_target_link(*entry) || entry_shadow_id(*entry)) {
    return nullptr;
  }
  const CloudStorageApiHandle api = entry_api(*entry);
  // The cast yields null for every other provider, and the body is then read through the handle as
  // usual.
  const auto* local = dynamic_cast<const LocalFsAPI*>(api.get());
  if (local == nullptr) return nullptr;
  return local->openfile_table().get(fh).value_or(nullptr);
}

// One stretch of a streamed body: a text (a part's header lines), then bytes of the file.
struct BodyPart {
  // Emptied once it has been sent, which is how next() knows to go on to the file bytes.
  std::string head;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// The bytes of one range (or the parts of several), read piece by piece through the open handle
// as the connection pulls; the next piece is read while the connection sends the current one,
// unless the connection bounds the chunks (HTTP/2 keeps its own queue). When the file is a local
// file and the body is one range, a cleartext HTTP/1.1 connection sends it from its descriptor.
class FileStreamBody final : public http::BodySource {
 public:
  FileStreamBody(VirtualFs fs, std::string path, std::vector<BodyPart> parts, std::string tail, std::uint64_t fh,
                 std::optional<std::string> user_agent, ReadPriority priority, LocalOpenFileHandle local)
      : parts_(std::move(parts)),
        tail_(std::move(tail)),
        state_(std::make_shared<StreamReadState>(std::move(fs), std::move(path), fh, priority)),
        user_agent_(std::move(user_agent)),
        local_(std::move(local)) {
    // Summed once here, because heads and tail are emptied while sending and could not be added up
    // later.
    length_ = tail_.size();
    for (const BodyPart& p : parts_) length_ += p.head.size() + p.length;
    // position_ is an offset in the file, not in the body.
    if (!parts_.empty()) position_ = parts_.front().start;
  }

  std::optional<std::uint64_t> length() const override { return length_; }

  std::optional<http::FileRegion> file_region() const override {
    // A plain descriptor region has no room for header lines or a closing line, so a multipart
    // body does not qualify.
    if (!local_ || parts_.size() != 1 || !parts_.front().head.empty() || !tail_.empty()) return std::nullopt;
    return http::FileRegion{local_->fd(), parts_.front().start, parts_.front().length};
  }

  // Setting a limit also turns off the read-ahead in next(), since the size of the following piece
  // may change before it is pulled.
  bool limit_next(std::size_t max_bytes) override {
    limit_ = std::max<std::size_t>(1, max_bytes);
    return true;
  }

  // Sends, for each part, its head and then its bytes, then the tail, and last an empty optional
  // as the end mark. position_ moves only when a piece has arrived.
  asio::awaitable<http::BodyChunk> next() override {
    while (state_ && part_ < parts_.size()) {
      BodyPart& part = parts_[part_];
      if (!part.head.empty()) co_return std::optional<std::string>(std::exchange(part.head, {}));
      if (position_ < part.start + part.length) break;
      // The read-ahead does not cross parts, so no read is pending when the position jumps to the
      // next one.
      if (++part_ < parts_.size()) position_ = parts_[part_].start;
    }
    if (!state_ || part_ >= parts_.size()) {
      // The file is let go as soon as its last byte has been handed out, before the tail is sent.
      // Later calls come through here again, where finishing twice changes nothing.
      finish();
      if (!tail_.empty()) co_return std::optional<std::string>(std::exchange(tail_, {}));
      co_return std::optional<std::string>();
    }
    // Nothing is pending for the first piece, at the start of a part, or when a limit turned the
    // read-ahead off.
    if (!pending_.valid()) co_await start_read();
    const std::uint64_t piece = pending_length_;
    JoinResult<Result<Bytes>> joined = co_await pending_.join();
    pending_ = TaskHandle<Result<Bytes>>();
    // The outer error means the task itself failed, the inner one below that the read did.
    if (!joined) co_return fail_read(piece, joined.error().text);
    Result<Bytes>& bytes = *joined;
    if (!bytes) co_return fail_read(piece, bytes.error().diagnostic());
    if (bytes->empty()) {
      // Fewer bytes than announced: the connection must not look complete to the client.
      AppError short_body(ErrorKind::UnexpectedEof,
                          fmt::format("file stream {} ended at {} before {}", path(), position_, part_end()));
      finish();
      co_return http::BodyChunk(fail(std::move(short_body)));
    }
    // Advances by what arrived, so a short read is carried on by the next piece and leaves no gap.
    position_ += bytes->size();
    // The next piece starts loading before this one is returned, so it is read while the
    // connection sends. A range of 3000000 bytes goes out as 1048576, 1048576 and 902848 when
    // every read is full.
    if (!limit_ && position_ < part_end()) co_await start_read();
    co_return std::optional<std::string>(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }

 private:
  std::uint64_t part_end() const { return parts_[part_].start + parts_[part_].length; }

  asio::awaitable<void> start_read() {
    // A limit can only make a piece smaller, as kPieceBytes stays in the minimum.
    pending_length_ = std::min({part_end() - position_, kPieceBytes,
                                static_cast<std::uint64_t>(limit_.value_or(kPieceBytes))});
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // Spawned as its own task so that it runs without next() waiting for it. It holds a copy of
    // state_, and with it the handle.
    pending_ = spawn(ex, read_piece(state_, position_, pending_length_));
  }

  // Gives up this body's share only: a read still running holds its own, and the handle closes
  // after it.
  void finish() {
    pending_ = TaskHandle<Result<Bytes>>();
    state_.reset();
    local_.reset();
  }

  std::string path() const { return state_ ? state_->path : std::string(); }

  http::BodyChunk fail_read(std::uint64_t piece, const std::string& err) {
    const BodyPart& part = parts_[part_];
    // Logged before finish(), because the path and the priority come from state_. The error
    // returned to the connection is a general one; the detail stays in the log.
    QV_LOG_WARN(kTarget,
                "error reading file stream path={} range={}-{} chunk_offset={} chunk_len={} priority={} "
                "user_agent={} err={}",
                path(), part.start, part.start + part.length - 1, position_, piece,
                read_priority_name(state_->priority),
                user_agent_ ? fmt::format("Some(\"{}\")", *user_agent_) : std::string("None"), err);
    finish();
    return http::BodyChunk(fail(ErrorKind::Io, "file stream read failed"));
  }

  std::vector<BodyPart> parts_;
  std::string tail_;
  // Index of the part being sent; it equals parts_.size() once all are done.
  std::size_t part_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t length_ = 0;
  // Unset until limit_next is called, and while unset the read-ahead is on.
  std::optional<std::size_t> limit_;
  std::shared_ptr<StreamReadState> state_;
  TaskHandle<Result<Bytes>> pending_;
  // Length asked of the pending read, kept for the log line when it fails.
  std::uint64_t pending_length_ = 0;
  std::optional<std::string> user_agent_;
  LocalOpenFileHandle local_;
};

// A boundary no file byte sequence is likely to contain.
std::string multipart_boundary() {
  std::array<unsigned char, 12> raw{};
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out = "qv";
  // Twelve bytes give 24 hex digits, so with the prefix the boundary has 26 characters, none of
  // which needs quoting in the header.
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// The parts of a multipart/byteranges body and its closing line.
std::pair<std::vector<BodyPart>, std::string> multipart_layout(const StreamRange& range, std::uint64_t size,
                                                                std::string_view content_type,
                                                                std::string_view boundary) {
  std::vector<BodyPart> parts;
  for (const ByteSpan& span : range.parts) {
    // The leading line break ends the bytes of the part before. Span ends are inclusive: 0 to 99
    // of a 1000-byte file gives "bytes 0-99/1000" and a length of 100.
    parts.push_back(BodyPart{fmt::format("\r\n--{}\r\ncontent-type: {}\r\ncontent-range: bytes {}-{}/{}\r\n\r\n",
                                         boundary, content_type, span.start, span.end, size),
                             span.start, span.end - span.start + 1});
  }
  return {std::move(parts), fmt::format("\r\n--{}--\r\n", boundary)};
}

// Everything the answer needs from the request.
struct StreamRequest {
  std::string method;
  std::string url;
  std::string peer;
  http::Headers headers;
  std::optional<std::string> user_agent;
  // Absent and empty differ: an empty token is still looked up, and only an absent one may use the
  // tokenless rule.
  std::optional<std::string> token;
  std::optional<std::string> range_header;
  ReadPriority priority = ReadPriority::Normal;
  bool check_expire = false;
  bool lazy_read = false;
  // Leaves out the attachment header, so a browser may show the file instead of saving it.
  bool preview = false;
  std::string file_path;
  std::string file_name;

  void report(std::uint16_t status, std::optional<std::string> error) const {
    log_web_access(WebRoute::StreamFile, headers, method, url, peer, status, std::move(error), std::nullopt, token, user_agent);
  }
  bool head() const { return method == "HEAD"; }
};

http::Response plain(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = http::text_body(std::move(body));
  return r;
}

// Used for a plain answer and for every part of a multipart one, so both name the same type.
std::string file_content_type(const StreamRequest& req) {
  return stream_content_type(http::guess_mime_type(req.file_name));
}

// boundary: of a multipart answer, else empty.
void set_file_headers(http::Response& r, const StreamRequest& req, const StreamRange& range,
                      std::uint64_t size, std::string_view boundary = {}) {
  r.headers.set("content-type", boundary.empty() ? file_content_type(req)
                                                 : fmt::format("multipart/byteranges; boundary={}", boundary));
  r.headers.set("accept-ranges", "bytes");
  // The compression layer passes over answers that already carry a content-encoding. Without this
  // line it could encode the body, and the ranges and announced length would no longer match the
  // bytes.
  r.headers.set("content-encoding", "identity");
  if (!boundary.empty()) {
    // Each part carries its own content-range.
  } else if (range.ranged && range.satisfiable) {
    r.headers.set("content-range", fmt::format("bytes {}-{}/{}", range.start, range.end, size));
  } else if (range.ranged) {
    // An unsatisfiable range names only the size, so the client can ask again within it.
    r.headers.set("content-range", fmt::format("bytes */{}", size));
  }
  if (!req.preview && range.satisfiable) {
    r.headers.set("content-disposition",
                  fmt::format("attachment; filename=\"{}\"", percent_encode_name(req.file_name)));
  }
}

// Empty files and ranges outside the file: answered without reading, not reported.
std::optional<http::Response> answer_without_bytes(const StreamRequest& req, const StreamRange& range,
                                                   std::uint64_t size) {
  // nullopt tells the caller to go on, and from then on the size is above 0 and the range lies
  // inside the file.
  if (size != 0 && range.satisfiable) return std::nullopt;
  http::Response r;
  // An empty file answers 200 with no bytes, but 416 when a range was asked for.
  r.status = range.ranged ? 416 : 200;
  set_file_headers(r, req, range, size);
  r.body = std::make_shared<LengthOnlyBody>(0);
  return r;
}

// Opens the file, settles the range against its size, then either closes the handle here or gives
// it to the body. Every return after a successful open must do one of the two.
asio::awaitable<http::Response> streamed_answer(VirtualFs fs, const StreamRequest& req) {
  Requester who = own_process_caller("WebClient");
  log_fs_op(fs, "open_file", who, {req.file_path}, std::nullopt, false);
  // Only a starting value; each branch below replaces it.
  Result<std::pair<std::uint64_t, EntryHandle>> opened = fail(ErrorKind::NotFound, "not found");
  if (auto entry = co_await find_by_path(fs, req.file_path, false, req.check_expire); !entry) {
    opened = fail(entry.error());
  } else if (auto fh = co_await open_for_hash(who, fs, *entry, 0); !fh) {
    opened = fail(fh.error());
  } else {
    opened = std::pair<std::uint64_t, EntryHandle>{*fh, *entry};
  }
  if (!opened) {
    const AppError& e = opened.error();
    QV_LOG_ERROR(kTarget, "create entrystream {} error: {}", req.file_path, e.diagnostic());
    if (e.kind() == ErrorKind::NotFound) {
      req.report(404, "not found");
      co_return plain(404, "not found");
    }
    req.report(500, e.message());
    co_return plain(500, e.message());
  }
  const auto [fh, entry] = *opened;
  const std::uint64_t size = entry_size(*entry);
  const StreamRange range = resolve_stream_range(req.range_header, size);
  // No body owns the handle yet, so this way out closes it explicitly.
  if (auto early = answer_without_bytes(req, range, size)) {
    (void)co_await close_file(fs, fh, 0, false);
    co_return std::move(*early);
  }
  http::Response r;
  r.status = range.ranged ? 206 : 200;
  std::vector<BodyPart> parts;
  std::string tail;
  std::string boundary;
  // An empty list means one range, which also covers the whole file; several ranges fill the list.
  if (range.parts.empty()) {
    parts.push_back(BodyPart{{}, range.start, range.length});
  } else {
    boundary = multipart_boundary();
    std::tie(parts, tail) = multipart_layout(range, size, file_content_type(req), boundary);
  }
  set_file_headers(r, req, range, size, boundary);
  // HEAD also opens the file, so a failure gives the same status as for GET. No body takes the
  // handle, so it is closed here.
  if (req.head()) {
    (void)co_await close_file(fs, fh, 0, false);
    // The same sum as in FileStreamBody's constructor, so HEAD announces the length that GET would
    // send.
    std::uint64_t length = tail.size();
    for (const BodyPart& p : parts) length += p.head.size() + p.length;
    r.body = std::make_shared<LengthOnlyBody>(length);
  } else {
    // From here on the body owns the handle, and nothing below may close it.
    r.body = std::make_shared<FileStreamBody>(fs, req.file_path, std::move(parts), std::move(tail), fh,
                                              req.user_agent, req.priority, local_open_file(entry, fh));
  }
  // Reported when the headers are ready and before any byte is sent, so a later read error shows
  // only in the log.
  req.report(static_cast<std::uint16_t>(r.status), std::nullopt);
  co_return r;
}

// Reads the range into memory without opening a handle. Lookup errors other than a missing file,
// several ranges and sizes over the limit go to streamed_answer, which starts afresh and does its
// own reporting.
asio::awaitable<http::Response> one_shot_answer(VirtualFs fs, const StreamRequest& req) {
  auto entry = co_await find_by_path(fs, req.file_path, false, false);
  if (!entry) {
    if (entry.error().kind() == ErrorKind::NotFound) co_return http::Response::empty(404);
    QV_LOG_WARN(kTarget, "find_by_path failed for lazy_read {} error: {}, falling back to streaming",
                req.file_path, entry.error().diagnostic());
    co_return co_await streamed_answer(fs, req);
  }
  const std::uint64_t size = entry_size(**entry);
  const StreamRange range = resolve_stream_range(req.range_header, size);
  if (auto early = answer_without_bytes(req, range, size)) co_return std::move(*early);
  if (!range.parts.empty()) co_return co_await streamed_answer(fs, req);  // a multipart answer
  // Tested before the read, so a large range is not loaded only to be turned down.
  if (range.length > kOneShotLimit) {
    QV_LOG_WARN(kTarget, "lazy_read failed with TooLarge for {}, falling back to streaming", req.file_path);
    co_return co_await streamed_answer(fs, req);
  }
  // HEAD takes this read as well, so its status reflects whether the bytes can be had.
  auto bytes = co_await entry_lazy_read(*entry, range.start, range.length);
  if (!bytes) {
    const AppError& e = bytes.error();
    if (e.kind() == ErrorKind::NotFound) {
      req.report(404, "not found");
      co_return http::Response::empty(404);
    }
    // The entry may refuse a length that passed the limit above; streaming reads it in pieces
    // instead.
    if (e.kind() == ErrorKind::TooLarge) {
      QV_LOG_WARN(kTarget, "lazy_read failed with TooLarge for {}, falling back to streaming", req.file_path);
      co_return co_await streamed_answer(fs, req);
    }
    QV_LOG_ERROR(kTarget, "lazy_read {} error: {}", req.file_path, e.diagnostic());
    req.report(500, e.message());
    co_return plain(500, e.message());
  }
  http::Response r;
  r.status = range.ranged ? 206 : 200;
  set_file_headers(r, req, range, size);
  if (req.head()) {
    r.body = std::make_shared<LengthOnlyBody>(range.length);
  } else {
    r.body = http::text_body(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  req.report(static_cast<std::uint16_t>(r.status), std::nullopt);
  co_return r;
}

std::string strip_leading_slashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

std::string last_name(std::string_view path) {
  // A backslash counts as a separator too. A path without either is returned whole, and one that
  // ends in a separator gives an empty name.
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string_view read_priority_name(ReadPriority priority) {
  switch (priority) {
    case ReadPriority::Low:
      return "Low";
    case ReadPriority::High:
      return "High";
    case ReadPriority::Normal:
      break;
  }
  // Reached by Normal and by any value outside the enum.
  return "Normal";
}

// Letter case and outer blanks do not matter, so " HIGH " gives High. Anything unknown is Normal
// and not an error.
ReadPriority parse_read_priority(std::optional<std::string_view> header) {
  if (!header || !visible_ascii_or_tab(*header)) return ReadPriority::Normal;
  const std::string v = ascii_lower(trim_blanks(*header));
  if (v == "low") return ReadPriority::Low;
  if (v == "high") return ReadPriority::High;
  return ReadPriority::Normal;
}

bool preview_switch(std::string_view segment) {
  // Only the start counts, so "true-x" switches it on while "TRUE" does not, unlike query_switch.
  return segment.size() >= 4 && (segment.starts_with("true") || segment.starts_with("True"));
}

// The whole value must match in any letter case: "TRUE" is on, "1" is off.
bool query_switch(std::string_view value) { return ascii_lower(value) == "true"; }

// With size 1000, "bytes=0-99,50-199,500-" gives the spans 0-99, 50-199 and 500-999. The first two
// merge to 0-199, so the result has two parts and a length of 200 + 500 = 700.
StreamRange resolve_stream_range(std::optional<std::string_view> range_header, std::uint64_t size) {
  StreamRange r;
  std::vector<ByteSpan> spans;  // the servable items, as asked
  if (range_header && range_header->starts_with("bytes=")) {
    std::string_view rest = range_header->substr(6);
    while (true) {
      const std::size_t comma = rest.find(',');
      // On the last item comma is npos, and substr then takes all that is left.
      const std::string_view item = trim_blanks(rest.substr(0, comma));
      const std::size_t dash = item.find('-');
      if (dash != std::string_view::npos) {
        const std::string_view a = item.substr(0, dash);
        const std::string_view b = item.substr(dash + 1);
        const std::optional<std::uint64_t> s = a.empty() ? std::nullopt : parse_u64(a, false);
        const std::optional<std::uint64_t> e = b.empty() ? std::nullopt : parse_u64(b, false);
        // A bad item is skipped by itself and the others still count.
        const bool malformed = (!a.empty() && !s) || (!b.empty() && !e);
        std::optional<std::pair<std::uint64_t, std::uint64_t>> item_range;
        // Past this test at least one side is given and each given side has parsed, so the
        // dereferences below hold values.
        if (!malformed && !(a.empty() && b.empty())) {
          if (a.empty()) {
            // Suffix: the last n bytes.
            if (*e <= size) item_range = std::pair{size - *e, kOpenEnd};
          } else {
            item_range = std::pair{*s, e.value_or(kOpenEnd)};
          }
        }
        if (item_range) {
          // Set by any well-formed item, even one outside the file. That separates a header with
          // only malformed items (the whole file, 200) from one that asks for nothing servable
          // (416).
          r.ranged = true;
          const auto [start, end] = *item_range;
          // Drops items that start past the end or run backwards. A suffix of 0 starts at size and
          // is dropped here too.
          if (start < size && (end == kOpenEnd || start <= end)) {
            spans.push_back(ByteSpan{start, std::min(end, size - 1)});
          }
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Must come before the code below, where size - 1 would wrap for an empty file.
  if (size == 0) {
    r.start = 0;
    r.end = 0;
    r.satisfiable = !r.ranged;
    return r;
  }
  auto whole = [&] {
    // Clearing ranged makes the caller answer 200 without a content-range, as if no range had been
    // sent.
    r.ranged = false;
    r.start = 0;
    r.end = size - 1;
    r.length = size;
    return r;
  };
  if (!r.ranged) return whole();
  if (spans.empty()) {
    r.satisfiable = false;
    return r;
  }
  // Overlapping or touching items would send bytes twice (or cost a part each): merged.
  std::vector<ByteSpan> sorted = spans;
  std::sort(sorted.begin(), sorted.end(), [](const ByteSpan& x, const ByteSpan& y) { return x.start < y.start; });
  std::vector<ByteSpan> merged;
  for (const ByteSpan& span : sorted) {
    // The + 1 joins touching spans: 0-99 and 100-199 become 0-199. Ends are at most size - 1, so
    // it cannot overflow.
    if (!merged.empty() && span.start <= merged.back().end + 1) {
      // The maximum matters when a span lies inside the one before: 0-499 followed by 100-199 must
      // stay 0-499.
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  // The sorted list is used only when something merged. Otherwise the client's order is kept, so
  // "500-599,0-99" is answered in that order.
  if (merged.size() != spans.size()) spans = std::move(merged);
  // Counted after merging, so many overlapping items can still pass as a few parts.
  if (spans.size() > MAX_RANGE_PARTS) return whole();
  r.start = spans.front().start;
  r.end = spans.front().end;
  // A single span leaves parts empty, which callers read as a plain, non-multipart range.
  if (spans.size() == 1) {
    r.length = r.end - r.start + 1;
    return r;
  }
  r.length = 0;
  for (const ByteSpan& span : spans) r.length += span.end - span.start + 1;
  r.parts = std::move(spans);
  return r;
}

// Matches one closed range of exactly kXunleiHashLength bytes: "bytes=0-20479" gives {0, 20479}.
// An open end or a list fails, as the text after the dash must be one number.
std::optional<std::pair<std::uint64_t, std::uint64_t>> xunlei_hash_request(std::string_view range_header) {
  if (!visible_ascii_or_tab(range_header) || !range_header.starts_with("bytes=")) return std::nullopt;
  const std::string_view rest = range_header.substr(6);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto s = parse_u64(rest.substr(0, dash), true);
  const auto e = parse_u64(rest.substr(dash + 1), true);
  if (!s || !e) return std::nullopt;
  // A backward range counts as length 1 and so cannot match. The full 64-bit span is capped,
  // because adding 1 would wrap it to 0.
  const std::uint64_t length = *e < *s ? 1 : (*e - *s == kOpenEnd ? kOpenEnd : *e - *s + 1);
  if (length != kXunleiHashLength) return std::nullopt;
  return std::pair{*s, *e};
}

// The returned body takes over fh and closes it, so the caller must not. The range is used as
// given: an empty read before its end makes the stream fail.
std::shared_ptr<http::BodySource> file_range_body(VirtualFs fs, std::string path, const EntryHandle& entry,
                                                  std::uint64_t fh, std::uint64_t start, std::uint64_t length,
                                                  ReadPriority priority) {
  std::vector<BodyPart> parts{BodyPart{{}, start, length}};
  return std::make_shared<FileStreamBody>(std::move(fs), std::move(path), std::move(parts), std::string(), fh,
                                          std::nullopt, priority, local_open_file(entry, fh));
}

FileHandleCloser::FileHandleCloser(VirtualFs fs, std::uint64_t fh) : fs_(std::move(fs)), fh_(fh) {
  // The executor is remembered now, because the destructor may run on a thread that has no current
  // runtime.
  if (Runtime* rt = Runtime::current()) ex_ = asio::any_io_executor(rt->get_executor());
}

FileHandleCloser::~FileHandleCloser() {
  if (!fh_) return;
  // Built without a runtime: the fallback looks for one again at this moment.
  if (!ex_) {
    close_file_in_background(fs_, fh_);
    return;
  }
  const std::uint64_t fh = *fh_;
  fh_.reset();
  VirtualFs fs = fs_;
  // fs and fh are passed as parameters and not captured. A coroutine keeps its parameters in its
  // frame, while captures would die with the temporary lambda before the close has run.
  spawn(*ex_, [](VirtualFs fs, std::uint64_t fh) -> asio::awaitable<void> {
    (void)co_await close_file(fs, fh, 0, false);
  }(std::move(fs), fh));
}

void close_file_in_background(VirtualFs fs, std::optional<std::uint64_t>& fh) {
  Runtime* rt = Runtime::current();
  // Without a runtime the handle is left in fh, still open. Otherwise fh is cleared before the
  // spawn, so a second call does nothing.
  if (rt == nullptr || !fh) return;
  const std::uint64_t taken = *fh;
  fh.reset();
  spawn(*rt, [](VirtualFs fs, std::uint64_t fh) -> asio::awaitable<void> {
    (void)co_await close_file(fs, fh, 0, false);
  }(std::move(fs), taken));
}

// The order matters: the token is checked before the path is looked at, so a refused caller learns
// nothing about which files exist. The token's info then decides the root, and only after that are
// playlist, range and read mode settled.
asio::awaitable<http::Response> stream_file(http::Request& request) {
  StreamRequest req;
  req.method = request.method;
  req.peer = request.peer;
  req.headers = request.headers;
  const std::string scheme(request.param("scheme").value_or(""));
  const std::string host(request.param("host").value_or(""));
  const std::string preview(request.param("preview").value_or(""));
  const std::string path(request.param("path").value_or(""));
  // The query is left out, so a token passed there does not appear in the logged address.
  req.url = fmt::format("{}://{}{}", scheme, host, request.path);
  if (auto ua = request.headers.get("user-agent")) req.user_agent = std::string(*ua);
  if (auto range = request.headers.get("range")) req.range_header = std::string(*range);
  std::map<std::string, std::string> query;
  if (auto parsed = http::parse_query(request.query)) {
    // A repeated name keeps its last value. A query that does not parse leaves the map empty, and
    // the request then counts as having no token.
    for (auto& [k, v] : *parsed) query[k] = v;
  }
  auto query_value = [&](const char* name) -> std::optional<std::string> {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };
  req.token = query_value("token");
  const std::string range_text =
      req.range_header && visible_ascii_or_tab(*req.range_header) ? *req.range_header : "-";
  QV_LOG_DEBUG(kTarget, "stream_file request method={} url={} client={} token_present={} range={} user_agent={}",
               req.method, req.url, req.peer, req.token ? "true" : "false", range_text,
               req.user_agent.value_or("-"));

  std::optional<WebTokenInfo> info;
  if (req.token) {
    info = lookup_web_token(*req.token);
    if (info->kind == WebTokenKind::Invalid) {
      req.report(401, "invalid token");
      co_return plain(401, "invalid token");
    }
    // A valid token may still lack the right to read, hence 403 here and 401 above.
    if (!info->full_access() && !info->allow_read) {
      req.report(403, "download not allowed");
      co_return plain(403, "download not allowed");
    }
  } else if (!is_loopback_peer(req.peer) || !tokenless_streaming()) {
    // Without a token only a service that explicitly allows it serves, and only to this machine.
    req.report(401, "invalid token");
    co_return plain(401, "invalid token");
  }
  req.priority = parse_read_priority(request.headers.get("x-qv-priority"));

  if (path.find('\0') != std::string::npos) {
    // No file name holds a NUL; the layers below would take the path as cut there.
    req.report(400, "invalid path");
    co_return plain(400, "invalid path");
  }

  VirtualFs* fs = process_vfs();
  if (fs == nullptr) co_return plain(503, "the file system is not ready");

  // An Api token sees paths below its own root_dir; every other caller starts at "/".
  auto place = [&](std::string_view p) {
    if (info && info->kind == WebTokenKind::Api) return path_in_root(info->root_dir, p);
    return path_in_root("/", strip_leading_slashes(p));
  };

  // Comes after the token check, so playlists follow the same access rules as files. Cutting the
  // suffix leaves the folder to list.
  if (path.size() >= kPlaylistSuffix.size() && path.ends_with(kPlaylistSuffix)) {
    PlaylistRequest pl;
    pl.folder_path = place(std::string_view(path).substr(0, path.size() - kPlaylistSuffix.size()));
    pl.scheme = scheme;
    pl.host = host;
    pl.preview = preview;
    pl.token = req.token;
    pl.token_info = info;
    pl.head = req.head();
    PlaylistAnswer answer = co_await answer_playlist(*fs, std::move(pl));
    req.report(static_cast<std::uint16_t>(answer.response.status), answer.error);
    co_return std::move(answer.response);
  }

  req.check_expire = query_switch(query_value("check_expire").value_or(""));
  req.lazy_read = query_switch(query_value("lazy_read").value_or(""));
  const bool from_xunlei = query_switch(query_value("from_xunlei").value_or(""));
  // A hash request needs just one small range, so it is read in one go without opening a streaming
  // handle.
  if (from_xunlei && !req.lazy_read && req.range_header) {
    if (auto hash = xunlei_hash_request(*req.range_header)) {
      req.lazy_read = true;
      QV_LOG_DEBUG(kTarget, "xunlei hash request detected, switching to lazy_read for request {}-{} len {}",
                   hash->first, hash->second, kXunleiHashLength);
    }
  }
  req.preview = preview_switch(preview);
  req.file_path = place(path);
  req.file_name = last_name(req.file_path);

  if (from_xunlei) {
    // If the file is not found, the comparison is skipped and the answer functions below report
    // the failure.
    if (auto entry = co_await find_by_path(*fs, req.file_path, false, false)) {
      CloudStorageApiHandle api = entry_api(**entry);
      const std::string expected_name = api ? api->api_name() : std::string();
      // Stays empty when there is no api or no named membership; a missing query parameter also
      // counts as empty in the comparison.
      std::string expected_membership;
      if (api) {
        if (auto members = co_await api->get_cloud_memberships()) {
          for (const CloudMembershipInfo& m : *members) {
            // The first membership with a name decides, so the order in which the provider lists
            // them matters.
            if (!m.name.empty()) {
              expected_membership = m.name;
              break;
            }
          }
        }
      }
      const std::string given_name = query_value("cloudname").value_or("");
      const std::string given_membership = query_value("membership").value_or("");
      if (given_name != expected_name || given_membership != expected_membership) {
        req.report(403, fmt::format("xunlei cloudname/membership mismatch: provided=({}, {}), expected=({}, {})",
                                    given_name, given_membership, expected_name, expected_membership));
        co_return plain(403, "xunlei cloudname/membership mismatch");
      }
    }
  }

  if (req.lazy_read) co_return co_await one_shot_answer(*fs, req);
  co_return co_await streamed_answer(*fs, req);
}

void install_file_stream_route() {
  install_token_store_lookup();
  // Registers a function that hands out the handler, so the web server obtains one through the
  // provider and need not name stream_file itself.
  set_file_stream_route_provider([] { return http::Handler(&stream_file); });
}

}  // namespace qv
