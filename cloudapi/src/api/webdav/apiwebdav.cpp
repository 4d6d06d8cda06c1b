/*
 * Turns folder operations on an account into WebDAV requests and keeps the settings and HTTP
 * clients its clones share. create() normalises the address once and derives the user, root,
 * header and request client from it. Listing, quota and login go through propfind() and a parser;
 * changes go through the send and move helpers of webdav_client. An entry's id is rewritten only
 * after the server has accepted a move or an upload, so a failed call leaves the id pointing at
 * the old place. Settings and clients sit in Shared, each behind its own lock.
 */
#include "api/webdav/apiwebdav.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/upload_body.h"
#include "api/webdav/webdav_multistatus.h"
#include "config/msgpack_codec.h"
#include "entry/entry.h"
#include "net/http_client.h"

namespace qv {

namespace {

// Both bodies are sent as written, line feeds and indentation included.
constexpr std::string_view kAllPropBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "            <D:propfind xmlns:D=\"DAV:\">\n"
    "                <D:allprop/>\n"
    "            </D:propfind>\n"
    "        ";
// The two properties are asked for by name because servers need not include quota figures in an
// allprop answer.
constexpr std::string_view kQuotaBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "            <D:propfind xmlns:D=\"DAV:\">\n"
    "                <D:prop>\n"
    "                    <D:quota-available-bytes/>\n"
    "                    <D:quota-used-bytes/>\n"
    "                </D:prop>\n"
    "            </D:propfind>\n"
    "        ";

// Figures of a server that tells none: 10 PiB free.
constexpr std::int64_t kUnknownSpace = 11'258'999'068'426'240;
// quota-available-bytes -3: 1 TiB.
constexpr std::int64_t kUnlimitedQuota = 1'099'511'627'776;

// The result is a view into the argument, so the text behind it must outlive the result. "/"
// becomes empty.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The id without its last component ("/" for a child of the root).
std::string parent_of(std::string_view id) {
  // Folder ids may end in "/", which has to go before the last separator is searched: "/a/b/"
  // becomes "/a/b" and yields "/a", while "/a/" becomes "/a", whose only slash is at 0, and yields
  // "/".
  std::string_view s = without_trailing_slashes(id);
  const auto slash = s.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(s.substr(0, slash));
}

// A PROPFIND with the given depth and body that must be answered 207; the body text.
ApiTask<std::string> propfind(const SharedHttpClient& http, const WebDavClient& client, std::string_view path,
                              std::string_view depth, std::string_view body) {
  auto request = build_webdav_request(client, "PROPFIND", path);
  if (!request) co_return fail(request.error());
  request->headers.set("depth", std::string(depth));
  request->body = std::string(body);
  auto response = co_await webdav_send(http, std::move(*request));
  if (!response) co_return fail(response.error());
  // Other success codes fail too: a plain 200 from an ordinary web server is no multistatus
  // answer.
  if (response->status() != 207) {
    // Read off, so that the connection can be used again.
    (void)co_await response->read_body(1 << 20);
    co_return fail(webdav_error(DavErrorKind::Decode, "list response code not 207"));
  }
  auto text = co_await response->text();
  if (!text) co_return fail(webdav_error(DavErrorKind::Transport, text.error().message()));
  co_return std::move(*text);
}

}  // namespace

Result<std::shared_ptr<WebDavAPI>> WebDavAPI::create(WebDavLogin login) {
  auto address = parse_webdav_address(login.server_url);
  if (!address) return fail(address.error());
  // The constructor is private, out of reach of std::make_shared, hence the plain new.
  std::shared_ptr<WebDavAPI> api(new WebDavAPI());
  api->server_url_ = address->server_url;
  api->user_ = webdav_account_user(login.username, *address);
  api->root_ = address->root;
  api->basic_auth_ = webdav_basic_auth(login.username, login.password);
  api->client_ = WebDavClient{address->server_url, api->basic_auth_};
  api->shared_ = std::make_shared<Shared>();
  api->shared_->config = default_downloader_config();
  // Moved last, since the lines above still read the address, name and password from login.
  api->login_info_ = std::move(login);
  return api;
}

ApiTask<std::shared_ptr<WebDavAPI>> webdav_login_probe(WebDavLoginRequest request) {
  // The request asks whether not to sync and the login record whether to sync, so the flag is
  // inverted here.
  auto api = WebDavAPI::create(WebDavLogin{request.server_url, request.username, request.password,
                                               !request.do_not_sync_to_cloud});
  if (!api) co_return fail(api.error());
  // The proxies must be in place before the PROPFIND, because request_client() picks its client
  // from the stored settings; set later, the probe would bypass the API proxy.
  CloudAPIDownloaderConfig config = default_downloader_config();
  config.api_proxy = request.api_proxy;
  config.data_proxy = request.data_proxy ? request.data_proxy : request.api_proxy;
  (*api)->set_downloader_config(config);

  auto body = co_await propfind((*api)->request_client(), (*api)->client(), "/", "0", kAllPropBody);
  if (!body) co_return fail(body.error());
  // The parsed items are dropped. Parsing only proves that the 207 carried a readable multistatus
  // document.
  if (auto items = parse_multistatus(*body); !items) co_return fail(items.error());
  co_return std::move(*api);
}

std::string WebDavAPI::diagnostic() const {
  return fmt::format("WebDavAPI {{ server_url: {}, user: {}, root: {} }}", debug_quote(server_url_),
                     debug_quote(user_), debug_quote(root_));
}

// The copy takes over the shared_ pointer, not its contents, so a proxy set on one clone applies
// to all of them.
CloudStorageApiHandle WebDavAPI::clone_box() const { return std::shared_ptr<WebDavAPI>(new WebDavAPI(*this)); }

Capabilities WebDavAPI::capabilities() const {
  Capabilities c;
  c.is_cloud_api = true;
  c.is_login_local_only = !login_info_.sync_to_cloud;
  c.support_direct_download_url = true;
  return c;
}

Result<Bytes> WebDavAPI::save_to_messagepack() const {
  // Three elements, the fourth (false) only for an account kept on this machine alone.
  MsgPackWriter w;
  // The count written here must match the values that follow, or a reader of the record loses its
  // place. The address is stored as the login gave it, not in the normalised form of server_url_.
  w.array_header(login_info_.sync_to_cloud ? 3 : 4);
  w.str(login_info_.server_url);
  w.str(login_info_.username);
  w.str(login_info_.password);
  if (!login_info_.sync_to_cloud) w.boolean(false);
  return w.take();
}

// Returns a copy made under the lock, so callers can use the settings without holding it and a
// concurrent change cannot alter them midway.
CloudAPIDownloaderConfig WebDavAPI::downloader_config() const {
  std::shared_lock lock(shared_->config_mutex);
  return shared_->config;
}

void WebDavAPI::set_downloader_config(CloudAPIDownloaderConfig config) const {
  std::unique_lock lock(shared_->config_mutex);
  shared_->config = std::move(config);
}

SharedHttpClient WebDavAPI::client_for(const std::optional<CloudAPIProxyInfo>& proxy, bool data) const {
  // One client per proxy and kind, kept for the account's life (clones share them): each
  // carries the connect and stall limits that the process-wide clients do not.
  const HttpClientKey key = make_http_client_key(data, proxy);
  // Held over both the search and the insertion; otherwise two tasks asking for the same key at
  // once could each build a client and add it twice. A changed proxy makes a new key, and the
  // client of the old one stays in the list.
  std::lock_guard lock(shared_->clients_mutex);
  for (const auto& [k, client] : shared_->clients) {
    if (k == key) return client;
  }
  // Only data clients get several I/O lanes; the provider's own requests run on one.
  auto client = std::make_shared<HttpClient>(webdav_http_client_options(proxy, data ? download_io_lanes() : 1));
  shared_->clients.emplace_back(key, client);
  return client;
}

SharedHttpClient WebDavAPI::request_client() const { return client_for(downloader_config().api_proxy, false); }

std::shared_ptr<HttpClient> WebDavAPI::api_http_client() const { return request_client(); }

// The flag changes nothing here, as clients for data carry the connect and stall limits in any
// case.
std::shared_ptr<HttpClient> WebDavAPI::data_http_client(bool) const {
  return client_for(downloader_config().data_proxy, true);
}

// Never fails: when the request or the parsing goes wrong, the error is logged at debug level and
// the placeholder figures are returned with nothing used.
ApiTask<SpaceInfo> WebDavAPI::get_space_info(EntryHandle) const {
  auto body = co_await propfind(request_client(), client_, "/", "0", kQuotaBody);
  Result<DavQuota> quota = body ? parse_quota(*body) : Result<DavQuota>(fail(body.error()));
  if (!quota) {
    provider_log(LogLevel::Debug, fmt::format("quota error {}", quota.error().message()));
    co_return SpaceInfo{kUnknownSpace, 0, kUnknownSpace};
  }
  // Total is computed as used plus free. With 5 GiB used and -3 available, free is 1 TiB and the
  // total 1 TiB + 5 GiB.
  const std::int64_t free = quota->available == -3 ? kUnlimitedQuota : quota->available;
  co_return SpaceInfo{quota->used + free, quota->used, free};
}

ApiTask<EntryHandle> WebDavAPI::create_folder(EntryHandle parent, std::string name) const {
  const std::string path = webdav_child_path(entry_id(*parent), name);
  auto request = build_webdav_request(client_, "MKCOL", path);
  if (!request) co_return fail(request.error());
  auto made = co_await webdav_send_expecting_success(request_client(), std::move(*request));
  if (!made) co_return fail(made.error());
  // The new entry is built from the path just sent, without asking the server again. Its id has no
  // trailing slash, as webdav_child_path adds none.
  co_return EntryHandle(entry_new(new_entry(path, std::move(name), FileType::Directory, 0), *this));
}

ApiTask<void> WebDavAPI::delete_file(EntryHandle entry, bool permanently) const {
  co_return co_await delete_by_id(entry_id(*entry), permanently);
}

// Sends the same DELETE whatever the flag says. For a folder, WebDAV defines it as removing the
// whole tree below.
ApiTask<void> WebDavAPI::delete_by_id(std::string id, bool) const {
  auto request = build_webdav_request(client_, "DELETE", id);
  if (!request) co_return fail(request.error());
  co_return co_await webdav_send_expecting_success(request_client(), std::move(*request));
}

// Shared last step of rename and move. The destination is an encoded path below the account's root
// and becomes the entry's new id once the server has agreed.
ApiTask<void> WebDavAPI::move_to(EntryHandle entry, std::string destination) const {
  auto moved = co_await webdav_move(request_client(), client_, entry_id(*entry), destination);
  if (!moved) co_return fail(moved.error());
  entry_set_id(*entry, destination);
  co_return Result<void>{};
}

ApiTask<void> WebDavAPI::rename_file(EntryHandle entry, std::string new_name) const {
  // A rename is a move within the same parent: "/docs/a.txt" renamed to "b c.txt" goes to
  // "/docs/b%20c.txt".
  co_return co_await move_to(entry, webdav_child_path(parent_of(entry_id(*entry)), new_name));
}

ApiTask<void> WebDavAPI::move_file(EntryHandle entry, EntryHandle dest) const {
  std::string destination = webdav_child_path(entry_id(*dest), entry_name(*entry));
  // A folder's destination ends in "/", the usual form of a collection's path, and the entry keeps
  // it in its new id.
  if (entry_is_dir(*entry)) destination += '/';
  co_return co_await move_to(entry, std::move(destination));
}

ApiTask<std::vector<EntryHandle>> WebDavAPI::get_subfiles(EntryHandle folder, bool) const {
  // Depth 1 covers the folder itself and its direct children, so deeper levels need a call of
  // their own.
  auto body = co_await propfind(request_client(), client_, entry_id(*folder), "1", kAllPropBody);
  if (!body) co_return fail(body.error());
  auto items = parse_multistatus(*body);
  if (!items) co_return fail(items.error());
  co_return webdav_items_to_entries(*this, root_, *folder, *items);
}

ApiTask<DownloadUrlInfo> WebDavAPI::get_download_url(EntryHandle entry, bool) const {
  DownloadUrlInfo info;
  info.url = server_url_ + entry_id(*entry);
  info.user_agent = DEFAULT_USER_AGENT();
  info.headers = {{"authorization", basic_auth_}};
  info.obtained_at = std::chrono::system_clock::now();
  co_return info;
}

ApiTask<std::map<std::string, std::string>> WebDavAPI::get_download_headers() const {
  co_return std::map<std::string, std::string>{{"authorization", basic_auth_}};
}

// Sends the file as a single PUT to its cloud name under the parent. The TransferSource argument
// is not used; the body comes from the entry and the task.
ApiTask<void> WebDavAPI::upload(EntryHandle entry, std::shared_ptr<TransferSource>, bool,
                                std::shared_ptr<UploadTask> task) const {
  EntryHandle parent = entry_parent(*entry);
  if (!parent) co_return fail(ErrorKind::NotFound, fmt::format("upload of {}: no parent", debug_quote(entry_full_path(*entry))));
  const std::string path = webdav_child_path(entry_id(*parent), entry_cloud_name(*entry));
  const std::uint64_t size = entry_size(*entry);
  auto request = build_webdav_request(client_, "PUT", path);
  if (!request) co_return fail(request.error());
  request->headers.set("content-type", "application/octet-stream");
  // Announces the size in a header of its own besides the Content-Length, for servers that look at
  // it.
  request->headers.set("X-Expected-Entity-Length", std::to_string(size));
  // Exactly `size` bytes with that Content-Length: a body cut short fails the request, and the
  // server, short of the announced length, keeps the file it had.
  request->body_source = entry_upload_body(entry, task);
  request->body_size = size;
  auto stored = co_await webdav_send_expecting_success(request_client(), std::move(*request));
  if (!stored) co_return fail(stored.error());
  // Set only after a success status, so a failed upload leaves the entry's former id in place.
  entry_set_id(*entry, path);
  co_return Result<void>{};
}

}  // namespace qv
