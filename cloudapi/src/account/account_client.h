// The account client's state as far as the saved cloud accounts need it: where the account
// files are, who is logged in (the password is also the passphrase of the saved login
// records) and whether the saved data still has to reach the account service. Requests to the
// account service are not built yet: they fail with a clear text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/sync.h"

namespace qv {

class VerolinClient {
 public:
  // The files in the data folder.
  explicit VerolinClient(std::filesystem::path data_dir);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& cloud_data_path() const { return cloud_data_path_; }
  const std::filesystem::path& local_cloud_data_path() const { return local_cloud_data_path_; }
  const std::filesystem::path& login_record_path() const { return login_record_path_; }
  // The per-installation key that protects secrets in this folder's files.
  std::filesystem::path credential_key_path() const { return data_dir_ / "credentials.key"; }

  std::optional<std::string> account_user_name() const { return user_name_.get(); }
  void set_account_user_name(std::string v) { user_name_.set(std::move(v)); }
  void clear_account_user_name() { user_name_.set(std::nullopt); }
  std::optional<std::string> account_password() const { return password_.get(); }
  void set_account_password(std::string v) { password_.set(std::move(v)); }
  void clear_account_password() { password_.set(std::nullopt); }
  std::optional<bool> account_login_as_device() const { return login_as_device_.get(); }
  void set_account_login_as_device(std::optional<bool> v) { login_as_device_.set(v); }
  std::optional<std::string> account_third_party_machine_id() const { return third_party_machine_id_.get(); }
  void set_account_third_party_machine_id(std::optional<std::string> v) {
    third_party_machine_id_.set(std::move(v));
  }
  std::optional<std::string> account_refresh_token() const { return refresh_token_.get(); }
  void set_account_refresh_token(std::string v) { refresh_token_.set(std::move(v)); }
  // A user name and then a password (two separate reads).
  bool is_account_logged_in() const;

  // The saved cloud-account data changed and still has to be uploaded.
  bool cloud_data_changed() const { return cloud_data_changed_.get(); }
  void set_cloud_data_changed(bool v) { cloud_data_changed_.set(v); }

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path cloud_data_path_;
  std::filesystem::path local_cloud_data_path_;
  std::filesystem::path login_record_path_;
  Guarded<std::optional<std::string>> user_name_;
  Guarded<std::optional<std::string>> password_;
  Guarded<std::optional<bool>> login_as_device_;
  Guarded<std::optional<std::string>> third_party_machine_id_;
  Guarded<std::optional<std::string>> refresh_token_;
  Guarded<bool> cloud_data_changed_;
};

// The process-wide client, created on first use for the data folder of that moment.
VerolinClient& VEROLIN_CLIENT();

// The account password (the saved login records' passphrase), none when not logged in.
std::optional<std::string> account_get_password(const VerolinClient& client);

// The user record ("api/user/{name}") with the saved accounts of the synchronised set.
// Without a user name: PermissionDenied "username and password are required"; the request
// itself is not available in this build.
boost::asio::awaitable<Result<std::string>> account_api_user_request(const VerolinClient& client);

// Logs in again with the saved user name and password, which sends the current device name.
// Without both: PermissionDenied "username and password are required"; the request itself is
// not available in this build.
boost::asio::awaitable<Result<void>> login_with_password(const VerolinClient& client);

}  // namespace qv
