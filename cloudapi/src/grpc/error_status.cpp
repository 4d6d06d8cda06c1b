/*
 * Translates an AppError into a gRPC status for the client and, separately, into an HTTP number
 * for the log. Both translations are switches over the error's kind and share no table, so a kind
 * that is added or moved has to be considered in each; until then it falls to Internal in one and
 * 500 in the other. Errors of the HTTP client and HTTP answers get a finer treatment on the gRPC
 * side only. Nothing here keeps state.
 */
#include "grpc/error_status.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace qv::grpc {

namespace {

using K = ErrorKind;
using C = StatusCode;

// The wrapped error's own text, without the kind's prefix.
std::string own_text(const AppError& e) {
  // get_if gives null when the payload is not an IoError, so other kinds fall through to their
  // ordinary text.
  if (const auto* io = std::get_if<IoError>(&e.payload())) return io->display();
  return e.text();
}

// Searches a lower-case copy, so "Operation Timed Out" matches while "time-out" does not. The
// lambda takes unsigned char because tolower is undefined for negative values, which bytes above
// 127 would be where char is signed.
bool mentions_timeout(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos;
}

}  // namespace

Status http_client_error_to_status(const AppError& error) {
  std::string text = own_text(error);
  return Status(mentions_timeout(text) ? C::DeadlineExceeded : C::Internal, std::move(text));
}

Status app_error_to_status(const AppError& e) {
  switch (e.kind()) {
    // A general failure shares the code of a refused permission, here and in the HTTP table (403).
    case K::GeneralFailure:
    case K::PermissionDenied:
      return Status(C::PermissionDenied, e.text());
    case K::NotFound:
      return Status(C::NotFound, e.text());
    case K::InsufficientStorage:
    case K::OutOfMemory:
      return Status(C::ResourceExhausted, e.text());
    case K::AlreadyExists:
      return Status(C::AlreadyExists, e.text());
    // The HTTP table is coarser: InvalidInput and InvalidUrl become 400 there, but the directory,
    // file and location kinds of this group become 500.
    case K::InvalidInput:
    case K::InvalidUrl:
    case K::IsADirectory:
    case K::IsARegularFile:
    case K::NotADirectory:
    case K::LocationChanged:
      return Status(C::InvalidArgument, e.text());
    case K::InvalidData:
      return Status(C::DataLoss, e.text());
    case K::TimedOut:
      return Status(C::DeadlineExceeded, e.text());
    case K::Unsupported:
      return Status(C::Unimplemented, e.text());
    case K::InvalidLogin:
      return Status(C::Unauthenticated, e.text());
    // A TooManyRequests error is Unavailable, while a provider's HTTP answer 429 further down is
    // ResourceExhausted. Clients see two codes, depending on how the limit was reported.
    case K::TooManyRequests:
      return Status(C::Unavailable, e.text());
    case K::Other:
      return Status(C::Unknown, e.text());
    case K::NotDirectory:
    case K::NotRegulaFile:
    case K::LoopDetected:
    case K::PathTooLong:
    case K::TooLarge:
    case K::ConnectionRefused:
    case K::ConnectionReset:
    case K::ConnectionAborted:
    case K::NotConnected:
    case K::AddrInUse:
    case K::AddrNotAvailable:
    case K::BrokenPipe:
    case K::WouldBlock:
    case K::WriteZero:
    case K::Interrupted:
    case K::UnexpectedEof:
      return Status(C::Internal, e.text());
    case K::Io:
    case K::JsonError:
    case K::XmlError:
    case K::HttpMessageError:
    case K::HttpProtocolError:
    case K::UrlParse:
    case K::RapidUpload:
    case K::TomlDeserialze:
    case K::TomlSerialze:
    case K::WinFspError:
    case K::Base64DecodeError:
    case K::WebDavClientError:
      return Status(C::Internal, own_text(e));
    case K::HttpRequestError:
      return http_client_error_to_status(e);
    // std::get throws if the payload is of another type, so an error of this kind must carry an
    // HttpError. The listed statuses pass on the bare message of the answer; the rest use the full
    // display text.
    case K::HttpError: {
      const auto& h = std::get<HttpError>(e.payload());
      switch (h.status) {
        case 401: return Status(C::Unauthenticated, h.message);
        case 403: return Status(C::PermissionDenied, h.message);
        case 404: return Status(C::NotFound, h.message);
        case 405: return Status(C::Unimplemented, h.message);
        case 409: return Status(C::AlreadyExists, h.message);
        case 429: return Status(C::ResourceExhausted, h.message);
        case 503: return Status(C::Unavailable, h.message);
        case 504: return Status(C::DeadlineExceeded, h.message);
        default: return Status(C::Internal, e.message());
      }
    }
    default:
      // FileDeletedOnCloud, DirectoryNotEmpty, NeedRelogin, the provider and record errors:
      // the whole display text.
      return Status(C::Internal, e.message());
  }
}

// Looks at the kind alone and never at the payload. An HttpError with status 404 is NotFound for
// the client but 500 here.
int http_status_for_error(const AppError& e) {
  switch (e.kind()) {
    case K::GeneralFailure:
    case K::PermissionDenied: return 403;
    case K::NotFound: return 404;
    case K::InsufficientStorage:
    case K::OutOfMemory: return 429;
    case K::AlreadyExists: return 409;
    case K::InvalidInput:
    case K::InvalidData:
    case K::InvalidUrl: return 400;
    case K::TimedOut: return 504;
    case K::Unsupported: return 501;
    case K::InvalidLogin: return 401;
    case K::TooManyRequests: return 503;
    default: return 500;
  }
}

}  // namespace qv::grpc
