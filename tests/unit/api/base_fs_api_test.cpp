/*
 * Tests BaseFsApi, the virtual root that lists account folders, along with the flags of the
 * virtual providers and the lookup from an entry to its provider. In the fixture, add_account puts
 * an account into the shared table and its folder into the api's root list; listings read that
 * list, and space queries go on from it to each account and add up the answers. The root entry has
 * to be stored before anything can be listed under it. Most tests run a coroutine to its end with
 * run_sync, while the time-limit test steps the io_context and a ManualClock by hand.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "api/apisearch.h"
#include "api/base_fs_api.h"
#include "api/provider_registry.h"

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the task on a private io_context until no work is left, then returns its value or rethrows
// its exception. A task that never finishes blocks here, so a hanging account needs a hand-driven
// context instead.
template <class T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// A clock the test moves; sleepers wake when it passes their deadline. One thread only.
class ManualClock final : public AsyncClock {
 public:
  std::chrono::system_clock::time_point now() const override { return now_; }
  // Parks the caller on a timer that never expires by itself; advance ends the wait by cancelling
  // it. A zero or negative duration returns without suspending.
  asio::awaitable<void> sleep(std::chrono::milliseconds d) const override {
    const auto deadline = now_ + d;
    if (deadline <= now_) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // The list points at a timer inside this coroutine's frame, so the record is erased right
    // after the wait, before the timer goes away.
    sleepers_.push_back({deadline, &timer});
    boost::system::error_code ec;
    // Cancellation is the normal way to wake here, so its error code is captured instead of thrown
    // and the erase below still runs.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase_if(sleepers_, [&](const Sleeper& s) { return s.timer == &timer; });
    // Waking before the deadline means someone other than advance cancelled the wait, for example
    // because the query being timed finished first. That is reported as an abort, not as elapsed
    // time.
    if (now_ < deadline) throw boost::system::system_error(asio::error::operation_aborted);
  }
  // Moves the time first, so a woken sleeper sees its deadline as reached. Cancelling only queues
  // the wake-up: the sleepers resume, and leave the list, when the io_context next runs, so the
  // list does not change during this loop.
  void advance(std::chrono::milliseconds d) {
    now_ += d;
    for (auto& s : sleepers_)
      if (s.deadline <= now_) s.timer->cancel();
  }
  // Counts waits still parked; zero after a query shows that no time limit was left running.
  std::size_t sleeping() const { return sleepers_.size(); }

 private:
  struct Sleeper {
    std::chrono::system_clock::time_point deadline;
    asio::steady_timer* timer;
  };
  // A fixed start keeps deadlines independent of the real time.
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'700'000'000)};
  mutable std::vector<Sleeper> sleepers_;
};

// A storage account: answers its space, fails, or never answers.
class Account final : public CloudStorageApi {
 public:
  enum class Mode { Answer, Fail, Hang };
  Account(std::string name, std::string user, SpaceInfo space = {}, Mode mode = Mode::Answer)
      : name_(std::move(name)), user_(std::move(user)), space_(space), mode_(mode) {}

  std::string diagnostic() const override { return "Account"; }
  CloudStorageApiHandle clone_box() const override { return std::make_shared<Account>(*this); }
  std::string api_name() const override { return name_; }
  std::string api_type() const override { return name_; }
  std::string api_user() const override { return user_; }
  std::string nick_name() const override { return {}; }
  std::string root_id() const override { return "0"; }
  DataSourceType data_source_type() const override { return DataSourceType::HttpUrl; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override {
    Capabilities c;
    c.is_cloud_api = true;
    return c;
  }
  ApiTask<void> delete_by_id(std::string, bool) const override { co_return Result<void>{}; }
  ApiTask<SpaceInfo> get_space_info(EntryHandle) const override {
    if (mode_ == Mode::Fail) co_return fail(ErrorKind::TimedOut, "quota request failed");
    if (mode_ == Mode::Hang) {
      // This wait ends only if the query is cancelled, and use_awaitable then throws, so a hanging
      // account never reaches the return of its space.
      asio::steady_timer forever(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);
    }
    co_return space_;
  }

 private:
  std::string name_, user_;
  SpaceInfo space_;
  Mode mode_;
};

class BaseFsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table = std::make_shared<ProviderTable>();
    set_provider_lookup(table);
    root = entry_default();
    attr_set_name(root->cells().attrib, "/");
    root->is_root = true;
    // The root is stored in its own api because listing a folder the api does not hold fails with
    // NotFound.
    ASSERT_TRUE(api.add_root_entry(root));
    // With the manual clock, a space query's time limit passes only when a test advances it.
    api.set_clock(clock);
  }
  void TearDown() override { set_provider_lookup(nullptr); }

  // Registers an account and its root folder the way the file-system layer names it.
  EntryHandle add_account(std::shared_ptr<Account> account) {
    // True when another user of the same service is already registered; the new folder then
    // carries its user. Adding "Drive" for u1 and then for u2 gives "/Drive" and "/Drive(u2)".
    bool held = false;
    for (const auto& p : table->list())
      if (p->api_name() == account->api_name() && p->api_user() != account->api_user()) held = true;
    // The folder only names its account; without this table entry entry_api would fall back to the
    // virtual root.
    table->add(account);
    EntryHandle folder = new_cloud_root_folder(
        *account, root, cloud_root_folder_name(account->api_name(), account->api_user(), held));
    EXPECT_TRUE(api.add_root_entry(folder));
    return folder;
  }

  // A failed listing is recorded as a test failure and yields an empty vector, so the calling test
  // goes on.
  std::vector<std::string> listing_paths() {
    auto r = run_sync(api.get_subfiles(root, false));
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    if (r)
      for (const auto& e : *r) out.push_back(entry_full_path(*e));
    return out;
  }

  BaseFsApi api;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ProviderTable> table;
  std::shared_ptr<Entry> root;
};

TEST_F(BaseFsApiTest, ListsAccountRootFoldersInTheOrderTheyWereAdded) {
  auto a = add_account(std::make_shared<Account>("Drive", "u1"));
  add_account(std::make_shared<Account>("Drive", "u2"));
  add_account(std::make_shared<Account>("天翼云盘", "13800000000"));
  add_account(std::make_shared<Account>("123云盘", "u@x"));
  EXPECT_EQ(listing_paths(),
            (std::vector<std::string>{"/Drive", "/Drive(u2)", "/天翼云盘", "/123云盘"}));

  auto listed = run_sync(api.get_subfiles(root, false));
  ASSERT_TRUE(listed);
  const auto& first = *(*listed)[0];
  EXPECT_EQ(entry_id(first), "0");
  EXPECT_EQ(first.api_name, "Drive");
  EXPECT_EQ(first.api_user, "u1");
  EXPECT_TRUE(first.qualified_id);
  // The internal id puts the account in front of the id. Both Drive accounts use "0" as root id,
  // and the prefix keeps them apart.
  EXPECT_EQ(entry_internal_id(first), "{Drive-u1}0");
  EXPECT_EQ(entry_parent(first).get(), root.get());

  // A trailing slash is accepted, and the match is on the whole path, so "/Drive" stays.
  api.remove_root_entry("/Drive(u2)/");
  EXPECT_EQ(listing_paths(), (std::vector<std::string>{"/Drive", "/天翼云盘", "/123云盘"}));

  // No duplicate check: added twice, listed twice, removed together.
  ASSERT_TRUE(api.add_root_entry(a));
  EXPECT_EQ(listing_paths(),
            (std::vector<std::string>{"/Drive", "/天翼云盘", "/123云盘", "/Drive"}));
  api.remove_root_entry("/Drive");
  EXPECT_EQ(listing_paths(), (std::vector<std::string>{"/天翼云盘", "/123云盘"}));
}

TEST_F(BaseFsApiTest, ClonesShareTheRootList) {
  // Cloned before the account is added: a copied list would stay without the folder, so finding it
  // proves the list is shared.
  auto clone = api.clone_box();
  add_account(std::make_shared<Account>("Drive", "u1"));
  auto r = run_sync(clone->get_subfiles(root, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
}

TEST_F(BaseFsApiTest, ListingAFolderThatIsNotStoredFailsWithItsPath) {
  // Has the root as parent, which gives it the path "/nowhere", but is never added to the api's
  // list.
  auto stray = entry_default();
  attr_set_name(stray->cells().attrib, "nowhere");
  entry_set_parent(*stray, root);
  auto r = run_sync(api.get_subfiles(stray, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(r.error().text(), "get_subfiles of /nowhere, path not found");
}

TEST_F(BaseFsApiTest, RefusesEveryChangeInTheRoot) {
  auto folder = add_account(std::make_shared<Account>("Drive", "u1"));
  struct Case {
    std::string op;
    Result<void> result;
    ErrorKind kind;
    std::string text;
  };
  // Discards the value so that operations with different result types fit one Result<void> column;
  // the error is passed on unchanged.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  // Building this table runs every operation, so all of them have finished before the first check.
  // Calls that take an entry to delete or rename report its full path, while delete_by_id has only
  // the id to report.
  const std::vector<Case> cases = {
      {"create_folder", drop(run_sync(api.create_folder(root, "x"))), ErrorKind::Unsupported,
       "create_folder is not supported"},
      {"create_file", drop(run_sync(api.create_file(root, "a.txt", 1, 0, true))),
       ErrorKind::PermissionDenied, "unable to create file here"},
      {"delete_file", run_sync(api.delete_file(folder, false)), ErrorKind::Unsupported,
       "delete operation under /Drive is not supported"},
      {"delete_files", run_sync(api.delete_files({folder}, true)), ErrorKind::Unsupported,
       "delete operation under /Drive is not supported"},
      {"delete_by_id", run_sync(api.delete_by_id("42", false)), ErrorKind::Unsupported,
       "delete 42 by id is not supported"},
      {"rename_file", run_sync(api.rename_file(folder, "y")), ErrorKind::Unsupported,
       "rename operation of /Drive is not supported"},
      {"move_file", run_sync(api.move_file(folder, root)), ErrorKind::Unsupported,
       "move file not supported"},
      {"lazy_read", drop(run_sync(api.lazy_read(folder, 0, 1))), ErrorKind::Unsupported,
       "lazy_read is not supported for BaseFsApi"},
      {"search", drop(run_sync(api.search(root, "k"))), ErrorKind::Unsupported,
       "search is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().kind(), c.kind);
    EXPECT_EQ(c.result.error().text(), c.text);
  }
  // The refused deletes and renames must also have left the root list as it was.
  EXPECT_EQ(listing_paths(), (std::vector<std::string>{"/Drive"}));
}

TEST_F(BaseFsApiTest, IdentityAndAccountMatching) {
  EXPECT_EQ(api.api_name(), "BaseFsApi");
  EXPECT_EQ(api.api_type(), "BaseFsApi");
  EXPECT_EQ(api.api_user(), "");
  EXPECT_EQ(api.root_id(), "VEROLIN_ROOT");
  EXPECT_EQ(api.data_source_type(), DataSourceType::Virtual);
  EXPECT_EQ(api.hash_type(), std::nullopt);
  // The virtual root is identified by its name with an empty user; any mismatch in either part, as
  // below, must be rejected.
  EXPECT_TRUE(api.matches_account("BaseFsApi", ""));
  EXPECT_FALSE(api.matches_account("BaseFsApi", "u"));
  EXPECT_FALSE(api.matches_account("SearchAPI", ""));
  EXPECT_TRUE(*run_sync(api.is_login()));
}

TEST(ProviderCapabilities, VirtualProvidersAnswerTheirTableRows) {
  Capabilities root;
  root.is_login_local_only = root.bypass_dir_cache = root.support_http_download = true;
  // Copied after the common flags are set, so the search row differs from the root row in
  // is_search_api alone.
  Capabilities search = root;
  search.is_search_api = true;
  struct Case {
    CloudStorageApiHandle api;
    Capabilities expected;
  };
  const std::vector<Case> cases = {{std::make_shared<BaseFsApi>(), root},
                                   {std::make_shared<SearchFolderAPI>(), search}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api->api_name());
    EXPECT_EQ(c.api->capabilities(), c.expected);
    auto e = entry_default();
    // Every flag method answers the row.
    EXPECT_EQ(c.api->is_cloud_api(), c.expected.is_cloud_api);
    EXPECT_EQ(c.api->is_login_local_only(), c.expected.is_login_local_only);
    EXPECT_EQ(c.api->bypass_dir_cache(), c.expected.bypass_dir_cache);
    EXPECT_EQ(c.api->is_search_api(), c.expected.is_search_api);
    EXPECT_EQ(c.api->has_detail_properties(*e), c.expected.has_detail_properties);
    EXPECT_EQ(c.api->can_offline_download(*e), c.expected.can_offline_download);
    EXPECT_EQ(c.api->support_http_download(), c.expected.support_http_download);
    EXPECT_EQ(c.api->support_direct_write(), c.expected.support_direct_write);
    EXPECT_EQ(c.api->refresh_download_url_on_error(), c.expected.refresh_download_url_on_error);
    EXPECT_EQ(c.api->support_read_to_stream(), c.expected.support_read_to_stream);
    // This state is not part of the Capabilities row, so it is compared with a literal.
    EXPECT_EQ(c.api->is_cloud_event_listener_running(), false);
  }
}

// ---- space of all accounts ----

TEST_F(BaseFsApiTest, SpaceSumsThePositiveFiguresOfEveryAccount) {
  add_account(std::make_shared<Account>("A", "u", SpaceInfo{100, 40, 60}));
  add_account(std::make_shared<Account>("B", "u", SpaceInfo{-1, 5, 0}));
  add_account(std::make_shared<Account>("C", "u", SpaceInfo{}, Account::Mode::Fail));
  // Children that are not storage-account folders are never asked.
  auto search = entry_new(new_entry(std::nullopt, "[Search]x", FileType::Directory, 0),
                          SearchFolderAPI());
  entry_set_parent(*search, root);
  ASSERT_TRUE(api.add_root_entry(search));
  // The file names the registered account A, so its provider can be resolved; asking it would push
  // the first figure above 100.
  auto file = entry_new(new_entry("f", "f.txt", FileType::RegularFile, 1),
                        Account("A", "u", SpaceInfo{1000, 1000, 1000}));
  entry_set_parent(*file, root);
  ASSERT_TRUE(api.add_root_entry(file));

  auto r = run_sync(api.get_space_info(root));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (SpaceInfo{100, 45, 60}));
}

TEST_F(BaseFsApiTest, SpaceQueriesOnAMultiThreadedRuntimeWithTheSystemClock) {
  BaseFsApi fresh;  // system clock: answered queries cancel their limits, nothing waits 15 s
  // This api has a root list of its own, so the fixture's root must be added again.
  ASSERT_TRUE(fresh.add_root_entry(root));
  // The first figures run from 1 to 16 and add up to 136, the second are sixteen ones, and the
  // third run from 0 to 15 and add up to 120.
  std::int64_t expected_total = 0;
  for (int i = 0; i < 16; ++i) {
    auto account = std::make_shared<Account>(fmt::format("A{}", i), "u", SpaceInfo{i + 1, 1, i});
    table->add(account);
    ASSERT_TRUE(fresh.add_root_entry(new_cloud_root_folder(*account, root, account->api_name())));
    expected_total += i + 1;
  }
  asio::io_context io;
  std::optional<Result<SpaceInfo>> out;
  asio::co_spawn(io, fresh.get_space_info(root),
                 [&](std::exception_ptr, Result<SpaceInfo> r) { out = std::move(r); });
  std::vector<std::thread> threads;
  // Four threads serve one io_context, so account queries can resume on different threads, and an
  // update lost while summing would show in the totals.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  // The handler writes out on one of these threads; joining them all first makes the read below
  // free of a race.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out, (SpaceInfo{expected_total, 16, 120}));
}

TEST_F(BaseFsApiTest, SpaceWithNoAccountIsZero) {
  auto r = run_sync(api.get_space_info(root));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, SpaceInfo{});
}

TEST_F(BaseFsApiTest, SpaceLeavesOutAnAccountThatDoesNotAnswerWithinTheLimit) {
  add_account(std::make_shared<Account>("A", "u", SpaceInfo{100, 40, 60}));
  add_account(std::make_shared<Account>("Hung", "u", SpaceInfo{}, Account::Mode::Hang));
  add_account(std::make_shared<Account>("B", "u", SpaceInfo{10, 1, 9}));

  // Driven by hand because the clock has to move between steps, which run_sync does not allow.
  asio::io_context io;
  std::optional<Result<SpaceInfo>> out;
  asio::co_spawn(io, api.get_space_info(root),
                 [&](std::exception_ptr, Result<SpaceInfo> r) { out = std::move(r); });
  // Runs whatever is ready and returns, whereas run would block on the hung query. A and B can
  // answer here, but the total has to wait for the third account.
  io.poll();
  EXPECT_FALSE(out.has_value());
  clock->advance(14'999ms);
  io.poll();
  EXPECT_FALSE(out.has_value());  // still within the limit
  // Brings the time to 14,999 + 1 = 15,000 ms, exactly the limit; a sleeper wakes once its
  // deadline is at or before the current time.
  clock->advance(1ms);
  // No restart is needed: the pending waits kept the earlier polls from stopping the context.
  io.run();  // returns only once the hung query has been dropped too
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(*out);
  // The two accounts that answered: 100 + 10, 40 + 1 and 60 + 9.
  EXPECT_EQ(**out, (SpaceInfo{110, 41, 69}));
  // The limits set for the accounts that answered must be gone too, not just the one that ran out.
  EXPECT_EQ(clock->sleeping(), 0u);
}

TEST_F(BaseFsApiTest, SpaceReturnsTheListingError) {
  // Replaces the source of the listing. Unlike a failing account, which is left out of the sum, a
  // failing listing must end the query with its own error.
  api.set_folder_lister([](EntryHandle, std::string path) -> ApiTask<std::vector<EntryHandle>> {
    co_return fail(ErrorKind::NotFound, "read_dir " + path + " failed");
  });
  auto r = run_sync(api.get_space_info(root));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read_dir / failed");
}

TEST(ProviderRegistry, EntriesOfUnknownAccountsFallBackToTheVirtualRoot) {
  auto table = std::make_shared<ProviderTable>();
  set_provider_lookup(table);
  auto gone = std::make_shared<Account>("Drive", "u1");
  // Created before its account is registered. The same entry is resolved again after the add and
  // after the removal, which shows that the provider is looked up on each call and not fixed in
  // the entry.
  auto e = entry_new(new_entry("0", "Drive", FileType::Directory, 0), *gone);
  EXPECT_EQ(entry_api(*e), get_base_fs_api());
  table->add(gone);
  EXPECT_EQ(entry_api(*e), gone);
  // Same name, another user: a different account.
  auto other = entry_new(new_entry("0", "Drive", FileType::Directory, 0), Account("Drive", "u2"));
  EXPECT_EQ(entry_api(*other), get_base_fs_api());
  EXPECT_TRUE(table->remove("Drive", "u1"));
  EXPECT_EQ(entry_api(*e), get_base_fs_api());
  // The table is empty again by now, so the search provider is found without being registered.
  EXPECT_NE(std::dynamic_pointer_cast<SearchFolderAPI>(find_cloud_api("SearchAPI", "")), nullptr);
  // There is no fixture here, so the test must clear the lookup itself or later tests would see
  // this table.
  set_provider_lookup(nullptr);
}

}  // namespace
}  // namespace qv
