// Turning a saved account into a live provider: the stored login record is decrypted with the
// account password and handed to the creator registered for the account's type key (the
// provider's display name, compared byte for byte). A type whose provider is not part of
// this build has a creator that reads its record and then fails with a text naming the type;
// the saved account is kept and comes back once its provider exists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_client.h"
#include "api/api.h"
#include "api/google_drive/apigdrive.h"
#include "api/quorvalent/apiquorvalent.h"
#include "api/webdav/apiwebdav.h"
#include "registry/cloud_api_config.h"
#include "registry/login_records.h"

namespace qv {

using LoginRecordBytes = std::vector<std::uint8_t>;

// PermissionDenied "password is required" without an account password; Base64DecodeError;
// InvalidData "invalid data".
Result<LoginRecordBytes> decrypt_string_to_bytes(const VerolinClient& client, std::string_view text);
std::optional<LoginRecordBytes> try_decrypt_string_to_bytes(const VerolinClient& client,
                                                            std::string_view text);
// The inverse (Base64 of the cipher under the account password).
Result<std::string> encrypt_bytes_to_string(const VerolinClient& client, const LoginRecordBytes& bytes);

using ProviderCreator =
    std::function<Result<CloudStorageApiHandle>(const LoginRecordBytes& login, const CloudAPIConfig& account)>;
// Type key -> creator.
const std::map<std::string, ProviderCreator, std::less<>>& provider_creators();

// Unsupported "provider type \"<key>\" is not available in this build".
AppError provider_not_built(std::string_view type_key);

// The creators (the account is read only for what each needs).
Result<CloudStorageApiHandle> s3_new_from_login(const LoginRecordBytes& login);
Result<CloudStorageApiHandle> ftp_new_from_login(const LoginRecordBytes& login, const CloudAPIConfig& account);
Result<CloudStorageApiHandle> smb_new_from_login(const LoginRecordBytes& login, const CloudAPIConfig& account);
Result<CloudStorageApiHandle> sftp_new_from_login(const LoginRecordBytes& login, const CloudAPIConfig& account);
Result<CloudStorageApiHandle> webdav_new_from_login(const LoginRecordBytes& login, const CloudAPIConfig& account);
// The WebDAV provider of a saved login record: the current record shape, else the older one (a
// record of neither fails with MsgPackError, the older shape's error); an address that is no
// URL fails with UrlParse. No request is sent.
Result<std::shared_ptr<WebDavAPI>> webdav_api_from_saved_login(LoginBytes login);
Result<CloudStorageApiHandle> api115_new_from_login(const LoginRecordBytes& login, std::string_view user);
Result<CloudStorageApiHandle> onedrive_new_from_login(const LoginRecordBytes& login, std::string_view user);
Result<CloudStorageApiHandle> api123_new_from_login(const LoginRecordBytes& login, std::string_view user);
Result<CloudStorageApiHandle> quorvalent_new_from_login(const LoginRecordBytes& login,
                                                        const CloudAPIConfig& account);
// A remote-instance provider whose paths map below the account's registered folder.
std::shared_ptr<QuorvalentAPI> quorvalent_provider(QuorvalentLogin login, CloudAPIDownloaderConfig config);
Result<CloudStorageApiHandle> gdrive_new_from_login(const LoginRecordBytes& login, std::string_view user);
// The saved Google Drive record (current, map or refresh-token-only form) as the provider's login.
Result<GoogleDriveLogin> gdrive_login_from_record(LoginBytes login);
Result<CloudStorageApiHandle> api189_new_from_login(const LoginRecordBytes& login);
Result<CloudStorageApiHandle> xunlei_new_from_login(const LoginRecordBytes& login, std::string_view user);
Result<CloudStorageApiHandle> baidupan_new_from_login(const LoginRecordBytes& login, std::string_view user);
Result<CloudStorageApiHandle> guangya_new_from_login(const LoginRecordBytes& login, std::string_view user);
Result<CloudStorageApiHandle> aliyun_new_from_stored_login(const LoginRecordBytes& login, std::string_view user);
Result<CloudStorageApiHandle> xunlei_open_new_from_login(const LoginRecordBytes& login, std::string_view user);

// Decrypts the account's login record and builds its provider with the account's saved
// download settings applied. None (after an ERROR or WARN line) when the record does not
// decrypt or the type is withdrawn ("115") or unknown; a creator's failure is Other
// "Failed to load {type} (user: {user}): {error}". The decrypted record is never logged.
Result<std::optional<CloudStorageApiHandle>> create_api_from_config(const VerolinClient& client,
                                                                    const CloudAPIConfig& account);

}  // namespace qv
