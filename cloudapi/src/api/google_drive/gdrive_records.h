// The JSON replies of the Drive v3 API, of Google's OAuth token endpoint and of the token
// redirect service. Each reader accepts a record in object and in array form; Drive sends its
// 64-bit counts as decimal strings, read by the number-or-text readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/record_codec.h"
#include "core/error.h"

namespace qv::gdrive {

inline constexpr std::string_view kFolderMimeType = "application/vnd.google-apps.folder";

struct RefreshTokenResult {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 0;
  bool operator==(const RefreshTokenResult&) const = default;
};

struct User {
  std::optional<std::string> displayName;
  std::optional<std::string> emailAddress;
  bool operator==(const User&) const = default;
};

struct StorageQuota {
  std::int64_t limit = 0;
  std::int64_t usage = 0;
  bool operator==(const StorageQuota&) const = default;
};

struct About {
  User user;
  StorageQuota storageQuota;
  bool operator==(const About&) const = default;
};

struct ShortcutDetails {
  std::string targetId;
  std::string targetMimeType;
  bool operator==(const ShortcutDetails&) const = default;
};

struct File {
  std::string id;
  std::string name;
  std::string mimeType;
  std::uint64_t size = 0;
  bool trashed = false;
  std::optional<std::string> md5Checksum;
  std::optional<std::string> sha1Checksum;
  std::optional<std::string> createdTime;
  std::optional<std::string> modifiedTime;
  std::optional<std::string> thumbnailLink;
  std::optional<std::string> webContentLink;
  std::optional<ShortcutDetails> shortcutDetails;
  bool operator==(const File&) const = default;
};

struct FileList {
  std::vector<File> files;
  std::optional<std::string> nextPageToken;
  bool operator==(const FileList&) const = default;
};

struct Drive {
  std::string id;
  std::string name;
  std::optional<std::string> createdTime;
  bool operator==(const Drive&) const = default;
};

struct DriveList {
  std::vector<Drive> drives;
  std::optional<std::string> nextPageToken;
  bool operator==(const DriveList&) const = default;
};

struct ErrorMsg {
  std::string reason;
  bool operator==(const ErrorMsg&) const = default;
};

struct Error {
  std::int64_t code = 0;
  std::string message;
  std::vector<ErrorMsg> errors;
  bool operator==(const Error&) const = default;
};

struct ErrorResponse {
  Error error;
  bool operator==(const ErrorResponse&) const = default;
};

// Readers positioned at the value.
DecodeResult<RefreshTokenResult> read_refresh_token_result(JsonReader& r);
DecodeResult<About> read_about(JsonReader& r);
DecodeResult<File> read_google_file(JsonReader& r);
DecodeResult<FileList> read_file_list(JsonReader& r);
DecodeResult<DriveList> read_drive_list(JsonReader& r);
DecodeResult<ErrorResponse> read_error_response(JsonReader& r);

// Whole reply texts. A text that does not read fails with InvalidJsonString "{text}, err: {why}".
Result<File> gdrive_parse_file(std::string_view text);
Result<About> gdrive_parse_about(std::string_view text);
Result<FileList> gdrive_parse_file_list(std::string_view text);
Result<DriveList> gdrive_parse_drive_list(std::string_view text);
// None when the text is not an error reply.
std::optional<ErrorResponse> gdrive_parse_error_response(std::string_view text);
// The reader's own message (the token refresh reports it as it is).
DecodeResult<RefreshTokenResult> gdrive_parse_refresh_token_result(std::string_view text);

// [ErrorMsg { reason: "a" }, ErrorMsg { reason: "b" }]
std::string error_list_debug(const std::vector<ErrorMsg>& errors);

}  // namespace qv::gdrive
