// The access log: request handlers put one AccessLogEntry per logged request into an unbounded
// queue; one writer task turns them into two daily files in the log folder ("webdav-DATE.log" for
// WebDAV, "api_token-DATE.log" for the rest). The file work runs on the blocking pool, so neither
// the handlers nor the runtime's workers wait for the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/channels.h"
#include "core/runtime.h"
#include "server/http.h"

namespace qv {

enum class AccessLogModule : std::uint8_t { Grpc = 0, Webdav = 1, StreamFile = 2, Static = 3 };

// "grpc", "webdav", "stream_file", "static".
std::string_view access_log_module_name(AccessLogModule module);

// One request for the access log.
struct AccessLogEntry {
  std::string method;
  std::string url;  // as the sender gives it; query values are masked in the file
  std::string client_host;
  std::optional<std::string> error;
  std::optional<std::string> username;
  std::optional<std::string> token;  // the caller label of the token, never the token itself
  std::optional<std::string> user_agent;
  std::chrono::system_clock::time_point time{};
  int utc_offset_seconds = 0;  // of the local time at `time`
  std::uint16_t client_port = 0;
  std::uint16_t status = 0;
  AccessLogModule module = AccessLogModule::Static;
};

// The local date and time now with its offset, as entries carry it.
void stamp_access_log_entry_now(AccessLogEntry& entry);

// The url as written to the file: user information of an absolute URL dropped, every query
// value replaced by "***" (signatures, tokens and keys travel there), the fragment dropped.
std::string access_log_url(std::string_view url);

// The entry's line, line feed included.
std::string access_log_line(const AccessLogEntry& entry);
// What decides whether two entries repeat each other: the line without time and client port.
std::string access_log_line_key(const AccessLogEntry& entry);

// "webdav-2025-03-05.log" for WebDAV, "api_token-2025-03-05.log" for the other modules.
std::string access_log_file_name(AccessLogModule module, std::string_view date);

inline constexpr std::size_t ACCESS_LOG_FILES_KEPT = 10;

// Keeps the 10 newest files (by last-write time) of each kind in the folder; other names stay.
void prune_access_logs(const std::filesystem::path& folder);

// The local calendar date now.
using AccessLogDateSource = std::function<std::chrono::year_month_day()>;

// The writer's file work, one entry at a time, on the calling thread (blocking). The writer task
// drives one of these on the blocking pool; tests drive it directly.
class AccessLogFiles {
 public:
  AccessLogFiles(std::filesystem::path folder, AccessLogDateSource today);
  ~AccessLogFiles();
  AccessLogFiles(const AccessLogFiles&) = delete;
  AccessLogFiles& operator=(const AccessLogFiles&) = delete;

  void handle(const AccessLogEntry& entry);

 private:
  struct FileState {
    int fd = -1;
    std::optional<std::string> last_key;
    std::uint64_t repeat_count = 0;
    std::optional<std::uint64_t> summary_offset;
    std::optional<std::string> first_repeat_time;  // "%H:%M:%S%.3f"
  };
  void reset(FileState& state);
  bool open(FileState& state, AccessLogModule module);
  void write_repeat(FileState& state, const AccessLogEntry& entry);

  std::filesystem::path folder_;
  AccessLogDateSource today_;
  std::string current_date_;
  FileState webdav_;
  FileState other_;
};

// The writer task: takes entries until every sender is gone and the queue is empty.
boost::asio::awaitable<void> access_log_writer(Receiver<AccessLogEntry> receiver,
                                               std::filesystem::path folder,
                                               AccessLogDateSource today);

struct AccessLogger {
  std::filesystem::path directory;  // data directory / "log"
  Sender<AccessLogEntry> sender;

  // Queues the entry without waiting; false (the entry dropped) once the writer has ended.
  bool send(AccessLogEntry entry) const;
};

// Creates the queue and spawns the writer on ex.
AccessLogger start_access_logger(std::filesystem::path folder, const boost::asio::any_io_executor& ex,
                                 AccessLogDateSource today, TaskHandle<void>* writer = nullptr);

// The process-wide logger, created on first use: its writer runs on the caller's runtime (on a
// small runtime of its own when the first caller runs on none).
const AccessLogger& ACCESS_LOGGER();

// Queues the entry on ACCESS_LOGGER; a closed queue drops it silently.
void send_access_log_entry(AccessLogEntry entry);

// ---- the web routes' filter ---------------------------------------------------------------

// The route that answered a web request: its entry is classed by it, never by what the url
// happens to contain (a streamed file may sit in a folder named "dav" or "log").
enum class WebRoute : std::uint8_t { Grpc, Webdav, StreamFile, Static, LogDownload };

// The entry of a web request when its route's switch selects it, else none. Static answers are
// kept only from status 400 on; log downloads are never logged. peer is the socket address
// ("host:port").
std::optional<AccessLogEntry> web_access_entry(WebRoute route, const http::Headers& headers,
                                               std::string_view method,
                                               std::string_view url, std::string_view peer,
                                               std::uint16_t status, std::optional<std::string> error,
                                               std::optional<std::string> username,
                                               std::optional<std::string> token,
                                               std::optional<std::string> user_agent);
// web_access_entry, queued on ACCESS_LOGGER without waiting.
void log_web_access(WebRoute route, const http::Headers& headers, std::string_view method,
                    std::string_view url,
                    std::string_view peer, std::uint16_t status, std::optional<std::string> error,
                    std::optional<std::string> username, std::optional<std::string> token,
                    std::optional<std::string> user_agent);

// Whether WebDAV requests are logged; read on every request (off while none is installed).
void set_dav_access_log_switch(std::function<bool()> enabled);

}  // namespace qv
