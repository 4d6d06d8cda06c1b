// The WebDAV engine keeps each login to what it may do: locks belong to the login that took
// them and are bounded, PROPFIND does not walk whole trees, request bodies are bounded in
// space and pace, COPY and MOVE stay on this server, and GET answers ranges and preconditions.
#include <gtest/gtest.h>

#include <algorithm>

#include "cache/downloader.h"
#include "server/webdav/dav_config.h"
#include "server/webdav/dav_engine.h"
#include "store/file_properties.h"
#include "support/memory_provider.h"
#include "support/upload_fixture.h"

namespace qv::dav {
namespace {

using namespace std::chrono_literals;

// A body given in chunks; each read first runs the hook (which may move the clock).
class ChunkedBody final : public http::BodyReader {
 public:
  ChunkedBody(std::vector<std::string> chunks, bool announce, std::function<void()> before_each = {})
      : chunks_(std::move(chunks)), announce_(announce), before_each_(std::move(before_each)) {}
  // The size argument is ignored: each call hands out one whole chunk, and the empty optional
  // marks the end of the body. The hook does not run for that last call.
  boost::asio::awaitable<http::BodyChunk> read(std::size_t) override {
    if (next_ >= chunks_.size()) co_return std::optional<std::string>{};
    if (before_each_) before_each_();
    // Counted before the chunk is handed over, so a free-space callback built on delivered()
    // already sees the space as used. The chunk is copied, not moved out, because length() still
    // sums every entry of chunks_.
    delivered_ += chunks_[next_].size();
    co_return std::optional<std::string>(chunks_[next_++]);
  }
  // Without announce there is no length, so the engine can learn the size only by reading. With
  // it, the sum stays the same however much has been read.
  std::optional<std::uint64_t> length() const override {
    if (!announce_) return std::nullopt;
    std::uint64_t n = 0;
    for (const auto& c : chunks_) n += c.size();
    return n;
  }
  std::uint64_t delivered() const { return delivered_; }

 private:
  std::vector<std::string> chunks_;
  bool announce_;
  std::function<void()> before_each_;
  std::size_t next_ = 0;
  std::uint64_t delivered_ = 0;
};

// Chunks, then the client is gone.
class BrokenBody final : public http::BodyReader {
 public:
  explicit BrokenBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<http::BodyChunk> read(std::size_t) override {
    // The error comes where ChunkedBody would report a clean end. That is the only thing telling a
    // body cut off from a complete one.
    if (next_ >= chunks_.size()) co_return http::BodyChunk(fail(ErrorKind::Io, "the client went away"));
    co_return std::optional<std::string>(chunks_[next_++]);
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

// An answer with its body stream already drained into a string, so tests can compare it after the
// response object is gone.
struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
};

// The fields are the user name, the root folder, the read-only flag and the lock principal. Lock
// ownership is tested through the principal, so alice and bob must differ there.
const DavCredentials kAlice{"alice", "/", false, "user:alice"};
const DavCredentials kBob{"bob", "/", false, "user:bob"};
const DavCredentials kReader{"reader", "/", true, "user:reader"};

// The owner is inserted without escaping, which lets a test pass markup such as an entity
// reference. The leading XML declaration is 21 characters long, and the document type test cuts
// off exactly that much.
std::string lockinfo(std::string_view owner = "me") {
  return "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
         "<D:locktype><D:write/></D:locktype><D:owner>" +
         std::string(owner) + "</D:owner></D:lockinfo>";
}

class DavEngineTest : public test::UploadFixture {
 protected:
  void SetUp() override {
    test::UploadFixture::SetUp();
    FilePropertiesOptions options;
    options.data_dir = dir.path();
    auto created = FilePropertiesManager::create(std::move(options));
    ASSERT_TRUE(created) << created.error().diagnostic();
    properties = std::move(*created);
    properties->init_sqlite();
    // Both callbacks capture the fixture and look up its members on each call. A test can
    // therefore move now or replace free_bytes while the engine is running; a change to a plain
    // number in limits is followed by make_engine() instead.
    limits.now = [this] { return now; };
    limits.free_bytes = [this](const std::filesystem::path&) { return free_bytes(); };
    make_engine();
  }
  void TearDown() override {
    // The switch is process-wide, so a value left on would leak into later tests.
    set_dav_propfind_infinite_depth(false);
    // The engine was built over *fs and *properties, so it goes before the base fixture takes its
    // part down.
    engine.reset();
    test::UploadFixture::TearDown();
  }
  // The prefix "/dav" must match the one call_with() puts in front of each path.
  void make_engine() { engine = std::make_unique<DavEngine>(*fs, "/dav", *properties, limits); }

  // The body goes out as one announced chunk. An empty body is therefore a chunk of zero bytes
  // with an announced length of 0, not a body of unknown length.
  Reply call(const DavCredentials& who, std::string method, std::string path, http::Headers headers = {},
             std::string body = {}) {
    return call_with(who, std::move(method), std::move(path), std::move(headers),
                     std::make_shared<ChunkedBody>(std::vector<std::string>{std::move(body)}, true));
  }
  Reply call_with(const DavCredentials& who, std::string method, std::string path, http::Headers headers,
                  std::shared_ptr<http::BodyReader> body) {
    http::Request r;
    r.method = std::move(method);
    r.path = r.target = "/dav" + path;
    // COPY and MOVE destinations are compared with this host and port, so the destination table
    // below depends on the value.
    r.authority = "dav.example:8080";
    r.headers = std::move(headers);
    r.body = std::move(body);
    http::Response res = run(engine->handle(r, who));
    Reply out{res.status, res.headers, {}};
    if (res.body) {
      // The loop ends on a read error as well as at the end of the stream. A body that breaks off
      // shows up as a shorter string, not as a failure of its own.
      while (true) {
        http::BodyChunk chunk = run(res.body->next());
        if (!chunk || !*chunk) break;
        out.body += **chunk;
      }
    }
    return out;
  }
  // The lock token of a granted LOCK, "" when refused.
  std::string lock(const DavCredentials& who, const std::string& path, http::Headers headers = {}) {
    Reply r = call(who, "LOCK", path, std::move(headers), lockinfo());
    // 201 counts as granted too, beside the 200 that a LOCK on an existing file gets.
    if (r.status != 200 && r.status != 201) return "";
    // The header carries the token in angle brackets, which the next line strips. If the header is
    // absent, the fallback "<>" becomes substr(1, 0), so the result is "" just as for a refusal.
    std::string token(r.headers.get("lock-token").value_or("<>"));
    return token.substr(1, token.size() - 2);
  }
  // A failed GET comes back as text such as "status 404", so a comparison with the expected
  // content fails and prints the reason.
  std::string content(const std::string& path) {
    Reply r = call(kAlice, "GET", path);
    return r.status == 200 ? r.body : "status " + std::to_string(r.status);
  }

  // Declared before engine, so it is destroyed after it even when SetUp() stops early and the
  // members are torn down in reverse order.
  std::unique_ptr<FilePropertiesManager> properties;
  DavLimits limits;
  std::unique_ptr<DavEngine> engine;
  // The engine's clock. It stands still unless a test adds to it, which makes expiry and body
  // rates exact without waiting.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // By default 2^40 bytes are free, enough that no test runs into the spool reserve by accident.
  // An empty optional stands for an unknown amount.
  std::function<std::optional<std::uint64_t>()> free_bytes = [] { return std::optional<std::uint64_t>(1ull << 40); };
};

TEST_F(DavEngineTest, ALockServesOnlyTheLoginThatTookIt) {
  existing("a.txt", test::text("old"));
  // A read-only login may not lock at all. Were this granted, the lock alice asks for next would
  // conflict with it.
  EXPECT_EQ(call(kReader, "LOCK", "/docs/a.txt", {}, lockinfo()).status, 403);
  const std::string token = lock(kAlice, "/docs/a.txt");
  ASSERT_FALSE(token.empty());
  // The If header form of a lock token: a parenthesised list holding the token in angle brackets.
  const http::Headers with_token{{"if", "(<" + token + ">)"}};
  struct Case {
    const DavCredentials* who;
    std::string method;
    http::Headers headers;
    int status;
  };
  // The two refusals differ in cause. Sending a token that is not the login's own makes the If
  // condition false, hence 412; sending none runs into the lock itself, hence 423. Even alice gets
  // 423 without her token, because being the owner is not enough.
  const std::vector<Case> cases = {
      {&kBob, "PUT", with_token, 412},  // the token is no state of bob's
      {&kBob, "PUT", {}, 423},
      {&kBob, "DELETE", with_token, 412},
      {&kBob, "DELETE", {}, 423},
      {&kBob, "UNLOCK", {{"lock-token", "<" + token + ">"}}, 403},
      {&kBob, "LOCK", with_token, 412},  // a refresh of another login's lock
      {&kAlice, "PUT", {}, 423},
  };
  // All rows run against the same lock, so no row may release it. If bob's UNLOCK worked, alice's
  // PUT without a token in the last row would succeed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who->user_name + " " + c.method);
    // Only PUT sends text. A LOCK with an empty body and an If header asks for a refresh rather
    // than a new lock.
    EXPECT_EQ(call(*c.who, c.method, "/docs/a.txt", c.headers, c.method == "PUT" ? "bob" : "").status, c.status);
    EXPECT_EQ(content("/docs/a.txt"), "old");
  }
  // The same token that failed for bob works for its owner. Once alice unlocks, bob needs no
  // token, which shows that the lock was what had stopped him.
  EXPECT_EQ(call(kAlice, "PUT", "/docs/a.txt", with_token, "alice").status, 204);
  EXPECT_EQ(call(kAlice, "UNLOCK", "/docs/a.txt", {{"lock-token", "<" + token + ">"}}).status, 204);
  EXPECT_EQ(call(kBob, "PUT", "/docs/a.txt", {}, "bob").status, 204);
}

TEST_F(DavEngineTest, LockTimeoutsAreCappedAndExpireOnTheClock) {
  existing("a.txt", test::text("x"));
  struct Case {
    std::string timeout;
    std::string granted;
  };
  // The cap is 3600 seconds. In a list of timeouts the first entry decides: "Infinite, Second-100"
  // is granted 3600, not 100.
  const std::vector<Case> cases = {
      {"Infinite", "Second-3600"},
      {"Second-99999999", "Second-3600"},
      {"Infinite, Second-100", "Second-3600"},
      {"Second-60", "Second-60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    Reply r = call(kAlice, "LOCK", "/docs/a.txt", {{"timeout", c.timeout}}, lockinfo());
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<D:timeout>" + c.granted + "</D:timeout>"), std::string::npos) << r.body;
    std::string token(r.headers.get("lock-token").value_or(""));
    // Just before the granted time the lock holds; at it, it is gone.
    const auto granted = std::chrono::seconds(std::stoll(c.granted.substr(7)));
    // For "Second-60" the clock moves 59 s and the lock still answers 423; one more second and the
    // PUT goes through. That expiry also clears the file for the next row, which takes a new lock
    // on it.
    now += granted - 1s;
    EXPECT_EQ(call(kBob, "PUT", "/docs/a.txt", {}, "b").status, 423);
    now += 1s;
    EXPECT_EQ(call(kBob, "PUT", "/docs/a.txt", {}, "b").status, 204);
  }
}

TEST_F(DavEngineTest, LocksAndOwnerTextsAreBoundedPerLogin) {
  limits.max_locks_per_login = 2;
  limits.max_lock_owner_bytes = 16;
  // SetUp() built the engine with the former limits, so it has to be built again to take the new
  // ones.
  make_engine();
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) existing(name, test::text("x"));
  EXPECT_FALSE(lock(kAlice, "/docs/1.txt").empty());
  EXPECT_FALSE(lock(kAlice, "/docs/2.txt").empty());
  Reply third = call(kAlice, "LOCK", "/docs/3.txt", {}, lockinfo());
  EXPECT_EQ(third.status, 507);
  EXPECT_EQ(third.body, "this login holds too many locks");
  EXPECT_FALSE(lock(kBob, "/docs/3.txt").empty());  // another login has its own count

  // The owner text is 17 bytes against a limit of 16. The file is locked by alice, yet the answer
  // is 400 and not 423, so the length is checked before any conflict is looked for.
  Reply owner = call(kBob, "LOCK", "/docs/1.txt", {}, lockinfo(std::string(17, 'o')));
  EXPECT_EQ(owner.status, 400);
  EXPECT_EQ(owner.body, "the lock owner text is too long");
  EXPECT_EQ(call(kBob, "PUT", "/docs/1.txt", {}, "b").status, 423);  // still only alice's lock
  // A lock that expires frees its place.
  now += 3600s;
  // After 3600 s both of alice's locks have run out, which brings her count below 2 again. Bob's
  // lock on 3.txt has run out as well, or this would be a conflict.
  EXPECT_FALSE(lock(kAlice, "/docs/3.txt").empty());
}

TEST_F(DavEngineTest, PropfindOfAWholeTreeIsRefusedUnlessSwitchedOn) {
  existing("a.txt", test::text("x"));
  struct Case {
    std::optional<std::string> depth;
    bool infinite_allowed;
    int status;
  };
  // A missing Depth header counts as infinity, so it is refused in the same way, and the word is
  // matched without regard to case. Depths 0 and 1 work whatever the switch says.
  const std::vector<Case> cases = {
      {std::nullopt, false, 403}, {"infinity", false, 403}, {"Infinity", false, 403},
      {"1", false, 207},          {"0", false, 207},        {std::nullopt, true, 207},
      {"infinity", true, 207},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth.value_or("none") + (c.infinite_allowed ? " allowed" : ""));
    // The engine is not rebuilt here, so the switch has to take effect at the time of the request.
    set_dav_propfind_infinite_depth(c.infinite_allowed);
    http::Headers headers;
    if (c.depth) headers.add("depth", *c.depth);
    Reply r = call(kAlice, "PROPFIND", "/docs", headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_NE(r.body.find("<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>"), std::string::npos);
    } else {
      // Depth 0 describes only the folder itself, so a.txt must be absent; every other accepted
      // depth lists it. A missing depth compares unequal to "0" and falls in the second group.
      EXPECT_EQ(r.body.find("a.txt") != std::string::npos, c.depth != "0") << r.body;
    }
  }
}

TEST_F(DavEngineTest, XmlBodiesWithADocumentTypeAreRefused) {
  existing("a.txt", test::text("x"));
  // Declares an entity e, which the PROPPATCH and LOCK bodies then use. If the declaration were
  // accepted, "owner" could end up in a stored property or in a lock.
  const std::string dtd = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e \"owner\">]>";
  struct Case {
    std::string method;
    std::string body;
    http::Headers headers;
  };
  // An XML declaration may stand only at the very start of a document. The LOCK body therefore
  // drops the one from lockinfo(), since dtd already brings its own.
  const std::vector<Case> cases = {
      {"PROPFIND", dtd + "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>", {{"depth", "0"}}},
      {"PROPPATCH",
       dtd + "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x xmlns=\"urn:t\">&e;</x></D:prop></D:set>"
             "</D:propertyupdate>",
       {}},
      {"LOCK", dtd + lockinfo("&e;").substr(21), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Reply r = call(kAlice, c.method, "/docs/a.txt", c.headers, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "a document type declaration is not accepted");
  }
  // Bob writes without a token, which would give 423 had the refused LOCK left anything behind.
  EXPECT_EQ(call(kBob, "PUT", "/docs/a.txt", {}, "b").status, 204);  // no lock was taken
}

TEST_F(DavEngineTest, PutBodiesKeepTheTemporaryFolderReserve) {
  limits.spool_reserve_bytes = 1000;
  std::shared_ptr<ChunkedBody> body;
  // Free space starts at 1500 and shrinks by what the body has delivered, as if each byte went
  // straight to disk. With 1000 reserved, 500 bytes are usable: 600 announced bytes fail at once,
  // two unannounced chunks of 300 fail at the second (1500 - 600 = 900), and 200 bytes fit.
  free_bytes = [&] { return std::optional<std::uint64_t>(1500 - (body ? body->delivered() : 0)); };
  make_engine();
  existing("a.txt", test::text("old"));
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    bool announce;
    int status;
  };
  const std::vector<Case> cases = {
      {"a.txt", {std::string(600, 'x')}, true, 507},               // refused before it is read
      {"a.txt", {std::string(300, 'x'), std::string(300, 'y')}, false, 507},  // refused as it comes
      {"new.txt", {std::string(600, 'x')}, true, 507},
      {"a.txt", {std::string(200, 'z')}, true, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.status));
    body = std::make_shared<ChunkedBody>(c.chunks, c.announce);
    Reply r = call_with(kAlice, "PUT", "/docs/" + c.name, {}, body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 507) {
      EXPECT_EQ(r.body, "not enough free space in the temporary folder for the upload");
    }
    // Puts the free space back to 1500 before the next body is made, so the rows do not add up.
    body.reset();
  }
  // Only the last row was accepted, so neither of the refused bodies may have left a byte in the
  // file, and new.txt must not exist.
  EXPECT_EQ(content("/docs/a.txt"), std::string(200, 'z'));
  EXPECT_EQ(call(kAlice, "GET", "/docs/new.txt").status, 404);
  free_bytes = [] { return std::optional<std::uint64_t>(); };
  EXPECT_EQ(call(kAlice, "PUT", "/docs/a.txt", {}, "n").status, 507);  // space unknown: no spool
}

// Bodies of several pieces, in chunks of odd sizes: the file holds exactly the body once the PUT
// is answered, and a body cut off after some pieces changes nothing. Neither leaves a file beside
// the target, and the target's dead properties stay with it.
TEST_F(DavEngineTest, LargePutBodiesLandWholeOrNotAtAll) {
  existing("big.bin", test::text("old"));
  // Sets a dead property before the writes. It is read back at the very end, after successful and
  // broken PUTs and the upload.
  ASSERT_EQ(call(kAlice, "PROPPATCH", "/docs/big.bin", {},
                 "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x xmlns=\"urn:t\">kept</x></D:prop>"
                 "</D:set></D:propertyupdate>")
                .status,
            207);
  std::vector<std::string> chunks;
  std::string whole;
  // The sizes are 4 MiB + 1, 333333, 5 MiB and 7 bytes, 9770525 in total, so chunk borders do not
  // line up with round block sizes.
  for (const std::size_t n : {(4u << 20) + 1, 333333u, 5u << 20, 7u}) {
    std::string chunk(n, '\0');
    // Each byte depends on its offset in the whole body: offset 0 gives 0, offset 1 gives 131 / 7
    // = 18, offset 2 gives 37. whole grows only after this loop, so whole.size() is the offset at
    // which the chunk starts.
    for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>((whole.size() + i) * 131 / 7);
    whole += chunk;
    chunks.push_back(std::move(chunk));
  }
  for (const bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "announced" : "unannounced");
    EXPECT_EQ(call_with(kAlice, "PUT", "/docs/big.bin", {}, std::make_shared<ChunkedBody>(chunks, announce)).status,
              204);
    EXPECT_EQ(content("/docs/big.bin"), whole);
  }
  // One name exists already and the other does not, so both replacing and creating are checked.
  for (const std::string name : {"big.bin", "fresh.bin"}) {
    SCOPED_TRACE(name);
    // All four chunks arrive before the error, so the byte count equals that of a full body. The
    // reversed order makes the content differ from whole, so a cut-off body that was kept by
    // mistake would be noticed.
    std::vector<std::string> reversed(chunks.rbegin(), chunks.rend());
    EXPECT_EQ(call_with(kAlice, "PUT", "/docs/" + name, {}, std::make_shared<BrokenBody>(reversed)).status, 400);
  }
  EXPECT_EQ(content("/docs/big.bin"), whole);
  EXPECT_EQ(call(kAlice, "GET", "/docs/fresh.bin").status, 404);
  // Only the target is listed: no helper file of a PUT is left, and the broken PUT made no
  // fresh.bin.
  EXPECT_EQ(listed_names(true), std::vector<std::string>{"big.bin"});
  // Pushes the file on to the provider, so that the comparison below covers the uploaded bytes and
  // not only what the engine reads back locally.
  upload_all();
  const auto stored = provider_files();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, "big.bin");
  EXPECT_EQ(std::string(stored.begin()->second.begin(), stored.begin()->second.end()), whole);
  const std::string props = call(kAlice, "PROPFIND", "/docs/big.bin", {{"depth", "0"}},
                                 "<D:propfind xmlns:D=\"DAV:\"><D:prop><x xmlns=\"urn:t\"/></D:prop></D:propfind>")
                                .body;
  EXPECT_NE(props.find(">kept</x>"), std::string::npos) << props;
}

TEST_F(DavEngineTest, APutWithoutAUsableTemporaryFolderIsRefused) {
  existing("a.txt", test::text("old"));
  const char* saved = std::getenv("TMPDIR");
  // The value is copied into a string because the pointer from getenv() need not survive the
  // setenv() below.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TMPDIR", (dir.path() / "no-such-folder").c_str(), 1);
  // The engine was built while TMPDIR was still good, so the folder must be looked up when the PUT
  // arrives.
  Reply r = call(kAlice, "PUT", "/docs/a.txt", {}, "new");
  // The environment belongs to the whole process. It is put back before the checks, and a variable
  // that was not set is removed rather than set to an empty text.
  if (before) {
    ::setenv("TMPDIR", before->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body, "the temporary folder for uploads is not usable");
  EXPECT_EQ(content("/docs/a.txt"), "old");
}

TEST_F(DavEngineTest, ABodyBelowTheMinimumRateIsDropped) {
  // The limit is 100 bytes per second, judged over a window of 10 s.
  limits.min_body_bytes_per_second = 100;
  limits.body_rate_window = 10s;
  make_engine();
  existing("a.txt", test::text("old"));
  struct Case {
    std::string method;
    std::size_t chunk;
    int status;
  };
  // Chunks every 4 s: 300 bytes make 75 B/s, 500 bytes 125 B/s.
  const std::vector<Case> cases = {
      {"PUT", 300, 408},
      {"PROPPATCH", 300, 408},
      {"PUT", 500, 204},
  };
  // The row that succeeds comes last, because the slow rows expect the file to hold "old" still.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.chunk));
    std::vector<std::string> chunks(6, std::string(c.chunk, 'x'));
    // Each read moves the clock 4 s first, so six chunks take 24 s of test time, well past the
    // window. No real time passes.
    auto body = std::make_shared<ChunkedBody>(chunks, true, [this] { now += 4s; });
    Reply r = call_with(kAlice, c.method, "/docs/a.txt", {}, body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 408) {
      EXPECT_EQ(r.body, "the request body arrived too slowly");
      // Fewer than 6 * 300 = 1800 bytes were taken, which shows that the engine gave up during the
      // body and not after reading it all.
      EXPECT_LT(body->delivered(), 6 * c.chunk);
      EXPECT_EQ(content("/docs/a.txt"), "old");
    }
  }
  // Six chunks of 500 bytes, all accepted.
  EXPECT_EQ(content("/docs/a.txt"), std::string(3000, 'x'));
}

TEST_F(DavEngineTest, CopyAndMoveStayOnThisServer) {
  existing("a.txt", test::text("a"));
  struct Case {
    std::string method;
    std::string destination;
    int status;
    // The name that would appear under /docs if the request were carried out. Each row has its own
    // name unless it is refused, so no row meets the result of an earlier one.
    std::string made;
  };
  // Host and port must both match the request's authority dav.example:8080. Another port is
  // another server, upper case in the host makes no difference, and a destination that is only a
  // path is always local.
  const std::vector<Case> cases = {
      {"COPY", "http://other.example/dav/docs/b.txt", 502, "b.txt"},
      {"COPY", "http://dav.example:8081/dav/docs/b.txt", 502, "b.txt"},
      {"MOVE", "https://evil.example:8080/dav/docs/c.txt", 502, "c.txt"},
      {"COPY", "http://DAV.example:8080/dav/docs/d.txt", 201, "d.txt"},
      {"COPY", "/dav/docs/e.txt", 201, "e.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    Reply r = call(kAlice, c.method, "/docs/a.txt", {{"destination", c.destination}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 502) {
      EXPECT_EQ(r.body, "the destination is on another server");
    }
    EXPECT_EQ(call(kAlice, "GET", "/docs/" + c.made).status, c.status == 502 ? 404 : 200);
    // The source stays in every row: COPY leaves it alone, and the only MOVE is refused before it
    // changes anything.
    EXPECT_EQ(content("/docs/a.txt"), "a");
  }
}

TEST_F(DavEngineTest, GetHonoursRangesAndPreconditions) {
  {
    // The file is added at the remote directly rather than through existing(), because its write
    // time has to be set by hand.
    const std::string id = remote->add(docs_id, "a.txt", false, test::text("0123456789"));
    // The inner scope releases the account's mutex before the folder is read below.
    std::lock_guard guard(remote->account().mutex);
    // Unix seconds times 10,000,000 give 100 ns intervals, then the epoch is shifted. The result
    // is 1 January 2020, which lies between the 1994 and 2100 dates used below. It is a whole
    // second, so an HTTP date can express it exactly.
    remote->account().files[id].write_time = FileTime{1'577'836'800ULL * 10'000'000ULL + kUnixEpochIntervals};
  }
  // The file was put at the remote without the file system taking part, so the folder is read once
  // before the first GET.
  ASSERT_TRUE(run(read_dir(std::nullopt, *fs, "/docs", true, false, false)));
  const Reply plain = call(kAlice, "GET", "/docs/a.txt");
  ASSERT_EQ(plain.status, 200);
  // The validators are taken from a real answer, so the rows do not depend on how the engine forms
  // its etag.
  const std::string etag(plain.headers.get("etag").value_or(""));
  const std::string modified(plain.headers.get("last-modified").value_or(""));
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  struct Case {
    http::Headers headers;
    int status;
    std::string body;
    std::string content_range;
  };
  // The file has 10 bytes: "bytes=-3" means the last three, 7-9, and a start at 20 gives 416 with
  // only the size. If-Match compares strongly, so a W/ etag fails, while If-None-Match compares
  // weakly and accepts it. If-None-Match overrules If-Modified-Since, and a date that cannot be
  // parsed is ignored. When If-Range does not match, the range is dropped and the whole file is
  // sent with 200.
  const std::vector<Case> cases = {
      {{{"range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {{{"range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"range", "bytes=8-"}}, 206, "89", "bytes 8-9/10"},
      {{{"range", "bytes=20-"}}, 416, "", "bytes */10"},
      {{{"if-match", "\"other\""}}, 412, "", ""},
      {{{"if-match", "W/" + etag}}, 412, "", ""},
      {{{"if-match", "\"other\", " + etag}}, 200, "0123456789", ""},
      {{{"if-match", "*"}}, 200, "0123456789", ""},
      {{{"if-none-match", etag}}, 304, "", ""},
      {{{"if-none-match", "W/" + etag}}, 304, "", ""},
      {{{"if-none-match", "*"}}, 304, "", ""},
      {{{"if-none-match", "\"other\""}}, 200, "0123456789", ""},
      {{{"if-modified-since", modified}}, 304, "", ""},
      {{{"if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200, "0123456789", ""},
      {{{"if-modified-since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304, "", ""},
      {{{"if-modified-since", "Friday, 01-Jan-99 00:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"if-modified-since", "Fri Jan  1 00:00:00 2100"}}, 304, "", ""},
      {{{"if-modified-since", "not a date"}}, 200, "0123456789", ""},
      {{{"if-none-match", "\"other\""}, {"if-modified-since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"range", "bytes=2-4"}, {"if-range", etag}}, 206, "234", "bytes 2-4/10"},
      {{{"range", "bytes=2-4"}, {"if-range", "\"old\""}}, 200, "0123456789", ""},
      {{{"range", "bytes=2-4"}, {"if-range", modified}}, 206, "234", "bytes 2-4/10"},
      {{{"range", "bytes=2-4"}, {"if-range", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& f : c.headers.fields()) trace += f.name + ": " + f.value + "; ";
    SCOPED_TRACE(trace);
    // HEAD has to give the same status and headers as GET, with the body always empty.
    for (const char* method : {"GET", "HEAD"}) {
      Reply r = call(kAlice, method, "/docs/a.txt", c.headers);
      EXPECT_EQ(r.status, c.status) << method;
      EXPECT_EQ(r.body, std::string(method) == "GET" ? c.body : "") << method;
      EXPECT_EQ(std::string(r.headers.get("content-range").value_or("")), c.content_range) << method;
      if (c.status == 304) {
        // A client uses the etag of a 304 to refresh the copy it holds, so it must be there.
        EXPECT_EQ(std::string(r.headers.get("etag").value_or("")), etag);
      }
    }
  }
}

// A server-side COPY reads its source as an ordinary read of the downloaders (priority 1): a
// background read (0) is never recorded as the range handed out, so read-ahead stalls.
class DavEngineReads : public DavEngineTest {
 protected:
  void SetUp() override {
    DavEngineTest::SetUp();
    remote->own_reads = false;
    // The base SetUp() has already built an engine over the old layer. It goes first, then the
    // layer is put into retired instead of being destroyed, and a new layer and engine take their
    // place.
    engine.reset();
    retired.push_back(std::move(fs));
    fs = new_layer("reads-db");
    make_engine();
    set_entry_readers(readers);
  }
  void TearDown() override {
    // The readers are installed globally, so they are taken out before the rest of the fixture is
    // dismantled.
    set_entry_readers(nullptr);
    DavEngineTest::TearDown();
  }
  std::shared_ptr<test::RecordingReaders> readers = std::make_shared<test::RecordingReaders>();
};

TEST_F(DavEngineReads, ACopyReadsItsSourceAsAnOrdinaryRead) {
  existing("film.bin", test::text("abc"));
  // The bytes come from the recording readers, so they are set to match the file's real content
  // and length.
  readers->read_bytes = test::text("abc");
  Reply r = call(kAlice, "COPY", "/docs/film.bin", {{"destination", "/dav/docs/copy.bin"}});
  EXPECT_EQ(r.status, 201) << r.body;
  const auto calls = readers->calls();
  // The recorded text means offset 0, length 3. Exactly one such read is wanted, so a repeated
  // read or one with another priority instead fails the test.
  EXPECT_EQ(std::ranges::count(calls, "read film.bin 0+3 attempts none priority 1"), 1)
      << testing::PrintToString(calls);
}

}  // namespace
}  // namespace qv::dav
