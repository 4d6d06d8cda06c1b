// The JSON records of Microsoft Graph and of the token redirect service as the OneDrive provider
// reads them, each a field table for the strict reader (object or array form, unknown keys
// skipped, "missing field" / "duplicate field" texts), and the request bodies it writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/record_codec.h"
#include "core/error.h"

namespace qv::onedrive {

struct RefreshTokenResult {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
  bool operator==(const RefreshTokenResult&) const = default;
};

struct UserInfo {
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  std::optional<std::string> id;
  bool operator==(const UserInfo&) const = default;
};

struct Owner {
  UserInfo user;
  bool operator==(const Owner&) const = default;
};

struct Quota {
  std::uint64_t deleted = 0;
  std::int64_t remaining = 0;
  std::string state;
  std::int64_t total = 0;
  std::int64_t used = 0;
  bool operator==(const Quota&) const = default;
};

struct Drive {
  std::string drive_type;
  std::string id;
  Owner owner;
  Quota quota;
  bool operator==(const Drive&) const = default;
};

struct Folder {
  std::optional<std::uint64_t> child_count;
  bool operator==(const Folder&) const = default;
};

struct File {
  std::optional<std::map<std::string, std::string>> hashes;
  std::string mime_type;
  bool operator==(const File&) const = default;
};

struct ThumbnailInfo {
  std::uint64_t height = 0;
  std::string url;
  std::uint64_t width = 0;
  bool operator==(const ThumbnailInfo&) const = default;
};

struct Thumbnail {
  std::string id;
  std::optional<ThumbnailInfo> large;
  std::optional<ThumbnailInfo> medium;
  std::optional<ThumbnailInfo> small;
  std::optional<ThumbnailInfo> source;
  bool operator==(const Thumbnail&) const = default;
};

struct ParentReferenceResponse {
  std::optional<std::string> id;
  std::optional<std::string> path;
  bool operator==(const ParentReferenceResponse&) const = default;
};

struct OneDriveItem {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string created_date_time;
  std::string last_modified_date_time;
  std::optional<std::string> download_url;
  std::optional<Folder> folder;
  std::optional<File> file;
  std::optional<std::vector<Thumbnail>> thumbnails;
  std::optional<ParentReferenceResponse> parent_reference;
  bool operator==(const OneDriveItem&) const = default;
};

struct ItemList {
  std::vector<OneDriveItem> value;
  std::optional<std::string> next_link;
  bool operator==(const ItemList&) const = default;
};

struct UploadSession {
  std::string expiration_date_time;
  std::string upload_url;
  std::optional<std::vector<std::string>> next_expected_ranges;
  bool operator==(const UploadSession&) const = default;
};

struct UploadProgressResult {
  std::string expiration_date_time;
  std::vector<std::string> next_expected_ranges;
  bool operator==(const UploadProgressResult&) const = default;
};

struct InnerError {
  std::string code;
  std::string date;
  bool operator==(const InnerError&) const = default;
};

struct Error {
  std::string code;
  std::string message;
  std::optional<InnerError> inner_error;
  bool operator==(const Error&) const = default;
};

struct ErrorMsg {
  Error error;
  bool operator==(const ErrorMsg&) const = default;
};

const RecordDef<RefreshTokenResult>& refresh_token_result_def();
const RecordDef<UserInfo>& user_info_def();
const RecordDef<Owner>& owner_def();
const RecordDef<Quota>& quota_def();
const RecordDef<Drive>& drive_def();
const RecordDef<Folder>& folder_def();
const RecordDef<File>& file_def();
const RecordDef<ThumbnailInfo>& thumbnail_info_def();
const RecordDef<Thumbnail>& thumbnail_def();
const RecordDef<ParentReferenceResponse>& parent_reference_def();
const RecordDef<OneDriveItem>& item_def();
const RecordDef<ItemList>& item_list_def();
const RecordDef<UploadSession>& upload_session_def();
const RecordDef<UploadProgressResult>& upload_progress_def();
const RecordDef<InnerError>& inner_error_def();
const RecordDef<Error>& error_def();
const RecordDef<ErrorMsg>& error_msg_def();

// One record from a whole reply text; only white space may follow it. A failure is
// InvalidJsonString "<the reply>, err: <the reader's text>".
template <class T>
Result<T> parse_graph_json(std::string_view text, const RecordDef<T>& def) {
  DecodeResult<T> v = read_json_text<T>(text, [&def](JsonReader& r) { return read_record(r, def); });
  if (!v) return std::unexpected(AppError(ErrorKind::InvalidJsonString, std::string(text) + ", err: " + v.error().text()));
  return std::move(*v);
}

// The expected ranges of an upload session as inclusive byte ranges of a file of `length`
// bytes: "start-end", or "start-" up to the last byte. A start that is not an unsigned decimal
// number fails (the upload cannot go on from it).
Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> parse_expected_ranges(
    const std::vector<std::string>& ranges, std::uint64_t length);

// The stored upload information: the session as compact JSON, members in the order
// expirationDateTime, uploadUrl, nextExpectedRanges (null when the service sent none).
std::string write_upload_session(const UploadSession& session);

// Request bodies.
std::string item_create_body(std::string_view name);
// parentReference and name, each null when not changed.
std::string item_update_body(const std::optional<std::string>& parent_id, const std::optional<std::string>& name);
std::string item_copy_body(std::string_view parent_id, std::string_view name);

}  // namespace qv::onedrive
