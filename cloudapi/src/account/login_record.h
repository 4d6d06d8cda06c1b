// The account login record quorvalentconf.json: the account user name, the password in
// protected form and the device-login fields, read at start-up so the service is logged in
// again without asking the user.
//
// The password is sealed with this installation's key (credentials.key in the data folder);
// records written under the credential passphrase (a setting, CREDENTIAL_PASSPHRASE, with the
// historical default) are still read, and rewritten sealed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/account_client.h"
#include "config/provider_tables.h"
#include "core/error.h"

namespace qv {

struct AccountLoginRecord {
  std::string username;
  std::optional<std::string> password;  // read only, never written
  std::optional<std::string> password_encrypted;
  std::optional<bool> login_as_device;
  std::optional<std::string> third_party_machine_id;
  std::optional<std::string> refresh_token;
  bool operator==(const AccountLoginRecord&) const = default;
};

// InvalidJsonString with the reader's text when it is not a record.
Result<AccountLoginRecord> deserialize_account_login_record(std::string_view text);
// The pretty form; password is never written, absent options are left out.
std::string serialize_account_login_record(const AccountLoginRecord& record);

// The passphrase older records were written with (20 letters and digits); never logged.
inline constexpr std::string_view kBuiltinCredentialPassphrase = "Gx2mPq7RtY4wNc9LhZb3";
SecretText credential_passphrase_from(const EnvLookup& env);  // CREDENTIAL_PASSPHRASE
const SecretText& CREDENTIAL_PASSPHRASE();

// Decrypts a text written under the credential passphrase; invalid UTF-8 becomes U+FFFD.
Result<std::string> decrypt_string_with_builtin_key(std::string_view stored);
// Seals the password with the installation key of the client's data folder.
Result<std::string> encrypt_stored_password(const VerolinClient& client, std::string_view password);
// Opens a sealed password, else reads one written under the credential passphrase.
Result<std::string> decrypt_stored_password(const VerolinClient& client, std::string_view stored);

// Writes the record from the client (temporary file and rename, mode 0600).
boost::asio::awaitable<Result<void>> save_account_credentials(const VerolinClient& client);
// Start-up: restores user name, password and device fields into the client; rewrites the
// file when it held a plain or passphrase-protected password or needs the device mark.
boost::asio::awaitable<Result<void>> load_account_login_record(VerolinClient& client);

}  // namespace qv
