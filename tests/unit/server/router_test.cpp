/*
 * Sends requests straight into a Router, without a network connection, to check path matching, the
 * layers around a handler and the serving of static files. call() splits the target into path and
 * query, runs the router's coroutine to its end and drains the body, so tests compare plain Answer
 * values. Handlers made by named() answer with their name and path parameters, and the body
 * therefore shows which route won. The layer tests wrap such handlers in CORS, cache or
 * compression layers, and the StaticFiles tests serve a temporary folder tree. The last test
 * covers the text helpers for escapes, queries and encodings.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include <fstream>

#include <zlib.h>
#include <zstd.h>

#include "server/static_files.h"
#include "support/test_support.h"

namespace qv::http {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The returned lambda is a coroutine, so name lives in the closure and not in the coroutine's own
// frame. The handler must therefore outlive the request, which holds here because call() runs it
// to the end before returning.
Handler named(std::string name) {
  return [name](Request& req) -> asio::awaitable<Response> {
    std::string text = name;
    // Parameters are appended in the order the request holds them, which the expected bodies below
    // rely on: scheme, host, preview, path.
    for (const auto& [k, v] : req.params) text += " " + k + "=" + v;
    co_return Response::text(200, text, "text/plain");
  };
}

std::string drain(const std::shared_ptr<BodySource>& body) {
  if (!body) return {};
  // The temporary closure that owns body lives until the end of this full statement. That is long
  // enough because run_sync finishes the coroutine before it returns.
  return test::run_sync([body]() -> asio::awaitable<std::string> {
    std::string out;
    while (true) {
      BodyChunk c = co_await body->next();
      // A chunk has two levels, and an empty one at either level ends the loop. The text gathered
      // so far is what the caller gets.
      if (!c || !*c) break;
      out += **c;
    }
    co_return out;
  }());
}

struct Answer {
  int status = 0;
  Headers headers;
  std::string body;
};

// The path is handed over still percent-encoded, since decoding is part of what the router tests
// check.
Answer call(const Router& router, std::string method, std::string target, Headers headers = {}) {
  Request req;
  req.method = std::move(method);
  // Copied and not moved, because target is still split below.
  req.target = target;
  const auto q = target.find('?');
  // Without a question mark q is npos and substr takes the whole target. For "/docs?x=1" the path
  // is "/docs" and the query "x=1".
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  req.headers = std::move(headers);
  Response r = test::run_sync(router.handle(req));
  return Answer{r.status, r.headers, drain(r.body)};
}

// The catch-all "/{*path}" is registered ahead of the dav, static and log routes on purpose: if
// the order of registration decided, it would swallow their requests.
Router service_like_router() {
  Router r;
  r.route("/quorvalent.QuorvalentFileSrv/{*rest}", Router::any_method(), named("grpc"));
  r.route("/", Router::any_method(), named("index"));
  r.route("/{*path}", Router::any_method(), named("static"));
  r.route("/dav", Router::any_method(), named("dav"));
  r.route("/dav/", Router::any_method(), named("dav"));
  r.route("/dav/{*path}", Router::any_method(), named("dav"));
  r.route("/static/{scheme}/{host}/{preview}/{*path}", {"GET", "HEAD"}, named("stream"));
  r.route("/log/{log_file_name}", {"GET"}, named("log"));
  return r;
}

TEST(RouterMatching, MoreSpecificRoutesWinOverTheCatchAll) {
  const Router router = service_like_router();
  // Escapes are decoded after the path has been cut into segments: "/log/a%2Fb" is one segment
  // below /log and gives the name "a/b", whereas a real slash there would make two. A parameter
  // also needs some text, so "/static/http/h/1/" misses the stream route and falls to the
  // catch-all.
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/", "index"},
      {"GET", "/app.js", "static path=app.js"},
      {"GET", "/a/b/c.css", "static path=a/b/c.css"},
      {"POST", "/quorvalent.QuorvalentFileSrv/GetToken", "grpc rest=GetToken"},
      {"PROPFIND", "/dav", "dav"},
      {"PROPFIND", "/dav/", "dav"},
      {"PROPFIND", "/dav/a", "dav path=a"},
      {"GET", "/static/http/h/1/a%20b/c.mkv", "stream scheme=http host=h preview=1 path=a b/c.mkv"},
      {"HEAD", "/static/http/h/1/x", "stream scheme=http host=h preview=1 path=x"},
      {"GET", "/log/app.log", "log log_file_name=app.log"},
      {"GET", "/log/a%2Fb", "log log_file_name=a/b"},
      {"GET", "/logs/app.log", "static path=logs/app.log"},
      {"GET", "/davx", "static path=davx"},
      // A bare prefix is not its "{*rest}" route: it falls to the next best one.
      {"POST", "/quorvalent.QuorvalentFileSrv", "static path=quorvalent.QuorvalentFileSrv"},
      {"POST", "/quorvalent.QuorvalentFileSrv/", "static path=quorvalent.QuorvalentFileSrv/"},
      {"GET", "/static/http/h/1/", "static path=static/http/h/1/"},
      {"POST", "/quorvalent.QuorvalentFileSrv/a/", "grpc rest=a/"},
  };
  for (const Case& c : cases) {
    Answer a = call(router, c.method, c.target);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
}

TEST(RouterMatching, MethodRulesAnswer405WithAllow) {
  const Router router = service_like_router();
  for (const char* method : {"PUT", "POST", "DELETE"}) {
    // The catch-all would accept these methods, but the more specific path has already won, so the
    // wrong method ends in 405 and does not fall through.
    Answer a = call(router, method, "/log/x.log");
    EXPECT_EQ(a.status, 405) << method;
    // The route was registered with GET alone; HEAD appears in the header because it comes along
    // with GET.
    EXPECT_EQ(a.headers.get("allow").value_or(""), "GET,HEAD");
  }
  EXPECT_EQ(call(router, "POST", "/static/http/h/1/x").status, 405);
}

TEST(RouterMatching, UnmatchedPathsAnswer404AndBadEscapes400) {
  Router r;
  r.route("/log/{name}", {"GET"}, named("log"));
  EXPECT_EQ(call(r, "GET", "/").status, 404);
  // An empty segment does not fill {name}, and in the next line two segments are too many for it.
  EXPECT_EQ(call(r, "GET", "/log/").status, 404);
  EXPECT_EQ(call(r, "GET", "/log/a/b").status, 404);
  // The path fits the route but its escape cannot be decoded, which is an error in the request and
  // not a missing page.
  EXPECT_EQ(call(r, "GET", "/log/%zz").status, 400);

  // "{*rest}" takes at least one segment: the bare prefix, with or without its slash, has no
  // route of its own.
  Router rest;
  rest.route("/p/{*rest}", Router::any_method(), named("p"));
  // What follows "/p/" is taken as it stands, so "/p//a" leaves "/a" with its slash. In
  // "/p/a%2Fb/c" the escaped and the real slash look alike once decoded.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/p", 404, ""},
      {"/p/", 404, ""},
      {"/p/a", 200, "p rest=a"},
      {"/p/a/", 200, "p rest=a/"},
      {"/p//a", 200, "p rest=/a"},
      {"/p/a%2Fb/c", 200, "p rest=a/b/c"},
      {"/px", 404, ""},
  };
  for (const Case& c : cases) {
    Answer a = call(rest, "GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
}

TEST(RouterMatching, MalformedPatternsAreRefused) {
  // Three rules of a pattern: it starts with a slash, a {*rest} parameter comes last, and a
  // parameter has a name. Breaking one throws when the pattern is parsed, before a request could
  // meet it.
  EXPECT_THROW(parse_route_pattern("no-slash"), std::invalid_argument);
  EXPECT_THROW(parse_route_pattern("/{*rest}/more"), std::invalid_argument);
  EXPECT_THROW(parse_route_pattern("/{}"), std::invalid_argument);
}

TEST(RouterLayers, GrpcPreflightGetsTheGrpcPolicy) {
  Router r;
  // This route accepts OPTIONS too, so the empty body below proves that the layer answered the
  // preflight itself and the handler did not run.
  r.route("/quorvalent.QuorvalentFileSrv/{*rest}", Router::any_method(), named("grpc"),
          {cors_layer(grpc_cors_policy())});
  Answer a = call(r, "OPTIONS", "/quorvalent.QuorvalentFileSrv/GetToken",
                  {{"origin", "https://example.test"},
                   {"access-control-request-method", "POST"},
                   {"access-control-request-headers", "authorization,x-grpc-web"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers.get("access-control-allow-origin").value_or(""), "*");
  EXPECT_EQ(a.headers.get("access-control-allow-methods").value_or(""), "POST,OPTIONS");
  // The reply is the policy's fixed list and not an echo of the two headers asked for.
  EXPECT_EQ(a.headers.get("access-control-allow-headers").value_or(""),
            "content-type,x-grpc-web,grpc-timeout,authorization,grpc-encoding,grpc-accept-encoding,"
            "x-user-agent,user-agent");
  // Browsers reject credentials together with the wildcard origin "*", so the two must not appear
  // side by side.
  EXPECT_FALSE(a.headers.contains("access-control-allow-credentials"));
  EXPECT_FALSE(a.headers.contains("access-control-max-age"));
  EXPECT_EQ(a.headers.get("vary").value_or(""),
            "origin, access-control-request-method, access-control-request-headers");

  // A normal request passes through to the handler and gets the expose list, which lets browser
  // code read the gRPC status from the headers.
  Answer post = call(r, "POST", "/quorvalent.QuorvalentFileSrv/GetToken", {{"origin", "https://x"}});
  EXPECT_EQ(post.body, "grpc rest=GetToken");
  EXPECT_EQ(post.headers.get("access-control-expose-headers").value_or(""),
            "grpc-status,grpc-message,grpc-status-details-bin,grpc-encoding,grpc-accept-encoding");
}

TEST(RouterLayers, PreflightOnAGetOnlyRouteIsAnsweredByTheOpenPolicy) {
  Router r;
  // OPTIONS is not among the route's methods, so the layer has to answer before the method check
  // or the preflight would end in 405.
  r.route("/log/{n}", {"GET"}, named("log"), {compression_layer(), cors_layer(open_cors_policy())});
  Answer a = call(r, "OPTIONS", "/log/x", {{"access-control-request-method", "GET"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("access-control-allow-methods").value_or(""), "*");
  // The 405 also travels back through the layer. It carries the origin header even though this
  // request sent no origin, so a browser could read the refusal.
  Answer put = call(r, "PUT", "/log/x");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.headers.get("access-control-allow-origin").value_or(""), "*");
}

TEST(RouterLayers, CacheControlIsAddedOnlyWhenAbsent) {
  Router r;
  r.route("/a", Router::any_method(), named("a"), {cache_control_layer()});
  // This handler sets its own cache-control, which the layer has to leave alone; the handler of /a
  // sets none and receives "no-cache".
  r.route("/b", Router::any_method(),
          [](Request&) -> asio::awaitable<Response> {
            Response res = Response::text(200, "b");
            res.headers.set("cache-control", "max-age=60");
            co_return res;
          },
          {cache_control_layer()});
  EXPECT_EQ(call(r, "GET", "/a").headers.get("cache-control").value_or(""), "no-cache");
  EXPECT_EQ(call(r, "GET", "/b").headers.get("cache-control").value_or(""), "max-age=60");
}

// window_bits also selects the wrapper zlib expects: 31 is the largest window, 15, plus 16 for a
// gzip header, and plain 15 means a zlib header.
std::string gunzip(const std::string& in, int window_bits) {
  z_stream z{};
  inflateInit2(&z, window_bits);
  // The cast is there because zlib declares its input pointer without const; inflate does not
  // write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Truncated input cannot loop forever: once inflate makes no progress it returns Z_BUF_ERROR,
  // which ends the loop.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the space left over, so the difference is what this round produced.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  // Z_STREAM_END is reported after the trailing checksum has matched, so a cut or damaged stream
  // shows as the marker text.
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

TEST(RouterLayers, CompressionFollowsTypeSizeAndAcceptEncoding) {
  const std::string html(1024, 'h');
  // At equal weight br beats zstd and zstd beats gzip, whatever order the client lists them in. A
  // weight overrides that: br at 0.5 loses to gzip at its default of 1, and gzip at 0 is refused.
  // A body of 20 bytes is left as it is and one of 32 is compressed. PNG, gRPC and event streams
  // stay untouched, but SVG is compressed.
  struct Case {
    std::string content_type;
    std::string body;
    std::string accept;
    std::string encoding;  // expected content-encoding, empty for none
  } cases[] = {
      {"text/html", html, "gzip", "gzip"},
      {"text/html", html, "deflate", "deflate"},
      {"text/html", html, "gzip, br", "br"},
      {"text/html", html, "zstd", "zstd"},
      {"text/html", html, "gzip, zstd", "zstd"},
      {"text/html", html, "zstd, br", "br"},
      {"text/html", html, "br;q=0.5, gzip", "gzip"},
      {"text/html", html, "gzip;q=0", ""},
      {"text/html", html, "", ""},
      {"text/html", html, "identity", ""},
      {"text/html", std::string(20, 'x'), "gzip", ""},
      {"text/html", std::string(32, 'x'), "gzip", "gzip"},
      {"image/png", html, "gzip", ""},
      {"image/svg+xml", html, "gzip", "gzip"},
      {"application/grpc", html, "gzip", ""},
      {"application/grpc-web+proto", html, "gzip", ""},
      {"text/event-stream", html, "gzip", ""},
  };
  for (const Case& c : cases) {
    Router r;
    r.route("/x", Router::any_method(),
            [c](Request&) -> asio::awaitable<Response> { co_return Response::text(200, c.body, c.content_type); },
            {compression_layer()});
    Headers h;
    // An empty accept stands for a request without the header, not for one with an empty value.
    if (!c.accept.empty()) h.add("accept-encoding", c.accept);
    Answer a = call(r, "GET", "/x", h);
    EXPECT_EQ(a.headers.get("content-encoding").value_or(""), c.encoding) << c.content_type << " " << c.accept;
    if (c.encoding == "gzip") {
      EXPECT_EQ(gunzip(a.body, 31), c.body);
    } else if (c.encoding == "deflate") {
      // In HTTP "deflate" means the zlib wrapper, hence 15 and not a raw stream.
      EXPECT_EQ(gunzip(a.body, 15), c.body);
    } else if (c.encoding == "zstd") {
      // The 16 spare bytes let a slightly too long result still decode, so it fails the comparison
      // below with its text visible.
      std::string plain(c.body.size() + 16, '\0');
      const std::size_t n = ZSTD_decompress(plain.data(), plain.size(), a.body.data(), a.body.size());
      ASSERT_FALSE(ZSTD_isError(n));
      plain.resize(n);
      EXPECT_EQ(plain, c.body);
    } else if (c.encoding.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
}

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "www";
    fs::create_directories(root / "docs");
    fs::create_directories(root / "empty");
    write(root / "index.html", "<h1>home</h1>");
    write(root / "app.js", "console.log(1)");
    write(root / "docs" / "index.html", "<h1>docs</h1>");
    // Lies next to the served root, not in it. Two links lead out to it, leak.txt directly and up
    // through the parent folder, while inside.js stays within the root.
    write(tmp.path() / "secret.txt", "secret");
    fs::create_symlink(tmp.path() / "secret.txt", root / "leak.txt");
    fs::create_symlink(tmp.path(), root / "up");
    fs::create_symlink(root / "app.js", root / "inside.js");
    // "/" needs a route of its own because "{*path}" does not match an empty rest.
    router.route("/", Router::any_method(), serve_file(root / "index.html"));
    router.route("/{*path}", Router::any_method(), serve_dir(root));
  }
  // The temporary stream closes at the end of the statement, so the file is complete before a test
  // reads it.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  test::TempDir tmp;
  fs::path root;
  Router router;
};

TEST_F(StaticFiles, ServesFilesAndFolderIndexes) {
  Answer home = call(router, "GET", "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<h1>home</h1>");
  EXPECT_EQ(home.headers.get("content-type").value_or(""), "text/html");
  EXPECT_EQ(call(router, "GET", "/app.js").body, "console.log(1)");
  EXPECT_EQ(call(router, "GET", "/docs/").body, "<h1>docs</h1>");
  EXPECT_EQ(call(router, "GET", "/inside.js").body, "console.log(1)");
  // Without its final slash a folder is redirected, so that relative links in its index resolve
  // inside it. The query is kept, and status 307 keeps the method.
  Answer redirect = call(router, "GET", "/docs?x=1");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.headers.get("location").value_or(""), "/docs/?x=1");
  // A folder without an index.html answers 404 and does not list its content.
  EXPECT_EQ(call(router, "GET", "/empty/").status, 404);
  EXPECT_EQ(call(router, "GET", "/missing.html").status, 404);
  EXPECT_EQ(call(router, "GET", "/app.js/").status, 404);
  Answer head = call(router, "HEAD", "/app.js");
  EXPECT_EQ(head.status, 200);
  // The route takes any method, so this 405 comes from the file handler itself.
  EXPECT_EQ(call(router, "PUT", "/app.js").status, 405);
}

TEST_F(StaticFiles, TraversalAttemptsAnswer404) {
  // The dotted targets are spelled to climb to the real secret.txt: from /docs two steps up reach
  // the folder that holds it. They cover plain, escaped and half-escaped dots as well as an
  // escaped slash. The others use a NUL byte after a valid name and the two links that leave the
  // root.
  for (const char* target :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt", "/.%2e/secret.txt",
        "/docs/../../secret.txt", "/docs/%2e%2e/%2e%2e/secret.txt", "/..%2fsecret.txt",
        "/%2e%2e%2fsecret.txt", "/app.js%00.html", "/leak.txt", "/up/secret.txt"}) {
    Answer a = call(router, "GET", target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_NE(a.body, "secret") << target;
  }
}

TEST_F(StaticFiles, ASingleRangeIsHonoured) {
  // Both ends of a range count, so 0-6 is seven bytes, "console", out of the 14 in the file.
  Answer part = call(router, "GET", "/app.js", {{"range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(part.headers.get("content-range").value_or(""), "bytes 0-6/14");
  // Without a start the number counts from the end: the last three bytes.
  EXPECT_EQ(call(router, "GET", "/app.js", {{"range", "bytes=-3"}}).body, "(1)");
  // Byte 100 lies beyond the 14-byte file, so there is nothing to send. The list of two ranges
  // below is not an error; it gets the whole file with 200.
  EXPECT_EQ(call(router, "GET", "/app.js", {{"range", "bytes=100-"}}).status, 416);
  EXPECT_EQ(call(router, "GET", "/app.js", {{"range", "bytes=0-1,3-4"}}).status, 200);
}

TEST_F(StaticFiles, WholeFileIgnoresRangesAndRefusesLinks) {
  Response r = test::run_sync(whole_file_response(root / "app.js", false));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(drain(r.body), "console.log(1)");
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/javascript");
  // The link, the folder and the missing path get the same status, so the answer does not tell
  // them apart.
  EXPECT_EQ(test::run_sync(whole_file_response(root / "leak.txt", false)).status, 404);
  EXPECT_EQ(test::run_sync(whole_file_response(root / "docs", false)).status, 404);
  EXPECT_EQ(test::run_sync(whole_file_response(root / "gone", false)).status, 404);
}

TEST(HttpText, QueryAndPercentDecoding) {
  EXPECT_EQ(percent_decode("a%20b%2F"), "a b/");
  // An escape needs two hex digits after the percent sign; a cut or wrong one makes the whole
  // result empty instead of being copied through.
  EXPECT_EQ(percent_decode("%"), std::nullopt);
  EXPECT_EQ(percent_decode("%4"), std::nullopt);
  EXPECT_EQ(percent_decode("%g0"), std::nullopt);
  // Six things in one query: an escaped plus stays a plus, a bare plus becomes a space, an empty
  // value is kept, a repeated key keeps both entries in order, the gap in "&&" adds no pair, and a
  // bare key gets an empty value. That leaves four pairs.
  auto q = parse_query("sig=a%2Bb&x=&sig=c+d&&flag");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 4u);
  EXPECT_EQ((*q)[0], (std::pair<std::string, std::string>{"sig", "a+b"}));
  EXPECT_EQ((*q)[2], (std::pair<std::string, std::string>{"sig", "c d"}));
  EXPECT_EQ((*q)[3], (std::pair<std::string, std::string>{"flag", ""}));
  // A single bad escape fails the whole query, not just its own pair.
  EXPECT_FALSE(parse_query("a=%zz"));
  // The old alias x-gzip is answered with the standard name. When nothing supported is offered, as
  // in the last line, the empty text means no encoding.
  EXPECT_EQ(choose_content_encoding("x-gzip"), "gzip");
  EXPECT_EQ(choose_content_encoding("zstd"), "zstd");
  EXPECT_EQ(choose_content_encoding("compress, identity"), "");
}

}  // namespace
}  // namespace qv::http
