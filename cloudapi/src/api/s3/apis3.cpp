/*
 * Maps a tree of folders and files onto the flat keys of an S3 bucket: an entry's id is its object
 * key, and a folder is a key prefix, marked by an empty object whose key ends in "/". Operations
 * build an S3SignInput, and send() signs it, picks the HTTP client and turns a refusal into an
 * error; bucket listing signs for itself. In bucket list mode the first part of an id is the
 * bucket. Login, settings and clients sit in one shared state behind mutexes, and operations work
 * on copies, so no lock is held while they wait.
 */
#include "api/s3/apis3.h"
#include "api/upload_stream.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/localfs/apilocalfile.h"
#include "config/msgpack_codec.h"
#include "core/redact.h"
#include "entry/entry.h"
#include "entry/entry_read.h"
#include "net/http_retry.h"

namespace qv {

namespace {

constexpr std::int64_t kOnePebibyte = 1LL << 50;
constexpr std::uint64_t kErrorBodyLimit = 1 << 20;

// Returns a view into the caller's string, which has to outlive it. A text of slashes alone
// becomes empty.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The closing slash keeps "a/b" from matching "a/bc". An empty id gives "/", not an empty prefix,
// so get_subfiles handles the root itself.
std::string folder_prefix(std::string_view id) { return fmt::format("{}/", without_trailing_slashes(id)); }

std::string last_segment(std::string_view path) {
  path = without_trailing_slashes(path);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string child_key(std::string_view folder_id, std::string_view name) {
  // An empty folder id is the root, where the key is the bare name: a leading "/" would be part of
  // the key and name a different object.
  const std::string_view folder = without_trailing_slashes(folder_id);
  return folder.empty() ? std::string(name) : fmt::format("{}/{}", folder, name);
}

// ETags are header values of visible ASCII (and tabs).
bool valid_etag(std::string_view etag) {
  if (etag.empty()) return false;
  return std::all_of(etag.begin(), etag.end(), [](char c) { return c == '\t' || (c >= 0x21 && c <= 0x7E); });
}

}  // namespace

Bytes s3_login_to_msgpack(const S3Login& login) {
  MsgPackWriter w;
  // The fields are told apart by position, so their order and number are the format. An absent
  // endpoint is written as nil to keep the later fields in place.
  w.array_header(7);
  w.str(login.access_key_id);
  w.str(login.secret_access_key);
  w.str(login.region);
  w.str(login.bucket);
  if (login.endpoint) {
    w.str(*login.endpoint);
  } else {
    w.nil();
  }
  w.boolean(login.path_style);
  w.uint(login.signature_version);
  return w.take();
}

std::shared_ptr<S3API> S3API::create(S3Login login, CloudAPIDownloaderConfig config, bool sync_to_cloud) {
  std::shared_ptr<S3API> api(new S3API());
  api->shared_ = std::make_shared<Shared>();
  // Derived before the next line moves `login` away.
  api->shared_->user = s3_user_identifier(login);
  api->shared_->login = std::move(login);
  api->shared_->sync_to_cloud = sync_to_cloud;
  api->shared_->config = std::move(config);
  return api;
}

S3Login S3API::login() const {
  // Returns a copy, so callers can go on using it across a suspension without holding the lock.
  std::shared_lock lock(shared_->login_mutex);
  return shared_->login;
}

bool S3API::sync_to_cloud() const {
  std::shared_lock lock(shared_->login_mutex);
  return shared_->sync_to_cloud;
}

void S3API::set_clock(Clock clock) const {
  std::unique_lock lock(shared_->login_mutex);
  shared_->clock = std::move(clock);
}

std::chrono::system_clock::time_point S3API::now() const {
  std::shared_lock lock(shared_->login_mutex);
  // An installed clock runs under the shared lock and so must not call set_clock, which needs the
  // same mutex exclusively.
  return shared_->clock ? shared_->clock() : std::chrono::system_clock::now();
}

std::string S3API::diagnostic() const {
  const S3Login l = login();
  // For logs: the secret key is not among the fields, and the endpoint goes through redact_url
  // because a URL can carry credentials.
  return fmt::format("S3API {{ user: {}, region: {}, bucket: {}, endpoint: {}, path_style: {}, signature_version: {} }}",
                     debug_quote(nick_name()), debug_quote(l.region), debug_quote(l.bucket),
                     l.endpoint ? debug_quote(redact_url(*l.endpoint)) : std::string("None"), l.path_style,
                     l.signature_version);
}

// The copy refers to the same `shared_`, so a login or downloader setting changed through one
// handle is seen through the other.
CloudStorageApiHandle S3API::clone_box() const { return std::shared_ptr<S3API>(new S3API(*this)); }

Result<void> S3API::update_from_msgpack_config(const Bytes& login_record) const {
  auto reader = s3_login_reader();
  if (!reader) return fail(ErrorKind::Unsupported, "the S3 login reader is not available in this build");
  // Parsed before the lock is taken, so a bad record leaves the account as it was. User and login
  // are then replaced under one exclusive lock, because the user text is derived from the login.
  auto record = reader(login_record);
  if (!record) return fail(record.error());
  std::string user = s3_user_identifier(*record);
  std::unique_lock lock(shared_->login_mutex);
  shared_->user = std::move(user);
  shared_->login = std::move(*record);
  return {};
}

std::string S3API::nick_name() const {
  std::shared_lock lock(shared_->login_mutex);
  return shared_->user;
}

Capabilities S3API::capabilities() const {
  Capabilities c;
  c.is_cloud_api = true;
  c.is_login_local_only = !sync_to_cloud();
  c.support_server_side_copy = true;
  c.support_direct_download_url = true;
  c.support_multi_thread_uploading = true;
  c.should_update_from_msgpack_config = true;
  c.support_http_download = true;
  return c;
}

bool S3API::matches_account(std::string_view name, std::string_view user) const {
  return name == kS3ApiName && user == nick_name();
}

Result<Bytes> S3API::save_to_messagepack() const { return s3_login_to_msgpack(login()); }

CloudAPIDownloaderConfig S3API::downloader_config() const {
  std::shared_lock lock(shared_->config_mutex);
  return shared_->config;
}

void S3API::set_downloader_config(CloudAPIDownloaderConfig config) const {
  std::unique_lock lock(shared_->config_mutex);
  shared_->config = std::move(config);
}

SharedHttpClient S3API::client_for(const std::optional<CloudAPIProxyInfo>& proxy, bool data) const {
  // https endpoints are verified against the system's CA bundle: the client options never
  // accept every certificate.
  const HttpClientKey key = make_http_client_key(data, proxy);
  // Held through the search and the creation, so that two callers with the same key cannot both
  // build a client. A changed proxy makes a different key and takes effect with the next request.
  std::lock_guard lock(shared_->clients_mutex);
  for (const auto& [k, client] : shared_->clients) {
    if (k == key) return client;
  }
  HttpClientOptions options = fresh_http_client_options(proxy);
  options.transport.connect_timeout = std::chrono::seconds(10);
  options.transport.stall_timeout = std::chrono::seconds(60);
  options.transport.user_agent = DEFAULT_USER_AGENT();
  options.transport.accept_all_certificates = false;
  options.io_lanes = data ? download_io_lanes() : 1;
  auto client = std::make_shared<HttpClient>(std::move(options));
  shared_->clients.emplace_back(key, client);
  return client;
}

std::shared_ptr<HttpClient> S3API::api_http_client() const { return client_for(downloader_config().api_proxy, false); }

std::shared_ptr<HttpClient> S3API::data_http_client(bool) const {
  return client_for(downloader_config().data_proxy, true);
}

ApiTask<HttpResponse> S3API::send(S3SignInput input, std::optional<std::string> body, bool data,
                                  std::string_view message, ErrorKind status_kind) const {
  // One snapshot serves the URL and the signature: a login replaced in between would give a
  // request signed for another account or bucket.
  const S3Login l = login();
  HttpRequest request;
  request.method = input.method;
  request.url = object_url(l, input.path, input.query);
  for (auto& [name, value] : sign_request(l, input, now())) request.headers.set(name, std::move(value));
  // A POST without a type goes out with an empty one: libcurl would add a form type, which
  // Version 2 would have to sign.
  if (!input.content_type.empty() || input.method == "POST") request.headers.set("content-type", input.content_type);
  if (body || input.method == "PUT" || input.method == "POST") {
    // A PUT or POST without a body still states a length of 0, as copy_object and the multipart
    // initiate need: S3 answers a missing length with an error.
    request.headers.set("content-length", std::to_string(body ? body->size() : 0));
    request.body = body ? std::move(*body) : std::string();
  }
  // Named, not a temporary of the co_await expression (GCC 12 destroys those twice).
  const SharedHttpClient client = data ? data_http_client(false) : api_http_client();
  auto response = co_await client->send(std::move(request));
  // A transport failure is reported as Other and an HTTP refusal as `status_kind`, a difference
  // multipart_upload relies on when its abort fails.
  if (!response) co_return fail(ErrorKind::Other, response.error().message());
  if (response->status() < 200 || response->status() > 299) {
    auto text = co_await response->read_body(kErrorBodyLimit);
    const std::string shown = redact_s3_error_body(text ? std::string(*text) : std::string());
    // `message` is a pattern resolved at run time: its first {} takes the status, the second the
    // redacted body. A literal brace in it has to be doubled.
    const std::string what = fmt::format(fmt::runtime(message), status_text(response->status()), shown);
    if (status_kind == ErrorKind::UploadError) {
      co_return fail(AppError(UploadFailure{UploadFailure::Kind::Recoverable, what}));
    }
    co_return fail(status_kind, what);
  }
  co_return std::move(*response);
}

ApiTask<void> S3API::send_drained(S3SignInput input, std::optional<std::string> body, bool data,
                                  std::string_view message) const {
  auto response = co_await send(std::move(input), std::move(body), data, message);
  if (!response) co_return fail(response.error());
  // A 2xx status is not enough: a reply body that breaks off also fails the call.
  if (auto drained = co_await response->read_body(kErrorBodyLimit); !drained) {
    co_return fail(ErrorKind::Other, drained.error().message());
  }
  co_return Result<void>{};
}

// ---- listing -----------------------------------------------------------------------------

ApiTask<S3ListPage> S3API::list_page(std::string path, std::string query) const {
  S3SignInput input = s3_input("GET", std::move(path), std::move(query));
  auto response = co_await send(std::move(input), std::nullopt, false, "Failed to list objects: {} - {}");
  if (!response) co_return fail(response.error());
  auto body = co_await response->text();
  if (!body) co_return fail(ErrorKind::Other, body.error().message());
  co_return parse_list_objects(*body);
}

ApiTask<S3Listing> S3API::list_objects(std::string prefix, std::optional<std::string> delimiter) const {
  const S3Login l = login();
  // In bucket list mode the prefix "photos/2024/" is split into bucket "photos" and key "2024/";
  // the request goes to the bucket and asks for the key part.
  const BucketKey bk = split_bucket_key(l, prefix);
  const std::string path = is_bucket_list_mode(l) ? bk.bucket : std::string();
  S3Listing listing;
  std::optional<std::string> token;
  // Every page: a folder operation on a partial list would report success for keys it never saw.
  do {
    // The parameters are added in name order, the order that a Version 4 canonical query string
    // requires.
    std::string query;
    if (token) query += fmt::format("continuation-token={}&", s3_encode_value(*token));
    if (delimiter) query += fmt::format("delimiter={}&", s3_encode_value(*delimiter));
    query += fmt::format("list-type=2&prefix={}", s3_encode_value(bk.key));
    auto page = co_await list_page(path, std::move(query));
    if (!page) co_return fail(page.error());
    for (auto& object : page->objects) {
      // S3 returns keys relative to the bucket. With the bucket put back, they are ids that the
      // other operations accept.
      if (is_bucket_list_mode(l)) object.key = fmt::format("{}/{}", bk.bucket, object.key);
      listing.objects.push_back(std::move(object));
    }
    for (auto& p : page->prefixes) {
      listing.prefixes.push_back(is_bucket_list_mode(l) ? fmt::format("{}/{}", bk.bucket, p) : std::move(p));
    }
    // Without this test `token` would become empty, the loop would end, and the partial list would
    // pass for the whole one.
    if (page->truncated && !page->next_token) {
      co_return fail(ErrorKind::S3Error, "Failed to list objects: a truncated listing without a continuation token");
    }
    token = page->truncated ? page->next_token : std::nullopt;
  } while (token);
  co_return listing;
}

ApiTask<std::vector<std::string>> S3API::list_buckets() const {
  const S3Login l = login();
  HttpRequest request;
  request.url = list_buckets_url(l);
  for (auto& [name, value] : sign_list_buckets(l, now())) request.headers.set(name, std::move(value));
  const SharedHttpClient client = api_http_client();
  auto response = co_await client->send(std::move(request));
  if (!response) co_return fail(ErrorKind::Other, response.error().message());
  auto body = co_await response->read_body(64ULL << 20);
  if (!body) co_return fail(ErrorKind::Other, body.error().message());
  if (response->status() < 200 || response->status() > 299) {
    co_return fail(ErrorKind::S3Error, fmt::format("Failed to list buckets: {} - {}", status_text(response->status()),
                                                   redact_s3_error_body(std::string(*body))));
  }
  co_return parse_list_buckets(*body);
}

ApiTask<std::vector<EntryHandle>> S3API::get_subfiles(EntryHandle folder, bool) const {
  const std::string id = entry_id(*folder);
  std::vector<EntryHandle> out;
  // At the bucket list there are no keys to list: every bucket is shown as a folder whose id is
  // its name.
  if (is_bucket_list_mode(login()) && id.empty()) {
    auto buckets = co_await list_buckets();
    if (!buckets) co_return fail(buckets.error());
    for (auto& name : *buckets) out.emplace_back(entry_new(new_entry(name, name, FileType::Directory, 0), *this));
    co_return out;
  }
  std::string prefix = id.empty() ? std::string() : folder_prefix(id);
  // The delimiter makes S3 fold deeper keys together: for "a/", the keys "a/x" and "a/b/y" come
  // back as the object "a/x" and the prefix "a/b/".
  auto listing = co_await list_objects(std::move(prefix), std::string("/"));
  if (!listing) co_return fail(listing.error());
  for (const auto& common : listing->prefixes) {
    std::string name = last_segment(common);
    if (name.empty()) continue;
    out.emplace_back(entry_new(new_entry(std::string(without_trailing_slashes(common)), std::move(name),
                                         FileType::Directory, 0),
                               *this));
  }
  const FileTime now_time = file_time_from_system(now());
  for (const auto& object : listing->objects) {
    // Keys ending in "/" are folder markers, among them the marker of the listed folder itself.
    if (object.key.empty() || object.key.back() == '/') continue;
    const FileTime when = object.last_modified ? file_time_from_system(*object.last_modified) : now_time;
    auto entry = entry_new(new_entry(object.key, last_segment(object.key), FileType::RegularFile, object.size, when,
                                     when, when),
                           *this);
    if (object.etag) {
      // An ETag need not be the MD5 of the content, as with multipart uploads, so the hash is set
      // just when etag_md5 accepts it.
      if (auto md5 = etag_md5(*object.etag)) insert_file_hash(entry->cells().hashes, HashType::Md5, *md5);
    }
    out.emplace_back(std::move(entry));
  }
  co_return out;
}

// ---- object operations -------------------------------------------------------------------

ApiTask<void> S3API::put_object(std::string path, std::string body) const {
  // The hash goes into the signature and is taken here, before the next statement moves the body
  // out.
  S3SignInput input = s3_input("PUT", std::move(path), "", s3_payload_hash(body));
  co_return co_await send_drained(std::move(input), std::move(body), true, "Failed to put object: {} - {}");
}

ApiTask<void> S3API::copy_object(std::string from, std::string to) const {
  const BucketKey source = split_bucket_key(login(), from);
  S3SignInput input = s3_input("PUT", std::move(to), "");
  // Slashes stay literal, as the AWS SDKs send it: S3 takes either form, S3-compatible servers
  // (s3rver among them) look for the bucket up to the first literal "/".
  input.extra_header = {"x-amz-copy-source", s3_encode_key(fmt::format("{}/{}", source.bucket, source.key))};
  co_return co_await send_drained(std::move(input), std::nullopt, false, "Failed to copy object: {} - {}");
}

ApiTask<void> S3API::delete_object(std::string path) const {
  // With an empty key the DELETE would address the bucket itself.
  if (split_bucket_key(login(), path).key.empty()) {
    co_return fail(ErrorKind::Other, "refusing to delete a bucket; deleting buckets is not supported");
  }
  S3SignInput input = s3_input("DELETE", std::move(path), "");
  co_return co_await send_drained(std::move(input), std::nullopt, false, "Failed to delete object: {} - {}");
}

// Makes no request and returns the same fixed figures whatever the entry.
ApiTask<SpaceInfo> S3API::get_space_info(EntryHandle) const { co_return SpaceInfo{kOnePebibyte, 0, kOnePebibyte}; }

ApiTask<EntryHandle> S3API::create_folder(EntryHandle parent, std::string name) const {
  const std::string parent_id = entry_id(*parent);
  if (is_bucket_list_mode(login()) && parent_id.empty()) {
    co_return fail(ErrorKind::Other, "cannot create a folder at the bucket list; creating buckets is not supported");
  }
  // The marker for "b" in "a" is the empty object "a/b/", while the entry's id is "a/b", without
  // the slash.
  const std::string key = child_key(parent_id, name) + "/";
  if (auto made = co_await put_object(key, std::string()); !made) co_return fail(made.error());
  co_return EntryHandle(entry_new(new_entry(key.substr(0, key.size() - 1), std::move(name), FileType::Directory, 0), *this));
}

ApiTask<void> S3API::delete_file(EntryHandle entry, bool) const {
  const std::string id = entry_id(*entry);
  if (!entry_is_dir(*entry)) co_return co_await delete_object(id);
  const std::string prefix = folder_prefix(id);
  // Without a delimiter the listing goes down through all levels. It is complete before the first
  // delete, so deleting cannot disturb the paging.
  auto listing = co_await list_objects(prefix, std::nullopt);
  if (!listing) co_return fail(listing.error());
  for (const auto& object : listing->objects) {
    if (auto deleted = co_await delete_object(object.key); !deleted) co_return fail(deleted.error());
  }
  // S3 reports success for a key that does not exist, so this also succeeds when the loop has
  // removed the marker or the folder had none.
  co_return co_await delete_object(prefix);
}

ApiTask<void> S3API::delete_by_id(std::string id, bool) const { co_return co_await delete_object(std::move(id)); }

ApiTask<void> S3API::transfer_file(std::string from, std::string to, bool move) const {
  // Moving is copy, then delete: a failed copy leaves the source alone, and a failed delete leaves
  // both objects.
  if (auto copied = co_await copy_object(from, to); !copied) co_return fail(copied.error());
  if (!move) co_return Result<void>{};
  co_return co_await delete_object(std::move(from));
}

ApiTask<void> S3API::transfer_folder(std::string from_prefix, std::string to_prefix, bool move) const {
  auto listing = co_await list_objects(from_prefix, std::nullopt);
  if (!listing) co_return fail(listing.error());
  for (const auto& object : listing->objects) {
    if (object.key == from_prefix) continue;  // the marker goes last
    std::string target = object.key;
    // Listed keys begin with the prefix, so the find hits at 0 and a later repeat of the text
    // stays: moving "a/" to "x/" turns "a/b/a/c" into "x/b/a/c".
    target.replace(target.find(from_prefix), from_prefix.size(), to_prefix);
    if (auto done = co_await transfer_file(object.key, std::move(target), move); !done) co_return fail(done.error());
  }
  // A folder can exist just through the keys below it, with no marker to copy; the target then
  // gets a new empty one.
  if (auto marker = co_await copy_object(from_prefix, to_prefix); marker) {
    if (move) (void)co_await delete_object(from_prefix);
  } else {
    (void)co_await put_object(to_prefix, std::string());
  }
  co_return Result<void>{};
}

ApiTask<void> S3API::copy_file(EntryHandle entry, EntryHandle dest) const {
  const std::string target = child_key(entry_id(*dest), entry_name(*entry));
  const std::string id = entry_id(*entry);
  if (!entry_is_dir(*entry)) co_return co_await transfer_file(id, target, false);
  std::string from = folder_prefix(id);
  std::string to = folder_prefix(target);
  co_return co_await transfer_folder(std::move(from), std::move(to), false);
}

ApiTask<void> S3API::move_file(EntryHandle entry, EntryHandle dest) const {
  co_return co_await move_to(entry, child_key(entry_id(*dest), entry_name(*entry)));
}

ApiTask<void> S3API::rename_file(EntryHandle entry, std::string new_name) const {
  const std::string id = entry_id(*entry);
  // For "a/old.txt" the part up to and including the slash, "a/", is kept and the new name added;
  // an id without a slash becomes the new name alone.
  const auto slash = std::string_view(without_trailing_slashes(id)).rfind('/');
  std::string target = slash == std::string::npos ? std::string() : id.substr(0, slash + 1);
  target += new_name;
  co_return co_await move_to(entry, std::move(target));
}

ApiTask<void> S3API::move_to(EntryHandle entry, std::string target) const {
  const std::string id = entry_id(*entry);
  Result<void> moved;
  if (entry_is_dir(*entry)) {
    std::string from = folder_prefix(id);
    std::string to = folder_prefix(target);
    moved = co_await transfer_folder(std::move(from), std::move(to), true);
  } else {
    moved = co_await transfer_file(id, target, true);
  }
  // On failure the entry keeps its old id, although part of a folder may already have been moved.
  if (!moved) co_return fail(moved.error());
  // The entry goes on naming the object (a rename is often followed by a move of the same entry).
  entry_set_id(*entry, target);
  co_return Result<void>{};
}

// ---- downloads ---------------------------------------------------------------------------

ApiTask<DownloadUrlInfo> S3API::get_download_url(EntryHandle entry, bool) const {
  // One reading of the clock serves the signature and both times, so the expiry counts from the
  // moment of signing.
  const auto signed_at = now();
  DownloadUrlInfo info;
  info.url = s3_presign_url(login(), entry_id(*entry), signed_at);
  info.user_agent = DEFAULT_USER_AGENT();
  info.obtained_at = signed_at;
  info.expires_at = signed_at + kPresignTrusted;
  co_return info;
}

std::optional<std::chrono::system_clock::time_point> S3API::download_url_expire_time(std::string_view) const {
  return now() + kPresignTrusted;
}

// ---- uploads -----------------------------------------------------------------------------

ApiTask<void> S3API::rapid_upload(EntryHandle, bool, std::shared_ptr<UploadTask>) const {
  co_return fail(AppError(RapidUploadError{RapidUploadError::Kind::CantRapidUpload, "S3 does not support rapid upload"}));
}

// Below kS3MultipartThreshold the content is read into memory whole and stored with one PUT; from
// that size on multipart_upload sends it in parts. The content is read through new_upload_stream,
// not from the source argument, and the entry's id is set once the object is stored.
ApiTask<void> S3API::upload(EntryHandle entry, std::shared_ptr<TransferSource>, bool,
                            std::shared_ptr<UploadTask> task) const {
  EntryHandle parent = entry_parent(*entry);
  if (!parent) co_return fail(ErrorKind::Other, "parent is none");
  const std::string parent_id = entry_id(*parent);
  if (is_bucket_list_mode(login()) && parent_id.empty()) {
    co_return fail(ErrorKind::Other, "cannot upload to the bucket list; open a bucket first");
  }
  const std::string key = child_key(parent_id, entry_cloud_name(*entry));
  // The size of the content to store (a file written through the mount may have grown since it
  // was listed).
  const std::uint64_t size = entry_size(*entry);
  if (size >= kS3MultipartThreshold) co_return co_await multipart_upload(entry, key, size, task);
  std::string body;
  if (size > 0) {
    auto content = co_await new_upload_stream(entry)->read_segment(0, size);
    if (!content) co_return fail(content.error());
    // Checked before anything is sent: a short read would otherwise be stored as a complete but
    // truncated object.
    if (content->size() != size) {
      co_return fail(ErrorKind::UnexpectedEof, fmt::format("upload of {}: {} of {} bytes could be read",
                                                           debug_quote(key), content->size(), size));
    }
    body.assign(content->begin(), content->end());
  }
  if (auto stored = co_await put_object(key, std::move(body)); !stored) co_return fail(stored.error());
  entry_set_id(*entry, key);
  if (auto report = localfs_upload_hooks().report_progress; report && task) co_await report(task, size);
  co_return Result<void>{};
}

// Runs initiate, then the parts one after another, then complete, so that memory holds one part
// rather than the whole file. The upload id from the initiate reply ties the later requests
// together.
ApiTask<void> S3API::multipart_upload(EntryHandle entry, std::string key, std::uint64_t size,
                                      std::shared_ptr<UploadTask> task) const {
  // Version 2 names the sub-resource without a value, as servers do when they sign it.
  S3SignInput initiate = s3_input("POST", key, login().signature_version == 2 ? "uploads" : "uploads=");
  auto initiated = co_await send(std::move(initiate), std::nullopt, false, "Failed to initiate multipart upload: {} - {}");
  if (!initiated) co_return fail(initiated.error());
  auto initiate_body = co_await initiated->text();
  if (!initiate_body) co_return fail(ErrorKind::Other, initiate_body.error().message());
  auto upload_id = parse_upload_id(*initiate_body);
  if (!upload_id) co_return fail(upload_id.error());
  const std::string id_query = fmt::format("uploadId={}", s3_encode_value(*upload_id));

  // Everything after the initiate: on a failure the upload is aborted, and the object keeps
  // the content it had until the complete succeeds.
  auto parts_and_complete = [&]() -> ApiTask<void> {
    std::vector<std::pair<std::uint32_t, std::string>> parts;
    std::uint32_t number = 1;
    auto source = new_upload_stream(entry);
    for (std::uint64_t offset = 0; offset < size; ++number) {
      // A size of two and a half times kS3PartSize gives three parts, the last half as long as the
      // others.
      const std::uint64_t length = std::min(size - offset, kS3PartSize);
      auto piece = co_await source->read_segment(offset, length);
      if (!piece) co_return fail(piece.error());
      if (piece->size() != length) {
        co_return fail(ErrorKind::UnexpectedEof, fmt::format("upload of {}: the source ended at {} of {} bytes",
                                                             debug_quote(key), offset + piece->size(), size));
      }
      std::string part(piece->begin(), piece->end());
      S3SignInput input = s3_input("PUT", key, fmt::format("partNumber={}&{}", number, id_query), s3_payload_hash(part));
      // Formatted in two steps: the number goes in now, and the doubled braces leave the {} that
      // send() fills, as in "Failed to upload part 3: {} - {}".
      const std::string message = fmt::format("Failed to upload part {}: {{}} - {{}}", number);
      auto sent = co_await send(std::move(input), std::move(part), true, message, ErrorKind::UploadError);
      if (!sent) co_return fail(sent.error());
      auto etag = sent->headers().get("etag");
      (void)co_await sent->read_body(kErrorBodyLimit);
      if (!etag || !valid_etag(*etag)) co_return fail(ErrorKind::S3Error, "No ETag in upload part response");
      parts.emplace_back(number, std::move(*etag));
      offset += length;
      // Reported after the part is stored, so the progress covers bytes that S3 has.
      if (auto report = localfs_upload_hooks().report_progress; report && task) co_await report(task, offset);
    }
    std::string body = complete_multipart_body(parts);
    S3SignInput input = s3_input("POST", key, id_query, s3_payload_hash(body));
    // Set before send() signs, because a Version 2 signature covers the content type.
    input.content_type = "application/xml";
    co_return co_await send_drained(std::move(input), std::move(body), false,
                                    "Failed to complete multipart upload: {} - {}");
  };
  auto done = co_await parts_and_complete();
  if (!done) {
    // S3 keeps the parts of an unfinished upload until it is aborted or completed.
    S3SignInput abort = s3_input("DELETE", key, id_query);
    auto aborted = co_await send(std::move(abort), std::nullopt, false, "Failed to abort multipart upload: {} - {}");
    // A refused abort is logged and does not replace the error that led to it, which is what the
    // caller gets.
    if (!aborted && aborted.error().kind() == ErrorKind::S3Error) {
      provider_log(LogLevel::Warn, aborted.error().message());
    }
    co_return fail(done.error());
  }
  entry_set_id(*entry, key);
  co_return Result<void>{};
}

// ---- the saved record's reader -----------------------------------------------------------

namespace {
S3LoginReader& reader_slot() {
  static S3LoginReader reader;
  return reader;
}
std::mutex& reader_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void install_s3_login_reader(S3LoginReader reader) {
  std::lock_guard lock(reader_mutex());
  reader_slot() = std::move(reader);
}

// Returns a copy, so the reader runs outside the lock. It is empty until one is installed, which
// update_from_msgpack_config reports as Unsupported.
S3LoginReader s3_login_reader() {
  std::lock_guard lock(reader_mutex());
  return reader_slot();
}

}  // namespace qv
