#include "server/stream_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "server/playlist.h"
#include "server/web_tokens.h"

namespace qv {
namespace {

struct RangeCase {
  const char* header;  // nullptr: no range header
  std::uint64_t size;
  int status;  // 200, 206 or 416
  std::uint64_t start, end;
};

int status_of(const StreamRange& r) {
  if (!r.satisfiable) return 416;
  return r.ranged ? 206 : 200;
}

TEST(StreamRangeTest, HeadersResolveToExactBoundsWithoutWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const RangeCase cases[] = {
      {nullptr, 1000, 200, 0, 999},
      {"bytes=0-99", 1000, 206, 0, 99},
      {"bytes=900-", 1000, 206, 900, 999},
      {"bytes=-100", 1000, 206, 900, 999},
      {"bytes=-1000", 1000, 206, 0, 999},
      {"bytes=-5000", 1000, 200, 0, 999},       // suffix longer than the file: skipped
      {"bytes=0-5000", 1000, 206, 0, 999},      // end clipped
      {"bytes=999-999", 1000, 206, 999, 999},
      {"bytes=1000-", 1000, 416, 0, 0},         // starts at the end
      {"bytes=5000-", 1000, 416, 0, 0},
      {"bytes=-0", 1000, 416, 0, 0},            // empty suffix
      // Several items: overlapping ones merge; unservable ones drop out.
      {"bytes=300-400,100-", 1000, 206, 100, 999},
      {"bytes=0-99,100-199", 1000, 206, 0, 199},
      {"bytes=0-99,5000-", 1000, 206, 0, 99},
      {"bytes=5000-,10-5", 1000, 416, 0, 0},
      {"bytes=abc-5", 1000, 200, 0, 999},
      {"bytes=-", 1000, 200, 0, 999},
      {"bytes=5", 1000, 200, 0, 999},
      {"items=0-5", 1000, 200, 0, 999},
      {"bytes=18446744073709551615-", 1000, 416, 0, 0},
      {"bytes=0-18446744073709551616", 1000, 200, 0, 999},  // overflow: malformed
      {"bytes=10-5", 1000, 416, 0, 0},
      {"bytes=0-", 0, 416, 0, 0},
      {nullptr, 0, 200, 0, 0},
      {"bytes=0-", kMax, 206, 0, kMax - 1},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    const std::optional<std::string_view> h =
        c.header ? std::optional<std::string_view>(c.header) : std::nullopt;
    const StreamRange r = resolve_stream_range(h, c.size);
    const int status = status_of(r);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(r.parts.empty());
    if (status != 416) {
      EXPECT_EQ(r.start, c.start);
      EXPECT_EQ(r.end, c.end);
      EXPECT_EQ(r.length, c.size == 0 ? 0 : c.end - c.start + 1);
    } else {
      EXPECT_EQ(r.length, 0u);
    }
  }
}

TEST(StreamRangeTest, SeveralRangesThatStayApartAreAllServed) {
  struct Case {
    const char* header;
    std::vector<ByteSpan> parts;  // empty: the whole file (200)
  };
  std::string many = "bytes=";
  for (std::size_t i = 0; i <= MAX_RANGE_PARTS; ++i) many += fmt::format("{}{}-{}", i ? "," : "", i * 10, i * 10 + 1);
  const Case cases[] = {
      {"bytes=0-99,200-299", {{0, 99}, {200, 299}}},
      {"bytes=0-99, 500-", {{0, 99}, {500, 999}}},
      {"bytes=-10,0-0", {{990, 999}, {0, 0}}},              // in the order asked
      {"bytes=500-599,0-9,550-700", {{0, 9}, {500, 700}}},  // overlaps merged, ascending
      {"bytes=0-1,abc,7-8,2000-", {{0, 1}, {7, 8}}},
      {many.c_str(), {}},  // too many parts: the whole file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const StreamRange r = resolve_stream_range(std::string_view(c.header), 1000);
    ASSERT_TRUE(r.satisfiable);
    EXPECT_EQ(r.parts, c.parts);
    if (c.parts.empty()) {
      EXPECT_FALSE(r.ranged);
      EXPECT_EQ(r.length, 1000u);
      continue;
    }
    EXPECT_TRUE(r.ranged);
    std::uint64_t total = 0;
    for (const ByteSpan& p : c.parts) total += p.end - p.start + 1;
    EXPECT_EQ(r.length, total);
  }
}

TEST(StreamSwitchesTest, PriorityPreviewQueryAndHashRequest) {
  const std::pair<std::optional<std::string_view>, ReadPriority> priorities[] = {
      {"HIGH ", ReadPriority::High}, {"Low", ReadPriority::Low},       {"medium", ReadPriority::Normal},
      {"", ReadPriority::Normal},    {std::nullopt, ReadPriority::Normal}, {"h\xC3\xA9", ReadPriority::Normal},
  };
  for (const auto& [h, p] : priorities) EXPECT_EQ(parse_read_priority(h), p) << h.value_or("(none)");

  const std::pair<const char*, bool> previews[] = {{"True", true},  {"true1", true}, {"trueX", true},
                                                   {"TRUE", false}, {"tru", false},  {"false", false}};
  for (const auto& [s, on] : previews) EXPECT_EQ(preview_switch(s), on) << s;

  EXPECT_TRUE(query_switch("TRUE"));
  EXPECT_TRUE(query_switch("true"));
  EXPECT_FALSE(query_switch("1"));
  EXPECT_FALSE(query_switch(""));

  const std::pair<const char*, bool> hashes[] = {
      {"bytes=0-20479", true},       {"bytes=100-20579", true}, {"bytes=+0-+20479", true},
      {"bytes=0-20478", false},      {"bytes=0-", false},       {"bytes= 0-20479", false},
      {"bytes=0-20479,0-1", false},  {"bytes=20479-0", false},
  };
  for (const auto& [h, on] : hashes) EXPECT_EQ(xunlei_hash_request(h).has_value(), on) << h;
  EXPECT_EQ(xunlei_hash_request("bytes=100-20579"), (std::pair<std::uint64_t, std::uint64_t>{100, 20579}));
}

TEST(StreamPathTest, PathsStayInsideTheTokenRoot) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/Movies", "a/b.mp4", "/Movies/a/b.mp4"},
      {"/Movies", "//x", "/Movies/x"},
      {"/Movies", "\\x", "/Movies/x"},
      {"/Movies", "../../etc/passwd", "/Movies/etc/passwd"},
      {"/Movies", "a/../../b", "/Movies/b"},
      {"/", "Cloud/./f.txt", "/Cloud/f.txt"},
      {"/", "", "/"},
      {"\\Media\\", "Show", "/Media/Show"},
  };
  for (const auto& [root, path, want] : cases) EXPECT_EQ(path_in_root(root, path), want) << root << " " << path;
}

TEST(PlaylistTest, NaturalOrderOfStems) {
  const std::pair<const char*, const char*> ordered[] = {
      {"a2", "a10"}, {"a1", "a10"}, {"a01", "a1"}, {"B", "a"}, {"ep01b", "ep1a"}, {"ab", "abc"},
      {"x9y", "x10a"},
  };
  for (const auto& [a, b] : ordered) {
    EXPECT_TRUE(natural_less(a, b)) << a << " < " << b;
    EXPECT_FALSE(natural_less(b, a)) << b << " !< " << a;
  }
  EXPECT_FALSE(natural_less("same", "same"));

  EXPECT_EQ(file_stem("a.b.mp4"), "a.b");
  EXPECT_EQ(file_stem(".hidden"), ".hidden");
  EXPECT_EQ(file_stem("plain"), "plain");

  std::vector<std::string> paths = {"/m/10.mp4", "/m/a.mkv", "/m/2.mp4", "/m/a.mp4", "/m/1.mp3"};
  sort_playlist_paths(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"/m/1.mp3", "/m/2.mp4", "/m/10.mp4", "/m/a.mkv", "/m/a.mp4"}));
}

TEST(PlaylistTest, EntryUrlsAndText) {
  WebTokenInfo api;
  api.kind = WebTokenKind::Api;
  api.root_dir = "/Media";
  api.read_credential = "ro k/1";
  WebTokenInfo login;
  login.kind = WebTokenKind::Login;
  login.read_credential = "ro_login";

  // Entries carry the caller's read-only credential, for full-access callers too (they play
  // from another machine), never the token the playlist was asked with.
  EXPECT_EQ(playlist_entry_url("http", "127.0.0.1:19798", "false", "/Media/Show/e1.mp4", api),
            "http://127.0.0.1:19798/static/http/127.0.0.1:19798/false/%2FShow%2Fe1.mp4?token=ro%20k%2F1");
  EXPECT_EQ(playlist_entry_url("http", "h", "true", "/Media/Show/e1.mp4", login),
            "http://h/static/http/h/true/%2FMedia%2FShow%2Fe1.mp4?token=ro_login");
  EXPECT_EQ(playlist_entry_url("http", "h", "true", "/a b.mp4", std::nullopt),
            "http://h/static/http/h/true/%2Fa%20b.mp4");
  EXPECT_EQ(playlist_entry_url("http", "bad host", "x", "/a.mp4", std::nullopt), std::nullopt);

  EXPECT_EQ(playlist_text({}), "#EXTM3U\n");
  EXPECT_EQ(playlist_text({{"2.mp4", "http://h/2"}, {"10.mp4", "http://h/10"}}),
            "#EXTM3U\n#EXTINF:0,2.mp4\nhttp://h/2\n#EXTINF:0,10.mp4\nhttp://h/10\n");
}

}  // namespace
}  // namespace qv
