/*
 * Feeds JSON texts to the readers of Drive's replies and checks the record or the error message
 * that comes out. Most tests hand a table of cases to run_cases, which reads each text and either
 * expects success or looks for a piece of the message; values are then checked on separate reads.
 * A record can be given as an object or as an array with a place for each field. The last test
 * goes through the parse functions, which add the reply text to a failure.
 */
#include "api/google_drive/gdrive_records.h"

#include <gtest/gtest.h>

namespace qv::gdrive {
namespace {

// One reply text per case: the record it reads to, or a piece of the reader's message.
struct RecordCase {
  const char* name;
  std::string text;
  const char* error;  // empty: reads
};

// T must be named at the call, as an empty check gives nothing to deduce it from. A failed ASSERT
// leaves only this function: the remaining cases of the table are skipped, but the calling test
// goes on.
template <class T, class F>
void run_cases(const std::vector<RecordCase>& cases, F reader, const std::function<void(const T&, const RecordCase&)>& check = {}) {
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_json_text<T>(c.text, reader);
    // An empty error text means the case must read; a text there would be matched as a part of the
    // message, not the whole.
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(r) << r.error().text();
      if (check) check(*r, c);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

// A complete file with the size as text and a null shortcut. Other tests embed it wherever a page
// needs one valid record.
const char* kFile =
    R"({"id":"f1","name":"a.txt","mimeType":"text/plain","size":"1048576","trashed":false,"md5Checksum":"abc",)"
    R"("sha1Checksum":"def","createdTime":"2024-01-02T03:04:05.000Z","modifiedTime":"2024-01-03T00:00:00Z",)"
    R"("thumbnailLink":"https://t/x=s220","webContentLink":"https://w/x","shortcutDetails":null})";

// Only id, name and mimeType are required in the object form, while the array form needs all
// twelve places, null included. Keys that are not known are skipped, but a known key may not
// appear twice.
TEST(GoogleDriveRecords, File) {
  // The size may be a number or a text of digits, and both must fit an unsigned 64-bit value:
  // 18446744073709551616 is 2^64, one too many. A null is refused for size and trashed, although
  // both may be left out.
  const std::vector<RecordCase> cases{
      {"object form", kFile, ""},
      {"array form", R"(["f1","a.txt","text/plain",1048576,false,"abc","def","2024-01-02T03:04:05.000Z",)"
                     R"("2024-01-03T00:00:00Z","https://t/x=s220","https://w/x",null])",
       ""},
      {"unknown keys skipped", R"({"kind":"drive#file","id":"f1","name":"a.txt","mimeType":"text/plain"})", ""},
      {"missing id", R"({"name":"a","mimeType":"m"})", "missing field `id`"},
      {"missing name", R"({"id":"a","mimeType":"m"})", "missing field `name`"},
      {"missing mimeType", R"({"id":"a","name":"m"})", "missing field `mimeType`"},
      {"duplicate id", R"({"id":"a","id":"b","name":"n","mimeType":"m"})", "duplicate field `id`"},
      {"short array", R"(["f1","a","m",0,false])", "struct File with 12 elements"},
      {"not a record", R"("f1")", "expected struct File"},
      {"null trashed", R"({"id":"a","name":"n","mimeType":"m","trashed":null})", "invalid type: null"},
      {"null size", R"({"id":"a","name":"n","mimeType":"m","size":null})", "wrong type"},
      {"fractional size", R"({"id":"a","name":"n","mimeType":"m","size":1.5})", "Invalid number"},
      {"negative size", R"({"id":"a","name":"n","mimeType":"m","size":-1})", "Invalid number"},
      {"negative size text", R"({"id":"a","name":"n","mimeType":"m","size":"-1"})", "invalid digit"},
      {"size with a blank", R"({"id":"a","name":"n","mimeType":"m","size":" 7"})", "invalid digit"},
      {"size with a letter", R"({"id":"a","name":"n","mimeType":"m","size":"7k"})", "invalid digit"},
      {"empty size", R"({"id":"a","name":"n","mimeType":"m","size":""})", "empty string"},
      {"size beyond 64 bits", R"({"id":"a","name":"n","mimeType":"m","size":"18446744073709551616"})", "too large"},
      {"shortcut without target", R"({"id":"a","name":"n","mimeType":"m","shortcutDetails":{"targetId":"t"}})",
       "missing field `targetMimeType`"},
      {"shortcut short array", R"({"id":"a","name":"n","mimeType":"m","shortcutDetails":["t"]})",
       "struct ShortcutDetails with 2 elements"},
      {"second value after the record", std::string(kFile) + " {}", "trailing characters"},
  };
  run_cases<File>(cases, read_google_file, {});

  // The table above runs without a check function, so the values of the full record are compared
  // here on a second read.
  auto full = read_json_text<File>(kFile, read_google_file);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size, 1048576u);
  EXPECT_EQ(full->md5Checksum, "abc");
  EXPECT_FALSE(full->shortcutDetails);
}

// Shows what optional fields become when left out: the size is 0, trashed is false and the
// checksum is absent. A null checksum is absent too, but an empty text counts as present. A
// leading plus is accepted in a size given as text.
TEST(GoogleDriveRecords, FileValues) {
  struct Case {
    const char* extra;
    std::uint64_t size;
    bool trashed;
    bool md5;
  };
  const std::vector<Case> cases{
      {"", 0, false, false},
      {R"(,"size":"0")", 0, false, false},
      {R"(,"size":0)", 0, false, false},
      {R"(,"size":"+7")", 7, false, false},
      {R"(,"size":1048576,"trashed":true)", 1048576, true, false},
      {R"(,"md5Checksum":null)", 0, false, false},
      {R"(,"md5Checksum":"")", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // Each extra starts with its own comma because it is joined on after the last required field.
    auto f = read_json_text<File>(std::string(R"({"id":"a","name":"n","mimeType":"m")") + c.extra + "}", read_google_file);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->size, c.size);
    EXPECT_EQ(f->trashed, c.trashed);
    EXPECT_EQ(f->md5Checksum.has_value(), c.md5);
  }
  // The forms can be mixed: here an object holds its shortcut details as an array of target id and
  // target type.
  auto shortcut = read_json_text<File>(
      R"({"id":"s","name":"Report","mimeType":"application/vnd.google-apps.shortcut",)"
      R"("shortcutDetails":["t1","application/vnd.google-apps.folder"]})",
      read_google_file);
  ASSERT_TRUE(shortcut);
  EXPECT_EQ(shortcut->shortcutDetails, (ShortcutDetails{"t1", std::string(kFolderMimeType)}));
}

// A page is read whole or not at all, so one bad file fails the valid ones beside it. The files
// field is required even when it is empty, while the page token may be missing or null, which
// marks the last page.
TEST(GoogleDriveRecords, Lists) {
  // The first array case must fail: the list itself may be an array, but its file has 3 of the 12
  // places. The next case puts the full object in the same spot and reads.
  run_cases<FileList>(
      {
          {"empty and complete", R"({"files":[]})", ""},
          {"array form", R"([[["a","n","m"]],"tok"])", "struct File with 12 elements"},
          {"array form of full files", std::string(R"([[)") + kFile + R"(],"tok"])", ""},
          {"missing files", R"({"nextPageToken":"t"})", "missing field `files`"},
          {"one bad file fails the page", std::string(R"({"files":[)") + kFile + R"(,{"id":"x","name":"y"}]})",
           "missing field `mimeType`"},
          {"bad size fails the page", R"({"files":[{"id":"x","name":"y","mimeType":"m","size":"1a"}]})",
           "invalid digit"},
          {"duplicate token", R"({"files":[],"nextPageToken":"a","nextPageToken":"b"})",
           "duplicate field `nextPageToken`"},
          {"short array", R"([[]])", "struct FileList with 2 elements"},
      },
      read_file_list, {});
  auto page = read_json_text<FileList>(R"({"files":[],"nextPageToken":null})", read_file_list);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->nextPageToken);

  // An empty array is taken as the array form with both places missing, so it gets the message
  // about 2 elements; a bare number is neither form and gets another one.
  run_cases<DriveList>(
      {
          {"object form", R"({"drives":[{"id":"d1","name":"Team","createdTime":"2024-01-01T00:00:00Z"}]})", ""},
          {"array form", R"([[["d1","Team",null]],null])", ""},
          {"drive without name", R"({"drives":[{"id":"d1"}]})", "missing field `name`"},
          {"drive short array", R"({"drives":[["d1","Team"]]})", "struct Drive with 3 elements"},
          {"list short array", R"([[]])", "struct DriveList with 2 elements"},
          {"not a record", "[]", "struct DriveList with 2 elements"},
          {"a number", "5", "expected struct DriveList"},
      },
      read_drive_list, {});
}

// Both quota numbers are required, and so are the user and the quota, though the user may be
// empty. The numbers are signed 64-bit, unlike a file's size, so negative ones are read.
TEST(GoogleDriveRecords, AboutAndQuota) {
  // The range cases sit just outside the limits: -9223372036854775809 is one below the smallest
  // value and 9223372036854775808 one above the largest. The message differs by form: a text is
  // too large or too small, while a number out of range is invalid.
  run_cases<About>(
      {
          {"object form", R"({"user":{"displayName":"A","emailAddress":"a@x"},"storageQuota":{"limit":"10","usage":"4"}})",
           ""},
          {"array form", R"([[null,"a@x"],[10,4]])", ""},
          {"no limit", R"({"user":{},"storageQuota":{"usage":"4"}})", "missing field `limit`"},
          {"no quota", R"({"user":{}})", "missing field `storageQuota`"},
          {"usage beyond i64", R"({"user":{},"storageQuota":{"limit":"1","usage":"18446744073709551615"}})",
           "too large"},
          {"limit below i64", R"({"user":{},"storageQuota":{"limit":"-9223372036854775809","usage":"0"}})",
           "too small"},
          {"limit as a large number", R"({"user":{},"storageQuota":{"limit":9223372036854775808,"usage":0}})",
           "Invalid number"},
          {"limit a sign alone", R"({"user":{},"storageQuota":{"limit":"-","usage":0}})", "invalid digit"},
          {"limit a boolean", R"({"user":{},"storageQuota":{"limit":true,"usage":0}})", "wrong type"},
          {"user short array", R"({"user":[null],"storageQuota":[1,1]})", "struct User with 2 elements"},
          {"quota short array", R"({"user":{},"storageQuota":[1]})", "struct StorageQuota with 2 elements"},
          {"about short array", R"([[null,null]])", "struct About with 2 elements"},
          {"duplicate user", R"({"user":{},"user":{},"storageQuota":[1,1]})", "duplicate field `user`"},
      },
      read_about, {});
  // The same quota as text and as numbers must give equal records, with the plus sign accepted in
  // text only.
  for (const char* text : {R"({"user":{},"storageQuota":{"limit":"-5","usage":"+3"}})",
                           R"({"user":{},"storageQuota":{"limit":-5,"usage":3}})"}) {
    auto about = read_json_text<About>(text, read_about);
    ASSERT_TRUE(about) << text;
    EXPECT_EQ(about->storageQuota, (StorageQuota{-5, 3}));
    EXPECT_FALSE(about->user.emailAddress);
  }
}

// Here the numbers must be real numbers: an error code or a token lifetime given as text is
// refused, unlike sizes and quotas.
TEST(GoogleDriveRecords, ErrorsAndTokens) {
  run_cases<ErrorResponse>(
      {
          {"object form", R"({"error":{"code":403,"message":"m","errors":[{"reason":"rateLimitExceeded"}]}})", ""},
          {"array form", R"([[404,"m",[["notFound"]]]])", ""},
          {"code as text", R"({"error":{"code":"403","message":"m"}})", "invalid type: string"},
          {"no message", R"({"error":{"code":403}})", "missing field `message`"},
          {"error short array", R"([[404]])", "struct Error with 3 elements"},
          {"response empty array", R"([])", "struct ErrorResponse with 1 element"},
          {"entry not a record", R"({"error":{"code":1,"message":"m","errors":["x"]}})", "expected struct ErrorMsg"},
          {"duplicate reason", R"({"error":{"code":1,"message":"m","errors":[{"reason":"a","reason":"b"}]}})",
           "duplicate field `reason`"},
      },
      read_error_response, {});
  // An error entry without a reason still counts as an entry, with an empty reason, while a
  // missing errors field gives an empty list. The provider's error text shows the two differently.
  auto bare = gdrive_parse_error_response(R"({"error":{"code":404,"message":"gone","errors":[{}]}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->error.errors, std::vector<ErrorMsg>{ErrorMsg{""}});
  auto none = gdrive_parse_error_response(R"({"error":{"code":500,"message":"x"}})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->error.errors.empty());
  EXPECT_FALSE(gdrive_parse_error_response("<html>Not Found</html>"));
  // The reason is printed in quotes, and a quote inside it is escaped with a backslash.
  EXPECT_EQ(error_list_debug({ErrorMsg{"rateLimitExceeded"}, ErrorMsg{"a\"b"}}),
            R"([ErrorMsg { reason: "rateLimitExceeded" }, ErrorMsg { reason: "a\"b" }])");
  EXPECT_EQ(error_list_debug({}), "[]");

  // The array places are the access token, the refresh token and the lifetime, so a missing
  // refresh token needs a null there. A rejected refresh has no access token and therefore fails
  // as a missing field, which is the message the provider passes on.
  run_cases<RefreshTokenResult>(
      {
          {"object form", R"({"access_token":"a","expires_in":3599,"scope":"x","token_type":"Bearer"})", ""},
          {"array form", R"(["a",null,3599])", ""},
          {"refresh token null", R"({"access_token":"a","refresh_token":null,"expires_in":1})", ""},
          {"rejected refresh", R"({"error":"invalid_grant"})", "missing field `access_token`"},
          {"lifetime as text", R"({"access_token":"a","expires_in":"3599"})", "invalid type: string"},
          {"short array", R"(["a",null])", "struct RefreshTokenResult with 3 elements"},
      },
      read_refresh_token_result, {});
  auto token = gdrive_parse_refresh_token_result(R"({"access_token":"a","refresh_token":null,"expires_in":7})");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, (RefreshTokenResult{"a", std::nullopt, 7}));
}

// These functions take the raw reply and put it in front of the reader's message, so a failure
// shows what the server sent.
TEST(GoogleDriveRecords, ReplyTextsFailWithTheText) {
  const std::string cut = R"({"files":[{"id":"a","name")";
  auto page = gdrive_parse_file_list(cut);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), ErrorKind::InvalidJsonString);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(page.error().text().rfind(cut + ", err: ", 0), 0u) << page.error().text();
  // A second value after a complete record fails the whole text, even though the first one could
  // be read.
  auto file = gdrive_parse_file(std::string(kFile) + "{}");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().text().find("trailing characters"), std::string::npos);
  EXPECT_FALSE(gdrive_parse_about(R"({"user":{}})"));
  EXPECT_FALSE(gdrive_parse_drive_list("[]"));
}

}  // namespace
}  // namespace qv::gdrive
