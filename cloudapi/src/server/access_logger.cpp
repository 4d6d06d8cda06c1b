/*
 * Turns finished requests into one-line log entries and writes them to daily files. A route filter
 * decides whether a request is logged and builds its entry, which goes through an unbounded
 * channel to a single writer task; that task collects entries into batches and hands each batch to
 * a worker, keeping file access off the event loop. WebDAV has its own file and the other modules
 * share one. Each file remembers its last entry, so a run of equal entries shrinks to the first
 * line and one summary line that is rewritten in place.
 */
#include "server/access_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "core/rolling_file_appender.h"
#include "core/sync.h"
#include "core/text.h"
#include "server/web_helpers.h"
#include "server/web_tokens.h"

namespace qv {

namespace {

constexpr std::string_view kTarget = "cloudapi::access_logger";
// Bounds how many entries one blocking job handles before the writer goes back to the channel.
constexpr std::size_t kBatchLimit = 256;

// Control characters would break the one-line-per-entry form (or forge lines); each becomes a
// space.
std::string without_controls(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of 0x80 and above must compare as large values, so that multi-byte UTF-8 text passes
    // through unchanged even where char is signed.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

// Double quotes escaped with a backslash, control characters as spaces.
std::string quoted_value(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return without_controls(out);
}

std::string timestamp(const AccessLogEntry& e) {
  return format_log_timestamp(e.time, e.utc_offset_seconds);
}

// "%H:%M:%S%.3f" of the entry's time.
std::string time_of_day(const AccessLogEntry& e) { return timestamp(e).substr(11); }

std::string date_text(std::chrono::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// Parts 5 to 8 of a line: the optional fields.
void append_optional_parts(std::string& out, const AccessLogEntry& e) {
  if (e.username) out += fmt::format(" username=\"{}\"", quoted_value(*e.username));
  if (e.token) out += fmt::format(" token=\"{}\"", quoted_value(*e.token));
  if (e.user_agent) out += fmt::format(" user_agent=\"{}\"", quoted_value(*e.user_agent));
  if (e.error) out += fmt::format(" error=\"{}\"", quoted_value(*e.error));
}

// Goes on after partial writes and interrupted calls. On false errno holds the cause, and part of
// the data may already be in the file.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string errno_text(int err) { return std::system_category().message(err); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

std::string_view access_log_module_name(AccessLogModule module) {
  switch (module) {
    case AccessLogModule::Grpc:
      return "grpc";
    case AccessLogModule::Webdav:
      return "webdav";
    case AccessLogModule::StreamFile:
      return "stream_file";
    case AccessLogModule::Static:
      return "static";
  }
  // Reached only by a value outside the enumerators.
  return "static";
}

void stamp_access_log_entry_now(AccessLogEntry& entry) {
  entry.time = std::chrono::system_clock::now();
  entry.utc_offset_seconds = local_utc_offset_seconds();
}

// Prepares a URL for logging by dropping the fragment and the login part and masking parameter
// values. "/a?token=abc&x=&flag#top" becomes "/a?token=***&x=&flag": names stay, an empty value
// stays visibly empty, and a parameter without "=" is copied as it is.
std::string access_log_url(std::string_view url) {
  std::string_view rest = url;
  // The fragment goes first, so a "?" inside it is not taken for the start of a query; the query
  // is cut off next, so a "://" inside a value is not taken for the scheme.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  bool has_query = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  std::string out;
  // user:password@ of an absolute URL.
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    const std::size_t host_start = scheme + 3;
    std::size_t host_end = rest.find('/', host_start);
    if (host_end == std::string_view::npos) host_end = rest.size();
    const std::string_view authority = rest.substr(host_start, host_end - host_start);
    out.append(rest.substr(0, host_start));
    // Searches from the right because a password may itself contain an "@"; the host begins after
    // the last one.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(authority.substr(at + 1));
    } else {
      out.append(authority);
    }
    out.append(rest.substr(host_end));
  } else {
    out.append(rest);
  }
  if (has_query) {
    out.push_back('?');
    bool first = true;
    while (true) {
      // When no "&" is left, npos makes the substr below take the whole remainder, and the loop
      // ends after that parameter.
      const std::size_t amp = query.find('&');
      std::string_view param = query.substr(0, amp);
      if (!first) out.push_back('&');
      first = false;
      if (auto eq = param.find('='); eq != std::string_view::npos) {
        out.append(param.substr(0, eq));
        out.append(eq + 1 < param.size() ? "=***" : "=");
      } else {
        out.append(param);
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return out;
}

std::string access_log_line(const AccessLogEntry& e) {
  std::string out = fmt::format("[{}] module={} method={} url=\"{}\" client={}:{} status={}",
                                timestamp(e), access_log_module_name(e.module),
                                without_controls(e.method), quoted_value(access_log_url(e.url)),
                                without_controls(e.client_host), e.client_port, e.status);
  append_optional_parts(out, e);
  out.push_back('\n');
  return out;
}

// Identifies an entry for the detection of repeats. Time and client port are left out, since both
// usually differ between otherwise equal requests. A field added to the log line belongs here too
// if a change in it should start a new line.
std::string access_log_line_key(const AccessLogEntry& e) {
  std::string out = fmt::format("module={} method={} url=\"{}\" client={} status={}",
                                access_log_module_name(e.module), without_controls(e.method),
                                quoted_value(access_log_url(e.url)),
                                without_controls(e.client_host), e.status);
  append_optional_parts(out, e);
  return out;
}

std::string access_log_file_name(AccessLogModule module, std::string_view date) {
  return fmt::format("{}{}.log", module == AccessLogModule::Webdav ? "webdav-" : "api_token-", date);
}

// Keeps the newest ACCESS_LOG_FILES_KEPT files of each of the two groups, judged by modification
// time and not by the date in the name. File errors are passed over: a file whose time can't be
// read is left alone, and a failed removal doesn't stop the others.
void prune_access_logs(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || ec) return;
  using Item = std::pair<fs::path, fs::file_time_type>;
  std::vector<Item> webdav;
  std::vector<Item> other;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names that are not valid UTF-8 can't be ours, as the names built above are plain ASCII
    // prefixes with a date.
    if (!is_valid_utf8(name)) continue;
    std::error_code tec;
    const fs::file_time_type t = fs::last_write_time(it->path(), tec);
    if (tec) continue;
    if (name.size() >= 7 && starts_with(name, "webdav-") && ends_with(name, ".log")) {
      webdav.emplace_back(it->path(), t);
    } else if (name.size() >= 10 && starts_with(name, "api_token-") && ends_with(name, ".log")) {
      other.emplace_back(it->path(), t);
    }
  }
  for (std::vector<Item>* list : {&webdav, &other}) {
    // Also guards the loop below, which starts at the first index past the files to keep.
    if (list->size() <= ACCESS_LOG_FILES_KEPT) continue;
    std::sort(list->begin(), list->end(),
              [](const Item& a, const Item& b) { return a.second > b.second; });
    for (std::size_t i = ACCESS_LOG_FILES_KEPT; i < list->size(); ++i) {
      std::error_code rec;
      fs::remove((*list)[i].first, rec);
    }
  }
}

// ---- writer's files ----------------------------------------------------------------------------

AccessLogFiles::AccessLogFiles(std::filesystem::path folder, AccessLogDateSource today)
    : folder_(std::move(folder)), today_(std::move(today)) {}

AccessLogFiles::~AccessLogFiles() {
  reset(webdav_);
  reset(other_);
}

// Forgets the last key along with the descriptor, so the first entry in the next file is written
// in full and not counted as a repeat of a line in the old one.
void AccessLogFiles::reset(FileState& state) {
  if (state.fd >= 0) ::close(state.fd);
  state = FileState{};
}

bool AccessLogFiles::open(FileState& state, AccessLogModule module) {
  if (state.fd >= 0) return true;
  if (!create_dirs(folder_, 0700)) return false;
  const std::filesystem::path path = folder_ / access_log_file_name(module, current_date_);
  // Opened without O_APPEND, because in that mode each write would go to the end and the summary
  // line could not be overwritten. The seek to the end below takes its place, so an existing file
  // of the same day is continued. Only the owner may read or write the file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  (void)::lseek(fd, 0, SEEK_END);
  state.fd = fd;
  return true;
}

// Must not run on two threads at once, as it changes the file states without a lock; the writer
// task ensures this by awaiting each batch.
void AccessLogFiles::handle(const AccessLogEntry& entry) {
  // The day comes from the clock at writing time, not from the entry, so an entry stamped just
  // before midnight can land in the next day's file.
  const std::string date = date_text(today_());
  if (date != current_date_) {
    reset(webdav_);
    reset(other_);
    current_date_ = date;
    // Runs before the new day's file is opened, so a group can hold one file more than the limit
    // once that file is created.
    prune_access_logs(folder_);
  }
  FileState& state = entry.module == AccessLogModule::Webdav ? webdav_ : other_;
  if (!open(state, entry.module)) return;

  std::string key = access_log_line_key(entry);
  // Only neighbouring entries of the same file are compared: A, A, B, A gives A, a summary, B and
  // A again.
  if (state.last_key && *state.last_key == key) {
    write_repeat(state, entry);
    return;
  }
  state.last_key = std::move(key);
  state.repeat_count = 0;
  state.summary_offset.reset();
  state.first_repeat_time.reset();
  if (!write_all(state.fd, access_log_line(entry))) {
    QV_LOG_ERROR(kTarget, "Failed to write to access log: {}", errno_text(errno));
  }
}

// The first repeat appends a summary line and remembers where it starts; each later one goes back
// to that place and overwrites it. Three equal entries therefore leave the original line and a
// single summary saying 2 times, with the times of the first and the last repeat.
void AccessLogFiles::write_repeat(FileState& state, const AccessLogEntry& entry) {
  ++state.repeat_count;
  if (state.repeat_count == 1) {
    state.first_repeat_time = time_of_day(entry);
    const std::string summary =
        fmt::format("[{}] \u2191 Above log repeated 1 time (last: {})\n", timestamp(entry),
                    time_of_day(entry));
    // Has to be read before the write moves the position past the summary.
    const off_t pos = ::lseek(state.fd, 0, SEEK_CUR);
    if (pos >= 0) state.summary_offset = static_cast<std::uint64_t>(pos);
    if (!write_all(state.fd, summary)) {
      QV_LOG_ERROR(kTarget, "Failed to write duplicate line: {}", errno_text(errno));
    }
    return;
  }
  // Without a known start the summary can't be replaced; the repeat is counted but nothing is
  // written.
  if (!state.summary_offset || !state.first_repeat_time) return;
  const std::string summary =
      fmt::format("[{}] \u2191 Above log repeated {} times (first: {}, last: {})\n",
                  timestamp(entry), state.repeat_count, *state.first_repeat_time,
                  time_of_day(entry));
  if (::lseek(state.fd, static_cast<off_t>(*state.summary_offset), SEEK_SET) < 0) {
    QV_LOG_ERROR(kTarget, "Failed to seek: {}", errno_text(errno));
    return;
  }
  if (!write_all(state.fd, summary)) {
    QV_LOG_ERROR(kTarget, "Failed to update duplicate line: {}", errno_text(errno));
  }
  // The write leaves the position at the end of the new summary. Cutting the file there removes
  // leftovers of a longer previous text, and the next entry continues from the same place.
  const off_t end = ::lseek(state.fd, 0, SEEK_CUR);
  if (end >= 0 && ::ftruncate(state.fd, end) != 0) {
    QV_LOG_ERROR(kTarget, "Failed to truncate file: {}", errno_text(errno));
  }
}

// ---- writer task and logger --------------------------------------------------------------------

boost::asio::awaitable<void> access_log_writer(Receiver<AccessLogEntry> receiver,
                                               std::filesystem::path folder,
                                               AccessLogDateSource today) {
  // Shared with each job, as is the batch, so both stay alive for a running job even if the
  // coroutine is destroyed in the meantime.
  auto files = std::make_shared<AccessLogFiles>(std::move(folder), std::move(today));
  for (;;) {
    std::optional<AccessLogEntry> first = co_await receiver.receive();
    // No value means that the channel has closed, which ends the task.
    if (!first) break;
    auto batch = std::make_shared<std::vector<AccessLogEntry>>();
    batch->push_back(std::move(*first));
    // Takes only what is already queued, so a lone entry is written at once and a burst shares one
    // job.
    while (batch->size() < kBatchLimit) {
      std::optional<AccessLogEntry> more = receiver.try_receive();
      if (!more) break;
      batch->push_back(std::move(*more));
    }
    // Named before the co_await: GCC 12 mishandles init-captures inside co_await expressions.
    auto job = [files, batch] {
      for (const AccessLogEntry& e : *batch) files->handle(e);
    };
    try {
      // Awaiting the job before receiving more keeps the entries in order and lets only one job
      // touch the files at a time.
      co_await spawn_blocking(job);
    } catch (const std::exception& e) {
      // An exception costs the rest of its batch, but the task goes on with the next one.
      QV_LOG_ERROR(kTarget, "access log writer: {}", e.what());
    }
  }
}

// False means that the channel did not take the entry; the call never waits for the writer.
bool AccessLogger::send(AccessLogEntry entry) const {
  return sender.try_send(std::move(entry)) == SendStatus::Sent;
}

AccessLogger start_access_logger(std::filesystem::path folder, const boost::asio::any_io_executor& ex,
                                 AccessLogDateSource today, TaskHandle<void>* writer) {
  auto [tx, rx] = make_unbounded_channel<AccessLogEntry>();
  // The folder is copied here because the returned logger still needs it.
  TaskHandle<void> task = spawn(ex, access_log_writer(std::move(rx), folder, std::move(today)));
  if (writer != nullptr) *writer = std::move(task);
  return AccessLogger{std::move(folder), std::move(tx)};
}

// The static is set up once, on first use, even if several threads arrive together. The runtime
// current at that first call carries the writer from then on; without one, a separate runtime is
// created.
const AccessLogger& ACCESS_LOGGER() {
  static const AccessLogger logger = [] {
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) {
      // Lives until the process ends, like the logger.
      static Runtime* own = create_runtime("qv-access-log", 1).release();
      runtime = own;
    }
    return start_access_logger(data_dir() / "log",
                               boost::asio::any_io_executor(runtime->get_executor()),
                               RollingClock::system().today);
  }();
  return logger;
}

void send_access_log_entry(AccessLogEntry entry) { (void)ACCESS_LOGGER().send(std::move(entry)); }

// ---- the web routes' filter ----------------------------------------------------------------

namespace {

Guarded<std::function<bool()>>& dav_log_switch() {
  static Guarded<std::function<bool()>> s;
  return s;
}

}  // namespace

void set_dav_access_log_switch(std::function<bool()> enabled) { dav_log_switch().set(std::move(enabled)); }

// Decides in two steps. The route gives the module and drops log downloads as well as static
// requests with a status below 400, so a 404 goes on and a 200 does not. The module's own switch
// is checked next: gRPC and file streaming need a known API token with the matching log flag,
// WebDAV asks the installed function. Returns nullopt when nothing is to be logged.
std::optional<AccessLogEntry> web_access_entry(WebRoute route, const http::Headers& headers,
                                               std::string_view method, std::string_view url,
                                               std::string_view peer, std::uint16_t status,
                                               std::optional<std::string> error,
                                               std::optional<std::string> username,
                                               std::optional<std::string> token,
                                               std::optional<std::string> user_agent) {
  AccessLogModule module = AccessLogModule::Static;
  switch (route) {
    case WebRoute::Grpc:
      module = AccessLogModule::Grpc;
      break;
    case WebRoute::Webdav:
      module = AccessLogModule::Webdav;
      break;
    case WebRoute::StreamFile:
      module = AccessLogModule::StreamFile;
      break;
    case WebRoute::Static:
      if (status < 400) return std::nullopt;
      break;
    case WebRoute::LogDownload:
      return std::nullopt;
  }

  std::optional<WebTokenInfo> info;
  if (token) info = lookup_web_token(*token);
  switch (module) {
    case AccessLogModule::Grpc:
      if (!info || info->kind != WebTokenKind::Api || !info->grpc_log) return std::nullopt;
      break;
    case AccessLogModule::Webdav: {
      const std::function<bool()> enabled = dav_log_switch().get();
      // As long as no function has been installed, WebDAV requests are not logged.
      if (!enabled || !enabled()) return std::nullopt;
      break;
    }
    case AccessLogModule::StreamFile:
      if (!info || info->kind != WebTokenKind::Api || !info->stream_file_log) return std::nullopt;
      break;
    case AccessLogModule::Static:
      break;
  }

  AccessLogEntry e;
  const HostPort client = client_address(headers, peer);
  e.method = std::string(method);
  e.url = std::string(url);
  e.client_host = client.host;
  e.client_port = client.port;
  e.status = status;
  e.error = std::move(error);
  e.username = std::move(username);
  // The entry gets the token's label in place of the token itself; an unknown token leaves the
  // field unset.
  if (info) e.token = info->label;
  e.user_agent = std::move(user_agent);
  e.module = module;
  // The time is that of building the entry, so a wait in the channel does not shift it.
  stamp_access_log_entry_now(e);
  return e;
}

void log_web_access(WebRoute route, const http::Headers& headers, std::string_view method,
                    std::string_view url, std::string_view peer, std::uint16_t status,
                    std::optional<std::string> error, std::optional<std::string> username,
                    std::optional<std::string> token, std::optional<std::string> user_agent) {
  std::optional<AccessLogEntry> e =
      web_access_entry(route, headers, method, url, peer, status, std::move(error), std::move(username),
                       std::move(token), std::move(user_agent));
  if (e) (void)ACCESS_LOGGER().send(std::move(*e));
}

}  // namespace qv
