// Secret redaction for log lines: credentials in URLs, query strings, form and JSON bodies and
// key-value pairs are replaced by a fixed mask before anything is written. HTTP header maps are
// redacted next to their type (net/curl_multi.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

inline constexpr std::string_view REDACTED = "***";

using KeyValuePairs = std::vector<std::pair<std::string, std::string>>;

// True for names whose values are secrets: password, token, refresh_token, access_token,
// client_secret, code, authorization, cookie, api keys, signatures and the like (compared
// without regard to case, '-' and '_').
bool is_secret_key(std::string_view key);

// A URL as it may be logged: scheme, host (with port) and path only; no user information,
// query or fragment. A text that is not a URL keeps everything before the first '?' or '#'.
std::string redact_url(std::string_view url);

// "a=1&token=x" -> "a=1&token=***" (keys compared after percent-decoding).
std::string redact_query_string(std::string_view query);

// A JSON text with the values of secret keys masked at every depth; nullopt when the text is
// not JSON.
std::optional<std::string> redact_json(std::string_view text);

// A body of unknown kind: JSON when it parses, else a form when it looks like one; otherwise
// secret "key=value" and "key: value" pairs inside it are masked.
std::string redact_body(std::string_view text);

KeyValuePairs redact_pairs(const KeyValuePairs& pairs);

// The diagnostic form of an optional key-value set with secrets masked:
// None, or Some([("k", "v"), ...]).
std::string pairs_diagnostic(const std::optional<KeyValuePairs>& pairs);

}  // namespace qv
