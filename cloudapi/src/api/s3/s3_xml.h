// Readers of the S3 reply bodies the provider uses and the one body it writes. Replies are
// read with an XML parser, so keys, prefixes, ETags and upload ids arrive with their
// character references decoded ("a&amp;b.txt" is the key "a&b.txt").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv {

struct S3Object {
  std::string key;
  std::optional<std::string> etag;
  std::uint64_t size = 0;
  // Absent when missing or unreadable.
  std::optional<std::chrono::system_clock::time_point> last_modified;
  bool operator==(const S3Object&) const = default;
};

// One ListObjectsV2 page.
struct S3ListPage {
  std::vector<S3Object> objects;
  std::vector<std::string> prefixes;
  bool truncated = false;
  // The token of the next page; a truncated page without one cannot be continued.
  std::optional<std::string> next_token;
  bool operator==(const S3ListPage&) const = default;
};

// A body that is no XML fails with S3Error.
Result<S3ListPage> parse_list_objects(std::string_view body);
// The non-empty bucket names in reply order.
Result<std::vector<std::string>> parse_list_buckets(std::string_view body);
// The UploadId of an InitiateMultipartUpload reply; S3Error "No UploadId in response" without it.
Result<std::string> parse_upload_id(std::string_view body);

// Decimal digits with an optional "+"; anything else, or beyond 64 bits, is 0.
std::uint64_t parse_s3_size(std::string_view text);

// The MD5 an ETag stands for: 32 characters once the quotes are off, and no "-".
std::optional<std::string> etag_md5(std::string_view etag);

// An error body with the signature it echoes (SignatureProvided, Signature) masked: it goes
// into error texts and logs.
std::string redact_s3_error_body(std::string body);

// The CompleteMultipartUpload body, ETags escaped as XML text needs.
std::string complete_multipart_body(const std::vector<std::pair<std::uint32_t, std::string>>& parts);

}  // namespace qv
