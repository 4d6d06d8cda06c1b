/*
 * Builds the URLs, hosts and Authorization values for S3 requests from a login, a path and a time,
 * without sending anything. A path is first split into bucket and key; the URL, the signed path
 * and the signed host are then derived from that same split, so a change to one must be carried to
 * the others. The login's signature version picks the scheme: 2 signs a short text with HMAC-SHA1,
 * any other value takes the version 4 route through a canonical request and a derived HMAC-SHA256
 * key. Presigned URLs put the signature in the query instead of a header. Nothing here keeps
 * state, and the time comes from the caller.
 */
#include "api/s3/s3_signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "crypt/base64.h"

namespace qv {

namespace {

constexpr std::string_view kAmazonGlobalHost = "s3.amazonaws.com";

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The search resumes where the text was cut, so pieces that only join up across the cut from its
// left are not found. `what` must not be empty, or the loop would never end.
std::string remove_all(std::string text, std::string_view what) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) text.erase(pos, what.size());
  return text;
}

std::string without_scheme(std::string_view endpoint) {
  // The trimmed view points into a temporary string, which lives until the end of this statement;
  // the copy into a std::string has to happen here. A port in the endpoint stays part of the host.
  return std::string(strip_trailing_slashes(remove_all(remove_all(std::string(endpoint), "https://"), "http://")));
}

std::string amazon_region_host(std::string_view region) { return fmt::format("s3.{}.amazonaws.com", region); }

// High half of the byte first, so 0x1F gives "1f". The digits are lower case because version 4
// hashes and signatures are compared as lower-case text.
std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xF];
  }
  return out;
}

// Returns the raw MAC bytes, not text: 20 for SHA-1 and 32 for SHA-256. Callers turn them into hex
// or base64, or feed them back in as the next key, so the result may hold zero bytes and needs its
// explicit length.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest, sizeof digest);
}

std::tm utc(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's struct, where gmtime would share one static buffer between
  // threads. Both signature versions state their times in UTC.
  gmtime_r(&secs, &tm);
  return tm;
}

// The day alone goes into the credential scope and the signing key, the full time into the request
// date and the text to sign.
struct Stamps {
  std::string date;
  std::string time;
};

// Both stamps come from one broken-down time, so they can't disagree on the day around midnight.
// tm_year counts from 1900 and tm_mon from 0, hence the additions.
Stamps v4_stamps(std::chrono::system_clock::time_point now) {
  const std::tm tm = utc(now);
  return {fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
          fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec)};
}

// English names whatever the locale.
std::string v2_date(std::chrono::system_clock::time_point now) {
  static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = utc(now);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Must equal the path part of object_url. For bucket "b" and key "x y" it gives "/b/x%20y" in path
// style and "/x%20y" otherwise, where the bucket is in the host name.
std::string canonical_uri(const S3Login& login, const BucketKey& bk) {
  const std::string key = s3_encode_key(bk.key);
  return login.path_style ? fmt::format("/{}/{}", bk.bucket, key) : fmt::format("/{}", key);
}

// Version 2 signs the sub-resources of the query (the multipart ones here) with the resource,
// and the path as it is sent: a server computes the string from the request it receives.
constexpr std::string_view kV2SubResources[] = {"acl", "cors", "delete", "lifecycle", "location", "logging",
                                                "notification", "partNumber", "policy", "requestPayment",
                                                "tagging", "torrent", "uploadId", "uploads", "versionId",
                                                "versioning", "versions", "website"};

// The bucket is part of the resource even when the URL carries it in the host name.
std::string v2_canonical_resource(const BucketKey& bk, std::string_view query) {
  std::string out = fmt::format("/{}/{}", bk.bucket, s3_encode_key(bk.key));
  std::vector<std::string> kept;
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    const std::string_view name = param.substr(0, param.find('='));
    // Names are compared whole: "partNumber=2&uploadId=u" is kept entirely, while
    // "list-type=2&prefix=a" leaves no query at all. A parameter without "=", such as "uploads",
    // counts as a name by itself.
    if (std::find(std::begin(kV2SubResources), std::end(kV2SubResources), name) != std::end(kV2SubResources)) {
      kept.emplace_back(param);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // Version 2 expects the sub-resources in sorted order, whatever order the query has them in.
  std::sort(kept.begin(), kept.end());
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i == 0 ? "?" : "&") + kept[i];
  return out;
}

}  // namespace

std::string s3_payload_hash(std::string_view body) { return sha256_hex(body); }

bool is_bucket_list_mode(const S3Login& login) { return login.bucket.empty(); }

// With a bucket in the login the whole path is the key. In bucket-list mode the first part names
// the bucket: "photos/a/b.txt" gives "photos" and "a/b.txt", and "photos" alone gives an empty
// key.
BucketKey split_bucket_key(const S3Login& login, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!is_bucket_list_mode(login)) return {login.bucket, std::string(path)};
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), ""};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string s3_encode_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Bytes above 0x7F would be negative in a signed char and print wrongly. As unsigned, each
    // byte of a UTF-8 character gets its own escape, and a space becomes "%20", not "+".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

// Encodes everything, then turns "%2F" back into "/". A key that literally contains "%2F" is not
// confused with a slash, since its percent sign has already become "%25", giving "%252F".
std::string s3_encode_key(std::string_view key) {
  std::string out = s3_encode_value(key);
  std::string key_path;
  key_path.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out.compare(i, 3, "%2F") == 0) {
      key_path += '/';
      i += 2;
    } else {
      key_path += out[i];
    }
  }
  return key_path;
}

// Without an endpoint the host is Amazon's regional one, so the region must match the bucket's.
std::string s3_endpoint_host(const S3Login& login) {
  return login.endpoint ? without_scheme(*login.endpoint) : amazon_region_host(login.region);
}

std::string_view s3_endpoint_scheme(const S3Login& login) {
  // An endpoint written without a scheme is treated as https.
  if (login.endpoint && login.endpoint->size() > 6 && login.endpoint->starts_with("http://")) return "http";
  return "https";
}

// Without an endpoint this uses the global Amazon host, not the regional one requests go to; the
// region is a separate last part. The secret key stays out of the text, and in bucket-list mode
// the part between "@" and "_" is empty.
std::string s3_user_identifier(const S3Login& login) {
  const std::string host = login.endpoint ? without_scheme(*login.endpoint) : std::string(kAmazonGlobalHost);
  return fmt::format("{}@{}_{}_{}", login.access_key_id, login.bucket, host, login.region);
}

std::string object_url(const S3Login& login, std::string_view path, std::string_view query) {
  const BucketKey bk = split_bucket_key(login, path);
  const std::string key = s3_encode_key(bk.key);
  std::string url;
  if (!login.endpoint) {
    const std::string host = amazon_region_host(login.region);
    url = login.path_style ? fmt::format("https://{}/{}/{}", host, bk.bucket, key)
                           : fmt::format("https://{}.{}/{}", bk.bucket, host, key);
  } else if (login.path_style) {
    // Path style keeps the endpoint's own text, scheme included, and drops just the trailing
    // slashes so that the joined path has no double one.
    url = fmt::format("{}/{}/{}", strip_trailing_slashes(*login.endpoint), bk.bucket, key);
  } else {
    url = fmt::format("{}://{}.{}/{}", s3_endpoint_scheme(login), bk.bucket, s3_endpoint_host(login), key);
  }
  if (!query.empty()) url = fmt::format("{}?{}", url, query);
  return url;
}

// The host is signed, so this must name the same host as object_url does for the same bucket.
std::string request_host(const S3Login& login, std::string_view bucket) {
  const std::string host = s3_endpoint_host(login);
  return login.path_style ? host : fmt::format("{}.{}", bucket, host);
}

// Each step keys the next with its raw output, in the order day, region, service, terminator. That
// is the order of the scope string in sign_v4 and s3_presign_url, and the two must stay in step.
std::string signing_key(std::string_view secret, std::string_view date_stamp, std::string_view region) {
  std::string key = hmac(EVP_sha256(), fmt::format("AWS4{}", secret), date_stamp);
  key = hmac(EVP_sha256(), key, region);
  key = hmac(EVP_sha256(), key, "s3");
  return hmac(EVP_sha256(), key, "aws4_request");
}

// Every header passed in is signed, so each must be sent with the same value. Names are not
// lower-cased here and the query is used as it stands, so names must arrive in lower case and the
// query already encoded and sorted by parameter name.
std::string sign_v4(const S3Login& login, std::string_view method, std::string_view canonical_uri_text,
                    std::string_view canonical_query, const SignedHeaders& headers, std::string_view payload_hash,
                    std::string_view date_stamp, std::string_view time_stamp) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
  };
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& [name, value] : headers) sorted.emplace_back(trim(name), trim(value));
  // The order of canonical_headers and signed_names must agree, so both are built in one pass over
  // the sorted list.
  std::sort(sorted.begin(), sorted.end());
  std::string canonical_headers;
  std::string signed_names;
  for (const auto& [name, value] : sorted) {
    canonical_headers += fmt::format("{}:{}\n", name, value);
    if (!signed_names.empty()) signed_names += ';';
    signed_names += name;
  }
  // Each canonical header ends in its own newline; the one in the format after them makes the
  // blank line that version 4 requires before the signed names.
  const std::string canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, canonical_uri_text,
                                                    canonical_query, canonical_headers, signed_names, payload_hash);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", date_stamp, login.region);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", time_stamp, scope, sha256_hex(canonical_request));
  const std::string mac = hmac(EVP_sha256(), signing_key(login.secret_access_key, date_stamp, login.region), to_sign);
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", login.access_key_id, scope,
                     signed_names,
                     hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()));
}

std::string sign_v2(const S3Login& login, std::string_view method, std::string_view content_type,
                    std::string_view canonical_resource, std::string_view date, const SignedHeaders& amz_headers) {
  SignedHeaders sorted = amz_headers;
  std::sort(sorted.begin(), sorted.end());
  std::string amz;
  for (const auto& [name, value] : sorted) amz += fmt::format("{}:{}\n", name, value);
  // The empty second line is the place of Content-MD5, which is not used. The x-amz lines bring
  // their own newlines, so the resource follows them directly, with or without such headers.
  const std::string to_sign = fmt::format("{}\n\n{}\n{}\n{}{}", method, content_type, date, amz, canonical_resource);
  return fmt::format("AWS {}:{}", login.access_key_id, base64_encode(hmac(EVP_sha1(), login.secret_access_key, to_sign)));
}

// Returns the headers to send, authorization last because it covers the others. Under version 2
// the content type is signed but not returned, so the request must be sent with exactly
// input.content_type.
SignedHeaders sign_request(const S3Login& login, const S3SignInput& input, std::chrono::system_clock::time_point now) {
  const BucketKey bk = split_bucket_key(login, input.path);
  const std::string host = request_host(login, bk.bucket);
  SignedHeaders headers;
  if (login.signature_version == 2) {
    const std::string date = v2_date(now);
    headers = {{"host", host}, {"date", date}};
    SignedHeaders amz;
    if (input.extra_header) {
      headers.push_back(*input.extra_header);
      std::string lower = input.extra_header->first;
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      // Version 2 signs x-amz- headers under lower-case names, while the header itself is sent as
      // given. Another kind of extra header is sent unsigned.
      if (lower.starts_with("x-amz-")) amz.emplace_back(lower, input.extra_header->second);
    }
    headers.emplace_back("authorization", sign_v2(login, input.method, input.content_type,
                                                  v2_canonical_resource(bk, input.query), date, amz));
    return headers;
  }
  const Stamps stamps = v4_stamps(now);
  headers = {{"host", host}, {"x-amz-date", stamps.time}, {"x-amz-content-sha256", input.payload_hash}};
  // Added before signing, since version 4 signs the complete list built so far.
  if (input.extra_header) headers.push_back(*input.extra_header);
  headers.emplace_back("authorization", sign_v4(login, input.method, canonical_uri(login, bk), input.query, headers,
                                                input.payload_hash, stamps.date, stamps.time));
  return headers;
}

// The service root, with no bucket in the host even when path style is off. sign_list_buckets
// signs this same host, the path "/" and no query.
std::string list_buckets_url(const S3Login& login) {
  return fmt::format("{}://{}/", s3_endpoint_scheme(login), s3_endpoint_host(login));
}

SignedHeaders sign_list_buckets(const S3Login& login, std::chrono::system_clock::time_point now) {
  const std::string host = s3_endpoint_host(login);
  if (login.signature_version == 2) {
    const std::string date = v2_date(now);
    return {{"host", host}, {"date", date}, {"authorization", sign_v2(login, "GET", "", "/", date, {})}};
  }
  const Stamps stamps = v4_stamps(now);
  SignedHeaders headers{{"host", host}, {"x-amz-date", stamps.time}, {"x-amz-content-sha256", std::string(kEmptyPayloadHash)}};
  headers.emplace_back("authorization",
                       sign_v4(login, "GET", "/", "", headers, kEmptyPayloadHash, stamps.date, stamps.time));
  return headers;
}

std::string s3_presign_url(const S3Login& login, std::string_view path, std::chrono::system_clock::time_point now) {
  const BucketKey bk = split_bucket_key(login, path);
  const std::string url = object_url(login, path, "");
  if (login.signature_version == 2) {
    // Version 2 takes an absolute expiry in Unix seconds, and it fills the date's place in the
    // signed text. With a clock at 1000 and a lifetime of 60 it is 1060, where version 4 sends 60
    // beside its start time.
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() + kPresignLifetime).count();
    const std::string to_sign = fmt::format("GET\n\n\n{}\n{}", expires, v2_canonical_resource(bk, ""));
    const std::string signature = base64_encode(hmac(EVP_sha1(), login.secret_access_key, to_sign));
    // Base64 can contain "+", "/" and "=", which would be misread in a query unless escaped.
    return fmt::format("{}?AWSAccessKeyId={}&Expires={}&Signature={}", url, s3_encode_value(login.access_key_id),
                       expires, s3_encode_value(signature));
  }
  const Stamps stamps = v4_stamps(now);
  const std::string host = request_host(login, bk.bucket);
  const std::string credential =
      fmt::format("{}/{}/{}/s3/aws4_request", login.access_key_id, stamps.date, login.region);
  // The parameters stand in name order, as the canonical request needs, and the same text goes
  // into the URL. The slashes of the credential are escaped here but stay plain in the scope
  // below.
  const std::string query =
      fmt::format("X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential={}&X-Amz-Date={}&X-Amz-Expires={}&X-Amz-SignedHeaders=host",
                  s3_encode_value(credential), stamps.time, kPresignLifetime.count());
  // Only the host is signed and the payload is declared unsigned, so a plain GET can use the URL
  // without further S3 headers. The signature is appended afterwards, as it can't cover itself.
  const std::string canonical_request =
      fmt::format("GET\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", canonical_uri(login, bk), query, host);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", stamps.date, login.region);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamps.time, scope, sha256_hex(canonical_request));
  const std::string mac = hmac(EVP_sha256(), signing_key(login.secret_access_key, stamps.date, login.region), to_sign);
  return fmt::format("{}?{}&X-Amz-Signature={}", url, query,
                     hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()));
}

}  // namespace qv
