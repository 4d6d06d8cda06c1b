#include "server/web_helpers.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/globalvars.h"
#include "core/logging.h"
#include "server/cert_generator.h"
#include "server/log_download.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono;

TEST(WebHelpers, SplitHostPort) {
  struct Case {
    std::string text, host;
    std::uint16_t port;
  } cases[] = {
      {"192.168.1.5:50123", "192.168.1.5", 50123}, {"[::1]:8080", "::1", 8080},
      {"example", "example", 0},                   {"host:99999", "host", 0},
      {"::1", ":", 1},                             {"host:", "host", 0},
      {"host:+80", "host", 80},                    {"[[x]]:1", "x", 1},
      {"host:+", "host", 0},                       {"host:8a", "host", 0},
      {"host:65535", "host", 65535},               {"host:65536", "host", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_host_port(c.text), (HostPort{c.host, c.port})) << c.text;
  }
}

TEST(WebHelpers, ForwardedHeadersAreBelievedOnlyFromLoopbackPeers) {
  struct Case {
    http::Headers headers;
    std::string peer;
    HostPort expected;
  } cases[] = {
      {{{"x-real-ip", "203.0.113.9"}, {"x-forwarded-for", "198.51.100.1"}}, "127.0.0.1:4000", {"203.0.113.9", 0}},
      {{{"x-real-ip", "   "}, {"x-forwarded-for", "198.51.100.1, 10.0.0.2"}}, "[::1]:4000", {"198.51.100.1", 0}},
      {{{"x-forwarded-for", ", 10.0.0.2"}}, "[2001:db8::1]:51000", {"2001:db8::1", 51000}},
      {{{"x-forwarded-for", ", 10.0.0.2"}}, "127.0.0.1:51000", {"127.0.0.1", 51000}},
      {{{"x-real-ip", "caf\xc3\xa9"}, {"x-forwarded-for", "198.51.100.7"}}, "127.0.0.1:1", {"198.51.100.7", 0}},
      {{{"x-real-ip", "\t203.0.113.9 "}}, "[::ffff:127.0.0.1]:9", {"203.0.113.9", 0}},
      // A remote client cannot choose the address the logs show.
      {{{"x-real-ip", "203.0.113.9"}, {"x-forwarded-for", "198.51.100.1"}}, "192.0.2.50:7000", {"192.0.2.50", 7000}},
      {{{"x-forwarded-for", "10.0.0.1"}}, "[2001:db8::2]:80", {"2001:db8::2", 80}},
      {{}, "192.0.2.1:5", {"192.0.2.1", 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_address(c.headers, c.peer), c.expected) << c.peer;
  }
  EXPECT_TRUE(is_loopback_peer("127.8.9.1:3"));
  EXPECT_FALSE(is_loopback_peer("128.0.0.1:3"));
  EXPECT_FALSE(is_loopback_peer("[::2]:3"));
}

TEST(WebHelpers, MediaNamesEncodingAndPathEquality) {
  for (const char* yes : {"Movies/Film.MKV", "track.FLAC", "/a/b.m2ts", "x.mpeg", "a\\b\\c.Mp4"}) {
    EXPECT_TRUE(is_media_path(yes)) << yes;
  }
  for (const char* no : {"notes.txt", "README", ".mp4", "dir.mp4/", "a.mp4.part"}) {
    EXPECT_FALSE(is_media_path(no)) << no;
  }
  EXPECT_EQ(percent_encode_name("a b.mp4"), "a%20b.mp4");
  EXPECT_EQ(percent_encode_name("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode_name("\xc3\xa9/"), "%C3%A9%2F");
  EXPECT_TRUE(path_components_equal("/a//b/./c/", "\\a\\b\\c"));
  EXPECT_FALSE(path_components_equal("/a/b", "/a/B"));
  EXPECT_FALSE(path_components_equal("/a/b", "/a/b/c"));
  EXPECT_EQ(stream_content_type(std::nullopt), "application/octet-stream");
  EXPECT_EQ(stream_content_type("video/mp4"), "video/mp4");
}

TEST(WebHelpers, StackProbeFindsLoopback) {
  const StackAvailability s = probe_network_stacks();
  EXPECT_TRUE(s.ipv4);  // the test machine always has IPv4 loopback
}

struct Cert {
  X509* x = nullptr;
  explicit Cert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ~Cert() { X509_free(x); }
  std::string name_entry(X509_NAME* name, int nid) const {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
    return buf;
  }
  std::string not_after() const {
    std::tm tm{};
    ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }
};

TEST(CertGenerator, SubjectNamesAndValidity) {
  // 29 February 2028 10:11:12 UTC.
  const auto leap = sys_days{2028y / 2 / 29} + 10h + 11min + 12s;
  Result<CertificatePem> pem = make_self_signed_cert(std::nullopt, leap);
  ASSERT_TRUE(pem);
  Cert c(pem->certificate);
  ASSERT_NE(c.x, nullptr);
  EXPECT_EQ(c.name_entry(X509_get_subject_name(c.x), NID_commonName), "Quorvalent Server");
  EXPECT_EQ(c.name_entry(X509_get_subject_name(c.x), NID_organizationName), "Quorvalent");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c.x), X509_get_issuer_name(c.x)), 0);
  EXPECT_EQ(c.not_after(), "2029-02-28 10:11:12");
  EXPECT_EQ(X509_check_host(c.x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(c.x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(c.x, "::1", 0), 1);
  EXPECT_NE(X509_check_host(c.x, "example.com", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(c.x, "192.0.2.1", 0), 1);
  EXPECT_EQ(X509_check_ca(c.x), 0);
  EXPECT_TRUE(X509_get_extended_key_usage(c.x) & XKU_SSL_SERVER);
  EXPECT_EQ(EVP_PKEY_get_id(X509_get0_pubkey(c.x)), EVP_PKEY_EC);
  EXPECT_TRUE(pem->private_key.starts_with("-----BEGIN PRIVATE KEY-----"));

  Result<CertificatePem> named = make_self_signed_cert(std::string("My Box"), leap);
  ASSERT_TRUE(named);
  Cert n(named->certificate);
  EXPECT_EQ(n.name_entry(X509_get_subject_name(n.x), NID_commonName), "My Box");
}

TEST(CertGenerator, WritesPrivateKeyFilesAndReplacesOldOnes) {
  test::TempDir tmp;
  const fs::path cert = tmp.path() / "data" / "certs" / "server.crt";
  const fs::path key = tmp.path() / "data" / "certs" / "server.key";
  fs::create_directories(key.parent_path());
  std::ofstream(key) << "old";
  ::chmod(key.c_str(), 0644);
  Result<void> r = test::run_sync(generate_self_signed_cert(cert.string(), key.string(), std::nullopt));
  ASSERT_TRUE(r) << r.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = test::file_content(key);
  EXPECT_TRUE(text.starts_with("-----BEGIN PRIVATE KEY-----"));
  // Only the two files are left: no temporary file beside them.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(key.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

class LogDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = data_dir_string();
    set_data_dir((tmp.path() / "data").string());
    fs::create_directories(tmp.path() / "data" / "log" / "sub.log");
    std::ofstream(tmp.path() / "data" / "log" / "app.log") << "line one\nline two\n";
    std::ofstream(tmp.path() / "data" / "log" / "b.log") << "b";
    std::ofstream(tmp.path() / "data" / "outside.log") << "outside";
    fs::create_symlink(tmp.path() / "data" / "outside.log", tmp.path() / "data" / "log" / "link.log");
    tokens = LOG_FILE_TOKENS().tokens_for({"app.log", "b.log", "sub.log", "link.log", "gone.log", "../outside.log"});
  }
  void TearDown() override { set_data_dir(saved); }

  std::pair<int, std::string> get(std::string name, std::string query, http::Headers headers = {}) {
    http::Request req;
    req.method = "GET";
    req.path = "/log/" + name;
    req.query = std::move(query);
    req.headers = std::move(headers);
    req.params = {{"log_file_name", name}};
    http::Response r = test::run_sync(handle_log_download(req));
    std::string body;
    if (r.body) {
      body = test::run_sync([b = r.body]() -> asio::awaitable<std::string> {
        std::string out;
        while (true) {
          http::BodyChunk c = co_await b->next();
          if (!c || !*c) break;
          out += **c;
        }
        co_return out;
      }());
    }
    return {r.status, body};
  }

  test::TempDir tmp;
  std::string saved;
  std::vector<std::string> tokens;
};

TEST_F(LogDownload, TokenDecidesAndOnlyPlainLogFilesAreServed) {
  const std::string& app = tokens[0];
  std::string upper = app;
  for (char& c : upper) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
  using Answer = std::pair<int, std::string>;
  EXPECT_EQ(get("app.log", "sig=" + app), (Answer{200, "line one\nline two\n"}));
  EXPECT_EQ(get("app.log", "sig=" + app, {{"range", "bytes=0-9"}}), (Answer{200, "line one\nline two\n"}));
  EXPECT_EQ(get("app.log", "sig=wrong&sig=" + app), (Answer{200, "line one\nline two\n"}));
  EXPECT_EQ(get("app.log", "sig=" + upper), (Answer{403, "Invalid signature"}));
  EXPECT_EQ(get("app.log", "sig=" + tokens[1]), (Answer{403, "Invalid signature"}));
  EXPECT_EQ(get("app.log", ""), (Answer{403, "Invalid signature"}));
  EXPECT_EQ(get("app.log", "Sig=" + app), (Answer{403, "Invalid signature"}));
  EXPECT_EQ(get("never.log", "sig=" + app), (Answer{403, "Invalid signature"}));
  EXPECT_EQ(get("sub.log", "sig=" + tokens[2]), (Answer{404, ""}));
  EXPECT_EQ(get("link.log", "sig=" + tokens[3]), (Answer{404, ""}));
  EXPECT_EQ(get("gone.log", "sig=" + tokens[4]), (Answer{404, ""}));
  EXPECT_EQ(get("../outside.log", "sig=" + tokens[5]), (Answer{404, ""}));
  EXPECT_EQ(get("app.log", "sig=%zz").first, 400);
}

}  // namespace
}  // namespace qv
