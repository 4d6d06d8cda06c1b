// The FTP provider: a folder of an FTP server shown as an account. Metadata commands use one
// idle control connection, content transfers a pool of idle connections (reads of ranges
// too: the downloader reads FTP files piece by piece through `read`). Ids are paths below the
// account's root ("/" is the root). Uploads go to a hidden sibling that is renamed over the
// target only once the server confirmed every byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/remote_path.h"
#include "api/ftp/ftp_client.h"
#include "core/channels.h"
#include "registry/login_records.h"

namespace qv {

inline constexpr std::string_view kFtpApiName = "FTP";

using FtpConnection = std::unique_ptr<ftp::Connection>;

// Idle connections for content transfers, shared by every clone of one provider; a stack.
struct FtpConnectionPool {
  explicit FtpConnectionPool(FtpLoginInfo login) : login_info(std::move(login)) {}
  const FtpLoginInfo login_info;
  AsyncMutex mutex;
  std::vector<FtpConnection> idle;
};

struct FtpControlSlot {
  AsyncMutex mutex;
  FtpConnection idle;
};


// One line of a LIST reply (Unix layout): the name, size and whether it is a folder; none for
// lines of fewer than nine columns and for "." and "..".
struct FtpListed {
  std::string name;
  std::uint64_t size = 0;
  bool is_dir = false;
  bool operator==(const FtpListed&) const = default;
};
std::optional<FtpListed> ftp_parse_list_line(std::string_view line);
// The byte count of an AVBL reply ("213 1048576"), capped at 2^63-1; none when it has none.
std::optional<std::uint64_t> ftp_parse_avbl(std::string_view reply_text);

class FtpAPI final : public CloudStorageApi {
 public:
  // Nothing is connected; the first operation that needs the server connects.
  FtpAPI(FtpLoginInfo login, CloudAPIDownloaderConfig config);
  // Connects and logs in (with TLS, the certificate is pinned here when no trusted chain
  // vouches for it); the provider keeps that connection as its control connection.
  static ApiTask<std::shared_ptr<FtpAPI>> login(FtpLoginInfo login, CloudAPIDownloaderConfig config);

  const FtpLoginInfo& login_info() const { return login_info_; }
  const std::string& root_path() const { return root_path_; }
  // Idle connections now: the control slot, the pool, and retrieves parked at a read's end.
  struct Idle {
    std::size_t control = 0, pooled = 0, parked = 0;
    bool operator==(const Idle&) const = default;
  };
  ApiTask<Idle> idle_counts() const;

  std::string diagnostic() const override;
  CloudStorageApiHandle clone_box() const override;
  std::string api_name() const override { return std::string(kFtpApiName); }
  std::string api_type() const override { return std::string(kFtpApiName); }
  std::string api_user() const override { return user_; }
  std::string nick_name() const override { return user_; }
  std::string root_id() const override { return "/"; }
  DataSourceType data_source_type() const override { return DataSourceType::Ftp; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override;

  bool matches_account(std::string_view name, std::string_view user) const override;
  ApiTask<bool> is_login() const override;
  Result<Bytes> save_to_messagepack() const override;
  CloudAPIDownloaderConfig downloader_config() const override;
  void set_downloader_config(CloudAPIDownloaderConfig config) const override;
  CloudApiLimits qps_limit() const override { return {}; }
  std::shared_ptr<HttpClient> api_http_client() const override;
  std::shared_ptr<HttpClient> data_http_client(bool timeout) const override;
  std::optional<std::chrono::system_clock::time_point> download_url_expire_time(std::string_view) const override {
    return std::nullopt;
  }

  ApiTask<SpaceInfo> get_space_info(EntryHandle folder) const override;
  ApiTask<EntryHandle> create_folder(EntryHandle parent, std::string name) const override;
  ApiTask<void> delete_file(EntryHandle entry, bool permanently) const override;
  ApiTask<void> delete_by_id(std::string id, bool permanently) const override;
  ApiTask<void> rename_file(EntryHandle entry, std::string new_name) const override;
  ApiTask<void> move_file(EntryHandle entry, EntryHandle dest) const override;
  ApiTask<std::vector<EntryHandle>> get_subfiles(EntryHandle folder, bool force_refresh) const override;

  ApiTask<Bytes> lazy_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length) const override;
  ApiTask<Bytes> read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                      std::uint64_t length) const override;
  ApiTask<std::uint64_t> write(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                               Bytes data) const override;
  ApiTask<void> upload(EntryHandle entry, std::shared_ptr<TransferSource> source, bool flag,
                       std::shared_ptr<UploadTask> task) const override;

  ApiTask<void> logout() const override;
  ApiTask<void> on_remove() const override;

  // DELE of a remote path on a connection of its own.
  ApiTask<void> remove_remote_file(std::string path) const;

  struct Shared;

 private:
  ApiTask<void> park_retrieve(std::string path, std::uint64_t next, FtpConnection conn,
                              std::unique_ptr<ftp::DataConnection> data) const;
  std::string remote_path(std::string_view id) const { return join_remote_path(root_path_, id); }
  ApiTask<FtpConnection> connect_and_login() const;
  ApiTask<FtpConnection> take_control_connection() const;
  ApiTask<void> return_control_connection(FtpConnection c) const;
  ApiTask<FtpConnection> get_pool_connection() const;
  ApiTask<void> return_pool_connection(FtpConnection c) const;
  ApiTask<void> delete_dir_recursive(std::string path) const;
  ApiTask<void> rename_to(EntryHandle entry, std::string new_id, std::string_view failed) const;
  ApiTask<void> place_upload(ftp::Connection& c, const std::string& from, const std::string& to) const;

  FtpLoginInfo login_info_;
  std::string user_;
  std::string root_path_;
  std::shared_ptr<FtpConnectionPool> connection_pool_;
  std::shared_ptr<FtpControlSlot> control_connection_;
  std::shared_ptr<Shared> shared_;
};

// The creator of saved accounts: reads the record, connects nothing. Failure: MsgPack.
Result<std::shared_ptr<FtpAPI>> ftp_api_from_login(const Bytes& login_record,
                                                   const std::optional<CloudAPIDownloaderConfig>& saved);

}  // namespace qv
