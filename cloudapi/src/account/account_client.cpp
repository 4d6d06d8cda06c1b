/*
 * Places the account files inside one data folder and answers whether a user is logged in from the
 * values held in the client. The two request coroutines check those values first and then end with
 * Unsupported, without any network traffic.
 */
#include "account/account_client.h"

#include "core/globalvars.h"

namespace qv {

// The other paths are built from data_dir_, not from the moved-from parameter, so data_dir_ has to
// stay the first member declared.
VerolinClient::VerolinClient(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)),
      cloud_data_path_(data_dir_ / "cloudapidata.json"),
      local_cloud_data_path_(data_dir_ / "cloudapidata_local.json"),
      login_record_path_(data_dir_ / "quorvalentconf.json") {}

bool VerolinClient::is_account_logged_in() const {
  if (!account_user_name()) return false;
  return account_password().has_value();
}

VerolinClient& VEROLIN_CLIENT() {
  // Never deleted, so it remains usable while other statics are destroyed at exit.
  static VerolinClient* client = new VerolinClient(data_dir());
  return *client;
}

std::optional<std::string> account_get_password(const VerolinClient& client) {
  return client.account_password();
}

boost::asio::awaitable<Result<std::string>> account_api_user_request(const VerolinClient& client) {
  if (!client.account_user_name()) {
    co_return fail(ErrorKind::PermissionDenied, "username and password are required");
  }
  co_return fail(ErrorKind::Unsupported, "the account service is not available in this build");
}

boost::asio::awaitable<Result<void>> login_with_password(const VerolinClient& client) {
  if (!client.is_account_logged_in()) co_return fail(ErrorKind::PermissionDenied, "username and password are required");
  co_return fail(ErrorKind::Unsupported, "the account service is not available in this build");
}

}  // namespace qv
