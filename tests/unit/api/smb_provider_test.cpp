// What is particular to the SMB provider: UNC paths and URLs, the space sums, building it from
// saved records, the bounded table of read handles, and against the loopback smbd of
// support/smbd_peer.h: the texts of a refused or missing server, listings of a file or a
// missing folder, read-ahead blocks that never outlive a change of their file, a rename onto
// an existing name, and uploads over an existing file that fail without touching it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/smb/apismb.h"
#include "core/runtime.h"
#include "entry/entry.h"
#include "registry/creators.h"
#include "support/memory_provider.h"
#include "support/prerequisite.h"
#include "support/smbd_peer.h"
#include "support/test_support.h"
#include "support/stalling_source.h"
#include "support/upload_source.h"

namespace qv::test {
namespace {

// Named through its namespace: another test file of the same unity batch has its own.
using SmbUploadSource = ::qv::test::UploadSource;

Bytes smb_test_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes smb_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void smb_put_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes slice(const Bytes& b, std::uint64_t offset, std::uint64_t length) {
  const auto start = std::min<std::uint64_t>(offset, b.size());
  const auto end = std::min<std::uint64_t>(b.size(), offset + length);
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(start), b.begin() + static_cast<std::ptrdiff_t>(end));
}

// ---- without a server ---------------------------------------------------------------------

TEST(SmbPaths, IdsBecomeUncPathsBelowTheRoot) {
  const struct {
    std::string root, id, unc;
  } cases[] = {
      {"/", "/docs/a.txt", R"(\\fs1\data\docs\a.txt)"},
      {"/home/", "/a.txt", R"(\\fs1\data\home\a.txt)"},
      {"home", "/a.txt", R"(\\fs1\data\home\a.txt)"},
      {"/", "/", R"(\\fs1\data)"},
      {"/", "/docs/", R"(\\fs1\data\docs\)"},
      {"/home", "/", R"(\\fs1\data\home\)"},
  };
  for (const auto& c : cases) {
    const std::string path = join_remote_path(c.root, c.id);
    EXPECT_EQ(smb::unc_path("fs1", "data", path), c.unc) << c.root << " + " << c.id;
    auto checked = smb::checked_unc_path("fs1", "data", path);
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, c.unc);
  }
  const struct {
    std::string server, share, text;
  } refused[] = {
      {"", "data", R"(Invalid UNC path '\\\data': )"},
      {"a/b", "data", R"(Invalid UNC path '\\a/b\data': )"},
      {"fs1", "", R"(Invalid UNC path '\\fs1\': )"},
      {"fs1", R"(da\ta)", R"(Invalid UNC path '\\fs1\da\ta': )"},
  };
  for (const auto& r : refused) {
    auto checked = smb::checked_unc_path(r.server, r.share, "");
    ASSERT_FALSE(checked) << r.server << " " << r.share;
    EXPECT_EQ(checked.error().kind(), ErrorKind::GeneralFailure);
    EXPECT_TRUE(checked.error().text().starts_with(r.text)) << checked.error().text();
  }
}

TEST(SmbPaths, UrlsCarryThePortAndEncodeEachName) {
  SmbLoginInfo login{"nas", "my share", 1445, "u", "p"};
  const struct {
    std::string path, url;
  } cases[] = {
      {"", "smb://nas:1445/my%20share"},
      {"/", "smb://nas:1445/my%20share"},
      {"/docs/a b.txt", "smb://nas:1445/my%20share/docs/a%20b.txt"},
      {"home/100%#?;@.txt", "smb://nas:1445/my%20share/home/100%25%23%3F%3B%40.txt"},
      {"/\xc3\xa9t\xc3\xa9", "smb://nas:1445/my%20share/%C3%A9t%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(smb::url(login, c.path), c.url) << c.path;
  login.server = "::1";
  EXPECT_EQ(smb::url(login, "/a"), "smb://[::1]:1445/my%20share/a");
}

TEST(SmbSpace, UnitsBecomeBytesThatNeverOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* what;
    smb::FullSize units;
    SpaceInfo space;
  } cases[] = {
      {"caller's units", {1'000'000, 250'000, 900'000, 8, 512}, {4'096'000'000, 3'072'000'000, 1'024'000'000}},
      {"no caller's units: the volume's", {100, 0, 10, 1, 4096}, {409'600, 368'640, 40'960}},
      {"more free than total", {10, 20, 20, 1, 512}, {5'120, 0, 10'240}},
      {"products saturate, then the limit", {kHuge / 2, 1, 1, 8, 512}, {kMax, kMax, 4'096}},
      {"free above the limit, used from the unlimited figures", {kHuge, kHuge - 1, 0, 1, 1}, {kMax, 1, kMax}},
      {"zero unit", {100, 50, 50, 0, 512}, {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(smb::space_of(c.units), c.space) << c.what;
}

TEST(SmbRecord, BuildsTheProviderFromSavedRecordsWithoutConnecting) {
  CloudAPIDownloaderConfig none = default_downloader_config();
  none.max_download_threads = 0;
  CloudAPIDownloaderConfig eight = default_downloader_config();
  eight.max_download_threads = 8;
  const struct {
    const char* what;
    SmbLoginInfo login;
    std::optional<CloudAPIDownloaderConfig> saved;
    std::string user, root;
    std::size_t permits;
  } cases[] = {
      {"plain", {"s", "d", 445, "u", "p"}, {}, "u@s-d", "/", 2},
      {"workgroup is not in the user", {"nas", "media", 1445, "alice", "p", "CORP"}, {}, "alice@nas-media", "/", 2},
      {"root kept as stored", {"s", "d", 445, "u", "p", {}, "/home/"}, {}, "u@s-d", "/home/", 2},
      {"empty root stays empty", {"s", "d", 445, "u", "p", {}, ""}, {}, "u@s-d", "", 2},
      {"no download threads: one permit", {"s", "d", 445, "u", "p"}, none, "u@s-d", "/", 1},
      {"eight download threads", {"s", "d", 445, "u", "p"}, eight, "u@s-d", "/", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CloudAPIConfig account;
    account.downloader_config = c.saved;
    auto built = smb_new_from_login(c.login.to_msgpack(), account);
    ASSERT_TRUE(built) << built.error().message();
    auto* api = dynamic_cast<SmbAPI*>(built->get());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->api_user(), c.user);
    EXPECT_EQ(api->api_name(), "SMB");
    EXPECT_EQ(api->data_source_type(), DataSourceType::Smb);
    EXPECT_EQ(api->root_path(), c.root);
    EXPECT_EQ(api->read_permits(), c.permits);
    EXPECT_EQ(api->idle_contexts(), 0u);
    EXPECT_TRUE(api->matches_account("SMB", c.user));
    EXPECT_FALSE(api->matches_account("smb", c.user));
    EXPECT_EQ(*api->save_to_messagepack(), c.login.to_msgpack());
    const std::string debug = api->diagnostic();
    EXPECT_EQ(debug, fmt::format("SmbAPI {{ user: {}, root_path: {} }}", debug_quote(c.user), debug_quote(c.root)));
  }
  for (const Bytes& bad : {Bytes{0xc4, 0x01, 0x00}, Bytes{}}) {
    auto built = smb_new_from_login(bad, CloudAPIConfig{});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), ErrorKind::MsgPackError);
  }
}

TEST(SmbRecord, SettingsKeepOneUploadAndTheReadPermits) {
  SmbAPI api(SmbLoginInfo{"s", "d", 445, "u", "secret pass"}, default_downloader_config());
  for (const auto& [given, kept] : {std::pair{4, 1}, std::pair{1, 1}, std::pair{0, 0}}) {
    CloudAPIDownloaderConfig c = default_downloader_config();
    c.max_upload_threads = given;
    c.max_download_threads = 9;
    api.set_downloader_config(c);
    EXPECT_EQ(api.downloader_config().max_upload_threads, kept) << given;
    EXPECT_EQ(api.downloader_config().max_download_threads, 9);
  }
  EXPECT_EQ(api.read_permits(), 2u);
  const auto caps = api.capabilities();
  EXPECT_TRUE(caps.is_cloud_api);
  EXPECT_FALSE(caps.is_login_local_only);
  EXPECT_EQ(api.diagnostic().find("secret"), std::string::npos);
}

TEST(SmbReadHandles, TheTableIsBoundedAndDropsWholeTrees) {
  SmbReadHandles table;
  auto first = table.get_or_add("/a/0");
  EXPECT_EQ(table.get_or_add("/a/0"), first);
  for (std::size_t i = 1; i < kSmbReadHandleLimit; ++i) table.get_or_add("/a/" + std::to_string(i));
  EXPECT_EQ(table.size(), kSmbReadHandleLimit);
  table.get_or_add("/b");
  EXPECT_EQ(table.size(), kSmbReadHandleLimit);
  EXPECT_FALSE(table.holds("/a/0"));  // the oldest went
  EXPECT_TRUE(table.holds("/b"));
  for (const char* p : {"/x/y", "/x/y/z", "/x/yz", "/x"}) table.get_or_add(p);
  table.drop_tree("/x/y/");
  EXPECT_FALSE(table.holds("/x/y"));
  EXPECT_FALSE(table.holds("/x/y/z"));
  EXPECT_TRUE(table.holds("/x/yz"));
  EXPECT_TRUE(table.holds("/x"));
  // A file seen with another size or write time gets a new record (and so a new block).
  auto v1 = table.get_or_add("/v", 10, FileTime{1});
  EXPECT_EQ(table.get_or_add("/v", 10, FileTime{1}), v1);
  auto v2 = table.get_or_add("/v", 10, FileTime{2});
  EXPECT_NE(v2, v1);
  EXPECT_NE(table.get_or_add("/v", 11, FileTime{2}), v2);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
}

// A block fetch's pieces cover it exactly, in order, one per context at most, none smaller
// than kSmbReadPiece unless the block is one piece, and all but the last on 64 KiB.
TEST(SmbReadPieces, PiecesCoverTheBlockOnePerContext) {
  constexpr std::uint64_t P = kSmbReadPiece, K = 65'536;
  const struct {
    std::uint64_t want;
    std::size_t contexts;
    std::size_t pieces;
  } cases[] = {
      {0, 4, 1},          {1, 4, 1},         {2 * P - 1, 4, 1}, {2 * P, 4, 2},      {4 * P, 4, 4},
      {4 * P, 1, 1},      {4 * P, 0, 1},     {9 * P, 4, 4},     {5 * P + 3, 4, 4},  {3 * P + K + 7, 3, 3},
      {2 * P + 1, 2, 2},  {64 * P, 8, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("want {} on {} contexts", c.want, c.contexts));
    const auto pieces = smb_read_pieces(c.want, c.contexts);
    ASSERT_EQ(pieces.size(), c.pieces);
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].at, at);
      if (pieces.size() > 1) {
        EXPECT_GE(pieces[i].length, P) << i;
      }
      if (i + 1 < pieces.size()) {
        EXPECT_EQ(pieces[i].length % K, 0u) << i;
      }
      at += pieces[i].length;
    }
    EXPECT_EQ(at, c.want);
  }
}

// Each reader that goes on where its block ends doubles its next fetch up to the largest read,
// beside another reader of the same file; a reader elsewhere takes the stalest block and starts
// over; no fetch passes the end of the file or falls short of the request.
TEST(SmbReadHandles, EachSequentialReaderGrowsItsOwnReadAhead) {
  constexpr std::uint64_t M = kSmbReadAhead;
  SmbReadHandle h("/f", 100 * M, FileTime{1}, 1);
  const auto miss = [&](std::uint64_t offset, std::uint64_t length) {
    EXPECT_FALSE(smb_block_hit(h, offset, length));
    const auto plan = smb_plan_miss(h, offset, length);
    smb_keep_block(h, plan.slot, offset, Bytes(std::min(plan.want, h.size - std::min(offset, h.size)), 7));
    return plan.want;
  };
  const struct {
    std::uint64_t offset, length, want;
  } steps[] = {
      {0, 4096, M},             // reader A: the minimum block
      {50 * M, 4096, M},        // reader B beside it
      {M, 4096, 2 * M},         // A goes on where its block ends: doubled
      {51 * M, 4096, 2 * M},    // so does B
      {3 * M, M, 4 * M},        //
      {53 * M, 4096, 4 * M},    //
      {7 * M, 4096, 8 * M},     //
      {57 * M, 4096, 8 * M},    //
      {15 * M, 4096, 8 * M},    // never past the largest read
      {80 * M, 4096, M},        // reader C takes B's block (A read last)
      {65 * M, 4096, M},        // so B starts over, in A's block
      {81 * M, 3 * M, 3 * M},   // never less than asked for
      {84 * M, 4096, 4 * M},    //
      {99 * M + M / 2, 4096, M / 2},  // never past the end of the file
      {100 * M, 4096, 4096},          // at the end: what was asked (the server answers short)
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.offset / M);
    EXPECT_EQ(miss(s.offset, s.length), s.want);
  }
  // A kept block answers reads inside it.
  const auto hit = smb_block_hit(h, 85 * M, 50);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, Bytes(50, 7));
  EXPECT_FALSE(smb_block_hit(h, 88 * M - 10, 50));
}

// Two readers of one file each read in order from where they began (the downloaders of a file
// read neighbouring ranges), each read answered as the provider answers it: from a kept block,
// by waiting for the running prefetch, or by a fetch of its own. Neither reader fetches into
// where the other began; one that ran into the other's start gives its block to a reader
// elsewhere; prefetches double the window, take at least the reader's piece and stop at the
// end of the file.
TEST(SmbReadHandles, ReadersFetchAheadOnlyUpToWhereAnotherBegan) {
  constexpr std::uint64_t M = kSmbReadAhead;
  SmbReadHandle h("/f", 100 * M, FileTime{1}, 1);
  using Range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;  // offset, size in MiB
  struct Outcome {
    char how = 'h';  // 'h' kept block, 't' the prefetch taken, 'm' its own fetch
    std::size_t slot = 0;
    Range fetched, ahead;
    bool operator==(const Outcome&) const = default;
  };
  const auto prefetch_after = [&](std::size_t slot) -> Range {
    auto p = smb_plan_prefetch(h, slot);
    if (!p) return std::nullopt;
    smb_keep_prefetch(h, slot, SmbPrefetch{p->offset, p->want, {}});
    return std::pair{p->offset / M, p->want / M};
  };
  const auto read = [&](std::uint64_t offset, std::uint64_t length) -> Outcome {
    if (smb_block_hit(h, offset, length)) return {};
    if (auto taken = smb_take_prefetch(h, offset)) {
      smb_keep_block(h, taken->slot, taken->prefetch.offset, Bytes(taken->prefetch.want, 7));
      return {'t', taken->slot, std::pair{taken->prefetch.offset / M, taken->prefetch.want / M},
              prefetch_after(taken->slot)};
    }
    auto plan = smb_plan_miss(h, offset, length);
    smb_keep_block(h, plan.slot, offset, Bytes(plan.want, 7));
    return {'m', plan.slot, std::pair{offset / M, plan.want / M}, plan.sequential ? prefetch_after(plan.slot) : Range{}};
  };
  const struct {
    const char* what;
    std::uint64_t offset, length;
    Outcome outcome;
  } steps[] = {
      {"A begins", 0, M, {'m', 0, Range{{0, 1}}, {}}},
      {"B begins", 28 * M, M, {'m', 1, Range{{28, 1}}, {}}},
      {"A goes on: doubled, and the next block ahead", M, M, {'m', 0, Range{{1, 2}}, Range{{3, 4}}}},
      {"inside A's block", 2 * M, M, {}},
      {"A waits for its prefetch", 3 * M, M, {'t', 0, Range{{3, 4}}, Range{{7, 8}}}},
      {"never more than the largest read", 7 * M, M, {'t', 0, Range{{7, 8}}, Range{{15, 8}}}},
      {"ahead only up to B's start", 15 * M, M, {'t', 0, Range{{15, 8}}, Range{{23, 5}}}},
      {"at B's start, nothing ahead", 23 * M, M, {'t', 0, Range{{23, 5}}, {}}},
      {"a reader elsewhere takes A's block, not B's", 60 * M, 2 * M, {'m', 0, Range{{60, 2}}, {}}},
      {"B goes on up to where that reader began", 29 * M, M, {'m', 1, Range{{29, 2}}, Range{{31, 4}}}},
      {"A's reader goes on", 62 * M, 3 * M, {'m', 0, Range{{62, 3}}, Range{{65, 4}}}},
      {"C takes the stalest block", 80 * M, 5 * M, {'m', 1, Range{{80, 5}}, {}}},
      {"large pieces: at least one ahead", 85 * M, 5 * M, {'m', 1, Range{{85, 5}}, Range{{90, 5}}}},
      {"ahead no further than the end", 90 * M, 5 * M, {'t', 1, Range{{90, 5}}, Range{{95, 5}}}},
      {"at the end, nothing ahead", 95 * M, 5 * M, {'t', 1, Range{{95, 5}}, {}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const Outcome got = read(s.offset, s.length);
    EXPECT_EQ(got.how, s.outcome.how);
    EXPECT_EQ(got.slot, s.outcome.slot);
    EXPECT_EQ(got.fetched, s.outcome.fetched);
    EXPECT_EQ(got.ahead, s.outcome.ahead);
  }
  // A running prefetch is waited for by one read inside its range; none is planned beside it.
  smb_keep_prefetch(h, 0, SmbPrefetch{70 * M, M, {}});
  EXPECT_FALSE(smb_plan_prefetch(h, 0));
  EXPECT_FALSE(smb_take_prefetch(h, 69 * M));
  auto taken = smb_take_prefetch(h, 70 * M + 10);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->slot, 0u);
  EXPECT_FALSE(smb_take_prefetch(h, 70 * M + 10));
}

// The blocks and running prefetches of an account's handles are counted while they exist;
// past the budget the stalest blocks go, and a prefetch that would pass it is not started.
TEST(SmbReadHandles, TheAccountsBlocksStayWithinTheBudget) {
  constexpr std::uint64_t M = kSmbReadAhead;
  SmbReadHandles table;
  std::vector<std::shared_ptr<SmbReadHandle>> handles;
  for (int i = 0; i < 12; ++i) {
    auto h = table.get_or_add("/f" + std::to_string(i), 100 * M, FileTime{1});
    std::lock_guard lock(h->mutex);
    smb_keep_block(*h, 0, 0, Bytes(8 * M, 1));
    handles.push_back(h);
  }
  EXPECT_EQ(table.memory(), 96 * M);
  table.trim();
  EXPECT_LE(table.memory(), kSmbReadAheadBudget);
  EXPECT_GT(table.memory(), kSmbReadAheadBudget - 8 * M);
  // The stalest went, the latest stayed.
  for (int i = 0; i < 12; ++i) {
    std::lock_guard lock(handles[i]->mutex);
    EXPECT_EQ(handles[i]->blocks[0].bytes.empty(), i < 12 - static_cast<int>(kSmbReadAheadBudget / (8 * M))) << i;
  }
  {
    auto& last = *handles.back();
    std::lock_guard lock(last.mutex);
    // Full: no prefetch; a running one counts at its size.
    EXPECT_FALSE(smb_plan_prefetch(last, 0));
    ASSERT_TRUE(smb_plan_prefetch(last, 0, kSmbReadAheadBudget + 8 * M));
    const std::uint64_t before = table.memory();
    smb_keep_prefetch(last, 0, SmbPrefetch{8 * M, 8 * M, {}});
    EXPECT_EQ(table.memory(), before + 8 * M);
    ASSERT_TRUE(smb_take_prefetch(last, 8 * M));
    EXPECT_EQ(table.memory(), before);
  }
  // Dropped handles still count while in use, and not once gone.
  table.clear();
  EXPECT_GT(table.memory(), 0u);
  handles.clear();
  EXPECT_EQ(table.memory(), 0u);
}

// ---- against smbd ---------------------------------------------------------------------------

class SmbPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (SmbdPeer::missing_prerequisite()) return;
    peer_ = new SmbdPeer();
    if (!peer_->start()) ADD_FAILURE() << "smbd did not start: " << peer_->log();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (auto missing = SmbdPeer::missing_prerequisite()) QV_MISSING_PREREQUISITE(*missing);
    runtime_ = create_runtime("qv-smb-test", 2);
    top_ = peer_->share_folder() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(top_);
  }
  void TearDown() override {
    runtime_.reset();
    smb::set_io_bound(std::chrono::seconds(20));
    if (!top_.empty()) std::filesystem::remove_all(top_);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return block_on(*runtime_, std::move(task));
  }

  SmbLoginInfo record(const SmbdPeer& peer, std::string password = SmbdPeer::kPassword) const {
    return SmbLoginInfo{"127.0.0.1", SmbdPeer::kShare, peer.port(), SmbdPeer::kUser, std::move(password), {},
                        "/" + top_.filename().string()};
  }
  std::shared_ptr<SmbAPI> provider(const SmbdPeer& peer) const {
    return std::make_shared<SmbAPI>(record(peer), default_downloader_config());
  }

  EntryHandle root_of(const SmbAPI& api) { return entry_new(new_entry("/", "", FileType::Directory, 0), api); }
  EntryHandle file_of(const SmbAPI& api, const std::string& name, std::uint64_t size) {
    auto e = entry_new(new_entry("/" + name, name, FileType::RegularFile, size), api);
    entry_set_parent(*e, root_of(api));
    return e;
  }

  // Uploads entry with the source's content (linked to it, as a copy's entry is).
  Result<void> upload_with(const std::shared_ptr<SmbAPI>& api, const EntryHandle& entry,
                           const std::shared_ptr<SmbUploadSource>& source) {
    RegisteredProviders registered;
    registered.add(api);
    registered.add(source);
    entry->cells().linked_entry.set(
        entry_new(new_entry("src", "src", FileType::RegularFile, entry_size(*entry)), *source));
    return run(api->upload(entry, nullptr, false, nullptr));
  }

  std::size_t scratch_files() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(top_)) {
      if (e.path().filename().string().starts_with(".qv-")) ++n;
    }
    return n;
  }

  static SmbdPeer* peer_;
  std::filesystem::path top_;
  std::unique_ptr<Runtime> runtime_;
};
SmbdPeer* SmbPeerTest::peer_ = nullptr;

using SmbConnect = SmbPeerTest;

TEST_F(SmbConnect, ARefusedOrMissingServerGivesTheConnectText) {
  smb::set_io_bound(std::chrono::seconds(5));
  SmbdPeer down;  // never started: nothing listens on its port
  const struct {
    const char* what;
    SmbLoginInfo login;
  } cases[] = {
      {"wrong password", record(*peer_, "wrong")},
      {"no server", record(down)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto logged_in = run(SmbAPI::login(c.login));
    ASSERT_FALSE(logged_in);
    EXPECT_EQ(logged_in.error().kind(), ErrorKind::ConnectionRefused);
    EXPECT_TRUE(logged_in.error().text().starts_with(R"(SMB connect to \\127.0.0.1\share failed: )"))
        << logged_in.error().text();
    EXPECT_EQ(logged_in.error().text().find(c.login.password), std::string::npos);
    // A saved account: the first operation connects and fails alike, every time; space
    // falls back to the default.
    auto api = std::make_shared<SmbAPI>(c.login, default_downloader_config());
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto listed = run(api->get_subfiles(root_of(*api), false));
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().text(), logged_in.error().text());
    }
    constexpr std::int64_t kUnknown = 11'258'999'068'426'240;
    EXPECT_EQ(*run(api->get_space_info(root_of(*api))), (SpaceInfo{kUnknown, 0, kUnknown}));
  }
}

TEST_F(SmbConnect, LoginKeepsItsContextAndListingsShowWhatIsThere) {
  std::filesystem::create_directories(top_ / "sub");
  smb_put_bytes(top_ / "a.txt", Bytes(4096, 'a'));
  smb_put_bytes(top_ / ".hidden", Bytes{1});
  auto api = run(SmbAPI::login(record(*peer_)));
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_EQ((*api)->idle_contexts(), 1u);
  auto listed = run((*api)->get_subfiles(root_of(**api), false));
  ASSERT_TRUE(listed) << listed.error().message();
  std::map<std::string, std::pair<FileType, std::uint64_t>> seen;
  for (const auto& e : *listed) seen[entry_id(*e)] = {entry_is_dir(*e) ? FileType::Directory : FileType::RegularFile, entry_size(*e)};
  EXPECT_EQ(seen, (std::map<std::string, std::pair<FileType, std::uint64_t>>{
                      {"/a.txt", {FileType::RegularFile, 4096}},
                      {"/.hidden", {FileType::RegularFile, 1}},
                      {"/sub", {FileType::Directory, 0}}}));
  EXPECT_EQ((*api)->idle_contexts(), 1u);

  auto file = run((*api)->get_subfiles(file_of(**api, "a.txt", 4096), false));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), ErrorKind::NotDirectory);
  EXPECT_EQ(file.error().text(), "/a.txt is not a directory");
  auto missing = run((*api)->get_subfiles(entry_new(new_entry("/nope", "nope", FileType::Directory, 0), **api), false));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("SMB open dir failed: ")) << missing.error().text();

  // Space of the share's volume; a file gives the default.
  auto space = *run((*api)->get_space_info(root_of(**api)));
  EXPECT_GT(space.total, 0);
  EXPECT_NE(space.total, 11'258'999'068'426'240);
  EXPECT_EQ(space.used + space.free <= space.total || space.used == 0, true);
  EXPECT_EQ(run((*api)->get_space_info(file_of(**api, "a.txt", 4096)))->total, 11'258'999'068'426'240);
}

using SmbContent = SmbPeerTest;

TEST_F(SmbContent, ReadsAnswerFromTheBlockUntilTheFileChangesThroughTheProvider) {
  const Bytes first = smb_test_bytes(3'000'000, 1);
  const Bytes second = smb_test_bytes(3'000'000, 2);
  smb_put_bytes(top_ / "f.bin", first);
  auto api = provider(*peer_);
  auto f = file_of(*api, "f.bin", first.size());
  const auto read = [&](std::uint64_t offset, std::uint64_t length) {
    auto got = run(api->lazy_read(f, offset, length));
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : Bytes{};
  };
  EXPECT_EQ(read(0, 4096), slice(first, 0, 4096));
  // Changed behind the provider's back: the block (1 MiB from 0) still answers, a read past
  // it fetches the new content.
  smb_put_bytes(top_ / "f.bin", second);
  EXPECT_EQ(read(4096, 4096), slice(first, 4096, 4096));
  EXPECT_EQ(read(1'048'000, 1'000), slice(second, 1'048'000, 1'000));
  EXPECT_EQ(read(2'999'000, 4096), slice(second, 2'999'000, 1'000));
  EXPECT_EQ(read(2'097'152, 900'000), slice(second, 2'097'152, 900'000));

  // Every change through the provider drops the path's block.
  const struct {
    const char* what;
    std::function<void()> change;
    Bytes expected;
  } changes[] = {
      {"write", [&] { ASSERT_TRUE(run(api->write(f, 0, 2'097'200, Bytes(16, 0xEE)))); }, [&] {
         Bytes b = second;
         std::fill_n(b.begin() + 2'097'200, 16, 0xEE);
         return b;
       }()},
      {"upload", [&] {
         auto source = std::make_shared<SmbUploadSource>("Src", "src");
         source->content.assign(first.begin(), first.end());
         auto uploaded = upload_with(api, f, source);
         ASSERT_TRUE(uploaded) << uploaded.error().message();
       }, first},
      {"close", [&] {
         smb_put_bytes(top_ / "f.bin", second);
         ASSERT_TRUE(run(api->close_file(f, 1)));
       }, second},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    (void)read(2'097'152, 100);  // a block over the range the change touches
    c.change();
    EXPECT_EQ(read(2'097'152, 100), slice(c.expected, 2'097'152, 100));
    EXPECT_EQ(read(0, 64), slice(c.expected, 0, 64));
  }
  EXPECT_EQ(smb_file_bytes(top_ / "f.bin"), second);

  // Random offsets across the file, beyond its end too.
  std::mt19937_64 rng(9);
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t offset = rng() % 3'100'000, length = 1 + rng() % 1'500'000;
    EXPECT_EQ(read(offset, length), slice(second, offset, length)) << offset << "+" << length;
  }
  auto folder = run(api->lazy_read(root_of(*api), 0, 10));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ErrorKind::NotRegulaFile);
  auto write_missing = run(api->write(file_of(*api, "missing.bin", 0), 0, 0, Bytes{1}));
  ASSERT_FALSE(write_missing);
  EXPECT_TRUE(write_missing.error().text().starts_with("SMB open for write failed: ")) << write_missing.error().text();
}

// A reader that goes on in order is answered from prefetched blocks, byte for byte up to the
// end of the file; a write through the provider while a prefetch runs is never answered from
// that prefetch.
TEST_F(SmbContent, AReaderInOrderGetsPrefetchedBlocksUntilTheFileChanges) {
  constexpr std::uint64_t M = 1'048'576;
  const Bytes content = smb_test_bytes(20'000'000, 5);
  smb_put_bytes(top_ / "seq.bin", content);
  auto api = provider(*peer_);
  auto f = file_of(*api, "seq.bin", content.size());
  const std::string path = "/" + top_.filename().string() + "/seq.bin";
  const auto prefetching_at = [&](std::uint64_t offset) {
    auto handle = api->read_handles().find(path);
    if (!handle) return false;
    std::lock_guard lock(handle->mutex);
    return std::any_of(handle->blocks.begin(), handle->blocks.end(),
                       [&](const SmbReadBlock& b) { return b.next && b.next->offset == offset; });
  };
  for (std::uint64_t at = 0; at < content.size(); at += M) {
    auto got = run(api->lazy_read(f, at, M));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(*got, slice(content, at, M)) << at;
    if (at == M) {
      EXPECT_TRUE(prefetching_at(3 * M));
    }
  }
  EXPECT_LE(api->read_handles().memory(), kSmbReadAheadBudget);

  Bytes changed = content;
  std::fill_n(changed.begin() + 4 * M, 16, 0xEE);
  ASSERT_TRUE(run(api->close_file(f, 1)));
  ASSERT_TRUE(run(api->lazy_read(f, 0, M)));
  ASSERT_TRUE(run(api->lazy_read(f, M, M)));
  ASSERT_TRUE(prefetching_at(3 * M));
  ASSERT_TRUE(run(api->write(f, 0, 4 * M, Bytes(16, 0xEE))));
  for (std::uint64_t at = 3 * M; at < 6 * M; at += M) {
    auto got = run(api->lazy_read(f, at, M));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, slice(changed, at, M)) << at;
  }
}

// A fetch split into pieces (each on its own connection) answers the bytes up to where the
// file ends, however many of its pieces find nothing: the file is shorter than its entry says.
TEST_F(SmbContent, ABlockReadInPiecesEndsWhereTheFileEnds) {
  constexpr std::uint64_t P = kSmbReadPiece;
  const Bytes content = smb_test_bytes(8 * P, 21);
  const struct {
    const char* what;
    std::uint64_t on_server;
    std::uint64_t offset;
    std::uint64_t length;
  } cases[] = {
      {"whole", 8 * P, 0, 8 * P},
      {"the last piece short", 8 * P - 5, 0, 8 * P},
      {"ends inside the second piece", P + P / 2 + 3, 0, 8 * P},
      {"ends where a piece ends", 2 * P, 0, 8 * P},
      {"from an odd offset", 6 * P, P / 3, 7 * P},
      {"nothing there", 0, 0, 4 * P},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes held(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(c.on_server));
    smb_put_bytes(top_ / "short.bin", held);
    auto api = provider(*peer_);
    auto got = run(api->lazy_read(file_of(*api, "short.bin", content.size()), c.offset, c.length));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, slice(held, c.offset, c.length));
  }
}

ApiTask<Bytes> smb_read_whole(std::shared_ptr<SmbAPI> api, EntryHandle entry, std::uint64_t size) {
  co_return co_await api->lazy_read(std::move(entry), 0, size);
}

// A rename, a move or a delete issued while a large read of the same file runs on other
// connections waits for it: the client opens without delete sharing, so the server would
// refuse the change while the read holds the file open. The read is started first but may
// still find the file gone; it is never answered with other bytes.
TEST_F(SmbContent, ChangesOfAFileBeingReadWaitForTheRead) {
  constexpr std::uint64_t kSize = 2 * kSmbReadPiece;
  const Bytes content = smb_test_bytes(kSize, 31);
  std::filesystem::create_directories(top_ / "dest");
  const struct {
    const char* what;
    std::function<ApiTask<void>(const std::shared_ptr<SmbAPI>&, const EntryHandle&, const EntryHandle&)> change;
    const char* left;  // where the file is afterwards, empty when gone
  } cases[] = {
      {"rename", [](const auto& api, const auto& f, const auto&) { return api->rename_file(f, "renamed.bin"); },
       "renamed.bin"},
      {"move", [](const auto& api, const auto& f, const auto& dest) { return api->move_file(f, dest); },
       "dest/big.bin"},
      {"delete", [](const auto& api, const auto& f, const auto&) { return api->delete_file(f, false); }, ""},
  };
  auto api = provider(*peer_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 4; ++round) {
      smb_put_bytes(top_ / "big.bin", content);
      auto f = file_of(*api, "big.bin", kSize);
      auto dest = entry_new(new_entry("/dest", "dest", FileType::Directory, 0), *api);
      auto reading = spawn(*runtime_, smb_read_whole(api, f, kSize));
      auto changed = run(c.change(api, f, dest));
      ASSERT_TRUE(changed) << changed.error().message();
      auto read = reading.wait();
      ASSERT_TRUE(read);
      if (*read) {
        EXPECT_EQ(**read, content);
      } else {
        EXPECT_NE(read->error().text().find("No such file"), std::string::npos) << read->error().message();
      }
      EXPECT_FALSE(std::filesystem::exists(top_ / "big.bin"));
      if (*c.left) {
        EXPECT_EQ(std::filesystem::file_size(top_ / c.left), kSize);
        std::filesystem::remove(top_ / c.left);
      }
    }
  }
}

// Coroutines get their values as parameters: a lambda's captures would end with the lambda.
ApiTask<void> smb_read_randomly(std::shared_ptr<SmbAPI> api, std::vector<std::pair<EntryHandle, const Bytes*>> files,
                                unsigned seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 12; ++i) {
    const auto& [entry, content] = files[(seed + static_cast<unsigned>(i)) % files.size()];
    const std::uint64_t offset = rng() % content->size(), length = 1 + rng() % 2'500'000;
    auto got = co_await api->lazy_read(entry, offset, length);
    if (!got) co_return fail(got.error());
    if (*got != slice(*content, offset, length)) co_return fail(ErrorKind::Other, "a read differs");
  }
  co_return Result<void>{};
}

ApiTask<void> smb_churn_folders(std::shared_ptr<SmbAPI> api, EntryHandle root) {
  for (int i = 0; i < 8; ++i) {
    const std::string name = "d" + std::to_string(i);
    auto made = co_await api->create_folder(root, name);
    if (!made) co_return fail(made.error());
    if (auto r = co_await api->rename_file(*made, name + "x"); !r) co_return fail(r.error());
    auto listed = co_await api->get_subfiles(root, false);
    if (!listed) co_return fail(listed.error());
    if (auto r = co_await api->delete_file(*made, false); !r) co_return fail(r.error());
  }
  co_return Result<void>{};
}

// Reads on every context at once, beside listings, folders made and removed and renames: each
// read is exact and the library's shared state survives (the sanitizer build watches it).
TEST_F(SmbContent, ConcurrentReadsBesideOtherOperationsAreExact) {
  const Bytes a = smb_test_bytes(6'000'000, 11), b = smb_test_bytes(4'000'000, 12);
  smb_put_bytes(top_ / "a.bin", a);
  smb_put_bytes(top_ / "b.bin", b);
  CloudAPIDownloaderConfig config = default_downloader_config();
  config.max_download_threads = 8;
  auto api = std::make_shared<SmbAPI>(record(*peer_), config);
  const std::vector<std::pair<EntryHandle, const Bytes*>> files = {{file_of(*api, "a.bin", a.size()), &a},
                                                                   {file_of(*api, "b.bin", b.size()), &b}};
  std::vector<TaskHandle<Result<void>>> tasks;
  for (unsigned t = 0; t < 6; ++t) tasks.push_back(spawn(*runtime_, smb_read_randomly(api, files, t)));
  tasks.push_back(spawn(*runtime_, smb_churn_folders(api, root_of(*api))));
  for (auto& task : tasks) {
    auto joined = task.wait();
    ASSERT_TRUE(joined);
    EXPECT_TRUE(*joined) << joined->error().message();
  }
  EXPECT_LE(api->idle_contexts(), kSmbContextsPerAccount);
  EXPECT_EQ(scratch_files(), 0u);
}

TEST_F(SmbContent, RenameAndMoveOntoAnExistingNameFailAndKeepBoth) {
  std::filesystem::create_directories(top_ / "dest");
  smb_put_bytes(top_ / "a.txt", Bytes{'a'});
  smb_put_bytes(top_ / "b.txt", Bytes{'b'});
  smb_put_bytes(top_ / "dest" / "a.txt", Bytes{'d'});
  auto api = provider(*peer_);
  auto a = file_of(*api, "a.txt", 1);
  auto renamed = run(api->rename_file(a, "b.txt"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind(), ErrorKind::GeneralFailure);
  EXPECT_TRUE(renamed.error().text().starts_with("SMB rename failed: ")) << renamed.error().message();
  auto dest = entry_new(new_entry("/dest", "dest", FileType::Directory, 0), *api);
  auto moved = run(api->move_file(a, dest));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().text().starts_with("SMB move failed: ")) << moved.error().message();
  EXPECT_EQ(entry_id(*a), "/a.txt");
  EXPECT_EQ(smb_file_bytes(top_ / "a.txt"), Bytes{'a'});
  EXPECT_EQ(smb_file_bytes(top_ / "b.txt"), Bytes{'b'});
  EXPECT_EQ(smb_file_bytes(top_ / "dest" / "a.txt"), Bytes{'d'});
  // A change of case is a rename of the file itself, on a server that ignores case too.
  ASSERT_TRUE(run(api->rename_file(a, "A.txt")));
  EXPECT_EQ(entry_id(*a), "/A.txt");
  EXPECT_EQ(smb_file_bytes(top_ / "A.txt"), Bytes{'a'});
}

TEST_F(SmbContent, AnUploadThatFailsLeavesTheOldFileWhole) {
  SmbdPeer own;
  ASSERT_TRUE(own.start()) << own.log();
  const auto top = own.share_folder() / top_.filename();
  std::filesystem::create_directories(top);
  smb::set_io_bound(std::chrono::seconds(5));
  const Bytes old_content = smb_test_bytes(700'000, 1);
  const Bytes new_content = smb_test_bytes(2'000'000, 2);
  const struct {
    const char* what;
    std::optional<std::uint64_t> fail_at, end_at;
    bool kill_server;
    std::string text;
  } cases[] = {
      {"a failing local read", 1'048'576, {}, false, "the local copy"},
      {"a local copy that ends early", {}, 1'000'000, false, "ended at 1000000 of 2000000 bytes"},
      {"the server killed mid-upload", {}, {}, true, "SMB upload write failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    smb_put_bytes(top / "kept.bin", old_content);
    auto api = run(SmbAPI::login(record(own)));
    ASSERT_TRUE(api) << api.error().message();
    auto entry = file_of(**api, "kept.bin", new_content.size());
    auto source = std::make_shared<SmbUploadSource>("Src", "src");
    source->content.assign(new_content.begin(), new_content.end());
    source->fail_at = c.fail_at;
    source->end_at = c.end_at;
    if (c.kill_server) {
      source->before_read = [&](std::uint64_t offset) {
        if (offset >= 1'048'576) own.kill();
      };
    }
    auto uploaded = upload_with(*api, entry, source);
    ASSERT_FALSE(uploaded);
    EXPECT_NE(uploaded.error().text().find(c.text), std::string::npos) << uploaded.error().message();
    EXPECT_EQ(smb_file_bytes(top / "kept.bin"), old_content);
    EXPECT_EQ(entry_id(*entry), "/kept.bin");
  }
  // The failed local reads removed their temporary files; the killed server could not.
  std::size_t leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(top)) {
    if (e.path().filename().string().starts_with(".qv-upload-")) ++leftovers;
  }
  EXPECT_EQ(leftovers, 1u);

  // With the server back, a complete upload replaces the file and leaves nothing beside it.
  ASSERT_TRUE(own.start()) << own.log();
  for (const auto& e : std::filesystem::directory_iterator(top)) {
    if (e.path().filename().string().starts_with(".qv-")) std::filesystem::remove(e.path());
  }
  auto api = run(SmbAPI::login(record(own)));
  ASSERT_TRUE(api) << api.error().message();
  auto entry = file_of(**api, "kept.bin", new_content.size());
  auto source = std::make_shared<SmbUploadSource>("Src", "src");
  source->content.assign(new_content.begin(), new_content.end());
  ASSERT_TRUE(upload_with(*api, entry, source));
  EXPECT_EQ(smb_file_bytes(top / "kept.bin"), new_content);
  std::size_t beside = 0;
  for (const auto& e : std::filesystem::directory_iterator(top)) beside += e.path().filename() != "kept.bin";
  EXPECT_EQ(beside, 0u);
}

TEST_F(SmbContent, ACancelledUploadRemovesItsFileAndKeepsTheOldOne) {
  const Bytes old_content = smb_test_bytes(300'000, 3);
  smb_put_bytes(top_ / "cancelled.bin", old_content);
  auto api = provider(*peer_);
  // The local copy stops answering after 1 MiB; the upload is then cancelled as the transfer
  // queue cancels it (its task aborted).
  auto source = std::make_shared<StallingSource>(1'048'576);
  RegisteredProviders registered;
  registered.add(api);
  registered.add(source);
  auto entry = file_of(*api, "cancelled.bin", 3'000'000);
  entry->cells().linked_entry.set(entry_new(new_entry("src", "src", FileType::RegularFile, 3'000'000), *source));
  auto task = spawn(runtime_->get_executor(), api->upload(entry, nullptr, false, nullptr));
  ASSERT_EQ(source->stalled->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(scratch_files(), 1u);
  task.abort();
  EXPECT_FALSE(task.wait());
  // The runtime ends only once its blocking work did: the removal has run.
  runtime_.reset();
  EXPECT_EQ(scratch_files(), 0u);
  EXPECT_EQ(smb_file_bytes(top_ / "cancelled.bin"), old_content);
}

}  // namespace
}  // namespace qv::test
