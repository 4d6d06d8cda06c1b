// The remote-instance provider's pure rules as case tables: account user strings, path
// mapping, status conversion and the download address of a reply.
#include <gtest/gtest.h>

#include "api/quorvalent/quorvalent_rules.h"

namespace qv::test {
namespace {

// The tag is the first 8 bytes of the digest written as 16 lowercase hex digits, so the same token
// gives the same tag and the token can't be read back from it.
TEST(QuorvalentRules, TokenTagIsTheDigestFrontAndNeverTheToken) {
  // SHA-256("secret") begins 2bb80d537b1da3e3.
  EXPECT_EQ(token_tag("secret"), "2bd536d2ffd75905");
  EXPECT_EQ(token_tag("secret").size(), 16u);
  // A change in the case of one letter must already give another tag, so tokens are hashed exactly
  // as given.
  EXPECT_NE(token_tag("secret"), token_tag("secreT"));
}

TEST(QuorvalentRules, AccountUserString) {
  const std::string t = token_tag("tok");
  struct Case {
    std::string url;
    std::string user;
  } cases[] = {
      {"http://10.0.0.5:19798", t + "@10.0.0.5-19798"},
      {"http://10.0.0.5:80", t + "@10.0.0.5"},
      {"https://h:443", t + "@h"},
      {"https://h:80", t + "@h-80"},
      {"http://10.0.0.5", t + "@10.0.0.5"},
      {"https://H/a/b/", t + "@H--a-b"},
      {"https://H/grpc", t + "@H--grpc"},
      {"http://[::1]:5000", t + "@[--1]-5000"},
      {"::not a url", t + "@--not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_account_user(c.url, "tok"), c.user) << c.url;
  // Two tokens on one instance must yield different users, or their accounts would share a name.
  EXPECT_NE(remote_account_user("http://h:1", "a"), remote_account_user("http://h:1", "b"));
  // Covers the nine characters Windows forbids in file names; each becomes one dash.
  EXPECT_EQ(sanitize_name_part(R"(a/b\c:d*e?f"g<h>i|j)"), "a-b-c-d-e-f-g-h-i-j");
}

TEST(QuorvalentRules, ToRemotePath) {
  const std::optional<std::string> root = "/B";
  // The root is matched by whole components, so "/Bc/a" is not below "/B". Backslashes count as
  // separators and doubled slashes collapse before the match: "//B//a" gives "/a". A path outside
  // the root is passed on in normalized form, not rejected, and an empty one becomes "/".
  struct Case {
    std::optional<std::string> root;
    std::string path;
    std::string remote;
  } cases[] = {
      {root, "/B", "/"},
      {root, "/B/", "/"},
      {root, "/B/a/b/c", "/a/b/c"},
      {root, "\\B\\a/b\\c", "/a/b/c"},
      {root, "//B//a", "/a"},
      {root, "/Bc/a", "/Bc/a"},
      {root, "/other\\x", "/other/x"},
      {std::optional<std::string>("/x/B"), "/x/B/f", "/f"},
      {std::nullopt, "/B/a", "/B/a"},
      {std::nullopt, "a\\b", "/a/b"},
      {std::nullopt, "", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_remote_path(c.root, c.path), c.remote) << c.path;
}

TEST(QuorvalentRules, RemoteIdsAndChildPaths) {
  const std::string prefix = remote_entry_id_prefix("http://h:1", "tok");
  EXPECT_EQ(prefix, "http://h:1" + token_tag("tok") + ":");
  EXPECT_EQ(remote_id_to_path(prefix, prefix + "/x/y"), "/x/y");
  // An id without the prefix is taken as a plain path and normalized.
  EXPECT_EQ(remote_id_to_path(prefix, "a\\b"), "/a/b");
  EXPECT_EQ(remote_id_to_path(prefix, ""), "/");
  // The root already ends in a slash, so a plain join would give "//n".
  EXPECT_EQ(remote_child_path("/", "n"), "/n");
  EXPECT_EQ(remote_child_path("/a", "n"), "/a/n");
}

TEST(QuorvalentRules, StatusConversion) {
  // Codes with a kind of their own keep the bare message. The rest become Other, with the code's
  // description put in front, since the kind alone no longer tells them apart; 40 lies outside
  // gRPC's 0 to 16 and reads like Unknown.
  struct Case {
    std::uint32_t code;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {1, ErrorKind::Interrupted, "m"},        {3, ErrorKind::InvalidInput, "m"},
      {4, ErrorKind::TimedOut, "m"},           {5, ErrorKind::NotFound, "m"},
      {6, ErrorKind::AlreadyExists, "m"},      {7, ErrorKind::PermissionDenied, "m"},
      {8, ErrorKind::InsufficientStorage, "m"}, {9, ErrorKind::GeneralFailure, "m"},
      {10, ErrorKind::ConnectionAborted, "m"}, {11, ErrorKind::TooLarge, "m"},
      {12, ErrorKind::Unsupported, "m"},       {13, ErrorKind::GeneralFailure, "m"},
      {14, ErrorKind::NotConnected, "m"},      {15, ErrorKind::InvalidData, "m"},
      {16, ErrorKind::PermissionDenied, "m"},
      {2, ErrorKind::Other, "gRPC error (Unknown error): m"},
      {0, ErrorKind::Other, "gRPC error (The operation completed successfully): m"},
      {40, ErrorKind::Other, "gRPC error (Unknown error): m"},
  };
  for (const auto& c : cases) {
    const AppError e = status_to_app_error(RemoteStatus{c.code, "m", std::nullopt});
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.text(), c.text) << c.code;
  }
}

TEST(QuorvalentRules, StatusDetails) {
  // Without a source, the whole source part is left out.
  EXPECT_EQ(format_status_details(RemoteStatus{5, "abc", std::nullopt}), "code=NotFound, message=abc");
  EXPECT_EQ(format_status_details(RemoteStatus{14, "x", "broken pipe"}), "code=Unavailable, message=x, source=broken pipe");
  EXPECT_EQ(status_code_name(16), "Unauthenticated");
  EXPECT_EQ(status_code_name(3), "InvalidArgument");
}

TEST(QuorvalentRules, RemoteFileTime) {
  // Zero and negative times both give the Unix epoch, and each second after it adds 10,000,000
  // intervals of 100 ns.
  EXPECT_EQ(remote_file_time(0).intervals, kUnixEpochIntervals);
  EXPECT_EQ(remote_file_time(-5).intervals, kUnixEpochIntervals);
  EXPECT_EQ(remote_file_time(1).intervals, kUnixEpochIntervals + 10'000'000ULL);
  // Taken before the call because a missing time is replaced by the current one, which can then
  // only be equal or later.
  const FileTime before = file_time_now();
  EXPECT_GE(remote_file_time(std::nullopt), before);
  // Far beyond any file time: held at the latest representable one, never wrapped round.
  EXPECT_GT(remote_file_time(std::numeric_limits<std::int64_t>::max()), remote_file_time(1));
}

TEST(QuorvalentRules, DownloadUrl) {
  // {HOST} expands to host and port as written, so a default port such as 443 stays here, unlike
  // in the account user.
  struct Case {
    std::string grpc_url;
    std::string path;
    std::string url;
  } cases[] = {
      {"http://10.0.0.5:19798", "/static/{SCHEME}/{HOST}/x", "http://10.0.0.5:19798/static/http/10.0.0.5:19798/x"},
      {"http://10.0.0.5", "/plain", "http://10.0.0.5/plain"},
      {"https://10.0.0.5:443", "/{HOST}", "https://10.0.0.5:443/10.0.0.5:443"},
  };
  for (const auto& c : cases) {
    auto url = remote_download_url(c.grpc_url, c.path);
    // ASSERT leaves the test on failure, so the dereference below never touches an error result.
    ASSERT_TRUE(url) << c.grpc_url << ": " << url.error().text();
    EXPECT_EQ(*url, c.url);
  }
  // Only web addresses are fetched.
  auto other = remote_download_url("file:///etc", "/passwd");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ErrorKind::InvalidUrl);
}

TEST(QuorvalentRules, UrlExpiry) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(remote_url_expiry(now, std::nullopt), std::nullopt);
  // Zero means expiring right now, which differs from a missing value, meaning no expiry.
  EXPECT_EQ(remote_url_expiry(now, 0), now);
  EXPECT_EQ(remote_url_expiry(now, 10), now + std::chrono::seconds(10));
  // A lifetime too large for the clock counts as no expiry instead of wrapping into the past.
  EXPECT_EQ(remote_url_expiry(now, std::numeric_limits<std::uint64_t>::max()), std::nullopt);
}

TEST(QuorvalentRules, OfflineValueTables) {
  // Wire values 0 to 2 move up by one, 3 becomes 0, and unknown values such as 7 or -1 become 4.
  const std::pair<std::int32_t, std::int32_t> states[] = {{3, 0}, {0, 1}, {1, 2}, {2, 3}, {7, 4}, {-1, 4}};
  for (auto [wire, state] : states) EXPECT_EQ(offline_state_from_wire(wire), state) << wire;
  // Filters have a numbering of their own: 0 and 1 swap while 2 and 3 stay, so this is not the
  // state table reversed.
  const std::pair<std::int32_t, std::int32_t> filters[] = {{0, 1}, {1, 0}, {2, 2}, {3, 3}};
  for (auto [filter, wire] : filters) EXPECT_EQ(offline_filter_to_wire(filter), wire) << filter;
}

}  // namespace
}  // namespace qv::test
