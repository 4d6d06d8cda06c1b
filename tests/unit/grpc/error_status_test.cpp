/*
 * Checks how application errors turn into the code and text a gRPC caller sees, and into an HTTP
 * number. A table sends each error through both conversions, and a second test looks at the prefix
 * dropped from I/O errors. The two conversions do not follow each other: a provider's HTTP 404
 * becomes NotFound but still yields 500.
 */
#include "grpc/error_status.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qv::grpc {
namespace {

using C = StatusCode;
using K = ErrorKind;

TEST(GrpcErrorStatus, KindsBecomeCodesAndTexts) {
  struct Case {
    AppError error;
    C code;
    std::string message;
    int http;
  };
  // The text is usually the bare message, but some kinds keep a label, as in "relogin needed r",
  // and database errors keep their full message. A failed HTTP request is told apart by its
  // wording: "Operation timed out after 3000 milliseconds" gives DeadlineExceeded, "Could not
  // resolve host" gives Internal.
  const std::vector<Case> cases{
      {AppError(K::NotFound, "no such file"), C::NotFound, "no such file", 404},
      {AppError(K::GeneralFailure, "nope"), C::PermissionDenied, "nope", 403},
      {AppError(K::PermissionDenied, "p"), C::PermissionDenied, "p", 403},
      {AppError(K::InsufficientStorage, "full"), C::ResourceExhausted, "full", 429},
      {AppError(K::AlreadyExists, "x"), C::AlreadyExists, "x", 409},
      {AppError(K::IsADirectory, "d"), C::InvalidArgument, "d", 500},
      {AppError(K::NotADirectory, "nd"), C::InvalidArgument, "nd", 500},
      {AppError(K::InvalidData, "bad"), C::DataLoss, "bad", 400},
      {AppError(K::TimedOut, "slow"), C::DeadlineExceeded, "slow", 504},
      {AppError(K::Unsupported, "u"), C::Unimplemented, "u", 501},
      {AppError(K::InvalidLogin, "l"), C::Unauthenticated, "l", 401},
      {AppError(K::TooManyRequests, "t"), C::Unavailable, "t", 503},
      {AppError(K::Other, "o"), C::Unknown, "o", 500},
      {AppError(K::BrokenPipe, "bp"), C::Internal, "bp", 500},
      {AppError(K::DirectoryNotEmpty, "full dir"), C::Internal, "DirectoryNotEmpty full dir", 500},
      {AppError(K::FileDeletedOnCloud, "f"), C::Internal, "FileDeletedOnCloud f", 500},
      {AppError(K::NeedRelogin, "r"), C::Internal, "relogin needed r", 500},
      {AppError(K::JsonError, "eof"), C::Internal, "eof", 500},
      {AppError(K::SqliteError, "locked"), C::Internal, AppError(K::SqliteError, "locked").message(), 500},
      {AppError(HttpError{404, "gone"}), C::NotFound, "gone", 500},
      {AppError(HttpError{409, "c"}), C::AlreadyExists, "c", 500},
      {AppError(HttpError{504, "late"}), C::DeadlineExceeded, "late", 500},
      {AppError(HttpError{500, "boom"}), C::Internal, AppError(HttpError{500, "boom"}).message(), 500},
      {AppError(DownloadError{DownloadError::Kind::FatalError, "x"}), C::Internal,
       AppError(DownloadError{DownloadError::Kind::FatalError, "x"}).message(), 500},
      {AppError(K::HttpRequestError, "Operation timed out after 3000 milliseconds"), C::DeadlineExceeded,
       "Operation timed out after 3000 milliseconds", 500},
      {AppError(K::HttpRequestError, "Could not resolve host"), C::Internal, "Could not resolve host", 500},
  };
  for (const Case& c : cases) {
    // Names the failing row by its error, since the rows carry no title.
    SCOPED_TRACE(c.error.diagnostic());
    const Status s = app_error_to_status(c.error);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(http_status_for_error(c.error), c.http);
  }
}

TEST(GrpcErrorStatus, WrappedErrorsDropTheirPrefix) {
  const AppError io = AppError::io(ENOENT, "/x");
  const Status s = app_error_to_status(io);
  EXPECT_EQ(s.code, C::Internal);
  EXPECT_FALSE(s.message.starts_with("IO Error"));
  EXPECT_TRUE(io.message().starts_with("IO Error"));
  EXPECT_TRUE(AppError(K::NotADirectory, "a").message().starts_with("NotADicrectory "));
  // The status text is the full message minus the nine characters of "IO Error ", trailing space
  // included; nothing else may be lost.
  EXPECT_EQ(s.message + "", io.message().substr(std::string_view("IO Error ").size()));
}

}  // namespace
}  // namespace qv::grpc
