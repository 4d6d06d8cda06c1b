/*
 * Maps the storage interface onto calls to another instance: a local path becomes the path there,
 * a request goes over one cached link, and the reply turns into entries, URLs or an error. The
 * link and the state of open handles sit in a shared block whose mutexes are released before a
 * call is awaited. A write goes either straight to a remote handle, finished by close_file, or
 * into a local copy when existing content must survive. Replacing a taken name means closing the
 * new file first and then swapping names, and a folder listing settles a swap that was cut short.
 */
#include "api/quorvalent/apiquorvalent.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "config/msgpack_codec.h"
#include "entry/entry.h"
#include "entry/local_tmp_file.h"
#include "api/localfs/apilocalfile.h"
#include "api/upload_stream.h"
#include "net/http_client.h"
#include "net/shared_http_client.h"
#include "quorvalent.pb.h"

namespace qv {

namespace pb = quorvalent;

namespace {

// Space reported while the other instance cannot be asked.
constexpr std::int64_t kPlaceholderSpace = 1'000'000'000'000;

// A function-local static is built on first use, and that initialisation is thread-safe in C++, so
// the lookup can be installed from another file's static initialiser without depending on link
// order. The connector below is held the same way.
Guarded<QuorvalentRootLookup>& root_lookup() {
  static Guarded<QuorvalentRootLookup> lookup;
  return lookup;
}

Guarded<RemoteConnector>& connector() {
  static Guarded<RemoteConnector> c;
  return c;
}

// Protobuf hands back a default timestamp for an unset field, which would read as the epoch, so
// presence is passed in separately and absence becomes nullopt. The fraction is dropped: 12 s and
// 900,000,000 ns give 12.
std::optional<std::int64_t> seconds_of(bool present, const google::protobuf::Timestamp& t) {
  if (!present) return std::nullopt;
  return t.seconds();
}

// The cast is unchecked: T must be the reply type that belongs to the method called, since a wrong
// T is undefined behaviour and no error. The reference points into the message, so the message has
// to outlive it.
template <class T>
const T& as(const RemoteMessage& message) {
  return static_cast<const T&>(*message);
}

Result<void> done() { return {}; }

// The temporary sibling a replacement is written under until it is complete.
std::string replacement_name(std::string_view name, std::uint64_t fh) {
  // For "a.txt" and handle 7 this gives ".a.txt.qv-7.part". The handle number keeps two handles
  // that replace the same file from writing into one temporary file.
  return fmt::format(".{}.qv-{}.part", name, fh);
}

// Where the old file waits while its replacement takes the name: one per name, so a listing
// after a crash finds what a swap had set aside.
constexpr std::string_view kAsideEnd = ".qv-replaced";

// set_aside_for has to undo exactly this form, so the two change together. Files already set aside
// under an older form would no longer be recognised by a listing.
std::string aside_name(std::string_view name) { return fmt::format(".{}{}", name, kAsideEnd); }

// The name an aside name was made of.
std::optional<std::string> set_aside_for(std::string_view aside) {
  // The suffix has 12 characters, so a name of 13 or fewer has nothing between the dot and the
  // suffix and is rejected. ".a.txt.qv-replaced" has 18, and the 18 - 1 - 12 = 5 characters from
  // position 1 give "a.txt".
  if (aside.size() <= kAsideEnd.size() + 1 || aside.front() != '.' || !aside.ends_with(kAsideEnd)) return std::nullopt;
  return std::string(aside.substr(1, aside.size() - 1 - kAsideEnd.size()));
}

// "/docs/a.txt" gives "/docs". Both "/a.txt" and a path without a slash give "/", so the result is
// not empty for a top-level item.
std::string remote_parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

// A new connector affects later connections. An account that already holds a link keeps it,
// because get_channel returns the cached link without coming back here.
void set_remote_connector(RemoteConnector c) {
  connector().write([&](RemoteConnector& slot) { slot = std::move(c); });
}

RemoteConnector remote_connector() {
  return connector().read([](const RemoteConnector& slot) { return slot; });
}

boost::asio::awaitable<std::expected<std::shared_ptr<RemoteLink>, RemoteConnectError>> connect_remote(
    RemoteLinkOptions options) {
  // The connector is copied out of the guard before it is awaited, so no guard is held while the
  // connection is being made, and replacing the connector meanwhile does not disturb this call.
  RemoteConnector c = connector().read([](const RemoteConnector& slot) { return slot; });
  if (!c) co_return std::unexpected(RemoteConnectError{false, "no gRPC transport installed"});
  co_return co_await c(std::move(options));
}

// This implementation is for a link without an upload channel: it fails with Unsupported and does
// not touch the callbacks in the file. The control call below has nothing to act on in that case
// and simply returns.
ApiTask<void> RemoteLink::remote_upload(RemoteUploadFile file) {
  co_return fail(ErrorKind::Unsupported,
                 fmt::format("upload of {}: this link to the other instance has no upload channel", file.remote_path));
}

boost::asio::awaitable<void> RemoteLink::remote_upload_control(std::string, RemoteUploadControlKind) { co_return; }

// The lookup is read anew at each path translation, so installing or replacing it also changes the
// paths of accounts that already exist.
void set_quorvalent_root_lookup(QuorvalentRootLookup lookup) {
  root_lookup().write([&](QuorvalentRootLookup& slot) { slot = std::move(lookup); });
}

// The order matters. The user name and the id prefix are derived from the URL and token before
// login is moved away, and the shared block must exist before set_downloader_config, which locks a
// mutex inside it.
std::shared_ptr<QuorvalentAPI> QuorvalentAPI::create(QuorvalentLogin login, CloudAPIDownloaderConfig config) {
  std::shared_ptr<QuorvalentAPI> api(new QuorvalentAPI());
  api->user_ = remote_account_user(login.grpc_url, login.token);
  api->id_prefix_ = remote_entry_id_prefix(login.grpc_url, login.token);
  api->login_ = std::move(login);
  api->shared_ = std::make_shared<Shared>();
  api->set_downloader_config(std::move(config));
  return api;
}

// The token is left out of this text on purpose of the format: it lists the URL, the derived user
// and the TLS setting.
std::string QuorvalentAPI::diagnostic() const {
  return fmt::format("QuorvalentAPI {{ grpc_url: {}, user: {}, insecure_tls: {} }}", debug_quote(login_.grpc_url),
                     debug_quote(user_), login_.insecure_tls);
}

// The state behind shared_ is reached through a shared_ptr, so a clone works with the same link,
// downloader settings and open handles. A handle opened through one object can thus be written or
// closed through its clone.
CloudStorageApiHandle QuorvalentAPI::clone_box() const {
  return std::shared_ptr<QuorvalentAPI>(new QuorvalentAPI(*this));
}

Capabilities QuorvalentAPI::capabilities() const {
  Capabilities c;
  c.is_cloud_api = true;
  c.is_login_local_only = !login_.sync_to_cloud;
  c.can_search = true;
  c.support_server_side_copy = true;
  c.support_direct_write = true;
  return c;
}

bool QuorvalentAPI::matches_account(std::string_view name, std::string_view user) const {
  return name == kQuorvalentApiName && user == user_;
}

// The length of the array depends on the setting: three elements when the login is synced to the
// cloud, and a fourth, false, when it is not. Leaving out the element therefore stands for true.
// The header count and the conditional write must agree, or the packed data is malformed.
Result<Bytes> QuorvalentAPI::save_to_messagepack() const {
  MsgPackWriter w;
  w.array_header(login_.sync_to_cloud ? 3 : 4);
  w.str(login_.grpc_url);
  w.str(login_.token);
  w.boolean(login_.insecure_tls);
  if (!login_.sync_to_cloud) w.boolean(false);
  return w.take();
}

CloudAPIDownloaderConfig QuorvalentAPI::downloader_config() const {
  std::shared_lock lock(shared_->config_mutex);
  return shared_->config;
}

// The method is const because it changes the shared block and not the object itself, so clones see
// the new settings too. The limit is a ceiling: 4 becomes 1, while 0 stays 0.
void QuorvalentAPI::set_downloader_config(CloudAPIDownloaderConfig config) const {
  // Uploads to another instance go one at a time.
  config.max_upload_threads = std::min<std::uint8_t>(config.max_upload_threads, 1);
  std::unique_lock lock(shared_->config_mutex);
  shared_->config = std::move(config);
}

// The proxy is taken from the settings at each call, so a changed proxy applies from the next
// client requested. The data client below uses the data proxy instead and lets the caller choose
// the timeout.
std::shared_ptr<HttpClient> QuorvalentAPI::api_http_client() const {
  return get_shared_http_client(true, true, downloader_config().api_proxy);
}

std::shared_ptr<HttpClient> QuorvalentAPI::data_http_client(bool timeout) const {
  return get_shared_http_client(timeout, false, downloader_config().data_proxy);
}

std::string QuorvalentAPI::remote_path_of(std::string_view full_path) const {
  // The lookup is copied out and then called outside the guard, so a lookup that itself reaches
  // for the guard cannot block on it. With no lookup installed, to_remote_path is given nullopt as
  // the root.
  QuorvalentRootLookup lookup = root_lookup().read([](const QuorvalentRootLookup& slot) { return slot; });
  return to_remote_path(lookup ? lookup(user_) : std::nullopt, full_path);
}

std::string QuorvalentAPI::remote_path_of(const Entry& entry) const { return remote_path_of(entry_full_path(entry)); }

// ---- the link ----

boost::asio::awaitable<Result<std::shared_ptr<RemoteLink>>> QuorvalentAPI::get_channel() const {
  {
    // The mutex covers just the look at the cache. Holding it while connecting would block other
    // callers for the length of the connection attempt, and a coroutine may resume on a different
    // thread than the one that locked a std::mutex.
    std::lock_guard lock(shared_->channel_mutex);
    if (shared_->channel) co_return shared_->channel;
  }
  auto url = boost::urls::parse_uri_reference(login_.grpc_url);
  if (!url) co_return fail(ErrorKind::Other, "Invalid gRPC URL: " + url.error().message());
  // This serves the wording of the error below; the link itself gets the URL and the TLS flag
  // unchanged.
  const bool secure = url->has_scheme() && url->scheme() == "https";
  RemoteLinkOptions options{login_.grpc_url, login_.insecure_tls, login_.token, DEFAULT_USER_AGENT(), true, {}};
  auto link = co_await connect_remote(std::move(options));
  // A failure is not cached, so the next call tries to connect again.
  if (!link) {
    const char* front = secure && login_.insecure_tls ? "HTTPS insecure connect failed: " : "Failed to connect to gRPC server: ";
    co_return fail(ErrorKind::ConnectionRefused, front + link.error().description);
  }
  // Several callers may have connected at once while the mutex was free. The first to arrive here
  // stores its link and the others return that one, dropping their own, so the account settles on
  // a single link.
  std::lock_guard lock(shared_->channel_mutex);
  if (!shared_->channel) shared_->channel = *link;
  co_return shared_->channel;
}

// Both failure stages come back as application errors: no link, or an error status from the call,
// which status_to_app_error translates. Callers compare the resulting kind, as open_remote_file
// does with AlreadyExists. The request is held by reference and must stay alive until the call has
// been awaited; the callers here keep it as a local.
ApiTask<RemoteMessage> QuorvalentAPI::call(std::string_view method, const google::protobuf::Message& request) const {
  auto link = co_await get_channel();
  if (!link) co_return fail(link.error());
  auto reply = co_await (*link)->unary(method, request);
  if (!reply) co_return fail(status_to_app_error(reply.error()));
  co_return std::move(*reply);
}

// ---- login state and space ----

ApiTask<bool> QuorvalentAPI::is_login() const {
  // Asks for the space of "/" as a probe and ignores the numbers. It goes to the link directly and
  // not through call, because the log line needs the raw status that call would have translated.
  // False thus also covers an instance that cannot be reached.
  auto link = co_await get_channel();
  if (!link) co_return false;
  pb::FileRequest request;
  request.set_path("/");
  request.set_force_refresh(false);
  auto reply = co_await (*link)->unary("GetSpaceInfo", request);
  if (!reply) {
    provider_log(LogLevel::Warn, fmt::format("is_login: get_space_info failed details={}", format_status_details(reply.error())));
    co_return false;
  }
  co_return true;
}

ApiTask<SpaceInfo> QuorvalentAPI::get_space_info(EntryHandle folder) const {
  pb::FileRequest request;
  request.set_path(remote_path_of(*folder));
  request.set_force_refresh(false);
  // The fields are total, used and free, so the placeholder reports 1,000,000,000,000 in total,
  // nothing used and the same amount free. It is returned as a success, so a broken link does not
  // turn a query for space into an error.
  const SpaceInfo placeholder{kPlaceholderSpace, 0, kPlaceholderSpace};
  auto link = co_await get_channel();
  if (!link) co_return placeholder;
  auto reply = co_await (*link)->unary("GetSpaceInfo", request);
  if (!reply) {
    provider_log(LogLevel::Warn, fmt::format("Failed to get space info via gRPC details={}", format_status_details(reply.error())));
    co_return placeholder;
  }
  const auto& space = as<pb::SpaceInfo>(*reply);
  co_return SpaceInfo{static_cast<std::int64_t>(space.total_space()), static_cast<std::int64_t>(space.used_space()),
                      static_cast<std::int64_t>(space.free_space())};
}

// ---- listing ----

EntryAttr QuorvalentAPI::remote_file_attributes(const pb::QuorvalentFile& file) const {
  EntryAttr attr;
  // The other instance's own id of an item is a path only for a token held in a folder (a
  // cloud's id otherwise, or a host path), and it is addressed by path: the id keeps the path.
  attr.id = id_prefix_ + (file.full_path_name().empty() ? file.id() : file.full_path_name());
  attr.name = file.name();
  // Wire types 1 and 2 are files and any other value is taken as a directory. create_folder relies
  // on this being adjustable and sets the type itself.
  attr.filetype = (file.file_type() == 1 || file.file_type() == 2) ? FileType::RegularFile : FileType::Directory;
  attr.size = file.size();
  attr.create_time = remote_file_time(seconds_of(file.has_create_time(), file.create_time()));
  attr.access_time = remote_file_time(seconds_of(file.has_access_time(), file.access_time()));
  attr.write_time = remote_file_time(seconds_of(file.has_write_time(), file.write_time()));
  return attr;
}

// Adds to the plain attributes what lives in the entry's cells. Empty URLs are skipped, so the
// cells stay unset and are not filled with an empty text. The folder capabilities are copied for
// directories alone.
EntryHandle QuorvalentAPI::remote_file_to_entry(const pb::QuorvalentFile& file) const {
  EntryHandle entry = entry_new(remote_file_attributes(file), *this);
  if (!file.thumbnail_url().empty()) set_locked_optional_text(entry->cells().thumbnail_url, file.thumbnail_url());
  if (!file.preview_url().empty()) set_locked_optional_text(entry->cells().preview_url, file.preview_url());
  for (const auto& [key, text] : file.file_hashes()) {
    // Wire keys start at 1 while the enumeration is cast from 0, so key 1 becomes value 0 and key
    // 3 becomes value 2. The range check has to come before the cast, since other keys would give
    // a value outside the three accepted here.
    if (key >= 1 && key <= 3 && !text.empty())
      insert_file_hash(entry->cells().hashes, static_cast<HashType>(key - 1), text);
  }
  if (entry_is_dir(*entry)) {
    EntryProperties props;
    props.can_search = file.can_search();
    props.has_detail_properties = file.has_detail_properties();
    props.can_offline_download = file.can_offline_download();
    props.support_offline_download_management = file.support_offline_download_management();
    props.can_add_share_link = file.can_add_share_link();
    props.can_delete_permanently = file.can_delete_permanently();
    set_entry_properties(entry->cells().properties, props);
  }
  return entry;
}

ApiTask<std::vector<EntryHandle>> QuorvalentAPI::collect_stream(std::string_view method,
                                                                const google::protobuf::Message& request,
                                                                bool prefill_urls) const {
  // Collects a streamed reply into one list. The loop ends when next() yields nothing, which is
  // the normal end of the stream; an item that holds an error is a different case and fails the
  // whole call.
  auto link = co_await get_channel();
  if (!link) co_return fail(link.error());
  auto stream = co_await (*link)->server_stream(method, request);
  if (!stream) co_return fail(status_to_app_error(stream.error()));
  std::vector<EntryHandle> out;
  while (auto item = co_await (*stream)->next()) {
    // All or nothing: a failure after some items drops them.
    if (!*item) co_return fail(status_to_app_error(item->error()));
    for (const auto& file : as<pb::SubFilesReply>(**item).sub_files()) {
      EntryHandle entry = remote_file_to_entry(file);
      // URLs are prefilled for files whose reply carries a non-empty path, and the later request
      // for a download URL can then be spared. A path that cannot be turned into a URL just leaves
      // the entry without one and does not fail the listing.
      if (prefill_urls && !file.is_directory() && file.has_download_url_path() &&
          !file.download_url_path().download_url_path().empty()) {
        std::string path = file.download_url_path().download_url_path();
        // The 9-character placeholder becomes the 5-character "false", so the search resumes 5
        // characters on, just behind the inserted text. Several placeholders in one path are
        // handled by the same loop.
        for (std::size_t pos = path.find("{PREVIEW}"); pos != std::string::npos; pos = path.find("{PREVIEW}", pos + 5))
          path.replace(pos, 9, "false");
        if (auto url = remote_download_url(login_.grpc_url, path)) {
          DownloadUrlInfo info;
          info.url = std::move(*url);
          info.user_agent = DEFAULT_USER_AGENT();
          info.obtained_at = std::chrono::system_clock::now();
          const auto& d = file.download_url_path();
          // The lifetime in the reply is relative, so it is counted from obtained_at. An absent
          // lifetime is passed on as nullopt and not as 0, leaving the choice of expiry to
          // remote_url_expiry.
          info.expires_at = remote_url_expiry(info.obtained_at, d.has_expires_in() ? std::optional(d.expires_in()) : std::nullopt);
          store_download_url(*entry, std::move(info));
        }
      }
      out.push_back(std::move(entry));
    }
  }
  co_return out;
}

ApiTask<std::vector<EntryHandle>> QuorvalentAPI::get_subfiles(EntryHandle folder, bool force_refresh) const {
  pb::ListSubFileRequest request;
  // The path is kept in a variable because settle_set_aside needs the same folder path that was
  // listed: it builds the paths of the leftovers from it.
  const std::string path = remote_path_of(*folder);
  request.set_path(path);
  request.set_force_refresh(force_refresh);
  request.set_check_expires(false);
  auto listed = co_await collect_stream("GetSubFiles", request, false);
  if (!listed) co_return listed;
  // Runs before the listing is returned, so the caller sees the names as they are after the
  // repair. It may send deletes and renames, which means that listing a folder can change it.
  co_await settle_set_aside(path, *listed);
  co_return listed;
}

// A file set aside by a swap that did not finish (the process ended between its steps): with
// its name free it goes back under the name, the replacement (if whole) staying under its
// temporary name; with the name taken by the newer file it goes. Swaps under way here are
// left alone. A step the other instance refuses leaves the listing as it was.
boost::asio::awaitable<void> QuorvalentAPI::settle_set_aside(const std::string& folder,
                                                            std::vector<EntryHandle>& listed) const {
  // The names are gathered in full first, because an aside file may come before or after its
  // successor in the listing, and the choice between removing it and putting it back depends on
  // whether that successor is there.
  std::set<std::string> names;
  for (const auto& e : listed) names.insert(entry_name(*e));
  for (auto it = listed.begin(); it != listed.end();) {
    const std::string aside = entry_name(**it);
    const auto name = set_aside_for(aside);
    const std::string target = name ? remote_child_path(folder, *name) : std::string();
    bool swapping = false;
    if (name) {
      std::lock_guard lock(shared_->handles_mutex);
      // The mark is set by swap_in for the length of a swap. Without this check a listing taken
      // between the two renames would see the name free and put the old file back, and the new
      // file could then not take its name.
      swapping = shared_->swapping.contains(target);
    }
    // A folder is passed over even if its name has the aside form, since a swap sets aside files
    // and a folder must not be deleted on the strength of its name.
    if (!name || swapping || entry_is_dir(**it)) {
      ++it;
      continue;
    }
    const std::string aside_path = remote_child_path(folder, aside);
    // With both "a.txt" and ".a.txt.qv-replaced" listed, the new file did take its name and the
    // swap lacked just the last delete, so the aside file is removed there and dropped from the
    // list.
    if (names.contains(*name)) {
      if (auto removed = co_await remove_remote(aside_path); !removed) {
        provider_log(LogLevel::Warn, fmt::format("the replaced file {} could not be removed: {}", aside_path,
                                                 removed.error().message()));
        ++it;
        continue;
      }
      it = listed.erase(it);
      continue;
    }
    // With ".a.txt.qv-replaced" listed and no "a.txt", the swap stopped between its renames, so
    // the old file gets the name "a.txt" again. If a file took that name after the listing was
    // made, the rename is refused and the entry stays as listed.
    if (auto back = co_await rename_remote(aside_path, *name); !back) {
      provider_log(LogLevel::Warn, fmt::format("the replaced file {} stays at {}: {}", target, aside_path,
                                               back.error().message()));
      ++it;
      continue;
    }
    provider_log(LogLevel::Info, fmt::format("{} put back from {}, where an unfinished replacement had left it", target,
                                             aside_path));
    (*it)->cells().attrib.write([&](EntryAttr& a) {
      // The entry is corrected in place, which avoids a second listing. Name and id change
      // together, because the id contains the path and later deletes by id would otherwise go to
      // the old one.
      a.name = *name;
      a.id = id_prefix_ + target;
    });
    // Keeps the set in step with the list, so a later item that maps to the same name is treated
    // as having a successor.
    names.insert(*name);
    ++it;
  }
}

ApiTask<std::vector<EntryHandle>> QuorvalentAPI::search(EntryHandle folder, std::string keyword) const {
  // The results come from below the given folder and pass through collect_stream with URL
  // prefilling on. They are not passed to settle_set_aside, which needs the complete content of
  // one folder to decide whether a name is free.
  pb::SearchRequest request;
  request.set_path(remote_path_of(*folder));
  request.set_search_for(std::move(keyword));
  request.set_force_refresh(false);
  request.set_fuzzy_match(true);
  request.set_add_result_to_mounted_search_folder(false);
  co_return co_await collect_stream("GetSearchResults", request, true);
}

ApiTask<FileDetailProperties> QuorvalentAPI::get_file_detail_properties(EntryHandle entry) const {
  pb::FileRequest request;
  request.set_path(remote_path_of(*entry));
  request.set_force_refresh(false);
  auto reply = co_await call("GetFileDetailProperties", request);
  if (!reply) co_return fail(reply.error());
  const auto& p = as<pb::FileDetailProperties>(*reply);
  FileDetailProperties out;
  // This is the path on this side, not the remote path that was sent in the request.
  out.original_path = entry_full_path(*entry);
  out.total_file_count = p.total_file_count();
  out.total_folder_count = p.total_folder_count();
  out.total_size = p.total_size();
  out.is_faved = p.is_faved();
  out.is_shared = p.is_shared();
  co_return out;
}

// ---- folder and file operations ----

namespace {

// The other instance answers a failed operation with an error status; a reply that says
// otherwise is a failure all the same.
Result<void> operation_outcome(const RemoteMessage& reply, std::string_view what) {
  // A message from the other instance is preferred, and the general text built from the
  // operation's word is used when that message is empty.
  const auto& result = as<pb::FileOperationResult>(reply);
  if (result.success()) return {};
  return fail(ErrorKind::GeneralFailure,
              result.error_message().empty() ? fmt::format("{} failed on the remote instance", what)
                                             : result.error_message());
}

}  // namespace

ApiTask<EntryHandle> QuorvalentAPI::create_folder(EntryHandle parent, std::string name) const {
  pb::CreateFolderRequest request;
  request.set_parent_path(remote_path_of(*parent));
  request.set_folder_name(std::move(name));
  auto reply = co_await call("CreateFolder", request);
  if (!reply) co_return fail(reply.error());
  const auto& made = as<pb::CreateFolderResult>(*reply);
  // A reply without the folder's data counts as a failure even though the call succeeded, since
  // there would be nothing to build the entry from.
  if (!made.has_folder_created()) co_return fail(ErrorKind::GeneralFailure, "Failed to create folder");
  EntryAttr attr = remote_file_attributes(made.folder_created());
  // The general mapping derives the type from the wire value; here the request itself settles that
  // the item is a directory. The new entry is given the parent's API object, so it belongs to the
  // same account object as its parent.
  attr.filetype = FileType::Directory;
  attr.size = made.folder_created().size();
  co_return EntryHandle(entry_new(std::move(attr), *entry_api(*parent)));
}

// Folds three outcomes into one result: no link, an error status, and a reply whose success flag
// is false. The word in what appears in the fallback message and has no part in the request.
ApiTask<void> QuorvalentAPI::operation(std::string_view method, const google::protobuf::Message& request,
                                       std::string_view what) const {
  auto reply = co_await call(method, request);
  if (!reply) co_return fail(reply.error());
  co_return operation_outcome(*reply, what);
}

ApiTask<void> QuorvalentAPI::delete_file(EntryHandle entry, bool permanently) const {
  // The prefix makes delete_by_id take the rest as the remote path unchanged.
  co_return co_await delete_by_id(id_prefix_ + remote_path_of(*entry), permanently);
}

// Every id this provider makes holds the item's path there after the prefix.
ApiTask<void> QuorvalentAPI::delete_by_id(std::string id, bool permanently) const {
  // The id is turned back into a path with the account's own prefix, so no lookup of the entry is
  // needed and an item can be deleted when just its id is known.
  pb::FileRequest request;
  request.set_path(remote_id_to_path(id_prefix_, id));
  request.set_force_refresh(false);
  co_return co_await operation(permanently ? "DeleteFilePermanently" : "DeleteFile", request, "delete");
}

ApiTask<void> QuorvalentAPI::rename_remote(std::string path, std::string new_name) const {
  pb::RenameFileRequest request;
  request.set_the_file_path(std::move(path));
  request.set_new_name(std::move(new_name));
  co_return co_await operation("RenameFile", request, "rename");
}

ApiTask<void> QuorvalentAPI::remove_remote(std::string path) const {
  pb::FileRequest request;
  request.set_path(std::move(path));
  request.set_force_refresh(false);
  co_return co_await operation("DeleteFile", request, "delete");
}

ApiTask<void> QuorvalentAPI::rename_file(EntryHandle entry, std::string new_name) const {
  const std::string path = remote_path_of(*entry);
  // The new path is worked out before the call, because new_name is moved into it. Renaming
  // "/docs/a.txt" to "b.txt" takes the parent "/docs" and the new name "b.txt".
  const std::string renamed = remote_child_path(remote_parent_of(path), new_name);
  auto done_rename = co_await rename_remote(path, std::move(new_name));
  if (!done_rename) co_return done_rename;
  // The id holds the path, so it has to follow the rename; an id left as it was would point at a
  // name that no longer exists there. After a failed rename it stays unchanged, as the file does.
  entry_set_id(*entry, id_prefix_ + renamed);
  co_return done();
}

ApiTask<void> QuorvalentAPI::copy_file(EntryHandle entry, EntryHandle dest) const {
  pb::CopyFileRequest request;
  request.add_the_file_paths(remote_path_of(*entry));
  request.set_dest_path(remote_path_of(*dest));
  // Asks the other instance to resolve a name clash in the destination by renaming, so an existing
  // item there is not overwritten. The entry passed in stays bound to the source.
  request.set_conflict_policy(pb::Rename);
  request.set_handle_conflict_recursively(false);
  co_return co_await operation("CopyFile", request, "copy");
}

ApiTask<void> QuorvalentAPI::move_file(EntryHandle entry, EntryHandle dest) const {
  pb::MoveFileRequest request;
  request.add_the_file_paths(remote_path_of(*entry));
  request.set_dest_path(remote_path_of(*dest));
  request.set_conflict_policy(pb::Rename);
  request.set_move_across_clouds(false);
  request.set_handle_conflict_recursively(false);
  const std::string moved_to = remote_child_path(request.dest_path(), entry_name(*entry));
  auto moved = co_await operation("MoveFile", request, "move");
  if (!moved) co_return moved;
  entry_set_id(*entry, id_prefix_ + moved_to);
  co_return done();
}

// ---- download URLs and reads ----

ApiTask<DownloadUrlInfo> QuorvalentAPI::get_download_url(EntryHandle entry, bool lazy_read) const {
  pb::GetDownloadUrlPathRequest request;
  request.set_path(remote_path_of(*entry));
  request.set_preview(false);
  request.set_lazy_read(lazy_read);
  request.set_get_direct_url(true);
  auto reply = co_await call("GetDownloadUrlPath", request);
  if (!reply) co_return fail(reply.error());
  const auto& path = as<pb::DownloadUrlPathInfo>(*reply);
  DownloadUrlInfo info;
  // Taken after the reply has arrived, since the relative lifetime is counted from here.
  info.obtained_at = std::chrono::system_clock::now();
  info.expires_at = remote_url_expiry(info.obtained_at, path.has_expires_in() ? std::optional(path.expires_in()) : std::nullopt);
  // A direct URL goes with its own user agent and extra headers, which the host of that URL may
  // require, so they are stored beside it. Without a direct URL the path is resolved against this
  // account's own address below, and the default user agent is used.
  if (path.has_direct_url()) {
    // Only web addresses are fetched; anything else from the peer is refused.
    auto url = boost::urls::parse_uri(path.direct_url());
    if (!url || (url->scheme() != "http" && url->scheme() != "https"))
      co_return fail(ErrorKind::InvalidUrl, fmt::format("direct download address {} is neither http nor https",
                                                        debug_quote(path.direct_url())));
    info.url = path.direct_url();
    info.user_agent = path.has_user_agent() ? path.user_agent() : DEFAULT_USER_AGENT();
    info.headers = {path.additional_headers().begin(), path.additional_headers().end()};
    co_return info;
  }
  auto url = remote_download_url(login_.grpc_url, path.download_url_path());
  if (!url) co_return fail(url.error());
  info.url = std::move(*url);
  info.user_agent = DEFAULT_USER_AGENT();
  co_return info;
}

// Byte-range reads are refused at once, without a call to the other instance. Content is reached
// through the URL that get_download_url returns.
ApiTask<Bytes> QuorvalentAPI::lazy_read(EntryHandle, std::uint64_t, std::uint64_t) const {
  co_return fail(ErrorKind::Unsupported, "Direct file reading not supported in Quorvalent API");
}

ApiTask<Bytes> QuorvalentAPI::read(EntryHandle, std::uint64_t, std::uint64_t, std::uint64_t) const {
  co_return fail(ErrorKind::Unsupported, "Direct file reading not supported in Quorvalent API");
}

// ---- creating, writing and closing files ----

ApiTask<EntryHandle> QuorvalentAPI::create_file(EntryHandle parent, std::string name, std::uint64_t fh,
                                                std::uint32_t open_flags, bool create_local) const {
  // No remote file is made here. The entry gets the id of its future path, and the first write
  // creates the file through open_remote_file.
  const std::string remote = remote_child_path(remote_path_of(*parent), name);
  const FileTime created = file_time_now();
  const FileTime accessed = file_time_now();
  const FileTime written = file_time_now();
  EntryHandle entry = entry_new(
      new_entry(id_prefix_ + remote, name, FileType::RegularFile, 0, created, accessed, written), *entry_api(*parent));
  {
    std::lock_guard lock(shared_->handles_mutex);
    // Being in this map means that the handle makes its file anew; the value tells whether
    // truncate emptied it. A created handle starts as false, so closing it unwritten makes no
    // remote call, while true makes close_file produce an empty file.
    shared_->creating_handles[fh] = false;
  }
  if (!create_local) co_return entry;
  auto local = co_await entry_create_local_file(entry, fh, open_flags, true);
  if (!local) {
    provider_log(LogLevel::Error, fmt::format("Failed to create local file for gRPC upload: {}", local.error().message()));
    co_return fail(local.error());
  }
  provider_log(LogLevel::Debug, fmt::format("Created local file for gRPC upload: {}/{}", entry_id(*parent), name));
  co_return entry;
}

ApiTask<void> QuorvalentAPI::open_file(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags) const {
  co_return co_await CloudStorageApi::open_file(entry, fh, open_flags);
}

// The remote file a handle's first write goes to when that write makes it anew (a created
// handle, one cut to length 0, or an empty file): when a file of that name exists the new
// content goes to a temporary sibling, and the old file is replaced only once the new one is
// complete (close).
ApiTask<QuorvalentAPI::OpenRemoteFile> QuorvalentAPI::open_remote_file(const Entry& entry, std::uint64_t fh) const {
  // The parent and the name are split from the local path, and the parent alone is translated to a
  // remote path. The name is sent separately, as the request wants it.
  const std::string full = entry_full_path(entry);
  auto parent = path_parent(full);
  if (!parent) co_return fail(ErrorKind::InvalidData, "Cannot determine parent path for " + full);
  auto name = path_name(full);
  if (!name) co_return fail(ErrorKind::InvalidData, "Cannot determine file name for " + full);
  OpenRemoteFile file{0, remote_path_of(*parent), *name, std::nullopt};
  pb::CreateFileRequest request;
  request.set_parent_path(file.parent_path);
  request.set_file_name(file.name);
  auto made = co_await call("CreateFile", request);
  // A clash decides which way the file goes. With "a.txt" present and handle 7, the second attempt
  // creates ".a.txt.qv-7.part", and the temporary_name set here is what later tells close_file to
  // swap. A clash on the second attempt is reported as an error.
  if (!made && made.error().kind() == ErrorKind::AlreadyExists) {
    file.temporary_name = replacement_name(file.name, fh);
    request.set_file_name(*file.temporary_name);
    made = co_await call("CreateFile", request);
  }
  if (!made) {
    provider_log(LogLevel::Error, fmt::format("gRPC create_file in write failed: {}", made.error().message()));
    co_return fail(made.error());
  }
  file.remote_handle = as<pb::CreateFileResult>(*made).file_handle();
  co_return file;
}

ApiTask<std::shared_ptr<LocalTmpFile>> QuorvalentAPI::local_copy(EntryHandle entry, std::uint64_t fh) const {
  // An entry has one local copy, so a second write or truncate works on the copy that the first
  // one made.
  if (auto record = entry_local_entry(*entry)) co_return record;
  bool creating = false;
  {
    std::lock_guard lock(shared_->handles_mutex);
    creating = shared_->creating_handles.contains(fh);
  }
  // A file this handle makes has no remote bytes to keep; an existing one stays the source of
  // every byte not written, also after a restart (the remembered id binds it again).
  if (!creating) entry_remember_replaced_id(*entry);
  auto made = co_await entry_create_local_file(entry, fh, kOpenWriteCreate, creating);
  if (!made) {
    provider_log(LogLevel::Error, fmt::format("create local copy of {} failed: {}", entry_full_path(*entry),
                                              made.error().message()));
    co_return fail(made.error());
  }
  // The record is looked up again after the wait, because the entry may have been deleted while
  // the copy was being created.
  auto record = entry_local_entry(*entry);
  if (!record) co_return fail(ErrorKind::NotFound, fmt::format("entry {} was deleted", entry_full_path(*entry)));
  co_return record;
}

ApiTask<std::uint64_t> QuorvalentAPI::write(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                                            Bytes data) const {
  // Picks one of three ways. A handle with a remote file goes on writing to it. A handle on an
  // existing, non-empty file that it does not replace writes into a local copy. In the remaining
  // cases the remote file is opened now. Writing 5 bytes at offset 100 of a 1,000-byte file thus
  // goes to the local copy, whereas the same write after a truncate to 0 goes to a new remote
  // file.
  std::optional<std::uint64_t> remote;
  bool creating = false;
  {
    std::lock_guard lock(shared_->handles_mutex);
    if (auto it = shared_->fh_mapping.find(fh); it != shared_->fh_mapping.end()) remote = it->second.remote_handle;
    creating = shared_->creating_handles.contains(fh);
  }
  if (!remote && !creating && entry_size(*entry) > 0) {
    // Into an existing file's content: the bytes around the write stay the file's.
    auto copy = co_await local_copy(entry, fh);
    if (!copy) co_return fail(copy.error());
    co_return co_await local_tmp_file_io(*copy, fh, std::move(data), offset);
  }
  // The first write reaches this point and records the remote handle under fh, so later writes
  // find it and close_file knows what to finish. The number is taken out before the record is
  // moved into the map.
  if (!remote) {
    auto file = co_await open_remote_file(*entry, fh);
    if (!file) co_return fail(file.error());
    remote = file->remote_handle;
    std::lock_guard lock(shared_->handles_mutex);
    shared_->fh_mapping.emplace(fh, std::move(*file));
  }
  pb::WriteFileRequest request;
  request.set_file_handle(*remote);
  request.set_start_pos(offset);
  request.set_length(data.size());
  request.set_buffer(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  // The handle stays open for further writes. Closing is a separate call in close_file, because
  // the swap of names may start only after the close has succeeded.
  request.set_close_file(false);
  auto reply = co_await call("WriteToFile", request);
  if (!reply) {
    provider_log(LogLevel::Error, fmt::format("gRPC write_to_file failed: {}", reply.error().message()));
    co_return fail(reply.error());
  }
  // Returns the count the other instance reports, not the size of the data that was sent.
  co_return as<pb::WriteFileResult>(*reply).bytes_written();
}

ApiTask<void> QuorvalentAPI::truncate(EntryHandle entry, std::uint64_t fh, std::uint64_t length,
                                       std::uint32_t flags) const {
  {
    // Once a handle has a remote file any change of length is refused, 0 included. Otherwise
    // length 0 just sets the mark, without a remote call, and the next write starts a new file.
    // Any other length needs the existing bytes and goes to the local copy: cutting a 1,000-byte
    // file to 100 changes that copy.
    std::lock_guard lock(shared_->handles_mutex);
    if (shared_->fh_mapping.contains(fh))
      co_return fail(ErrorKind::Unsupported,
                     fmt::format("changing the length of {} while it is written anew is not supported",
                                 entry_full_path(*entry)));
    // Emptied: the handle writes the file anew, and the old one stays until close.
    if (length == 0) {
      shared_->creating_handles[fh] = true;
      co_return done();
    }
  }
  auto copy = co_await local_copy(entry, fh);
  if (!copy) co_return fail(copy.error());
  co_return co_await local_tmp_truncate(*copy, fh, length, flags);
}

ApiTask<void> QuorvalentAPI::close_file(EntryHandle entry, std::uint64_t fh) const {
  std::optional<OpenRemoteFile> file;
  bool emptied = false;
  {
    // Both records are taken out in one locked step before anything is awaited. A second close of
    // the same handle therefore finds nothing to do and cannot close or swap the same remote file
    // twice.
    std::lock_guard lock(shared_->handles_mutex);
    if (auto it = shared_->creating_handles.find(fh); it != shared_->creating_handles.end()) {
      emptied = it->second;
      shared_->creating_handles.erase(it);
    }
    if (auto it = shared_->fh_mapping.find(fh); it != shared_->fh_mapping.end()) {
      file = std::move(it->second);
      shared_->fh_mapping.erase(it);
    }
  }
  // Emptied and never written: the replacement is the empty file (none for a file deleted meanwhile).
  if (!file && emptied && !entry_local_entry(*entry) && !entry->cells().deleted.get()) {
    // For "a.txt" emptied and closed unwritten, this creates the temporary sibling, which is then
    // closed and swapped in below like written content. An entry with a local copy is not handled
    // here, as its content is in that copy.
    auto made = co_await open_remote_file(*entry, fh);
    if (!made) co_return fail(made.error());
    file = std::move(*made);
  }
  // Reached by handles that were just read, that wrote into a local copy, or that were created and
  // not written; they have no remote handle to close.
  if (!file) co_return done();
  pb::CloseFileRequest request;
  request.set_file_handle(file->remote_handle);
  auto closed = co_await call("CloseFile", request);
  if (!closed) {
    provider_log(LogLevel::Error, fmt::format("gRPC close_file failed: {}", closed.error().message()));
    co_return fail(closed.error());
  }
  // Without a temporary name the file was created under its final name, so the close has finished
  // it. The swap comes after a successful CloseFile, since a failed close leaves it open whether
  // the new content is whole, and the old file must then keep its name.
  if (!file->temporary_name) co_return done();
  co_return co_await swap_in(*file);
}

// The new content is whole under its temporary name. The other instance's rename never
// overwrites, so the old file first moves aside, the new one takes the name, and only then
// does the old one go; a new file that cannot take the name puts the old one back. The name
// thus holds the old or the new content at every step but one: a crash between the two
// renames leaves the old file aside (the new one whole under its temporary name), and the
// next listing of the folder puts it back (settle_set_aside).
ApiTask<void> QuorvalentAPI::swap_in(const OpenRemoteFile& file) const {
  // For "a.txt" in "/docs" and handle 7, the target is "a.txt", the old file waits as
  // ".a.txt.qv-replaced", and the new content comes from ".a.txt.qv-7.part", all in that folder.
  // Renames within one folder need just the new name, while the paths address the items.
  const std::string target = remote_child_path(file.parent_path, file.name);
  const std::string aside = remote_child_path(file.parent_path, aside_name(file.name));
  const std::string part = remote_child_path(file.parent_path, *file.temporary_name);
  {
    std::lock_guard lock(shared_->handles_mutex);
    // Has to be set before the first rename, so that a listing made here during the swap leaves
    // the aside file alone.
    shared_->swapping.insert(target);
  }
  struct Done {
    Shared& shared;
    const std::string& target;
    // A destructor removes the mark on each way out, errors and exceptions included. A mark left
    // behind would keep settle_set_aside from ever repairing this name while the process runs.
    // Erasing through an iterator takes out one element, so a second mark for the same target,
    // where the container holds one, would remain.
    ~Done() {
      std::lock_guard lock(shared.handles_mutex);
      shared.swapping.erase(shared.swapping.find(target));
    }
  } swap_done{*shared_, target};

  auto moved = co_await rename_remote(target, aside_name(file.name));
  if (!moved && moved.error().kind() == ErrorKind::AlreadyExists) {
    // An earlier swap that ended after its new file took the name left the version before it
    // aside: older than what the name holds now, so it goes.
    if (co_await remove_remote(aside)) moved = co_await rename_remote(target, aside_name(file.name));
  }
  // A name deleted meanwhile has no old file to keep.
  const bool set_aside = moved.has_value();
  if (!moved && moved.error().kind() != ErrorKind::NotFound) {
    provider_log(LogLevel::Error, fmt::format("moving {} aside for its replacement failed, the new content stays at {}: {}",
                                              target, part, moved.error().message()));
    co_return fail(moved.error());
  }
  auto placed = co_await rename_remote(part, file.name);
  if (!placed) {
    provider_log(LogLevel::Error, fmt::format("the replacement of {} could not take its name, it stays at {}: {}",
                                              target, part, placed.error().message()));
    // Putting the old file back restores the state before the swap, and the new content stays
    // under its temporary name. The caller gets the error of the failed placement even when this
    // step succeeds, because the replacement did not happen.
    if (set_aside) {
      if (auto back = co_await rename_remote(aside, file.name); !back)
        provider_log(LogLevel::Error,
                     fmt::format("the replaced file {} stays at {}: {}", target, aside, back.error().message()));
    }
    co_return fail(placed.error());
  }
  if (set_aside) {
    // A failed delete is logged and does not fail the swap, since the new content already holds
    // the name. The leftover is removed by a later listing or by the next swap of this name.
    if (auto removed = co_await remove_remote(aside); !removed)
      provider_log(LogLevel::Warn, fmt::format("the replaced file {} could not be removed: {}", aside,
                                               removed.error().message()));
  }
  co_return done();
}

// The other instance pulls the content: it asks for each piece, and this side reads it from the
// entry's upload source (the local temporary file, or the account that holds the content). The
// upload's key is the entry's resumable-upload id, which the task's row keeps, so an attempt
// after a failure or a restart continues the other instance's upload.
ApiTask<void> QuorvalentAPI::upload(EntryHandle entry, std::shared_ptr<TransferSource>, bool,
                                    std::shared_ptr<UploadTask> task) const {
  // Describes the file by path, size and callbacks and then waits in remote_upload until the other
  // instance has finished. The unnamed parameters are not used, as the content comes from the
  // stream made from the entry.
  auto link = co_await get_channel();
  if (!link) co_return fail(link.error());
  const std::string remote = remote_path_of(*entry);
  auto stream = std::make_shared<UploadStream>(entry);
  RemoteUploadFile file;
  file.remote_path = remote;
  file.size = entry_size(*entry);
  // The callback owns a share of the stream, so the stream lives as long as the link may still ask
  // for a piece.
  file.read = [stream](std::uint64_t offset, std::uint64_t length) { return stream->read_segment(offset, length); };
  file.on_status = [remote](std::int32_t status, const std::string& message) {
    provider_log(LogLevel::Debug, fmt::format("remote upload of {}: status {} {}", remote, status, message));
  };
  file.task = std::move(task);
  // An id left by an earlier attempt lets the other instance continue that upload. An empty text
  // is treated like no id, so it is not sent as a key.
  if (auto id = entry_shadow_id(*entry); id && !id->empty()) file.upload_id = std::move(*id);
  file.on_upload_id = [entry](const std::string& id) {
    // The id is stored on the entry as soon as it is announced, and the hook is then told of the
    // change. Waiting for the end of the upload would lose the id in exactly the case it is kept
    // for, an interrupted one.
    set_locked_optional_text(entry->cells().shadow_id, id);
    if (auto changed = localfs_upload_hooks().entry_upload_text_changed) changed(entry);
  };
  auto sent = co_await (*link)->remote_upload(std::move(file));
  if (!sent) co_return fail(sent.error());
  // Reached after success only: a failed upload keeps its id for the next attempt. With the id
  // gone, a later pause or cancel also finds nothing to send in control_upload.
  clear_locked_optional_text(entry->cells().shadow_id);
  entry_set_id(*entry, id_prefix_ + remote);
  // The other instance replaced the file under the same path: no separate old version is left
  // to delete.
  clear_locked_optional_text(entry->cells().replaced_id);
  co_return done();
}

// The user's pause, resume or cancel of the local task goes to the other instance, which runs
// the upload; an upload not announced yet has nothing to tell.
boost::asio::awaitable<void> QuorvalentAPI::control_upload(std::shared_ptr<UploadTask> task, RemoteUploadControlKind kind,
                                                           std::string_view operation) const {
  auto task_entry = localfs_upload_hooks().task_entry;
  EntryHandle entry = task_entry ? task_entry(task) : nullptr;
  // A missing hook or an unknown task gives no entry and hence no id, and the function returns
  // without opening a link.
  const std::optional<std::string> id = entry ? entry_shadow_id(*entry) : std::nullopt;
  if (!id || id->empty()) co_return;
  auto link = co_await get_channel();
  if (!link) {
    // A link that cannot be opened is logged at debug level and goes no further, so the three
    // handlers below report success and the user's action on the local task is not held up.
    provider_log(LogLevel::Debug, fmt::format("{}: get_client failed (upload_id {}): {}", operation, *id, link.error().text()));
    co_return;
  }
  co_await (*link)->remote_upload_control(*id, kind);
}

ApiTask<void> QuorvalentAPI::on_upload_cancelled(std::shared_ptr<UploadTask> task) const {
  co_await control_upload(std::move(task), RemoteUploadControlKind::Cancel, "on_upload_cancelled");
  co_return done();
}
ApiTask<void> QuorvalentAPI::on_upload_paused(std::shared_ptr<UploadTask> task) const {
  co_await control_upload(std::move(task), RemoteUploadControlKind::Pause, "on_upload_paused");
  co_return done();
}
ApiTask<void> QuorvalentAPI::on_upload_resumed(std::shared_ptr<UploadTask> task) const {
  co_await control_upload(std::move(task), RemoteUploadControlKind::Resume, "on_upload_resumed");
  co_return done();
}

// ---- offline downloads and shared links ----

namespace {

constexpr std::string_view kPathRequired = "Path must be provided to get offline quota info";

// The fields are filled by position, so this list must follow the order in which OfflineFile
// declares them. Only the status is translated; the other values are taken as they come.
OfflineFile offline_record(const pb::OfflineFile& f) {
  return OfflineFile{f.name(),       f.size(),    f.url(),          offline_state_from_wire(f.status()),
                     f.info_hash(),  f.file_id(), f.add_time(),     f.parent_id(),
                     f.percend_done(), f.peers()};
}

}  // namespace

ApiTask<void> QuorvalentAPI::add_offline_files(EntryHandle dest, std::string urls) const {
  pb::AddOfflineFileRequest request;
  request.set_urls(std::move(urls));
  request.set_to_folder(remote_path_of(*dest));
  request.set_check_folder_after_secs(0);
  auto reply = co_await call("AddOfflineFiles", request);
  if (!reply) co_return fail(reply.error());
  co_return done();
}

// The interface gives these operations no path, and the other instance finds the cloud by path.
ApiTask<void> QuorvalentAPI::remove_offline_files(std::vector<std::string>, bool) const {
  co_return fail(ErrorKind::InvalidInput, std::string(kPathRequired));
}
ApiTask<void> QuorvalentAPI::clear_offline_files(std::int32_t, bool) const {
  co_return fail(ErrorKind::InvalidInput, std::string(kPathRequired));
}
ApiTask<void> QuorvalentAPI::restart_offline_task(std::string, std::string, std::string) const {
  co_return fail(ErrorKind::InvalidInput, std::string(kPathRequired));
}
ApiTask<OfflineFilePage> QuorvalentAPI::get_offline_files(std::uint32_t) const {
  co_return fail(ErrorKind::InvalidInput, std::string(kPathRequired));
}
ApiTask<OfflineQuota> QuorvalentAPI::get_offline_quota() const {
  co_return fail(ErrorKind::InvalidInput, std::string(kPathRequired));
}

ApiTask<OfflineFileList> QuorvalentAPI::get_offline_files_by_path(EntryHandle folder) const {
  pb::FileRequest request;
  request.set_path(remote_path_of(*folder));
  request.set_force_refresh(false);
  auto reply = co_await call("ListOfflineFilesByPath", request);
  if (!reply) co_return fail(reply.error());
  OfflineFileList out;
  for (const auto& f : as<pb::OfflineFileListResult>(*reply).offline_files()) out.offline_files.push_back(offline_record(f));
  // The reply is used for its list of files alone, so the quota is set to 0 and the total is
  // counted here: three files give a total of 3.
  out.status.quota = 0;
  out.status.total = static_cast<std::uint32_t>(out.offline_files.size());
  co_return out;
}

ApiTask<void> QuorvalentAPI::add_shared_link(EntryHandle dest, std::string url, std::string password) const {
  pb::AddSharedLinkRequest request;
  request.set_shared_link_url(std::move(url));
  // An empty password leaves the field unset, so the request does not carry an empty password for
  // a link that has none.
  if (!password.empty()) request.set_shared_password(std::move(password));
  request.set_to_folder(remote_path_of(*dest));
  auto reply = co_await call("AddSharedLink", request);
  if (!reply) co_return fail(reply.error());
  co_return done();
}

}  // namespace qv
