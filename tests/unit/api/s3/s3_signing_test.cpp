// S3 addressing and signing: URLs and host headers of the addressing styles, the published
// AWS Signature Version 4 examples for S3, and one table of requests whose authorization
// headers and presigned URLs botocore's own signers compute at the same frozen time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "api/s3/s3_signing.h"
#include "support/prerequisite.h"

namespace qv::test {
namespace {

using namespace std::chrono;

sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

S3Login login_with(std::string bucket, std::optional<std::string> endpoint, bool path_style, std::uint8_t version = 4) {
  return S3Login{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "eu-west-1", std::move(bucket),
                 std::move(endpoint), path_style, version};
}

TEST(S3Addressing, UrlsAndHostsOfBothStyles) {
  struct Case {
    S3Login login;
    std::string path;
    std::string url;
    std::string host;
  };
  const std::vector<Case> cases{
      {login_with("b", "https://h:9000/", false), "a b/c+d.txt", "https://b.h:9000/a%20b/c%2Bd.txt", "b.h:9000"},
      {login_with("b", "https://h:9000/", true), "a b/c+d.txt", "https://h:9000/b/a%20b/c%2Bd.txt", "h:9000"},
      {login_with("b", "http://127.0.0.1:9000", false), "x", "http://b.127.0.0.1:9000/x", "b.127.0.0.1:9000"},
      {login_with("b", "h:9000", false), "x", "https://b.h:9000/x", "b.h:9000"},
      {login_with("b", "h:9000", true), "x", "h:9000/b/x", "h:9000"},
      {login_with("b", std::nullopt, false), "dir/é.txt", "https://b.s3.eu-west-1.amazonaws.com/dir/%C3%A9.txt",
       "b.s3.eu-west-1.amazonaws.com"},
      {login_with("b", std::nullopt, true), "", "https://s3.eu-west-1.amazonaws.com/b/", "s3.eu-west-1.amazonaws.com"},
      {login_with("", "http://127.0.0.1:1", true), "/mybucket/dir/x", "http://127.0.0.1:1/mybucket/dir/x", "127.0.0.1:1"},
      {login_with("", "http://127.0.0.1:1", true), "mybucket", "http://127.0.0.1:1/mybucket/", "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(object_url(c.login, c.path, ""), c.url);
    EXPECT_EQ(request_host(c.login, split_bucket_key(c.login, c.path).bucket), c.host);
  }
  EXPECT_EQ(split_bucket_key(login_with("", std::nullopt, true), "/mybucket/dir/x"), (BucketKey{"mybucket", "dir/x"}));
  EXPECT_EQ(split_bucket_key(login_with("", std::nullopt, true), "mybucket"), (BucketKey{"mybucket", ""}));
  EXPECT_EQ(s3_encode_value("b/dir/a b.txt"), "b%2Fdir%2Fa%20b.txt");
  EXPECT_EQ(s3_user_identifier(login_with("bk", "https://h:9000//", true)), "AKIDEXAMPLE@bk_h:9000_eu-west-1");
  EXPECT_EQ(s3_user_identifier(login_with("bk", std::nullopt, true)), "AKIDEXAMPLE@bk_s3.amazonaws.com_eu-west-1");
}

// The examples of Amazon's "Signature Version 4: authenticating requests (AWS S3)" page.
TEST(S3Signing, PublishedVersion4Examples) {
  const S3Login aws{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "examplebucket",
                    std::nullopt, false, 4};
  const std::string scope = "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, ";
  EXPECT_EQ(sign_v4(aws, "GET", "/test.txt", "",
                    {{"host", "examplebucket.s3.amazonaws.com"},
                     {"range", "bytes=0-9"},
                     {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
                     {"x-amz-date", "20130524T000000Z"}},
                    kEmptyPayloadHash, "20130524", "20130524T000000Z"),
            scope + "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
                    "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  const std::string put_hash = s3_payload_hash("Welcome to Amazon S3.");
  EXPECT_EQ(put_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(sign_v4(aws, "PUT", "/test%24file.text", "",
                    {{"date", "Fri, 24 May 2013 00:00:00 GMT"},
                     {"host", "examplebucket.s3.amazonaws.com"},
                     {"x-amz-content-sha256", put_hash},
                     {"x-amz-date", "20130524T000000Z"},
                     {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                    put_hash, "20130524", "20130524T000000Z"),
            scope + "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
                    "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
  EXPECT_EQ(sign_v4(aws, "GET", "/", "max-keys=2&prefix=J",
                    {{"host", "examplebucket.s3.amazonaws.com"},
                     {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
                     {"x-amz-date", "20130524T000000Z"}},
                    kEmptyPayloadHash, "20130524", "20130524T000000Z"),
            scope + "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
                    "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(S3Signing, SignedHeaderSetsAndPresignedForm) {
  const auto t = at(2026, 12, 19, 5, 30, 0);
  const S3Login l = login_with("b", "http://127.0.0.1:9000", true);
  const auto listing = sign_request(l, s3_input("GET", "", "delimiter=%2F&list-type=2&prefix="), t);
  std::vector<std::string> names;
  for (const auto& [name, value] : listing) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "x-amz-date", "x-amz-content-sha256", "authorization"}));
  EXPECT_NE(listing.back().second.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"), std::string::npos);

  S3SignInput copy = s3_input("PUT", "to", "");
  copy.extra_header = {"x-amz-copy-source", "b%2Ffrom"};
  copy.content_type = "application/xml";
  const auto copied = sign_request(l, copy, t);
  EXPECT_NE(copied.back().second.find("SignedHeaders=host;x-amz-content-sha256;x-amz-copy-source;x-amz-date,"),
            std::string::npos);

  const std::string url = s3_presign_url(l, "x y", t);
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:9000/b/x%20y?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
                              "AKIDEXAMPLE%2F20261219%2Feu-west-1%2Fs3%2Faws4_request&X-Amz-Date=20261219T053000Z&"
                              "X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature="))
      << url;

  const auto v2 = sign_request(login_with("b", "http://127.0.0.1:9000", true, 2), s3_input("GET", "k", ""), t);
  EXPECT_EQ(v2.at(1), (std::pair<std::string, std::string>{"date", "Sat, 19 Dec 2026 05:30:00 GMT"}));
}

// ---- the oracle --------------------------------------------------------------------------

struct OracleCase {
  std::string name;
  S3Login login;
  S3SignInput input;
  std::string body;
};

std::vector<OracleCase> oracle_cases() {
  std::vector<OracleCase> cases;
  const std::string weird = "dir/a b+c/ü ñ.txt";
  for (std::uint8_t version : {std::uint8_t{4}, std::uint8_t{2}}) {
    for (bool path_style : {true, false}) {
      const S3Login l = login_with("bucket", "http://127.0.0.1:9000", path_style, version);
      const std::string tag = fmt::format("v{}_{}_", version, path_style ? "path" : "virtual");
      cases.push_back({tag + "listing", l, s3_input("GET", "", "delimiter=%2F&list-type=2&prefix=dir%2Fa%20b%2B"), ""});
      cases.push_back({tag + "put", l, s3_input("PUT", weird, "", s3_payload_hash("hello")), "hello"});
      S3SignInput copy = s3_input("PUT", weird, "");
      copy.extra_header = {"x-amz-copy-source", s3_encode_value("bucket/src key+1.txt")};
      cases.push_back({tag + "copy", l, copy, ""});
      cases.push_back({tag + "delete", l, s3_input("DELETE", weird, ""), ""});
      cases.push_back({tag + "initiate", l, s3_input("POST", weird, version == 2 ? "uploads" : "uploads="), ""});
      cases.push_back({tag + "part", l,
                       s3_input("PUT", weird, "partNumber=2&uploadId=abc-123_XYZ", s3_payload_hash("part")), "part"});
      const std::string complete = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag>"
                                   "</Part></CompleteMultipartUpload>";
      S3SignInput done = s3_input("POST", weird, "uploadId=abc-123_XYZ", s3_payload_hash(complete));
      done.content_type = "application/xml";
      cases.push_back({tag + "complete", l, done, complete});
      cases.push_back({tag + "abort", l, s3_input("DELETE", weird, "uploadId=abc-123_XYZ"), ""});
    }
  }
  return cases;
}

std::string hex_of(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

nlohmann::json base_case(const S3Login& l, std::string url, sys_seconds t) {
  nlohmann::json j;
  j["version"] = l.signature_version == 2 ? 2 : 4;
  j["url"] = std::move(url);
  j["region"] = l.region;
  j["access_key"] = l.access_key_id;
  j["secret_key"] = l.secret_access_key;
  j["time"] = "20261219T053000Z";
  j["date"] = "Sat, 19 Dec 2026 05:30:00 GMT";
  (void)t;
  return j;
}

TEST(S3Signing, MatchesBotocoreForEveryRequestKind) {
  if (std::system("/usr/bin/python3 -c 'import botocore' >/dev/null 2>&1") != 0) {
    QV_MISSING_PREREQUISITE("python3-botocore is not installed");
  }
  const auto t = at(2026, 12, 19, 5, 30, 0);
  const auto cases = oracle_cases();
  nlohmann::json table;
  table["requests"] = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    const SignedHeaders headers = sign_request(c.login, c.input, t);
    nlohmann::json j = base_case(c.login, object_url(c.login, c.input.path, c.input.query), t);
    j["method"] = c.input.method;
    j["body_hex"] = hex_of(c.body);
    nlohmann::json sent = nlohmann::json::object();
    for (const auto& [name, value] : headers) {
      if (name != "authorization") sent[name] = value;
      else ours.push_back(value);
    }
    // Version 4 leaves the content type unsigned; Version 2 has a line for it.
    if (c.login.signature_version == 2 && (!c.input.content_type.empty() || c.input.method == "POST")) {
      sent["content-type"] = c.input.content_type;
    }
    j["headers"] = sent;
    if (!c.login.path_style) {
      const BucketKey bk = split_bucket_key(c.login, c.input.path);
      j["auth_path"] = fmt::format("/{}/{}", bk.bucket, s3_encode_key(bk.key));
    }
    table["requests"].push_back(j);
  }
  std::vector<std::string> presigned;
  std::vector<bool> presigned_v2;
  table["presign"] = nlohmann::json::array();
  for (const auto& c : cases) {
    if (!c.name.ends_with("_put")) continue;
    presigned.push_back(s3_presign_url(c.login, c.input.path, t));
    presigned_v2.push_back(c.login.signature_version == 2);
    nlohmann::json j = base_case(c.login, object_url(c.login, c.input.path, ""), t);
    j["expires"] = duration_cast<seconds>(t.time_since_epoch()).count() + 3600;
    if (!c.login.path_style) {
      const BucketKey bk = split_bucket_key(c.login, c.input.path);
      j["auth_path"] = fmt::format("/{}/{}", bk.bucket, s3_encode_key(bk.key));
    }
    table["presign"].push_back(j);
  }

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("qv-s3-oracle-{}", ::getpid());
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "in.json") << table.dump(); }
  const std::string command = fmt::format("/usr/bin/python3 {}/s3/botocore_oracle.py {} {}", QV_TEST_FIXTURES,
                                          (dir / "in.json").string(), (dir / "out.json").string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  nlohmann::json expected;
  std::ifstream(dir / "out.json") >> expected;
  std::filesystem::remove_all(dir);

  ASSERT_EQ(expected["requests"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ours[i], expected["requests"][i].get<std::string>()) << cases[i].name;
  }
  ASSERT_EQ(expected["presign"].size(), presigned.size());
  for (std::size_t i = 0; i < presigned.size(); ++i) {
    const std::string oracle = expected["presign"][i].get<std::string>();
    if (!presigned_v2[i]) {
      EXPECT_EQ(presigned[i], oracle);
    } else {
      // Version 2: botocore orders the three parameters its own way; the signature must agree.
      const auto sig = [](const std::string& url) {
        const auto at = url.find("Signature=");
        const auto end = url.find('&', at);
        return url.substr(at, end == std::string::npos ? std::string::npos : end - at);
      };
      EXPECT_EQ(sig(presigned[i]), sig(oracle)) << presigned[i] << "\n" << oracle;
    }
  }
}

}  // namespace
}  // namespace qv::test
