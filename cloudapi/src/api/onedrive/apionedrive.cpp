/*
 * Talks to the Graph API for one OneDrive account and turns its JSON items into entries. Most
 * calls go through onedrive_request, which builds the URL, has graph_exchange send it with the
 * token keeper's authorisation, and turns a reply outside 2xx into an AppError. Calls that need
 * the raw status or headers use graph_exchange directly, while copy monitors and upload sessions
 * are reached on plain clients without the bearer token. The user id, the downloader configuration
 * and the token keeper live together in Shared. Uploading runs in two steps: rapid_upload opens a
 * session and stores it in the entry's shadow id, and upload resumes from there.
 */
#include "api/onedrive/apionedrive.h"
#include "api/upload_stream.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/localfs/apilocalfile.h"
#include "api/provider_registry.h"
#include "config/msgpack_codec.h"
#include "config/provider_tables.h"
#include "entry/entry.h"
#include "entry/entry_listing.h"
#include "entry/entry_read.h"
#include "net/http_client.h"

namespace qv {

namespace asio = boost::asio;
using namespace onedrive;

namespace {

constexpr std::string_view kTokenRedirectPath = "/access_token_onedrive_common";

// Text that does not parse gives no time instead of an error, so one odd date in a listing costs
// the entry that time and not the whole page.
std::optional<FileTime> graph_time(const std::string& text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return file_time_from_system(*t);
}

// Header values may be used as a URL only when they are visible ASCII (and tabs).
bool usable_location(std::string_view v) {
  // Bytes above 127 are refused whether char is signed or not: as a signed value they are negative
  // and fail c >= 32, as an unsigned one they fail c <= 126. Line breaks and other control
  // characters fail the lower bound, and an empty value is refused before the scan.
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// Writes the values without their header names, each through debug_quote. The size test works as a
// "not the first" flag: out holds just "[" until a value has been added, so two values are joined
// by one comma and a single value gets none.
std::string header_values_debug(const HeaderMap& headers) {
  std::string out = "[";
  for (const auto& field : headers.fields()) {
    if (out.size() > 1) out += ", ";
    out += debug_quote(field.second);
  }
  return out + "]";
}

// The error a failed Graph reply stands for.
AppError graph_error(std::uint16_t status, const std::string& body) {
  // A body that is not the Graph error record, such as a proxy's HTML page, ends as Other with the
  // status and the raw text. A readable one is sorted by its code: itemNotFound becomes
  // FileDeletedOnCloud so that callers can tell a vanished item from other refusals, and the rest
  // become OnedriveError with the inner code, or an empty one where there is none.
  auto parsed = read_json_text<ErrorMsg>(body, [](JsonReader& r) { return read_record(r, error_msg_def()); });
  if (!parsed) {
    return AppError(ErrorKind::Other,
                    fmt::format("http request failed, status_code: {}, body: {}", status_text(status), body));
  }
  const Error& e = parsed->error;
  if (e.code == "itemNotFound") {
    return AppError(ErrorKind::FileDeletedOnCloud,
                    fmt::format("OneDrive file not found: code={}, message={}", e.code, e.message));
  }
  return AppError(ErrorKind::OnedriveError, fmt::format("onedrive error, code: {}, message: {} innerError: {}", e.code,
                                                        e.message, e.inner_error ? e.inner_error->code : ""));
}

// A 2xx reply's body, else its Graph error.
asio::awaitable<Result<std::string>> graph_reply_text(HttpResponse response) {
  // The body is read before the status is judged, because the text of a failed reply is what
  // graph_error needs. A body that cannot be read is therefore an HttpRequestError even if the
  // status was 2xx.
  Result<std::string> text = co_await response.text();
  if (!text) co_return fail(ErrorKind::HttpRequestError, text.error().message());
  const std::uint16_t status = response.status();
  if (status >= 200 && status <= 299) co_return std::move(*text);
  co_return fail(graph_error(status, *text));
}

// Keeps the message but drops the original kind, so whoever handles the upload sees a Fatal
// UploadFailure whatever went wrong underneath.
AppError as_fatal_upload(const AppError& e) {
  return AppError(UploadFailure{UploadFailure::Kind::Fatal, e.message()});
}

}  // namespace

// ---- endpoints, login record ---------------------------------------------------------------

OneDriveEndpoints OneDriveEndpoints::at(std::string_view graph_v1, std::string_view redirect_host) {
  // Trailing slashes are stripped first, so a base ending in "v1.0" and one ending in "v1.0/" both
  // give "v1.0/me/". The Graph base ends in a slash, which is why onedrive_request adds its path
  // without one; the redirect base ends without, and the refresher supplies the slash before
  // "refresh_token".
  return {strip_trailing_slashes(graph_v1) + "/me/",
          strip_trailing_slashes(redirect_host) + std::string(kTokenRedirectPath)};
}

OneDriveEndpoints OneDriveEndpoints::from_tunables() { return at(ONEDRIVE_GRAPH_URL(), ONEDRIVE_REDIRECT_URL()); }

// The record is positional: an array of two, the refresh token first and its expiry in Unix
// seconds second. The reader is installed separately through install_onedrive_login_reader, so a
// change of order or count here has to be matched there, and logins saved earlier still have the
// old shape.
Bytes onedrive_login_to_msgpack(const OneDriveLogin& login) {
  MsgPackWriter w;
  w.array_header(2);
  w.str(login.refresh_token);
  w.uint(login.refresh_token_expires);
  return w.take();
}

namespace {
// A function-local static is built on first use, so a reader can be installed during the start-up
// of another translation unit without depending on the order in which globals are initialised.
Guarded<OneDriveLoginReader>& login_reader_cell() {
  static Guarded<OneDriveLoginReader> cell;
  return cell;
}
}  // namespace

void install_onedrive_login_reader(OneDriveLoginReader reader) { login_reader_cell().set(std::move(reader)); }

// ---- the provider's shared state -----------------------------------------------------------

struct OneDriveAPI::Shared {
  // The state behind a OneDriveAPI, held by pointer so that its address stays fixed while the
  // keeper's refresher points into it.
  explicit Shared(OneDriveOptions o) : options(std::move(o)) {}
  OneDriveOptions options;
  // Declared before keeper on purpose: members are destroyed in reverse order, so the keeper,
  // whose refresher holds a pointer to this cell, goes first.
  Guarded<std::string> user_id;
  // Read anew each time a client is asked for, so a changed proxy applies from the next request on
  // without rebuilding the provider.
  Guarded<CloudAPIDownloaderConfig> config{default_downloader_config()};
  std::unique_ptr<OAuthTokenKeeper> keeper;
};

namespace {

// Renews the access token at the token redirect service with the stored refresh token alone.
OAuthTokenKeeper::Refresher onedrive_refresher(const Guarded<std::string>* user_id, std::string redirect_base) {
  // The captures and state are used only before the first co_await. Keep it so: the closure and
  // the state belong to the caller, and reading them after a suspension would rely on both still
  // being there.
  return [user_id, redirect_base = std::move(redirect_base)](
             const OAuthTokenState& state) -> asio::awaitable<Result<RefreshedTokens>> {
    provider_log(LogLevel::Debug, fmt::format("onedrive {} access_token expires, refreshing...", user_id->get()));
    HttpRequest request;
    // Percent-encoded: a token holding '/', '?' or '#' would otherwise name another address.
    request.url = fmt::format("{}/refresh_token/{}", redirect_base, percent_encode_unreserved(state.refresh_token));
    // The request goes straight to a client and not through graph_exchange, which would ask the
    // keeper for an access token in the middle of the refresh that is meant to produce one.
    const SharedHttpClient client = get_shared_http_client(true, true, std::nullopt);
    if (!client) co_return fail(ErrorKind::HttpRequestError, "no HTTP client");
    Result<HttpResponse> response = co_await client->send(std::move(request));
    if (!response) co_return fail(ErrorKind::HttpRequestError, response.error().message());
    Result<std::string> body = co_await response->text();
    if (!body) co_return fail(ErrorKind::Other, body.error().message());
    auto tokens = read_json_text<RefreshTokenResult>(
        *body, [](JsonReader& r) { return read_record(r, refresh_token_result_def()); });
    if (!tokens) co_return fail(ErrorKind::Other, tokens.error().text());
    // The service's answer carries a refresh token as well as an access token, and both are handed
    // to the keeper. expires_in is passed on as the duration received; it is not turned into a
    // point in time here.
    co_return RefreshedTokens{std::move(tokens->access_token), tokens->expires_in, std::move(tokens->refresh_token)};
  };
}

// A clock at or before the epoch gives 0, since casting a negative count to an unsigned type would
// wrap to a huge time and make tokens look valid practically for ever. Fractions are cut: 1.9 s
// gives 1.
std::uint64_t unix_secs_on(const AsyncClock& clock) {
  const auto since = clock.now().time_since_epoch();
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

// Both ways of creating a provider end here. The order matters: Shared must exist before the
// keeper is built, because the refresher takes the address of its user_id.
std::shared_ptr<OneDriveAPI> OneDriveAPI::make(std::string user_id, OAuthTokenState tokens, OneDriveOptions options) {
  std::shared_ptr<OneDriveAPI> api(new OneDriveAPI());
  api->shared_ = std::make_shared<Shared>(std::move(options));
  Shared& s = *api->shared_;
  s.user_id.set(std::move(user_id));
  OAuthTokenPolicy policy;
  policy.refresh_token_keep = std::chrono::seconds(kOneDriveRefreshTokenKeepSecs);
  // The keeper gets three things from here: how to refresh, what to do when tokens should be
  // saved, and the clock to measure expiry by. The save callback ignores the state it is given and
  // only requests an account save; save_to_messagepack reads the tokens from the keeper itself.
  s.keeper = std::make_unique<OAuthTokenKeeper>(
      std::move(tokens), policy, onedrive_refresher(&s.user_id, s.options.endpoints.token_redirect_base),
      [](const OAuthTokenState&) {
        provider_log(LogLevel::Info, "saving new fresh_token");
        request_cloud_account_save(false);
      },
      s.options.clock);
  return api;
}

std::shared_ptr<OneDriveAPI> OneDriveAPI::from_saved_login(std::string user_id, OneDriveLogin login,
                                                           OneDriveOptions options) {
  const std::uint64_t now = unix_secs_on(*options.clock);
  // A saved login holds no access token, so the state starts with an empty one that expires now.
  // The first authorised request thus depends on a refresh with the stored refresh token.
  return make(std::move(user_id), {"", now, std::move(login.refresh_token), login.refresh_token_expires},
              std::move(options));
}

ApiTask<std::shared_ptr<OneDriveAPI>> OneDriveAPI::new_from_tokens(std::string refresh_token, std::string access_token,
                                                                   std::uint64_t expires_in, OneDriveOptions options) {
  // Lifetimes become absolute Unix seconds on the provider's own clock: with now at 1000 and
  // expires_in at 3600, the access token is held to expire at 4600. The refresh token's limit is
  // counted from the same moment with kOneDriveRefreshTokenKeepSecs.
  const std::uint64_t now = unix_secs_on(*options.clock);
  auto api = make("",
                  {std::move(access_token), now + expires_in, std::move(refresh_token),
                   now + kOneDriveRefreshTokenKeepSecs},
                  std::move(options));
  // The request runs with the default configuration: no proxy, even when the add flow sets one.
  auto text = co_await api->onedrive_request(RequestMethod::Get, "drive");
  if (!text) co_return fail(text.error());
  auto drive = parse_graph_json(*text, drive_def());
  if (!drive) co_return fail(drive.error());
  const UserInfo& user = drive->owner.user;
  // The provider was made with an empty user id, because only the drive's owner record tells whose
  // tokens these are. The e-mail is preferred and the id is used when no e-mail is given. Without
  // either the login is refused, since matches_account compares this value to tell accounts apart.
  std::optional<std::string> identity = user.email ? user.email : user.id;
  if (!identity || identity->empty()) {
    co_return fail(ErrorKind::InvalidLogin, "the OneDrive drive names no owner (neither e-mail nor id)");
  }
  api->shared_->user_id.set(std::move(*identity));
  co_return api;
}

std::string OneDriveAPI::user_id() const { return shared_->user_id.get(); }
std::chrono::system_clock::time_point OneDriveAPI::now() const { return shared_->options.clock->now(); }
OAuthTokenState OneDriveAPI::token_state() const { return shared_->keeper->state(); }
const OneDriveEndpoints& OneDriveAPI::endpoints() const { return shared_->options.endpoints; }

// Leaves out the access token: a login restored from this record gets a new one by refreshing.
OneDriveLogin OneDriveAPI::login() const {
  OAuthTokenState s = shared_->keeper->state();
  return {std::move(s.refresh_token), s.refresh_token_keep_until};
}

// Meant for logs and debug output, so both tokens are replaced by REDACTED and only the user id is
// shown. Keep any secret added to Shared out of this text.
std::string OneDriveAPI::diagnostic() const {
  return fmt::format("OneDriveAPI {{ user_id: {}, refresh_token: \"{}\", access_token: \"{}\" }}",
                     debug_quote(user_id()), REDACTED, REDACTED);
}

// Copies the handle and not the state: the clone points to the same Shared, so a token refresh or
// a new downloader configuration made through one is seen by the other.
CloudStorageApiHandle OneDriveAPI::clone_box() const { return std::shared_ptr<OneDriveAPI>(new OneDriveAPI(*this)); }

// Replaces the refresh token and its expiry in the running keeper; the user id and the
// configuration stay as they are. It can be const because the change happens behind shared_.
// Without an installed reader it fails as Unsupported and leaves the tokens alone, as it does when
// the record cannot be read.
Result<void> OneDriveAPI::update_from_msgpack_config(const Bytes& login_record) const {
  auto reader = login_reader_cell().get();
  if (!reader) return fail(ErrorKind::Unsupported, "the OneDrive login reader is not available in this build");
  auto login = reader(login_record);
  if (!login) return fail(login.error());
  shared_->keeper->set_refresh_token(std::move(login->refresh_token), login->refresh_token_expires);
  return {};
}

Capabilities OneDriveAPI::capabilities() const {
  Capabilities c;
  c.is_cloud_api = true;
  c.has_detail_properties = true;
  c.can_search = true;
  c.can_content_search = true;
  c.support_server_side_copy = true;
  c.support_direct_download_url = true;
  c.should_update_from_msgpack_config = true;
  return c;
}

bool OneDriveAPI::matches_account(std::string_view name, std::string_view user) const {
  return name == kOneDriveApiName && user == user_id();
}

Result<Bytes> OneDriveAPI::save_to_messagepack() const { return onedrive_login_to_msgpack(login()); }

CloudAPIDownloaderConfig OneDriveAPI::downloader_config() const { return shared_->config.get(); }
void OneDriveAPI::set_downloader_config(CloudAPIDownloaderConfig config) const {
  shared_->config.set(std::move(config));
}

std::shared_ptr<HttpClient> OneDriveAPI::api_http_client() const {
  return get_shared_http_client(true, true, downloader_config().api_proxy);
}

// The second argument turns off following redirects, unlike in api_http_client, and the proxy is
// the data proxy and not the API one. Chunk uploads pass false for timeout, as a large piece on a
// slow line may take long.
std::shared_ptr<HttpClient> OneDriveAPI::data_http_client(bool timeout) const {
  return get_shared_http_client(timeout, false, downloader_config().data_proxy);
}

// ---- requests ------------------------------------------------------------------------------

ApiTask<HttpResponse> OneDriveAPI::graph_exchange(RequestMethod method, std::string url,
                                                  std::optional<std::string> json_body,
                                                  const SharedHttpClient& client) const {
  // The address is checked before anything is sent, and the error shows it through redact_url
  // because its query may carry credentials. A reply with an error status still counts as success
  // here: get_download_url needs the 3xx replies and copy_file the 202, so judging the status is
  // left to the caller.
  if (!parse_url(url, nullptr)) co_return fail(ErrorKind::UrlParse, fmt::format("invalid URL {}", redact_url(url)));
  if (!client) co_return fail(ErrorKind::HttpRequestError, "no HTTP client");
  HttpRequest request;
  request.method = std::string(request_method_verb(method));
  request.url = std::move(url);
  // The plain-text type is a default for a PUT without JSON; a JSON body sets the same header
  // again just below.
  if (method == RequestMethod::Put) request.headers.set("Content-Type", "text/plain");
  if (json_body) {
    request.headers.set("Content-Type", "application/json");
    request.body = std::move(*json_body);
  } else if (method == RequestMethod::Post || method == RequestMethod::Patch || method == RequestMethod::Put) {
    // A POST, PATCH or PUT without content states its zero length explicitly. The empty file
    // stored by upload and the request that opens an upload session both go out this way.
    request.headers.set("Content-Length", "0");
    request.body = std::string();
  }
  Result<HttpResponse> response = co_await shared_->keeper->send(*client, std::move(request));
  if (!response) {
    // HttpRequestError and Other keep their kind, and a refresh that failed reports one of these
    // two. Errors of other kinds are turned into HttpRequestError with only their message kept.
    if (response.error().kind() == ErrorKind::HttpRequestError) co_return fail(response.error());
    if (response.error().kind() == ErrorKind::Other) co_return fail(response.error());
    co_return fail(ErrorKind::HttpRequestError, response.error().message());
  }
  co_return std::move(*response);
}

ApiTask<std::string> OneDriveAPI::onedrive_request(RequestMethod method, std::string path,
                                                   std::optional<KeyValuePairs> query,
                                                   std::optional<std::string> json_body) const {
  std::string url = endpoints().graph_me_base + path;
  if (query && !query->empty()) {
    // Lets a path bring its own query: "a?b=1" is continued with "&", while a path without "?"
    // gets one. An empty query adds nothing, so no stray "?" is left at the end.
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_urlencode(*query);
  }
  auto response = co_await graph_exchange(method, std::move(url), std::move(json_body), api_http_client());
  if (!response) co_return fail(response.error());
  auto text = co_await graph_reply_text(std::move(*response));
  // The error text can quote the reply's body, so it passes through the keeper's scrub before it
  // reaches a log or the user.
  if (!text) co_return fail(shared_->keeper->scrub(text.error()));
  co_return text;
}

// ---- entries -------------------------------------------------------------------------------

EntryAttr onedrive_item_attr(const OneDriveItem& item) {
  // An item with a file record is a regular file and anything else is treated as a folder. A
  // folder's reported size is dropped and 0 is used, so it is not mistaken for the length of some
  // content.
  const bool file = item.file.has_value();
  const auto modified = graph_time(item.last_modified_date_time);
  return new_entry(item.id, item.name, file ? FileType::RegularFile : FileType::Directory, file ? item.size : 0,
                   graph_time(item.created_date_time), modified, modified);
}

// Sets a hash only when the item brings a "sha1Hash"; otherwise the entry keeps the hashes it
// already has. Folders have no file record and return at once.
void apply_item_hash(const Entry& entry, const OneDriveItem& item) {
  if (!item.file || !item.file->hashes) return;
  auto it = item.file->hashes->find("sha1Hash");
  if (it != item.file->hashes->end()) insert_file_hash(entry.cells().hashes, HashType::Sha1, it->second);
}

void apply_item_thumbnail(const Entry& entry, const OneDriveItem& item) {
  if (!item.thumbnails) return;
  for (const Thumbnail& t : *item.thumbnails) {
    if (t.source) {
      set_locked_optional_text(entry.cells().thumbnail_url, t.source->url);
      continue;
    }
    // Without a source image the sizes are tried from large to small and the first one present is
    // taken. An item with none of them leaves the entry's thumbnail address as it was.
    const std::optional<ThumbnailInfo>* sized[] = {&t.large, &t.medium, &t.small};
    for (const auto* info : sized) {
      if (*info) {
        set_locked_optional_text(entry.cells().thumbnail_url, (*info)->url);
        return;
      }
    }
  }
}

// The parent path has a drive prefix that ends in a colon, and the part after the colon is what
// the user knows. For "/drive/root:/Docs" and the name "a.txt", ":/" is found and the text after
// the colon is "/Docs", giving "/Docs/a.txt". A parent path without ":/", such as "/drive/root:",
// or no parent at all gives "/a.txt".
std::string onedrive_original_path(const OneDriveItem& item) {
  if (!item.parent_reference || !item.parent_reference->path) return "/" + item.name;
  const std::string& p = *item.parent_reference->path;
  const auto at = p.find(":/");
  if (at == std::string::npos) return "/" + item.name;
  return fmt::format("{}/{}", p.substr(at + 1), item.name);
}

// Serves both listing and searching. The keyword is percent-encoded because it becomes part of the
// path, where a "/" or "?" of its own would change the address.
ApiTask<std::vector<EntryHandle>> OneDriveAPI::list_drive_items(EntryHandle parent,
                                                                std::optional<std::string> keyword) const {
  const std::string id = entry_id(*parent);
  KeyValuePairs query;
  query.emplace_back(std::string("$expand"), std::string("thumbnails"));
  std::string path;
  if (keyword) {
    path = fmt::format("drive/items/{}/search(q='{}')", id, percent_encode_unreserved(*keyword));
    query.emplace_back(std::string("$top"), std::string("1000"));
  } else {
    path = fmt::format("drive/items/{}/children", id);
  }
  auto text = co_await onedrive_request(RequestMethod::Get, std::move(path), std::move(query));
  std::vector<EntryHandle> out;
  // Each pass parses the page held in text, appends its entries and fetches the next page if there
  // is a link. The first page comes from onedrive_request; later ones use graph_exchange, because
  // the link is already a complete address and must not get the base in front. An error on a later
  // page fails the whole call, so a partial listing is not taken for a full one.
  while (true) {
    if (!text) co_return fail(text.error());
    auto page = parse_graph_json(*text, item_list_def());
    if (!page) co_return fail(page.error());
    for (const OneDriveItem& item : page->value) {
      auto entry = entry_new(onedrive_item_attr(item), *this);
      apply_item_hash(*entry, item);
      apply_item_thumbnail(*entry, item);
      out.emplace_back(std::move(entry));
    }
    if (!page->next_link) co_return out;
    // The next page's address carries its own query; it is followed unchanged.
    auto response = co_await graph_exchange(RequestMethod::Get, std::move(*page->next_link), std::nullopt,
                                            api_http_client());
    if (!response) co_return fail(response.error());
    text = co_await graph_reply_text(std::move(*response));
  }
}

ApiTask<std::vector<EntryHandle>> OneDriveAPI::get_subfiles(EntryHandle folder, bool) const {
  co_return co_await list_drive_items(std::move(folder), std::nullopt);
}

ApiTask<std::vector<EntryHandle>> OneDriveAPI::search(EntryHandle folder, std::string keyword) const {
  co_return co_await list_drive_items(std::move(folder), std::move(keyword));
}

ApiTask<FileDetailProperties> OneDriveAPI::get_file_detail_properties(EntryHandle entry) const {
  KeyValuePairs query;
  // parentReference has to stay in this selection: onedrive_original_path takes the folder from it
  // and would otherwise place each file at the root.
  query.emplace_back(std::string("$select"),
                     std::string("id,name,size,createdDateTime,lastModifiedDateTime,parentReference"));
  auto text = co_await onedrive_request(RequestMethod::Get, fmt::format("drive/items/{}", entry_id(*entry)),
                                        std::move(query));
  if (!text) co_return fail(text.error());
  auto item = parse_graph_json(*text, item_def());
  if (!item) co_return fail(item.error());
  FileDetailProperties p;
  p.original_path = onedrive_original_path(*item);
  co_return p;
}

// The entry is ignored because the quota belongs to the whole drive.
ApiTask<SpaceInfo> OneDriveAPI::get_space_info(EntryHandle) const {
  auto text = co_await onedrive_request(RequestMethod::Get, "drive");
  if (!text) co_return fail(text.error());
  auto drive = parse_graph_json(*text, drive_def());
  if (!drive) co_return fail(drive.error());
  co_return SpaceInfo{drive->quota.total, drive->quota.used, drive->quota.remaining};
}

// ---- changes -------------------------------------------------------------------------------

ApiTask<EntryHandle> OneDriveAPI::create_folder(EntryHandle parent, std::string name) const {
  auto text = co_await onedrive_request(RequestMethod::Post, fmt::format("drive/items/{}/children", entry_id(*parent)),
                                        std::nullopt, item_create_body(name));
  if (!text) co_return fail(text.error());
  auto item = parse_graph_json(*text, item_def());
  if (!item) co_return fail(item.error());
  // Name, id and times come from the reply and not from the argument, so the entry shows what the
  // service actually stored. The type is fixed to Directory, as this request creates nothing else.
  const auto modified = graph_time(item->last_modified_date_time);
  co_return EntryHandle(entry_new(
      new_entry(item->id, item->name, FileType::Directory, 0, graph_time(item->created_date_time), modified, modified),
      *this));
}

ApiTask<void> OneDriveAPI::delete_by_id(std::string id, bool) const {
  auto text = co_await onedrive_request(RequestMethod::Delete, fmt::format("drive/items/{}", id));
  if (!text) co_return fail(text.error());
  co_return Result<void>{};
}

ApiTask<void> OneDriveAPI::delete_file(EntryHandle entry, bool permanently) const {
  co_return co_await delete_by_id(entry_id(*entry), permanently);
}

ApiTask<void> OneDriveAPI::rename_file(EntryHandle entry, std::string new_name) const {
  // The update body takes a new parent and a new name, both optional. Renaming passes only the
  // name and move_file only the parent, so the other property is left alone.
  auto text = co_await onedrive_request(RequestMethod::Patch, fmt::format("drive/items/{}", entry_id(*entry)),
                                        std::nullopt, item_update_body(std::nullopt, new_name));
  if (!text) co_return fail(text.error());
  co_return Result<void>{};
}

ApiTask<void> OneDriveAPI::move_file(EntryHandle entry, EntryHandle dest) const {
  auto text = co_await onedrive_request(RequestMethod::Patch, fmt::format("drive/items/{}", entry_id(*entry)),
                                        std::nullopt, item_update_body(entry_id(*dest), std::nullopt));
  if (!text) co_return fail(text.error());
  co_return Result<void>{};
}

ApiTask<void> OneDriveAPI::copy_file(EntryHandle entry, EntryHandle dest) const {
  auto response = co_await graph_exchange(
      RequestMethod::Post, fmt::format("{}drive/items/{}/copy", endpoints().graph_me_base, entry_id(*entry)),
      item_copy_body(entry_id(*dest), entry_name(*entry)), api_http_client());
  if (!response) co_return fail(response.error());
  // The status and the Location header are taken out first, because the response is moved into
  // graph_reply_text on the next step and cannot be asked afterwards.
  const std::uint16_t status = response->status();
  std::optional<std::string> monitor = response->headers().get("Location");
  auto text = co_await graph_reply_text(std::move(*response));
  if (!text) co_return fail(text.error());
  // Graph copies in the background: 202 names the monitor that tells when the copy exists.
  if (status != 202) co_return Result<void>{};
  if (!monitor || !usable_location(*monitor)) {
    co_return fail(ErrorKind::OnedriveError, "onedrive copy accepted without a monitor address");
  }
  co_return co_await follow_copy_monitor(std::move(*monitor));
}

ApiTask<void> OneDriveAPI::follow_copy_monitor(std::string monitor_url) const {
  const OneDriveOptions& o = shared_->options;
  // The limit covers the whole wait, measured on the provider's clock, and the pause between
  // questions starts at copy_poll_first.
  const auto deadline = now() + o.copy_time_limit;
  std::chrono::milliseconds pause = o.copy_poll_first;
  // The monitor is pre-authorised and lives on another host: no bearer token, no redirects
  // (its 303 to the new item already means done).
  const SharedHttpClient client = get_shared_http_client(true, false, downloader_config().api_proxy);
  if (!client) co_return fail(ErrorKind::HttpRequestError, "no HTTP client");
  while (true) {
    HttpRequest request;
    request.url = monitor_url;
    auto response = co_await client->send(std::move(request));
    if (!response) co_return fail(ErrorKind::HttpRequestError, response.error().message());
    const std::uint16_t status = response->status();
    auto body = co_await response->text();
    if (!body) co_return fail(ErrorKind::HttpRequestError, body.error().message());
    if (status >= 300 && status <= 399) co_return Result<void>{};
    if (status < 200 || status > 299) co_return fail(graph_error(status, *body));
    // Parsing without exceptions gives a discarded value for text that is not JSON. That is no
    // object, so state stays empty and the status code alone decides below.
    const nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
    const std::string state = j.is_object() && j.contains("status") && j["status"].is_string()
                                  ? j["status"].get<std::string>()
                                  : std::string();
    if (state == "completed") co_return Result<void>{};
    if (state == "failed") {
      std::string why = j.contains("error") ? j["error"].dump() : *body;
      co_return fail(ErrorKind::OnedriveError, fmt::format("onedrive copy failed: {}", why));
    }
    if (state.empty() && status == 200) co_return Result<void>{};  // the monitor answered with the item
    // Gives up as soon as the next question would fall after the deadline, instead of sleeping
    // through a pause whose answer would come too late. The copy may still finish on the service
    // after this error.
    if (now() + pause > deadline) {
      co_return fail(ErrorKind::TimedOut, fmt::format("onedrive copy not completed after {} s (status {})",
                                                      o.copy_time_limit.count(), debug_quote(state)));
    }
    co_await o.clock->sleep(pause);
    // Doubles up to the cap: with a first pause of 500 ms and a cap of 3 s the waits are 500,
    // 1000, 2000, 3000 and then 3000 ms each time.
    pause = std::min(pause * 2, o.copy_poll_max);
  }
}

// ---- downloads -----------------------------------------------------------------------------

ApiTask<DownloadUrlInfo> OneDriveAPI::get_download_url(EntryHandle entry, bool) const {
  const std::string path = fmt::format("{}/drive/items/{}/content", endpoints().graph_me_base, entry_id(*entry));
  // Not following the redirect: its address is the download URL. No proxy on this client.
  auto response = co_await graph_exchange(RequestMethod::Get, path, std::nullopt,
                                          get_shared_http_client(true, false, std::nullopt));
  if (!response) co_return fail(response.error());
  const std::uint16_t status = response->status();
  DownloadUrlInfo info;
  info.user_agent = DEFAULT_USER_AGENT();
  // A redirect whose address is missing or not usable leaves info.url empty, which the check
  // further down turns into an error showing the status and the headers received.
  if (status >= 300 && status <= 399) {
    auto location = response->headers().get("Location");
    if (!location) location = response->headers().get("location");
    if (location && usable_location(*location)) info.url = std::move(*location);
  } else if (status >= 200 && status <= 299) {
    info.url = path;
  }
  if (info.url.empty()) {
    co_return fail(ErrorKind::Other, fmt::format("failed to get onedrive download url (status: {}, headers: {})",
                                                 status_text(status), header_values_debug(response->headers())));
  }
  auto headers = co_await get_download_headers();
  if (headers) info.headers = std::move(*headers);
  // The bearer token is added only when the content address itself is used for the download. A
  // redirect address leads elsewhere and works without it, so the account's token is not sent
  // there.
  if (status >= 200 && status <= 299) {
    auto token = co_await shared_->keeper->access_token();
    if (!token) co_return fail(token.error());
    info.headers["authorization"] = "Bearer " + *token;
  }
  info.obtained_at = now();
  info.expires_at = info.obtained_at + std::chrono::seconds(kOneDriveDownloadUrlLifetimeSecs);
  co_return info;
}

std::optional<std::chrono::system_clock::time_point> OneDriveAPI::download_url_expire_time(std::string_view) const {
  return now() + std::chrono::seconds(kOneDriveDownloadUrlLifetimeSecs);
}

// ---- uploads -------------------------------------------------------------------------------

ApiTask<UploadSession> OneDriveAPI::open_upload_session(EntryHandle entry) const {
  // The file is addressed by its parent's id and its name, since it has no id of its own on the
  // drive yet. Both parts are encoded because ":" and "/" separate the pieces of this address.
  EntryHandle parent = entry_parent(*entry);
  if (!parent) co_return fail(as_fatal_upload(AppError(ErrorKind::Other, "parent is none")));
  auto text = co_await onedrive_request(RequestMethod::Post,
                                        fmt::format("drive/items/{}:/{}:/createUploadSession",
                                                    percent_encode_unreserved(entry_id(*parent)),
                                                    percent_encode_unreserved(entry_cloud_name(*entry))));
  if (!text) co_return fail(as_fatal_upload(text.error()));
  auto session = parse_graph_json(*text, upload_session_def());
  if (!session) co_return fail(as_fatal_upload(session.error()));
  // The session is stored with the entry before it is used, so a later call of upload can pick it
  // up and continue where the service stopped receiving.
  co_await entry_set_shadow_id(entry, write_upload_session(*session), true);
  co_return std::move(*session);
}

ApiTask<void> OneDriveAPI::rapid_upload(EntryHandle entry, bool, std::shared_ptr<UploadTask>) const {
  // The size of the content to store: the length known from an earlier listing or truncation
  // may be stale (a file cut to nothing and written again would be stored empty).
  if (entry_size(*entry) == 0) {
    co_return fail(AppError(RapidUploadError{RapidUploadError::Kind::CantRapidUpload,
                                             fmt::format("can't rapid upload 0 size file {} ", entry_full_path(*entry))}));
  }
  // This never completes an upload: it ends in CantRapidUpload, which sends the caller on to
  // upload. What stays behind is the session that open_upload_session saved with the entry. Empty
  // files are turned away earlier, as upload stores them with a single PUT and no session.
  auto session = co_await open_upload_session(entry);
  if (!session) co_return fail(session.error());
  co_return fail(AppError(
      RapidUploadError{RapidUploadError::Kind::CantRapidUpload, fmt::format("can't rapid upload {} ", entry_full_path(*entry))}));
}

// Asks the session's own address which byte ranges it still expects. A session that can no longer
// be used is no error: it gives none with dead set, so the caller has to look at dead before
// touching the value. Any other status outside 2xx is a Recoverable failure, since the session may
// still be good.
ApiTask<std::optional<std::vector<std::string>>> OneDriveAPI::session_state(const UploadSession& session,
                                                                            bool& dead) const {
  dead = false;
  const SharedHttpClient client = api_http_client();
  if (!client) co_return fail(ErrorKind::HttpRequestError, "no HTTP client");
  HttpRequest request;
  request.url = session.upload_url;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return fail(ErrorKind::HttpRequestError, response.error().message());
  const std::uint16_t status = response->status();
  auto body = co_await response->text();
  if (!body) co_return fail(ErrorKind::HttpRequestError, body.error().message());
  // The service forgot the session (expired and cleaned up, or cancelled elsewhere).
  if (status == 404 || status == 410) {
    dead = true;
    co_return std::nullopt;
  }
  if (status < 200 || status > 299) {
    co_return fail(AppError(UploadFailure{UploadFailure::Kind::Recoverable,
                                          fmt::format("status_code {}, body {}", status_text(status), *body)}));
  }
  auto progress = parse_graph_json(*body, upload_progress_def());
  if (!progress) co_return fail(progress.error());
  auto expires = parse_rfc3339(progress->expiration_date_time);
  // An expiry that cannot be parsed does not count as expired; the service's own answer to the
  // next chunk then decides.
  if (expires && now() >= *expires) {
    dead = true;
    co_return std::nullopt;
  }
  co_return std::move(progress->next_expected_ranges);
}

ApiTask<std::string> OneDriveAPI::send_ranges(EntryHandle entry, const UploadSession& session,
                                              std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges,
                                              std::shared_ptr<UploadTask> task, bool& dead) const {
  // Sends the given ranges in order and returns the reply to the last chunk, the one that
  // describes the finished item. dead is set in addition to the error when the service no longer
  // knows the session, so that upload can tell a lost session from a failed transfer.
  dead = false;
  const std::uint64_t total = entry_size(*entry);
  const SharedHttpClient client = data_http_client(false);
  if (!client) co_return fail(ErrorKind::HttpRequestError, "no HTTP client");
  const auto report = localfs_upload_hooks().report_progress;
  std::string last_reply;
  auto source = new_upload_stream(entry);
  for (const auto& [start, end] : ranges) {
    // Both ends of a range are inclusive, hence the + 1 in the length. If the chunk size were 4,
    // the range 0 to 9 of a 10-byte file would go out as 0-3, 4-7 and 8-9, the last with "bytes
    // 8-9/10"; position then becomes 10 and the loop ends.
    for (std::uint64_t position = start; position <= end;) {
      const std::uint64_t length = std::min(end - position + 1, kOneDriveChunkSize);
      auto piece = co_await source->read_segment(position, length);
      if (!piece) co_return fail(piece.error());
      // Content-Range promises exactly length bytes of a file of total bytes, so a short read, for
      // instance of a file cut while it uploads, ends the upload instead of sending a piece that
      // does not match its header.
      if (piece->size() != length) {
        co_return fail(ErrorKind::UnexpectedEof, fmt::format("upload of {}: the content ended at {} of {} bytes",
                                                             entry_full_path(*entry), position + piece->size(), total));
      }
      std::string chunk(piece->begin(), piece->end());
      co_await throttle_upload(length);
      HttpRequest request;
      request.method = "PUT";
      request.url = session.upload_url;
      request.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", position, position + length - 1, total));
      request.body = std::move(chunk);
      auto response = co_await client->send(std::move(request));
      if (!response) co_return fail(ErrorKind::HttpRequestError, response.error().message());
      const std::uint16_t status = response->status();
      // Set before the error return just below, since upload reads dead after this call has
      // failed.
      if (status == 404 || status == 410) dead = true;
      if (status >= 400 && status <= 599) {
        co_return fail(AppError(HttpError{status, fmt::format("upload chunk answered {}", status_text(status))}));
      }
      auto text = co_await response->text();
      if (!text) co_return fail(ErrorKind::HttpRequestError, text.error().message());
      last_reply = std::move(*text);
      position += length;
      // position has already moved past the chunk, so progress counts from the start of the file
      // and not from where this run began: an upload resumed at byte 4 reports 8 after sending
      // 4-7.
      if (report && task) co_await report(task, position);
    }
  }
  co_return last_reply;
}

// Gives the local entry the id the service assigned, so that later calls built on entry_id reach
// the stored item.
EntryHandle OneDriveAPI::finish_entry(EntryHandle entry, const OneDriveItem& item) const {
  entry_set_id(*entry, item.id);
  apply_item_hash(*entry, item);
  apply_item_thumbnail(*entry, item);
  return entry;
}

ApiTask<void> OneDriveAPI::upload(EntryHandle entry, std::shared_ptr<TransferSource>, bool,
                                  std::shared_ptr<UploadTask> task) const {
  // An empty file has no byte range to send, so it skips sessions and is created by one PUT
  // without content. Its reply is the item itself.
  if (entry_size(*entry) == 0) {
    EntryHandle parent = entry_parent(*entry);
    if (!parent) co_return fail(ErrorKind::Other, "parent is none");
    auto text = co_await onedrive_request(RequestMethod::Put,
                                          fmt::format("drive/items/{}:/{}:/content",
                                                      percent_encode_unreserved(entry_id(*parent)),
                                                      percent_encode_unreserved(entry_cloud_name(*entry))));
    if (!text) co_return fail(text.error());
    auto item = parse_graph_json(*text, item_def());
    if (!item) co_return fail(item.error());
    finish_entry(entry, *item);
    co_return Result<void>{};
  }

  std::optional<UploadSession> session;
  // Usually the session left by rapid_upload or by an earlier attempt that broke off. A stored
  // text that cannot be read as a session fails the upload.
  if (auto stored = entry_shadow_id(*entry)) {
    auto parsed = parse_graph_json(*stored, upload_session_def());
    if (!parsed) co_return fail(parsed.error());
    session = std::move(*parsed);
  }
  // A session the service no longer knows, or one that has expired, is replaced once by a new
  // one: keeping it would fail this file's every later upload.
  bool renewed = false;
  // Each pass asks the service what is missing before sending, so a resumed upload repeats nothing
  // already received. A stored session found dead is dropped and the next pass opens another,
  // which sets renewed; if that one is dead too, the upload ends as Fatal instead of looping. With
  // no stored session the first one opened already counts as the renewal.
  while (true) {
    if (!session) {
      auto opened = co_await open_upload_session(entry);
      if (!opened) co_return fail(opened.error());
      session = std::move(*opened);
      renewed = true;
    }
    bool dead = false;
    auto expected = co_await session_state(*session, dead);
    if (!expected) co_return fail(expected.error());
    if (dead) {
      if (renewed) co_return fail(AppError(UploadFailure{UploadFailure::Kind::Fatal, "upload timeout"}));
      provider_log(LogLevel::Info, fmt::format("onedrive upload session of {} is gone; starting a new one",
                                               entry_full_path(*entry)));
      session.reset();
      continue;
    }
    auto ranges = parse_expected_ranges(**expected, entry_size(*entry));
    if (!ranges) co_return fail(ranges.error());
    auto last = co_await send_ranges(entry, *session, std::move(*ranges), task, dead);
    if (!last) {
      // The session can also vanish between the question and a chunk. The ranges computed for the
      // old one are useless then, so the loop starts over and asks the new session for its own. A
      // transfer error with the session still alive is returned, and the stored session remains
      // for the next attempt.
      if (dead && !renewed) {
        session.reset();
        continue;
      }
      co_return fail(last.error());
    }
    auto item = parse_graph_json(*last, item_def());
    if (!item) co_return fail(item.error());
    finish_entry(entry, *item);
    co_return Result<void>{};
  }
}

}  // namespace qv
