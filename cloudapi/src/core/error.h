// The one failure type of the service and the result alias every fallible operation returns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace qv {

// Kinds in their fixed declaration order (numbers start at 1).
enum class ErrorKind : std::uint8_t {
  GeneralFailure = 1,
  NotFound,
  FileDeletedOnCloud,
  NotDirectory,
  NotRegulaFile,
  PermissionDenied,
  InsufficientStorage,
  LoopDetected,
  PathTooLong,
  TooLarge,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  DirectoryNotEmpty,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InvalidUrl,
  IsADirectory,
  IsARegularFile,
  NotADirectory,
  LocationChanged,
  NeedRelogin,
  InvalidLogin,
  InvalidJsonString,
  InvalidXmlString,
  TooManyRequests,
  OnedriveError,
  GoogleDriveError,
  S3Error,
  Other,
  Io,
  JsonError,
  XmlError,
  MsgPackError,
  HttpRequestError,
  HttpProtocolError,
  HttpMessageError,
  HttpConnectionError,
  UrlParse,
  CloudApiError,
  Download,
  RapidUpload,
  UploadError,
  TomlDeserialze,
  TomlSerialze,
  WinFspError,
  Base64DecodeError,
  WebDavClientError,
  BinaryCodecError,
  BaiduError,
  AliyunDriveError,
  NotifyError,
  SqliteError,
  ConnectionPoolError,
  HttpError,
};

inline constexpr int kErrorKindCount = 67;

// Name of a kind as it appears in the diagnostic form ("NotFound").
std::string_view error_kind_name(ErrorKind kind);

// ---- records carried by some kinds -------------------------------------------------------

struct CloudApiErrorRecord {
  std::string api_name;
  std::string api_user;
  std::string code;
  std::string message;
  std::string display() const;
  std::string diagnostic() const;
  bool operator==(const CloudApiErrorRecord&) const = default;
};

struct DownloadError {
  enum class Kind : std::uint8_t { Recoverable, FatalError };
  Kind kind = Kind::Recoverable;
  std::string text;
  std::string display() const;
  std::string diagnostic() const;
  bool operator==(const DownloadError&) const = default;
};

struct RapidUploadError {
  enum class Kind : std::uint8_t {
    HashType,
    NotSupported,
    CantRapidUpload,
    Server,
    InvalidFilename,
    FileNameExists,
    Fatal
  };
  Kind kind = Kind::Fatal;
  std::string text;
  std::string display() const;
  std::string diagnostic() const;
  bool operator==(const RapidUploadError&) const = default;
};

struct UploadFailure {
  enum class Kind : std::uint8_t { Recoverable, Fatal };
  Kind kind = Kind::Recoverable;
  std::string text;
  std::string display() const;
  std::string diagnostic() const;
  bool operator==(const UploadFailure&) const = default;
};

struct BaiduError {
  std::int64_t errno_value = 0;
  std::string errmsg;
  std::string display() const;
  std::string diagnostic() const;
  bool operator==(const BaiduError&) const = default;
};

struct CommonError {
  std::string code;
  std::string message;
  std::string display() const;
  std::string diagnostic() const;
  bool operator==(const CommonError&) const = default;
};

struct HttpError {
  std::uint16_t status = 0;
  std::string message;
  std::string display() const;
  std::string diagnostic() const;
  bool operator==(const HttpError&) const = default;
};

// Standard reason phrase of an HTTP status code, empty when the code has none.
std::string_view http_reason_phrase(std::uint16_t status);

// An operating-system I/O failure: an errno value, optionally with a context text, or a
// custom I/O failure described only by its text (errno 0).
struct IoError {
  int code = 0;
  std::string text;
  std::string display() const;
  std::string diagnostic() const;
  bool operator==(const IoError&) const = default;
};

// ---- the central error -------------------------------------------------------------------

class AppError {
 public:
  using Payload = std::variant<std::string, IoError, CloudApiErrorRecord, DownloadError,
                               RapidUploadError, UploadFailure, BaiduError, CommonError,
                               HttpError>;

  // A kind with a text payload (kinds 1-42 and every wrapping kind except Io).
  AppError(ErrorKind kind, std::string text);
  explicit AppError(IoError io);
  explicit AppError(CloudApiErrorRecord record);
  explicit AppError(DownloadError e);
  explicit AppError(RapidUploadError e);
  explicit AppError(UploadFailure e);
  explicit AppError(BaiduError e);
  // The Aliyun Drive error record.
  explicit AppError(CommonError e);
  explicit AppError(HttpError e);

  // I/O error from an errno value (with an optional context such as the path).
  static AppError io(int errno_value, std::string context = {});
  static AppError io(const std::error_code& ec, std::string context = {});
  // I/O error described only by a text.
  static AppError io_custom(std::string text);

  ErrorKind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // The text payload, or empty for a record payload; for Io the context/custom text.
  const std::string& text() const;
  // The errno of an Io error, 0 otherwise.
  int os_code() const;

  // Message form (replies and most log lines).
  std::string message() const;
  // Diagnostic form: kind name with the payload's structure.
  std::string diagnostic() const;

  bool operator==(const AppError&) const = default;

 private:
  ErrorKind kind_;
  Payload payload_;
};

template <class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(ErrorKind kind, std::string text) {
  return std::unexpected<AppError>(AppError(kind, std::move(text)));
}
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }
inline std::unexpected<AppError> fail_io(int errno_value, std::string context = {}) {
  return std::unexpected<AppError>(AppError::io(errno_value, std::move(context)));
}

// Debug form of a text: double quotes with backslash escapes for quotes, backslashes and
// control characters.
std::string debug_quote(std::string_view text);

}  // namespace qv
