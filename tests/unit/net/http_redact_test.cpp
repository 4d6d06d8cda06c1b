/*
 * Pins down what is masked when URLs, query strings, bodies, headers and key/value pairs are
 * turned into text for showing. The functions under test are called directly on literals, so the
 * cases share no state and may run in any order. Key names decide what is hidden; free text and
 * URLs have rules of their own.
 */
#include "core/redact.h"

#include <gtest/gtest.h>

#include "net/curl_multi.h"

namespace qv {
namespace {

TEST(HttpRedact, SecretKeyNames) {
  for (std::string k : {"password", "Password", "token", "refresh_token", "access_token", "client_secret", "code",
                        "authorization", "Proxy-Authorization", "Cookie", "Set-Cookie", "x-apikey", "api_key",
                        "X-Amz-Signature", "X-Amz-Security-Token", "sessionid", "id_token", "pwd"}) {
    EXPECT_TRUE(is_secret_key(k)) << k;
  }
  // "encode" ends in "code", which is a secret name above, so matching on a bare substring would
  // fail here.
  for (std::string k : {"page", "name", "path", "Content-Type", "Range", "encode", "grant_type", "size"}) {
    EXPECT_FALSE(is_secret_key(k)) << k;
  }
}

TEST(HttpRedact, Urls) {
  // User info, query and fragment go, while the port stays. The last input is no URL, yet it is
  // still cut at the '?'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cdn.example.test/file/a.bin?Expires=1&Signature=abc&Key-Pair-Id=k",
       "https://cdn.example.test/file/a.bin"},
      {"http://user:pw@host.test:8080/p/q?x=1#frag", "http://host.test:8080/p/q"},
      {"https://host.test", "https://host.test"},
      {"not a url?token=1", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_url(in), want) << in;
}

TEST(HttpRedact, QueryStringsFormsAndJson) {
  // The key is compared in decoded form (access%5Ftoken is access_token) but written back as it
  // came. A key without '=' passes through.
  EXPECT_EQ(redact_query_string("a=1&token=xyz&access%5Ftoken=q&b"), "a=1&token=***&access%5Ftoken=***&b");
  EXPECT_EQ(redact_body("grant_type=password&username=u&password=p%21"),
            "grant_type=password&username=u&password=***");
  // A null under a secret key stays null, and keys come out sorted, so "code" moves ahead of
  // "list".
  EXPECT_EQ(*redact_json(R"({"a":1,"access_token":"x","list":[{"refresh_token":"y"}],"code":null})"),
            R"({"a":1,"access_token":"***","code":null,"list":[{"refresh_token":"***"}]})");
  EXPECT_FALSE(redact_json("plain text"));
  // The credential is the second word after "Authorization:", so masking only "Bearer" would leave
  // it showing.
  const std::string text = redact_body("failed: token=abc, Authorization: Bearer eyJhbGci.x.y and size=3");
  EXPECT_EQ(text.find("abc"), std::string::npos) << text;
  EXPECT_EQ(text.find("eyJhbGci"), std::string::npos) << text;
  EXPECT_NE(text.find("size=3"), std::string::npos) << text;
}

TEST(HttpRedact, HeadersAndPairs) {
  HeaderMap h{{"Authorization", "Bearer t"}, {"x-apikey", "K"}, {"Accept", "*/*"},
              {"Location", "https://h.test/p?sig=1"}};
  HeaderMap r = redact_headers(h);
  EXPECT_EQ(r.get("Authorization"), "***");
  EXPECT_EQ(r.get("x-apikey"), "***");
  EXPECT_EQ(r.get("Accept"), "*/*");
  EXPECT_EQ(r.get("Location"), "https://h.test/p");
  EXPECT_EQ(pairs_diagnostic(std::nullopt), "None");
  EXPECT_EQ(pairs_diagnostic(KeyValuePairs{{"q", "a\"b"}, {"secret", "s"}}),
            R"(Some([("q", "a\"b"), ("secret", "***")]))");
}

}  // namespace
}  // namespace qv
