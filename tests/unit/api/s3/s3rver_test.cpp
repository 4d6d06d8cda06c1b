// The S3 provider against a loopback s3rver: listings longer than one page, keys that need
// XML escapes and URL encoding, the single and multipart upload paths with their part sizes,
// Version 2 signatures (which s3rver checks), and error texts that carry no secret.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/s3/apis3.h"
#include "entry/entry.h"
#include "net/http_client.h"
#include "support/loopback_peer.h"
#include "support/prerequisite.h"
#include "support/s3rver.h"
#include "support/test_support.h"
#include "support/upload_source.h"

namespace qv::test {
namespace {

// Runs the S3 provider against a real server process and judges it by the server's own store and
// log, not just by what the provider answers. The fixture starts a new s3rver for each of its
// tests; a test seeds objects behind the provider's back, acts through an S3API on the same
// bucket, and compares what is left. Uploads take their content from a registered source provider,
// which can be told to fail at a chosen byte. The last test does without the fixture and sets up
// its own TLS server.
class S3rverPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = S3rver::missing()) QV_MISSING_PREREQUISITE(*why);
    server_ = std::make_unique<S3rver>();
    ASSERT_TRUE(server_->ready()) << server_->log();
  }

  // Each call makes a separate provider for the same server, so one test can compare signature
  // versions, or a right and a wrong secret, on the same objects.
  std::shared_ptr<S3API> api(std::uint8_t version = 4, std::string secret = S3rver::kSecretKey,
                             std::string bucket = "test-bucket") {
    return S3API::create(S3Login{S3rver::kAccessKey, std::move(secret), "us-east-1", std::move(bucket),
                                 server_->endpoint(), true, version},
                         default_downloader_config(), true);
  }
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole id is the name: "a/b"
  // is named "b", "big" stays "big", and the empty id, the bucket's root, gets an empty name.
  EntryHandle folder(const S3API& s3, std::string id) {
    std::string name = id.substr(id.rfind('/') + 1);
    return entry_new(new_entry(std::move(id), std::move(name), FileType::Directory, 0), s3);
  }
  // Sends the bare URL with a plain client, so the signature in its query has to be enough. The
  // answer reads like "200 a"; a transport failure gives words in place of a status and cannot be
  // taken for one.
  std::string fetch(const std::string& url) {
    auto client = build_http_client();
    HttpRequest request;
    request.url = url;
    auto response = run_sync(client->send(std::move(request)));
    if (!response) return "transport failure: " + response.error().message();
    auto body = run_sync(response->read_body());
    return fmt::format("{} {}", response->status(), body ? *body : std::string("unreadable"));
  }

  std::unique_ptr<S3rver> server_;
};

TEST_F(S3rverPeer, FolderOperationsSeeEveryPageOfALongListing) {
  // s3rver answers at most 1000 keys a page.
  for (int i = 0; i < 1001; ++i) server_->seed(fmt::format("big/k{:04}", i), "x");
  server_->seed("big/sub/y", "y");
  // Shares the letters "big" but not the prefix "big/", so a listing or deletion that forgets the
  // slash would catch it.
  server_->seed("bigger", "not in the folder");
  auto s3 = api();
  auto listed = run_sync(s3->get_subfiles(folder(*s3, "big"), false));
  ASSERT_TRUE(listed) << listed.error().message() << server_->log();
  // The 1001 files and the folder "sub". The folder comes first although its key sorts after
  // "big/k1000", and that last file is past the first page of 1000.
  ASSERT_EQ(listed->size(), 1002u);
  EXPECT_EQ(entry_name(*listed->front()), "sub");
  EXPECT_EQ(entry_id(*listed->back()), "big/k1000");

  // Without a delimiter nothing is folded into folders: the count is 1002 again, this time because
  // "big/sub/y" is listed as an object itself.
  auto flat = run_sync(s3->list_objects("big/", std::nullopt));
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->objects.size(), 1002u);

  // Stopping after one page of keys would leave objects behind, which the look into the store
  // below would show.
  auto deleted = run_sync(s3->delete_file(folder(*s3, "big"), false));
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(server_->objects(), (std::map<std::string, std::string>{{"bigger", "not in the folder"}}));
}

TEST_F(S3rverPeer, KeysWithEscapesAreListedReadRenamedAndDeleted) {
  const std::string content = "a";
  server_->seed("dir/a&b c+d.txt", content);
  auto s3 = api();
  auto listed = run_sync(s3->get_subfiles(folder(*s3, "dir"), false));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EntryHandle file = listed->front();
  EXPECT_EQ(entry_name(*file), "a&b c+d.txt");
  // The MD5 of the single byte "a".
  EXPECT_EQ(entry_hashes(*file).at(HashType::Md5), "0cc175b9c0f1b6a831c399e269772661");

  auto url = run_sync(s3->get_download_url(file, false));
  ASSERT_TRUE(url);
  EXPECT_EQ(fetch(url->url), "200 a");
  // s3rver checks Version 2 query signatures (its header check leaves the date out).
  auto v2 = run_sync(api(2)->get_download_url(file, false));
  ASSERT_TRUE(v2);
  EXPECT_EQ(fetch(v2->url), "200 a") << v2->url;
  // The same request with a wrong secret must be refused; without this, the 200 above would not
  // show that the signature was checked at all.
  auto forged = run_sync(api(2, "not the secret")->get_download_url(file, false));
  ASSERT_TRUE(forged);
  EXPECT_TRUE(fetch(forged->url).starts_with("403 ")) << forged->url;

  // The new name holds #, &, + and spaces, which change a URL's meaning if left unencoded. The
  // entry takes the new id in place, and the deletion below relies on it.
  auto renamed = run_sync(s3->rename_file(file, "#1 & 2+.txt"));
  ASSERT_TRUE(renamed) << renamed.error().message() << server_->log();
  EXPECT_EQ(entry_id(*file), "dir/#1 & 2+.txt");
  EXPECT_EQ(server_->objects(), (std::map<std::string, std::string>{{"dir/#1 & 2+.txt", content}}));
  ASSERT_TRUE(run_sync(s3->delete_file(file, false)));
  EXPECT_TRUE(server_->objects().empty());
}

TEST_F(S3rverPeer, UploadsInOnePutOrInPartsOfEightMebibytes) {
  constexpr std::uint64_t MiB = 1 << 20;
  // The switch is at 5 MiB: 5,242,879 bytes go in one put with no part request, and 5,242,880
  // already go as a multipart upload of one part. 20 MiB makes parts of 8, 8 and 4 MiB, so three.
  const struct {
    std::uint64_t size;
    std::size_t parts;
  } cases[] = {{0, 0}, {5'242'879, 0}, {5'242'880, 1}, {20 * MiB, 3}};
  // The log covers the server's whole life, so a case compares the counts from before and after
  // its upload.
  auto part_requests = [this] {
    const std::string log = server_->log();
    std::size_t n = 0;
    for (auto pos = log.find("?partNumber="); pos != std::string::npos; pos = log.find("?partNumber=", pos + 1)) ++n;
    return n;
  };
  std::uint32_t seed = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes", c.size));
    auto s3 = api();
    const std::size_t parts_before = part_requests();
    auto source = std::make_shared<UploadSource>("UploadSource", "src");
    RegisteredProviders registered;
    registered.add(source);
    // Every case gets another seed, so content left by an earlier case cannot pass for this one's.
    const auto bytes = random_bytes(c.size, ++seed);
    source->content.assign(bytes.begin(), bytes.end());
    server_->seed("up/f.bin", "the old content");
    auto entry = entry_new(new_entry("src", "f.bin", FileType::RegularFile, c.size), *source);
    entry_set_parent(*entry, folder(*s3, "up"));
    auto up = run_sync(s3->upload(entry, nullptr, false, nullptr));
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(entry_id(*entry), "up/f.bin");
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both contents, up to 20 MiB each,
    // on a failure.
    EXPECT_TRUE(server_->objects()["up/f.bin"] == source->content);
    EXPECT_EQ(part_requests() - parts_before, c.parts);
  }
}

TEST_F(S3rverPeer, AFailedPartLeavesTheOldObjectWhole) {
  auto s3 = api();
  auto source = std::make_shared<UploadSource>("UploadSource", "src");
  RegisteredProviders registered;
  registered.add(source);
  source->content.assign(20 << 20, 'n');
  // The first two parts of 8 MiB can be read and the third cannot, so the failure comes after the
  // multipart upload has begun.
  source->fail_at = 16 << 20;
  server_->seed("f.bin", "old");
  auto entry = entry_new(new_entry("src", "f.bin", FileType::RegularFile, 20 << 20), *source);
  entry_set_parent(*entry, folder(*s3, ""));
  auto up = run_sync(s3->upload(entry, nullptr, false, nullptr));
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().message().find("the local copy"), std::string::npos) << up.error().message();
  EXPECT_EQ(entry_id(*entry), "src");
  // The whole store is compared, so neither a replaced object nor an extra one goes unnoticed.
  EXPECT_EQ(server_->objects(), (std::map<std::string, std::string>{{"f.bin", "old"}}));
}

TEST_F(S3rverPeer, NoSecretInErrorsOrDebugForms) {
  const std::string secret = "a secret that must not show";
  server_->seed("k", "v");
  // s3rver refuses a Version 2 signature made with the wrong secret (it checks Version 2, but
  // signs without the date line: a right secret is refused as well).
  auto s3 = api(2, secret);
  auto listed = run_sync(s3->list_objects("", std::string("/")));
  ASSERT_FALSE(listed);
  const std::string text = listed.error().message();
  // Keeping the secret out must not cost the useful part: the status and the server's error code
  // still have to be in the text.
  EXPECT_NE(text.find("403 Forbidden"), std::string::npos) << text;
  EXPECT_NE(text.find("SignatureDoesNotMatch"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos);
  const std::string debug = s3->diagnostic();
  EXPECT_EQ(debug.find(secret), std::string::npos) << debug;
}

// An https endpoint is verified against the system's CA bundle: a self-signed server is refused.
TEST(S3Https, AnUntrustedCertificateFailsTheRequest) {
  if (::access("/usr/sbin/nghttpd", X_OK) != 0) QV_MISSING_PREREQUISITE("nghttpd is not installed (nghttp2-server)");
  TempDir dir;
  const auto& d = dir.path();
  std::filesystem::create_directories(d / "htdocs");
  const std::string cert = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout {0}/k.pem -out {0}/c.pem -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1",
      d.string());
  ASSERT_EQ(std::system(cert.c_str()), 0);
  const std::uint16_t port = free_loopback_port();
  const pid_t pid = spawn_peer({"/usr/sbin/nghttpd", "-a", "127.0.0.1", "-d", (d / "htdocs").string(),
                                std::to_string(port), (d / "k.pem").string(), (d / "c.pem").string()},
                               d / "nghttpd.log");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([port] { return loopback_port_open(port); }));
  auto s3 = S3API::create(S3Login{"AK", "SK", "us-east-1", "b", fmt::format("https://127.0.0.1:{}", port), true, 4},
                          default_downloader_config(), true);
  // The result is held while the server is killed and reaped, because a failing ASSERT below would
  // return before that.
  auto listed = run_sync(s3->list_objects("", std::string("/")));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::Other);
  // The word shows that verification refused the request; a server that was not listening would
  // fail the test here.
  EXPECT_NE(listed.error().message().find("certificate"), std::string::npos) << listed.error().message();
}

}  // namespace
}  // namespace qv::test
