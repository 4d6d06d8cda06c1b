/*
 * Converts between this program's forms and those of the other instance: paths, entry ids, account
 * names, gRPC statuses, file times, download addresses and offline task numbers. The functions
 * keep no state and can be called in any order. Path handling rests on a few local helpers that
 * accept both slash kinds and compare whole components. The token enters account names and ids
 * only as a shortened hash, and the same tag serves both.
 */
#include "api/quorvalent/quorvalent_rules.h"

#include <array>
#include <limits>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

namespace qv {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing. The results are
// views into `path` and must not outlive its text.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    while (pos < path.size() && is_separator(path[pos])) ++pos;
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end > pos) out.push_back(path.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// The rest of `path` after the whole components of `root`; none when root is no prefix.
std::optional<std::string_view> strip_root(std::string_view root, std::string_view path) {
  const auto want = components(root);
  std::size_t pos = 0;
  // Comparing whole components keeps root "/a/b" from matching "/a/bc", while "/a/b/c" leaves
  // "/c". A path that ends early yields an empty part here and fails the comparison. A root of "/"
  // has no components and strips nothing.
  for (std::string_view comp : want) {
    while (pos < path.size() && is_separator(path[pos])) ++pos;
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (path.substr(pos, end - pos) != comp) return std::nullopt;
    pos = end;
  }
  return path.substr(pos);
}

std::string with_leading_slash(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.empty() || text.front() != '/') text.insert(text.begin(), '/');
  return text;
}

// The search resumes behind the inserted text, so a replacement that contains `from` cannot loop.
// `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// The position is the gRPC status code, so the order must not change.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "Ok",         "Cancelled",         "Unknown",          "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",       "OutOfRange",
    "Unimplemented", "Internal",        "Unavailable",      "DataLoss",        "Unauthenticated"};

// Reached only for codes that status_to_app_error leaves unmapped: 0, 2 and those above 16.
std::string_view code_description(std::uint32_t code) {
  switch (code) {
    case 0: return "The operation completed successfully";
    case 2: return "Unknown error";
    default: return "Unknown error";
  }
}

}  // namespace

std::string token_tag(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  std::string hex;
  // Eight of the 32 digest bytes become 16 hex digits. Changing the length or the hash would
  // change both the account user and the prefix of every entry id.
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string sanitize_name_part(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': c = '-'; break;
      default: break;
    }
  }
  return out;
}

// Host nas with port 8443 and path /grpc/ under https gives "tag@nas-8443--grpc": one dash joins
// the path, the other was its leading slash.
std::string remote_account_user(std::string_view grpc_url, std::string_view token) {
  const std::string tag = sanitize_name_part(token_tag(token));
  auto url = boost::urls::parse_uri_reference(grpc_url);
  if (!url) return tag + "@" + sanitize_name_part(grpc_url);
  std::string host = url->has_authority() ? std::string(url->encoded_host()) : std::string();
  std::string port;
  if (url->has_port()) {
    const std::uint16_t number = url->port_number();
    const auto scheme = url->scheme_id();
    // A port that is the scheme's default is left out, so naming 443 with https or omitting it
    // gives the same user.
    const bool standard = (scheme == boost::urls::scheme::http && number == 80) ||
                          (scheme == boost::urls::scheme::https && number == 443);
    if (!standard) port = fmt::format("-{}", number);
  }
  std::string path(url->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (char& c : path) {
    if (c == '/') c = '-';
  }
  return fmt::format("{}@{}{}{}{}", tag, sanitize_name_part(host), port, path.empty() ? "" : "-",
                     path.empty() ? std::string() : sanitize_name_part(path));
}

// The address goes in exactly as written, so even an added trailing slash produces different ids.
std::string remote_entry_id_prefix(std::string_view grpc_url, std::string_view token) {
  return fmt::format("{}{}:", grpc_url, token_tag(token));
}

// With root "/cloud/box", "/cloud/box/docs/a.txt" becomes "/docs/a.txt" and the root itself
// becomes "/". A path outside the root is kept whole, with its slashes normalised.
std::string to_remote_path(const std::optional<std::string>& root_path, std::string_view full_path) {
  std::string_view rest = full_path;
  if (root_path) {
    if (auto stripped = strip_root(*root_path, full_path)) {
      rest = *stripped;
      while (rest.size() > 1 && is_separator(rest[0]) && is_separator(rest[1])) rest.remove_prefix(1);
    }
  }
  return with_leading_slash(std::string(rest));
}

std::string remote_id_to_path(std::string_view prefix, std::string_view id) {
  // The remainder is returned untouched. An id without this prefix is taken to be a path itself
  // and gets forward slashes and a leading one.
  if (id.starts_with(prefix)) return std::string(id.substr(prefix.size()));
  return with_leading_slash(std::string(id));
}

std::string remote_child_path(std::string_view parent, std::string_view name) {
  std::string out(parent);
  // Keeps the root from doubling the slash: "/" and "a" give "/a", as does an empty parent.
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string status_code_name(std::uint32_t code) {
  if (code < kCodeNames.size()) return std::string(kCodeNames[code]);
  return fmt::format("Code({})", code);
}

AppError status_to_app_error(const RemoteStatus& status) {
  // Mapped codes carry the server's message alone. Some share a kind, such as 7 and 16 or 9 and
  // 13, so callers cannot tell those apart by kind.
  const auto kind = [&]() -> std::optional<ErrorKind> {
    switch (status.code) {
      case 1: return ErrorKind::Interrupted;
      case 3: return ErrorKind::InvalidInput;
      case 4: return ErrorKind::TimedOut;
      case 5: return ErrorKind::NotFound;
      case 6: return ErrorKind::AlreadyExists;
      case 7: return ErrorKind::PermissionDenied;
      case 8: return ErrorKind::InsufficientStorage;
      case 9: return ErrorKind::GeneralFailure;
      case 10: return ErrorKind::ConnectionAborted;
      case 11: return ErrorKind::TooLarge;
      case 12: return ErrorKind::Unsupported;
      case 13: return ErrorKind::GeneralFailure;
      case 14: return ErrorKind::NotConnected;
      case 15: return ErrorKind::InvalidData;
      case 16: return ErrorKind::PermissionDenied;
      default: return std::nullopt;
    }
  }();
  if (kind) return AppError(*kind, status.message);
  return AppError(ErrorKind::Other, fmt::format("gRPC error ({}): {}", code_description(status.code), status.message));
}

std::string format_status_details(const RemoteStatus& status) {
  std::string out = fmt::format("code={}, message={}", status_code_name(status.code), status.message);
  if (status.source) out += fmt::format(", source={}", *status.source);
  return out;
}

FileTime remote_file_time(std::optional<std::int64_t> seconds) {
  if (!seconds) return file_time_now();
  // Zero and negative seconds both become the Unix epoch, which also makes the unsigned cast below
  // valid.
  if (*seconds <= 0) return FileTime{kUnixEpochIntervals};
  constexpr std::uint64_t kPerSecond = 10'000'000;
  // The largest count of seconds that still fits after scaling and adding the epoch; clamping to
  // it prevents a wrap to a small, wrong time.
  const auto limit = (std::numeric_limits<std::uint64_t>::max() - kUnixEpochIntervals) / kPerSecond;
  const auto s = std::min<std::uint64_t>(static_cast<std::uint64_t>(*seconds), limit);
  return FileTime{kUnixEpochIntervals + s * kPerSecond};
}

Result<std::string> remote_download_url(std::string_view grpc_url, std::string_view download_url_path) {
  auto url = boost::urls::parse_uri_reference(grpc_url);
  if (!url) return fail(ErrorKind::InvalidUrl, "Invalid gRPC URL: " + url.error().message());
  std::string scheme = url->has_scheme() ? std::string(url->scheme()) : std::string("http");
  if (scheme != "http" && scheme != "https")
    return fail(ErrorKind::InvalidUrl, fmt::format("download address scheme {} is neither http nor https", debug_quote(scheme)));
  // The encoded host keeps the brackets of an IPv6 literal, so a port can be appended directly.
  std::string host = url->has_authority() && !url->encoded_host().empty() ? std::string(url->encoded_host())
                                                                          : std::string("localhost");
  std::string authority = url->has_port() ? fmt::format("{}:{}", host, url->port()) : host;
  std::string path(download_url_path);
  replace_all(path, "{SCHEME}", scheme);
  // {HOST} receives the port as well. The path is then joined without a separator, so it must
  // bring its own leading slash.
  replace_all(path, "{HOST}", authority);
  return scheme + "://" + authority + path;
}

std::optional<std::chrono::system_clock::time_point> remote_url_expiry(std::chrono::system_clock::time_point now,
                                                                       std::optional<std::uint64_t> expires_in) {
  if (!expires_in) return std::nullopt;
  using Rep = std::chrono::system_clock::duration::rep;
  // Whole seconds left before the clock type's maximum. A longer lifetime would overflow the
  // addition, so it is reported like a missing one: 3600 gives now plus an hour, a huge value
  // gives none.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::time_point::max() - now).count();
  if (*expires_in > static_cast<std::uint64_t>(room)) return std::nullopt;
  return now + std::chrono::seconds(static_cast<Rep>(*expires_in));
}

// Wire values 0 to 2 move up by one, 3 becomes 0, and anything else becomes 4.
std::int32_t offline_state_from_wire(std::int32_t wire) {
  switch (wire) {
    case 3: return 0;
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    default: return 4;
  }
}

// Swaps 0 and 1 and passes other values through. This is not the inverse of
// offline_state_from_wire, which turns wire 1 into 2; filters and states are numbered separately.
std::int32_t offline_filter_to_wire(std::int32_t filter) {
  switch (filter) {
    case 0: return 1;
    case 1: return 0;
    default: return filter;
  }
}

}  // namespace qv
