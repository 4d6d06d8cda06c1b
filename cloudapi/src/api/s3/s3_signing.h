// Addressing and signing of the S3 provider: how an entry id becomes a bucket, a key, a URL
// and a host header, the Version 4 and Version 2 signatures and presigned download URLs.
// Everything here is pure computation on a copy of the login and a clock reading, so tests
// compare it with an independent signer for frozen times.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// The account's credentials and addressing, in the saved record's order.
struct S3Login {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  // Empty: bucket-list mode.
  std::string bucket;
  // Scheme, host and optional port of an S3-compatible server; absent: Amazon S3.
  std::optional<std::string> endpoint;
  bool path_style = false;
  // 2 selects Version 2, anything else Version 4.
  std::uint8_t signature_version = 4;
  bool operator==(const S3Login&) const = default;
};

inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Presigned URLs are signed for an hour and trusted a minute less.
inline constexpr std::chrono::seconds kPresignLifetime{3600};
inline constexpr std::chrono::seconds kPresignTrusted{3540};

struct BucketKey {
  std::string bucket;
  std::string key;
  bool operator==(const BucketKey&) const = default;
};

// Lower-case hexadecimal SHA-256 of a request body.
std::string s3_payload_hash(std::string_view body);

// Leading "/" characters dropped; in bucket-list mode the first segment is the bucket.
BucketKey split_bucket_key(const S3Login& login, std::string_view path);
bool is_bucket_list_mode(const S3Login& login);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string s3_encode_value(std::string_view text);
// The same with "/" left literal (URL paths and the canonical URI).
std::string s3_encode_key(std::string_view key);

// The endpoint (or Amazon's regional host) without scheme and trailing "/".
std::string s3_endpoint_host(const S3Login& login);
// "http" for an endpoint given with the plain scheme, else "https".
std::string_view s3_endpoint_scheme(const S3Login& login);
// The user identifier "{access key}@{bucket}_{host}_{region}".
std::string s3_user_identifier(const S3Login& login);

std::string object_url(const S3Login& login, std::string_view path, std::string_view query);
std::string request_host(const S3Login& login, std::string_view bucket);

// The HMAC-SHA256 key chain of Version 4 (raw bytes).
std::string signing_key(std::string_view secret, std::string_view date_stamp, std::string_view region);

using SignedHeaders = std::vector<std::pair<std::string, std::string>>;

std::string sign_v4(const S3Login& login, std::string_view method, std::string_view canonical_uri,
                    std::string_view canonical_query, const SignedHeaders& headers, std::string_view payload_hash,
                    std::string_view date_stamp, std::string_view time_stamp);
// amz_headers: the x-amz- fields (lower-case names) that take part.
std::string sign_v2(const S3Login& login, std::string_view method, std::string_view content_type,
                    std::string_view canonical_resource, std::string_view date, const SignedHeaders& amz_headers);

// What one request needs signed. The query is the canonical one: parameters sorted by name,
// values already percent-encoded, "uploads=" for a parameter without a value.
struct S3SignInput {
  std::string method;
  std::string path;
  std::string query;
  std::string payload_hash{kEmptyPayloadHash};
  std::optional<std::pair<std::string, std::string>> extra_header;
  // Sent unsigned under Version 4; Version 2 puts it into the string to sign, as servers
  // compute it from the header they receive.
  std::string content_type;
};

inline S3SignInput s3_input(std::string method, std::string path, std::string query,
                           std::string payload_hash = std::string(kEmptyPayloadHash)) {
  S3SignInput input;
  input.method = std::move(method);
  input.path = std::move(path);
  input.query = std::move(query);
  input.payload_hash = std::move(payload_hash);
  return input;
}

// The header fields the request carries: host, the date fields, the extra header and
// authorization.
SignedHeaders sign_request(const S3Login& login, const S3SignInput& input, std::chrono::system_clock::time_point now);

// The signed header map of ListBuckets (GET / on the service host).
SignedHeaders sign_list_buckets(const S3Login& login, std::chrono::system_clock::time_point now);
std::string list_buckets_url(const S3Login& login);

// A GET URL of the object at `path` valid for kPresignLifetime from `now`.
std::string s3_presign_url(const S3Login& login, std::string_view path, std::chrono::system_clock::time_point now);

}  // namespace qv
