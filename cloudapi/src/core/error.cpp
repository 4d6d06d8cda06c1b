/*
 * Turns errors into two texts: a readable one from display() or message(), and a structured one
 * from diagnostic() in which texts are quoted and escaped. An AppError pairs a kind with a payload
 * that is either plain text or one of the detail records. Its message() puts the kind's prefix
 * before the payload's display text, and its diagnostic() puts the kind's name around the
 * payload's diagnostic text. Constructors that take a detail record fix the kind themselves, so
 * kind and payload agree. The io factories decide whether an error keeps its system code or only
 * its text.
 */
#include "core/error.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace qv {

namespace {

// The name goes into diagnostics and the prefix starts a message. Each prefix ends in a blank
// because the payload is appended directly: "NotFound " and "a.txt" give "NotFound a.txt".
struct KindInfo {
  std::string_view name;
  std::string_view prefix;
};

// Indexed by kind number - 1.
constexpr std::array<KindInfo, kErrorKindCount> kKinds{{
    {"GeneralFailure", "GeneralFailure "},
    {"NotFound", "NotFound "},
    {"FileDeletedOnCloud", "FileDeletedOnCloud "},
    {"NotDirectory", "NotDirectory "},
    {"NotRegulaFile", "NotRegulaFile "},
    {"PermissionDenied", "PermissionDenied "},
    {"InsufficientStorage", "InsufficientStorage "},
    {"LoopDetected", "LoopDetected "},
    {"PathTooLong", "PathTooLong "},
    {"TooLarge", "TooLarge "},
    {"ConnectionRefused", "ConnectionRefused "},
    {"ConnectionReset", "ConnectionReset "},
    {"ConnectionAborted", "ConnectionAborted "},
    {"NotConnected", "NotConnected "},
    {"AddrInUse", "AddrInUse "},
    {"AddrNotAvailable", "AddrNotAvailable "},
    {"BrokenPipe", "BrokenPipe "},
    {"AlreadyExists", "AlreadyExists "},
    {"DirectoryNotEmpty", "DirectoryNotEmpty "},
    {"WouldBlock", "WouldBlock "},
    {"InvalidInput", "InvalidInput "},
    {"InvalidData", "InvalidData "},
    {"TimedOut", "TimedOut "},
    {"WriteZero", "WriteZero "},
    {"Interrupted", "Interrupted "},
    {"Unsupported", "Unsupported "},
    {"UnexpectedEof", "UnexpectedEof "},
    {"OutOfMemory", "OutOfMemory "},
    {"InvalidUrl", "InvalidUrl "},
    {"IsADirectory", "IsADirectory "},
    {"IsARegularFile", "IsARegularFile "},
    {"NotADirectory", "NotADicrectory "},
    {"LocationChanged", "LocationChanged "},
    {"NeedRelogin", "relogin needed "},
    {"InvalidLogin", "invalid login "},
    {"InvalidJsonString", "invalid json string "},
    {"InvalidXmlString", "invalid xml string "},
    {"TooManyRequests", "too many requests "},
    {"OnedriveError", "onedrive error "},
    {"GoogleDriveError", "google drive error "},
    {"S3Error", "s3 error "},
    {"Other", "Other "},
    {"Io", "IO Error "},
    {"JsonError", "json error "},
    {"XmlError", "xml error "},
    {"MsgPackError", "msgpack error "},
    {"HttpRequestError", "http request error "},
    {"HttpProtocolError", "http protocol error "},
    {"HttpMessageError", "http message error "},
    {"HttpConnectionError", "http connection error "},
    {"UrlParse", "url parse error "},
    {"CloudApiError", "api error "},
    {"Download", "download error "},
    {"RapidUpload", "rapid upload error "},
    {"UploadError", "upload error "},
    {"TomlDeserialze", "toml deserialize error "},
    {"TomlSerialze", "toml serialize error "},
    {"WinFspError", "Fsp error "},
    {"Base64DecodeError", "base64 decode error "},
    {"WebDavClientError", "web_dav client error "},
    {"BinaryCodecError", "binary codec error "},
    {"BaiduError", "baidu pan error "},
    {"AliyunDriveError", "aliyundrive error "},
    {"NotifyError", "notify error "},
    {"SqliteError", "sqlite error "},
    {"ConnectionPoolError", "connection pool error "},
    {"HttpError", "http error "},
}};

// Kinds are numbered from 1, so kind 1 is slot 0. The kind must be a declared one; a value of 0
// would wrap to an index far outside the table.
const KindInfo& info(ErrorKind k) { return kKinds[static_cast<std::size_t>(k) - 1]; }

// Gives text() something lasting to refer to when the payload has no text of its own.
const std::string kEmpty;

}  // namespace

std::string_view error_kind_name(ErrorKind kind) { return info(kind).name; }

// Wraps the text in double quotes and escapes quotes, backslashes and control characters, so the
// result stays on one line and its end is unambiguous.
std::string debug_quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; each escape makes the result longer and may cause the
  // string to grow.
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Reading the bytes as unsigned keeps values from 0x80 up out of the control character test
  // below, so UTF-8 sequences are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// ---- records -----------------------------------------------------------------------------

std::string CloudApiErrorRecord::display() const {
  return fmt::format("Cloud {}({}) api error: code: {}, message: {}", api_name, api_user, code,
                     message);
}
// All four fields are quoted here, while display() inserts them as they are.
std::string CloudApiErrorRecord::diagnostic() const {
  return fmt::format("CloudApiError {{ api_name: {}, api_user: {}, code: {}, message: {} }}",
                     debug_quote(api_name), debug_quote(api_user), debug_quote(code),
                     debug_quote(message));
}

// Any kind other than Recoverable is worded as fatal.
std::string DownloadError::display() const {
  return (kind == Kind::Recoverable ? "Recoverable error: " : "Fatal error: ") + text;
}
// The fatal variant is spelled FatalError here, whereas UploadFailure uses Fatal.
std::string DownloadError::diagnostic() const {
  return fmt::format("{}({})", kind == Kind::Recoverable ? "Recoverable" : "FatalError",
                     debug_quote(text));
}

namespace {
// Same pairing of diagnostic name and message prefix as KindInfo, for the kinds of rapid upload
// failure.
struct RapidInfo {
  std::string_view name;
  std::string_view prefix;
};
// Indexed by the kind's value with no offset, unlike kKinds, so the entries must follow the order
// of RapidUploadError::Kind and a new kind needs an entry here.
constexpr std::array<RapidInfo, 7> kRapid{{
    {"HashType", "Hash type error "},
    {"NotSupported", "Not supported error "},
    {"CantRapidUpload", "Can't rapid upload "},
    {"Server", "Server error "},
    {"InvalidFilename", "Invalid file name "},
    {"FileNameExists", "File name exists "},
    {"Fatal", "Fatal error "},
}};
}  // namespace

std::string RapidUploadError::display() const {
  // The prefix already ends in a blank, so a Server failure with text "busy" gives "Server error
  // busy".
  return std::string(kRapid[static_cast<std::size_t>(kind)].prefix) + text;
}
std::string RapidUploadError::diagnostic() const {
  return fmt::format("{}({})", kRapid[static_cast<std::size_t>(kind)].name, debug_quote(text));
}

// Inside an AppError this follows the kind's own prefix: "upload error recoverable error " and
// then the text.
std::string UploadFailure::display() const {
  return (kind == Kind::Recoverable ? "recoverable error " : "fatal error ") + text;
}
std::string UploadFailure::diagnostic() const {
  return fmt::format("{}({})", kind == Kind::Recoverable ? "Recoverable" : "Fatal",
                     debug_quote(text));
}

std::string BaiduError::display() const {
  return fmt::format("(errno: {}, errmsg: {})", errno_value, errmsg);
}
// The number is printed bare and only the message is quoted.
std::string BaiduError::diagnostic() const {
  return fmt::format("BaiduError {{ errno: {}, errmsg: {} }}", errno_value, debug_quote(errmsg));
}

std::string CommonError::display() const {
  return fmt::format("code:{}, message:{}", code, message);
}
// Here the code is a text and is quoted as well.
std::string CommonError::diagnostic() const {
  return fmt::format("CommonError {{ code: {}, message: {} }}", debug_quote(code),
                     debug_quote(message));
}

// Maps a status to its phrase, and gives an empty view for a status without an entry, such as 599,
// so callers have to handle that case.
std::string_view http_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string HttpError::display() const {
  std::string_view phrase = http_reason_phrase(status);
  // An empty phrase is replaced by a placeholder. Status 404 with message "gone" gives "HttpError:
  // status: 404 Not Found, message: gone", while 599 shows <unknown status code> in place of the
  // phrase.
  return fmt::format("HttpError: status: {} {}, message: {}", status,
                     phrase.empty() ? std::string_view("<unknown status code>") : phrase, message);
}
// Leaves out the phrase, since it follows from the status.
std::string HttpError::diagnostic() const {
  return fmt::format("HttpError {{ status: {}, message: {} }}", status, debug_quote(message));
}

std::string IoError::display() const {
  // Code 0 marks an error that has only a text, as made by io_custom, so no system message is
  // looked up.
  if (code == 0) return text;
  std::string base = fmt::format("{} (os error {})", std::strerror(code), code);
  // The context comes first when there is one. On Linux code 2 with context "open" gives "open: No
  // such file or directory (os error 2)".
  return text.empty() ? base : fmt::format("{}: {}", text, base);
}
// Has three shapes: Custom for a text without a code, Os with code and system message, and Os with
// the context added when there is one.
std::string IoError::diagnostic() const {
  if (code == 0) return fmt::format("Custom {{ message: {} }}", debug_quote(text));
  if (text.empty())
    return fmt::format("Os {{ code: {}, message: {} }}", code, debug_quote(std::strerror(code)));
  return fmt::format("Os {{ code: {}, message: {}, context: {} }}", code,
                     debug_quote(std::strerror(code)), debug_quote(text));
}

// ---- AppError ----------------------------------------------------------------------------

AppError::AppError(ErrorKind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
// This and the following constructors derive the kind from the payload's type, so callers cannot
// pair a record with the wrong kind.
AppError::AppError(IoError io) : kind_(ErrorKind::Io), payload_(std::move(io)) {}
AppError::AppError(CloudApiErrorRecord r) : kind_(ErrorKind::CloudApiError), payload_(std::move(r)) {}
AppError::AppError(DownloadError e) : kind_(ErrorKind::Download), payload_(std::move(e)) {}
AppError::AppError(RapidUploadError e) : kind_(ErrorKind::RapidUpload), payload_(std::move(e)) {}
AppError::AppError(UploadFailure e) : kind_(ErrorKind::UploadError), payload_(std::move(e)) {}
AppError::AppError(BaiduError e) : kind_(ErrorKind::BaiduError), payload_(std::move(e)) {}
// The record's type name differs from its kind: a CommonError is reported as AliyunDriveError.
AppError::AppError(CommonError e) : kind_(ErrorKind::AliyunDriveError), payload_(std::move(e)) {}
AppError::AppError(HttpError e) : kind_(ErrorKind::HttpError), payload_(std::move(e)) {}

// Passing 0 as the number has the same effect as io_custom: the context becomes the whole text.
AppError AppError::io(int errno_value, std::string context) {
  return AppError(IoError{errno_value, std::move(context)});
}
AppError AppError::io(const std::error_code& ec, std::string context) {
  // Only values from these two categories are treated as system error numbers that IoError can
  // look up by code. The numbers of other categories have their own meaning and would produce an
  // unrelated system message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return io(ec.value(), std::move(context));
  // The category's message is resolved now, because the code is dropped. Context "read" and
  // message "End of file" give "read: End of file".
  std::string text = context.empty() ? ec.message() : context + ": " + ec.message();
  return io_custom(std::move(text));
}
AppError AppError::io_custom(std::string text) { return AppError(IoError{0, std::move(text)}); }

// Returns plain text or the context of an Io error, and an empty string for the other records,
// whose content is reached through message() or diagnostic(). The reference into the payload is
// valid only while this AppError lives and is not reassigned.
const std::string& AppError::text() const {
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  if (auto* io = std::get_if<IoError>(&payload_)) return io->text;
  return kEmpty;
}

// A result of 0 means that no system code is available, either because the payload is not an
// IoError or because it was built from text alone.
int AppError::os_code() const {
  if (auto* io = std::get_if<IoError>(&payload_)) return io->code;
  return 0;
}

std::string AppError::message() const {
  std::string out(info(kind_).prefix);
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // Plain text has no display(), so the choice is made at compile time for each payload
        // type. A new record type must offer display() and diagnostic() to be usable as a payload.
        if constexpr (std::is_same_v<P, std::string>) {
          out += p;
        } else {
          out += p.display();
        }
      },
      payload_);
  return out;
}

// A NotFound error with text "a" gives NotFound("a"). Records nest their own form, so
// io_custom("x") gives Io(Custom { message: "x" }).
std::string AppError::diagnostic() const {
  std::string out(info(kind_).name);
  out.push_back('(');
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::string>) {
          // Plain text is quoted here because, unlike the records, it has no diagnostic() that
          // would do so.
          out += debug_quote(p);
        } else {
          out += p.diagnostic();
        }
      },
      payload_);
  out.push_back(')');
  return out;
}

}  // namespace qv
