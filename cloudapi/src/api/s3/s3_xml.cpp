/*
 * Turns S3 reply bodies into plain structs and strings, and builds the body that completes a
 * multipart upload. Each reader parses into a document local to the call, stops with the parse
 * error if that fails, and copies out what it needs before the document goes away. Elements are
 * matched by local name, and unknown ones are skipped.
 */
#include "api/s3/s3_xml.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include "config/record_codec.h"
#include "core/redact.h"

namespace qv {

namespace {

// "s3:Key" gives "Key"; a name without a colon is returned whole. The view points into the node's
// own name.
std::string_view local_name(const char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The first child of that local name (servers may or may not qualify the S3 namespace).
pugi::xml_node child(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node n : parent.children()) {
    if (n.type() == pugi::node_element && local_name(n.name()) == name) return n;
  }
  // An empty node has no children, so a caller can iterate over the result without testing it.
  return {};
}

// Tells a missing element (nullopt) from one that is present but empty ("").
std::optional<std::string> child_text(pugi::xml_node parent, std::string_view name) {
  pugi::xml_node n = child(parent, name);
  if (!n) return std::nullopt;
  return std::string(n.child_value());
}

// The returned node is only a handle into doc, so the caller owns doc and must keep it alive while
// using the node.
Result<pugi::xml_node> load(pugi::xml_document& doc, std::string_view body) {
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!parsed) return fail(ErrorKind::S3Error, fmt::format("reply is not XML: {}", parsed.description()));
  return doc.document_element();
}

// Quotes stay as they are, since element text allows them. Each input character is handled once,
// so the "&" of an entity just written is not escaped again.
void escape_text(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

}  // namespace

std::uint64_t parse_s3_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps: after 1844674407370955161 a final 5 gives
    // the 64-bit maximum, while a final 6 returns 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> etag_md5(std::string_view etag) {
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  // The ETag of a multipart upload ends in "-" and the part count and is no MD5 of the content.
  if (etag.size() != 32 || etag.find('-') != std::string_view::npos) return std::nullopt;
  return std::string(etag);
}

Result<S3ListPage> parse_list_objects(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body);
  if (!root) return fail(root.error());
  S3ListPage page;
  for (pugi::xml_node n : root->children()) {
    if (n.type() != pugi::node_element) continue;
    const std::string_view name = local_name(n.name());
    if (name == "Contents") {
      S3Object object;
      object.key = child_text(n, "Key").value_or("");
      object.etag = child_text(n, "ETag");
      object.size = parse_s3_size(child_text(n, "Size").value_or(""));
      if (auto when = child_text(n, "LastModified")) {
        if (auto t = parse_rfc3339(*when)) object.last_modified = *t;
      }
      page.objects.push_back(std::move(object));
    } else if (name == "CommonPrefixes") {
      if (auto prefix = child_text(n, "Prefix")) page.prefixes.push_back(std::move(*prefix));
    } else if (name == "IsTruncated") {
      page.truncated = std::string_view(n.child_value()) == "true";
    } else if (name == "NextContinuationToken") {
      // An empty token counts as none.
      if (std::string_view token = n.child_value(); !token.empty()) page.next_token = std::string(token);
    }
  }
  return page;
}

Result<std::vector<std::string>> parse_list_buckets(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body);
  if (!root) return fail(root.error());
  std::vector<std::string> names;
  for (pugi::xml_node bucket : child(*root, "Buckets").children()) {
    if (bucket.type() != pugi::node_element || local_name(bucket.name()) != "Bucket") continue;
    if (auto name = child_text(bucket, "Name"); name && !name->empty()) names.push_back(std::move(*name));
  }
  return names;
}

Result<std::string> parse_upload_id(std::string_view body) {
  pugi::xml_document doc;
  auto root = load(doc, body);
  if (!root) return fail(root.error());
  auto id = child_text(*root, "UploadId");
  if (!id || id->empty()) return fail(ErrorKind::S3Error, "No UploadId in response");
  return std::move(*id);
}

std::string redact_s3_error_body(std::string body) {
  for (std::string_view tag : {"SignatureProvided", "Signature"}) {
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    // The tag is matched with its closing bracket, so the search for Signature does not hit
    // SignatureProvided. Going on from pos + 1 keeps the tag just masked from being found again.
    for (auto pos = body.find(open); pos != std::string::npos; pos = body.find(open, pos + 1)) {
      const auto start = pos + open.size();
      const auto end = body.find(close, start);
      if (end == std::string::npos) break;
      body.replace(start, end - start, REDACTED);
    }
  }
  return body;
}

std::string complete_multipart_body(const std::vector<std::pair<std::uint32_t, std::string>>& parts) {
  std::string out = "<CompleteMultipartUpload>";
  // Parts are written in the order given; S3 wants them ascending by number, so the caller must
  // pass them sorted.
  for (const auto& [number, etag] : parts) {
    out += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>", number);
    escape_text(out, etag);
    out += "</ETag></Part>";
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

}  // namespace qv
