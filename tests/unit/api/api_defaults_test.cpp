/*
 * Pins down what a provider answers for operations it does not implement itself. The test provider
 * overrides little, so calls made through it reach the interface's defaults. One table walks
 * through the defaults with a fixed answer, and separate tests cover those with logic of their
 * own: going through lists, logging, refusing corrupted entries and building the id of a new file.
 * The fixture registers the provider in the process-wide lookup and collects log lines in a
 * vector, and it clears both after each test because they outlive the fixture.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "api/api.h"
#include "api/provider_registry.h"

namespace qv {
namespace {

using test::run_sync;

// Overrides identity, delete_by_id and three single-item operations; every other operation is
// the interface default.
class TestProvider : public CloudStorageApi {
 public:
  // Mutable because the operations are const members. The order of the records shows where a list
  // operation stopped.
  mutable std::vector<std::string> calls;
  std::string fail_on;  // name of an entry whose delete/move fails

  std::string diagnostic() const override { return "TestProvider"; }
  CloudStorageApiHandle clone_box() const override { return std::make_shared<TestProvider>(*this); }
  // api_name and api_type give the same text, so the expected messages that end in "S3" do not
  // tell which of the two a default uses.
  std::string api_name() const override { return "S3"; }
  std::string api_type() const override { return "S3"; }
  std::string api_user() const override { return "u1"; }
  std::string nick_name() const override { return {}; }
  std::string root_id() const override { return {}; }
  DataSourceType data_source_type() const override { return DataSourceType::HttpUrl; }
  std::optional<HashType> hash_type() const override { return HashType::Md5; }
  Capabilities capabilities() const override {
    Capabilities c;
    c.is_cloud_api = true;
    return c;
  }
  ApiTask<void> delete_by_id(std::string id, bool) const override {
    calls.push_back("delete_by_id " + id);
    co_return Result<void>{};
  }
  ApiTask<void> delete_file(EntryHandle e, bool permanently) const override {
    return single("delete", e, permanently);
  }
  ApiTask<void> move_file(EntryHandle e, EntryHandle) const override { return single("move", e, false); }
  ApiTask<SpaceInfo> get_space_info(EntryHandle) const override { co_return SpaceInfo{1, 2, 3}; }

 private:
  // Takes its arguments by value so that they live in the coroutine frame. The overrides that call
  // it return at once, and references to their parameters or to the temporary op string would
  // dangle.
  ApiTask<void> single(std::string op, EntryHandle e, bool flag) const {
    const auto name = entry_name(*e);
    // Recorded before the failure check, so a failing call appears in the list too.
    calls.push_back(op + " " + name + (flag ? " permanently" : ""));
    if (name == fail_on) co_return fail(ErrorKind::GeneralFailure, op + " of " + name + " failed");
    co_return Result<void>{};
  }
};

struct LogLine {
  LogLevel level;
  // Owns its text, since the sink receives a string_view that need not outlive the call.
  std::string text;
};

class ApiDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = std::make_shared<TestProvider>();
    table = std::make_shared<ProviderTable>();
    table->add(provider);
    set_provider_lookup(table);
    // The sink captures the fixture by pointer and therefore has to be removed before the fixture
    // is destroyed.
    set_provider_log_sink([this](LogLevel level, std::string_view line) {
      logs.push_back({level, std::string(line)});
    });
  }
  // Clears process-wide state. Without it a later test could find this provider in the lookup, or
  // a log line could be written into a destroyed fixture.
  void TearDown() override {
    set_provider_lookup(nullptr);
    set_provider_log_sink(nullptr);
    set_entry_hooks({});
  }

  // Without an id the name serves as the id as well, which is enough for tests that look only at
  // names.
  EntryHandle file(std::string name, std::string id = "") {
    return entry_new(new_entry(id.empty() ? name : id, name, FileType::RegularFile, 1), *provider);
  }
  // The name is always "dir"; callers vary the id, because that is what create_file builds the new
  // id from.
  EntryHandle folder(std::string id) {
    return entry_new(new_entry(id, "dir", FileType::Directory, 0), *provider);
  }
  // Looks for one line with this level and exactly this text, wherever it stands. Other lines do
  // not matter, so a test that needs silence has to check that logs is empty.
  bool logged(LogLevel level, const std::string& text) const {
    for (const auto& l : logs)
      if (l.level == level && l.text == text) return true;
    return false;
  }

  std::shared_ptr<TestProvider> provider;
  std::shared_ptr<ProviderTable> table;
  std::vector<LogLine> logs;
};

// One row per defaulted operation: how to call it and what it answers (no kind: success).
struct DefaultCase {
  std::string op;
  std::function<Result<void>(const CloudStorageApi&, EntryHandle)> call;
  std::optional<ErrorKind> kind;
  // Compared only when kind is set; rows that expect success leave it empty.
  std::string text;
};

// Reduces a result to success or its error, so that operations with different value types fit the
// one signature of the table. The value is lost, so a row that cares about it has to check it
// beforehand.
template <class T>
Result<void> drop_value(Result<T> r) {
  if (!r) return fail(r.error());
  return {};
}

TEST_F(ApiDefaults, EveryDefaultedOperationAnswersWithItsDefault) {
  using K = ErrorKind;
  auto U = std::optional<K>(K::Unsupported);
  // Two styles of wording are pinned here: a bare "not supported", and a sentence that names the
  // operation and the provider. Callers may show these texts, so a change of wording in a default
  // has to be matched in its row.
  const std::vector<DefaultCase> cases = {
      {"update_from_msgpack_config",
       [](const CloudStorageApi& p, EntryHandle) {
         return p.update_from_msgpack_config(Bytes{1, 2});
       },
       U, "not supported"},
      {"reserved_sync_op",
       [](const CloudStorageApi& p, EntryHandle) {
         return p.reserved_sync_op();
       },
       U, "not supported"},
      {"save_to_messagepack",
       [](const CloudStorageApi& p, EntryHandle) { return drop_value(p.save_to_messagepack()); },
       U, "not supported"},
      {"is_login", [](const CloudStorageApi& p, EntryHandle) {
         // Success alone is not enough, the default has to answer true. A false is turned into an
         // error so that the loop below reports it.
         auto r = run_sync(p.is_login());
         if (!r || !*r) return Result<void>(fail(K::Other, "not logged in"));
         return Result<void>{};
       }, {}, ""},
      {"add_root_entry", [](const CloudStorageApi& p, EntryHandle e) { return p.add_root_entry(e); },
       {}, ""},
      {"get_cloud_memberships", [](const CloudStorageApi& p, EntryHandle) {
         // The value is checked here because the loop sees only success or failure: a list with
         // members in it would otherwise pass.
         auto r = run_sync(p.get_cloud_memberships());
         if (!r || !r->empty()) return Result<void>(fail(K::Other, "not empty"));
         return Result<void>{};
       }, {}, ""},
      {"create_folder",
       [](const CloudStorageApi& p, EntryHandle e) {
         return drop_value(run_sync(p.create_folder(e, "x")));
       },
       U, "not supported"},
      {"rename_file",
       [](const CloudStorageApi& p, EntryHandle e) { return run_sync(p.rename_file(e, "x")); }, U,
       "not supported"},
      {"copy_file",
       [](const CloudStorageApi& p, EntryHandle e) { return run_sync(p.copy_file(e, e)); }, U,
       "not supported"},
      {"copy_files",
       [](const CloudStorageApi& p, EntryHandle e) { return run_sync(p.copy_files({e, e}, e)); },
       U, "not supported"},
      {"get_subfiles",
       [](const CloudStorageApi& p, EntryHandle e) {
         return drop_value(run_sync(p.get_subfiles(e, true)));
       },
       U, "not supported"},
      {"search",
       [](const CloudStorageApi& p, EntryHandle e) {
         return drop_value(run_sync(p.search(e, "k")));
       },
       U, "search is not supported"},
      {"get_download_url",
       [](const CloudStorageApi& p, EntryHandle e) {
         return drop_value(run_sync(p.get_download_url(e, false)));
       },
       U, "not supported"},
      {"get_download_headers", [](const CloudStorageApi& p, EntryHandle) {
         auto r = run_sync(p.get_download_headers());
         if (!r || !r->empty()) return Result<void>(fail(K::Other, "not empty"));
         return Result<void>{};
       }, {}, ""},
      {"download_url_hook",
       [](const CloudStorageApi& p, EntryHandle e) {
         return run_sync(p.download_url_hook(e, "http://h/x"));
       },
       {}, ""},
      {"create_tmp_local_file",
       [](const CloudStorageApi& p, EntryHandle) {
         return drop_value(run_sync(p.create_tmp_local_file(1, 0)));
       },
       U, "create_tmp_local_file is not supported for this api"},
      {"load_tmp_local_file",
       [](const CloudStorageApi& p, EntryHandle) {
         return drop_value(run_sync(p.load_tmp_local_file("/tmp/x")));
       },
       U, "load_tmp_local_file is not supported for this api"},
      {"open_file",
       [](const CloudStorageApi& p, EntryHandle e) { return run_sync(p.open_file(e, 1, 0)); }, {},
       ""},
      {"close_file",
       [](const CloudStorageApi& p, EntryHandle e) { return run_sync(p.close_file(e, 1)); }, {},
       ""},
      {"flush", [](const CloudStorageApi& p, EntryHandle e) { return run_sync(p.flush(e, 1)); },
       {}, ""},
      {"lazy_read",
       [](const CloudStorageApi& p, EntryHandle e) {
         return drop_value(run_sync(p.lazy_read(e, 0, 10)));
       },
       U, "lazy_read is not supported for S3"},
      {"read",
       [](const CloudStorageApi& p, EntryHandle e) {
         return drop_value(run_sync(p.read(e, 1, 0, 10)));
       },
       U, "read is not supported for S3"},
      {"write",
       [](const CloudStorageApi& p, EntryHandle e) {
         return drop_value(run_sync(p.write(e, 1, 0, Bytes{1})));
       },
       U, "write is not supported for S3"},
      {"truncate",
       [](const CloudStorageApi& p, EntryHandle e) { return run_sync(p.truncate(e, 1, 0, 0)); },
       U, "truncate is not supported for S3"},
      {"upload",
       [](const CloudStorageApi& p, EntryHandle e) {
         // No task or other helper object is needed for the answer, so null is passed; the same
         // holds for the upload hooks below.
         return run_sync(p.upload(e, nullptr, false, nullptr));
       },
       U, "upload is not supported for S3"},
      {"on_upload_cancelled",
       [](const CloudStorageApi& p, EntryHandle) { return run_sync(p.on_upload_cancelled(nullptr)); },
       {}, ""},
      {"on_upload_paused",
       [](const CloudStorageApi& p, EntryHandle) { return run_sync(p.on_upload_paused(nullptr)); },
       {}, ""},
      {"on_upload_resumed",
       [](const CloudStorageApi& p, EntryHandle) { return run_sync(p.on_upload_resumed(nullptr)); },
       {}, ""},
      {"upload_task_hook",
       [](const CloudStorageApi& p, EntryHandle) { return run_sync(p.upload_task_hook(nullptr)); },
       {}, ""},
      {"copy", [](const CloudStorageApi& p, EntryHandle) { return run_sync(p.copy()); }, U,
       "copy is not supported for S3"},
      {"get_file_detail_properties",
       [](const CloudStorageApi& p, EntryHandle e) {
         return drop_value(run_sync(p.get_file_detail_properties(e)));
       },
       U, "get file detail properties is not supported for S3"},
      {"add_offline_files",
       [](const CloudStorageApi& p, EntryHandle e) {
         return run_sync(p.add_offline_files(e, "magnet:?x"));
       },
       U, "add_offline_files is not supported for S3"},
      {"remove_offline_files",
       [](const CloudStorageApi& p, EntryHandle) {
         return run_sync(p.remove_offline_files({"h"}, true));
       },
       U, "remove_offline_files is not supported for S3"},
      {"clear_offline_files",
       [](const CloudStorageApi& p, EntryHandle) { return run_sync(p.clear_offline_files(1, false)); },
       U, "clear_offline_files is not supported for S3"},
      {"restart_offline_task",
       [](const CloudStorageApi& p, EntryHandle) {
         return run_sync(p.restart_offline_task("h", "u", "p"));
       },
       U, "restart_offline_task is not supported for S3"},
      {"get_offline_files",
       [](const CloudStorageApi& p, EntryHandle) {
         return drop_value(run_sync(p.get_offline_files(1)));
       },
       U, "get_offline_files is not supported for S3"},
      {"get_offline_files_by_path",
       [](const CloudStorageApi& p, EntryHandle e) {
         // The expected text names get_offline_files and not the by-path operation; the row holds
         // that wording fast.
         return drop_value(run_sync(p.get_offline_files_by_path(e)));
       },
       U, "get_offline_files is not supported for S3"},
      {"get_offline_quota",
       [](const CloudStorageApi& p, EntryHandle) {
         return drop_value(run_sync(p.get_offline_quota()));
       },
       U, "get_offline_quota is not supported for S3"},
      {"add_shared_link",
       [](const CloudStorageApi& p, EntryHandle e) {
         return run_sync(p.add_shared_link(e, "https://share/x", "pw"));
       },
       U, "add_shared_link is not supported for S3"},
      {"logout", [](const CloudStorageApi& p, EntryHandle) { return run_sync(p.logout()); }, U,
       "logout is not supported for S3"},
      {"on_loaded", [](const CloudStorageApi& p, EntryHandle) { return run_sync(p.on_loaded(false)); },
       {}, ""},
      {"start_cloud_event_listene_in_background",
       [](const CloudStorageApi& p, EntryHandle) {
         return run_sync(p.start_cloud_event_listene_in_background());
       },
       U, "start_cloud_event_listene_in_background is not supported for S3"},
      {"start_cloud_event_listener",
       [](const CloudStorageApi& p, EntryHandle) { return run_sync(p.start_cloud_event_listener()); },
       U, "start_cloud_event_listener is not supported for S3"},
      {"stop_cloud_event_listener",
       [](const CloudStorageApi& p, EntryHandle) { return run_sync(p.stop_cloud_event_listener()); },
       U, "stop_cloud_event_listener is not supported for S3"},
      {"load_cloud_events",
       [](const CloudStorageApi& p, EntryHandle) { return run_sync(p.load_cloud_events()); }, U,
       "load_cloud_events is not supported for S3"},
      {"read_to_stream",
       [](const CloudStorageApi& p, EntryHandle e) {
         // This text lacks both the "is" and the provider's name that the rows around it have, so
         // it does not fit their pattern.
         return run_sync(p.read_to_stream(e, 0, 1, nullptr));
       },
       U, "read_to_stream not supported"},
      {"on_remove", [](const CloudStorageApi& p, EntryHandle) { return run_sync(p.on_remove()); },
       {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // A new entry for each row, so that no operation sees what an earlier one did to it.
    auto r = c.call(*provider, file("a.txt"));
    if (!c.kind) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    // Has to stop the test: the lines below read the error, which a success does not have.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), *c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST_F(ApiDefaults, NeutralAnswersOfTheSynchronousDefaults) {
  EXPECT_EQ(provider->downloader_config(), default_downloader_config());
  EXPECT_EQ(provider->downloader_config().max_download_threads, 2);
  EXPECT_EQ(provider->downloader_config().max_queries_per_second, -1.0);
  EXPECT_EQ(provider->qps_limit(), CloudApiLimits{});
  EXPECT_EQ(provider->download_url_expire_time("http://x"), std::nullopt);
  EXPECT_EQ(provider->download_user_agent(), default_user_agent());
  // A single entry comes back as a list holding just that entry.
  auto wrapped = run_sync(provider->wrap_entry_list(file("w")));
  ASSERT_TRUE(wrapped);
  ASSERT_EQ(wrapped->size(), 1u);
  EXPECT_EQ(entry_name(*(*wrapped)[0]), "w");
}

TEST_F(ApiDefaults, RapidUploadFailsAsRapidUploadNeverUnsupported) {
  auto r = run_sync(provider->rapid_upload(file("a"), false, nullptr));
  ASSERT_FALSE(r);
  // The kind decides what a caller does next. The store() helper of the local-folder tests, for
  // one, goes on to an ordinary upload only on RapidUpload and hands back other errors.
  EXPECT_EQ(r.error().kind(), ErrorKind::RapidUpload);
  // get_if gives null for another payload type, so a wrong payload is a plain test failure and not
  // an exception.
  auto* payload = std::get_if<RapidUploadError>(&r.error().payload());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->kind, RapidUploadError::Kind::CantRapidUpload);
  EXPECT_EQ(payload->text, "rapid upload is not supported for S3");
  // message() puts the kind's own words before the payload's text, which is why "rapid upload"
  // occurs twice; the payload's text alone has it once.
  EXPECT_EQ(r.error().message(),
            "rapid upload error Can't rapid upload rapid upload is not supported for S3");
}

TEST_F(ApiDefaults, ListOperationsStopAtTheFirstFailure) {
  auto a = file("a"), b = file("b"), c = file("c"), dest = folder("d");

  // An empty list is a success that reaches no single-item operation.
  EXPECT_TRUE(run_sync(provider->delete_files({}, false)));
  EXPECT_TRUE(provider->calls.empty());

  // With a, b and c in the list and b failing, the calls are "move a" and "move b". The error of b
  // is handed on unchanged and c is never tried; a is not moved back.
  provider->fail_on = "b";
  auto moved = run_sync(provider->move_files({a, b, c}, dest));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "move of b failed");
  EXPECT_EQ(provider->calls, (std::vector<std::string>{"move a", "move b"}));

  provider->calls.clear();
  provider->fail_on.clear();
  EXPECT_TRUE(run_sync(provider->delete_files({a, c}, true)));
  // The flag for permanent deletion has to reach each single call.
  EXPECT_EQ(provider->calls, (std::vector<std::string>{"delete a permanently", "delete c permanently"}));

  // The provider does not override rename_file, so the list operation meets the default refusal at
  // its first pair.
  auto renamed = run_sync(provider->rename_files({{a, "x"}, {b, "y"}}));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(renamed.error().text(), "not supported");
}

TEST_F(ApiDefaults, WriteLogsWhenCalledEvenIfNeverAwaited) {
  {
    // The task is destroyed at the closing brace without having been awaited. The log line must
    // therefore come from the call itself: a coroutine that starts only when awaited would leave
    // the log empty.
    auto never_awaited = provider->write(file("a"), 1, 0, Bytes{1});
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, LogLevel::Warn);
  EXPECT_EQ(logs[0].text, "write is not implemented for api S3");
}

TEST_F(ApiDefaults, OpenFileRefusesCorruptedEntriesUntilTheMarkExpires) {
  // A parent named "/" gives the entry the full path "/bad.bin", which the log line below has to
  // show.
  auto root = entry_default();
  attr_set_name(root->cells().attrib, "/");
  auto e = entry_new(new_entry("id", "bad.bin", FileType::RegularFile, 3), *provider);
  entry_set_parent(*e, root);
  entry_mark_corrupted(*e);
  auto r = run_sync(provider->open_file(e, 1, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(r.error().text(), "file corrupted");
  EXPECT_TRUE(logged(LogLevel::Error, "open /bad.bin failed, file corrupted"));

  // Moves the mark 601 seconds back, with 10,000,000 intervals to a second: 601 * 10,000,000 =
  // 6,010,000,000. That is more than 32 bits hold, hence the ULL suffixes. By then the mark no
  // longer stops the opening.
  e->cells().corrupted_at.set(FileTime{file_time_now().intervals - 601ULL * 10'000'000ULL});
  EXPECT_TRUE(run_sync(provider->open_file(e, 1, 0)));
}

TEST_F(ApiDefaults, CreateFileJoinsTheParentIdAsAWindowsPath) {
  struct Case {
    std::string parent_id;
    std::string expected_id;
  };
  // A backslash is put between id and name unless the id is empty or already ends in a slash of
  // either kind. So "/" gives "/a.txt" and "x\" gives "x\a.txt", while "/d/e" gets a backslash in
  // spite of its forward slashes.
  const std::vector<Case> cases = {
      {"0", "0\\a.txt"}, {"/", "/a.txt"}, {"", "a.txt"}, {"x\\", "x\\a.txt"}, {"/d/e", "/d/e\\a.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent_id);
    auto r = run_sync(provider->create_file(folder(c.parent_id), "a.txt", 7, 0, false));
    ASSERT_TRUE(r);
    const auto attr = entry_attr_snapshot(**r);
    EXPECT_EQ(attr.id, c.expected_id);
    EXPECT_EQ(attr.name, "a.txt");
    EXPECT_EQ(attr.filetype, FileType::RegularFile);
    // The new entry starts empty and has no local entry yet.
    EXPECT_EQ(attr.size, 0u);
    EXPECT_EQ((*r)->api_name, "S3");
    EXPECT_EQ((*r)->api_user, "u1");
    EXPECT_EQ(entry_local_entry(**r), nullptr);
  }
  EXPECT_TRUE(logs.empty());
}

TEST_F(ApiDefaults, CreateFileRefusesNamesThatAreNotPlainNames) {
  // The length is given for the last name because a plain literal would end at the NUL and test
  // just "a". debug_quote makes such a name readable in the trace.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string("a\0b", 3)}) {
    SCOPED_TRACE(debug_quote(bad));
    auto r = run_sync(provider->create_file(folder("0"), bad, 7, 0, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  }
  // The rule is about separators, dots and NUL; characters outside ASCII are welcome.
  EXPECT_TRUE(run_sync(provider->create_file(folder("0"), "新建文本文档.txt", 7, 0, false)));
}

TEST_F(ApiDefaults, MatchesAccountComparesBothTextsExactly) {
  EXPECT_TRUE(provider->matches_account("S3", "u1"));
  // Letter case counts, and an empty user is no wildcard.
  EXPECT_FALSE(provider->matches_account("s3", "u1"));
  EXPECT_FALSE(provider->matches_account("S3", "u2"));
  EXPECT_FALSE(provider->matches_account("S3", ""));
}

}  // namespace
}  // namespace qv
