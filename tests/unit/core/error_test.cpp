/*
 * Pins down the texts and numbers of AppError. A table builds errors from a kind with text, from
 * service-specific records and from system codes, then compares the two text forms letter for
 * letter. Further tests fix the numeric values of some kinds and show that an error passed up
 * through several Result functions arrives equal to the one first raised.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The message is the readable form with the text inserted raw; the diagnostic names the kind and
// its fields and quotes the strings.
struct MessageCase {
  AppError error;
  std::string message;
  std::string diagnostic;
};

TEST(AppErrorTest, MessageAndDiagnosticForms) {
  // The record given to the constructor decides the kind, so those rows name none. A quote and a
  // newline stay raw in the message but are escaped in the diagnostic. Status 404 gets its
  // standard phrase, while 599 has none and gets a placeholder. An empty field still leaves its
  // label, as in "code: , message: m". For io(2) the words come from the system's text for that
  // error number.
  const std::vector<MessageCase> cases = {
      {AppError(ErrorKind::NotFound, "abc"), "NotFound abc", "NotFound(\"abc\")"},
      {AppError(ErrorKind::NotADirectory, "/x"), "NotADicrectory /x", "NotADirectory(\"/x\")"},
      {AppError(ErrorKind::NotDirectory, "/x"), "NotDirectory /x", "NotDirectory(\"/x\")"},
      {AppError(ErrorKind::NeedRelogin, ""), "relogin needed ", "NeedRelogin(\"\")"},
      {AppError(ErrorKind::InvalidJsonString, "a\"b\n"), "invalid json string a\"b\n",
       "InvalidJsonString(\"a\\\"b\\n\")"},
      {AppError(HttpError{599, "boom"}),
       "http error HttpError: status: 599 <unknown status code>, message: boom",
       "HttpError(HttpError { status: 599, message: \"boom\" })"},
      {AppError(HttpError{404, "gone"}), "http error HttpError: status: 404 Not Found, message: gone",
       "HttpError(HttpError { status: 404, message: \"gone\" })"},
      {AppError(BaiduError{-6, "bad"}), "baidu pan error (errno: -6, errmsg: bad)",
       "BaiduError(BaiduError { errno: -6, errmsg: \"bad\" })"},
      {AppError(CloudApiErrorRecord{"Cloud115OpenAPI", "u1", "", "m"}),
       "api error Cloud Cloud115OpenAPI(u1) api error: code: , message: m",
       "CloudApiError(CloudApiError { api_name: \"Cloud115OpenAPI\", api_user: \"u1\", code: \"\", "
       "message: \"m\" })"},
      {AppError(CommonError{"E1", "oops"}), "aliyundrive error code:E1, message:oops",
       "AliyunDriveError(CommonError { code: \"E1\", message: \"oops\" })"},
      {AppError(DownloadError{DownloadError::Kind::FatalError, "x"}),
       "download error Fatal error: x", "Download(FatalError(\"x\"))"},
      {AppError(RapidUploadError{RapidUploadError::Kind::CantRapidUpload, "y"}),
       "rapid upload error Can't rapid upload y", "RapidUpload(CantRapidUpload(\"y\"))"},
      {AppError(UploadFailure{UploadFailure::Kind::Recoverable, "z"}),
       "upload error recoverable error z", "UploadError(Recoverable(\"z\"))"},
      {AppError::io(2), "IO Error No such file or directory (os error 2)",
       "Io(Os { code: 2, message: \"No such file or directory\" })"},
      {AppError::io_custom("disk gone"), "IO Error disk gone", "Io(Custom { message: \"disk gone\" })"},
      {AppError(ErrorKind::TomlDeserialze, "bad"), "toml deserialize error bad",
       "TomlDeserialze(\"bad\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

TEST(AppErrorTest, KindsKeepTheirOrderAndNames) {
  // Code may rely on these numbers. A kind inserted in the middle of the enum would shift the ones
  // after it, and a check near the start, the middle and further on makes that visible.
  EXPECT_EQ(static_cast<int>(ErrorKind::GeneralFailure), 1);
  EXPECT_EQ(static_cast<int>(ErrorKind::Io), 43);
  EXPECT_EQ(static_cast<int>(ErrorKind::HttpError), 67);
  EXPECT_EQ(error_kind_name(ErrorKind::SqliteError), "SqliteError");
  EXPECT_EQ(AppError(ErrorKind::SqliteError, "locked").message(), "sqlite error locked");
}

TEST(AppErrorTest, ResultCarriesErrorsUnchanged) {
  auto inner = []() -> Result<int> { return fail(ErrorKind::TimedOut, "t"); };
  auto outer = [&]() -> Result<int> {
    auto r = inner();
    // Wraps the error again for the outer result, without changing its kind or adding text.
    if (!r) return fail(r.error());
    return *r + 1;
  };
  auto r = outer();
  ASSERT_FALSE(r);
  // Compares whole errors, so added context would fail here even if the kind were still right.
  EXPECT_EQ(r.error(), AppError(ErrorKind::TimedOut, "t"));
}

}  // namespace
}  // namespace qv
