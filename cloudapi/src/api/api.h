// The provider interface: every storage back end, and every component that only looks like one,
// implements CloudStorageApi. Each operation has a default, so a provider type overrides only
// what its service supports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "entry/entry.h"
#include "net/shared_http_client.h"
#include "core/error.h"
#include "core/log_level.h"
#include "config/settings.h"

namespace qv {

template <class T>
using ApiTask = boost::asio::awaitable<Result<T>>;

// ---- records of the interface ------------------------------------------------------------

// How a provider's content is read.
enum class DataSourceType : std::uint8_t {
  LocalFile = 0,
  HttpUrl = 1,
  Ftp = 2,
  Sftp = 3,
  Smb = 4,
  Nfs = 5,
  Virtual = 6,
  Grpc = 7,
};
std::string_view data_source_type_name(DataSourceType t);
// HttpUrl, Ftp, Sftp, Smb and Nfs: the types whose reads the downloaders serve.
bool data_source_downloader_served(DataSourceType t);

// The 24 capability flags of a provider type, as data.
struct Capabilities {
  bool is_cloud_api = false;
  bool is_login_local_only = false;
  bool bypass_dir_cache = false;
  bool is_local = false;
  bool is_search_api = false;
  bool has_detail_properties = false;
  bool can_delete_permanently = false;
  bool is_read_only = false;
  bool can_offline_download = false;
  bool support_offline_download_management = false;
  bool can_search = false;
  bool can_content_search = false;
  bool support_server_side_copy = false;
  bool support_direct_download_url = false;
  bool can_add_share_link = false;
  bool support_multi_thread_uploading = false;
  bool support_qps_limit = false;
  bool can_sync_file_changes_from_cloud = false;
  bool should_update_from_msgpack_config = false;
  bool refresh_download_url_on_error = false;
  bool support_http_download = false;
  bool support_direct_write = false;
  bool is_cloud_event_listener_running = false;
  bool support_read_to_stream = false;
  bool operator==(const Capabilities&) const = default;
};

// Total, used and free bytes. Signed: providers report -1 for an unknown figure.
struct SpaceInfo {
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t free = 0;
  bool operator==(const SpaceInfo&) const = default;
};

struct CloudApiLimits {
  std::optional<std::uint64_t> max_buffer_pool_size_mb_limit;
  std::optional<double> max_queries_per_second_limit;
  std::optional<std::uint32_t> max_download_threads_limit;
  bool operator==(const CloudApiLimits&) const = default;
};

// Download tuning of one account; the values here are the built-in defaults.
struct CloudAPIDownloaderConfig {
  std::uint8_t max_download_threads = 2;
  std::uint64_t min_read_length_kb = 512;
  std::uint64_t default_read_length_kb = 2048;
  std::uint64_t max_buffer_pool_size_mb = 128;
  double max_queries_per_second = -1.0;
  bool force_ipv4 = false;
  std::optional<CloudAPIProxyInfo> api_proxy;
  std::optional<CloudAPIProxyInfo> data_proxy;
  std::optional<std::string> custom_ua_string;
  std::uint8_t max_upload_threads = 2;
  bool use_http_download = false;
  bool support_direct_link = false;
  bool file_buffer_disk_cache_enabled = false;
  std::uint64_t file_buffer_disk_cache_max_file_size = 0;
  bool use_multithread_downloader_for_copy = false;
  bool operator==(const CloudAPIDownloaderConfig&) const = default;
};
// The process-wide default configuration.
const CloudAPIDownloaderConfig& default_downloader_config();

struct CloudMembershipInfo {
  std::string name;
  std::optional<std::chrono::system_clock::time_point> time;
  std::optional<std::string> description;
  bool operator==(const CloudMembershipInfo&) const = default;
};

struct DownloadUrlInfo {
  std::string url;
  std::string user_agent;
  std::map<std::string, std::string> headers;
  std::chrono::system_clock::time_point obtained_at;
  std::optional<std::chrono::system_clock::time_point> expires_at;
  bool operator==(const DownloadUrlInfo&) const = default;
};

struct FileDetailProperties {
  std::string original_path;
  std::uint64_t total_file_count = 0;
  std::uint64_t total_folder_count = 0;
  std::uint64_t total_size = 0;
  bool is_faved = false;
  bool is_shared = false;
  bool operator==(const FileDetailProperties&) const = default;
};

struct OfflineFile {
  std::string name;
  std::uint64_t size = 0;
  std::string url;
  std::int32_t status = 0;
  std::string info_hash;
  std::string file_id;
  std::uint64_t add_time = 0;
  std::string parent_id;
  double percend_done = 0;
  std::uint64_t peers = 0;
  bool operator==(const OfflineFile&) const = default;
};

struct OfflineStatus {
  std::uint32_t quota = 0;
  std::uint32_t total = 0;
  bool operator==(const OfflineStatus&) const = default;
};

struct OfflineFileList {
  std::vector<OfflineFile> offline_files;
  OfflineStatus status;
};

struct OfflineFilePage {
  std::uint32_t page_no = 0;
  std::uint32_t page_row_count = 0;
  std::uint32_t page_count = 0;
  std::uint32_t total_count = 0;
  OfflineStatus status;
  std::vector<OfflineFile> offline_files;
};

struct OfflineQuota {
  std::int32_t total = 0;
  std::int32_t used = 0;
  std::int32_t left = 0;
};

// Defined by the subsystems that own them.
class HttpClient;
class UploadTask;
class TransferSource;
class ReadStreamSink;

// ---- seams -------------------------------------------------------------------------------

// Where the provider layer's log lines go; the logging facility installs its sink. An empty
// sink restores the default (the service log).
using ProviderLogSink = std::function<void(LogLevel level, std::string_view line)>;
void set_provider_log_sink(ProviderLogSink sink);
void provider_log(LogLevel level, std::string_view line);

// ---- the interface -----------------------------------------------------------------------

class CloudStorageApi {
 public:
  virtual ~CloudStorageApi() = default;

  // Type name and main fields, secrets masked.
  virtual std::string diagnostic() const = 0;
  // A new boxed copy sharing the mutable state.
  virtual CloudStorageApiHandle clone_box() const = 0;

  // -- saved login and identity
  virtual Result<void> update_from_msgpack_config(const Bytes& login_record) const;
  virtual Result<void> reserved_sync_op() const;
  virtual std::string api_name() const = 0;
  virtual std::string api_type() const = 0;
  virtual std::string api_user() const = 0;
  virtual std::string nick_name() const = 0;
  virtual std::string root_id() const = 0;
  virtual DataSourceType data_source_type() const = 0;
  // Whether reads of open files go through the shared downloaders (one pooled stream per
  // open file) rather than one provider read each: by default the network types do.
  virtual bool downloader_served() const { return data_source_downloader_served(data_source_type()); }
  virtual std::optional<HashType> hash_type() const = 0;

  // -- capability flags; the type's table row, overridable per entry where an entry is given
  virtual Capabilities capabilities() const = 0;
  virtual bool is_cloud_api() const { return capabilities().is_cloud_api; }
  virtual bool is_login_local_only() const { return capabilities().is_login_local_only; }
  virtual bool bypass_dir_cache() const { return capabilities().bypass_dir_cache; }
  virtual bool is_local() const { return capabilities().is_local; }
  virtual bool is_search_api() const { return capabilities().is_search_api; }
  virtual bool has_detail_properties(const Entry&) const {
    return capabilities().has_detail_properties;
  }
  virtual bool can_delete_permanently() const { return capabilities().can_delete_permanently; }
  virtual bool is_read_only() const { return capabilities().is_read_only; }
  virtual bool can_offline_download(const Entry&) const {
    return capabilities().can_offline_download;
  }
  virtual bool support_offline_download_management() const {
    return capabilities().support_offline_download_management;
  }
  virtual bool can_search() const { return capabilities().can_search; }
  virtual bool can_content_search() const { return capabilities().can_content_search; }
  virtual bool support_server_side_copy() const { return capabilities().support_server_side_copy; }
  virtual bool support_direct_download_url() const {
    return capabilities().support_direct_download_url;
  }
  virtual bool can_add_share_link() const { return capabilities().can_add_share_link; }
  virtual bool support_multi_thread_uploading() const {
    return capabilities().support_multi_thread_uploading;
  }
  virtual bool support_qps_limit() const { return capabilities().support_qps_limit; }
  virtual bool can_sync_file_changes_from_cloud() const {
    return capabilities().can_sync_file_changes_from_cloud;
  }
  virtual bool should_update_from_msgpack_config() const {
    return capabilities().should_update_from_msgpack_config;
  }

  // -- accounts, configuration, HTTP clients
  // Byte-exact equality of both texts with api_name and api_user.
  virtual bool matches_account(std::string_view name, std::string_view user) const;
  virtual ApiTask<bool> is_login() const;
  virtual Result<void> add_root_entry(EntryHandle entry) const;
  virtual void remove_root_entry(std::string_view full_path) const;
  virtual Result<Bytes> save_to_messagepack() const;
  virtual CloudAPIDownloaderConfig downloader_config() const;
  virtual void set_downloader_config(CloudAPIDownloaderConfig config) const;
  virtual CloudApiLimits qps_limit() const;
  virtual ApiTask<std::vector<CloudMembershipInfo>> get_cloud_memberships() const;
  virtual std::shared_ptr<HttpClient> api_http_client() const;
  virtual std::shared_ptr<HttpClient> data_http_client(bool timeout) const;

  // -- space, folders and files
  virtual ApiTask<SpaceInfo> get_space_info(EntryHandle folder) const;
  virtual ApiTask<EntryHandle> create_folder(EntryHandle parent, std::string name) const;
  virtual ApiTask<void> delete_file(EntryHandle entry, bool permanently) const;
  virtual ApiTask<void> delete_files(std::vector<EntryHandle> entries, bool permanently) const;
  virtual ApiTask<void> delete_by_id(std::string id, bool permanently) const = 0;
  virtual ApiTask<void> rename_file(EntryHandle entry, std::string new_name) const;
  virtual ApiTask<void> rename_files(std::vector<std::pair<EntryHandle, std::string>> pairs) const;
  virtual ApiTask<void> copy_file(EntryHandle entry, EntryHandle dest) const;
  virtual ApiTask<void> copy_files(std::vector<EntryHandle> entries, EntryHandle dest) const;
  virtual ApiTask<void> move_file(EntryHandle entry, EntryHandle dest) const;
  virtual ApiTask<void> move_files(std::vector<EntryHandle> entries, EntryHandle dest) const;
  virtual ApiTask<std::vector<EntryHandle>> get_subfiles(EntryHandle folder, bool force_refresh) const;
  // The entries along names below folder, each as get_subfiles of the one before would list
  // it, found without listing any folder; the chain ends early where a listing would not show
  // the next name or an entry is no folder. Unsupported (the default) when only the listings
  // tell; only a provider whose folders never hold two children of one name may answer it.
  virtual ApiTask<std::vector<EntryHandle>> find_subfiles(EntryHandle folder,
                                                          std::vector<std::string> names) const;
  virtual ApiTask<std::vector<EntryHandle>> search(EntryHandle folder, std::string keyword) const;

  // -- download URLs and headers
  virtual ApiTask<DownloadUrlInfo> get_download_url(EntryHandle entry, bool lazy_read) const;
  virtual std::optional<std::chrono::system_clock::time_point> download_url_expire_time(
      std::string_view url) const;
  virtual std::string download_user_agent() const;
  virtual ApiTask<std::map<std::string, std::string>> get_download_headers() const;
  virtual bool refresh_download_url_on_error() const {
    return capabilities().refresh_download_url_on_error;
  }
  virtual bool support_http_download() const { return capabilities().support_http_download; }
  virtual ApiTask<void> download_url_hook(EntryHandle entry, std::string url) const;

  // -- local temporary files, open files, reading and writing
  virtual ApiTask<EntryHandle> create_tmp_local_file(std::uint64_t fh, std::uint32_t open_flags) const;
  virtual ApiTask<EntryHandle> load_tmp_local_file(std::string path) const;
  virtual ApiTask<EntryHandle> create_file(EntryHandle parent, std::string name, std::uint64_t fh,
                                        std::uint32_t open_flags, bool create_local) const;
  virtual ApiTask<void> open_file(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags) const;
  virtual ApiTask<void> close_file(EntryHandle entry, std::uint64_t fh) const;
  virtual ApiTask<void> flush(EntryHandle entry, std::uint64_t fh) const;
  virtual ApiTask<Bytes> lazy_read(EntryHandle entry, std::uint64_t offset,
                                std::uint64_t length) const;
  virtual ApiTask<Bytes> read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                           std::uint64_t length) const;
  // read for a caller whose reads have this downloader priority, which a provider that reads
  // through other entries passes on to them. By default read.
  virtual ApiTask<Bytes> read_at_priority(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                                          std::uint64_t length, std::uint8_t priority) const;
  // Logs its warning when called, before the task is first resumed.
  virtual ApiTask<std::uint64_t> write(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                                    Bytes data) const;
  virtual bool support_direct_write() const { return capabilities().support_direct_write; }
  virtual ApiTask<void> truncate(EntryHandle entry, std::uint64_t fh, std::uint64_t size,
                              std::uint32_t flags) const;

  // -- uploads
  virtual ApiTask<void> rapid_upload(EntryHandle entry, bool flag,
                                  std::shared_ptr<UploadTask> task) const;
  virtual ApiTask<void> upload(EntryHandle entry, std::shared_ptr<TransferSource> source, bool flag,
                            std::shared_ptr<UploadTask> task) const;
  virtual ApiTask<void> on_upload_cancelled(std::shared_ptr<UploadTask> task) const;
  virtual ApiTask<void> on_upload_paused(std::shared_ptr<UploadTask> task) const;
  virtual ApiTask<void> on_upload_resumed(std::shared_ptr<UploadTask> task) const;
  virtual ApiTask<void> upload_task_hook(std::shared_ptr<UploadTask> task) const;
  virtual ApiTask<void> copy() const;

  // -- detail properties, offline downloads, shared links
  virtual ApiTask<FileDetailProperties> get_file_detail_properties(EntryHandle entry) const;
  virtual ApiTask<void> add_offline_files(EntryHandle dest, std::string urls) const;
  virtual ApiTask<void> remove_offline_files(std::vector<std::string> info_hashes,
                                          bool delete_files) const;
  virtual ApiTask<void> clear_offline_files(std::int32_t filter_class, bool delete_files) const;
  virtual ApiTask<void> restart_offline_task(std::string info_hash, std::string url,
                                          std::string parent_id) const;
  virtual ApiTask<OfflineFilePage> get_offline_files(std::uint32_t page) const;
  virtual ApiTask<OfflineFileList> get_offline_files_by_path(EntryHandle folder) const;
  virtual ApiTask<OfflineQuota> get_offline_quota() const;
  virtual ApiTask<void> add_shared_link(EntryHandle dest, std::string url,
                                     std::string password) const;
  virtual ApiTask<std::vector<EntryHandle>> wrap_entry_list(EntryHandle entry) const;

  // -- account life cycle and cloud events
  virtual ApiTask<void> logout() const;
  // newly_added: the account was just registered (not reloaded).
  virtual ApiTask<void> on_loaded(bool newly_added) const;
  virtual ApiTask<void> start_cloud_event_listene_in_background() const;
  virtual ApiTask<void> start_cloud_event_listener() const;
  virtual ApiTask<void> stop_cloud_event_listener() const;
  virtual ApiTask<void> load_cloud_events() const;
  virtual bool is_cloud_event_listener_running() const {
    return capabilities().is_cloud_event_listener_running;
  }

  // -- stream reads and removal
  virtual bool support_read_to_stream() const { return capabilities().support_read_to_stream; }
  virtual ApiTask<void> read_to_stream(EntryHandle entry, std::uint64_t offset, std::uint64_t length,
                                    std::shared_ptr<ReadStreamSink> sink) const;
  virtual ApiTask<void> on_remove() const;

 protected:
  // "<operation> is not supported for <display name>"
  AppError unsupported_for(std::string_view operation) const;
};

// The space record of the entry's provider for that entry (callers bound it in time).
ApiTask<SpaceInfo> entry_space_info(EntryHandle entry);

// The text "<operation> is not supported for <api_name>".
std::string unsupported_text_for(std::string_view operation, std::string_view api_name);

}  // namespace qv
