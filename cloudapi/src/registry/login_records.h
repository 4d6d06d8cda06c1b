// The stored login record of every provider type: its fields, its reader (map or array form,
// with the older shapes some types fall back to), its stored form (an array of the fields in
// declaration order, nil for an absent option, shortest integers and str headers) and its
// diagnostic text, in which every secret is masked.
//
// Expiry fields are instants in whole seconds since 1970; where one has a default it is the
// time of reading (`now`), so a record without it reads as expired.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/throttler.h"
#include "config/msgpack_record.h"

namespace qv {

using LoginBytes = std::span<const std::uint8_t>;

// The text that stands for a secret in diagnostic texts.
inline constexpr std::string_view kSecretMask = "***";

// Xunlei open platform ("迅雷云盘open"): all three required.
struct XunleiOpenLoginInfo {
  std::string refresh_token;
  std::string access_token;
  std::uint64_t expires = 0;
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const XunleiOpenLoginInfo&) const = default;
};
MsgPackResult<XunleiOpenLoginInfo> load_xunlei_open_login(LoginBytes bytes);

// WebDAV; LoginInfoV1 is the older shape without sync_to_cloud.
struct WebDavLoginInfo {
  std::string server_url;
  std::string username;
  std::string password;
  bool sync_to_cloud = true;
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const WebDavLoginInfo&) const = default;
};
MsgPackResult<WebDavLoginInfo> load_webdav_login(LoginBytes bytes);
MsgPackResult<WebDavLoginInfo> load_webdav_login_v1(LoginBytes bytes);
// The current shape, else the older one (sync_to_cloud true); the older shape's error.
MsgPackResult<WebDavLoginInfo> read_webdav_login_record(LoginBytes bytes);

// Remote instance ("Quorvalent"); LoginInfoV1 lacks sync_to_cloud.
struct QuorvalentLoginInfo {
  std::string grpc_url;
  std::string token;
  bool insecure_tls = false;
  bool sync_to_cloud = true;
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const QuorvalentLoginInfo&) const = default;
};
MsgPackResult<QuorvalentLoginInfo> load_quorvalent_login(LoginBytes bytes);
MsgPackResult<QuorvalentLoginInfo> load_quorvalent_login_v1(LoginBytes bytes);
MsgPackResult<QuorvalentLoginInfo> read_quorvalent_login_record(LoginBytes bytes);

// 123pan ("123云盘") and 115 open platform ("115open"): every field defaulted.
struct TokenLoginInfo {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires = 0;
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const TokenLoginInfo&) const = default;
};
MsgPackResult<TokenLoginInfo> load_api123_login(LoginBytes bytes, std::uint64_t now = now_unix_secs());
MsgPackResult<TokenLoginInfo> load_115open_login(LoginBytes bytes, std::uint64_t now = now_unix_secs());

// What the 115 open-platform creator does with a record when sync_with_cloud is on: hand a
// still valid token pair (more than 5 s left) to the token service. The record keeps its
// refresh token: it is dropped only once a push has succeeded, never because none was made.
struct Api115TokenPush {
  std::string user;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
  bool operator==(const Api115TokenPush&) const = default;
};
std::optional<Api115TokenPush> api115_token_push(const TokenLoginInfo& record, std::string_view user,
                                                 bool sync_with_cloud, std::uint64_t now);

// Xunlei ("迅雷云盘").
struct XunleiLoginInfo {
  std::string refresh_token;
  std::uint64_t expires = 0;
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const XunleiLoginInfo&) const = default;
};
MsgPackResult<XunleiLoginInfo> load_xunlei_login(LoginBytes bytes, std::uint64_t now = now_unix_secs());

// Baidu Netdisk ("百度网盘"); expires_in is an instant in spite of its name.
struct BaiduLoginInfo {
  std::string refresh_token;
  std::string access_token;
  std::uint64_t expires_in = 0;
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const BaiduLoginInfo&) const = default;
};
MsgPackResult<BaiduLoginInfo> load_baidu_login(LoginBytes bytes, std::uint64_t now = now_unix_secs());

// OneDrive; LoginInfoOld holds refresh_token only.
struct OneDriveLoginInfo {
  std::string refresh_token;
  std::uint64_t refresh_token_expires = 0;
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const OneDriveLoginInfo&) const = default;
};
MsgPackResult<OneDriveLoginInfo> load_onedrive_login(LoginBytes bytes);
// The older shape, refresh_token_expires = now.
MsgPackResult<OneDriveLoginInfo> load_onedrive_login_old(LoginBytes bytes, std::uint64_t now = now_unix_secs());
MsgPackResult<OneDriveLoginInfo> read_onedrive_login_record(LoginBytes bytes,
                                                            std::uint64_t now = now_unix_secs());

// Guangya ("光鸭云盘"): every field defaulted.
struct GuangyaLoginInfo {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires = 0;
  std::string device_id;
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const GuangyaLoginInfo&) const = default;
};
MsgPackResult<GuangyaLoginInfo> load_guangya_login(LoginBytes bytes, std::uint64_t now = now_unix_secs());
// 32 random lower-case hexadecimal digits.
std::string guangya_random_device_id();

// 189 cloud ("天翼云盘"); LoginInfoOld holds the first four fields.
struct Cloud189LoginInfo {
  std::string user_name;
  std::optional<std::string> password{};
  std::string session_key;
  std::string session_secret;
  std::optional<std::string> family_session_key{};
  std::optional<std::string> famili_session_secret{};
  std::string access_token;
  std::string refresh_token;
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const Cloud189LoginInfo&) const = default;
};
MsgPackResult<Cloud189LoginInfo> load_189_login(LoginBytes bytes);
MsgPackResult<Cloud189LoginInfo> load_189_login_old(LoginBytes bytes);
MsgPackResult<Cloud189LoginInfo> read_189_login_record(LoginBytes bytes);

// Aliyun Drive open platform ("阿里云盘Open").
struct AliyunOpenLoginInfo {
  std::string refresh_token;
  std::string default_drive_id;
  std::uint64_t expires = 0;
  std::uint64_t refresh_token_expires = 0;
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const AliyunOpenLoginInfo&) const = default;
};
MsgPackResult<AliyunOpenLoginInfo> load_aliyun_open_login(LoginBytes bytes,
                                                          std::uint64_t now = now_unix_secs());

// Google Drive; LoginInfoOld holds refresh_token only.
struct GDriveLoginInfo {
  std::string refresh_token;
  std::optional<std::string> client_id{};
  std::optional<std::string> client_secret{};
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const GDriveLoginInfo&) const = default;
};
MsgPackResult<GDriveLoginInfo> load_gdrive_login(LoginBytes bytes);
MsgPackResult<GDriveLoginInfo> load_gdrive_login_old(LoginBytes bytes);
MsgPackResult<GDriveLoginInfo> read_gdrive_login_record(LoginBytes bytes);

// FTP.
struct FtpLoginInfo {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  bool use_tls = false;
  bool passive_mode = true;
  std::optional<std::string> root_path{};
  bool sync_to_cloud = true;
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const FtpLoginInfo&) const = default;
};
MsgPackResult<FtpLoginInfo> load_ftp_login(LoginBytes bytes);

// SMB.
struct SmbLoginInfo {
  std::string server;
  std::string share;
  std::uint16_t port = 445;
  std::string username;
  std::string password;
  std::optional<std::string> workgroup{};
  std::optional<std::string> root_path{};
  bool sync_to_cloud = true;
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const SmbLoginInfo&) const = default;
};
MsgPackResult<SmbLoginInfo> load_smb_login(LoginBytes bytes);

// S3; LoginInfoLegacy lacks signature_version.
struct S3LoginInfo {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::string bucket;
  std::optional<std::string> endpoint{};
  bool path_style = false;
  std::uint8_t signature_version = 4;
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const S3LoginInfo&) const = default;
};
MsgPackResult<S3LoginInfo> load_s3_login(LoginBytes bytes);
MsgPackResult<S3LoginInfo> load_s3_login_legacy(LoginBytes bytes);
MsgPackResult<S3LoginInfo> read_s3_login_record(LoginBytes bytes);

// SFTP; stored as 7 elements, or 8 ending in false when sync_to_cloud is off.
struct SftpLoginInfo {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::optional<std::string> password{};
  std::optional<std::string> private_key{};
  std::optional<std::string> passphrase{};
  std::optional<std::string> root_path{};
  bool sync_to_cloud = true;
  std::vector<std::uint8_t> to_msgpack() const;
  std::string diagnostic() const;
  bool operator==(const SftpLoginInfo&) const = default;
};
MsgPackResult<SftpLoginInfo> load_sftp_login(LoginBytes bytes);

}  // namespace qv
