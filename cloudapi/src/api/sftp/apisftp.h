// The SFTP provider: a folder of an SSH server shown as an account. Metadata requests use one
// idle control connection, content transfers a pool of idle connections; every libssh call
// runs on the blocking pool. Ids are paths below the account's root ("/" is the root).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/remote_path.h"
#include "api/sftp/sftp_session.h"
#include "core/channels.h"
#include "core/sync.h"
#include "registry/login_records.h"

namespace qv {

inline constexpr std::string_view kSftpApiName = "SFTP";

// Idle connections for content transfers, shared by every clone of one provider.
struct SftpConnectionPool {
  explicit SftpConnectionPool(SftpLoginInfo login) : login_info(std::move(login)) {}
  const SftpLoginInfo login_info;
  std::mutex mutex;
  std::vector<sftp::ConnectionHandle> idle_connections;
};

// The slot of the one idle connection for metadata requests. `connecting` is held while a
// connection is made, so metadata operations that find the slot empty connect one after
// another (each within the connect bound).
struct SftpControlSlot {
  AsyncMutex connecting;
  std::mutex mutex;
  sftp::ConnectionHandle idle;
};

// The account user: username "@" host "-" port.
std::string sftp_account_user(const SftpLoginInfo& login);
// The download settings of a new SFTP account.
CloudAPIDownloaderConfig sftp_default_downloader_config();

class SftpAPI final : public CloudStorageApi {
 public:
  // Nothing is connected; the first operation that needs the server connects.
  SftpAPI(SftpLoginInfo login, CloudAPIDownloaderConfig config);

  const SftpLoginInfo& login_info() const { return login_info_; }
  // For the handler that adds the account, before the provider is registered or cloned.
  void set_sync_to_cloud(bool on) { login_info_.sync_to_cloud = on; }
  const std::string& root_path() const { return root_path_; }
  // Idle connections now (control slot, pool).
  std::pair<std::size_t, std::size_t> idle_counts() const;

  // Connection discipline: take for exclusive use, give back after success.
  ApiTask<sftp::ConnectionHandle> get_control_connection() const;
  void put_control_connection(sftp::ConnectionHandle c) const;
  ApiTask<sftp::ConnectionHandle> get_pool_connection() const;
  void put_pool_connection(sftp::ConnectionHandle c) const;
  void close_all_connections() const;

  std::string diagnostic() const override;
  CloudStorageApiHandle clone_box() const override;
  std::string api_name() const override { return std::string(kSftpApiName); }
  std::string api_type() const override { return std::string(kSftpApiName); }
  std::string api_user() const override { return user_; }
  std::string nick_name() const override { return user_; }
  std::string root_id() const override { return "/"; }
  DataSourceType data_source_type() const override { return DataSourceType::Sftp; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override;

  bool matches_account(std::string_view name, std::string_view user) const override;
  ApiTask<bool> is_login() const override;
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
  ApiTask<void> move_file(EntryHandle entry, EntryHandle dest) const override;
  ApiTask<std::vector<EntryHandle>> get_subfiles(EntryHandle folder, bool force_refresh) const override;

  ApiTask<void> open_file(EntryHandle entry, std::uint64_t fh, std::uint32_t open_flags) const override;
  ApiTask<void> close_file(EntryHandle entry, std::uint64_t fh) const override;
  ApiTask<void> flush(EntryHandle entry, std::uint64_t fh) const override;
  ApiTask<Bytes> lazy_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length) const override;
  ApiTask<Bytes> read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                      std::uint64_t length) const override;
  ApiTask<std::uint64_t> write(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                               Bytes data) const override;
  ApiTask<void> truncate(EntryHandle entry, std::uint64_t fh, std::uint64_t size,
                         std::uint32_t flags) const override;
  ApiTask<void> upload(EntryHandle entry, std::shared_ptr<TransferSource> source, bool flag,
                       std::shared_ptr<UploadTask> task) const override;

  ApiTask<void> logout() const override;
  ApiTask<void> on_remove() const override;

 private:
  friend ApiTask<std::shared_ptr<SftpAPI>> sftp_login(std::string host, std::uint16_t port, std::string username,
                                                      std::optional<std::string> password,
                                                      std::optional<std::string> private_key,
                                                      std::optional<std::string> passphrase,
                                                      std::optional<std::string> root_path);
  std::string remote_path(std::string_view id) const { return join_remote_path(root_path_, id); }
  ApiTask<void> remove_tree(std::string path) const;
  // The rename request to new_id; on success the entry takes it.
  ApiTask<void> rename_to(EntryHandle entry, std::string new_id, std::string_view failed) const;
  // Moves the file at `from` to `to`, replacing what is there.
  Result<void> replace_file(sftp::Connection& c, const std::string& from, const std::string& to) const;

  SftpLoginInfo login_info_;
  std::string user_;
  std::string root_path_;
  std::shared_ptr<SftpConnectionPool> pool_;
  std::shared_ptr<SftpControlSlot> control_;
  std::shared_ptr<Guarded<CloudAPIDownloaderConfig>> downloader_config_;
  struct OpenFiles {
    std::mutex mutex;
    std::set<std::uint64_t> ids;
  };
  std::shared_ptr<OpenFiles> openfile_table_;
};

// Adding an account: connects and authenticates (host key checked on first use), then builds
// the provider with that connection idle in its control slot. Errors are those of the
// connection (texts "SSH connect failed: ...", "SSH authentication failed", ...).
ApiTask<std::shared_ptr<SftpAPI>> sftp_login(std::string host, std::uint16_t port, std::string username,
                                             std::optional<std::string> password,
                                             std::optional<std::string> private_key,
                                             std::optional<std::string> passphrase,
                                             std::optional<std::string> root_path);

// The creator of saved accounts: reads the record, connects nothing. Failure: MsgPackError.
Result<std::shared_ptr<SftpAPI>> sftp_api_from_login(const Bytes& login_record,
                                                     const std::optional<CloudAPIDownloaderConfig>& saved);

}  // namespace qv
