/*
 * Turns an AppError into the positive errno a mount callback replies with. The error's kind picks
 * the value; two kinds look further, Io at the system code it carries and HttpError at the status
 * in its payload. What has no closer match ends as EIO.
 */
#include "fuse/fuse_errno.h"

#include <variant>

namespace qv {

namespace {

// Statuses without their own case, such as 401 or 500, become EIO.
int errno_from_http_status(std::uint16_t status) {
  switch (status) {
    case 403: return EACCES;
    case 404: return ENOENT;
    case 405: return ENOTSUP;
    case 409: return EEXIST;
    case 429: return EAGAIN;
    default: return EIO;
  }
}

}  // namespace

int errno_from_error(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::NotFound: return ENOENT;
    case ErrorKind::PermissionDenied: return EACCES;
    case ErrorKind::DirectoryNotEmpty: return ENOTEMPTY;
    case ErrorKind::AlreadyExists: return EEXIST;
    case ErrorKind::NotADirectory:
    case ErrorKind::NotDirectory: return ENOTDIR;
    case ErrorKind::IsADirectory: return EISDIR;
    case ErrorKind::InvalidInput: return EINVAL;
    // Content that cannot be decoded: a read() answering EINVAL would mislead programs.
    case ErrorKind::InvalidData: return EIO;
    case ErrorKind::TimedOut: return ETIMEDOUT;
    case ErrorKind::ConnectionRefused: return ECONNREFUSED;
    case ErrorKind::ConnectionReset: return ECONNRESET;
    case ErrorKind::ConnectionAborted: return ECONNABORTED;
    case ErrorKind::NotConnected: return ENOTCONN;
    case ErrorKind::AddrInUse: return EADDRINUSE;
    case ErrorKind::AddrNotAvailable: return EADDRNOTAVAIL;
    case ErrorKind::BrokenPipe: return EPIPE;
    case ErrorKind::WouldBlock: return EAGAIN;
    case ErrorKind::Interrupted: return EINTR;
    case ErrorKind::OutOfMemory: return ENOMEM;
    case ErrorKind::Unsupported: return ENOTSUP;
    case ErrorKind::PathTooLong: return ENAMETOOLONG;
    // A positive system code passes through unchanged, so 28 stays ENOSPC. Zero or a negative code
    // becomes EIO, because fuse_reply_err takes 0 as success.
    case ErrorKind::Io: {
      const int code = error.os_code();
      return code > 0 ? code : EIO;
    }
    case ErrorKind::HttpError:
      // The kind alone does not prove which payload is held, so get_if tests it; without an
      // HttpError there is no status to map and EIO is returned.
      if (const auto* http = std::get_if<HttpError>(&error.payload())) {
        return errno_from_http_status(http->status);
      }
      return EIO;
    default: return EIO;
  }
}

}  // namespace qv
