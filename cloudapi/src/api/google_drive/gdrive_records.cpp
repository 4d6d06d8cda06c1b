/*
 * Decodes JSON reply texts into the records of the header. Each record type has a table, built in
 * a function-local static, that ties a member name to a field pointer and the reader of its value;
 * where a field is itself a record, a small lambda reads it through the inner table. The read_
 * functions apply a table to a reader that already stands at the value, and the gdrive_parse_
 * functions run them over a whole text. What differs between the parse functions is how a failure
 * comes back: as an application error that quotes the text, as an empty optional, or as the
 * decoder's own error.
 */
#include "api/google_drive/gdrive_records.h"

#include <fmt/format.h>

namespace qv::gdrive {

namespace {

// The static is built on the first call, once even with several threads, and lives until the
// program ends, so the returned reference can be kept. The other tables below work the same way.
const RecordDef<RefreshTokenResult>& refresh_token_result_def() {
  using T = RefreshTokenResult;
  static const RecordDef<T> def{"RefreshTokenResult",
                                {required("access_token", &T::access_token, read_text),
                                 optional("refresh_token", &T::refresh_token, read_text),
                                 required("expires_in", &T::expires_in, read_u64)}};
  return def;
}

const RecordDef<User>& user_def() {
  static const RecordDef<User> def{"User",
                                   {optional("displayName", &User::displayName, read_text),
                                    optional("emailAddress", &User::emailAddress, read_text)}};
  return def;
}

const RecordDef<StorageQuota>& storage_quota_def() {
  // The number-or-text readers take both forms, so "1024" in quotes and a bare 1024 both give
  // 1024.
  static const RecordDef<StorageQuota> def{
      "StorageQuota",
      {required("limit", &StorageQuota::limit, read_i64_number_or_text),
       required("usage", &StorageQuota::usage, read_i64_number_or_text)}};
  return def;
}

const RecordDef<About>& about_def() {
  // The lambdas fetch the inner table when they run, not when this table is built.
  static const RecordDef<About> def{
      "About",
      {required("user", &About::user, [](JsonReader& r) { return read_record(r, user_def()); }),
       required("storageQuota", &About::storageQuota,
                [](JsonReader& r) { return read_record(r, storage_quota_def()); })}};
  return def;
}

const RecordDef<ShortcutDetails>& shortcut_details_def() {
  using T = ShortcutDetails;
  static const RecordDef<T> def{"ShortcutDetails",
                                {required("targetId", &T::targetId, read_text),
                                 required("targetMimeType", &T::targetMimeType, read_text)}};
  return def;
}

const RecordDef<File>& file_def() {
  // A reply without "size" leaves it at 0, so a zero size does not tell an empty file from an
  // entry that has no size. The members marked optional keep the difference between absent and
  // empty.
  static const RecordDef<File> def{
      "File",
      {required("id", &File::id, read_text), required("name", &File::name, read_text),
       required("mimeType", &File::mimeType, read_text),
       defaulted("size", &File::size, read_u64_number_or_text),
       // Defaulted, not optional: a null here is a malformed reply, not an absent member.
       defaulted("trashed", &File::trashed, read_bool),
       optional("md5Checksum", &File::md5Checksum, read_text),
       optional("sha1Checksum", &File::sha1Checksum, read_text),
       optional("createdTime", &File::createdTime, read_text),
       optional("modifiedTime", &File::modifiedTime, read_text),
       optional("thumbnailLink", &File::thumbnailLink, read_text),
       optional("webContentLink", &File::webContentLink, read_text),
       optional("shortcutDetails", &File::shortcutDetails,
                [](JsonReader& r) { return read_record(r, shortcut_details_def()); })}};
  return def;
}

const RecordDef<FileList>& file_list_def() {
  // The elements go through the public read_google_file, so a file inside a list is decoded
  // exactly like a single file reply.
  static const RecordDef<FileList> def{
      "FileList",
      {required("files", &FileList::files, [](JsonReader& r) { return read_list<File>(r, read_google_file); }),
       optional("nextPageToken", &FileList::nextPageToken, read_text)}};
  return def;
}

const RecordDef<Drive>& drive_def() {
  static const RecordDef<Drive> def{"Drive",
                                    {required("id", &Drive::id, read_text), required("name", &Drive::name, read_text),
                                     optional("createdTime", &Drive::createdTime, read_text)}};
  return def;
}

const RecordDef<DriveList>& drive_list_def() {
  static const RecordDef<DriveList> def{
      "DriveList",
      {required("drives", &DriveList::drives,
                [](JsonReader& r) { return read_list<Drive>(r, [](JsonReader& e) { return read_record(e, drive_def()); }); }),
       optional("nextPageToken", &DriveList::nextPageToken, read_text)}};
  return def;
}

const RecordDef<ErrorMsg>& error_msg_def() {
  static const RecordDef<ErrorMsg> def{"ErrorMsg", {defaulted("reason", &ErrorMsg::reason, read_text)}};
  return def;
}

const RecordDef<Error>& error_def() {
  // A reply with only code and message is accepted; "errors" then stays an empty list.
  static const RecordDef<Error> def{
      "Error",
      {required("code", &Error::code, read_i64), required("message", &Error::message, read_text),
       defaulted("errors", &Error::errors, [](JsonReader& r) {
         return read_list<ErrorMsg>(r, [](JsonReader& e) { return read_record(e, error_msg_def()); });
       })}};
  return def;
}

const RecordDef<ErrorResponse>& error_response_def() {
  static const RecordDef<ErrorResponse> def{
      "ErrorResponse",
      {required("error", &ErrorResponse::error, [](JsonReader& r) { return read_record(r, error_def()); })}};
  return def;
}

// T appears only in the return type, so callers must name it. The message holds the complete reply
// text before the decoder's reason, which makes it as long as the reply.
template <class T, class F>
Result<T> parse_reply(std::string_view text, F&& reader) {
  auto value = read_json_text<T>(text, std::forward<F>(reader));
  if (!value) return fail(ErrorKind::InvalidJsonString, fmt::format("{}, err: {}", text, value.error().text()));
  return std::move(*value);
}

}  // namespace

DecodeResult<RefreshTokenResult> read_refresh_token_result(JsonReader& r) {
  return read_record(r, refresh_token_result_def());
}
DecodeResult<About> read_about(JsonReader& r) { return read_record(r, about_def()); }
DecodeResult<File> read_google_file(JsonReader& r) { return read_record(r, file_def()); }
DecodeResult<FileList> read_file_list(JsonReader& r) { return read_record(r, file_list_def()); }
DecodeResult<DriveList> read_drive_list(JsonReader& r) { return read_record(r, drive_list_def()); }
DecodeResult<ErrorResponse> read_error_response(JsonReader& r) { return read_record(r, error_response_def()); }

Result<File> gdrive_parse_file(std::string_view text) { return parse_reply<File>(text, read_google_file); }
Result<About> gdrive_parse_about(std::string_view text) { return parse_reply<About>(text, read_about); }
Result<FileList> gdrive_parse_file_list(std::string_view text) { return parse_reply<FileList>(text, read_file_list); }
Result<DriveList> gdrive_parse_drive_list(std::string_view text) {
  return parse_reply<DriveList>(text, read_drive_list);
}

// Lets a caller try a text as an error reply: a failed read is an ordinary answer here, and its
// reason is dropped.
std::optional<ErrorResponse> gdrive_parse_error_response(std::string_view text) {
  auto value = read_json_text<ErrorResponse>(text, read_error_response);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Does not go through parse_reply, which would put the whole text, access_token included, into the
// error message.
DecodeResult<RefreshTokenResult> gdrive_parse_refresh_token_result(std::string_view text) {
  return read_json_text<RefreshTokenResult>(text, read_refresh_token_result);
}

// An empty list gives "[]". The doubled braces in the format string print as single ones, and
// debug_quote supplies the quotes around the reason.
std::string error_list_debug(const std::vector<ErrorMsg>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("ErrorMsg {{ reason: {} }}", debug_quote(errors[i].reason));
  }
  out += "]";
  return out;
}

}  // namespace qv::gdrive
