// The S3 provider: a bucket of Amazon S3 or of an S3-compatible server (or, with no bucket,
// every bucket the key sees) as one account. S3 has no folders: "/"-separated key parts are
// shown as folders, empty objects whose keys end in "/" mark them, and every folder operation
// is done key by key over the complete listing below the folder's prefix. Reads go through
// presigned URLs; writes are one PUT below 5 MiB, else a multipart upload of 8 MiB parts.
// Nothing secret (the secret key, an authorization header, a presigned signature) reaches a
// log line, a debug form or an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/s3/s3_signing.h"
#include "api/s3/s3_xml.h"
#include "net/http_client.h"

namespace qv {

inline constexpr std::string_view kS3ApiName = "S3";
inline constexpr std::uint64_t kS3MultipartThreshold = 5ULL * 1024 * 1024;
inline constexpr std::uint64_t kS3PartSize = 8ULL * 1024 * 1024;

// A flat or delimited listing, every page followed.
struct S3Listing {
  std::vector<S3Object> objects;
  std::vector<std::string> prefixes;
};

class S3API final : public CloudStorageApi {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static std::shared_ptr<S3API> create(S3Login login, CloudAPIDownloaderConfig config, bool sync_to_cloud);

  S3Login login() const;
  bool sync_to_cloud() const;
  // Signing reads this clock (tests freeze it).
  void set_clock(Clock clock) const;

  std::string diagnostic() const override;
  CloudStorageApiHandle clone_box() const override;
  Result<void> update_from_msgpack_config(const Bytes& login_record) const override;
  std::string api_name() const override { return std::string(kS3ApiName); }
  std::string api_type() const override { return std::string(kS3ApiName); }
  std::string api_user() const override { return nick_name(); }
  std::string nick_name() const override;
  std::string root_id() const override { return ""; }
  DataSourceType data_source_type() const override { return DataSourceType::HttpUrl; }
  std::optional<HashType> hash_type() const override { return HashType::Md5; }
  Capabilities capabilities() const override;
  bool matches_account(std::string_view name, std::string_view user) const override;

  Result<Bytes> save_to_messagepack() const override;
  CloudAPIDownloaderConfig downloader_config() const override;
  void set_downloader_config(CloudAPIDownloaderConfig config) const override;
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
  ApiTask<DownloadUrlInfo> get_download_url(EntryHandle entry, bool lazy_read) const override;
  std::optional<std::chrono::system_clock::time_point> download_url_expire_time(std::string_view url) const override;

  ApiTask<void> rapid_upload(EntryHandle entry, bool flag, std::shared_ptr<UploadTask> task) const override;
  ApiTask<void> upload(EntryHandle entry, std::shared_ptr<TransferSource> source, bool flag,
                       std::shared_ptr<UploadTask> task) const override;

  // The object requests, public for the tests.
  ApiTask<S3Listing> list_objects(std::string prefix, std::optional<std::string> delimiter) const;
  ApiTask<std::vector<std::string>> list_buckets() const;
  ApiTask<void> put_object(std::string path, std::string body) const;
  ApiTask<void> copy_object(std::string from, std::string to) const;
  ApiTask<void> delete_object(std::string path) const;

 private:
  struct Shared {
    mutable std::shared_mutex login_mutex;
    S3Login login;
    std::string user;
    bool sync_to_cloud = true;
    mutable std::shared_mutex config_mutex;
    CloudAPIDownloaderConfig config;
    std::mutex clients_mutex;
    std::vector<std::pair<HttpClientKey, SharedHttpClient>> clients;
    Clock clock;
  };
  struct Exchange;
  S3API() = default;
  SharedHttpClient client_for(const std::optional<CloudAPIProxyInfo>& proxy, bool data) const;
  std::chrono::system_clock::time_point now() const;
  // Signs and sends; a status outside 2xx fails with S3Error from `message` (status, body).
  ApiTask<HttpResponse> send(S3SignInput input, std::optional<std::string> body, bool data,
                             std::string_view message, ErrorKind status_kind = ErrorKind::S3Error) const;
  ApiTask<S3ListPage> list_page(std::string path, std::string query) const;
  ApiTask<void> send_drained(S3SignInput input, std::optional<std::string> body, bool data,
                             std::string_view message) const;
  // Copies every key below a folder's prefix to the new prefix, deleting each source when moving.
  ApiTask<void> transfer_folder(std::string from_prefix, std::string to_prefix, bool move) const;
  // Rename and move: the entry's id names the new key afterwards.
  ApiTask<void> move_to(EntryHandle entry, std::string target) const;
  ApiTask<void> transfer_file(std::string from, std::string to, bool move) const;
  ApiTask<void> multipart_upload(EntryHandle entry, std::string key, std::uint64_t size,
                                 std::shared_ptr<UploadTask> task) const;

  std::shared_ptr<Shared> shared_;
};

// Reads a saved login record (the registry's reader of both record shapes installs itself,
// since the record readers live above the providers).
using S3LoginReader = std::function<Result<S3Login>(const Bytes& record)>;
void install_s3_login_reader(S3LoginReader reader);
S3LoginReader s3_login_reader();

// The seven-element saved record (endpoint nil when absent, signature version unsigned).
Bytes s3_login_to_msgpack(const S3Login& login);

}  // namespace qv
