// The Google Drive provider: one account of the Drive v3 REST API as one folder, shared drives
// shown as folders in its root, shortcuts as their targets. Every API call goes through one
// authorised request (request throttle, fresh OAuth token, bearer header, back-off on Drive's
// rate-limit reason, error replies mapped to AppError kinds); reads go to Drive's media URL with
// the bearer header; writes use Drive's resumable upload in 16 MiB chunks, its session URL kept
// as the entry's upload text so that a later run, also after a restart, asks Drive where to go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/api.h"
#include "api/google_drive/gdrive_records.h"
#include "core/clock.h"
#include "net/http_client.h"
#include "net/http_retry.h"
#include "net/oauth_token_keeper.h"
#include "net/throttler.h"

namespace qv {

inline constexpr std::string_view kGoogleDriveApiName = "GoogleDrive";
inline constexpr std::uint64_t kGDriveChunkSize = 16ULL * 1024 * 1024;
inline constexpr double kGDriveMaxQps = 9.0;

// The account's OAuth login. With both client fields it refreshes at Google's token endpoint
// with the user's own client; otherwise through the token redirect service.
struct GoogleDriveLogin {
  std::string refresh_token;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  bool has_own_client() const { return client_id && client_secret; }
  bool operator==(const GoogleDriveLogin&) const = default;
};

// The saved form: [refresh_token, client_id or nil, client_secret or nil].
Bytes gdrive_login_to_msgpack(const GoogleDriveLogin& login);

// The server addresses, each without a trailing "/".
struct GoogleDriveServers {
  std::string api;
  std::string upload;
  std::string oauth;
  std::string redirect;
  // The environment's (config/provider_tables).
  static GoogleDriveServers from_environment();
  std::string drive_base() const { return api + "/drive/v3/"; }
  std::string upload_base() const { return upload + "/upload/drive/v3/"; }
  std::string token_url() const { return oauth + "/token"; }
  std::string redirect_base() const { return redirect + "/access_token_google_drive"; }
};

// "bytes=0-1048575" gives 1048576: the first byte Drive does not hold yet.
std::uint64_t gdrive_next_offset_from_range(std::string_view header);

class GoogleDriveAPI final : public CloudStorageApi {
 public:
  struct Options {
    GoogleDriveServers servers = GoogleDriveServers::from_environment();
    std::shared_ptr<const AsyncClock> clock = system_async_clock();
  };

  // expires_at: absolute expiry of access_token in Unix seconds (an empty token is refreshed
  // whatever it says).
  static std::shared_ptr<GoogleDriveAPI> create(std::string user_id, GoogleDriveLogin login, std::string access_token,
                                                std::uint64_t expires_at, Options options);
  static std::shared_ptr<GoogleDriveAPI> create(std::string user_id, GoogleDriveLogin login, std::string access_token,
                                                std::uint64_t expires_at) {
    return create(std::move(user_id), std::move(login), std::move(access_token), expires_at, Options{});
  }

  // Reads the account ("about") and takes its e-mail address as the user. Only while the
  // provider is still held by its creator: the user never changes once it is shared.
  ApiTask<void> login_setup();

  GoogleDriveLogin login_info() const;
  void set_login_info(GoogleDriveLogin login) const;
  // A copy of the current access token (empty before the first).
  std::string access_token() const;
  std::uint64_t expires_at() const;
  // A usable access token is stored afterwards (refreshed when due); the login as it stands.
  ApiTask<GoogleDriveLogin> ensure_token() const;
  // One authorised Drive request; `path` is relative to the Drive base and carries its own
  // query. The body of a 2xx reply.
  ApiTask<std::string> request(RequestMethod method, std::string path, std::optional<std::string> json_body = {}) const;

  std::string diagnostic() const override;
  CloudStorageApiHandle clone_box() const override;
  Result<void> update_from_msgpack_config(const Bytes& login_record) const override;
  std::string api_name() const override { return std::string(kGoogleDriveApiName); }
  std::string api_type() const override { return std::string(kGoogleDriveApiName); }
  std::string api_user() const override { return user_id_; }
  std::string nick_name() const override { return user_id_; }
  std::string root_id() const override { return "root"; }
  DataSourceType data_source_type() const override { return DataSourceType::HttpUrl; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override;
  bool matches_account(std::string_view name, std::string_view user) const override;

  Result<Bytes> save_to_messagepack() const override;
  CloudAPIDownloaderConfig downloader_config() const override;
  void set_downloader_config(CloudAPIDownloaderConfig config) const override;
  CloudApiLimits qps_limit() const override;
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
  ApiTask<std::map<std::string, std::string>> get_download_headers() const override;

  ApiTask<void> rapid_upload(EntryHandle entry, bool flag, std::shared_ptr<UploadTask> task) const override;
  ApiTask<void> upload(EntryHandle entry, std::shared_ptr<TransferSource> source, bool flag,
                       std::shared_ptr<UploadTask> task) const override;

  // Opens a resumable session for the entry and keeps its URL as the entry's upload text.
  // CantRapidUpload when the session is open.
  ApiTask<void> start_upload_session(EntryHandle entry) const;

 private:
  struct Shared;
  GoogleDriveAPI() = default;
  SharedHttpClient client_for(const std::optional<CloudAPIProxyInfo>& proxy, bool data) const;
  std::chrono::system_clock::time_point now() const;
  ApiTask<std::vector<EntryHandle>> list_shared_drives() const;
  // Sends the rest of the entry through its session; NotFound-like replies (404, 410) come
  // back as `dead_session` so the caller can open a new one.
  struct UploadOutcome {
    bool dead_session = false;
  };
  ApiTask<UploadOutcome> upload_through_session(EntryHandle entry, std::string session_url,
                                                std::shared_ptr<UploadTask> task) const;

  std::string user_id_;
  std::shared_ptr<Shared> shared_;
};

// The provider of a saved login (type "GoogleDrive"): no request until its first operation.
std::shared_ptr<GoogleDriveAPI> google_drive_from_saved_login(std::string user, GoogleDriveLogin login);
// From an OAuth result: the account is read before the provider is returned. A failed read is
// returned as the error (a provider without its user could never be found again).
ApiTask<std::shared_ptr<GoogleDriveAPI>> google_drive_new(std::string refresh_token, std::string access_token,
                                                          std::uint64_t expires_in);

// Reads a saved login record (the registry's reader of both record forms installs itself,
// since the record readers live above the providers).
using GoogleDriveLoginReader = std::function<Result<GoogleDriveLogin>(const Bytes& record)>;
void install_gdrive_login_reader(GoogleDriveLoginReader reader);

}  // namespace qv
