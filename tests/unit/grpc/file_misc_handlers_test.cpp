// The detail, reader, batch-rename and prefetch methods over a file system of two in-memory
// accounts: the virtual root is account A (folder /docs), account B is mounted as /B.
#include "grpc/file_misc_handlers.h"

#include <gtest/gtest.h>

#include <google/protobuf/wrappers.pb.h>

#include "cache/entry_reader.h"
#include "fs/fs_ops.h"
#include "grpc/file_handlers.h"
#include "grpc/grpc_routes.h"
#include "grpc/prefetch_handlers.h"
#include "quorvalent.pb.h"
#include "store/dir_cache.h"
#include "store/user_data_db.h"
#include "support/dir_cache_fixture.h"
#include "support/write_fixture.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using test::MemoryProvider;

// Both the directory cache and the token store take their clock from this constant, so time stands
// still for them however long a test takes.
constexpr auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
constexpr std::uint64_t kMiB = 1'048'576;

// An account that reports detail properties for the names it was given and logs its batch
// renames as "<account>: old>new ...".
class DetailAccount : public MemoryProvider {
 public:
  using MemoryProvider::MemoryProvider;
  // Held by shared pointer because clone_box copies the whole object: a clone then reads the same
  // map, and what a test puts in through a reaches it. A plain map would be frozen at the moment
  // of cloning.
  std::shared_ptr<std::map<std::string, FileDetailProperties>> details =
      std::make_shared<std::map<std::string, FileDetailProperties>>();
  // Shared with the clones for the same reason, so a rename that runs on a clone still shows up in
  // the log the test reads.
  std::shared_ptr<std::vector<std::string>> batches = std::make_shared<std::vector<std::string>>();
  CloudStorageApiHandle clone_box() const override { return std::make_shared<DetailAccount>(*this); }
  // The lookup is by bare name, not by path, so two files of the same name in different folders
  // share one set of properties. A name without an entry fails as Unsupported.
  ApiTask<FileDetailProperties> get_file_detail_properties(EntryHandle e) const override {
    auto it = details->find(entry_name(*e));
    if (it == details->end()) co_return fail(ErrorKind::Unsupported, "get file detail properties is not supported for Mem");
    co_return it->second;
  }
  // The line is logged before the base class does the work, so a batch that fails is logged too.
  // It also has to be built first because pairs is moved into the base call.
  ApiTask<void> rename_files(std::vector<std::pair<EntryHandle, std::string>> pairs) const override {
    std::string line = api_name() + ":";
    for (const auto& [e, name] : pairs) line += " " + entry_name(*e) + ">" + name;
    batches->push_back(line);
    co_return co_await MemoryProvider::rename_files(std::move(pairs));
  }
};

// Sets one flag through a pointer to member and leaves the others at their defaults, so a call
// that succeeds with such a token shows that this single permission is enough for it.
TokenPerms only(TokenFlag flag) {
  TokenPerms p;
  p.*flag = true;
  return p;
}

// The handlers reach a test's state in two ways: the token store is passed in through HandlerEnv,
// while the file system and the reader registry are installed for the whole process. Two of these
// tests must therefore not run at the same time in one process.
class MiscHandlers : public test::EntryFixture {
 protected:
  void SetUp() override {
    test::EntryFixture::SetUp();
    // Sftp: reads of its files go through the files' readers and downloaders.
    a = std::make_shared<DetailAccount>("A", "ua", DataSourceType::Sftp);
    a->own_reads = false;
    b = std::make_shared<DetailAccount>("B", "ub", DataSourceType::Ftp);
    providers.add(a);
    providers.add(b);
    fs.root = test::make_test_root(*a);
    fs.dir_cache = *DirCache::create(test::test_dir_cache_options(
        dir.path() / "db", [] { return kNow; }, [](const std::string&) { return std::uint64_t{60}; }));
    // docs keeps the id of the new folder, not its path; later adds and names_in use it as the
    // parent.
    docs = a->add("root", "docs", true);
    a->add(docs, "a.txt", false, test::bytes("alpha"));
    a->add(docs, "b.txt", false, test::bytes("beta"));
    a->add(docs, "s.qvcrypto", false, test::bytes("sealed"));
    // At 10 MiB the file is long enough to be split into several prefetch requests and has a round
    // end offset for ranges that start at or run past it.
    a->add(docs, "big.bin", false, Bytes(10 * kMiB, 7));
    b->add("root", "c.txt", false, test::bytes("gamma"));
    // Lists / first, so that A's own children are in the listing when the top of B is added to it
    // below.
    EXPECT_TRUE(test::run_sync(read_dir(std::nullopt, fs, "/", false, false, false)));
    // The root entry of the second account gets the name B and the virtual root as its parent,
    // which makes /B/c.txt resolve into that account. Nothing is added to the storage of A.
    auto b_top = b->entry_of("root");
    attr_set_name(b_top->cells().attrib, "B");
    entry_set_parent(*b_top, fs.root);
    fs.dir_cache->add_child_to_cache("/", b_top, true);
    set_file_handlers_vfs(&fs);
    // The current registry is kept so that TearDown can put it back; otherwise later tests in the
    // process would find the readers of this one.
    previous_readers = entry_reader_registry();
    install_entry_reader_registry(readers);
  }
  void TearDown() override {
    // Readers are stopped first, while the file system and its cache still exist. The handlers
    // then lose their pointer to fs before that member is destroyed, and the cache is stopped
    // before it is released.
    for (auto& [path, reader] : readers->snapshot()) quit_entry_reader(*reader);
    install_entry_reader_registry(previous_readers);
    set_file_handlers_vfs(nullptr);
    fs.dir_cache->stop();
    fs.dir_cache.reset();
    test::EntryFixture::TearDown();
  }

  // The static counter gives each token its own name across the tests of a process. A root other
  // than / confines the caller: its paths are resolved below that folder.
  std::string token(TokenPerms perms, std::string root = "/") {
    static int n = 0;
    std::string t = "misc-" + std::to_string(++n);
    store->put_api_token(t, TokenData{std::nullopt, std::move(root), perms, "test", false, false});
    return t;
  }
  std::string admin() { return store->device_token(); }

  // Runs the handler directly in the process with a hand-made context, so the bearer token is
  // checked but no connection is involved. An unknown method comes back as an Unimplemented
  // status, so a mistyped name shows up as a failed expectation.
  std::expected<UnaryReply, Status> call_raw(std::string_view method, const google::protobuf::Message& req,
                                            const std::string& bearer) {
    const UnaryHandler* h = srv->unary(method);
    if (!h) return std::unexpected(Status(StatusCode::Unimplemented, "no handler"));
    CallContext ctx;
    ctx.method = find_method(method);
    ctx.metadata.add("authorization", "Bearer " + bearer);
    // The coroutine reads its captures through the closure, a temporary that lives until the end
    // of this full expression. That covers run_sync; storing the awaitable and running it in a
    // later statement would leave it with a dead closure.
    return test::run_sync([&]() -> boost::asio::awaitable<std::expected<UnaryReply, Status>> {
      co_return co_await (*h)(ctx, req);
    }());
  }
  template <class Rep>
  std::expected<Rep, Status> call(std::string_view method, const google::protobuf::Message& req,
                                  const std::string& bearer) {
    auto r = call_raw(method, req, bearer);
    if (!r) return std::unexpected(r.error());
    // The cast is unchecked, so Rep must be the reply type of the method named. The message is
    // copied into the result and outlives r.
    return static_cast<const Rep&>(*r->message);
  }
  // Drops the reply, so a loop can try methods with different reply types without naming them.
  Status status_of(std::string_view method, const google::protobuf::Message& req, const std::string& bearer) {
    auto r = call_raw(method, req, bearer);
    return r ? Status(StatusCode::Ok, "") : r.error();
  }

  // Reads the storage of the account itself, past the directory cache, and so shows what the
  // provider really did. The sort is bytewise, which puts B.txt before big.bin. The root entry is
  // left out whatever its parent is.
  std::vector<std::string> names_in(const MemoryProvider& p, const std::string& parent_id) {
    std::vector<std::string> out;
    std::lock_guard lock(p.account().mutex);
    for (const auto& [id, f] : p.account().files)
      if (f.parent_id == parent_id && id != "root") out.push_back(f.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Looks the path up through the file system and its cache, the counterpart of names_in: after a
  // rename the two views have to agree.
  bool resolves(std::string_view path) { return test::run_sync(find_by_path(fs, path, false, true)).has_value(); }
  // Dereferences the result unchecked, so the path must exist.
  EntryHandle entry_at(std::string_view path) { return *test::run_sync(find_by_path(fs, path, false, true)); }

  static pb::RenameFilesRequest renames(std::initializer_list<std::pair<const char*, const char*>> items) {
    pb::RenameFilesRequest req;
    for (const auto& [path, name] : items) {
      auto* r = req.add_rename_files();
      r->set_the_file_path(path);
      r->set_new_name(name);
    }
    return req;
  }

  // The handlers hold the address of this member from SetUp until TearDown clears it.
  VirtualFs fs;
  std::shared_ptr<DetailAccount> a;
  std::shared_ptr<DetailAccount> b;
  std::string docs;
  // Initialised when the fixture is constructed, ahead of SetUp, which works because dir belongs
  // to the base fixture and exists by then.
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [] { return kNow; });
  std::shared_ptr<QuorvalentFileSrv> srv = build_service_handlers(HandlerEnv{[this] { return store; }});
  std::shared_ptr<EntryReaderRegistry> readers = std::make_shared<EntryReaderRegistry>();
  std::shared_ptr<EntryReaderRegistry> previous_readers;
};

// ---- RenameFiles ---------------------------------------------------------------------------

TEST_F(MiscHandlers, RenameFilesRenamesWhatItCanPerAccountAndEndsWithTheLastFailure) {
  // The missing item stands second of five: the items after it are still renamed, and its NotFound
  // is what the caller gets at the end although later renames succeeded.
  auto r = call<pb::FileOperationResult>("RenameFiles",
                                         renames({{"/docs/a.txt", "A.txt"},
                                                  {"/docs/missing", "x"},
                                                  {"/docs/b.txt", "B.txt"},
                                                  {"/B/c.txt", "C.txt"},
                                                  {"/docs/s.qvcrypto", "t.qvcrypto"}}),
                                         admin());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StatusCode::NotFound);
  EXPECT_EQ(names_in(*a, docs), (std::vector<std::string>{"A.txt", "B.txt", "big.bin", "s.qvcrypto"}));
  EXPECT_EQ(names_in(*b, "root"), (std::vector<std::string>{"C.txt"}));
  // One provider call per account, in request order; the locked encrypted item is skipped.
  EXPECT_EQ(*a->batches, (std::vector<std::string>{"A: a.txt>A.txt b.txt>B.txt"}));
  EXPECT_EQ(*b->batches, (std::vector<std::string>{"B: c.txt>C.txt"}));
  EXPECT_TRUE(resolves("/docs/A.txt"));
  EXPECT_FALSE(resolves("/docs/a.txt"));
  EXPECT_TRUE(resolves("/B/C.txt"));

  // Nothing but a locked encrypted item: skipped, and the call succeeds.
  auto locked = call<pb::FileOperationResult>("RenameFiles", renames({{"/docs/s.qvcrypto", "t.qvcrypto"}}), admin());
  ASSERT_TRUE(locked) << locked.error().message;
  EXPECT_TRUE(locked->success());
  EXPECT_TRUE(resolves("/docs/s.qvcrypto"));
}

TEST_F(MiscHandlers, RenameFilesKeepsTheOldNamesWhenTheProviderFails) {
  // Makes the in-memory account refuse this operation by name, so the failure comes from the
  // provider after the path was resolved.
  a->account().failing.insert("rename_file");
  auto r = call<pb::FileOperationResult>("RenameFiles", renames({{"/docs/a.txt", "z.txt"}}), admin());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "rename_file of a.txt failed");
  EXPECT_TRUE(resolves("/docs/a.txt"));
  EXPECT_FALSE(resolves("/docs/z.txt"));
  // Checks the name inside the entry as well as the lookup: a name changed before the provider had
  // answered would show here.
  EXPECT_EQ(entry_name(*entry_at("/docs/a.txt")), "a.txt");
}

TEST_F(MiscHandlers, RenameFilesNamesAndTokenRoot) {
  const std::string rooted = token(only(&TokenPerms::allow_rename), "/docs");
  struct Case {
    const char* path;
    const char* name;
    StatusCode code;
  };
  // The order matters, because the cases share one file system: a.txt is renamed last, since the
  // cases above it need it under its old name. In the fourth case the .. stops at the root, so the
  // path becomes /docs/B/c.txt, which does not exist.
  const Case cases[] = {
      {"a.txt", "../x", StatusCode::InvalidArgument},
      {"b.txt", "sub/x", StatusCode::InvalidArgument},  // a separator is no name character
      {"a.txt", "C:x", StatusCode::InvalidArgument},
      {"../B/c.txt", "d.txt", StatusCode::NotFound},  // stays under /docs
      {"a.txt", "renamed.txt", StatusCode::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.name);
    auto r = call<pb::FileOperationResult>("RenameFiles", renames({{c.path, c.name}}), rooted);
    EXPECT_EQ(r ? StatusCode::Ok : r.error().code, c.code);
  }
  EXPECT_EQ(names_in(*a, docs),
            (std::vector<std::string>{"b.txt", "big.bin", "renamed.txt", "s.qvcrypto"}));
  EXPECT_EQ(names_in(*b, "root"), (std::vector<std::string>{"c.txt"}));
}

// ---- detail properties and the original path ------------------------------------------------

TEST_F(MiscHandlers, DetailPropertiesAndOriginalPathAsTheCallerSeesThem) {
  // The inner add creates /docs/real and returns its id as the parent of a second b.txt. The
  // details entry for b.txt answers for both files of that name.
  a->add(a->add(docs, "real", true), "b.txt", false, test::bytes("b"));
  (*a->details)["a.txt"] = FileDetailProperties{"/real/a.txt", 1, 2, 3, true, false};
  (*a->details)["b.txt"] = FileDetailProperties{"elsewhere/b.txt", 0, 0, 4, false, true};
  pb::FileRequest req;
  req.set_path("/docs/a.txt");
  auto props = call<pb::FileDetailProperties>("GetFileDetailProperties", req, admin());
  ASSERT_TRUE(props) << props.error().message;
  // The path reported by the provider, /real/a.txt, is placed under /docs, the first folder of the
  // requested path.
  EXPECT_EQ(props->original_path(), "/docs/real/a.txt");
  // The three numbers differ, and so do the two flags, so fields swapped on the way into the reply
  // would fail here.
  EXPECT_EQ(props->total_file_count(), 1U);
  EXPECT_EQ(props->total_folder_count(), 2U);
  EXPECT_EQ(props->total_size(), 3U);
  EXPECT_TRUE(props->is_faved());
  EXPECT_FALSE(props->is_shared());
  EXPECT_EQ(call<google::protobuf::StringValue>("GetOriginalPath", req, admin())->value(), "/docs/real/a.txt");

  // A rooted caller sees the path under its root, and nothing of what lies outside.
  const std::string in_docs = token(only(&TokenPerms::allow_list), "/docs");
  req.set_path("a.txt");
  // GetOriginalPath works with allow_list alone, while GetFileDetailProperties below gets by with
  // allow_view_properties.
  EXPECT_EQ(call<google::protobuf::StringValue>("GetOriginalPath", req, in_docs)->value(), "/real/a.txt");
  const std::string in_real = token(only(&TokenPerms::allow_view_properties), "/docs/real");
  req.set_path("b.txt");
  auto outside = call<pb::FileDetailProperties>("GetFileDetailProperties", req, in_real);
  ASSERT_TRUE(outside) << outside.error().message;
  // elsewhere/b.txt becomes /docs/elsewhere/b.txt, which is outside the root /docs/real. Only the
  // path is blanked; the call succeeds and the other properties are still delivered.
  EXPECT_EQ(outside->original_path(), "");
  EXPECT_EQ(outside->total_size(), 4U);

  struct Case {
    const char* path;
    StatusCode code;
    const char* message;
  };
  // The provider's Unsupported reaches the caller as Unimplemented with its text unchanged. A null
  // message means that only the code is compared.
  const Case failures[] = {
      {"/docs/big.bin", StatusCode::Unimplemented, "get file detail properties is not supported for Mem"},
      {"/docs/none", StatusCode::NotFound, nullptr},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.path);
    req.set_path(c.path);
    for (const char* method : {"GetOriginalPath", "GetFileDetailProperties"}) {
      const Status s = status_of(method, req, admin());
      EXPECT_EQ(s.code, c.code) << method;
      if (c.message) {
        EXPECT_EQ(s.message, c.message);
      }
    }
  }
}

TEST(OriginalPath, JoinedUnderTheAccountFolder) {
  struct Case {
    const char* folder;
    const char* provider;
    const char* path;
  };
  const Case cases[] = {
      {"/A", "/x/y", "/A/x/y"},       {"/A", "x\\y", "/A/x/y"}, {"/A", "//x//y/", "/A/x/y"},
      {"/A", "", "/A/"},              {"/A", "x\\", "/A/x/"},   {"", "/x/y", "x/y"},
  };
  for (const Case& c : cases) EXPECT_EQ(original_path_under(c.folder, c.provider), c.path) << c.provider;
}

// ---- CloseFileReader -----------------------------------------------------------------------

TEST_F(MiscHandlers, CloseFileReaderMarksOnlyAnIdleReader) {
  // Asking for a prefetch reader does not count as a use, asking for an entry reader does. That
  // difference decides which of the two CloseFileReader marks.
  auto idle = readers->get_or_create_prefetch_reader(entry_at("/docs/a.txt"));
  auto used = readers->get_or_create_entry_reader(entry_at("/docs/b.txt"));
  ASSERT_TRUE(idle && used);
  const std::string reader_token = token(only(&TokenPerms::allow_read), "/docs");
  pb::FileRequest req;
  // A path without a reader, or even without a file, is no error, so a client can close without
  // checking first.
  for (const char* path : {"a.txt", "b.txt", "nothing.txt"}) {
    req.set_path(path);
    EXPECT_TRUE(call<pb::Empty>("CloseFileReader", req, reader_token)) << path;
  }
  EXPECT_TRUE((*idle)->drop_when_idle);
  EXPECT_FALSE((*used)->drop_when_idle);
  // An empty path is refused rather than taken as the root of the token.
  req.set_path("");
  auto empty = call<pb::Empty>("CloseFileReader", req, reader_token);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, StatusCode::InvalidArgument);
  EXPECT_EQ(empty.error().message, "path is required");
}

// ---- prefetch ------------------------------------------------------------------------------

TEST_F(MiscHandlers, PrefetchRangesBecomeChunkRequestsOfTheFilesReader) {
  auto reader = *readers->get_or_create_prefetch_reader(entry_at("/docs/big.bin"));
  PrefetchAsk ask;
  // In a 10 MiB file the second range starts right at the end and the third has no length, so both
  // are skipped. The fourth starts at 9 MiB and asks for 5, but is cut to the 1 MiB that is left.
  ask.ranges = {{0, 5 * kMiB}, {10 * kMiB, 1}, {3, 0}, {9 * kMiB, 5 * kMiB}};
  ask.priority = 5;
  // The limits are the longest lifetime in seconds, also used when none is asked for, and the
  // number of hints a reader may hold.
  const PrefetchOutcome out = add_prefetch_hint(*reader, ask, PrefetchLimits{300, 256});
  EXPECT_EQ(out.accepted, 2U);
  EXPECT_EQ(out.skipped, 2U);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> queued;
  for (const auto& e : reader->events_snapshot()) {
    EXPECT_EQ(e->hint_id, out.hint_id);
    // The priority of 5 that was asked for is brought down to 1.
    EXPECT_EQ(e->priority, 1);
    queued.emplace_back(e->start, e->len);
  }
  // Requests are at most 2 MiB long, so the 5 MiB range becomes pieces of 2, 2 and 1 MiB, followed
  // by the shortened fourth range.
  EXPECT_EQ(queued, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                        {0, 2 * kMiB}, {2 * kMiB, 2 * kMiB}, {4 * kMiB, kMiB}, {9 * kMiB, kMiB}}));
  EXPECT_EQ(reader->hints.hints.at(out.hint_id).ttl_secs, 300U);

  // Bytes the buffer holds cost nothing.
  boost::asio::io_context io;
  // The io context is not run, so the check below relies on what store_chunk has done by the time
  // it returns.
  reader->store_chunk(std::make_shared<const Bytes>(kMiB, 7), 0, std::make_shared<const std::vector<std::uint64_t>>(),
                      false, io.get_executor());
  const PrefetchOutcome held = add_prefetch_hint(*reader, PrefetchAsk{{{0, kMiB}}, 0, 0, 0, false}, {300, 256});
  EXPECT_EQ(held.accepted, 0U);
  EXPECT_EQ(held.skipped, 1U);
  // A hint with nothing left to fetch is not kept, yet the caller still receives a fresh id.
  EXPECT_FALSE(reader->hints.hints.contains(held.hint_id));
  EXPECT_NE(held.hint_id, out.hint_id);
}

TEST_F(MiscHandlers, PrefetchHintLifetimesIdsAndLimits) {
  auto reader = *readers->get_or_create_prefetch_reader(entry_at("/docs/big.bin"));
  const PrefetchLimits limits{300, 2};
  // Each hint asks for a single byte and so makes one request, which lets the pending count below
  // be read as a count of hints. An id of 0 asks for a new one.
  auto ask = [](std::uint64_t start, std::int32_t priority, std::uint64_t id = 0, std::uint32_t ttl = 0) {
    return PrefetchAsk{{{start, 1}}, priority, id, ttl, false};
  };
  // A lifetime of 0 takes the limit of 300, 5 is kept as it is, and 301 is cut to 300.
  for (const auto& [ttl, kept] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0, 300}, {5, 5}, {301, 300}}) {
    const auto id = add_prefetch_hint(*reader, ask(0, 1, 0, ttl), limits).hint_id;
    EXPECT_EQ(reader->hints.hints.at(id).ttl_secs, kept) << ttl;
    // Removes the hint again so that the limit of two is not reached and the next part starts with
    // no hints.
    cancel_prefetch_hints(*reader, {id});
  }

  // The third hint evicts the oldest of the lowest priority, with its queued request.
  const auto first = add_prefetch_hint(*reader, ask(kMiB, 1), limits).hint_id;
  // Added second but with the lowest priority, so it is the one to go although the first hint is
  // older.
  const auto background = add_prefetch_hint(*reader, ask(2 * kMiB, 0), limits).hint_id;
  const auto third = add_prefetch_hint(*reader, ask(3 * kMiB, 2), limits).hint_id;
  EXPECT_TRUE(reader->hints.hints.contains(first));
  EXPECT_FALSE(reader->hints.hints.contains(background));
  EXPECT_TRUE(reader->hints.hints.contains(third));
  for (const auto& e : reader->events_snapshot()) EXPECT_NE(e->hint_id, background);

  // A given id replaces that hint; replace_existing drops the others.
  add_prefetch_hint(*reader, ask(4 * kMiB, 1, first), limits);
  EXPECT_EQ(reader->hints.hints.at(first).events.front()->start, 4 * kMiB);
  // Two requests remain: the new one of the replaced hint and that of the third. The old request
  // at 1 MiB went with the hint it belonged to.
  EXPECT_EQ(reader->pending_event_count(), 2U);
  PrefetchAsk replacing = ask(5 * kMiB, 1);
  replacing.replace_existing = true;
  const auto only_one = add_prefetch_hint(*reader, replacing, limits).hint_id;
  EXPECT_EQ(reader->hints.hints.size(), 1U);
  EXPECT_TRUE(reader->hints.hints.contains(only_one));

  // An unknown id cancels nothing, whereas an empty list stands for all hints of the reader. The
  // result is the number of hints removed.
  EXPECT_EQ(cancel_prefetch_hints(*reader, {999}), 0U);
  EXPECT_EQ(cancel_prefetch_hints(*reader, {}), 1U);
  EXPECT_TRUE(reader->hints.hints.empty());
  EXPECT_EQ(reader->pending_event_count(), 0U);
}

// A prioritised hint on a file nobody reads starts the file's downloaders, which bring the
// ranges into the reader's buffer.
TEST_F(MiscHandlers, PrioritisedHintDownloadsAheadOfAnyRead) {
  Runtime runtime("qv-prefetch-t", 2, 4);
  a->downloader.max_download_threads = 2;
  a->downloader.max_buffer_pool_size_mb = 64;
  a->downloader.min_read_length_kb = 64;
  pb::PrefetchFileRangesRequest req;
  req.set_path("/docs/big.bin");
  auto* r = req.add_ranges();
  r->set_start(kMiB);
  r->set_length(3 * kMiB);
  req.set_priority(1);
  CallContext ctx;
  ctx.method = find_method("PrefetchFileRanges");
  ctx.metadata.add("authorization", "Bearer " + admin());
  // Uses block_on with a real runtime in place of call, because the downloads go on in the
  // background after the reply and need threads that outlive the call.
  auto added = block_on(runtime, (*srv->unary("PrefetchFileRanges"))(ctx, req));
  ASSERT_TRUE(added) << added.error().message;
  auto reader = readers->find("/docs/big.bin");
  ASSERT_NE(reader, nullptr);
  // A hint does not count as a use, so the reader still passes for idle while it downloads.
  EXPECT_EQ(reader->get_use_count(), 0U);
  // The reply comes before the data, so the buffer is polled, under its lock because the
  // downloaders fill it from other threads.
  EXPECT_TRUE(test::eventually([&] {
    std::shared_lock lock(reader->buffer_mutex);
    return file_buffer_find_range(reader->file_buffer, kMiB, 3 * kMiB);
  }));
  // The runtime is destroyed when the test body ends, ahead of TearDown, so the reader has to be
  // stopped here while its threads still exist.
  quit_entry_reader(*reader);
}

TEST(PrefetchEncrypted, RangesCoverTheStoredBlocks) {
  struct Case {
    ByteSpan range;
    std::uint64_t stored_size;
    std::vector<ByteSpan> stored;
  };
  // Stored blocks start at byte 44, and 65,536 plain bytes take 65,552 stored ones. Two bytes from
  // 65,535 touch blocks 0 and 1, which merge into one range. A stored size of 0 sets no limit,
  // while 100 cuts the first block to 100 - 44 = 56 bytes. Byte 200,000 lies in block 3, which
  // would start at 196,700, beyond that size, so nothing remains.
  const Case cases[] = {
      {{0, 1}, 0, {{44, 65'552}}},
      {{65'536, 65'536}, 0, {{44 + 65'552, 65'552}}},
      {{65'535, 2}, 0, {{44, 2 * 65'552}}},
      {{0, 1}, 100, {{44, 56}}},
      {{200'000, 1}, 100, {}},
      {{5, 0}, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_ranges_of_encrypted({c.range}, c.stored_size), c.stored) << c.range.start;
}

TEST_F(MiscHandlers, PrefetchMethodsOverTheService) {
  const std::string reader_token = token(only(&TokenPerms::allow_read), "/docs");
  pb::PrefetchFileRangesRequest req;
  req.set_path("big.bin");
  // r points into req and is copied again in the failure loop at the end, so the ranges of req
  // must stay untouched until then.
  auto* r = req.add_ranges();
  r->set_start(0);
  r->set_length(3 * kMiB);
  req.set_priority(0);
  auto added = call<pb::PrefetchFileRangesResult>("PrefetchFileRanges", req, reader_token);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->accepted_ranges(), 1U);
  EXPECT_EQ(added->skipped_ranges(), 0U);
  // An identical request is not merged with the first: it becomes a hint of its own, hence the two
  // listed below.
  auto again = call<pb::PrefetchFileRangesResult>("PrefetchFileRanges", req, reader_token);
  EXPECT_NE(again->hint_id(), added->hint_id());

  auto listed = call<pb::GetActivePrefetchHintsResult>("GetActivePrefetchHints", pb::Empty{},
                                                      token(only(&TokenPerms::allow_view_runtime_info)));
  ASSERT_TRUE(listed);
  // An ASSERT, because the lines after it index into the list.
  ASSERT_EQ(listed->hints_size(), 2);
  EXPECT_EQ(listed->hints(0).path(), "/docs/big.bin");
  EXPECT_EQ(listed->hints(0).bytes(), 3 * kMiB);
  // Counts the requests rather than the ranges asked for: the one accepted range of 3 MiB was
  // split into 2 MiB and 1 MiB.
  EXPECT_EQ(listed->hints(0).ranges(), 2U);
  EXPECT_EQ(listed->hints(0).remaining_secs(), 300U);
  EXPECT_EQ(listed->hints(0).priority(), 0);
  EXPECT_GE(listed->total_requests(), 2U);
  // A rooted caller sees the hints inside its root only, with paths relative to it.
  TokenPerms runtime = only(&TokenPerms::allow_view_runtime_info);
  auto in_docs = call<pb::GetActivePrefetchHintsResult>("GetActivePrefetchHints", pb::Empty{}, token(runtime, "/docs"));
  ASSERT_EQ(in_docs->hints_size(), 2);
  // The relative path keeps its leading slash, as the original path does for a rooted caller.
  EXPECT_EQ(in_docs->hints(0).path(), "/big.bin");
  EXPECT_EQ(call<pb::GetActivePrefetchHintsResult>("GetActivePrefetchHints", pb::Empty{}, token(runtime, "/B"))
                ->hints_size(),
            0);

  pb::CancelFilePrefetchRequest cancel;
  cancel.set_path("big.bin");
  cancel.add_hint_ids(added->hint_id());
  EXPECT_TRUE(call<pb::Empty>("CancelFilePrefetch", cancel, reader_token));
  // Without ids the call cancels what is left on the file, here the hint of the second request.
  cancel.clear_hint_ids();
  EXPECT_TRUE(call<pb::Empty>("CancelFilePrefetch", cancel, reader_token));
  EXPECT_TRUE(readers->find("/docs/big.bin")->hints.hints.empty());
  cancel.set_path("nothing.bin");
  EXPECT_TRUE(call<pb::Empty>("CancelFilePrefetch", cancel, reader_token));

  struct Case {
    const char* path;
    bool with_range;
    StatusCode code;
    const char* message;
  };
  // For this token / means the folder /docs, and the message repeats the path as the caller sent
  // it, without revealing the real one.
  const Case failures[] = {
      {"", true, StatusCode::InvalidArgument, "path is required"},
      {"big.bin", false, StatusCode::InvalidArgument, "ranges is required"},
      {"/", true, StatusCode::InvalidArgument, "prefetch target / is not a regular file"},
      {"../B/c.txt", true, StatusCode::NotFound, nullptr},  // stays under /docs
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.path);
    pb::PrefetchFileRangesRequest bad;
    bad.set_path(c.path);
    if (c.with_range) *bad.add_ranges() = *r;
    auto refused = call<pb::PrefetchFileRangesResult>("PrefetchFileRanges", bad, reader_token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    if (c.message) {
      EXPECT_EQ(refused.error().message, c.message);
    }
  }
  // The refused path did not create a reader for the file in the other account either.
  EXPECT_EQ(readers->find("/B/c.txt"), nullptr);
}

}  // namespace
}  // namespace qv::grpc
