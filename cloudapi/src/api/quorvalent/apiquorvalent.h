// The remote-instance provider: the tree of another running instance as one account. Every
// operation is one call of that instance's quorvalent.QuorvalentFileSrv over a link connected
// on first use and kept for the account's life; content is read over the other instance's
// download addresses (HTTP ranges), never over gRPC. Paths sent are the local full paths
// below this account's folder; ids are "<grpc_url><token tag>:" and the remote path.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "api/api.h"
#include "api/quorvalent/quorvalent_rules.h"
#include "api/quorvalent/remote_link.h"

namespace quorvalent {
class QuorvalentFile;
}

namespace qv {

struct LocalTmpFile;

// What the saved login record holds (registry/login_records.h reads it).
struct QuorvalentLogin {
  std::string grpc_url;
  std::string token;
  bool insecure_tls = false;
  // False keeps the account on this machine only.
  bool sync_to_cloud = true;
  bool operator==(const QuorvalentLogin&) const = default;
};

// The account's folder under the virtual root, for the account user; the account registry
// installs it (none: paths are sent whole).
using QuorvalentRootLookup = std::function<std::optional<std::string>(std::string_view user)>;
void set_quorvalent_root_lookup(QuorvalentRootLookup lookup);

class QuorvalentAPI final : public CloudStorageApi {
 public:
  static std::shared_ptr<QuorvalentAPI> create(QuorvalentLogin login, CloudAPIDownloaderConfig config);

  const QuorvalentLogin& login_info() const { return login_; }
  const std::string& user() const { return user_; }
  // The link to the other instance, connected on first use; the first stored link wins.
  boost::asio::awaitable<Result<std::shared_ptr<RemoteLink>>> get_channel() const;
  std::string remote_path_of(const Entry& entry) const;
  std::string remote_path_of(std::string_view full_path) const;
  const std::string& entry_id_prefix() const { return id_prefix_; }
  EntryAttr remote_file_attributes(const quorvalent::QuorvalentFile& file) const;

  // QuorvalentAPI { grpc_url: .., user: .., insecure_tls: .. }: never the token.
  std::string diagnostic() const override;
  CloudStorageApiHandle clone_box() const override;
  std::string api_name() const override { return std::string(kQuorvalentApiName); }
  std::string api_type() const override { return std::string(kQuorvalentApiName); }
  std::string api_user() const override { return user_; }
  std::string nick_name() const override { return user_; }
  std::string root_id() const override { return "/"; }
  DataSourceType data_source_type() const override { return DataSourceType::HttpUrl; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override;
  bool matches_account(std::string_view name, std::string_view user) const override;
  ApiTask<bool> is_login() const override;
  void remove_root_entry(std::string_view) const override {}

  Result<Bytes> save_to_messagepack() const override;
  CloudAPIDownloaderConfig downloader_config() const override;
  void set_downloader_config(CloudAPIDownloaderConfig config) const override;
  CloudApiLimits qps_limit() const override { return {}; }
  std::shared_ptr<HttpClient> api_http_client() const override;
  std::shared_ptr<HttpClient> data_http_client(bool timeout) const override;

  ApiTask<SpaceInfo> get_space_info(EntryHandle folder) const override;
  ApiTask<EntryHandle> create_folder(EntryHandle parent, std::string name) const override;
  ApiTask<void> delete_file(EntryHandle entry, bool permanently) const override;
  ApiTask<void> delete_by_id(std::string id, bool permanently) const override;
  ApiTask<void> rename_file(EntryHandle entry, std::string new_name) const override;
  ApiTask<void> copy_file(EntryHandle entry, EntryHandle dest) const override;
  ApiTask<void> move_file(EntryHandle entry, EntryHandle dest) const override;
  ApiTask<std::vector<EntryHandle>> get_subfiles(EntryHandle folder, bool force_refresh) const override;
  ApiTask<std::vector<EntryHandle>> search(EntryHandle folder, std::string keyword) const override;
  ApiTask<FileDetailProperties> get_file_detail_properties(EntryHandle entry) const override;

  ApiTask<DownloadUrlInfo> get_download_url(EntryHandle entry, bool lazy_read) const override;
  std::optional<std::chrono::system_clock::time_point> download_url_expire_time(std::string_view) const override {
    return std::nullopt;
  }
  ApiTask<Bytes> lazy_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length) const override;
  ApiTask<Bytes> read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset, std::uint64_t length) const override;

  ApiTask<EntryHandle> create_file(EntryHandle parent, std::string name, std::uint64_t fh, std::uint32_t open_flags,
                                   bool create_local) const override;
  ApiTask<void> open_file(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags) const override;
  ApiTask<std::uint64_t> write(EntryHandle entry, std::uint64_t fh, std::uint64_t offset, Bytes data) const override;
  ApiTask<void> close_file(EntryHandle entry, std::uint64_t fh) const override;
  ApiTask<void> truncate(EntryHandle entry, std::uint64_t fh, std::uint64_t length,
                         std::uint32_t flags) const override;
  ApiTask<void> upload(EntryHandle entry, std::shared_ptr<TransferSource> source, bool flag,
                       std::shared_ptr<UploadTask> task) const override;
  ApiTask<void> on_upload_cancelled(std::shared_ptr<UploadTask> task) const override;
  ApiTask<void> on_upload_paused(std::shared_ptr<UploadTask> task) const override;
  ApiTask<void> on_upload_resumed(std::shared_ptr<UploadTask> task) const override;

  ApiTask<void> add_offline_files(EntryHandle dest, std::string urls) const override;
  ApiTask<void> remove_offline_files(std::vector<std::string> info_hashes, bool delete_files) const override;
  ApiTask<void> clear_offline_files(std::int32_t filter_class, bool delete_files) const override;
  ApiTask<void> restart_offline_task(std::string info_hash, std::string url, std::string parent_id) const override;
  ApiTask<OfflineFilePage> get_offline_files(std::uint32_t page) const override;
  ApiTask<OfflineFileList> get_offline_files_by_path(EntryHandle folder) const override;
  ApiTask<OfflineQuota> get_offline_quota() const override;
  ApiTask<void> add_shared_link(EntryHandle dest, std::string url, std::string password) const override;

 private:
  // A handle's file on the remote instance: its handle there and, while a replacement is
  // written under a temporary name, that name (the old file stays until close).
  struct OpenRemoteFile {
    std::uint64_t remote_handle = 0;
    std::string parent_path;
    std::string name;
    std::optional<std::string> temporary_name;
  };
  // What every clone shares.
  struct Shared {
    mutable std::shared_mutex config_mutex;
    CloudAPIDownloaderConfig config;
    std::mutex channel_mutex;
    std::shared_ptr<RemoteLink> channel;
    std::mutex handles_mutex;
    std::map<std::uint64_t, OpenRemoteFile> fh_mapping;
    // Handles whose first write makes the remote file anew: made by create_file (false) or
    // cut to length 0 (true: the file is replaced at close even without a write).
    std::map<std::uint64_t, bool> creating_handles;
    // Remote paths whose replacement is being swapped in (once per handle): a listing leaves
    // their aside files.
    std::multiset<std::string> swapping;
  };
  QuorvalentAPI() = default;
  ApiTask<RemoteMessage> call(std::string_view method, const google::protobuf::Message& request) const;
  // A call answered by a FileOperationResult, whose success it must report.
  ApiTask<void> operation(std::string_view method, const google::protobuf::Message& request,
                          std::string_view what) const;
  boost::asio::awaitable<void> control_upload(std::shared_ptr<UploadTask> task, RemoteUploadControlKind kind,
                                              std::string_view operation) const;
  ApiTask<OpenRemoteFile> open_remote_file(const Entry& entry, std::uint64_t fh) const;
  ApiTask<void> swap_in(const OpenRemoteFile& file) const;
  boost::asio::awaitable<void> settle_set_aside(const std::string& folder, std::vector<EntryHandle>& listed) const;
  ApiTask<void> rename_remote(std::string path, std::string new_name) const;
  ApiTask<void> remove_remote(std::string path) const;
  // The local copy that changes keeping an existing file's other bytes go to; it is uploaded
  // after close, and the other instance replaces its file only once the upload is complete.
  ApiTask<std::shared_ptr<LocalTmpFile>> local_copy(EntryHandle entry, std::uint64_t fh) const;
  EntryHandle remote_file_to_entry(const quorvalent::QuorvalentFile& file) const;
  ApiTask<std::vector<EntryHandle>> collect_stream(std::string_view method, const google::protobuf::Message& request,
                                                   bool prefill_urls) const;

  QuorvalentLogin login_;
  std::string user_;
  std::string id_prefix_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv
