// The S3 reply readers as one table of bodies and what they read, and the complete body.
#include <gtest/gtest.h>

#include "api/s3/s3_xml.h"

namespace qv::test {
namespace {

using namespace std::chrono;

// Feeds hand-written S3 XML bodies to the reply readers and compares the results, then checks the
// body that completes a multipart upload in the other direction. The two string builders wrap a
// varying inner part, so a table row states just what differs, and comparing a whole S3ListPage
// also catches a field that should have stayed empty. The readers of ETags, sizes, bucket names,
// upload ids and error bodies are checked on literal strings, with no server involved.
constexpr std::string_view kNs = R"(<?xml version="1.0" encoding="UTF-8"?>)";

std::string listing(std::string_view inner) {
  return fmt::format("{}<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">{}</ListBucketResult>",
                     kNs, inner);
}

// The arguments go in as they are, so a caller passes text already escaped for XML. The fixed date
// has to agree with may1 in the listing table.
std::string object(std::string_view key, std::string_view etag, std::string_view size) {
  return fmt::format("<Contents><Key>{}</Key><LastModified>2024-05-01T10:00:00.000Z</LastModified>"
                     "<ETag>{}</ETag><Size>{}</Size></Contents>",
                     key, etag, size);
}

TEST(S3Xml, ListObjectsReadings) {
  const auto may1 = sys_days{2024y / May / 1} + 10h;
  struct Case {
    std::string name;
    std::string body;
    S3ListPage page;
  };
  const std::string md5 = "0cc175b9c0f1b6a831c399e269772661";
  // Sizes are read leniently: "+7" gives 7, while "-5" and 18446744073709551616, one more than
  // UINT64_MAX, give 0 instead of failing the page. A missing ETag or an unreadable date becomes
  // nullopt, but a missing key becomes an empty string and its object is still listed.
  const std::vector<Case> cases{
      {"prefixes and a file",
       listing("<Name>b</Name><Prefix>photos/</Prefix><KeyCount>2</KeyCount><IsTruncated>false</IsTruncated>" +
               object("photos/a.jpg", "&quot;" + md5 + "&quot;", "12") +
               "<CommonPrefixes><Prefix>photos/2024/</Prefix></CommonPrefixes>"),
       {{{"photos/a.jpg", "\"" + md5 + "\"", 12, may1}}, {"photos/2024/"}, false, std::nullopt}},
      {"truncation with a token",
       listing("<IsTruncated>true</IsTruncated><NextContinuationToken>1/a+b=</NextContinuationToken>" +
               object("k", "\"x\"", "1")),
       {{{"k", "\"x\"", 1, may1}}, {}, true, "1/a+b="}},
      {"escaped keys and prefixes",
       listing(object("a&amp;b c+d.txt", "&#34;e&#x22;", "3") +
               "<CommonPrefixes><Prefix>x&lt;y&gt;/</Prefix></CommonPrefixes>"),
       {{{"a&b c+d.txt", "\"e\"", 3, may1}}, {"x<y>/"}, false, std::nullopt}},
      {"multipart ETag", listing(object("m", "\"" + md5 + "-3\"", "+7")),
       {{{"m", "\"" + md5 + "-3\"", 7, may1}}, {}, false, std::nullopt}},
      {"negative size", listing(object("n", "e", "-5")), {{{"n", "e", 0, may1}}, {}, false, std::nullopt}},
      {"size beyond 64 bits", listing(object("n", "e", "18446744073709551616")),
       {{{"n", "e", 0, may1}}, {}, false, std::nullopt}},
      {"largest size", listing(object("n", "e", "18446744073709551615")),
       {{{"n", "e", UINT64_MAX, may1}}, {}, false, std::nullopt}},
      {"missing tags", listing("<Contents></Contents><CommonPrefixes></CommonPrefixes>"),
       {{{"", std::nullopt, 0, std::nullopt}}, {}, false, std::nullopt}},
      {"unreadable date", listing("<Contents><Key>k</Key><LastModified>yesterday</LastModified></Contents>"),
       {{{"k", std::nullopt, 0, std::nullopt}}, {}, false, std::nullopt}},
      {"no namespace", "<ListBucketResult><Contents><Key>k</Key><Size>2</Size></Contents></ListBucketResult>",
       {{{"k", std::nullopt, 2, std::nullopt}}, {}, false, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto page = parse_list_objects(c.body);
    ASSERT_TRUE(page) << c.name << ": " << page.error().message();
    EXPECT_EQ(*page, c.page) << c.name;
  }
  // A body cut off before its closing tags has to be an error, or a partial listing would pass for
  // a complete one.
  EXPECT_FALSE(parse_list_objects("<ListBucketResult><Contents>"));
}

TEST(S3Xml, EtagsSizesBucketsAndUploadIds) {
  EXPECT_EQ(etag_md5("\"0cc175b9c0f1b6a831c399e269772661\""), "0cc175b9c0f1b6a831c399e269772661");
  // A part count after the dash marks a multipart ETag, which is not the MD5 of the content, so no
  // hash may come from it.
  EXPECT_EQ(etag_md5("\"0cc175b9c0f1b6a831c399e26977266-3\""), std::nullopt);
  // Entities are not decoded here; the listing reader has already turned &quot; into a quote.
  EXPECT_EQ(etag_md5("&quot;0cc175b9c0f1b6a831c399e269772661&quot;"), std::nullopt);
  EXPECT_EQ(parse_s3_size(""), 0u);
  EXPECT_EQ(parse_s3_size("+"), 0u);
  // One bad character voids the whole number: the result is 0, not the leading 12.
  EXPECT_EQ(parse_s3_size("12a"), 0u);

  auto buckets = parse_list_buckets(
      std::string(kNs) +
      "<ListAllMyBucketsResult><Owner><ID>1</ID></Owner><Buckets><Bucket><Name>a&amp;b</Name></Bucket>"
      "<Bucket><Name></Name></Bucket><Bucket><CreationDate>x</CreationDate></Bucket><Bucket><Name>z</Name></Bucket>"
      "</Buckets></ListAllMyBucketsResult>");
  ASSERT_TRUE(buckets);
  // Of four buckets, the one with an empty name and the one with no name are dropped, and a&amp;b
  // comes back decoded.
  EXPECT_EQ(*buckets, (std::vector<std::string>{"a&b", "z"}));

  auto id = parse_upload_id("<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key>"
                            "<UploadId>VXBsb2&amp;FkIElE</UploadId></InitiateMultipartUploadResult>");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "VXBsb2&FkIElE");
  auto none = parse_upload_id("<InitiateMultipartUploadResult></InitiateMultipartUploadResult>");
  // A reply without an id is an error, so an upload cannot go on with an empty one.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "s3 error No UploadId in response");
}

TEST(S3Xml, ErrorBodiesLoseTheSignaturesTheyEcho) {
  // Only the contents of the two signature elements are masked; the word Signature inside the Code
  // text stays, so the error can still be recognised.
  EXPECT_EQ(redact_s3_error_body("<Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>abc=</SignatureProvided>"
                                 "<StringToSign>GET</StringToSign><Signature>x</Signature></Error>"),
            "<Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>***</SignatureProvided>"
            "<StringToSign>GET</StringToSign><Signature>***</Signature></Error>");
  EXPECT_EQ(redact_s3_error_body("<Signature>cut"), "<Signature>cut");
}

TEST(S3Xml, CompleteBodyIsByteExact) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::string>> parts;
    std::string body;
  };
  // Parts appear in the order given, with their ETags' own quotes kept. In text, &, < and > are
  // escaped but the quote is not, so W/"a&b<c>" becomes W/"a&amp;b&lt;c&gt;".
  const std::vector<Case> cases{
      {{}, "<CompleteMultipartUpload></CompleteMultipartUpload>"},
      {{{1, "\"E1\""}, {2, "\"E2\""}},
       "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"E1\"</ETag></Part>"
       "<Part><PartNumber>2</PartNumber><ETag>\"E2\"</ETag></Part></CompleteMultipartUpload>"},
      {{{10, "W/\"a&b<c>\""}},
       "<CompleteMultipartUpload><Part><PartNumber>10</PartNumber><ETag>W/\"a&amp;b&lt;c&gt;\"</ETag></Part>"
       "</CompleteMultipartUpload>"},
  };
  for (const auto& c : cases) EXPECT_EQ(complete_multipart_body(c.parts), c.body);
}

}  // namespace
}  // namespace qv::test
