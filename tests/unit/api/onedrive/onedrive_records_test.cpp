/*
 * Checks how Graph's JSON records are read and written, without any network. A table of texts runs
 * through reader(), which hides the record type, and read_as(), which turns the JSON reader's
 * result into an outcome and a value. The tests after it look at the values themselves: the order
 * of fields in the array form, and null against empty. The last ones cover the reply parser, the
 * upload ranges and the exact text of request bodies, including a stored session that is read
 * back.
 */
#include "api/onedrive/onedrive_records.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv::onedrive {
namespace {

// The outcome of reading one whole text as a record: "ok" or the reader's error text without
// its position.
struct Outcome {
  bool ok = false;
  std::string error;
};

// On failure the second member is a default-constructed T, so a caller must look at the outcome
// before it uses the value. Only the message of the error is kept, which lets the tables hold
// texts that do not depend on a position.
template <class T>
std::pair<Outcome, T> read_as(const RecordDef<T>& def, std::string_view text) {
  auto v = read_json_text<T>(text, [&def](JsonReader& r) { return read_record(r, def); });
  if (!v) return {{false, v.error().message}, T{}};
  return {{true, ""}, std::move(*v)};
}

using Reader = std::function<Outcome(std::string_view)>;
// Drops the value and keeps the outcome, so that records of different types fit into one table.
// The lambda holds the function pointer and asks for the definition at each read.
template <class T>
Reader reader(const RecordDef<T>& (*def)()) {
  return [def](std::string_view text) { return read_as(def(), text).first; };
}

// `record` is a label for the failure trace and takes no part in the reading.
struct Case {
  const char* record;
  Reader read;
  const char* text;
  const char* error;  // "" for success
};

// Holds just the five required fields. NullAndEmptyValuesOfOptionalFields adds further members in
// front of the closing brace, so the text must end with it.
constexpr const char* kItemObject =
    R"({"id":"I","name":"n","size":5,"createdDateTime":"c","lastModifiedDateTime":"m"})";
// The same item by position: all ten elements have to be there, with null in the place of an
// optional one that has no value.
constexpr const char* kItemArray = R"(["I","n",5,"c","m",null,{"childCount":2},null,[],null])";

TEST(OneDriveRecords, ObjectAndArrayFormsAndTheirErrorTexts) {
  // The object form may leave out optional fields and carry unknown ones such as "other", but a
  // repeated field fails. The array form needs its full length even if the absent elements are
  // optional: ["0",null,null,null] fails for Thumbnail with 4 of 5. For an unsigned field -5 is an
  // invalid value, while "5" and 1.5 are invalid types. In Quota `remaining` may be -1, but
  // `deleted` may not. An error inside a nested record comes out with its own text, as the missing
  // `size` in ItemList shows.
  const Case cases[] = {
      {"RefreshTokenResult", reader(refresh_token_result_def),
       R"({"access_token":"a","refresh_token":"r","expires_in":3600,"other":[1,{}]})", ""},
      {"RefreshTokenResult", reader(refresh_token_result_def), R"(["a","r",3600])", ""},
      {"RefreshTokenResult", reader(refresh_token_result_def), R"({"access_token":"a","refresh_token":"r"})",
       "missing field `expires_in`"},
      {"RefreshTokenResult", reader(refresh_token_result_def),
       R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_in":1})",
       "duplicate field `access_token`"},
      {"RefreshTokenResult", reader(refresh_token_result_def), R"(["a","r"])",
       "invalid length 2, expected struct RefreshTokenResult with 3 elements"},
      {"RefreshTokenResult", reader(refresh_token_result_def), R"("a")",
       "invalid type: string \"a\", expected struct RefreshTokenResult"},
      {"RefreshTokenResult", reader(refresh_token_result_def),
       R"({"access_token":"a","refresh_token":"r","expires_in":"3600"})",
       "invalid type: string \"3600\", expected u64"},
      {"RefreshTokenResult", reader(refresh_token_result_def),
       R"({"access_token":"a","refresh_token":"r","expires_in":1.5})",
       "invalid type: floating point `1.5`, expected u64"},

      {"Drive", reader(drive_def),
       R"({"driveType":"personal","id":"d","owner":{"user":{}},"quota":{"deleted":0,"remaining":-1,"state":"normal","total":10,"used":11}})",
       ""},
      {"Drive", reader(drive_def), R"(["personal","d",[[null,null,null]],[0,1,"normal",2,3]])", ""},
      {"Drive", reader(drive_def), R"({"driveType":"personal","id":"d","quota":[0,1,"normal",2,3]})",
       "missing field `owner`"},
      {"Drive", reader(drive_def), R"(["personal","d",[[null,null,null]]])",
       "invalid length 3, expected struct Drive with 4 elements"},
      {"Owner", reader(owner_def), R"([])", "invalid length 0, expected struct Owner with 1 element"},
      {"UserInfo", reader(user_info_def), R"(["Name","e@x"])",
       "invalid length 2, expected struct UserInfo with 3 elements"},
      {"Quota", reader(quota_def), R"({"deleted":-1,"remaining":1,"state":"s","total":2,"used":3})",
       "invalid value: integer `-1`, expected u64"},
      {"Quota", reader(quota_def), R"([0,1,"s",2])", "invalid length 4, expected struct Quota with 5 elements"},

      {"OneDriveItem", reader(item_def), kItemObject, ""},
      {"OneDriveItem", reader(item_def), kItemArray, ""},
      {"OneDriveItem", reader(item_def), R"({"id":"I","name":"n","createdDateTime":"c","lastModifiedDateTime":"m"})",
       "missing field `size`"},
      {"OneDriveItem", reader(item_def),
       R"({"id":"I","name":"n","size":"5","createdDateTime":"c","lastModifiedDateTime":"m"})",
       "invalid type: string \"5\", expected u64"},
      {"OneDriveItem", reader(item_def),
       R"({"id":"I","name":"n","size":-5,"createdDateTime":"c","lastModifiedDateTime":"m"})",
       "invalid value: integer `-5`, expected u64"},
      {"OneDriveItem", reader(item_def), R"(["I","n",5,"c","m"])",
       "invalid length 5, expected struct OneDriveItem with 10 elements"},
      {"OneDriveItem", reader(item_def),
       R"({"id":"I","id":"J","name":"n","size":5,"createdDateTime":"c","lastModifiedDateTime":"m"})",
       "duplicate field `id`"},
      {"ItemList", reader(item_list_def), R"({"value":[]})", ""},
      {"ItemList", reader(item_list_def), R"([[],"next"])", ""},
      {"ItemList", reader(item_list_def), R"({"value":[{"id":"I","name":"n","createdDateTime":"c","lastModifiedDateTime":"m"}]})",
       "missing field `size`"},
      {"ItemList", reader(item_list_def), R"([[]])", "invalid length 1, expected struct ItemList with 2 elements"},
      {"Folder", reader(folder_def), R"({})", ""},
      {"Folder", reader(folder_def), R"([])", "invalid length 0, expected struct Folder with 1 element"},
      {"File", reader(file_def), R"({"mimeType":"text/plain"})", ""},
      {"File", reader(file_def), R"({"hashes":{"sha1Hash":"A1"}})", "missing field `mimeType`"},
      {"File", reader(file_def), R"([null])", "invalid length 1, expected struct File with 2 elements"},
      {"Thumbnail", reader(thumbnail_def), R"({"id":"0"})", ""},
      {"Thumbnail", reader(thumbnail_def), R"({"large":{"height":1,"url":"u","width":1}})", "missing field `id`"},
      {"Thumbnail", reader(thumbnail_def), R"(["0",null,null,null])",
       "invalid length 4, expected struct Thumbnail with 5 elements"},
      {"ThumbnailInfo", reader(thumbnail_info_def), R"([1,"u",2])", ""},
      {"ThumbnailInfo", reader(thumbnail_info_def), R"({"height":1,"width":2})", "missing field `url`"},
      {"ThumbnailInfo", reader(thumbnail_info_def), R"([1,"u"])",
       "invalid length 2, expected struct ThumbnailInfo with 3 elements"},
      {"ParentReferenceResponse", reader(parent_reference_def), R"({"id":null})", ""},
      {"ParentReferenceResponse", reader(parent_reference_def), R"(["i"])",
       "invalid length 1, expected struct ParentReferenceResponse with 2 elements"},
      {"UploadSession", reader(upload_session_def), R"({"expirationDateTime":"e","uploadUrl":"u"})", ""},
      {"UploadSession", reader(upload_session_def), R"({"expirationDateTime":"e"})", "missing field `uploadUrl`"},
      {"UploadSession", reader(upload_session_def), R"(["e","u"])",
       "invalid length 2, expected struct UploadSession with 3 elements"},
      {"UploadProgressResult", reader(upload_progress_def), R"(["e",["0-"]])", ""},
      {"UploadProgressResult", reader(upload_progress_def), R"({"expirationDateTime":"e"})",
       "missing field `nextExpectedRanges`"},
      {"UploadProgressResult", reader(upload_progress_def), R"({"expirationDateTime":"e","nextExpectedRanges":null})",
       "invalid type: null, expected a sequence"},
      {"UploadProgressResult", reader(upload_progress_def), R"(["e"])",
       "invalid length 1, expected struct UploadProgressResult with 2 elements"},
      {"ErrorMsg", reader(error_msg_def), R"({"error":{"code":"c","message":"m","innerError":null}})", ""},
      {"ErrorMsg", reader(error_msg_def), R"({"error":{"code":"c","message":"m","innerError":{"code":"x"}}})",
       "missing field `date`"},
      {"ErrorMsg", reader(error_msg_def), R"([])", "invalid length 0, expected struct ErrorMsg with 1 element"},
      {"Error", reader(error_def), R"(["c","m"])", "invalid length 2, expected struct Error with 3 elements"},
      {"Error", reader(error_def), R"({"code":"c"})", "missing field `message`"},
      {"InnerError", reader(inner_error_def), R"(["c"])", "invalid length 1, expected struct InnerError with 2 elements"},
      {"InnerError", reader(inner_error_def), R"(5)", "invalid type: integer `5`, expected struct InnerError"},
  };
  for (const Case& c : cases) {
    // Names the record and the input in any failure below, as the checks themselves are the same
    // for all rows.
    SCOPED_TRACE(std::string(c.record) + " " + c.text);
    const Outcome got = c.read(c.text);
    // An empty expected text marks a row that must succeed; in the others the message has to match
    // in full.
    if (*c.error == '\0') {
      EXPECT_TRUE(got.ok) << got.error;
    } else {
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.error, c.error);
    }
  }
}

TEST(OneDriveRecords, TheArrayFormFollowsTheRecordsOwnFieldOrder) {
  // folder and file come before thumbnails and parentReference; displayName before email.
  auto [ok, item] = read_as(item_def(), kItemArray);
  ASSERT_TRUE(ok.ok) << ok.error;
  ASSERT_TRUE(item.folder.has_value());
  // The count of 2 comes from the seventh element. An order with the folder elsewhere would put
  // this object into another field or fail.
  EXPECT_EQ(item.folder->child_count, 2u);
  EXPECT_FALSE(item.file.has_value());
  ASSERT_TRUE(item.thumbnails.has_value());
  // An empty list is a value: the field is present with no thumbnails, unlike the null that leaves
  // `file` unset.
  EXPECT_TRUE(item.thumbnails->empty());

  auto [uok, user] = read_as(user_info_def(), R"(["Name","e@x","id1"])");
  ASSERT_TRUE(uok.ok);
  // All three fields are strings, so a wrong order would still read without an error; only
  // comparing the values reveals it.
  EXPECT_EQ(user, (UserInfo{"Name", "e@x", "id1"}));
}

// An absent field and a null both leave the optional unset. An empty object or list sets it:
// "folder":{} gives a folder without a count, which still marks the item as a folder.
TEST(OneDriveRecords, NullAndEmptyValuesOfOptionalFields) {
  struct NullCase {
    const char* extra;
    bool has_folder;
    bool folder_has_count;
    bool has_thumbnails;
    bool has_file;
  };
  const NullCase cases[] = {
      {"", false, false, false, false},
      {R"(,"folder":null,"file":null,"thumbnails":null)", false, false, false, false},
      {R"(,"folder":{})", true, false, false, false},
      {R"(,"folder":{"childCount":null})", true, false, false, false},
      {R"(,"thumbnails":[])", false, false, true, false},
      {R"(,"file":{"mimeType":"a/b"})", false, false, false, true},
  };
  for (const NullCase& c : cases) {
    SCOPED_TRACE(c.extra);
    std::string text = kItemObject;
    // Puts the extra members before the closing brace; each non-empty `extra` begins with the
    // comma that this needs.
    text.insert(text.size() - 1, c.extra);
    auto [ok, item] = read_as(item_def(), text);
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(item.folder.has_value(), c.has_folder);
    // The count can be looked at only if there is a folder; the check above has already compared
    // its presence.
    if (item.folder) {
      EXPECT_EQ(item.folder->child_count.has_value(), c.folder_has_count);
    }
    EXPECT_EQ(item.thumbnails.has_value(), c.has_thumbnails);
    EXPECT_EQ(item.file.has_value(), c.has_file);
  }
}

TEST(OneDriveRecords, AReplyFollowedByAnythingButWhiteSpaceFails) {
  // White space after the record is accepted, here a blank and a line break.
  EXPECT_TRUE(parse_graph_json(std::string(kItemObject) + " \n", item_def()).has_value());
  const std::string reply = std::string(kItemObject) + " x";
  auto r = parse_graph_json(reply, item_def());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidJsonString);
  // rfind() with position 0 tests for a prefix: the text must start with the whole reply and the
  // reason, and whatever follows is left open.
  EXPECT_EQ(r.error().text().rfind(reply + ", err: trailing characters", 0), 0u) << r.error().text();
}

TEST(OneDriveRecords, ExpectedRanges) {
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct RangeCase {
    std::vector<std::string> in;
    Ranges out;
  };
  // Read against a size of 1000, so an open end becomes the last byte, 999. An end that is no
  // number counts as open ("1-x" gives 1 to 999), a third part is ignored ("1-2-3" gives 1 to 2),
  // and a plus sign before a number is accepted.
  const RangeCase cases[] = {
      {{"0-99", "100-"}, {{0, 99}, {100, 999}}},
      {{"0-"}, {{0, 999}}},
      {{"500"}, {{500, 999}}},
      {{"+7-+9"}, {{7, 9}}},
      {{"1-x"}, {{1, 999}}},
      {{"1-2-3"}, {{1, 2}}},
  };
  for (const RangeCase& c : cases) {
    auto got = parse_expected_ranges(c.in, 1000);
    ASSERT_TRUE(got.has_value()) << c.in[0];
    EXPECT_EQ(*got, c.out) << c.in[0];
  }
  // The start has no such fallback: if it is empty or no number, as in "-5" with nothing before
  // the dash, the whole call fails with UploadError.
  for (const char* bad : {"", "-5", "+", "x-1"}) {
    auto got = parse_expected_ranges({bad}, 1000);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().kind(), ErrorKind::UploadError);
  }
}

TEST(OneDriveRecords, RequestBodiesAndTheStoredSession) {
  // The bodies are compared as text, so the order of the members counts, and a value that is not
  // set is written as null instead of being left out.
  EXPECT_EQ(item_create_body("a\"b\\c"), R"({"name":"a\"b\\c","folder":{"childCount":null}})");
  EXPECT_EQ(item_update_body(std::nullopt, "new.txt"), R"({"parentReference":null,"name":"new.txt"})");
  EXPECT_EQ(item_update_body("T", std::nullopt), R"({"parentReference":{"id":"T"},"name":null})");
  EXPECT_EQ(item_copy_body("T", "x.txt"), R"({"parentReference":{"id":"T"},"name":"x.txt"})");

  UploadSession s{"2030-01-01T00:00:00Z", "http://u/1", std::nullopt};
  EXPECT_EQ(write_upload_session(s), R"({"expirationDateTime":"2030-01-01T00:00:00Z","uploadUrl":"http://u/1","nextExpectedRanges":null})");
  // With ranges set, the member changes from null to a list. Both forms have to be readable,
  // because the stored text is what a later upload starts from.
  s.next_expected_ranges = std::vector<std::string>{"0-"};
  const std::string stored = write_upload_session(s);
  EXPECT_EQ(stored, R"({"expirationDateTime":"2030-01-01T00:00:00Z","uploadUrl":"http://u/1","nextExpectedRanges":["0-"]})");
  // Reads the text with the definition that also serves Graph's replies, so writer and reader must
  // agree on the member names for the session to come back equal.
  auto back = parse_graph_json(stored, upload_session_def());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace qv::onedrive
