// The WebDAV provider: the folder tree of a WebDAV server (RFC 4918) as one account. Ids are
// the servers' percent-encoded paths below the account's root ("/" is the root); listings are
// PROPFIND, changes MKCOL, DELETE, MOVE (never over an existing name) and PUT of exactly the
// file's size; reads are ranged GETs of the download address with the Basic header. Every
// request carries Basic authentication; a server that offers only Digest fails the login.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "api/api.h"
#include "api/webdav/webdav_client.h"

namespace qv {

inline constexpr std::string_view kWebDavApiName = "WebDAV";

// The account's login: what the saved login record holds (registry/login_records.h reads it).
struct WebDavLogin {
  std::string server_url;
  std::string username;
  std::string password;
  // False keeps the account on this machine only.
  bool sync_to_cloud = true;
  bool operator==(const WebDavLogin&) const = default;
};

class WebDavAPI final : public CloudStorageApi {
 public:
  // Builds the provider of a login record (no request is sent); a server address that is no
  // absolute URL fails with UrlParse.
  static Result<std::shared_ptr<WebDavAPI>> create(WebDavLogin login);

  const WebDavLogin& login_info() const { return login_info_; }
  const std::string& server_url() const { return server_url_; }
  const std::string& root() const { return root_; }
  const WebDavClient& client() const { return client_; }
  // The client of the provider's own requests, through the account's API proxy.
  SharedHttpClient request_client() const;

  // WebDavAPI { server_url: .., user: .., root: .. }: never the login record or the header.
  std::string diagnostic() const override;
  CloudStorageApiHandle clone_box() const override;
  std::string api_name() const override { return std::string(kWebDavApiName); }
  std::string api_type() const override { return std::string(kWebDavApiName); }
  std::string api_user() const override { return user_; }
  std::string nick_name() const override { return user_; }
  std::string root_id() const override { return "/"; }
  DataSourceType data_source_type() const override { return DataSourceType::HttpUrl; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override;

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
  ApiTask<void> move_file(EntryHandle entry, EntryHandle dest) const override;
  ApiTask<std::vector<EntryHandle>> get_subfiles(EntryHandle folder, bool force_refresh) const override;

  ApiTask<DownloadUrlInfo> get_download_url(EntryHandle entry, bool lazy_read) const override;
  std::optional<std::chrono::system_clock::time_point> download_url_expire_time(std::string_view) const override {
    return std::nullopt;
  }
  ApiTask<std::map<std::string, std::string>> get_download_headers() const override;

  ApiTask<void> upload(EntryHandle entry, std::shared_ptr<TransferSource> source, bool flag,
                       std::shared_ptr<UploadTask> task) const override;

 private:
  // What every clone shares: the download settings and the HTTP clients made for them.
  struct Shared {
    mutable std::shared_mutex config_mutex;
    CloudAPIDownloaderConfig config;
    std::mutex clients_mutex;
    std::vector<std::pair<HttpClientKey, SharedHttpClient>> clients;
  };
  WebDavAPI() = default;
  SharedHttpClient client_for(const std::optional<CloudAPIProxyInfo>& proxy, bool data) const;
  ApiTask<void> move_to(EntryHandle entry, std::string destination) const;

  WebDavLogin login_info_;
  WebDavClient client_;
  std::string server_url_;
  std::string user_;
  std::string root_;
  std::string basic_auth_;
  std::shared_ptr<Shared> shared_;
};

// What the WebDAV login asks for.
struct WebDavLoginRequest {
  std::string server_url;
  std::string username;
  std::string password;
  bool do_not_sync_to_cloud = false;
  std::optional<CloudAPIProxyInfo> api_proxy;
  std::optional<CloudAPIProxyInfo> data_proxy;
};

// The login probe: a depth-0 PROPFIND of the root with the credentials must be answered 207
// with a multistatus document. Returns the provider, its download settings carrying the
// proxies (the data proxy, else the API proxy); registering it is the caller's step. Fails
// with UrlParse for an address that is no URL, else WebDavClientError ("list response code
// not 207" for a wrong password, a Digest-only server or a server that is no WebDAV server).
ApiTask<std::shared_ptr<WebDavAPI>> webdav_login_probe(WebDavLoginRequest request);

}  // namespace qv
