// The OneDrive provider: the signed-in user's drive through Microsoft Graph v1.0. Every Graph
// call goes through onedrive_request (or, for the calls that need the reply's status and
// headers, graph_exchange), whose bearer token comes from the request core's token keeper;
// tokens are renewed through the token redirect service with the stored refresh token alone.
// Reads go through the content redirect's download URL; writes through Graph upload sessions,
// stored with the entry so that an upload survives a restart and resumes from what the service
// confirmed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"
#include "api/onedrive/onedrive_records.h"
#include "core/clock.h"
#include "core/redact.h"
#include "net/http_retry.h"
#include "net/oauth_token_keeper.h"

namespace qv {

inline constexpr std::string_view kOneDriveApiName = "OneDrive";
inline constexpr std::uint64_t kOneDriveRefreshTokenKeepSecs = 5'184'000;
inline constexpr std::uint64_t kOneDriveChunkSize = 16'384'000;
inline constexpr std::uint64_t kOneDriveDownloadUrlLifetimeSecs = 3000;

struct OneDriveEndpoints {
  // Graph v1.0 followed by "me/": request paths are appended to it.
  std::string graph_me_base;
  // The token redirect service, ending in "/access_token_onedrive_common".
  std::string token_redirect_base;
  // From ONEDRIVE_API_SERVER_URL and ONEDRIVE_REDIRECT_SERVER_URL (config/provider_tables.h).
  static OneDriveEndpoints from_tunables();
  // For a Graph v1.0 address and a redirect host given directly.
  static OneDriveEndpoints at(std::string_view graph_v1, std::string_view redirect_host);
};

struct OneDriveLogin {
  std::string refresh_token;
  // Unix seconds; until then a refresh keeps the stored refresh token.
  std::uint64_t refresh_token_expires = 0;
  bool operator==(const OneDriveLogin&) const = default;
};

struct OneDriveOptions {
  OneDriveEndpoints endpoints = OneDriveEndpoints::from_tunables();
  std::shared_ptr<const AsyncClock> clock = system_async_clock();
  // Waits between polls of a copy's monitor address: the first, doubling up to the last, and
  // how long a copy may take in all.
  std::chrono::milliseconds copy_poll_first{250};
  std::chrono::milliseconds copy_poll_max{5000};
  std::chrono::seconds copy_time_limit{3600};
};

class OneDriveAPI final : public CloudStorageApi {
 public:
  // After an OAuth login: the handed-over tokens, then the drive's owner as the account. A
  // failed drive read (a rejected token, an unreachable service) fails the construction: an
  // account without its identity must not be registered.
  static ApiTask<std::shared_ptr<OneDriveAPI>> new_from_tokens(std::string refresh_token, std::string access_token,
                                                               std::uint64_t expires_in, OneDriveOptions options = {});
  // A saved account: no access token yet, so its first request refreshes.
  static std::shared_ptr<OneDriveAPI> from_saved_login(std::string user_id, OneDriveLogin login,
                                                       OneDriveOptions options = {});

  // The one authorised Graph request: `path` appended to the Graph base, query pairs form-encoded,
  // an optional JSON body. The reply text of a 2xx status, else the mapped Graph error.
  ApiTask<std::string> onedrive_request(RequestMethod method, std::string path,
                                        std::optional<KeyValuePairs> query = std::nullopt,
                                        std::optional<std::string> json_body = std::nullopt) const;
  OAuthTokenState token_state() const;
  OneDriveLogin login() const;
  const OneDriveEndpoints& endpoints() const;

  std::string diagnostic() const override;
  CloudStorageApiHandle clone_box() const override;
  Result<void> update_from_msgpack_config(const Bytes& login_record) const override;
  std::string api_name() const override { return std::string(kOneDriveApiName); }
  std::string api_type() const override { return std::string(kOneDriveApiName); }
  std::string api_user() const override { return user_id(); }
  std::string nick_name() const override { return user_id(); }
  std::string root_id() const override { return "root"; }
  DataSourceType data_source_type() const override { return DataSourceType::HttpUrl; }
  std::optional<HashType> hash_type() const override { return HashType::Sha1; }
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
  ApiTask<std::vector<EntryHandle>> search(EntryHandle folder, std::string keyword) const override;
  ApiTask<FileDetailProperties> get_file_detail_properties(EntryHandle entry) const override;
  ApiTask<DownloadUrlInfo> get_download_url(EntryHandle entry, bool lazy_read) const override;
  std::optional<std::chrono::system_clock::time_point> download_url_expire_time(std::string_view url) const override;

  ApiTask<void> rapid_upload(EntryHandle entry, bool flag, std::shared_ptr<UploadTask> task) const override;
  ApiTask<void> upload(EntryHandle entry, std::shared_ptr<TransferSource> source, bool flag,
                       std::shared_ptr<UploadTask> task) const override;

 private:
  struct Shared;
  OneDriveAPI() = default;
  static std::shared_ptr<OneDriveAPI> make(std::string user_id, OAuthTokenState tokens, OneDriveOptions options);
  std::string user_id() const;
  std::chrono::system_clock::time_point now() const;
  // Sends with the bearer token; the response whatever its status.
  ApiTask<HttpResponse> graph_exchange(RequestMethod method, std::string url, std::optional<std::string> json_body,
                                       const SharedHttpClient& client) const;
  ApiTask<std::vector<EntryHandle>> list_drive_items(EntryHandle parent, std::optional<std::string> keyword) const;
  ApiTask<void> follow_copy_monitor(std::string monitor_url) const;
  // Opens a session for the entry and stores it with the entry and its task.
  ApiTask<onedrive::UploadSession> open_upload_session(EntryHandle entry) const;
  // The session's ranges still expected; none when the service no longer knows the session
  // or it has expired (it is then replaced by a new one).
  ApiTask<std::optional<std::vector<std::string>>> session_state(const onedrive::UploadSession& session,
                                                                 bool& dead) const;
  ApiTask<std::string> send_ranges(EntryHandle entry, const onedrive::UploadSession& session,
                                   std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges,
                                   std::shared_ptr<UploadTask> task, bool& dead) const;
  EntryHandle finish_entry(EntryHandle entry, const onedrive::OneDriveItem& item) const;

  std::shared_ptr<Shared> shared_;
};

// The entry rules of a listed or uploaded item.
EntryAttr onedrive_item_attr(const onedrive::OneDriveItem& item);
void apply_item_hash(const Entry& entry, const onedrive::OneDriveItem& item);
void apply_item_thumbnail(const Entry& entry, const onedrive::OneDriveItem& item);
// The item's path inside the drive from its parent reference ("/drive/root:/A/B" -> "/A/B/x").
std::string onedrive_original_path(const onedrive::OneDriveItem& item);

// Reads a saved login record in either of its shapes (the registry's reader installs itself,
// since the record readers live above the providers).
using OneDriveLoginReader = std::function<Result<OneDriveLogin>(const Bytes& record)>;
void install_onedrive_login_reader(OneDriveLoginReader reader);

// The two-element saved record: the refresh token, then its keep-until time.
Bytes onedrive_login_to_msgpack(const OneDriveLogin& login);

}  // namespace qv
