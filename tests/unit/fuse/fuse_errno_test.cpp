/*
 * Pins the errno that a system call on the mount gets for each kind of application error. One
 * table covers general error kinds, I/O errors and HTTP statuses, and each row goes through the
 * same mapping function.
 */
#include "fuse/fuse_errno.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct ErrnoCase {
  AppError error;
  int expected;
};

// An I/O error that carries an errno keeps it, so ENOSPC stays ENOSPC, while one without a code
// becomes EIO. HTTP statuses are mapped by meaning: 404 gives ENOENT like NotFound, and 429 gives
// EAGAIN so that a caller may retry. EIO is the answer where no closer errno is chosen, including
// HTTP 408, although TimedOut gives ETIMEDOUT.
TEST(FuseErrno, MapsEveryFamilyOfErrors) {
  const std::vector<ErrnoCase> cases = {
      {AppError(ErrorKind::NotFound, "x"), ENOENT},
      {AppError(ErrorKind::PermissionDenied, "x"), EACCES},
      {AppError(ErrorKind::DirectoryNotEmpty, "x"), ENOTEMPTY},
      {AppError(ErrorKind::AlreadyExists, "x"), EEXIST},
      {AppError(ErrorKind::NotADirectory, "x"), ENOTDIR},
      {AppError(ErrorKind::IsADirectory, "x"), EISDIR},
      {AppError(ErrorKind::InvalidInput, "x"), EINVAL},
      {AppError(ErrorKind::InvalidData, "bad block"), EIO},
      {AppError(ErrorKind::TimedOut, "x"), ETIMEDOUT},
      {AppError(ErrorKind::ConnectionReset, "x"), ECONNRESET},
      {AppError(ErrorKind::NotConnected, "x"), ENOTCONN},
      {AppError(ErrorKind::WouldBlock, "x"), EAGAIN},
      {AppError(ErrorKind::Unsupported, "x"), ENOTSUP},
      {AppError(ErrorKind::OutOfMemory, "x"), ENOMEM},
      {AppError(ErrorKind::UnexpectedEof, "x"), EIO},
      {AppError::io(ENOSPC, "disk"), ENOSPC},
      {AppError::io_custom("no code"), EIO},
      {AppError(HttpError{403, ""}), EACCES},
      {AppError(HttpError{404, ""}), ENOENT},
      {AppError(HttpError{405, ""}), ENOTSUP},
      {AppError(HttpError{409, ""}), EEXIST},
      {AppError(HttpError{429, ""}), EAGAIN},
      {AppError(HttpError{500, ""}), EIO},
      {AppError(HttpError{408, ""}), EIO},
      {AppError(ErrorKind::NeedRelogin, ""), EIO},
      {AppError(ErrorKind::GeneralFailure, "x"), EIO},
      {AppError(ErrorKind::FileDeletedOnCloud, "x"), EIO},
  };
  for (const ErrnoCase& c : cases) {
    EXPECT_EQ(errno_from_error(c.error), c.expected) << c.error.diagnostic();
  }
}

}  // namespace
}  // namespace qv
