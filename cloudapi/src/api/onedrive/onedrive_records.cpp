/*
 * Describes JSON replies as field tables, each tying a key to a struct member, a value reader and
 * whether the key must be present, and builds the JSON texts sent to the service or stored. Tables
 * nest: a record-valued field holds a reader that fetches the inner table when it runs, so an item
 * list reaches down to thumbnails and hashes. Each table is a function-local static, built once on
 * the first call and returned by reference for the rest of the run. Separate helpers turn an
 * upload session's range texts into byte offsets and write the session back as JSON.
 */
#include "api/onedrive/onedrive_records.h"

#include <charconv>

#include <fmt/format.h>

namespace qv::onedrive {

namespace {

// Turns a table function into a field reader for a nested record.
template <class T>
auto record_reader(const RecordDef<T>& (*def)()) {
  // The lambda captures the function pointer by value, so it stays usable after this call returns.
  // def() runs only when a value is read, so building an outer table does not build the inner one.
  return [def](JsonReader& r) { return read_record(r, def()); };
}

// The same for an array of records: each element goes through record_reader with the same table.
template <class T>
auto list_of(const RecordDef<T>& (*def)()) {
  return [def](JsonReader& r) { return read_list<T>(r, record_reader(def)); };
}

// An unsigned decimal number with an optional leading "+", the whole text.
std::optional<std::uint64_t> unsigned_decimal(std::string_view s) {
  // std::from_chars accepts no plus sign, so one is dropped here: "+42" gives 42, while "++42"
  // still fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Comparing end with the end of the text rejects trailing characters such as "12a"; ec catches a
  // missing digit, a minus sign and a value above 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// All three fields are required, so a token reply without a new refresh token is a read failure
// and not a partial result.
const RecordDef<RefreshTokenResult>& refresh_token_result_def() {
  using T = RefreshTokenResult;
  static const RecordDef<T> def{"RefreshTokenResult",
                                {required("access_token", &T::access_token, read_text),
                                 required("refresh_token", &T::refresh_token, read_text),
                                 required("expires_in", &T::expires_in, read_u64)}};
  return def;
}

// Every field is optional, so an account that lacks, say, an email still parses; callers must
// handle each one being absent.
const RecordDef<UserInfo>& user_info_def() {
  using T = UserInfo;
  static const RecordDef<T> def{"UserInfo",
                                {optional("displayName", &T::display_name, read_text),
                                 optional("email", &T::email, read_text), optional("id", &T::id, read_text)}};
  return def;
}

const RecordDef<Owner>& owner_def() {
  using T = Owner;
  static const RecordDef<T> def{"Owner", {required("user", &T::user, record_reader(user_info_def))}};
  return def;
}

// remaining, total and used are read as signed numbers, so a negative value can be represented;
// deleted is unsigned.
const RecordDef<Quota>& quota_def() {
  using T = Quota;
  static const RecordDef<T> def{"Quota",
                                {required("deleted", &T::deleted, read_u64),
                                 required("remaining", &T::remaining, read_i64),
                                 required("state", &T::state, read_text), required("total", &T::total, read_i64),
                                 required("used", &T::used, read_i64)}};
  return def;
}

const RecordDef<Drive>& drive_def() {
  using T = Drive;
  static const RecordDef<T> def{"Drive",
                                {required("driveType", &T::drive_type, read_text), required("id", &T::id, read_text),
                                 required("owner", &T::owner, record_reader(owner_def)),
                                 required("quota", &T::quota, record_reader(quota_def))}};
  return def;
}

const RecordDef<Folder>& folder_def() {
  using T = Folder;
  static const RecordDef<T> def{"Folder", {optional("childCount", &T::child_count, read_u64)}};
  return def;
}

// hashes is kept as a map from hash name to text, so the table needs no change for whichever hash
// kinds the service sends.
const RecordDef<File>& file_def() {
  using T = File;
  static const RecordDef<T> def{"File",
                                {optional("hashes", &T::hashes, read_text_map),
                                 required("mimeType", &T::mime_type, read_text)}};
  return def;
}

const RecordDef<ThumbnailInfo>& thumbnail_info_def() {
  using T = ThumbnailInfo;
  static const RecordDef<T> def{"ThumbnailInfo",
                                {required("height", &T::height, read_u64), required("url", &T::url, read_text),
                                 required("width", &T::width, read_u64)}};
  return def;
}

const RecordDef<Thumbnail>& thumbnail_def() {
  using T = Thumbnail;
  // One reader serves the four sizes, which share a shape and may each be missing.
  const auto info = record_reader(thumbnail_info_def);
  static const RecordDef<T> def{"Thumbnail",
                                {required("id", &T::id, read_text), optional("large", &T::large, info),
                                 optional("medium", &T::medium, info), optional("small", &T::small, info),
                                 optional("source", &T::source, info)}};
  return def;
}

const RecordDef<ParentReferenceResponse>& parent_reference_def() {
  using T = ParentReferenceResponse;
  static const RecordDef<T> def{"ParentReferenceResponse",
                                {optional("id", &T::id, read_text), optional("path", &T::path, read_text)}};
  return def;
}

// folder and file are both optional, and which one is present tells a folder from a file. Id,
// name, size and the two times are required, so an item without any of them fails to parse.
const RecordDef<OneDriveItem>& item_def() {
  using T = OneDriveItem;
  static const RecordDef<T> def{
      "OneDriveItem",
      {required("id", &T::id, read_text), required("name", &T::name, read_text), required("size", &T::size, read_u64),
       required("createdDateTime", &T::created_date_time, read_text),
       required("lastModifiedDateTime", &T::last_modified_date_time, read_text),
       optional("@microsoft.graph.downloadUrl", &T::download_url, read_text),
       optional("folder", &T::folder, record_reader(folder_def)), optional("file", &T::file, record_reader(file_def)),
       optional("thumbnails", &T::thumbnails, list_of(thumbnail_def)),
       optional("parentReference", &T::parent_reference, record_reader(parent_reference_def))}};
  return def;
}

// A page of items; next_link is set when the service has further pages and empty on the last one.
const RecordDef<ItemList>& item_list_def() {
  using T = ItemList;
  static const RecordDef<T> def{"ItemList",
                                {required("value", &T::value, list_of(item_def)),
                                 optional("@odata.nextLink", &T::next_link, read_text)}};
  return def;
}

// nextExpectedRanges is optional here but required in upload_progress_def, where the remaining
// ranges are what the reply is read for.
const RecordDef<UploadSession>& upload_session_def() {
  using T = UploadSession;
  static const RecordDef<T> def{"UploadSession",
                                {required("expirationDateTime", &T::expiration_date_time, read_text),
                                 required("uploadUrl", &T::upload_url, read_text),
                                 optional("nextExpectedRanges", &T::next_expected_ranges, read_text_list)}};
  return def;
}

const RecordDef<UploadProgressResult>& upload_progress_def() {
  using T = UploadProgressResult;
  static const RecordDef<T> def{"UploadProgressResult",
                                {required("expirationDateTime", &T::expiration_date_time, read_text),
                                 required("nextExpectedRanges", &T::next_expected_ranges, read_text_list)}};
  return def;
}

const RecordDef<InnerError>& inner_error_def() {
  using T = InnerError;
  static const RecordDef<T> def{"InnerError",
                                {required("code", &T::code, read_text), required("date", &T::date, read_text)}};
  return def;
}

const RecordDef<Error>& error_def() {
  using T = Error;
  static const RecordDef<T> def{"Error",
                                {required("code", &T::code, read_text), required("message", &T::message, read_text),
                                 optional("innerError", &T::inner_error, record_reader(inner_error_def))}};
  return def;
}

// Graph wraps its errors in an outer object, {"error": {"code": ..., "message": ...}}; this table
// reads that wrapper and error_def its content.
const RecordDef<ErrorMsg>& error_msg_def() {
  using T = ErrorMsg;
  static const RecordDef<T> def{"ErrorMsg", {required("error", &T::error, record_reader(error_def))}};
  return def;
}

// Keeps the order of the input, one pair per text, and stops at the first unreadable start. With
// length 1000, "0-99" gives (0, 99) and "200-" gives (200, 999). An empty list gives an empty
// result.
Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> parse_expected_ranges(
    const std::vector<std::string>& ranges, std::uint64_t length) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const std::string& text : ranges) {
    const std::string_view s(text);
    const auto dash = s.find('-');
    // Without a dash, find returns npos and substr takes the whole text, so "200" is read as a
    // start alone.
    const std::string_view first = s.substr(0, dash);
    auto start = unsigned_decimal(first);
    if (!start) {
      return fail(AppError(UploadFailure{UploadFailure::Kind::Fatal,
                                         fmt::format("the service expects an unreadable range {}", debug_quote(text))}));
    }
    std::optional<std::uint64_t> end;
    if (dash != std::string_view::npos) {
      std::string_view second = s.substr(dash + 1);
      // Only the part up to a second dash counts as the end: "0-99-5" gives 99.
      second = second.substr(0, second.find('-'));
      end = unsigned_decimal(second);
    }
    // Ends are inclusive, hence length - 1 for the last byte. It also stands in for an end that is
    // not a number, so unlike the start, the end never causes a failure.
    out.emplace_back(*start, end.value_or(length - 1));
  }
  return out;
}

// The member names match those upload_session_def reads; change them together, or stored sessions
// no longer parse back.
std::string write_upload_session(const UploadSession& s) {
  JsonWriter w;
  w.begin_object();
  w.member("expirationDateTime", s.expiration_date_time);
  w.member("uploadUrl", s.upload_url);
  w.member("nextExpectedRanges", s.next_expected_ranges);
  w.end_object();
  return w.take();
}

// For "Docs" this writes {"name":"Docs","folder":{"childCount":null}}. The folder member is what
// tells Graph to create a folder, so it must stay even though it carries no value.
std::string item_create_body(std::string_view name) {
  JsonWriter w;
  w.begin_object();
  w.member("name", name);
  w.key("folder");
  w.begin_object();
  w.key("childCount");
  w.null();
  w.end_object();
  w.end_object();
  return w.take();
}

// Serves both rename and move: a rename to "b.txt" alone gives
// {"parentReference":null,"name":"b.txt"}.
std::string item_update_body(const std::optional<std::string>& parent_id, const std::optional<std::string>& name) {
  JsonWriter w;
  w.begin_object();
  w.key("parentReference");
  // The key is already written, so each branch must write exactly one value to keep the JSON well
  // formed.
  if (parent_id) {
    w.begin_object();
    w.member("id", *parent_id);
    w.end_object();
  } else {
    w.null();
  }
  w.member("name", name);
  w.end_object();
  return w.take();
}

// Unlike item_update_body, both the target folder and the name are mandatory here, so neither is
// ever null.
std::string item_copy_body(std::string_view parent_id, std::string_view name) {
  JsonWriter w;
  w.begin_object();
  w.key("parentReference");
  w.begin_object();
  w.member("id", parent_id);
  w.end_object();
  w.member("name", name);
  w.end_object();
  return w.take();
}

}  // namespace qv::onedrive
