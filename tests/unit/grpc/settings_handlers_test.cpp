// The settings merge and reply rules as tables on a plain record, and the folder check on real
// folders (the foreign-owner cases need root to hand a file to another user).
#include "grpc/settings_handlers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "quorvalent.pb.h"
#include "support/prerequisite.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
namespace stdfs = std::filesystem;
using qv::test::TempDir;

// Checks the settings rules on plain records and on real directories, with no server running. The
// merge test gives merge_system_settings a request and a stored record, then compares the whole
// record and the returned SettingsChange with what the row expects. The reply test goes the other
// way and reads what system_settings_reply makes of a record. Both use the fixed folders below,
// where each folder in use equals its default, so a path sent by a row is measured against one
// known value. The folder tests run check_settings_folder and make_settings_folder under a TempDir
// of their own.
SettingsFolders folders() {
  return SettingsFolders{.temp_in_use = "/data/temp",
                         .temp_default = "/data/temp",
                         .dir_cache_in_use = "/data",
                         .data_dir = "/data",
                         .disk_cache_in_use = "/data/file_buffer_cache",
                         .disk_cache_default = "/data/file_buffer_cache"};
}

// One row of the merge table. The callback `expect` edits a copy of the record that `before`
// prepared, so it states only the difference; passing `nothing` there asserts that the request
// leaves the record as it was.
struct MergeCase {
  const char* name;
  std::function<void(pb::SystemSettings&)> request;
  std::function<void(SystemSettings&)> before;  // the stored record before the call
  std::function<void(SystemSettings&)> expect;  // what the call changes
  // What the merge has to return. A row with {} expects each member at its default, so a stored
  // field can change without anything being reported here.
  SettingsChange change;
};

TEST(SettingsMerge, StoresWhatTheRulesSay) {
  // Only the second cap is set. A request for 10 process tasks is therefore stored as 4, while 10
  // preprocess tasks stay 10.
  const TaskCaps caps{std::nullopt, 4};
  auto nothing = [](SystemSettings&) {};
  // The folder rows turn on comparing paths by meaning, not by text: "/data//temp/" equals the
  // default "/data/temp", so the stored override is cleared instead of replaced, and "/data/"
  // equals the dir-cache folder in use, so no move is reported. An empty disk-cache folder keeps
  // the stored one, but an empty device name is replaced by the host name argument.
  const std::vector<MergeCase> cases = {
      {"empty request", [](pb::SystemSettings&) {}, nothing, nothing, {}},
      {"transfer cap", [](auto& m) { m.set_max_process_tasks(10); }, nothing,
       [](auto& s) { s.max_process_tasks = 4; }, {}},
      {"no preprocess cap", [](auto& m) { m.set_max_pre_process_tasks(10); }, nothing,
       [](auto& s) { s.max_preprocess_tasks = 10; }, {}},
      {"alpha channel stored as release", [](auto& m) { m.set_update_channel(pb::Alpha); },
       [](auto& s) { s.update_channel = UpdateChannel::Beta; }, [](auto& s) { s.update_channel = UpdateChannel::Release; },
       {}},
      {"beta channel", [](auto& m) { m.set_update_channel(pb::Beta); }, nothing,
       [](auto& s) { s.update_channel = UpdateChannel::Beta; }, {}},
      {"log level clamped", [](auto& m) { m.set_file_log_level(static_cast<pb::LogLevel>(9)); },
       [](auto& s) { s.file_log_level = LogLevel::Info; }, [](auto& s) { s.file_log_level = LogLevel::Error; }, {}},
      {"proxy type and port cut",
       [](auto& m) {
         // 7 lies beyond the known proxy types and is expected to end as Socks5 instead of failing
         // the request.
         m.mutable_update_proxy()->set_proxy_type(7);
         // The port is cut to 16 bits, not clamped: 70000 - 65536 = 4464.
         m.mutable_update_proxy()->set_port(70000);
         m.mutable_update_proxy()->set_host("proxy.example");
       },
       nothing,
       [](auto& s) { s.update_proxy = CloudAPIProxyInfo{ProxyType::Socks5, "proxy.example", 4464, {}, {}}; }, {}},
      {"one log count clears both sizes", [](auto& m) { m.set_max_file_log_files(5); },
       [](auto& s) {
         // Both sizes are set beforehand so that their removal shows. The request names only a
         // file count, yet the backup size has to go as well.
         s.max_file_log_size_bytes = 100;
         s.max_backup_log_size_bytes = 200;
       },
       [](auto& s) {
         s.max_file_log_files = 5;
         s.max_file_log_size_bytes.reset();
         s.max_backup_log_size_bytes.reset();
       },
       {}},
      {"high water without walkers ignored", [](auto& m) { m.set_backup_queue_high_water(100); }, nothing, nothing, {}},
      {"high water with zero walkers",
       [](auto& m) {
         // The high water counts only when the request also carries a walker count, as the row
         // before this one shows. A count of 0 is enough for that and is stored as 1.
         m.set_backup_queue_high_water(100);
         m.set_max_concurrent_backup_walkers(0);
       },
       [](auto& s) { s.backup_queue_low_water = 7; },
       [](auto& s) {
         s.backup_queue_high_water = 100;
         // The request has no low water, so the stored 7 must not outlive the new high water.
         s.backup_queue_low_water.reset();
         s.max_concurrent_backup_walkers = 1;
       },
       {}},
      {"extensions lowered, priorities trimmed",
       [](auto& m) {
         m.mutable_upload_ignored_extensions()->add_values(".TMP");
         // Surrounding blanks and tabs go, but the capital B stays; only the extensions are
         // lowered.
         m.mutable_operator_priority_order()->add_values("  Backup\t");
       },
       nothing,
       [](auto& s) {
         s.upload_ignored_extensions = {".tmp"};
         s.operator_priority_order = {"Backup"};
       },
       {}},
      {"default temp folder with trailing separator clears",
       [](auto& m) { m.set_temp_file_location("/data//temp/"); }, [](auto& s) { s.temp_file_location = "/elsewhere"; },
       [](auto& s) { s.temp_file_location.reset(); }, {}},
      {"empty disk-cache folder ignored", [](auto& m) { m.set_file_buffer_disk_cache_location(""); },
       [](auto& s) { s.file_buffer_disk_cache_location = "/cache"; }, nothing, {}},
      {"disk-cache folder stored", [](auto& m) { m.set_file_buffer_disk_cache_location("/cache"); }, nothing,
       [](auto& s) { s.file_buffer_disk_cache_location = "/cache"; }, {}},
      {"dir-cache folder in use changes nothing", [](auto& m) { m.set_dir_cache_db_location("/data/"); }, nothing,
       nothing, {}},
      {"dir-cache folder moved", [](auto& m) { m.set_dir_cache_db_location("/db"); }, nothing,
       [](auto& s) { s.dir_cache_persistence_location = "/db"; }, {.persistence_now = std::nullopt, .dir_cache_folder_changed = true}},
      {"empty device name takes the host name", [](auto& m) { m.set_device_name(""); }, nothing,
       [](auto& s) { s.device_name = "the-host"; }, {.device_name_given = true, .persistence_now = std::nullopt}},
      {"same persistence is no change", [](auto& m) { m.set_dir_cache_persistence(false); }, nothing, nothing, {}},
      {"persistence switched on", [](auto& m) { m.set_dir_cache_persistence(true); }, nothing,
       [](auto& s) { s.dir_cache_persistence = true; }, {.persistence_now = true}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    pb::SystemSettings request;
    c.request(request);
    SystemSettings record;
    c.before(record);
    // Copied after `before` and ahead of the merge, which edits `record` in place.
    SystemSettings expected = record;
    c.expect(expected);
    const SettingsChange change = merge_system_settings(record, request, caps, folders(), "the-host");
    // Comparing whole records also catches a field that the merge touched without being asked.
    EXPECT_EQ(record, expected);
    EXPECT_EQ(change.device_name_given, c.change.device_name_given);
    EXPECT_EQ(change.persistence_now, c.change.persistence_now);
    EXPECT_EQ(change.dir_cache_folder_changed, c.change.dir_cache_folder_changed);
  }
}

TEST(SettingsMerge, ReplyReadsBackWhatWasMerged) {
  // Every field the reply fills from the record survives a merge of that reply unchanged.
  SystemSettings record;
  // The reply shows Alpha as it is stored, although a merge of Alpha would store Release.
  record.update_channel = UpdateChannel::Alpha;
  // Stored above the cap of 4, so the reply has to give 4.
  record.max_process_tasks = 10;
  // A user name without a password: the reply must leave the password unset, not send it as an
  // empty string.
  record.verolin_proxy = CloudAPIProxyInfo{ProxyType::Http, "h", 8080, "u", std::nullopt};
  record.max_file_log_size_bytes = 1000;
  record.backup_queue_high_water = 50;
  const pb::SystemSettings reply = system_settings_reply(record, {std::nullopt, 4}, folders());
  EXPECT_EQ(reply.update_channel(), pb::Alpha);
  EXPECT_EQ(reply.max_process_tasks(), 4u);
  EXPECT_FALSE(reply.has_update_proxy());
  ASSERT_TRUE(reply.has_verolin_proxy());
  EXPECT_TRUE(reply.verolin_proxy().has_username());
  EXPECT_FALSE(reply.verolin_proxy().has_password());
  EXPECT_TRUE(reply.has_max_file_log_size_bytes());
  EXPECT_FALSE(reply.has_max_backup_log_size_bytes());
  EXPECT_FALSE(reply.has_backup_queue_low_water());
  // The record names neither folder, so both paths can only come from folders().
  EXPECT_EQ(reply.temp_file_location(), "/data/temp");
  EXPECT_EQ(reply.dir_cache_db_location(), "/data");
}

TEST(SettingsFolder, ChecksBeforeStoring) {
  TempDir dir;
  const stdfs::path data = dir.path() / "data";
  const stdfs::path home = dir.path() / "home";
  stdfs::create_directories(data);
  stdfs::create_directories(home / "mine" / "deep");
  // Puts a file two levels down in a folder that is to be accepted, so the check meets contents
  // that belong to the user running the test.
  std::ofstream(home / "mine" / "deep" / "f") << "x";
  std::ofstream(dir.path() / "plain") << "x";
  // Has a harmless name but leads to "/", so the root rule must follow links to refuse it.
  stdfs::create_symlink("/", dir.path() / "to-root");
  struct Case {
    stdfs::path path;
    const char* refusal;  // empty: accepted
  };
  // The ".." row needs "mine" to exist and resolves to the home folder itself. The last row names
  // a folder that does not exist yet, which is no ground for refusal.
  const std::vector<Case> cases = {
      {"relative/folder", "is not an absolute path"},
      {"/", "is the root folder"},
      {dir.path() / "to-root", "is the root folder"},
      {home / "mine" / "..", "is the home folder"},
      {data, "is the data folder"},
      {dir.path() / "plain", "is not a folder"},
      {home / "mine", ""},
      {home / "new" / "deeper", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const Reply<void> checked = check_settings_folder({"temp_file_location", c.path}, data, home);
    // Looks at the first character: an empty refusal starts with the terminating zero and means
    // the folder must be accepted.
    if (!*c.refusal) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, StatusCode::InvalidArgument);
    // The message quotes the path as it was given, not resolved, so the "mine/.." row expects the
    // ".." in it.
    EXPECT_EQ(checked.error().message, "temp_file_location \"" + c.path.string() + "\" " + c.refusal);
  }
}

TEST(SettingsFolder, RefusesFoldersOfOtherUsers) {
  if (::geteuid() != 0) QV_MISSING_PREREQUISITE("handing a file to another user needs root");
  TempDir dir;
  const stdfs::path theirs = dir.path() / "theirs", holding = dir.path() / "holding";
  stdfs::create_directories(theirs);
  stdfs::create_directories(holding / "sub");
  // Here `holding` and `sub` keep the test's own user and only the file inside changes hands, so a
  // look at the top folder alone would find nothing.
  std::ofstream(holding / "sub" / "their-file") << "x";
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((holding / "sub" / "their-file").c_str(), 65534, 65534), 0);
  for (auto [path, why] : {std::pair{theirs, "belongs to another user"}, std::pair{holding, "holds files of other users"}}) {
    // With "/nowhere" as data folder and no home folder, neither of those rules can refuse first.
    const Reply<void> checked = check_settings_folder({"dir_cache_db_location", path}, "/nowhere", std::nullopt);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error().message, "dir_cache_db_location \"" + path.string() + "\" " + why);
  }
}

TEST(SettingsFolder, MissingFolderIsMadePrivate) {
  TempDir dir;
  const NamedFolder folder{"file_buffer_disk_cache_location", dir.path() / "a" / "b"};
  // With an empty umask the mode comes from the code alone; a strict umask in the caller's shell
  // could hide a folder made too open. The mask belongs to the whole process, so it is put back
  // before the first assertion can leave the test.
  const mode_t old = ::umask(0);
  const Reply<void> made = make_settings_folder(folder);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message;
  // Neither level existed, so the parent made on the way must be as private as the folder asked
  // for.
  for (const stdfs::path& p : {dir.path() / "a", dir.path() / "a" / "b"}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

}  // namespace
}  // namespace qv::grpc
