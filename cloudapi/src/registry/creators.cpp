/*
 * Turns an account's encrypted login text into a working provider object, and encrypts login bytes
 * back into such text. create_api_from_config drives the load: it decrypts, finds the creator for
 * the type key in provider_creators, runs it on the plain bytes and then applies the saved
 * download settings. Most creators decode the bytes with a reader from login_records, turn a read
 * error into an AppError and move the fields into the provider's own login struct. Some first
 * install a callback that the provider needs later, so it has to stay usable after the creator
 * returns. Password copies and the decrypted record are wiped after use.
 */
#include "registry/creators.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "api/ftp/apiftp.h"
#include "api/google_drive/apigdrive.h"
#include "api/localfs/apilocalfile.h"
#include "api/onedrive/apionedrive.h"
#include "api/quorvalent/apiquorvalent.h"
#include "api/s3/apis3.h"
#include "api/sftp/apisftp.h"
#include "api/smb/apismb.h"
#include "api/webdav/apiwebdav.h"
#include "config/msgpack_codec.h"
#include "core/logging.h"
#include "crypt/stored_cipher.h"
#include "registry/login_records.h"
#include "registry/registry.h"

namespace qv {

namespace {

constexpr std::string_view kTarget = "cloudapi::verolin_client";

// Reads the record with the type's reader, then reports the provider as missing.
template <class T>
Result<CloudStorageApiHandle> read_then_unbuilt(std::string_view type_key, MsgPackResult<T> record) {
  // The record is read even though no provider can be built, so a damaged record reports its own
  // read error and a good one reports the missing provider. Swapping the two returns would hide
  // damaged records behind the "not available" text.
  if (!record) return fail(to_app_error(record.error()));
  return fail(provider_not_built(type_key));
}

// Wipes the decrypted record when the call ends.
struct Wiped {
  LoginRecordBytes bytes;
  ~Wiped() {
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimized
    // away. Running in the destructor covers every way out of the caller, early returns and
    // creator failures included.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

Result<LoginRecordBytes> decrypt_string_to_bytes(const VerolinClient& client, std::string_view text) {
  auto password = account_get_password(client);
  if (!password) return fail(ErrorKind::PermissionDenied, "password is required");
  auto plain = decrypt_base64_with_password(text, *password);
  // The wipe stands between the last use of the password and the return, so this copy is cleared
  // whether the decryption worked or failed. An early return added above it would leave the
  // password in freed memory.
  OPENSSL_cleanse(password->data(), password->size());
  return plain;
}

// Folds every failure of decrypt_string_to_bytes into nullopt: a missing password, bad Base64 and
// a cipher failure look the same to the caller. Use the other form where the reason matters.
std::optional<LoginRecordBytes> try_decrypt_string_to_bytes(const VerolinClient& client,
                                                            std::string_view text) {
  auto r = decrypt_string_to_bytes(client, text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Mirrors decrypt_string_to_bytes, including the password wipe before the return, but a missing
// password is GeneralFailure with a save message here and PermissionDenied there. Code that tests
// the error kind cannot treat the two directions alike.
Result<std::string> encrypt_bytes_to_string(const VerolinClient& client, const LoginRecordBytes& bytes) {
  auto password = account_get_password(client);
  if (!password) return fail(ErrorKind::GeneralFailure, "save_cloudapi_data_to_local error password is none");
  auto text = encrypt_base64_with_password(bytes, *password);
  OPENSSL_cleanse(password->data(), password->size());
  return text;
}

AppError provider_not_built(std::string_view type_key) {
  return AppError(ErrorKind::Unsupported,
                  fmt::format("provider type \"{}\" is not available in this build", type_key));
}

// Decodes either stored S3 shape; a legacy record arrives with signature_version 4. The braces
// fill S3Login by position, so their order must follow its members: two swapped strings would
// still compile. It serves both the creator and the installed reader, which keeps a first load and
// a later update decoding alike.
static Result<S3Login> s3_login_from_record(LoginBytes login) {
  auto record = read_s3_login_record(login);
  if (!record) return fail(to_app_error(record.error()));
  return S3Login{std::move(record->access_key_id), std::move(record->secret_access_key), std::move(record->region),
                 std::move(record->bucket), std::move(record->endpoint), record->path_style,
                 record->signature_version};
}

Result<CloudStorageApiHandle> s3_new_from_login(const LoginRecordBytes& login) {
  // The provider reads the records it is given again (update_from_msgpack_config) through this.
  install_s3_login_reader([](const Bytes& bytes) { return s3_login_from_record(bytes); });
  // The reader is installed before this decode, so it is in place even when this particular record
  // turns out to be unreadable.
  auto record = s3_login_from_record(login);
  if (!record) return fail(record.error());
  return CloudStorageApiHandle(S3API::create(std::move(*record), default_downloader_config(), true));
}

// Hands the undecoded bytes on together with the optional download settings as stored, absent
// included. When settings are present, create_api_from_config sets them once more on the finished
// provider.
Result<CloudStorageApiHandle> ftp_new_from_login(const LoginRecordBytes& login, const CloudAPIConfig& account) {
  auto api = ftp_api_from_login(login, account.downloader_config);
  if (!api) return fail(api.error());
  return CloudStorageApiHandle(std::move(*api));
}

// Same path as FTP: the called function both decodes the record and builds the provider, and the
// result is widened to the common handle type here.
Result<CloudStorageApiHandle> smb_new_from_login(const LoginRecordBytes& login, const CloudAPIConfig& account) {
  auto api = smb_api_from_login(login, account.downloader_config);
  if (!api) return fail(api.error());
  return CloudStorageApiHandle(std::move(*api));
}

Result<CloudStorageApiHandle> sftp_new_from_login(const LoginRecordBytes& login, const CloudAPIConfig& account) {
  auto api = sftp_api_from_login(login, account.downloader_config);
  if (!api) return fail(api.error());
  return CloudStorageApiHandle(std::move(*api));
}

// The account is left unused, so a provider made by calling this directly lacks the saved download
// settings. They are applied afterwards, in create_api_from_config.
Result<CloudStorageApiHandle> webdav_new_from_login(const LoginRecordBytes& login, const CloudAPIConfig&) {
  auto api = webdav_api_from_saved_login(login);
  if (!api) return fail(api.error());
  return CloudStorageApiHandle(std::move(*api));
}

Result<std::shared_ptr<WebDavAPI>> webdav_api_from_saved_login(LoginBytes login) {
  auto record = read_webdav_login_record(login);
  if (!record) return fail(to_app_error(record.error()));
  // The fields can be moved out because the decoded record is a local that is not used again. As
  // with S3, the braces are positional and must follow the member order of WebDavLogin.
  return WebDavAPI::create(WebDavLogin{std::move(record->server_url), std::move(record->username),
                                       std::move(record->password), record->sync_to_cloud});
}

// The literal only feeds the error text. It repeats the key in provider_creators, and the two
// should stay equal so that the message names the type as the account stores it; the same holds
// for the other creators that end in read_then_unbuilt.
Result<CloudStorageApiHandle> api115_new_from_login(const LoginRecordBytes& login, std::string_view) {
  return read_then_unbuilt("115open", load_115open_login(login));
}

// An older record without an expiry still decodes: read_onedrive_login_record then fills
// refresh_token_expires with the reading time.
static Result<OneDriveLogin> onedrive_login_from_record(LoginBytes login) {
  auto record = read_onedrive_login_record(login);
  if (!record) return fail(to_app_error(record.error()));
  return OneDriveLogin{std::move(record->refresh_token), record->refresh_token_expires};
}

Result<CloudStorageApiHandle> onedrive_new_from_login(const LoginRecordBytes& login, std::string_view user) {
  // The provider reads the records it is given again (update_from_msgpack_config) through this.
  install_onedrive_login_reader([](const Bytes& bytes) { return onedrive_login_from_record(bytes); });
  auto record = onedrive_login_from_record(login);
  if (!record) return fail(record.error());
  // The user name is copied into a string because the parameter is a view into the account, which
  // may be gone while the provider is still in use.
  return CloudStorageApiHandle(OneDriveAPI::from_saved_login(std::string(user), std::move(*record)));
}

Result<CloudStorageApiHandle> api123_new_from_login(const LoginRecordBytes& login, std::string_view) {
  return read_then_unbuilt("123云盘", load_api123_login(login));
}

std::shared_ptr<QuorvalentAPI> quorvalent_provider(QuorvalentLogin login, CloudAPIDownloaderConfig config) {
  // The lookup captures nothing and queries the registry at each call, by API name and user. A
  // provider can therefore be created before its account is registered: until then the lookup
  // gives nullopt, afterwards the root_path registered at that moment.
  set_quorvalent_root_lookup([](std::string_view user) -> std::optional<std::string> {
    auto registration = CLOUD_APIS().get(CloudApiKey{std::string(kQuorvalentApiName), std::string(user)});
    if (!registration) return std::nullopt;
    return registration->root_path;
  });
  return QuorvalentAPI::create(std::move(login), std::move(config));
}

Result<CloudStorageApiHandle> quorvalent_new_from_login(const LoginRecordBytes& login,
                                                        const CloudAPIConfig& account) {
  auto record = read_quorvalent_login_record(login);
  if (!record) return fail(to_app_error(record.error()));
  // QuorvalentAPI::create is given a plain config, so absent settings are replaced by the defaults
  // here rather than passed on as an empty optional.
  return CloudStorageApiHandle(quorvalent_provider(
      QuorvalentLogin{std::move(record->grpc_url), std::move(record->token), record->insecure_tls, record->sync_to_cloud},
      account.downloader_config.value_or(default_downloader_config())));
}

// For an older record that holds just a refresh token, client_id and client_secret come out of the
// reader absent.
Result<GoogleDriveLogin> gdrive_login_from_record(LoginBytes login) {
  auto record = read_gdrive_login_record(login);
  if (!record) return fail(to_app_error(record.error()));
  return GoogleDriveLogin{std::move(record->refresh_token), std::move(record->client_id),
                          std::move(record->client_secret)};
}

Result<CloudStorageApiHandle> gdrive_new_from_login(const LoginRecordBytes& login, std::string_view user) {
  // The provider reads the records it is given again (update_from_msgpack_config) through this.
  install_gdrive_login_reader([](const Bytes& bytes) { return gdrive_login_from_record(bytes); });
  auto record = gdrive_login_from_record(login);
  if (!record) return fail(record.error());
  return CloudStorageApiHandle(google_drive_from_saved_login(std::string(user), std::move(*record)));
}

Result<CloudStorageApiHandle> api189_new_from_login(const LoginRecordBytes& login) {
  return read_then_unbuilt("天翼云盘", read_189_login_record(login));
}

Result<CloudStorageApiHandle> xunlei_new_from_login(const LoginRecordBytes& login, std::string_view) {
  return read_then_unbuilt("迅雷云盘", load_xunlei_login(login));
}

Result<CloudStorageApiHandle> baidupan_new_from_login(const LoginRecordBytes& login, std::string_view) {
  return read_then_unbuilt("百度网盘", load_baidu_login(login));
}

Result<CloudStorageApiHandle> guangya_new_from_login(const LoginRecordBytes& login, std::string_view) {
  return read_then_unbuilt("光鸭云盘", load_guangya_login(login));
}

Result<CloudStorageApiHandle> aliyun_new_from_stored_login(const LoginRecordBytes& login, std::string_view) {
  return read_then_unbuilt("阿里云盘Open", load_aliyun_open_login(login));
}

Result<CloudStorageApiHandle> xunlei_open_new_from_login(const LoginRecordBytes& login, std::string_view) {
  return read_then_unbuilt("迅雷云盘open", load_xunlei_open_login(login));
}

// The keys are matched against login_info.name in saved accounts, so renaming one makes existing
// accounts of that type load as nothing. Matching is exact: "迅雷云盘" and "迅雷云盘open" are separate
// entries with different record shapes. Creators differ in which parts of the account they need,
// and the lambdas adapt them to one signature.
const std::map<std::string, ProviderCreator, std::less<>>& provider_creators() {
  using A = const CloudAPIConfig&;
  using L = const LoginRecordBytes&;
  // Built once, at the first call, and read-only afterwards, so returning a reference is enough.
  // The transparent std::less<> lets callers look up with a string_view without building a string.
  static const std::map<std::string, ProviderCreator, std::less<>> table{
      {"S3", [](L l, A) { return s3_new_from_login(l); }},
      {"FTP", [](L l, A a) { return ftp_new_from_login(l, a); }},
      {"SMB", [](L l, A a) { return smb_new_from_login(l, a); }},
      {"SFTP", [](L l, A a) { return sftp_new_from_login(l, a); }},
      {"WebDAV", [](L l, A a) { return webdav_new_from_login(l, a); }},
      {"115open", [](L l, A a) { return api115_new_from_login(l, a.login_info.username); }},
      {"OneDrive", [](L l, A a) { return onedrive_new_from_login(l, a.login_info.username); }},
      {"123云盘", [](L l, A a) { return api123_new_from_login(l, a.login_info.username); }},
      {std::string(kLocalFsApiName),
       [](L l, A) -> Result<CloudStorageApiHandle> {
         // localfs_new_from_login yields the provider itself, not a shared pointer, so it is moved
         // into one here to fit the common handle.
         auto api = localfs_new_from_login(l);
         if (!api) return fail(api.error());
         return std::make_shared<LocalFsAPI>(std::move(*api));
       }},
      {"Quorvalent", [](L l, A a) { return quorvalent_new_from_login(l, a); }},
      {"GoogleDrive", [](L l, A a) { return gdrive_new_from_login(l, a.login_info.username); }},
      {"天翼云盘", [](L l, A) { return api189_new_from_login(l); }},
      {"迅雷云盘", [](L l, A a) { return xunlei_new_from_login(l, a.login_info.username); }},
      {"百度网盘", [](L l, A a) { return baidupan_new_from_login(l, a.login_info.username); }},
      {"光鸭云盘", [](L l, A a) { return guangya_new_from_login(l, a.login_info.username); }},
      {"阿里云盘Open", [](L l, A a) { return aliyun_new_from_stored_login(l, a.login_info.username); }},
      {"迅雷云盘open", [](L l, A a) { return xunlei_open_new_from_login(l, a.login_info.username); }},
  };
  return table;
}

Result<std::optional<CloudStorageApiHandle>> create_api_from_config(const VerolinClient& client,
                                                                    const CloudAPIConfig& account) {
  const auto& name = account.login_info.name;
  const auto& user = account.login_info.username;
  auto decrypted = decrypt_string_to_bytes(client, account.login_info.login_info_string);
  if (!decrypted) {
    QV_LOG_ERROR(kTarget, "decrypt_string_to_bytes failed for {} (user: {}): {}", name, user,
                 decrypted.error().message());
    // An empty optional means "no provider for this account" and is kept apart from an error. A
    // missing password ends here too, so the caller cannot tell it from a damaged text; the log
    // line carries the reason.
    return std::optional<CloudStorageApiHandle>();
  }
  // Ownership of the plain bytes passes to the guard before any further branch, so the returns for
  // a withdrawn or unknown type wipe them as well.
  Wiped login{std::move(*decrypted)};
  std::optional<CloudAPIDownloaderConfig> saved = account.downloader_config;
  // Tested before the table lookup because "115" has no entry and would otherwise leave without
  // the warning. The comparison is for the whole name, so "115open" goes on to its creator.
  if (name == "115") {
    QV_LOG_WARN(kTarget,
                "115 cloud API has been removed, skipping load for user: {}. Please use 115open instead.",
                user);
    return std::optional<CloudStorageApiHandle>();
  }
  const auto& creators = provider_creators();
  auto it = creators.find(name);
  // A name without a creator gives the empty optional, not an error, and nothing is logged at this
  // point.
  if (it == creators.end()) return std::optional<CloudStorageApiHandle>();
  auto api = it->second(login.bytes, account);
  if (!api) {
    // The creator's error kind is replaced by Other and its message is appended. For user "ann" of
    // type 115open the text starts "Failed to load 115open (user: ann): " and ends with the
    // message from provider_not_built.
    return fail(ErrorKind::Other, fmt::format("Failed to load {} (user: {}): {}", name, user,
                                              api.error().message()));
  }
  // Runs last so that the saved settings override whatever the creator chose, such as the defaults
  // given to S3. Without saved settings the creator's choice stands. The clone keeps the
  // provider's settings independent of the account's.
  if (saved) (*api)->set_downloader_config(clone_downloader_config(*saved));
  return std::optional<CloudStorageApiHandle>(std::move(*api));
}

}  // namespace qv
