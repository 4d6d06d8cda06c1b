/*
 * Supplies what a storage provider does when it does not override an operation, along with the log
 * routing and small helpers shared by the provider layer. Most defaults build their result at once
 * and wrap it in a ready-made task: operations that need a service fail with an error, while
 * notifications and optional hooks succeed and do nothing. The list operations and create_file do
 * real work by calling the provider's virtual single-item operations or the entry functions. The
 * log sink is the one piece of changeable state here; everything else depends only on the
 * arguments and on the provider's own overrides.
 */
#include "api/api.h"

#include <fmt/format.h>

#include "core/logging.h"
#include "entry/local_tmp_file.h"
#include "core/sync.h"

namespace qv {

namespace {

// Turns a result that is already known into an awaitable. The parameter is taken by value, so it
// lives in the coroutine frame until the task is awaited. Callers are plain functions: their own
// body runs when they are called, and the returned task holds no reference to the provider object.
template <class T>
ApiTask<T> ready(Result<T> result) {
  co_return result;
}

ApiTask<void> ok() { co_return Result<void>{}; }

ApiTask<void> not_supported() { return ready<void>(fail(ErrorKind::Unsupported, "not supported")); }

// A function-local static is built on first use, under the language's thread-safe initialisation,
// so logging works even from another file's static initialisers.
Guarded<ProviderLogSink>& log_sink() {
  static Guarded<ProviderLogSink> sink;
  return sink;
}

}  // namespace

// The texts follow the enumerator names except for HttpUrl, which gives "Http". The switch has no
// default label, so compilers can warn when a new enumerator is left out; a value outside the
// enumeration yields an empty text.
std::string_view data_source_type_name(DataSourceType t) {
  switch (t) {
    case DataSourceType::LocalFile: return "LocalFile";
    case DataSourceType::HttpUrl: return "Http";
    case DataSourceType::Ftp: return "Ftp";
    case DataSourceType::Sftp: return "Sftp";
    case DataSourceType::Smb: return "Smb";
    case DataSourceType::Nfs: return "Nfs";
    case DataSourceType::Virtual: return "Virtual";
    case DataSourceType::Grpc: return "Grpc";
  }
  return "";
}

// LocalFile, Virtual and Grpc give false. CloudStorageApi::downloader_served relies on this, so
// adding a type here also changes how open files of every provider with that type are read, unless
// the provider overrides that method.
bool data_source_downloader_served(DataSourceType t) {
  return t == DataSourceType::HttpUrl || t == DataSourceType::Ftp || t == DataSourceType::Sftp ||
         t == DataSourceType::Smb || t == DataSourceType::Nfs;
}

const CloudAPIDownloaderConfig& default_downloader_config() {
  static const CloudAPIDownloaderConfig config;
  return config;
}

void set_provider_log_sink(ProviderLogSink sink) { log_sink().set(std::move(sink)); }

void provider_log(LogLevel level, std::string_view line) {
  // Fetched once into a local, so the test and the call use the same sink even if another one is
  // installed in between.
  auto sink = log_sink().get();
  if (sink) {
    sink(level, line);
    return;
  }
  log_event(level, "cloudapi::api", std::string(line));
}

ApiTask<SpaceInfo> entry_space_info(EntryHandle entry) {
  // As a coroutine this keeps both entry and api in its frame until the provider has answered;
  // returning the inner task directly would drop the api handle before that task had run.
  auto api = entry_api(*entry);
  co_return co_await api->get_space_info(entry);
}

std::string unsupported_text_for(std::string_view operation, std::string_view api_name) {
  std::string text(operation);
  text += " is not supported for ";
  text += api_name;
  return text;
}

// api_name is virtual, so the text names the concrete provider: for one called "X", the operation
// "read" gives "read is not supported for X".
AppError CloudStorageApi::unsupported_for(std::string_view operation) const {
  return AppError(ErrorKind::Unsupported, unsupported_text_for(operation, api_name()));
}

// ---- saved login and identity ----

Result<void> CloudStorageApi::update_from_msgpack_config(const Bytes&) const {
  return fail(ErrorKind::Unsupported, "not supported");
}

Result<void> CloudStorageApi::reserved_sync_op() const {
  return fail(ErrorKind::Unsupported, "not supported");
}

// ---- accounts, configuration, HTTP clients ----

bool CloudStorageApi::matches_account(std::string_view name, std::string_view user) const {
  return name == api_name() && user == api_user();
}

// A provider with no login check of its own counts as logged in.
ApiTask<bool> CloudStorageApi::is_login() const { return ready<bool>(true); }

// Reports success without recording the entry, and remove_root_entry likewise ignores its path; a
// provider that tracks its roots overrides both.
Result<void> CloudStorageApi::add_root_entry(EntryHandle) const { return {}; }

void CloudStorageApi::remove_root_entry(std::string_view) const {}

Result<Bytes> CloudStorageApi::save_to_messagepack() const {
  return fail(ErrorKind::Unsupported, "not supported");
}

CloudAPIDownloaderConfig CloudStorageApi::downloader_config() const {
  return default_downloader_config();
}

// Discards the configuration, so downloader_config goes on returning the built-in defaults. A
// provider with adjustable settings has to override the two together.
void CloudStorageApi::set_downloader_config(CloudAPIDownloaderConfig) const {}

// All three limits are left unset, which states no limit rather than a limit of zero.
CloudApiLimits CloudStorageApi::qps_limit() const { return {}; }

// An empty list, not an error: having no memberships is a normal answer.
ApiTask<std::vector<CloudMembershipInfo>> CloudStorageApi::get_cloud_memberships() const {
  return ready<std::vector<CloudMembershipInfo>>(std::vector<CloudMembershipInfo>{});
}

// The first argument is the timeout switch, as data_http_client shows by passing its own parameter
// there. API requests have it on in every case, while data transfers let the caller choose.
std::shared_ptr<HttpClient> CloudStorageApi::api_http_client() const {
  return get_shared_http_client(true, true, std::nullopt);
}

std::shared_ptr<HttpClient> CloudStorageApi::data_http_client(bool timeout) const {
  return get_shared_http_client(timeout, false, std::nullopt);
}

// ---- space, folders and files ----

ApiTask<SpaceInfo> CloudStorageApi::get_space_info(EntryHandle) const {
  return ready<SpaceInfo>(fail(ErrorKind::Unsupported, "not supported"));
}

ApiTask<EntryHandle> CloudStorageApi::create_folder(EntryHandle, std::string) const {
  return ready<EntryHandle>(fail(ErrorKind::Unsupported, "not supported"));
}

ApiTask<void> CloudStorageApi::delete_file(EntryHandle, bool) const { return not_supported(); }

// The list defaults run the provider's own single-item operation one item at a time and stop at
// the first failure; items before it stay done.
ApiTask<void> CloudStorageApi::delete_files(std::vector<EntryHandle> entries, bool permanently) const {
  // entries is a by-value parameter held in the coroutine frame, so the loop's references stay
  // valid across each co_await. An empty list succeeds even where delete_file itself is
  // unsupported.
  for (auto& entry : entries) {
    auto r = co_await delete_file(entry, permanently);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

ApiTask<void> CloudStorageApi::rename_file(EntryHandle, std::string) const { return not_supported(); }

ApiTask<void> CloudStorageApi::rename_files(
    std::vector<std::pair<EntryHandle, std::string>> pairs) const {
  // Pairs run strictly in the order given, each after the previous one has finished. With "a" to
  // "b" listed before "b" to "c", the first rename is attempted while the old "b" still exists.
  for (auto& [entry, name] : pairs) {
    auto r = co_await rename_file(entry, name);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

ApiTask<void> CloudStorageApi::copy_file(EntryHandle, EntryHandle) const { return not_supported(); }

ApiTask<void> CloudStorageApi::copy_files(std::vector<EntryHandle> entries, EntryHandle dest) const {
  for (auto& entry : entries) {
    // dest is passed as a copy of the handle because the next round needs it again.
    auto r = co_await copy_file(entry, dest);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

ApiTask<void> CloudStorageApi::move_file(EntryHandle, EntryHandle) const { return not_supported(); }

ApiTask<void> CloudStorageApi::move_files(std::vector<EntryHandle> entries, EntryHandle dest) const {
  // Nothing is rolled back. If the third of five moves fails, two entries are already in dest and
  // the last two were never tried, so repeating the whole list would include entries that have
  // moved.
  for (auto& entry : entries) {
    auto r = co_await move_file(entry, dest);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

// Fails rather than returning an empty list, so a caller can tell a provider that cannot list from
// a folder with nothing in it.
ApiTask<std::vector<EntryHandle>> CloudStorageApi::get_subfiles(EntryHandle, bool) const {
  return ready<std::vector<EntryHandle>>(fail(ErrorKind::Unsupported, "not supported"));
}

ApiTask<std::vector<EntryHandle>> CloudStorageApi::find_subfiles(EntryHandle, std::vector<std::string>) const {
  return ready<std::vector<EntryHandle>>(fail(ErrorKind::Unsupported, "not supported"));
}

ApiTask<std::vector<EntryHandle>> CloudStorageApi::search(EntryHandle, std::string) const {
  return ready<std::vector<EntryHandle>>(fail(ErrorKind::Unsupported, "search is not supported"));
}

// ---- download URLs and headers ----

ApiTask<DownloadUrlInfo> CloudStorageApi::get_download_url(EntryHandle, bool) const {
  return ready<DownloadUrlInfo>(fail(ErrorKind::Unsupported, "not supported"));
}

// No value means that no expiry time can be read from the URL, not that the URL has expired.
std::optional<std::chrono::system_clock::time_point> CloudStorageApi::download_url_expire_time(
    std::string_view) const {
  return std::nullopt;
}

std::string CloudStorageApi::download_user_agent() const { return default_user_agent(); }

ApiTask<std::map<std::string, std::string>> CloudStorageApi::get_download_headers() const {
  return ready<std::map<std::string, std::string>>(std::map<std::string, std::string>{});
}

// Succeeds, so a provider with nothing to do for a download URL needs no override.
ApiTask<void> CloudStorageApi::download_url_hook(EntryHandle, std::string) const { return ok(); }

// ---- local temporary files, open files, reading and writing ----

ApiTask<EntryHandle> CloudStorageApi::create_tmp_local_file(std::uint64_t, std::uint32_t) const {
  return ready<EntryHandle>(
      fail(ErrorKind::Unsupported, "create_tmp_local_file is not supported for this api"));
}

ApiTask<EntryHandle> CloudStorageApi::load_tmp_local_file(std::string) const {
  return ready<EntryHandle>(
      fail(ErrorKind::Unsupported, "load_tmp_local_file is not supported for this api"));
}

// Builds an entry object under parent and, if asked, its local file. No create operation of the
// provider is called here, so success does not mean that the service knows the file.
ApiTask<EntryHandle> CloudStorageApi::create_file(EntryHandle parent, std::string name,
                                               std::uint64_t fh, std::uint32_t open_flags,
                                               bool create_local) const {
  // Checked before the name becomes part of a path, so a rejected name creates neither an entry
  // nor a local file.
  if (auto valid = validate_entry_name(name); !valid) co_return fail(valid.error());
  // The new id is the parent's id joined with the name as a path. That suits providers whose ids
  // are paths; one with opaque ids needs its own create_file.
  auto attr = new_entry(join_windows_path(entry_id(*parent), name), name, FileType::RegularFile, 0);
  // The entry is bound to the parent's provider, not to this object, which matters when the call
  // comes through a different provider object.
  auto parent_api = entry_api(*parent);
  EntryHandle entry = entry_new(std::move(attr), *parent_api);
  // From here on fh and open_flags matter; without a local file they are ignored.
  if (!create_local) co_return entry;

  auto created = co_await entry_create_local_file(entry, fh, open_flags, true);
  const auto parent_path = entry_full_path(*parent);
  if (!created) {
    provider_log(LogLevel::Error,
                 fmt::format("create local file from create_file of {}/{} error {}", parent_path,
                             name, created.error().diagnostic()));
    co_return fail(created.error());
  }
  provider_log(LogLevel::Debug,
               fmt::format("create local file from create_file of {}/{} success", parent_path,
                           name));
  co_return entry;
}

// Not a coroutine, so the corruption check and its log line happen at the call, not when the task
// is awaited. An entry that becomes corrupted between the two is not noticed here.
ApiTask<void> CloudStorageApi::open_file(EntryHandle entry, std::uint64_t, std::uint32_t) const {
  if (entry_is_corrupted(*entry)) {
    provider_log(LogLevel::Error,
                 fmt::format("open {} failed, file corrupted", entry_full_path(*entry)));
    return ready<void>(fail(ErrorKind::InvalidData, "file corrupted"));
  }
  return ok();
}

ApiTask<void> CloudStorageApi::close_file(EntryHandle, std::uint64_t) const { return ok(); }

ApiTask<void> CloudStorageApi::flush(EntryHandle, std::uint64_t) const { return ok(); }

ApiTask<Bytes> CloudStorageApi::lazy_read(EntryHandle, std::uint64_t, std::uint64_t) const {
  return ready<Bytes>(fail(unsupported_for("lazy_read")));
}

ApiTask<Bytes> CloudStorageApi::read(EntryHandle, std::uint64_t, std::uint64_t, std::uint64_t) const {
  return ready<Bytes>(fail(unsupported_for("read")));
}

// Drops the priority and hands back the task of the virtual read, so a provider that overrides
// only read is served here too.
ApiTask<Bytes> CloudStorageApi::read_at_priority(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                                                std::uint64_t length, std::uint8_t) const {
  return read(std::move(entry), fh, offset, length);
}

ApiTask<std::uint64_t> CloudStorageApi::write(EntryHandle, std::uint64_t, std::uint64_t,
                                           Bytes) const {
  // Logged at call time, so a write that is never awaited still leaves its line.
  provider_log(LogLevel::Warn, "write is not implemented for api " + api_name());
  return ready<std::uint64_t>(fail(unsupported_for("write")));
}

ApiTask<void> CloudStorageApi::truncate(EntryHandle, std::uint64_t, std::uint64_t,
                                     std::uint32_t) const {
  return ready<void>(fail(unsupported_for("truncate")));
}

// ---- uploads ----

ApiTask<void> CloudStorageApi::rapid_upload(EntryHandle, bool, std::shared_ptr<UploadTask>) const {
  // Carries a RapidUploadError instead of the plain Unsupported kind used by upload, so a caller
  // can recognise that only the rapid way is ruled out.
  return ready<void>(fail(AppError(RapidUploadError{
      RapidUploadError::Kind::CantRapidUpload, unsupported_text_for("rapid upload", api_name())})));
}

ApiTask<void> CloudStorageApi::upload(EntryHandle, std::shared_ptr<TransferSource>, bool,
                                   std::shared_ptr<UploadTask>) const {
  return ready<void>(fail(unsupported_for("upload")));
}

// The upload notifications succeed by default, so a provider that keeps no state per upload can
// leave them alone.
ApiTask<void> CloudStorageApi::on_upload_cancelled(std::shared_ptr<UploadTask>) const { return ok(); }
ApiTask<void> CloudStorageApi::on_upload_paused(std::shared_ptr<UploadTask>) const { return ok(); }
ApiTask<void> CloudStorageApi::on_upload_resumed(std::shared_ptr<UploadTask>) const { return ok(); }
ApiTask<void> CloudStorageApi::upload_task_hook(std::shared_ptr<UploadTask>) const { return ok(); }

ApiTask<void> CloudStorageApi::copy() const { return ready<void>(fail(unsupported_for("copy"))); }

// ---- detail properties, offline downloads, shared links ----

ApiTask<FileDetailProperties> CloudStorageApi::get_file_detail_properties(EntryHandle) const {
  return ready<FileDetailProperties>(fail(unsupported_for("get file detail properties")));
}

ApiTask<void> CloudStorageApi::add_offline_files(EntryHandle, std::string) const {
  return ready<void>(fail(unsupported_for("add_offline_files")));
}

ApiTask<void> CloudStorageApi::remove_offline_files(std::vector<std::string>, bool) const {
  return ready<void>(fail(unsupported_for("remove_offline_files")));
}

ApiTask<void> CloudStorageApi::clear_offline_files(std::int32_t, bool) const {
  return ready<void>(fail(unsupported_for("clear_offline_files")));
}

ApiTask<void> CloudStorageApi::restart_offline_task(std::string, std::string, std::string) const {
  return ready<void>(fail(unsupported_for("restart_offline_task")));
}

ApiTask<OfflineFilePage> CloudStorageApi::get_offline_files(std::uint32_t) const {
  return ready<OfflineFilePage>(fail(unsupported_for("get_offline_files")));
}

ApiTask<OfflineFileList> CloudStorageApi::get_offline_files_by_path(EntryHandle) const {
  // The same text as get_offline_files.
  return ready<OfflineFileList>(fail(unsupported_for("get_offline_files")));
}

ApiTask<OfflineQuota> CloudStorageApi::get_offline_quota() const {
  return ready<OfflineQuota>(fail(unsupported_for("get_offline_quota")));
}

ApiTask<void> CloudStorageApi::add_shared_link(EntryHandle, std::string, std::string) const {
  return ready<void>(fail(unsupported_for("add_shared_link")));
}

// Yields a list of exactly one element, the entry itself, without looking into it even if it is a
// folder.
ApiTask<std::vector<EntryHandle>> CloudStorageApi::wrap_entry_list(EntryHandle entry) const {
  return ready<std::vector<EntryHandle>>(std::vector<EntryHandle>{std::move(entry)});
}

// ---- account life cycle and cloud events ----

ApiTask<void> CloudStorageApi::logout() const { return ready<void>(fail(unsupported_for("logout"))); }

// Succeeds, so an account needs no override merely to be loaded.
ApiTask<void> CloudStorageApi::on_loaded(bool) const { return ok(); }

// The listener operations fail instead of quietly succeeding, so a caller cannot mistake a
// provider without cloud events for one that is now listening.
ApiTask<void> CloudStorageApi::start_cloud_event_listene_in_background() const {
  return ready<void>(fail(unsupported_for("start_cloud_event_listene_in_background")));
}

ApiTask<void> CloudStorageApi::start_cloud_event_listener() const {
  return ready<void>(fail(unsupported_for("start_cloud_event_listener")));
}

ApiTask<void> CloudStorageApi::stop_cloud_event_listener() const {
  return ready<void>(fail(unsupported_for("stop_cloud_event_listener")));
}

ApiTask<void> CloudStorageApi::load_cloud_events() const {
  return ready<void>(fail(unsupported_for("load_cloud_events")));
}

// ---- stream reads and removal ----

ApiTask<void> CloudStorageApi::read_to_stream(EntryHandle, std::uint64_t, std::uint64_t,
                                           std::shared_ptr<ReadStreamSink>) const {
  return ready<void>(fail(ErrorKind::Unsupported, "read_to_stream not supported"));
}

// Unlike logout, which fails by default, removal reports success: a provider with nothing to clean
// up needs no override.
ApiTask<void> CloudStorageApi::on_remove() const { return ok(); }

}  // namespace qv
