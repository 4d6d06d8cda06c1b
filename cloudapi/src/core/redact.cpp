/*
 * Masks secrets in text bound for the log, with is_secret_key as the one test of names that the
 * query, JSON, pair and free-text routines share. redact_body tries JSON first, then a form, then
 * free text. These routines keep the names and replace the values, so a log line still shows which
 * fields were present, while redact_url drops the query and fragment altogether.
 */
#include "core/redact.h"

#include <array>
#include <regex>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/text.h"

namespace qv {

namespace {

// Folds spellings to one form before the table lookups, so the tables must hold lower-case words
// without separators: "X-Amz-Date" becomes "xamzdate".
std::string normalise_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '-' || c == '_' || c == '.' || c == ' ') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

// Compared with the whole name, because these short words also occur inside ordinary ones: "pin"
// sits in "shipping" and "code" in "encoder".
constexpr std::array<std::string_view, 22> EXACT_SECRET_KEYS = {
    "password", "passwd",  "pwd",    "pass",      "code",        "authcode",     "sign",   "sig",
    "session",  "sessionid", "sid",  "ticket",    "key",         "privatekey",   "otp",    "pin",
    "captcha",  "xamzdate", "auth",  "verifier",  "codeverifier", "assertion"};

// Found anywhere in the name, so "refresh_token" is caught through "token", and "max_tokens" is
// masked as well.
constexpr std::array<std::string_view, 10> SECRET_KEY_PARTS = {
    "token", "secret", "password", "passwd", "signature", "apikey", "cookie", "authorization",
    "credential", "accesskey"};

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void redact_json_value(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // The whole value goes, even an object or array, so nothing below a secret name is visited.
      // A null stays null.
      if (is_secret_key(it.key()) && !it.value().is_null()) {
        it.value() = std::string(REDACTED);
      } else {
        redact_json_value(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) redact_json_value(v);
  } else if (j.is_string()) {
    // A string value that holds a JSON document or a URL of its own.
    const std::string& s = j.get_ref<const std::string&>();
    if (s.find("://") != std::string::npos && s.find('?') != std::string::npos) {
      j = redact_url(s);
    }
  }
}

bool looks_like_form(std::string_view text) {
  if (text.empty() || text.find('=') == std::string_view::npos) return false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '"' || c == '{') return false;
  }
  return true;
}

}  // namespace

bool is_secret_key(std::string_view key) {
  std::string k = normalise_key(key);
  if (k.empty()) return false;
  for (auto exact : EXACT_SECRET_KEYS) {
    if (k == exact) return true;
  }
  for (auto part : SECRET_KEY_PARTS) {
    if (k.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string redact_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (parsed && parsed->has_authority()) {
    const boost::urls::url_view& u = *parsed;
    std::string out;
    out += u.scheme();
    out += "://";
    out += u.encoded_host_and_port();
    out += u.encoded_path();
    return out;
  }
  std::string_view rest = url;
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  // user information before the host
  std::string out(rest);
  auto scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    auto host_start = scheme_end + 3;
    auto slash = out.find('/', host_start);
    auto at = out.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos && at >= host_start) out.erase(host_start, at + 1 - host_start);
  }
  return out;
}

std::string redact_query_string(std::string_view query) {
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  // The test is <= so that an empty last part is still handled and a trailing '&' survives: "a=1&"
  // comes back unchanged.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(pos, amp - pos);
    if (!first) out.push_back('&');
    first = false;
    std::size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    // Decoding serves the test only; the key is written out as it came, so "%74oken=x" gives
    // "%74oken=***".
    if (eq != std::string_view::npos && is_secret_key(percent_decode(key))) {
      out.append(key);
      out.push_back('=');
      out.append(REDACTED);
    } else {
      out.append(part);
    }
    pos = amp + 1;
  }
  return out;
}

std::optional<std::string> redact_json(std::string_view text) {
  // With exceptions switched off, a parse failure yields a discarded value. On success dump writes
  // the text anew, so spacing is lost and object keys come out sorted.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  redact_json_value(j);
  return j.dump();
}

std::string redact_body(std::string_view text) {
  if (auto json = redact_json(text)) return *json;
  if (looks_like_form(text)) return redact_query_string(text);
  // Free text: Bearer and Basic credentials, then `key=value`, `key: value` and
  // `"key":"value"` pairs with secret keys.
  static const std::regex scheme_re(R"re(\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=\-]+)re", std::regex::icase);
  // This must run before the pair pass, whose values stop at white space: alone, that pass would
  // mask the word Bearer and leave the token. Together they turn "Authorization: Bearer abc" into
  // "Authorization: *** ***".
  const std::string input = std::regex_replace(std::string(text), scheme_re, "$1 ***");
  static const std::regex pair_re(R"re(("?)([A-Za-z0-9_.\-]+)("?\s*[:=]\s*"?)([^"&\s,;}<]+))re");
  std::string out;
  std::size_t last = 0;
  std::size_t from = 0;
  std::smatch m;
  while (from < input.size() &&
         std::regex_search(input.begin() + static_cast<std::ptrdiff_t>(from), input.end(), m, pair_re)) {
    const std::size_t key_pos = from + static_cast<std::size_t>(m.position(2));
    // In "url: token=abc" the first match takes "token=abc" as the value of url; searching on from
    // just after url finds token itself. A key has at least one character, so each round moves
    // forward.
    if (!is_secret_key(m[2].str())) {
      // The value may itself start the next pair.
      from = key_pos + static_cast<std::size_t>(m.length(2));
      continue;
    }
    const std::size_t value_pos = from + static_cast<std::size_t>(m.position(4));
    out.append(input, last, value_pos - last);
    out.append(REDACTED);
    last = value_pos + static_cast<std::size_t>(m.length(4));
    from = last;
  }
  out.append(input, last, std::string::npos);
  return out;
}

KeyValuePairs redact_pairs(const KeyValuePairs& pairs) {
  KeyValuePairs out;
  out.reserve(pairs.size());
  for (const auto& [k, v] : pairs) out.emplace_back(k, is_secret_key(k) ? std::string(REDACTED) : v);
  return out;
}

std::string pairs_diagnostic(const std::optional<KeyValuePairs>& pairs) {
  if (!pairs) return "None";
  std::string out = "Some([";
  bool first = true;
  for (const auto& [k, v] : redact_pairs(*pairs)) {
    if (!first) out += ", ";
    first = false;
    out += "(";
    out += debug_quote(k);
    out += ", ";
    out += debug_quote(v);
    out += ")";
  }
  out += "])";
  return out;
}

}  // namespace qv
