// The FTP provider's operations. A connection that served a failed command is dropped, never
// given back, so a broken control connection is not reused. No command line is logged (the
// password travels in PASS).
#include "api/ftp/apiftp.h"
#include "api/upload_stream.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/localfs/apilocalfile.h"
#include "core/clock.h"
#include "core/logging.h"
#include "core/text.h"
#include "entry/entry_read.h"
#include "net/shared_http_client.h"

namespace qv {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "cloudapi::api::apiftp";
// The most bytes one step of an upload reads, sends and reports as progress.
constexpr std::uint64_t kUploadChunk = 262'144;
// An upload is stored under this prefix and a fresh UUID until it is complete; the leading dot
// hides it in the usual listings of Unix servers.
constexpr std::string_view kUploadPrefix = ".qv-upload-";
constexpr std::string_view kAsidePrefix = ".qv-replaced-";
// Space reported when the server cannot tell (10 PiB).
constexpr std::int64_t kDefaultSpace = 11'258'999'068'426'240;

// The root "/" becomes the empty string, so a caller that appends "/" and a name gets "/name" and
// not "//name".
std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Parent of a path ('/' and '\' separate); "/" when it has none.
std::string parent_of(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Trailing separators are gone by now, though one character is kept: "/a/b/" is searched as
  // "/a/b" and gives "/a".
  const auto sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return "/";
  std::string_view parent = path.substr(0, sep);
  // For "/a" the separator is at 0 and the cut leaves nothing, which stands for the root.
  return parent.empty() ? "/" : std::string(parent);
}

// The name that goes with parent_of: "/a/b/" gives "b", a path without a separator gives itself,
// and "/" gives an empty string.
std::string last_component(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

// A path in the same folder as the given one: "/dir/a.txt" with "x" gives "/dir/x", and "/a.txt"
// gives "/x" because the root already ends in its slash.
std::string sibling(std::string_view path, std::string_view name) {
  const std::string parent = parent_of(path);
  return parent == "/" ? std::string("/").append(name) : std::string(parent).append("/").append(name);
}

// Unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a next digit of 5
    // still fits and gives the largest 64-bit value, while a 6 lowers the limit to
    // 1844674407370955160 and the number is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Pieces of a line split at runs of white space (ASCII and the Unicode spaces of UTF-8).
std::vector<std::string> split_white(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  // Empty pieces are dropped, so a run of spaces or one at either end of the line adds nothing.
  // The clear gives the moved-from string a known state again.
  auto flush = [&]() {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      flush();
      ++i;
      continue;
    }
    // U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
    std::size_t ws = 0;
    // Looks ahead without leaving the line: past its end it gives 0, which matches no continuation
    // byte, so a sequence cut short is kept as ordinary bytes.
    const auto b = [&](std::size_t k) { return i + k < line.size() ? static_cast<unsigned char>(line[i + k]) : 0; };
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) ws = 2;
    else if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) ws = 3;
    else if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) ws = 3;
    else if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) ws = 3;
    else if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) ws = 3;
    if (ws) {
      flush();
      i += ws;
      continue;
    }
    cur += line[i++];
  }
  flush();
  return out;
}

// The format text is known only at run time here and needs one "{}" for the server's or the
// connection's error text; a malformed one makes fmt throw.
AppError failure(std::string_view format_text, const ftp::ClientError& e) {
  return AppError(ErrorKind::GeneralFailure, fmt::format(fmt::runtime(format_text), e.text));
}

}  // namespace

// ---- paths and reply texts ----


std::optional<FtpListed> ftp_parse_list_line(std::string_view line) {
  const auto pieces = split_white(line);
  // Expects the Unix long format, with eight columns before the name: "drwxr-xr-x 2 u g 4096 Jan 1
  // 10:00 My Docs" gives a folder "My Docs" of size 4096. A "total 12" line has two pieces and is
  // left out.
  if (pieces.size() < 9) return std::nullopt;
  FtpListed out;
  for (std::size_t i = 8; i < pieces.size(); ++i) {
    if (i > 8) out.name += ' ';
    out.name += pieces[i];
  }
  // Without this the recursive delete would enter the folder itself or climb into its parent.
  if (out.name == "." || out.name == "..") return std::nullopt;
  // A size column that is not a number counts as 0 and does not drop the entry.
  out.size = parse_unsigned(pieces[4]).value_or(0);
  out.is_dir = pieces[0].starts_with('d');
  return out;
}

std::optional<std::uint64_t> ftp_parse_avbl(std::string_view reply_text) {
  const auto pieces = split_white(to_lossy_utf8(reply_text));
  // The number is the second piece, after the reply code: "213 5000" gives 5000.
  if (pieces.size() < 2) return std::nullopt;
  auto n = parse_unsigned(pieces[1]);
  if (!n) return std::nullopt;
  // Capped because get_space_info casts the result to a signed 64-bit value, where a larger number
  // would turn negative.
  return std::min<std::uint64_t>(*n, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// ---- the provider ----

// A retrieve cut off at the end of a read, its data connection still open: the read of the
// bytes that follow continues it instead of a new REST and RETR (the downloaders read a range
// piece by piece).
struct ParkedRetrieve {
  // The remote path, compared as a whole string when a read looks for a transfer to continue.
  std::string path;
  // Offset of the first byte not yet taken from the data connection; a read must start exactly
  // here to continue the transfer.
  std::uint64_t next = 0;
  // From the steady clock, so a change of the system time neither ages nor renews the entry.
  std::chrono::steady_clock::time_point parked;
  FtpConnection conn;
  std::unique_ptr<ftp::DataConnection> data;
};
// Each parked retrieve holds both a control and a data connection open on the server, so their
// number is bounded.
constexpr std::size_t kParkedRetrieves = 8;
// A parked retrieve older than this is not continued (the file may have changed since).
constexpr auto kParkedFor = std::chrono::seconds(2);

// State reached through one shared pointer, so that const methods can change it. Each mutex guards
// the member after it, and neither is held across a co_await, as an operation may resume on
// another thread.
struct FtpAPI::Shared {
  std::mutex parked_mutex;
  std::vector<ParkedRetrieve> parked;
  mutable std::shared_mutex config_mutex;
  CloudAPIDownloaderConfig config;
  // The certificate of a TLS server that no trusted chain vouches for.
  std::shared_ptr<ftp::CertificatePin> pin = std::make_shared<ftp::CertificatePin>();
};

// The members after login_info_ read it and not the parameter, which has been moved from, so it
// must be declared before them in the class. User u on host h with port 21 gives the account name
// "u@h-21".
FtpAPI::FtpAPI(FtpLoginInfo login, CloudAPIDownloaderConfig config)
    : login_info_(std::move(login)),
      user_(fmt::format("{}@{}-{}", login_info_.username, login_info_.host, login_info_.port)),
      root_path_(login_info_.root_path.value_or("/")),
      connection_pool_(std::make_shared<FtpConnectionPool>(login_info_)),
      control_connection_(std::make_shared<FtpControlSlot>()),
      shared_(std::make_shared<Shared>()) {
  shared_->config = std::move(config);
}

// Opens a connection that is ready for any operation; the control slot and the pool both fall back
// on it. A failure at any step lets the new connection go, and the error kind tells connecting,
// logging in and setting the mode apart.
ApiTask<FtpConnection> FtpAPI::connect_and_login() const {
  const FtpLoginInfo login = login_info_;
  auto pin = shared_->pin;
  auto c = co_await ftp::Connection::connect(login.host, login.port, login.use_tls, pin, ftp::default_limits());
  if (!c) co_return fail(ErrorKind::ConnectionRefused, fmt::format("FTP connect failed: {}", c.error().text));
  if (auto in = co_await (*c)->login(login.username, login.password); !in) {
    co_return fail(ErrorKind::PermissionDenied, fmt::format("FTP login failed: {}", in.error().text));
  }
  // Binary mode keeps the server from translating line ends, which would change the content and
  // make REST offsets and byte counts disagree with the file.
  if (auto t = co_await (*c)->command("TYPE I", 200); !t) {
    co_return fail(ErrorKind::GeneralFailure, fmt::format("FTP set binary mode failed: {}", t.error().text));
  }
  co_return std::move(*c);
}

ApiTask<std::shared_ptr<FtpAPI>> FtpAPI::login(FtpLoginInfo login, CloudAPIDownloaderConfig config) {
  auto api = std::make_shared<FtpAPI>(std::move(login), std::move(config));
  auto c = co_await api->connect_and_login();
  if (!c) co_return fail(c.error());
  // The connection that proved the login goes into the control slot, so the first listing need not
  // log in again.
  co_await api->return_control_connection(std::move(*c));
  co_return api;
}

namespace {
// An idle connection may have been closed by the server meanwhile; the NOOP costs one round trip
// and finds this out before a real command would fail on it.
asio::awaitable<bool> is_connection_alive(ftp::Connection& c) {
  auto r = co_await c.command("NOOP", 200);
  co_return r.has_value();
}
}  // namespace

ApiTask<FtpConnection> FtpAPI::take_control_connection() const {
  auto slot = control_connection_;
  auto permit = co_await slot->mutex.lock();
  // The slot is left empty while the caller works, so a second caller finds none and opens its own
  // connection. The permit is held to the end of this method, the login included, so others wait
  // for the slot until then.
  FtpConnection c = std::move(slot->idle);
  if (c && co_await is_connection_alive(*c)) co_return std::move(c);
  c.reset();
  co_return co_await connect_and_login();
}

ApiTask<void> FtpAPI::return_control_connection(FtpConnection c) const {
  auto slot = control_connection_;
  FtpConnection replaced;
  auto permit = co_await slot->mutex.lock();
  // When another caller has put a connection back meanwhile, the newer one stays. The older is
  // declared before the permit and so destroyed after it, outside the lock.
  replaced = std::exchange(slot->idle, std::move(c));
  co_return Result<void>{};
}

ApiTask<FtpConnection> FtpAPI::get_pool_connection() const {
  auto pool = connection_pool_;
  {
    auto permit = co_await pool->mutex.lock();
    while (!pool->idle.empty()) {
      // Takes the most recently returned connection first and drops the dead ones on the way until
      // one answers.
      FtpConnection c = std::move(pool->idle.back());
      pool->idle.pop_back();
      if (co_await is_connection_alive(*c)) co_return std::move(c);
    }
  }
  // The inner block has released the pool by now, so a slow login does not hold up callers that
  // return or take connections.
  co_return co_await connect_and_login();
}

ApiTask<void> FtpAPI::return_pool_connection(FtpConnection c) const {
  auto pool = connection_pool_;
  auto permit = co_await pool->mutex.lock();
  pool->idle.push_back(std::move(c));
  co_return Result<void>{};
}

// The counts are taken one lock after another, so they may belong to slightly different moments.
// Connections in use are in none of them.
ApiTask<FtpAPI::Idle> FtpAPI::idle_counts() const {
  Idle out;
  {
    auto permit = co_await control_connection_->mutex.lock();
    out.control = control_connection_->idle ? 1 : 0;
  }
  {
    auto permit = co_await connection_pool_->mutex.lock();
    out.pooled = connection_pool_->idle.size();
  }
  // An ordinary mutex, taken after the last co_await so that the coroutine cannot be suspended
  // while holding it.
  std::lock_guard lock(shared_->parked_mutex);
  out.parked = shared_->parked.size();
  co_return out;
}

// ---- identity and settings ----

std::string FtpAPI::diagnostic() const {
  return fmt::format(
      "FtpAPI {{ login_info: {}, user: {}, root_path: {}, connection_pool: FtpConnectionPool, control_connection: "
      "Mutex, downloader_config: RwLock }}",
      login_info_.diagnostic(), debug_quote(user_), debug_quote(root_path_));
}

// The copy shares the pool, the control slot, the parked retrieves and the downloader settings
// through their pointers, so a logout or a new setting on one shows in the other.
CloudStorageApiHandle FtpAPI::clone_box() const { return std::make_shared<FtpAPI>(*this); }

Capabilities FtpAPI::capabilities() const {
  Capabilities c;
  c.is_cloud_api = true;
  c.is_login_local_only = !login_info_.sync_to_cloud;
  c.support_http_download = true;
  // Stream reads need a sink type this build does not define; the downloader reads pieces
  // through read(), on pooled connections.
  c.support_read_to_stream = false;
  return c;
}

bool FtpAPI::matches_account(std::string_view name, std::string_view user) const {
  return name == kFtpApiName && user == user_;
}

// Answers without contacting the server; connections are opened when an operation needs one.
ApiTask<bool> FtpAPI::is_login() const { co_return true; }

Result<Bytes> FtpAPI::save_to_messagepack() const { return login_info_.to_msgpack(); }

// Returns a copy made under the lock, so callers can keep it while another thread changes the
// settings.
CloudAPIDownloaderConfig FtpAPI::downloader_config() const {
  std::shared_lock lock(shared_->config_mutex);
  return shared_->config;
}

void FtpAPI::set_downloader_config(CloudAPIDownloaderConfig config) const {
  std::unique_lock lock(shared_->config_mutex);
  shared_->config = std::move(config);
}

// Reads the settings on each call, so a changed proxy counts from the next call on.
std::shared_ptr<HttpClient> FtpAPI::api_http_client() const {
  return get_shared_http_client(true, true, downloader_config().api_proxy);
}

std::shared_ptr<HttpClient> FtpAPI::data_http_client(bool timeout) const {
  return get_shared_http_client(timeout, false, downloader_config().data_proxy);
}

// ---- listing and space ----

ApiTask<std::vector<EntryHandle>> FtpAPI::get_subfiles(EntryHandle folder, bool) const {
  const std::string folder_id = entry_id(*folder);
  const std::string path = remote_path(folder_id);
  auto conn = co_await take_control_connection();
  if (!conn) co_return fail(conn.error());
  // LIST is sent without a path and reports the working directory, so the folder must be entered
  // first on the same connection.
  if (auto cwd = co_await (*conn)->command("CWD " + path, 250); !cwd) {
    co_return fail(ErrorKind::GeneralFailure, fmt::format("FTP CWD to {} failed: {}", path, cwd.error().text));
  }
  auto lines = co_await (*conn)->list();
  if (!lines) co_return fail(failure("FTP LIST failed: {}", lines.error()));
  // The listing is complete in memory, so the connection is free for others while the entries are
  // built.
  co_await return_control_connection(std::move(*conn));
  auto api = entry_api(*folder);
  // The new entries belong to the provider the folder entry names; this object stands in when it
  // names none.
  const CloudStorageApi& owner = api ? *api : static_cast<const CloudStorageApi&>(*this);
  std::vector<EntryHandle> out;
  for (const auto& raw : *lines) {
    auto listed = ftp_parse_list_line(to_lossy_utf8(raw));
    if (!listed) continue;
    EntryAttr a = new_entry(remote_child_id(folder_id, listed->name), listed->name,
                            listed->is_dir ? FileType::Directory : FileType::RegularFile, listed->size);
    out.push_back(entry_new(std::move(a), owner));
  }
  co_return out;
}

// Gives the default figures instead of an error when the server cannot be reached, does not offer
// AVBL or answers it unreadably. The number found fills the first and the last field, with 0
// between.
ApiTask<SpaceInfo> FtpAPI::get_space_info(EntryHandle entry) const {
  SpaceInfo space{kDefaultSpace, 0, kDefaultSpace};
  auto conn = co_await take_control_connection();
  if (!conn) co_return space;
  auto features = co_await (*conn)->features();
  if (features && features->contains("AVBL")) {
    auto r = co_await (*conn)->command("AVBL " + remote_path(entry ? entry_id(*entry) : "/"), 213);
    if (r) {
      if (auto n = ftp_parse_avbl(r->text)) space = SpaceInfo{static_cast<std::int64_t>(*n), 0, static_cast<std::int64_t>(*n)};
    }
  }
  co_await return_control_connection(std::move(*conn));
  co_return space;
}

// ---- folders, deletes, renames, moves ----

ApiTask<EntryHandle> FtpAPI::create_folder(EntryHandle parent, std::string name) const {
  const std::string parent_id = entry_id(*parent);
  // Under the root the trimmed path is empty, so a folder "x" becomes "/x"; under "/a/" it becomes
  // "/a/x".
  const std::string path = trim_trailing_slashes(remote_path(parent_id)) + "/" + name;
  auto conn = co_await take_control_connection();
  if (!conn) co_return fail(conn.error());
  if (auto made = co_await (*conn)->command("MKD " + path, 257); !made) {
    co_return fail(failure("FTP MKDIR failed: {}", made.error()));
  }
  co_await return_control_connection(std::move(*conn));
  auto api = entry_api(*parent);
  co_return EntryHandle(entry_new(new_entry(remote_child_id(parent_id, name), name, FileType::Directory, 0),
                                  api ? *api : static_cast<const CloudStorageApi&>(*this)));
}

// Empties the folder depth first and then removes it, because RMD is commonly refused for a folder
// with content. The first failure ends the walk, and what was deleted before it stays deleted.
ApiTask<void> FtpAPI::delete_dir_recursive(std::string path) const {
  std::vector<std::string> lines;
  {
    auto conn = co_await take_control_connection();
    if (!conn) co_return fail(conn.error());
    if (auto cwd = co_await (*conn)->command("CWD " + path, 250); !cwd) co_return fail(failure("FTP CWD failed: {}", cwd.error()));
    auto listed = co_await (*conn)->list();
    if (!listed) co_return fail(failure("FTP LIST failed: {}", listed.error()));
    lines = std::move(*listed);
    // Put back before the children are visited, so no level of the recursion keeps a connection
    // while a deeper one works and one connection can serve the whole tree.
    co_await return_control_connection(std::move(*conn));
  }
  const std::string base = trim_trailing_slashes(path);
  for (const auto& raw : lines) {
    auto item = ftp_parse_list_line(to_lossy_utf8(raw));
    if (!item) continue;
    const std::string child = base + "/" + item->name;
    if (item->is_dir) {
      if (auto removed = co_await delete_dir_recursive(child); !removed) co_return fail(removed.error());
      continue;
    }
    auto conn = co_await take_control_connection();
    if (!conn) co_return fail(conn.error());
    if (auto removed = co_await (*conn)->command("DELE " + child, 250); !removed) {
      co_return fail(ErrorKind::GeneralFailure, fmt::format("FTP DELE {} failed: {}", child, removed.error().text));
    }
    co_await return_control_connection(std::move(*conn));
  }
  auto conn = co_await take_control_connection();
  if (!conn) co_return fail(conn.error());
  if (auto removed = co_await (*conn)->command("RMD " + path, 250); !removed) {
    co_return fail(ErrorKind::GeneralFailure, fmt::format("FTP RMDIR {} failed: {}", path, removed.error().text));
  }
  co_await return_control_connection(std::move(*conn));
  co_return Result<void>{};
}

ApiTask<void> FtpAPI::delete_file(EntryHandle entry, bool) const {
  const std::string path = remote_path(entry_id(*entry));
  if (entry_is_dir(*entry)) co_return co_await delete_dir_recursive(path);
  auto conn = co_await take_control_connection();
  if (!conn) co_return fail(conn.error());
  if (auto removed = co_await (*conn)->command("DELE " + path, 250); !removed) {
    co_return fail(failure("FTP DELE failed: {}", removed.error()));
  }
  co_await return_control_connection(std::move(*conn));
  co_return Result<void>{};
}

// An id does not tell a file from a folder: it is first deleted as a file, and when the server
// refuses, as a folder with its content. The error returned is then that of the folder delete.
ApiTask<void> FtpAPI::delete_by_id(std::string id, bool) const {
  const std::string path = remote_path(id);
  auto conn = co_await take_control_connection();
  if (!conn) co_return fail(conn.error());
  auto removed = co_await (*conn)->command("DELE " + path, 250);
  co_await return_control_connection(std::move(*conn));
  if (removed) co_return Result<void>{};
  co_return co_await delete_dir_recursive(path);
}

ApiTask<void> FtpAPI::rename_to(EntryHandle entry, std::string new_id, std::string_view failed) const {
  const std::string from = remote_path(entry_id(*entry)), to = remote_path(new_id);
  auto conn = co_await take_control_connection();
  if (!conn) co_return fail(conn.error());
  // RNFR and RNTO are one operation in two commands: the server remembers the source for the
  // session, so both must go over the same connection with nothing between them.
  auto renamed = co_await (*conn)->command("RNFR " + from, 350);
  if (renamed) renamed = co_await (*conn)->command("RNTO " + to, 250);
  if (!renamed) co_return fail(failure(failed, renamed.error()));
  co_await return_control_connection(std::move(*conn));
  // The entry takes its new id after the server has confirmed the rename; on a failure it still
  // points at the old path.
  entry_set_id(*entry, new_id);
  co_return Result<void>{};
}

ApiTask<void> FtpAPI::rename_file(EntryHandle entry, std::string new_name) const {
  const std::string parent = parent_of(entry_id(*entry));
  // Keeps the folder and replaces the last part: "/a/b.txt" renamed to "c.txt" gives "/a/c.txt",
  // and "/b.txt" gives "/c.txt".
  std::string new_id = parent == "/" ? "/" + new_name : parent + "/" + new_name;
  co_return co_await rename_to(std::move(entry), std::move(new_id), "FTP RNFR/RNTO failed: {}");
}

ApiTask<void> FtpAPI::move_file(EntryHandle entry, EntryHandle dest) const {
  // The name stays and the folder changes, for the server a rename like any other.
  std::string new_id = remote_child_id(entry_id(*dest), entry_name(*entry));
  co_return co_await rename_to(std::move(entry), std::move(new_id), "FTP move failed: {}");
}

ApiTask<void> FtpAPI::logout() const {
  // Each store is emptied under its lock and its connections are dealt with afterwards, so a slow
  // server holds up no other caller. Parked retrieves are dropped without QUIT, their transfers
  // being still open. A later operation logs in anew.
  std::vector<ParkedRetrieve> parked;
  {
    std::lock_guard lock(shared_->parked_mutex);
    parked.swap(shared_->parked);
  }
  parked.clear();
  std::vector<FtpConnection> pooled;
  {
    auto permit = co_await connection_pool_->mutex.lock();
    pooled.swap(connection_pool_->idle);
  }
  for (auto& c : pooled) (void)co_await c->command("QUIT", 221);
  FtpConnection control;
  {
    auto permit = co_await control_connection_->mutex.lock();
    control = std::move(control_connection_->idle);
  }
  if (control) (void)co_await control->command("QUIT", 221);
  co_return Result<void>{};
}

ApiTask<void> FtpAPI::on_remove() const { co_return co_await logout(); }

// ---- content ----

ApiTask<void> FtpAPI::park_retrieve(std::string path, std::uint64_t next, FtpConnection conn,
                                     std::unique_ptr<ftp::DataConnection> data) const {
  // Collected under the lock and closed after it, since closing waits for the network.
  std::vector<ParkedRetrieve> evicted;
  {
    std::lock_guard lock(shared_->parked_mutex);
    const auto now = std::chrono::steady_clock::now();
    auto& list = shared_->parked;
    for (auto it = list.begin(); it != list.end();) {
      // Removes what is too old, and from the front, where the oldest are, as many as it takes to
      // get below the limit. With eight fresh ones the first goes, seven stay, and the new one
      // makes eight again.
      if (now - it->parked > kParkedFor || list.size() >= kParkedRetrieves) {
        evicted.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    list.push_back(ParkedRetrieve{std::move(path), next, now, std::move(conn), std::move(data)});
  }
  for (auto& p : evicted) {
    co_await p.data->close();
    // The connection goes back to the pool when the server has ended the aborted transfer in
    // order; otherwise replies still under way could be taken for those of a later command.
    if (co_await p.conn->abort_transfer()) co_await return_pool_connection(std::move(p.conn));
  }
  co_return Result<void>{};
}

std::optional<ParkedRetrieve> take_parked(FtpAPI::Shared& shared, const std::string& path, std::uint64_t offset);

// Continues a parked retrieve that stands at this offset or starts a new one, fills the buffer,
// and then settles the transfer: it is finished at the file's end and parked before it. Reading
// 1,000,000 bytes at 0 of a larger file parks at 1,000,000, where the next read continues. The
// handle is not used.
ApiTask<Bytes> FtpAPI::read(EntryHandle entry, std::uint64_t, std::uint64_t offset, std::uint64_t length) const {
  const std::string path = remote_path(entry_id(*entry));
  FtpConnection conn;
  std::unique_ptr<ftp::DataConnection> data;
  Bytes out(length);
  std::size_t filled = 0;
  bool ended = false;
  if (auto parked = take_parked(*shared_, path, offset)) {
    conn = std::move(parked->conn);
    data = std::move(parked->data);
    // A parked retrieve that fails at once (the server ended it meanwhile) is replaced by a new one.
    auto n = co_await data->read_some(out.data(), out.size());
    if (n && *n > 0) {
      filled = *n;
    } else {
      // The empty connection sends the read into the branch below, which starts again at the same
      // offset with nothing filled.
      conn.reset();
      data.reset();
    }
  }
  if (!conn) {
    auto pooled = co_await get_pool_connection();
    if (!pooled) co_return fail(pooled.error());
    conn = std::move(*pooled);
    if (auto cwd = co_await conn->command("CWD " + parent_of(path), 250); !cwd) co_return fail(failure("FTP CWD failed: {}", cwd.error()));
    // REST sets where the next RETR begins, so it comes directly before it; from the start of the
    // file it is not needed.
    if (offset != 0) {
      if (auto rest = co_await conn->command(fmt::format("REST {}", offset), 350); !rest) {
        co_return fail(failure("FTP REST failed: {}", rest.error()));
      }
    }
    auto opened = co_await conn->transfer("RETR " + last_component(path));
    if (!opened) co_return fail(failure("FTP RETR failed: {}", opened.error()));
    data = std::move(*opened);
  }
  // One read may bring less than asked for, so it repeats until the buffer is full or the data
  // connection ends, which a count of 0 tells.
  while (filled < out.size()) {
    auto n = co_await data->read_some(out.data() + filled, out.size() - filled);
    if (!n) co_return fail(failure("FTP read failed: {}", n.error()));
    if (*n == 0) {
      ended = true;
      break;
    }
    filled += *n;
  }
  out.resize(filled);
  if (!ended && offset + filled >= entry_size(*entry)) {
    // The range reaches the file's end: the server's end of data follows, or the file grew.
    std::uint8_t more = 0;
    auto n = co_await data->read_some(&more, 1);
    if (!n) co_return fail(failure("FTP read failed: {}", n.error()));
    if (*n != 0) {
      // The file is longer than the entry says. The bytes asked for are complete and are returned;
      // the rest of the transfer is given up.
      co_await data->close();
      if (co_await conn->abort_transfer()) co_await return_pool_connection(std::move(conn));
      co_return out;
    }
    ended = true;
  }
  if (!ended) {
    // The range ends before the file: the transfer stays open for the read that follows.
    co_await park_retrieve(path, offset + filled, std::move(conn), std::move(data));
    co_return out;
  }
  // The data connection is closed before the final reply is awaited on the control connection; the
  // reply must be taken off it before the pool may hand it out again.
  co_await data->close();
  // A data connection that ended early is the file's end only when the server says the
  // transfer is complete; otherwise the bytes are short, never the answer.
  if (auto done = co_await conn->finish_transfer(); !done) co_return fail(failure("FTP read failed: {}", done.error()));
  co_await return_pool_connection(std::move(conn));
  co_return out;
}

// Removes the match under the lock, so two readers at the same offset cannot both continue one
// transfer. One past its age is passed over here and left for park_retrieve to close.
std::optional<ParkedRetrieve> take_parked(FtpAPI::Shared& shared, const std::string& path, std::uint64_t offset) {
  std::lock_guard lock(shared.parked_mutex);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = shared.parked.begin(); it != shared.parked.end(); ++it) {
    if (it->path == path && it->next == offset && now - it->parked <= kParkedFor) {
      ParkedRetrieve p = std::move(*it);
      shared.parked.erase(it);
      return p;
    }
  }
  return std::nullopt;
}

ApiTask<Bytes> FtpAPI::lazy_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length) const {
  // There is no open handle in a lazy read; 0 does as well, since read ignores it.
  co_return co_await read(std::move(entry), 0, offset, length);
}

ApiTask<std::uint64_t> FtpAPI::write(EntryHandle, std::uint64_t, std::uint64_t, Bytes) const {
  QV_LOG_WARN(kTarget, "write is not implemented for api {}", kFtpApiName);
  co_return fail(unsupported_for("write"));
}

// Gives the finished upload its real name. The plain rename is tried first, as many servers
// replace an existing file; the longer way is for those that refuse.
ApiTask<void> FtpAPI::place_upload(ftp::Connection& c, const std::string& from, const std::string& to) const {
  auto renamed = co_await c.command("RNFR " + from, 350);
  if (!renamed) co_return fail(failure("FTP upload rename failed: {}", renamed.error()));
  if (renamed = co_await c.command("RNTO " + to, 250); renamed) co_return Result<void>{};
  // A server that renames onto no existing name: the old file moves aside first and comes
  // back if the new one cannot take its place.
  const std::string aside = sibling(to, std::string(kAsidePrefix) + new_uuid_text());
  auto moved = co_await c.command("RNFR " + to, 350);
  if (moved) moved = co_await c.command("RNTO " + aside, 250);
  // With no old file to move aside, the name was not the obstacle, so the error of the first
  // attempt is the one reported.
  if (!moved) co_return fail(failure("FTP upload rename failed: {}", renamed.error()));
  auto placed = co_await c.command("RNFR " + from, 350);
  if (placed) placed = co_await c.command("RNTO " + to, 250);
  if (!placed) {
    // The old file goes back to its name so that a failed upload leaves the target as it was; when
    // even that fails, the log tells where it is.
    auto back = co_await c.command("RNFR " + aside, 350);
    if (back) back = co_await c.command("RNTO " + to, 250);
    if (!back) QV_LOG_ERROR(kTarget, "FTP upload: the replaced file {} stays at {}", to, aside);
    co_return fail(failure("FTP upload rename failed: {}", placed.error()));
  }
  // The new file is in place, so a leftover old one is logged and does not fail the upload.
  if (auto removed = co_await c.command("DELE " + aside, 250); !removed) {
    QV_LOG_WARN(kTarget, "FTP upload: the replaced file {} could not be removed", aside);
  }
  co_return Result<void>{};
}

namespace {

// The hidden upload file while it is not in place: on failure and on cancellation a
// connection of its own removes it (the upload's connection may be the broken part).
struct UploadScratch {
  std::shared_ptr<const FtpAPI> api;
  std::string path;
  bool done = false;
  asio::any_io_executor ex;
  UploadScratch() = default;
  UploadScratch(const UploadScratch&) = delete;
  UploadScratch& operator=(const UploadScratch&) = delete;
  // A destructor cannot wait for the network, so the removal runs as a detached task. It holds its
  // own copies of the provider pointer and the path, because this object is gone before it
  // finishes.
  ~UploadScratch() {
    if (done || !api) return;
    asio::co_spawn(ex, remove(api, path), asio::detached);
  }
  static asio::awaitable<void> remove(std::shared_ptr<const FtpAPI> api, std::string path) {
    // Deleting by id under "/" root semantics: the scratch path is already a remote path.
    (void)co_await api->remove_remote_file(path);
  }
};

}  // namespace

ApiTask<void> FtpAPI::remove_remote_file(std::string path) const {
  // Opens a connection of its own, outside the slot and the pool, and lets it go at the end.
  auto conn = co_await connect_and_login();
  if (!conn) co_return fail(conn.error());
  if (auto removed = co_await (*conn)->command("DELE " + path, 250); !removed) {
    co_return fail(failure("FTP DELE failed: {}", removed.error()));
  }
  co_return Result<void>{};
}

// Sends the content to a scratch file beside the target and renames it once the server has
// confirmed all of it, so until then readers see the old file. The transfer source and the flag
// are not used; the content comes from the entry's upload stream.
ApiTask<void> FtpAPI::upload(EntryHandle entry, std::shared_ptr<TransferSource>, bool,
                             std::shared_ptr<UploadTask> task) const {
  EntryHandle parent = entry_parent(*entry);
  if (!parent) co_return fail(ErrorKind::NotFound, fmt::format("upload of {}: no parent", entry_full_path(*entry)));
  std::string target_id = entry_id(*parent);
  // A parent "/docs" becomes "/docs/" before the name is added; one that ends in a separator is
  // left as it is.
  if (target_id.empty() || (target_id.back() != '/' && target_id.back() != '\\')) target_id += '/';
  target_id += entry_cloud_name(*entry);
  std::replace(target_id.begin(), target_id.end(), '\\', '/');
  const std::string target = remote_path(target_id);
  const std::string scratch_path = sibling(target, std::string(kUploadPrefix) + new_uuid_text());

  auto conn = co_await get_pool_connection();
  if (!conn) co_return fail(conn.error());
  auto& c = **conn;
  auto data = co_await c.transfer("STOR " + scratch_path);
  if (!data) co_return fail(failure("FTP STOR stream failed: {}", data.error()));
  // Armed once the server has accepted STOR, so each later return, or a cancellation, removes the
  // scratch file until done is set.
  UploadScratch scratch;
  scratch.api = std::make_shared<FtpAPI>(*this);
  scratch.path = scratch_path;
  // Fetched here because the destructor needs an executor and cannot await one.
  scratch.ex = co_await asio::this_coro::executor;

  const auto report = localfs_upload_hooks().report_progress;
  const std::uint64_t size = entry_size(*entry);
  auto source = new_upload_stream(entry);
  // An entry of size 0 skips the loop, and STOR followed by the close below creates an empty file.
  for (std::uint64_t offset = 0; offset < size;) {
    auto piece = co_await source->read_segment(offset, std::min(size - offset, kUploadChunk));
    if (!piece) co_return fail(piece.error());
    // Content that ends before the entry's size fails the upload, never a shorter file.
    if (piece->empty()) {
      co_return fail(ErrorKind::UnexpectedEof,
                     fmt::format("FTP upload of {} ended at {} of {} bytes", entry_full_path(*entry), offset, size));
    }
    // The source may hand over more than is left, as when the file has grown; the surplus is cut
    // so that exactly the entry's size is sent.
    if (piece->size() > size - offset) piece->resize(size - offset);
    if (auto w = co_await (*data)->write_all(piece->data(), piece->size()); !w) {
      co_return fail(failure("FTP upload write failed: {}", w.error()));
    }
    offset += piece->size();
    // Reports the total sent so far, not the size of the piece.
    if (report && task) co_await report(task, offset);
  }
  // Closing the data connection marks the end of the file for the server, which then confirms the
  // transfer; the other way round both sides would wait.
  co_await (*data)->close();
  if (auto done = co_await c.finish_transfer(); !done) co_return fail(failure("FTP finalize upload failed: {}", done.error()));
  if (auto placed = co_await place_upload(c, scratch_path, target); !placed) co_return fail(placed.error());
  // Disarms the removal: the scratch name no longer exists, and the content now stands under the
  // target's name.
  scratch.done = true;
  co_await return_pool_connection(std::move(*conn));
  entry_set_id(*entry, target_id);
  co_return Result<void>{};
}

// ---- creation ----

Result<std::shared_ptr<FtpAPI>> ftp_api_from_login(const Bytes& login_record,
                                                   const std::optional<CloudAPIDownloaderConfig>& saved) {
  // Builds the provider from a stored login without connecting, so a wrong password shows at the
  // first operation. Without saved settings the defaults apply.
  auto config = saved ? *saved : default_downloader_config();
  auto login = load_ftp_login(login_record);
  if (!login) return fail(to_app_error(login.error()));
  return std::make_shared<FtpAPI>(std::move(*login), std::move(config));
}

}  // namespace qv
