/*
 * Implements a storage provider on the Google Drive v3 API. Metadata calls go through
 * GoogleDriveAPI::request, which throttles, makes sure of a token, sends, and retries when Drive
 * reports its rate limit; the callers build paths and JSON and turn replies into entries. Tokens,
 * client credentials, settings and the throttle sit in one Shared object that clones of the
 * provider use together. Uploads take their own route: a session is opened, its URL is kept in the
 * entry's shadow_id, and chunks are sent from whatever offset Drive says it holds, so a later run
 * can resume. Downloads hand out an address plus an authorization header.
 */
#include "api/google_drive/apigdrive.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/localfs/apilocalfile.h"
#include "api/provider_registry.h"
#include "config/msgpack_codec.h"
#include "config/provider_tables.h"
#include "config/record_codec.h"
#include "entry/entry.h"
#include "entry/entry_read.h"
#include "net/shared_http_client.h"

namespace qv {

namespace {

// Bounds replies that are read for an error text, for tokens, or just to finish the response.
constexpr std::uint64_t kErrorBodyLimit = 1 << 20;
// The last wait that is still slept. Waits of 1, 2, 4, 8 and 16 seconds allow five retries, 31
// seconds in all; the next refusal is returned to the caller.
constexpr std::chrono::seconds kLongestBackOff{16};

// Drive sends only the fields named here, so get_subfiles can use a new property only after it is
// added to this list.
constexpr std::string_view kListFields =
    "fields=nextPageToken,files(id,name,mimeType,size,createdTime,modifiedTime,thumbnailLink,webContentLink,"
    "trashed,md5Checksum,sha1Checksum,shortcutDetails)";
constexpr std::string_view kFolderFields =
    "files?fields=id,name,mimeType,size,createdTime,modifiedTime,thumbnailLink,webContentLink&supportsAllDrives=true";

// Bytes a request target may not hold as they are (blanks and quotes of the listing's q
// expression, controls, non-ASCII) as %XX; everything else, '%' included, stays.
std::string encode_target(std::string_view text) {
  // As an example, `'root' in parents` becomes `%27root%27%20in%20parents`: the high four bits of
  // 0x27 pick '2' and the low four pick '7'.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || c == '{' ||
        c == '}' || c == '|' || c == '\\' || c == '^') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as an empty text is found at every position and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Both a missing time and one that does not parse fall back to `now`, so entries carry some time
// in every case.
FileTime time_or_now(const std::optional<std::string>& text, FileTime now) {
  if (!text) return now;
  auto parsed = parse_rfc3339(*text);
  return parsed ? file_time_from_system(*parsed) : now;
}

// Header values are tab or visible ASCII; anything else gives the empty text.
std::string header_text(const std::string& value) {
  const bool clean =
      std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
  return clean ? value : std::string();
}

// Marked Recoverable, unlike the missing-address error below, which is reported as NotSupported.
AppError upload_error(std::string text) { return AppError(UploadFailure{UploadFailure::Kind::Recoverable, std::move(text)}); }
AppError no_upload_url() {
  return AppError(RapidUploadError{RapidUploadError::Kind::NotSupported, "no upload url found"});
}
// Recognises the "error" with which start_upload_session reports success: the session is open, but
// the content still has to be sent. Other errors are real failures.
bool is_session_open(const AppError& e) {
  const auto* r = std::get_if<RapidUploadError>(&e.payload());
  return e.kind() == ErrorKind::RapidUpload && r && r->kind == RapidUploadError::Kind::CantRapidUpload;
}
bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }
// Drive forgets a session after about a week and answers its URL with these.
bool is_dead_session(std::uint16_t status) { return status == 404 || status == 410; }

// The result includes the surrounding quotes, so the JSON templates below place it without quotes
// of their own.
std::string json_string(std::string_view text) {
  JsonWriter w;
  w.string(text);
  return w.take();
}

// The hook may be unset, in which case nobody is told and nothing fails.
void notify_upload_text(const EntryHandle& entry) {
  if (auto changed = localfs_upload_hooks().entry_upload_text_changed) changed(entry);
}

// `bytes` is the absolute position in the file, not the amount added since the last call. Without
// a hook or a task it does nothing and still succeeds.
ApiTask<void> report_progress(const std::shared_ptr<UploadTask>& task, std::uint64_t bytes) {
  if (auto report = localfs_upload_hooks().report_progress; report && task) co_await report(task, bytes);
  co_return Result<void>{};
}

// Exactly `length` bytes of the entry's content from `offset`.
ApiTask<std::string> read_exact(EntryHandle entry, std::uint64_t offset, std::uint64_t length) {
  std::string out;
  out.reserve(length);
  // A lazy read may return less than asked for, so the loop asks for the remainder until the
  // length is reached.
  while (out.size() < length) {
    auto piece = co_await entry_lazy_read(entry, offset + out.size(), length - out.size());
    if (!piece) co_return fail(piece.error());
    // An empty piece means the source has ended, for instance because the file shrank. Without
    // this exit the loop would ask for the same offset forever.
    if (piece->empty()) {
      co_return fail(ErrorKind::UnexpectedEof, fmt::format("upload of {}: the source ended at {} of {} bytes",
                                                           debug_quote(entry_full_path(*entry)), offset + out.size(),
                                                           entry_size(*entry)));
    }
    // Trims a piece that is longer than requested, since the caller announces exactly `length`
    // bytes in Content-Range.
    out.append(piece->begin(), piece->begin() + std::min<std::uint64_t>(piece->size(), length - out.size()));
  }
  co_return out;
}

// The mutex and the slot below are built on first use, so a reader can be installed during static
// initialization, whatever the order of the source files.
std::mutex& reader_mutex() {
  static std::mutex m;
  return m;
}
GoogleDriveLoginReader& reader_slot() {
  static GoogleDriveLoginReader reader;
  return reader;
}

}  // namespace

// ---- records and addresses ---------------------------------------------------------------

Bytes gdrive_login_to_msgpack(const GoogleDriveLogin& login) {
  // The record is positional: refresh token, client id, client secret. An absent value is written
  // as nil, not left out, so the places of the others do not shift.
  MsgPackWriter w;
  w.array_header(3);
  w.str(login.refresh_token);
  for (const auto* field : {&login.client_id, &login.client_secret}) {
    if (*field) {
      w.str(**field);
    } else {
      w.nil();
    }
  }
  return w.take();
}

GoogleDriveServers GoogleDriveServers::from_environment() {
  return GoogleDriveServers{GDRIVE_API_SERVER(), GDRIVE_UPLOAD_SERVER(), GDRIVE_OAUTH_SERVER(),
                            GDRIVE_REDIRECT_SERVER()};
}

// Turns the range Drive reports as held into the next byte to send. The last position is
// inclusive, so "bytes=0-524287" gives 524288.
std::uint64_t gdrive_next_offset_from_range(std::string_view header) {
  const std::string value = replace_all(std::string(header), "bytes=", "");
  const auto dash = value.find('-');
  if (dash == std::string::npos) return 1;
  const std::string_view rest = std::string_view(value).substr(dash + 1);
  const std::string_view last = rest.substr(0, rest.find('-'));
  std::uint64_t n = 0;
  if (last.empty()) return 1;
  for (char c : last) {
    if (c < '0' || c > '9') return 1;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying: n * 10 + d exceeds the 64-bit range exactly when n is above
    // (UINT64_MAX - d) / 10.
    if (n > (UINT64_MAX - d) / 10) return 1;
    n = n * 10 + d;
  }
  return n + 1;
}

void install_gdrive_login_reader(GoogleDriveLoginReader reader) {
  std::lock_guard lock(reader_mutex());
  reader_slot() = std::move(reader);
}

// ---- the provider ------------------------------------------------------------------------

struct GoogleDriveAPI::Shared {
  // Clones hold this same object, so a refreshed token, a new login or a changed rate applies to
  // all of them at once.
  GoogleDriveServers servers;
  std::shared_ptr<const AsyncClock> clock;
  // Guards client_id and client_secret. The refresh token is not among them because the keeper
  // owns it and may replace it.
  mutable std::shared_mutex login_mutex;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::unique_ptr<OAuthTokenKeeper> keeper;
  mutable std::shared_mutex config_mutex;
  CloudAPIDownloaderConfig config;
  std::shared_ptr<Throttler> throttle;
};

std::shared_ptr<GoogleDriveAPI> GoogleDriveAPI::create(std::string user_id, GoogleDriveLogin login,
                                                       std::string access_token, std::uint64_t expires_at,
                                                       Options options) {
  // The constructor is private, so make_shared could not be used here.
  std::shared_ptr<GoogleDriveAPI> api(new GoogleDriveAPI());
  api->user_id_ = std::move(user_id);
  auto shared = std::make_shared<Shared>();
  shared->servers = std::move(options.servers);
  shared->clock = options.clock ? options.clock : system_async_clock();
  shared->client_id = std::move(login.client_id);
  shared->client_secret = std::move(login.client_secret);
  shared->config = default_downloader_config();
  shared->throttle = std::make_shared<Throttler>(kGDriveMaxQps, shared->clock);
  // The keeper belongs to Shared and its refresher needs Shared. A shared_ptr in the lambda would
  // form a cycle that is never freed, whereas the raw pointer stays valid as long as the keeper's
  // owner does.
  Shared* raw = shared.get();
  // Gets new tokens in one of two ways. A login with its own client id and secret asks the OAuth
  // server directly; one without them sends its refresh token to the redirect server.
  auto refresher = [raw](const OAuthTokenState& state) -> boost::asio::awaitable<Result<RefreshedTokens>> {
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
    {
      // The values are copied inside a small block, so the lock is released before the coroutine
      // suspends on the network. The proxy below is read the same way.
      std::shared_lock lock(raw->login_mutex);
      client_id = raw->client_id;
      client_secret = raw->client_secret;
    }
    HttpRequest request;
    if (client_id && client_secret) {
      request.method = "POST";
      request.url = raw->servers.token_url();
      request.headers.set("Content-Type", "application/x-www-form-urlencoded");
      request.body = form_urlencode({{"client_id", *client_id},
                                     {"client_secret", *client_secret},
                                     {"refresh_token", state.refresh_token},
                                     {"grant_type", "refresh_token"}});
    } else {
      // The token becomes part of the path, so it is percent-encoded: a '/' in it would otherwise
      // start a new path segment.
      request.url =
          fmt::format("{}/refresh_token/{}", raw->servers.redirect_base(), percent_encode_unreserved(state.refresh_token));
    }
    std::optional<CloudAPIProxyInfo> proxy;
    {
      std::shared_lock lock(raw->config_mutex);
      proxy = raw->config.api_proxy;
    }
    SharedHttpClient client = get_shared_http_client(true, true, proxy);
    // The shared client can be absent; the cached one with the same proxy then takes its place.
    if (!client) client = cached_http_client(true, false, proxy);
    auto response = co_await client->send(std::move(request));
    if (!response) co_return fail(response.error());
    // The status is not looked at: a refusal is told by its body not being a token reply.
    auto body = co_await response->read_body(kErrorBodyLimit);
    if (!body) co_return fail(ErrorKind::Other, body.error().message());
    auto tokens = gdrive::gdrive_parse_refresh_token_result(*body);
    if (!tokens) co_return fail(ErrorKind::Other, tokens.error().text());
    co_return RefreshedTokens{std::move(tokens->access_token), tokens->expires_in, std::move(tokens->refresh_token)};
  };
  // The save runs as its own task; its outcome is not reported here.
  auto on_new_refresh_token = [](const OAuthTokenState&) { request_cloud_account_save(true); };
  OAuthTokenState initial;
  initial.access_token = std::move(access_token);
  initial.expires_at = expires_at;
  initial.refresh_token = std::move(login.refresh_token);
  // The keeper starts with the login's refresh token and is from here on the one place that holds
  // the current tokens.
  shared->keeper = std::make_unique<OAuthTokenKeeper>(std::move(initial), OAuthTokenPolicy{}, std::move(refresher),
                                                      std::move(on_new_refresh_token), shared->clock);
  api->shared_ = std::move(shared);
  return api;
}

std::chrono::system_clock::time_point GoogleDriveAPI::now() const { return shared_->clock->now(); }

GoogleDriveLogin GoogleDriveAPI::login_info() const {
  GoogleDriveLogin login;
  // Read from the keeper, not from the original login, because a refresh may have brought a new
  // refresh token that has to be saved.
  login.refresh_token = shared_->keeper->state().refresh_token;
  std::shared_lock lock(shared_->login_mutex);
  login.client_id = shared_->client_id;
  login.client_secret = shared_->client_secret;
  return login;
}

// Can be const because the state sits behind a pointer; the change therefore also reaches the
// clones.
void GoogleDriveAPI::set_login_info(GoogleDriveLogin login) const {
  shared_->keeper->set_refresh_token(std::move(login.refresh_token), 0);
  std::unique_lock lock(shared_->login_mutex);
  shared_->client_id = std::move(login.client_id);
  shared_->client_secret = std::move(login.client_secret);
}

std::string GoogleDriveAPI::access_token() const { return shared_->keeper->state().access_token; }
std::uint64_t GoogleDriveAPI::expires_at() const { return shared_->keeper->state().expires_at; }

// Returns the login as it stands after any refresh. Callers that need the token itself read
// access_token() afterwards.
ApiTask<GoogleDriveLogin> GoogleDriveAPI::ensure_token() const {
  // This test merely decides on the log line; the keeper makes its own decision below. With
  // expires_at 1010, the message appears from second 1000 on.
  if (shared_->keeper->state().access_token.empty() ||
      shared_->keeper->now_secs() + 10 >= shared_->keeper->state().expires_at) {
    provider_log(LogLevel::Debug, fmt::format("google_drive {} access_token expires, refreshing...", user_id_));
  }
  auto token = co_await shared_->keeper->access_token();
  if (!token) co_return fail(token.error());
  co_return login_info();
}

// The common path for metadata calls. It returns the body of a 2xx reply and turns the rest into
// errors: FileDeletedOnCloud for Drive's code 404, GoogleDriveError for its other refusals, and
// Other when the body is not a Drive error record.
ApiTask<std::string> GoogleDriveAPI::request(RequestMethod method, std::string path,
                                             std::optional<std::string> json_body) const {
  // Taken once per call and before the token check. Retries do not draw from the throttle again,
  // as the growing wait already spaces them.
  co_await shared_->throttle->consume(1);
  if (auto ensured = co_await ensure_token(); !ensured) co_return fail(ensured.error());
  // One token for the call and its retries.
  const std::string token = access_token();
  std::chrono::seconds wait{1};
  const std::string url = shared_->servers.drive_base() + encode_target(path);
  // Checked before anything is sent; the address goes into the error in redacted form.
  if (!parse_url(url, nullptr)) co_return fail(ErrorKind::UrlParse, fmt::format("invalid request address {}", redact_url(url)));
  for (;;) {
    // Built anew in each round, because send takes the request by move. For the same reason the
    // JSON body is copied, not moved, into it.
    HttpRequest request;
    request.method = std::string(request_method_verb(method));
    request.url = url;
    request.headers.set("Authorization", "Bearer " + token);
    if (json_body) {
      request.headers.set("Content-Type", "application/json");
      // A POST or PATCH without JSON, such as the one from move_file, gets an explicitly empty
      // body.
      request.body = *json_body;
    } else if (method != RequestMethod::Get && method != RequestMethod::Delete) {
      request.body = std::string();
    }
    // Fetched in each round, so a proxy changed during the back-off applies to the next try.
    const SharedHttpClient client = api_http_client();
    auto response = co_await client->send(std::move(request));
    if (!response) co_return fail(response.error());
    auto body = co_await response->text();
    if (!body) co_return fail(body.error());
    const std::uint16_t status = response->status();
    if (is_2xx(status)) co_return std::move(*body);
    auto reply = gdrive::gdrive_parse_error_response(*body);
    // Not Drive's error format, as when a proxy answers with a page of its own. The status and the
    // raw body are then the best description available.
    if (!reply) {
      co_return fail(ErrorKind::Other,
                     fmt::format("http request failed, status_code: {}, body: {}", status_text(status), *body));
    }
    const gdrive::Error& error = reply->error;
    // The code inside the JSON decides here, not the HTTP status.
    if (error.code == 404) {
      co_return fail(ErrorKind::FileDeletedOnCloud,
                     fmt::format("Google Drive file not found: code={}, message={}", error.code, error.message));
    }
    const bool rate_limited = std::any_of(error.errors.begin(), error.errors.end(),
                                          [](const gdrive::ErrorMsg& m) { return m.reason == "rateLimitExceeded"; });
    // Retries happen for this reason alone. The wait uses the provider's clock, so a clock passed
    // in through the options controls it.
    if (rate_limited && wait <= kLongestBackOff) {
      co_await shared_->clock->sleep(wait);
      wait *= 2;
      continue;
    }
    // Reached when the retries are used up, and also for any other refusal by Drive, such as
    // missing rights, so the code and message matter more than the fixed wording.
    co_return fail(ErrorKind::GoogleDriveError,
                   fmt::format("google_drive qps limit error, code: {}, message: {}, errors {} ", error.code,
                               error.message, gdrive::error_list_debug(error.errors)));
  }
}

// Asks Drive who the account is and takes the e-mail address as user id. The id belongs to this
// object and not to Shared, so it has to be set before clones are made.
ApiTask<void> GoogleDriveAPI::login_setup() {
  auto text = co_await request(RequestMethod::Get, "about?fields=user,storageQuota");
  if (!text) co_return fail(text.error());
  auto about = gdrive::gdrive_parse_about(*text);
  if (!about) co_return fail(about.error());
  if (!about->user.emailAddress) {
    co_return fail(ErrorKind::InvalidLogin, "google_drive: the account reply names no e-mail address");
  }
  user_id_ = std::move(*about->user.emailAddress);
  co_return Result<void>{};
}

std::string GoogleDriveAPI::diagnostic() const {
  const OAuthTokenState state = shared_->keeper->state();
  const CloudAPIDownloaderConfig config = downloader_config();
  // Tokens and the client secret are shown masked.
  return fmt::format(
      "GoogleDriveAPI {{ user_id: {}, login_info: LoginInfo {{ refresh_token: \"***\", client_id: {}, "
      "client_secret: {} }}, refresh_token_lock: AsyncMutex, access_token: {}, expires_in: {}, "
      "downloader_config: {{ max_queries_per_second: {} }}, throttle: {} }}",
      debug_quote(user_id_), login_info().client_id ? debug_quote(*login_info().client_id) : std::string("None"),
      login_info().client_secret ? "Some(\"***\")" : "None", state.access_token.empty() ? "\"\"" : "\"***\"",
      state.expires_at, config.max_queries_per_second, shared_->throttle->diagnostic());
}

CloudStorageApiHandle GoogleDriveAPI::clone_box() const {
  // The copy shares tokens, settings and throttle with the original, so several clones together
  // stay within one query rate.
  return std::shared_ptr<GoogleDriveAPI>(new GoogleDriveAPI(*this));
}

Result<void> GoogleDriveAPI::update_from_msgpack_config(const Bytes& login_record) const {
  // The reader is copied under the lock and called outside it, so a slow reader does not block
  // others and may itself install a new one.
  GoogleDriveLoginReader reader;
  {
    std::lock_guard lock(reader_mutex());
    reader = reader_slot();
  }
  // An empty slot means no reader was installed; the current login is then left as it is.
  if (!reader) return fail(ErrorKind::Unsupported, "the Google Drive login reader is not available in this build");
  auto login = reader(login_record);
  if (!login) return fail(login.error());
  set_login_info(std::move(*login));
  return {};
}

Capabilities GoogleDriveAPI::capabilities() const {
  Capabilities c;
  c.is_cloud_api = true;
  c.can_delete_permanently = true;
  c.support_server_side_copy = true;
  c.support_direct_download_url = true;
  c.support_qps_limit = true;
  c.should_update_from_msgpack_config = true;
  return c;
}

bool GoogleDriveAPI::matches_account(std::string_view name, std::string_view user) const {
  // Both must match, since one user name can exist with several providers.
  return name == kGoogleDriveApiName && user == user_id_;
}

Result<Bytes> GoogleDriveAPI::save_to_messagepack() const { return gdrive_login_to_msgpack(login_info()); }

CloudAPIDownloaderConfig GoogleDriveAPI::downloader_config() const {
  std::shared_lock lock(shared_->config_mutex);
  return shared_->config;
}

void GoogleDriveAPI::set_downloader_config(CloudAPIDownloaderConfig config) const {
  // Written as a negation so that NaN is caught along with zero and negative values; a plain `<=
  // 0.0` would let NaN through. All of these, and rates above the limit, become kGDriveMaxQps.
  if (!(config.max_queries_per_second > 0.0) || config.max_queries_per_second > kGDriveMaxQps) {
    config.max_queries_per_second = kGDriveMaxQps;
  }
  // The throttle keeps its own rate, so storing the config alone would not change the speed of
  // requests.
  shared_->throttle->set_max_bytes_per_time_span(config.max_queries_per_second);
  std::unique_lock lock(shared_->config_mutex);
  shared_->config = std::move(config);
}

CloudApiLimits GoogleDriveAPI::qps_limit() const {
  CloudApiLimits limits;
  limits.max_queries_per_second_limit = kGDriveMaxQps;
  return limits;
}

SharedHttpClient GoogleDriveAPI::client_for(const std::optional<CloudAPIProxyInfo>& proxy, bool data) const {
  // The shared client is preferred, and the cached one is the fallback when there is none for
  // these settings.
  if (auto client = get_shared_http_client(true, !data, proxy)) return client;
  return cached_http_client(true, false, proxy);
}

std::shared_ptr<HttpClient> GoogleDriveAPI::api_http_client() const {
  return client_for(downloader_config().api_proxy, false);
}

std::shared_ptr<HttpClient> GoogleDriveAPI::data_http_client(bool timeout) const {
  // Transfers of content have their own proxy setting, separate from the one for API calls.
  // `timeout` is handed on because a long chunk must not be cut off by a total time limit.
  const auto proxy = downloader_config().data_proxy;
  if (auto client = get_shared_http_client(timeout, false, proxy)) return client;
  return cached_http_client(timeout, false, proxy);
}

// ---- listing -----------------------------------------------------------------------------

ApiTask<std::vector<EntryHandle>> GoogleDriveAPI::list_shared_drives() const {
  std::vector<EntryHandle> out;
  std::optional<std::string> token;
  do {
    std::string path = "drives?fields=nextPageToken,drives(*)";
    if (token) path += fmt::format("&pageToken={}", *token);
    auto text = co_await request(RequestMethod::Get, std::move(path));
    if (!text) co_return fail(text.error());
    auto page = gdrive::gdrive_parse_drive_list(*text);
    if (!page) co_return fail(page.error());
    const FileTime now_time = file_time_from_system(now());
    for (auto& drive : page->drives) {
      // A drive has just its creation time, which is used for all three times of the entry.
      const FileTime when = time_or_now(drive.createdTime, now_time);
      out.emplace_back(
          entry_new(new_entry(std::move(drive.id), std::move(drive.name), FileType::Directory, 0, when, when, when), *this));
    }
    token = std::move(page->nextPageToken);
  } while (token);
  co_return out;
}

ApiTask<std::vector<EntryHandle>> GoogleDriveAPI::get_subfiles(EntryHandle folder, bool) const {
  const std::string folder_id = entry_id(*folder);
  std::vector<EntryHandle> out;
  // Shared drives belong to no folder, so they are shown in the root, ahead of the user's own
  // files.
  if (folder_id == "root") {
    auto drives = co_await list_shared_drives();
    if (!drives) co_return fail(drives.error());
    out = std::move(*drives);
  }
  std::optional<std::string> token;
  do {
    // The quotes and blanks of the q expression are left raw here; request encodes them through
    // encode_target.
    std::string path = fmt::format(
        "files?includeItemsFromAllDrives=true&supportsAllDrives=true&pageSize=1000&q='{}' in parents&{}", folder_id,
        kListFields);
    if (token) path += fmt::format("&pageToken={}", *token);
    auto text = co_await request(RequestMethod::Get, std::move(path));
    if (!text) co_return fail(text.error());
    auto page = gdrive::gdrive_parse_file_list(*text);
    if (!page) co_return fail(page.error());
    const FileTime now_time = file_time_from_system(now());
    for (auto& file : page->files) {
      // The trash is not filtered by the query.
      if (file.trashed) continue;
      const auto& shortcut = file.shortcutDetails;
      // A shortcut takes over the id and type of its target, so a shortcut to a folder can be
      // opened like one, and later calls with this id act on the target. The name remains the
      // shortcut's own.
      std::string id = shortcut ? shortcut->targetId : file.id;
      const std::string_view mime = shortcut ? std::string_view(shortcut->targetMimeType) : file.mimeType;
      const FileType type = mime == gdrive::kFolderMimeType ? FileType::Directory : FileType::RegularFile;
      const FileTime created = time_or_now(file.createdTime, now_time);
      const FileTime modified = time_or_now(file.modifiedTime, now_time);
      auto entry = entry_new(new_entry(std::move(id), std::move(file.name), type, file.size, created, modified, modified),
                             *this);
      // The link, thumbnail and checksums are optional in Drive's reply; Google's own document
      // formats, for example, have no checksums.
      if (file.webContentLink) set_locked_optional_text(entry->cells().custom_data, *file.webContentLink);
      if (file.thumbnailLink) {
        // The suffix of the link sets the picture size, so a link ending in "=s220" now ends in
        // "=s1200" and yields a larger preview. Links without it stay unchanged.
        set_locked_optional_text(entry->cells().thumbnail_url, replace_all(*file.thumbnailLink, "=s220", "=s1200"));
      }
      if (file.md5Checksum) insert_file_hash(entry->cells().hashes, HashType::Md5, *file.md5Checksum);
      if (file.sha1Checksum) insert_file_hash(entry->cells().hashes, HashType::Sha1, *file.sha1Checksum);
      out.emplace_back(std::move(entry));
    }
    token = std::move(page->nextPageToken);
  } while (token);
  co_return out;
}

// ---- file operations ---------------------------------------------------------------------

ApiTask<SpaceInfo> GoogleDriveAPI::get_space_info(EntryHandle) const {
  // The entry is ignored: the quota belongs to the account, not to a folder.
  auto text = co_await request(RequestMethod::Get, "about?fields=user,storageQuota");
  if (!text) co_return fail(text.error());
  auto about = gdrive::gdrive_parse_about(*text);
  if (!about) co_return fail(about.error());
  const auto& quota = about->storageQuota;
  // An account over its limit has nothing free, not a negative amount.
  co_return SpaceInfo{quota.limit, quota.usage, std::max<std::int64_t>(quota.limit - quota.usage, 0)};
}

ApiTask<EntryHandle> GoogleDriveAPI::create_folder(EntryHandle parent, std::string name) const {
  // Doubled braces are fmt's way of writing one brace. A name such as a"b is escaped by
  // json_string, so it cannot break the JSON.
  const std::string body = fmt::format(R"({{"name":{},"mimeType":{},"parents":[{}]}})", json_string(name),
                                       json_string(gdrive::kFolderMimeType), json_string(entry_id(*parent)));
  // The fields in the path make Drive answer with the complete record, which saves a second
  // request for the new folder.
  auto text = co_await request(RequestMethod::Post, std::string(kFolderFields), body);
  if (!text) co_return fail(text.error());
  auto file = gdrive::gdrive_parse_file(*text);
  if (!file) co_return fail(file.error());
  const FileTime now_time = file_time_from_system(now());
  const FileTime created = time_or_now(file->createdTime, now_time);
  const FileTime modified = time_or_now(file->modifiedTime, now_time);
  CloudStorageApiHandle owner = entry_api(*parent);
  // The new entry gets the API handle of its parent where there is one, so both belong to the same
  // provider object; this object is the fallback.
  co_return EntryHandle(entry_new(
      new_entry(std::move(file->id), std::move(file->name), FileType::Directory, file->size, created, modified, modified),
      owner ? *owner : static_cast<const CloudStorageApi&>(*this)));
}

ApiTask<void> GoogleDriveAPI::delete_file(EntryHandle entry, bool permanently) const {
  co_return co_await delete_by_id(entry_id(*entry), permanently);
}

// Permanent deletion is a DELETE. Otherwise a PATCH marks the file as trashed, which keeps it in
// the account's trash and makes get_subfiles skip it.
ApiTask<void> GoogleDriveAPI::delete_by_id(std::string id, bool permanently) const {
  std::string path = fmt::format("files/{}?supportsAllDrives=true", id);
  const RequestMethod method = permanently ? RequestMethod::Delete : RequestMethod::Patch;
  std::optional<std::string> body;
  if (!permanently) body = R"({"trashed":true})";
  auto done = co_await request(method, std::move(path), std::move(body));
  if (!done) co_return fail(done.error());
  co_return Result<void>{};
}

ApiTask<void> GoogleDriveAPI::rename_file(EntryHandle entry, std::string new_name) const {
  auto done = co_await request(RequestMethod::Patch, fmt::format("files/{}?supportsAllDrives=true", entry_id(*entry)),
                               fmt::format(R"({{"name":{}}})", json_string(new_name)));
  if (!done) co_return fail(done.error());
  co_return Result<void>{};
}

ApiTask<void> GoogleDriveAPI::copy_file(EntryHandle entry, EntryHandle dest) const {
  // Drive makes the copy itself; the content does not pass through this machine.
  auto done = co_await request(RequestMethod::Post, fmt::format("files/{}/copy?supportsAllDrives=true", entry_id(*entry)),
                               fmt::format(R"({{"parents":[{}]}})", json_string(entry_id(*dest))));
  if (!done) co_return fail(done.error());
  co_return Result<void>{};
}

ApiTask<void> GoogleDriveAPI::move_file(EntryHandle entry, EntryHandle dest) const {
  // A Drive file names its parents, so a move adds the new one and removes the old one in a single
  // request. Without a known parent there is nothing to remove.
  EntryHandle parent = entry_parent(*entry);
  if (!parent) co_return fail(ErrorKind::InvalidInput, "google_drive: the root folder cannot be moved");
  const std::string query =
      fmt::format("addParents={}&removeParents={}&supportsAllDrives=true", entry_id(*dest), entry_id(*parent));
  // The change is entirely in the query, so no JSON is passed.
  auto done = co_await request(RequestMethod::Patch, fmt::format("files/{}?{}", entry_id(*entry), query));
  if (!done) co_return fail(done.error());
  co_return Result<void>{};
}

// ---- downloads ---------------------------------------------------------------------------

ApiTask<std::map<std::string, std::string>> GoogleDriveAPI::get_download_headers() const {
  // The header holds the token of this moment. It does not follow later refreshes, so a long
  // download has to ask again once the token expires.
  if (auto ensured = co_await ensure_token(); !ensured) co_return fail(ensured.error());
  co_return std::map<std::string, std::string>{{"Authorization", "Bearer " + access_token()}};
}

ApiTask<DownloadUrlInfo> GoogleDriveAPI::get_download_url(EntryHandle entry, bool) const {
  DownloadUrlInfo info;
  // alt=media asks for the content in place of the metadata. The address holds no token, so it
  // works only together with the headers returned beside it.
  info.url = fmt::format("{}files/{}?alt=media&acknowledgeAbuse=true", shared_->servers.drive_base(), entry_id(*entry));
  auto headers = co_await get_download_headers();
  if (!headers) co_return fail(headers.error());
  info.user_agent = default_user_agent();
  info.headers = std::move(*headers);
  info.obtained_at = now();
  co_return info;
}

// ---- uploads -----------------------------------------------------------------------------

ApiTask<void> GoogleDriveAPI::rapid_upload(EntryHandle entry, bool, std::shared_ptr<UploadTask>) const {
  // Drive gets no hash to match here: the call just opens a session. It therefore ends in an error
  // even when all went well, CantRapidUpload being the sign that upload can go on.
  co_return co_await start_upload_session(std::move(entry));
}

// Opens a resumable session and stores its URL in the entry. The request is sent directly and not
// through request(), because the answer that counts is the Location header, not the body.
ApiTask<void> GoogleDriveAPI::start_upload_session(EntryHandle entry) const {
  EntryHandle parent = entry_parent(*entry);
  if (!parent) co_return fail(ErrorKind::InvalidInput, "google_drive: an upload needs the entry's parent folder");
  if (auto ensured = co_await ensure_token(); !ensured) co_return fail(ensured.error());
  HttpRequest request;
  request.method = "POST";
  request.url = shared_->servers.upload_base() + "files?uploadType=resumable&supportsAllDrives=true";
  request.headers.set("Authorization", "Bearer " + access_token());
  // Announces the size of the content to come; the body of this request is just the file's
  // metadata.
  request.headers.set("X-Upload-Content-Length", std::to_string(entry_size(*entry)));
  request.headers.set("Content-Type", "application/json");
  request.body = fmt::format(R"({{"name":{},"parents":[{}]}})", json_string(entry_cloud_name(*entry)),
                             json_string(entry_id(*parent)));
  const SharedHttpClient client = api_http_client();
  auto response = co_await client->send(std::move(request));
  if (!response) co_return fail(response.error());
  if (!is_2xx(response->status())) {
    auto text = co_await response->read_body(kErrorBodyLimit);
    co_return fail(upload_error(fmt::format("Failed to initiate upload ({}): {}", status_text(response->status()),
                                            text ? *text : std::string())));
  }
  (void)co_await response->read_body(kErrorBodyLimit);
  auto location = response->headers().get("Location");
  if (!location) co_return fail(no_upload_url());
  // An unusable header value is stored as the empty text, which upload later refuses as a missing
  // address.
  set_locked_optional_text(entry->cells().shadow_id, header_text(*location));
  notify_upload_text(entry);
  // The session is open at this point; is_session_open tells this result apart from a real
  // failure.
  co_return fail(AppError(RapidUploadError{RapidUploadError::Kind::CantRapidUpload, ""}));
}

ApiTask<void> GoogleDriveAPI::upload(EntryHandle entry, std::shared_ptr<TransferSource>, bool,
                                     std::shared_ptr<UploadTask> task) const {
  // A session Drive no longer knows is dropped and one new session is tried: keeping its URL
  // would fail every later run of this upload.
  for (int session = 0; session < 2; ++session) {
    // A stored URL, from rapid_upload or from an earlier run, is reused, and that is what lets an
    // interrupted upload continue.
    if (!entry_shadow_id(*entry)) {
      auto opened = co_await start_upload_session(entry);
      if (!opened && !is_session_open(opened.error())) co_return fail(opened.error());
    }
    // Read again after the session was opened, because start_upload_session delivers the URL
    // through the entry and not as a result.
    const std::optional<std::string> url = entry_shadow_id(*entry);
    if (!url || url->empty()) co_return fail(no_upload_url());
    auto outcome = co_await upload_through_session(entry, *url, task);
    if (!outcome) co_return fail(outcome.error());
    if (!outcome->dead_session) co_return Result<void>{};
    provider_log(LogLevel::Warn, fmt::format("google_drive {}: the upload session of {} is gone, starting a new one",
                                             user_id_, debug_quote(entry_full_path(*entry))));
    // Without this the second round would find the old URL and use it again. It also runs after
    // the second round, so a later upload starts with a fresh session.
    clear_locked_optional_text(entry->cells().shadow_id);
    notify_upload_text(entry);
  }
  co_return fail(upload_error("google_drive: a new upload session was refused as well"));
}

namespace {

// What a session answered to a status query or a chunk.
struct SessionReply {
  enum class Kind : std::uint8_t { Complete, Dead, Progress } kind = Kind::Progress;
  std::string text;                  // Complete: the file record
  std::optional<std::string> range;  // Progress: what Drive holds, when it holds anything
};

// Sorts a session's answer: 2xx is a finished file, 404 or 410 a dead session, 308 a request for
// more data, and anything else an error with the reply's text. It takes the Result itself, so a
// failed send passes straight through.
ApiTask<SessionReply> read_session_reply(Result<HttpResponse> reply) {
  if (!reply) co_return fail(reply.error());
  const std::uint16_t status = reply->status();
  if (is_2xx(status)) {
    auto text = co_await reply->text();
    if (!text) co_return fail(text.error());
    co_return SessionReply{SessionReply::Kind::Complete, std::move(*text), {}};
  }
  if (status != 308 && !is_dead_session(status)) {
    auto text = co_await reply->text();
    if (!text) co_return fail(AppError(ErrorKind::HttpRequestError, text.error().message()));
    co_return fail(upload_error(std::move(*text)));
  }
  (void)co_await reply->read_body(kErrorBodyLimit);
  if (is_dead_session(status)) co_return SessionReply{SessionReply::Kind::Dead, {}, {}};
  // Drive leaves the Range header out while it holds no bytes, so an absent value has a meaning of
  // its own and is passed on.
  co_return SessionReply{SessionReply::Kind::Progress, {}, reply->headers().get("Range")};
}

}  // namespace

ApiTask<GoogleDriveAPI::UploadOutcome> GoogleDriveAPI::upload_through_session(EntryHandle entry, std::string session_url,
                                                                              std::shared_ptr<UploadTask> task) const {
  // Asks the session first how much it already holds, then sends chunks from there until Drive
  // reports the file complete. A dead session is not an error but an outcome, on which upload
  // opens a new one.
  const std::uint64_t size = entry_size(*entry);
  const std::string total = std::to_string(size);
  const auto complete = [&](const std::string& text, bool check_size) -> Result<UploadOutcome> {
    auto file = gdrive::gdrive_parse_file(text);
    if (!file) return fail(file.error());
    // A session that reports a finished file of another length did not receive this content
    // (it belongs to an earlier version of the file): the content still has to be sent.
    if (check_size && file->size != size) return UploadOutcome{true};
    // From here on the entry refers to the file that Drive created.
    entry_set_id(*entry, file->id);
    return UploadOutcome{};
  };

  HttpRequest query;
  query.method = "PUT";
  query.url = session_url;
  // The asterisk in place of a range asks for the state of the session without sending content.
  query.headers.set("Content-Range", "bytes */" + total);
  query.headers.set("Content-Length", "0");
  query.body = std::string();
  const SharedHttpClient api_client = api_http_client();
  auto sent = co_await api_client->send(std::move(query));
  auto status = co_await read_session_reply(std::move(sent));
  if (!status) co_return fail(status.error());
  // The size is checked here because nothing was sent in this run, so the finished file may come
  // from earlier content. After a chunk of this run the check is left out.
  if (status->kind == SessionReply::Kind::Complete) co_return complete(status->text, true);
  if (status->kind == SessionReply::Kind::Dead) co_return UploadOutcome{true};
  // A resumed upload continues behind the bytes Drive holds; a session that reports none starts at
  // 0.
  std::uint64_t offset = status->range ? gdrive_next_offset_from_range(*status->range) : 0;
  (void)co_await report_progress(task, offset);

  // No total time limit: a 16 MiB chunk under a low upload rate limit takes minutes.
  const SharedHttpClient data_client = data_http_client(false);
  for (;;) {
    HeaderMap headers;
    std::string body;
    if (offset >= size) {
      // Nothing left to send (an empty file): the final request only names the total.
      headers.set("Content-Range", "bytes */" + total);
    } else {
      // With the 16 MiB chunk, a file of 20 MiB goes out as bytes 0-16777215 and then
      // 16777216-20971519. The chunk is held in memory as a whole.
      auto bytes = co_await read_exact(entry, offset, std::min(size - offset, kGDriveChunkSize));
      if (!bytes) co_return fail(bytes.error());
      body = std::move(*bytes);
      // The range is inclusive, hence the -1. The body cannot be empty here, since offset is below
      // size and read_exact returns the full length or fails.
      headers.set("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + body.size() - 1, total));
    }
    auto put = co_await http_client_send(data_client, session_url, headers, std::move(body));
    auto reply = co_await read_session_reply(std::move(put));
    if (!reply) co_return fail(reply.error());
    if (reply->kind == SessionReply::Kind::Complete) co_return complete(reply->text, false);
    if (reply->kind == SessionReply::Kind::Dead) co_return UploadOutcome{true};
    // After a chunk, an answer without a range does not show that anything was stored, so the run
    // stops. The session URL stays in the entry, and a later run asks for the state again.
    if (!reply->range) {
      (void)co_await report_progress(task, offset);
      co_return fail(upload_error("no range header found"));
    }
    // Drive's count decides, not the amount sent. If it kept only bytes 0-8388607 of a 16 MiB
    // chunk, the next one starts at 8388608 and repeats the lost half.
    offset = gdrive_next_offset_from_range(*reply->range);
    (void)co_await report_progress(task, offset);
  }
}

// ---- construction ------------------------------------------------------------------------

std::shared_ptr<GoogleDriveAPI> google_drive_from_saved_login(std::string user, GoogleDriveLogin login) {
  // No access token is saved with a login, so it starts empty and with an expiry of now;
  // ensure_token treats it as expired from the first call on.
  return GoogleDriveAPI::create(std::move(user), std::move(login), std::string(), now_unix_secs());
}

ApiTask<std::shared_ptr<GoogleDriveAPI>> google_drive_new(std::string refresh_token, std::string access_token,
                                                          std::uint64_t expires_in) {
  // `expires_in` counts seconds from now and is turned into a point in time. The user id is empty
  // until login_setup fills it, and with no client id or secret, refreshes go through the redirect
  // server.
  auto api = GoogleDriveAPI::create(std::string(), GoogleDriveLogin{std::move(refresh_token), {}, {}},
                                    std::move(access_token), now_unix_secs() + expires_in);
  // Also proves that the tokens work: if the account query fails, no provider is returned.
  if (auto setup = co_await api->login_setup(); !setup) co_return fail(setup.error());
  co_return api;
}

}  // namespace qv
