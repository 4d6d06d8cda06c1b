/*
 * Exercises the local-folder provider on real files in a temporary folder: listing and lookup,
 * links and paths that leave the folder, changes to files and folders, reads and writes, temporary
 * files, and uploads that resume. Tests build entries by hand with an absolute path as id, pass
 * them to the provider and mostly read the outcome back with plain file calls, so that the
 * provider is not its own witness. Provider lookup, log sink, upload hooks, settings and data
 * folder are process-wide, so the fixtures clear or restore what they change.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "api/localfs/apilocalfile.h"
#include "api/localfs/localfs_io.h"
#include "api/provider_registry.h"
#include "core/globalvars.h"
#include "config/settings.h"
#include "support/prerequisite.h"
#include "support/test_support.h"
#include "support/upload_source.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using test::random_bytes;
using test::run_sync;

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Replaces whatever file stood there; with empty data it still creates the file.
void put_file(const fs::path& p, const Bytes& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes get_file(const fs::path& p) {
  return test::file_content<Bytes>(p);
}

// Captures the provider's log lines.
struct LogCapture {
  std::vector<std::pair<LogLevel, std::string>> lines;
  LogCapture() {
    // The sink holds a pointer to this object, so the destructor has to take it out again, and the
    // object must stay where it was built.
    set_provider_log_sink([this](LogLevel l, std::string_view line) { lines.emplace_back(l, line); });
  }
  ~LogCapture() { set_provider_log_sink({}); }
  // Compares only the start of a line, since lines can go on with an error text that the tests do
  // not want to depend on.
  std::size_t count_starting(LogLevel level, std::string_view prefix) const {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.first == level && l.second.starts_with(prefix);
    }));
  }
};

class LocalFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path().string();
    api = std::make_shared<LocalFsAPI>(root);
    table = std::make_shared<ProviderTable>();
    table->add(api);
    set_provider_lookup(table);
  }
  // Upload hooks are cleared here for the derived fixtures too. Tests fill them with lambdas that
  // refer to their own locals or to the fixture, and these are gone once the test ends.
  void TearDown() override {
    set_provider_lookup(nullptr);
    set_localfs_upload_hooks({});
  }

  // Does not touch the disk, so a test can name a folder that is missing, is a file or lies
  // outside. The provider defaults to the one under test.
  EntryHandle folder_entry(const std::string& path, const CloudStorageApi* provider = nullptr) {
    EntryAttr a;
    a.id = path;
    a.name = fs::path(path).filename().string();
    a.filetype = FileType::Directory;
    return entry_new(a, provider ? *provider : *api);
  }
  EntryHandle root_entry() { return folder_entry(root); }
  // The size is what the caller says, 0 by default, and is not read from the file.
  EntryHandle file_entry(const std::string& path, std::uint64_t size = 0) {
    EntryAttr a;
    a.id = path;
    a.name = fs::path(path).filename().string();
    a.filetype = FileType::RegularFile;
    a.size = size;
    return entry_new(a, *api);
  }
  // Uses EXPECT and returns an empty list on failure, because ASSERT works only in functions that
  // return void.
  std::vector<EntryHandle> list(EntryHandle folder) {
    auto r = run_sync(api->get_subfiles(folder, false));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<EntryHandle>{};
  }
  // Keyed by shown name, which makes the checks independent of the order of the listing. Of two
  // entries with the same name the first is kept.
  std::map<std::string, EntryAttr> list_attrs(EntryHandle folder) {
    std::map<std::string, EntryAttr> out;
    for (auto& e : list(folder)) out.emplace(entry_name(*e), entry_attr_snapshot(*e));
    return out;
  }
  fs::path p(const std::string& rel) const { return dir.path() / rel; }

  test::TempDir dir;
  std::string root;
  std::shared_ptr<LocalFsAPI> api;
  std::shared_ptr<ProviderTable> table;
};

// ---- paths, flags, identity --------------------------------------------------------------

TEST(LocalFsPaths, SlashFormAndJoin) {
  struct Case {
    std::string in, out;
  };
  // Doubled slashes and a "." between slashes go, while a trailing slash and a leading "./" stay.
  // ".." is kept as it is and not resolved, a backslash is an ordinary character, and a byte that
  // is not UTF-8 turns into U+FFFD.
  const Case slash[] = {
      {"/data/a.txt", "/data/a.txt"}, {"//data//a.txt", "/data/a.txt"}, {"/data/", "/data/"},
      {"/", "/"},                     {"/a/./b", "/a/b"},               {"./a", "./a"},
      {"a/b/", "a/b/"},               {"", ""},                         {"/a/b\xff", "/a/b\xEF\xBF\xBD"},
      {"/a\\b", "/a\\b"},             {"/a/../b", "/a/../b"},
  };
  for (const auto& c : slash) EXPECT_EQ(localfs_slash_form(c.in), c.out) << c.in;
  struct Join {
    std::string folder, name, out;
  };
  // One slash is put in unless the folder ends in one. An empty folder gives the bare name, so
  // that a relative name does not become an absolute path.
  const Join joins[] = {
      {"/data", "a", "/data/a"}, {"/data/", "a", "/data/a"}, {"", "a", "a"}, {"/", "a", "/a"}};
  for (const auto& j : joins) EXPECT_EQ(localfs_join(j.folder, j.name), j.out);
  EXPECT_EQ(localfs_upload_temp_path("/data//a.txt"), "/data/a.txt.vrlntmp");
  EXPECT_EQ(localfs_upload_sidecar_path("/data/a.txt.vrlntmp"), "/data/a.txt.vrlntmp.progress");
}

TEST(LocalFsPaths, OpenFlagsTranslation) {
  struct Case {
    std::uint32_t flags;
    int posix;
  };
  // Either 1 or 2 opens for reading and writing, 8 appends and implies writing, 256 creates. 512
  // truncates only together with writing: alone it gives O_RDONLY, while 514 = 512 + 2 gives
  // O_RDWR | O_TRUNC. 1024 changes nothing.
  const Case cases[] = {
      {0, O_RDONLY},          {1, O_RDWR},
      {2, O_RDWR},            {8, O_RDWR | O_APPEND},
      {258, O_RDWR | O_CREAT}, {256, O_RDONLY | O_CREAT},
      {512, O_RDONLY},        {514, O_RDWR | O_TRUNC},
      {1024 | 2, O_RDWR},     {2 | 8 | 256 | 512, O_RDWR | O_APPEND | O_CREAT | O_TRUNC},
  };
  for (const auto& c : cases) EXPECT_EQ(localfs_posix_open_flags(c.flags), c.posix) << c.flags;
}

TEST(LocalFsIdentity, RecordAndInterfaceAnswers) {
  LocalFsAPI api("/srv/data");
  EXPECT_EQ(api.api_name(), "LocalFsAPI");
  EXPECT_EQ(api.api_type(), "LocalFsAPI");
  EXPECT_EQ(api.api_user(), "/srv/data");
  EXPECT_EQ(api.root_id(), "/srv/data");
  EXPECT_EQ(api.nick_name(), "/srv/data");
  EXPECT_EQ(api.data_source_type(), DataSourceType::LocalFile);
  EXPECT_FALSE(api.hash_type());
  // Compared as a whole, so a capability that the provider gains or loses has to be entered here.
  Capabilities want;
  want.is_cloud_api = want.is_login_local_only = want.bypass_dir_cache = want.is_local = true;
  want.support_server_side_copy = want.should_update_from_msgpack_config = true;
  want.support_direct_write = true;
  EXPECT_EQ(api.capabilities(), want);
  EXPECT_TRUE(run_sync(api.is_login()).value());
  EXPECT_EQ(api.update_from_msgpack_config({}).error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(api.downloader_config(), default_downloader_config());

  struct Match {
    std::string name, user;
    bool expected;
  };
  // The account is compared character by character: another letter case, a trailing slash or a
  // trailing space makes it a different account.
  const Match matches[] = {{"LocalFsAPI", "/srv/data", true},
                           {"LocalFsAPI", "/srv/Data", false},
                           {"localfsapi", "/srv/data", false},
                           {"LocalFsAPI", "/srv/data/", false},
                           {"LocalFsAPI ", "/srv/data", false}};
  for (const auto& m : matches) EXPECT_EQ(api.matches_account(m.name, m.user), m.expected) << m.user;

  auto err = run_sync(api.search(nullptr, "x"));
  EXPECT_EQ(err.error().text(), "search is not supported");
  EXPECT_EQ(run_sync(api.logout()).error().text(), "logout is not supported for LocalFsAPI");
}

TEST(LocalFsIdentity, LoginRecordIsOneShortestString) {
  struct Case {
    std::size_t length;
    Bytes head;
  };
  // The head has to be the shortest msgpack form for the length. Up to 31 it is one byte, 0xA0
  // plus the length, so 7 gives A7 and 31 gives BF. Then come D9 with one length byte (40 = 28),
  // DA with two (300 = 01 2C) and DB with four (70000 = 00 01 11 70), high byte first.
  const Case cases[] = {{7, {0xA7}}, {31, {0xBF}}, {40, {0xD9, 0x28}}, {300, {0xDA, 0x01, 0x2C}},
                        {70000, {0xDB, 0x00, 0x01, 0x11, 0x70}}};
  for (const auto& c : cases) {
    std::string root(c.length, 'r');
    // Also seven characters, with a backslash that has to come back unchanged.
    if (c.length == 7) root = "D:\\data";
    auto bytes = LocalFsAPI(root).save_to_messagepack().value();
    ASSERT_EQ(bytes.size(), c.head.size() + c.length);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), bytes.begin())) << c.length;
    auto back = localfs_new_from_login(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->root(), root);
  }
  // A map is not a local-folder record.
  auto map = localfs_new_from_login(Bytes{0x81, 0xA1, 'a', 0x01});
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().kind(), ErrorKind::MsgPackError);
}

TEST(LocalFsIdentity, ClonesShareTablesAndConfiguration) {
  test::TempDir dir;
  put_file(dir.path() / "f", to_bytes("x"));
  auto api = std::make_shared<LocalFsAPI>(dir.path().string());
  auto clone = std::dynamic_pointer_cast<LocalFsAPI>(api->clone_box());
  ASSERT_TRUE(clone);
  // Put in through the clone and found through the original, then the other way round with the
  // upload table. A clone with tables of its own would lose the handles opened through it.
  clone->openfile_table().insert(7, LocalOpenFile::open("/", (dir.path() / "f").string(), 0).value());
  EXPECT_TRUE(api->openfile_table().get(7));
  api->upload_table().insert("t", LocalOpenFile::open("/", (dir.path() / "f").string(), 0).value());
  EXPECT_TRUE(clone->upload_table().get("t"));
  CloudAPIDownloaderConfig cfg;
  cfg.max_download_threads = 9;
  clone->set_downloader_config(cfg);
  EXPECT_EQ(api->downloader_config().max_download_threads, 9);

  const auto text = api->diagnostic();
  EXPECT_NE(text.find("LocalFsAPI { root: "), std::string::npos);
  EXPECT_NE(text.find("7: LocalOpenFile { path: "), std::string::npos);
  // Keeps the file locked while diagnostic() runs. It has to print "<locked>" instead of waiting:
  // the lock is held by this same thread, so a wait would never end.
  auto held = api->openfile_table().get(7).value()->lock().try_lock();
  EXPECT_NE(api->diagnostic().find("7: <locked>"), std::string::npos);
}

TEST(LocalFsIdentity, RootInstanceIsFoundByItsAccount) {
  // This test registers no provider; the account "/" is found without that.
  auto found = find_cloud_api("LocalFsAPI", "/");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->api_user(), "/");
  auto a = std::dynamic_pointer_cast<LocalFsAPI>(found);
  ASSERT_TRUE(a);
  // Compares the tables and not the providers, because a clone shares its tables with the instance
  // it came from.
  EXPECT_EQ(&a->openfile_table(), &LOCAL_FS_ROOT_API()->openfile_table());
}

// ---- listing -----------------------------------------------------------------------------

TEST_F(LocalFsTest, ListsATreeWithLinksOddNamesAndSpecialFiles) {
  fs::create_directories(p("sub/deeper"));
  put_file(p("empty.txt"), {});
  // Large enough to show that the link to it reports the size of its target and not that of the
  // link.
  const Bytes big = random_bytes(3 * 1024 * 1024 + 17, 1);
  put_file(p("big.bin"), big);
  put_file(p("日本語.txt"), to_bytes("nihongo"));
  put_file(p("back\\slash.txt"), to_bytes("bs"));
  fs::create_symlink(p("big.bin"), p("link_to_file"));
  fs::create_symlink(p("sub"), p("link_to_dir"));
  fs::create_symlink(p("missing"), p("dangling"));
  ASSERT_EQ(::mkfifo(p("pipe").c_str(), 0600), 0);
  const std::string bad_name = std::string("bad\xff") + "name";
  put_file(p(bad_name), to_bytes("b"));

  auto attrs = list_attrs(root_entry());
  // Ten things were made and nine are shown: the link whose target is missing is left out. The
  // named pipe does appear, as a regular file of size 0.
  EXPECT_EQ(attrs.size(), 9u);
  struct Want {
    std::string name;
    FileType type;
    std::uint64_t size;
  };
  const Want wants[] = {
      {"sub", FileType::Directory, 0},
      {"empty.txt", FileType::RegularFile, 0},
      {"big.bin", FileType::RegularFile, big.size()},
      {"日本語.txt", FileType::RegularFile, 7},
      {"back\\slash.txt", FileType::RegularFile, 2},
      {"link_to_file", FileType::RegularFile, big.size()},
      {"link_to_dir", FileType::Directory, 0},
      {"pipe", FileType::RegularFile, 0},
      {"bad\xEF\xBF\xBDname", FileType::RegularFile, 1},
  };
  for (const auto& w : wants) {
    auto it = attrs.find(w.name);
    ASSERT_NE(it, attrs.end()) << w.name;
    EXPECT_EQ(it->second.filetype, w.type) << w.name;
    EXPECT_EQ(it->second.size, w.size) << w.name;
    // The id is built from the shown name, so for the name with the byte FF it contains U+FFFD and
    // is not the true path on disk.
    EXPECT_EQ(it->second.id, root + "/" + w.name);
    EXPECT_GT(it->second.write_time.intervals, kUnixEpochIntervals);
  }

  // A trailing "/" on the folder gives one "/" before each child.
  auto nested = list_attrs(folder_entry(root + "/sub/"));
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested.begin()->second.id, root + "/sub/deeper");
  EXPECT_TRUE(list(folder_entry(root + "/sub/deeper")).empty());
}

TEST_F(LocalFsTest, ListingFailuresAreIo) {
  put_file(p("file"), to_bytes("x"));
  // Neither a file nor a missing path may pass for an empty folder.
  const std::string paths[] = {root + "/file", root + "/missing"};
  for (const auto& path : paths) {
    auto r = run_sync(api->get_subfiles(folder_entry(path), false));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << path;
  }
}

// Permissions do not bind the superuser: as root the test runs itself again as "nobody".
bool rerun_unprivileged(const char* test_name) {
  // The child replaces itself with a new run of the test program, limited to the one test. The
  // result is false only if fork or waitpid failed. If the run itself went wrong, the failure is
  // recorded here and the result is still true.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string filter = std::string("--gtest_filter=") + test_name;
    // The order matters: after setuid the process no longer has the right to change its groups. If
    // one of the steps or the exec fails, the child ends with 127.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      ::execl("/proc/self/exe", "unit_tests", filter.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  // 127 is the child's own signal that it never got to run the test, reported apart from a test
  // that ran and failed.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    ADD_FAILURE() << "could not run unprivileged";
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "unprivileged run failed";
  return true;
}

TEST_F(LocalFsTest, UnreadableEntriesFailAloneWithoutPrivileges) {
  // The second run has another effective user, so it passes this branch and does the real checks
  // instead of starting a third one.
  if (::geteuid() == 0) {
    ASSERT_TRUE(rerun_unprivileged("LocalFsTest.UnreadableEntriesFailAloneWithoutPrivileges"));
    return;
  }
  fs::create_directories(p("locked"));
  put_file(p("secret"), to_bytes("s"));
  ::chmod(p("locked").c_str(), 0);
  ::chmod(p("secret").c_str(), 0);
  auto attrs = list_attrs(root_entry());
  // Both are still listed: type and size can be read with rights on the parent folder alone.
  // Access to the content is what fails.
  EXPECT_EQ(attrs.size(), 2u);
  EXPECT_EQ(run_sync(api->get_subfiles(folder_entry(root + "/locked"), false)).error().kind(),
            ErrorKind::Io);
  EXPECT_EQ(run_sync(api->lazy_read(file_entry(root + "/secret"), 0, 1)).error().kind(), ErrorKind::Io);
  ::chmod(p("locked").c_str(), 0755);
}

TEST_F(LocalFsTest, SpecialFilesAreListedButNeverBlockAReader) {
  // Opening a pipe for reading normally waits until a writer turns up. None ever does here, so a
  // provider that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo(p("pipe").c_str(), 0600), 0);
  fs::create_symlink(p("missing"), p("dangling"));
  LogCapture logs;
  for (const char* name : {"pipe", "dangling"}) {
    auto r = run_sync(api->lazy_read(file_entry(root + "/" + name), 0, 10));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  }
  EXPECT_EQ(logs.count_starting(LogLevel::Warn, "openfile \""), 2u);
  // Opening a pipe for reading and writing does not wait on Linux, so here the provider has to
  // refuse the pipe by its type.
  auto opened = run_sync(api->open_file(file_entry(root + "/pipe"), 3, 2));
  EXPECT_FALSE(opened);
}

// ---- paths stay inside the folder ---------------------------------------------------------

// A link in the folder is followed only while it stays inside: one that leads out is not
// listed, and reads, writes, listings, copies and renames through it are refused, whatever
// form it takes (absolute, relative, a folder on the way, a link changed after listing).
TEST_F(LocalFsTest, LinksThatLeadOutOfTheFolderAreNeverFollowed) {
  test::TempDir outside_dir;
  const fs::path outside = outside_dir.path();
  fs::create_directories(outside / "secrets");
  put_file(outside / "secret.txt", to_bytes("secret"));
  put_file(outside / "secrets/key", to_bytes("key"));
  fs::create_directories(p("in/deeper"));
  put_file(p("in/deeper/mine.txt"), to_bytes("mine"));
  fs::create_symlink(outside / "secret.txt", p("abs_file"));
  fs::create_symlink(outside / "secrets", p("abs_dir"));
  // A relative link is resolved from the folder it lies in, so its text is worked out from there.
  fs::create_symlink(fs::relative(outside / "secret.txt", dir.path()), p("rel_file"));
  fs::create_symlink("../..", p("in/deeper/up"));      // the folder itself, a loop
  fs::create_symlink("deeper/mine.txt", p("in/rel_inside"));
  fs::create_symlink(p("in/deeper"), p("abs_inside_dir"));

  auto attrs = list_attrs(root_entry());
  std::vector<std::string> names;
  for (const auto& [n, a] : attrs) names.push_back(n);
  // The map gives the names in sorted order. The three links that lead out are missing, while an
  // absolute link whose target lies inside is kept.
  EXPECT_EQ(names, (std::vector<std::string>{"abs_inside_dir", "in"}));
  EXPECT_EQ(attrs["abs_inside_dir"].filetype, FileType::Directory);
  auto in = list_attrs(folder_entry(root + "/in"));
  ASSERT_EQ(in.count("rel_inside"), 1u);
  EXPECT_EQ(in["rel_inside"].size, 4u);
  // This link leads back to the account folder itself. It does not leave the folder, but it is not
  // listed either.
  EXPECT_EQ(list_attrs(folder_entry(root + "/in/deeper")).count("up"), 0u);
  EXPECT_EQ(run_sync(api->lazy_read(file_entry(root + "/in/rel_inside"), 0, 10)).value(), to_bytes("mine"));
  EXPECT_EQ(run_sync(api->lazy_read(file_entry(root + "/abs_inside_dir/mine.txt"), 0, 10)).value(),
            to_bytes("mine"));

  // The last path ends in an ordinary file; it is the folder on the way that is a link. Checking
  // just the last component would let it through.
  const std::string out_files[] = {root + "/abs_file", root + "/rel_file", root + "/abs_dir/key"};
  for (const auto& id : out_files) {
    SCOPED_TRACE(id);
    // Generic because the operations return results of different types.
    const auto refused = [&](const auto& r) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
      EXPECT_NE(r.error().text().find("leads out of the folder"), std::string::npos) << r.error().text();
    };
    refused(run_sync(api->lazy_read(file_entry(id), 0, 10)));
    // No handle 99 is open, so read, write and truncate have to go by the path in the entry's id,
    // which is where a link could be followed.
    refused(run_sync(api->read(file_entry(id), 99, 0, 10)));
    refused(run_sync(api->write(file_entry(id), 99, 0, to_bytes("overwritten"))));
    refused(run_sync(api->truncate(file_entry(id), 99, 0, 0)));
    refused(run_sync(api->open_file(file_entry(id), 98, localfs_flags::kReadWrite)));
    refused(run_sync(api->copy_file(file_entry(id), folder_entry(root + "/in"))));
  }
  const auto refused_dir = [&](const auto& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied) << r.error().text();
  };
  refused_dir(run_sync(api->get_subfiles(folder_entry(root + "/abs_dir"), false)));
  refused_dir(run_sync(api->create_file(folder_entry(root + "/abs_dir"), "planted", 97, 258, true)));
  refused_dir(run_sync(api->create_folder(folder_entry(root + "/abs_dir"), "planted")));
  refused_dir(run_sync(api->delete_by_id(root + "/abs_dir/key", false)));
  refused_dir(run_sync(api->move_file(file_entry(root + "/in/deeper/mine.txt"), folder_entry(root + "/abs_dir"))));
  refused_dir(run_sync(api->rename_file(file_entry(root + "/abs_dir/key"), "taken")));
  // A folder that turns into a link after it was listed.
  fs::create_directories(p("swap"));
  put_file(p("swap/key"), to_bytes("f"));
  // The entry was made while "swap" was a real folder. The refusal below shows that the path is
  // examined at each access and not once for all when the entry is made.
  auto swapped = file_entry(root + "/swap/key");
  fs::remove_all(p("swap"));
  fs::create_symlink(outside / "secrets", p("swap"));
  refused_dir(run_sync(api->lazy_read(swapped, 0, 10)));
  // A copy of a folder leaves out the links that lead out of the folder.
  fs::remove(p("in/deeper/up"));
  fs::create_symlink(outside / "secret.txt", p("in/out_link"));
  fs::create_directories(p("copies"));
  // The link "up" had to be removed first: it leads to a folder above the one being copied, and a
  // copy that runs into such a loop ends with an error.
  ASSERT_TRUE(run_sync(api->copy_file(folder_entry(root + "/in"), folder_entry(root + "/copies"))));
  EXPECT_EQ(get_file(p("copies/in/deeper/mine.txt")), to_bytes("mine"));
  // symlink_status looks at the link itself, so a copied link would be noticed whether or not its
  // target exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("copies/in/out_link"))));

  // Last proof that the refusals came before any effect: nothing outside was overwritten, removed,
  // renamed or planted.
  EXPECT_EQ(get_file(outside / "secret.txt"), to_bytes("secret"));
  EXPECT_EQ(get_file(outside / "secrets/key"), to_bytes("key"));
  std::vector<std::string> outside_names;
  for (const auto& e : fs::recursive_directory_iterator(outside)) outside_names.push_back(e.path().filename());
  std::sort(outside_names.begin(), outside_names.end());
  EXPECT_EQ(outside_names, (std::vector<std::string>{"key", "secret.txt", "secrets"}));
}

// The lookup of one name gives what the listing shows under it, for every kind of child the
// listing shows or leaves out, and fails where the listing fails.
TEST_F(LocalFsTest, FindingOneChildAgreesWithTheListing) {
  test::TempDir outside_dir;
  put_file(outside_dir.path() / "secret.txt", to_bytes("secret"));
  fs::create_directories(p("in/deeper"));
  put_file(p("in/deeper/mine.txt"), to_bytes("mine"));
  put_file(p("in/file.txt"), to_bytes("12345"));
  fs::create_symlink("deeper/mine.txt", p("in/rel_inside"));
  fs::create_symlink(p("in/deeper"), p("in/dir_link"));
  fs::create_symlink("..", p("in/deeper/up"));
  fs::create_symlink(p("in"), p("in/self"));
  fs::create_symlink(outside_dir.path() / "secret.txt", p("in/out_link"));
  fs::create_symlink(p("missing"), p("in/dangling"));
  ASSERT_EQ(::mkfifo(p("in/pipe").c_str(), 0600), 0);
  put_file(p(std::string("in/bad\xff")), to_bytes("b"));

  for (const std::string& folder : {root + "/in", root + "/in/deeper", root + "/in/dir_link"}) {
    SCOPED_TRACE(folder);
    const auto listed = list_attrs(folder_entry(folder));
    // Starts with names that cannot or do not exist there. For these the lookup succeeds with an
    // empty result, unlike create_folder, which refuses such names as invalid input.
    std::vector<std::string> names{"missing", ".", "..", "", "a/b"};
    // Drops the root and one slash, so root + "/in/dir_link" becomes "in/dir_link". Reading the
    // folder directly adds the children that the listing leaves out.
    for (const auto& e : fs::directory_iterator(p(folder.substr(root.size() + 1))))
      names.push_back(e.path().filename().string());
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      auto found = run_sync(api->find_subfiles(folder_entry(folder), {name}));
      // Shown in a lossy form: only the listing can tell which child such a name is.
      if (name.starts_with("bad")) {
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().kind(), ErrorKind::Unsupported);
        EXPECT_EQ(run_sync(api->find_subfiles(folder_entry(folder), {"bad\xEF\xBF\xBD"})).error().kind(),
                  ErrorKind::Unsupported);
        continue;
      }
      ASSERT_TRUE(found) << found.error().message();
      auto it = listed.find(name);
      // A child that the listing leaves out must be absent for the lookup as well, without an
      // error; otherwise a hidden link could be reached by asking for its name.
      if (it == listed.end()) {
        EXPECT_TRUE(found->empty());
        continue;
      }
      ASSERT_EQ(found->size(), 1u);
      const EntryAttr got = entry_attr_snapshot(*found->front());
      EXPECT_EQ(got.id, it->second.id);
      EXPECT_EQ(got.name, it->second.name);
      EXPECT_EQ(got.filetype, it->second.filetype);
      EXPECT_EQ(got.size, it->second.size);
      EXPECT_EQ(got.write_time.intervals, it->second.write_time.intervals);
    }
  }
  // Nine children were made in "in" and six are shown. Missing are the link that leads out, the
  // one with no target, and "self", which leads back to the folder it lies in.
  EXPECT_EQ(list_attrs(folder_entry(root + "/in")).size(), 6u);

  // Several levels at once, through a link inside the folder; the chain ends at a name the
  // listing leaves out and at a file.
  struct Chain {
    // The names are followed level by level from the root. The result holds one entry for each
    // level found and ends at the first that is not, so a result shorter than the names means the
    // path does not exist in full: "in", "missing", "x" gives just "/in".
    std::vector<std::string> names;
    std::vector<std::string> ids;
  };
  const Chain chains[] = {
      {{"in", "dir_link", "mine.txt"}, {"/in", "/in/dir_link", "/in/dir_link/mine.txt"}},
      {{"in", "out_link", "secret.txt"}, {"/in"}},
      {{"in", "file.txt", "x"}, {"/in", "/in/file.txt"}},
      {{"in", "missing", "x"}, {"/in"}},
  };
  for (const auto& c : chains) {
    auto found = run_sync(api->find_subfiles(root_entry(), c.names));
    ASSERT_TRUE(found) << found.error().message();
    std::vector<std::string> ids;
    for (const auto& e : *found) ids.push_back(entry_id(*e).substr(root.size()));
    EXPECT_EQ(ids, c.ids) << c.names.back();
  }

  for (const std::string& folder : {root + "/in/file.txt", root + "/missing", root + "/in/out_link"}) {
    auto listed = run_sync(api->get_subfiles(folder_entry(folder), false));
    auto found = run_sync(api->find_subfiles(folder_entry(folder), {"x"}));
    ASSERT_FALSE(listed) << folder;
    ASSERT_FALSE(found) << folder;
    // The three folders fail for different reasons, so the kind is compared with that of the
    // listing and not with a fixed one. Callers can then use either way in.
    EXPECT_EQ(found.error().kind(), listed.error().kind()) << folder;
  }
}

TEST_F(LocalFsTest, PathsAndNamesOutsideTheFolderAreRefused) {
  fs::create_directories(p("a"));
  // A name has to be a single path component. The NUL case needs its length given, and an absolute
  // path such as "/etc" must not replace the folder it is joined to.
  const std::string bad_names[] = {"", ".", "..", "x/y", "/etc", std::string("a\0b", 3)};
  for (const auto& n : bad_names) {
    EXPECT_EQ(run_sync(api->create_folder(root_entry(), n)).error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(run_sync(api->create_file(root_entry(), n, 1, 258, true)).error().kind(),
              ErrorKind::InvalidInput);
    put_file(p("a/f"), to_bytes("f"));
    EXPECT_EQ(run_sync(api->rename_file(file_entry(root + "/a/f"), n)).error().kind(),
              ErrorKind::InvalidInput);
  }
  // Only "a" is left in the folder, so none of the refused calls made anything on the way.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // An id has to lie below the root and hold no "." or ".." parts, even where these would lead
  // back inside, as in root + "/./a". The last one begins with the same characters as the root but
  // is a neighbour of it, so comparing prefixes without the following slash would accept it.
  const std::string bad_ids[] = {"/etc", root + "/../x", root + "/a/../../x", root + "/./a",
                                 "relative", root + "x"};
  for (const auto& id : bad_ids) {
    EXPECT_EQ(run_sync(api->get_subfiles(folder_entry(id), false)).error().kind(), ErrorKind::InvalidInput)
        << id;
    EXPECT_EQ(run_sync(api->delete_by_id(id, false)).error().kind(), ErrorKind::InvalidInput) << id;
    EXPECT_EQ(run_sync(api->lazy_read(file_entry(id), 0, 1)).error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(run_sync(api->move_file(file_entry(root + "/a/f"), folder_entry(id))).error().kind(),
              ErrorKind::InvalidInput);
  }
  EXPECT_TRUE(fs::exists(p("a/f")));
  // The account folder itself is never removed, and a backslash is an ordinary character.
  EXPECT_EQ(run_sync(api->delete_by_id(root, false)).error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(run_sync(api->create_folder(root_entry(), "c:\\x")));
  EXPECT_TRUE(fs::is_directory(p("c:\\x")));
}

// ---- folders, deletes, renames, moves, copies, space ---------------------------------------

TEST_F(LocalFsTest, CreateFolderMakesMissingParentsAndReturnsItsEntry) {
  auto made = run_sync(api->create_folder(root_entry(), "new"));
  ASSERT_TRUE(made);
  EXPECT_EQ(entry_id(**made), root + "/new");
  EXPECT_TRUE(entry_is_dir(**made));
  EXPECT_TRUE(run_sync(api->create_folder(root_entry(), "new")));  // existing folder
  put_file(p("file"), to_bytes("x"));
  // An existing folder is accepted, but a file of that name is an error and is not replaced.
  EXPECT_EQ(run_sync(api->create_folder(root_entry(), "file")).error().kind(), ErrorKind::Io);
  // Neither x nor y exists yet; both are made on the way to z.
  auto deep = run_sync(api->create_folder(folder_entry(root + "/x/y"), "z"));
  ASSERT_TRUE(deep);
  EXPECT_TRUE(fs::is_directory(p("x/y/z")));
}

TEST_F(LocalFsTest, DeleteRemovesTreesWithoutFollowingLinks) {
  fs::create_directories(p("tree/a/b"));
  fs::create_directories(p("keep"));
  put_file(p("keep/precious"), to_bytes("p"));
  put_file(p("tree/a/b/f"), to_bytes("f"));
  // One link lies inside the tree and one is deleted directly. In both cases the link goes and its
  // target stays, so "precious" has to survive both deletions.
  fs::create_symlink(p("keep"), p("tree/a/link"));
  fs::create_symlink(p("keep"), p("toplink"));
  EXPECT_TRUE(run_sync(api->delete_file(folder_entry(root + "/tree"), false)));
  EXPECT_FALSE(fs::exists(p("tree")));
  EXPECT_TRUE(run_sync(api->delete_file(file_entry(root + "/toplink"), false)));
  EXPECT_FALSE(fs::is_symlink(p("toplink")));
  EXPECT_TRUE(fs::exists(p("keep/precious")));
  EXPECT_TRUE(run_sync(api->delete_by_id(root + "/keep/precious", false)));
  EXPECT_FALSE(fs::exists(p("keep/precious")));
  // Deleting something that is no longer there is reported and not taken for success.
  EXPECT_EQ(run_sync(api->delete_by_id(root + "/keep/precious", false)).error().kind(), ErrorKind::Io);
}

TEST_F(LocalFsTest, RenameReplacesFilesButNeverFolders) {
  put_file(p("a.txt"), to_bytes("new"));
  put_file(p("b.txt"), to_bytes("old"));
  auto a = file_entry(root + "/a.txt");
  ASSERT_TRUE(run_sync(api->rename_file(a, "b.txt")));
  // After the rename the entry carries the new path, so that later calls with it reach the file
  // under its new name.
  EXPECT_EQ(entry_id(*a), root + "/b.txt");
  EXPECT_EQ(get_file(p("b.txt")), to_bytes("new"));
  EXPECT_FALSE(fs::exists(p("a.txt")));

  fs::create_directories(p("d1/inner"));
  fs::create_directories(p("d2"));
  auto d1 = folder_entry(root + "/d1");
  // "d2" is empty, and the system's rename would let a folder replace an empty one. The provider
  // therefore has to refuse this itself.
  EXPECT_EQ(run_sync(api->rename_file(d1, "d2")).error().kind(), ErrorKind::Io);
  // A failed rename must leave the id alone, or the entry would point to a path that is not its
  // own.
  EXPECT_EQ(entry_id(*d1), root + "/d1");
  EXPECT_TRUE(fs::exists(p("d1/inner")));
  EXPECT_EQ(run_sync(api->rename_file(a, "d2")).error().kind(), ErrorKind::Io);
  EXPECT_TRUE(run_sync(api->rename_file(d1, "d3")));
  EXPECT_TRUE(fs::exists(p("d3/inner")));
  // The root of the file system has no parent to rename within.
  LocalFsAPI whole("/");
  auto top = run_sync(whole.rename_file(folder_entry("/", &whole), "x"));
  EXPECT_EQ(top.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(top.error().text(), "rename file  parent not found");
}

TEST_F(LocalFsTest, MoveIntoAnotherFolder) {
  fs::create_directories(p("dst"));
  fs::create_directories(p("tree/in"));
  put_file(p("f"), to_bytes("f"));
  auto f = file_entry(root + "/f");
  ASSERT_TRUE(run_sync(api->move_file(f, folder_entry(root + "/dst"))));
  EXPECT_EQ(entry_id(*f), root + "/dst/f");
  EXPECT_TRUE(fs::exists(p("dst/f")));
  auto tree = folder_entry(root + "/tree");
  // A folder cannot go into a folder below itself. The attempt has to fail and must not detach the
  // tree.
  EXPECT_EQ(run_sync(api->move_file(tree, folder_entry(root + "/tree/in"))).error().kind(), ErrorKind::Io);
  EXPECT_EQ(run_sync(api->move_file(file_entry(root + "/missing"), folder_entry(root + "/dst")))
                .error()
                .kind(),
            ErrorKind::Io);
}

TEST_F(LocalFsTest, CopyKeepsTheSourceIdAndMergesFolders) {
  fs::create_directories(p("src/sub"));
  fs::create_directories(p("dst/src"));
  put_file(p("src/a"), to_bytes("A"));
  put_file(p("src/sub/b"), random_bytes(40000, 2));
  put_file(p("dst/src/a"), to_bytes("old content"));
  put_file(p("dst/src/other"), to_bytes("o"));
  auto src = folder_entry(root + "/src");
  // The target already has a folder "src". Files of the same name are replaced, so "old content"
  // becomes "A", and what exists only in the target, such as "other", stays.
  ASSERT_TRUE(run_sync(api->copy_file(src, folder_entry(root + "/dst"))));
  // Unlike rename and move, a copy leaves the entry pointing to the source.
  EXPECT_EQ(entry_id(*src), root + "/src");
  EXPECT_EQ(get_file(p("dst/src/a")), to_bytes("A"));
  EXPECT_EQ(get_file(p("dst/src/sub/b")), random_bytes(40000, 2));
  EXPECT_TRUE(fs::exists(p("dst/src/other")));
  EXPECT_TRUE(fs::exists(p("src/sub/b")));

  auto a = file_entry(root + "/src/a");
  ASSERT_TRUE(run_sync(api->copy_file(a, root_entry())));
  EXPECT_EQ(entry_id(*a), root + "/src/a");
  EXPECT_EQ(get_file(p("a")), to_bytes("A"));
  // A missing source is a success that copies nothing, whereas move_file reports it as an error.
  EXPECT_TRUE(run_sync(api->copy_file(file_entry(root + "/missing"), root_entry())));
  EXPECT_FALSE(fs::exists(p("missing")));
}

TEST_F(LocalFsTest, CopyRefusesCopiesOntoOrIntoThemselves) {
  fs::create_directories(p("src/sub"));
  put_file(p("src/a"), to_bytes("keep me"));
  // Onto itself: the source must survive.
  EXPECT_EQ(run_sync(api->copy_file(file_entry(root + "/src/a"), folder_entry(root + "/src")))
                .error()
                .kind(),
            ErrorKind::InvalidInput);
  EXPECT_EQ(get_file(p("src/a")), to_bytes("keep me"));
  // Copying a folder into its own subfolder would keep finding the files it has just written.
  EXPECT_EQ(run_sync(api->copy_file(folder_entry(root + "/src"), folder_entry(root + "/src/sub")))
                .error()
                .kind(),
            ErrorKind::InvalidInput);
  EXPECT_FALSE(fs::exists(p("src/sub/src")));
  // A link back to an ancestor ends the copy instead of recursing for ever.
  fs::create_directories(p("loop/x"));
  fs::create_symlink(p("loop"), p("loop/x/back"));
  fs::create_directories(p("out"));
  auto looped = run_sync(api->copy_file(folder_entry(root + "/loop"), folder_entry(root + "/out")));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().os_code(), ELOOP);
}

TEST_F(LocalFsTest, SpaceOfTheVolume) {
  const SpaceInfo space = run_sync(api->get_space_info(root_entry())).value();
  EXPECT_GT(space.total, 0);
  EXPECT_GE(space.free, 0);
  EXPECT_LE(space.free, space.total);
  EXPECT_EQ(space.used, space.total - space.free);
  // A missing folder, and one outside the account, give an all-zero answer instead of an error.
  EXPECT_EQ(run_sync(api->get_space_info(folder_entry(root + "/missing"))).value(), SpaceInfo{});
  EXPECT_EQ(run_sync(api->get_space_info(folder_entry("/elsewhere"))).value(), SpaceInfo{});
}

// ---- content -------------------------------------------------------------------------------

TEST_F(LocalFsTest, WritesAndReadsBackAtRandomOffsets) {
  // 258 is 256 + 2: create the file and open it for reading and writing. The last argument asks
  // for this to happen at once under handle 5.
  auto entry = run_sync(api->create_file(root_entry(), "data.bin", 5, 258, true));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry_id(**entry), root + "/data.bin");
  // The fixed seed makes a failing run repeatable.
  std::mt19937 gen(42);
  // The content the file should have, kept in memory and changed along with each write.
  Bytes model;
  for (int i = 0; i < 200; ++i) {
    const std::size_t off = gen() % 300000;
    // Every fourth write is larger than one write call gives the kernel.
    const Bytes chunk = random_bytes(1 + gen() % (i % 4 == 0 ? 200000 : 5000), gen());
    auto w = run_sync(api->write(*entry, 5, off, chunk));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, chunk.size());
    // A write beyond the end leaves a gap, which a file reads back as zeros; the model is filled
    // in the same way.
    if (model.size() < off + chunk.size()) model.resize(off + chunk.size(), 0);
    std::copy(chunk.begin(), chunk.end(), model.begin() + static_cast<std::ptrdiff_t>(off));
  }
  for (int i = 0; i < 200; ++i) {
    // Goes up to 99 bytes past the end, so both reads cut short by the end and reads wholly past
    // it occur. The latter have to give no bytes and no error.
    const std::size_t off = gen() % (model.size() + 100);
    const std::size_t len = gen() % 20000;
    const std::size_t end = std::min(model.size(), off + len);
    const Bytes want = off >= model.size() ? Bytes{} : Bytes(model.begin() + off, model.begin() + end);
    // The open handle, an unknown handle and the lazy read all have to show the same bytes, before
    // any flush or close.
    EXPECT_EQ(run_sync(api->read(*entry, 5, off, len)).value(), want);
    EXPECT_EQ(run_sync(api->read(*entry, 99, off, len)).value(), want);  // by path
    EXPECT_EQ(run_sync(api->lazy_read(*entry, off, len)).value(), want);
  }
  EXPECT_TRUE(run_sync(api->flush(*entry, 5)));
  ASSERT_TRUE(run_sync(api->close_file(*entry, 5)));
  EXPECT_EQ(get_file(p("data.bin")), model);
  // The first close takes the handle out of the table, so the second one has nothing to close.
  auto again = run_sync(api->close_file(*entry, 5));
  EXPECT_EQ(again.error().text(), "close file fh 5 not found");
}

TEST_F(LocalFsTest, TruncateShrinksAndGrowsWithZeros) {
  put_file(p("t"), to_bytes("0123456789"));
  auto e = file_entry(root + "/t");
  // Handle 1 was never opened, so this goes by the path; the second truncate below uses an open
  // handle.
  ASSERT_TRUE(run_sync(api->truncate(e, 1, 4, 0)));
  EXPECT_EQ(get_file(p("t")), to_bytes("0123"));
  ASSERT_TRUE(run_sync(api->open_file(e, 2, 2)));
  ASSERT_TRUE(run_sync(api->truncate(e, 2, 8, 0)));
  // The length 8 is given explicitly because the literal contains NULs, at the first of which it
  // would otherwise end.
  EXPECT_EQ(get_file(p("t")), to_bytes(std::string("0123\0\0\0\0", 8)));
  EXPECT_EQ(run_sync(api->truncate(file_entry(root + "/missing"), 9, 1, 0)).error().kind(), ErrorKind::Io);
}

TEST_F(LocalFsTest, OpenCloseAndHandleRules) {
  LogCapture logs;
  auto missing = file_entry(root + "/new.txt");
  EXPECT_EQ(run_sync(api->open_file(missing, 1, 0)).error().kind(), ErrorKind::Io);
  EXPECT_EQ(logs.count_starting(LogLevel::Warn, "openfile \"" + root + "/new.txt\" error Io("), 1u);
  ASSERT_TRUE(run_sync(api->open_file(missing, 1, 258)));
  EXPECT_TRUE(fs::exists(p("new.txt")));

  // The same number again keeps only the second file.
  put_file(p("other.txt"), to_bytes("other"));
  ASSERT_TRUE(run_sync(api->open_file(file_entry(root + "/other.txt"), 1, 2)));
  // The entry is that of new.txt, but the content comes from other.txt: while a handle is open,
  // its number decides and the entry does not.
  EXPECT_EQ(run_sync(api->read(missing, 1, 0, 100)).value(), to_bytes("other"));

  // Unregistered handles write into the existing file by its id, never creating it.
  put_file(p("w.txt"), to_bytes("aaaa"));
  EXPECT_EQ(run_sync(api->write(file_entry(root + "/w.txt"), 77, 2, to_bytes("bb"))).value(), 2u);
  EXPECT_EQ(get_file(p("w.txt")), to_bytes("aabb"));
  EXPECT_EQ(run_sync(api->write(file_entry(root + "/nope"), 77, 0, to_bytes("x"))).error().kind(),
            ErrorKind::Io);
  EXPECT_FALSE(fs::exists(p("nope")));

  EXPECT_EQ(run_sync(api->close_file(missing, 7)).error().text(), "close file fh 7 not found");
  // Flushing an unknown handle succeeds, while closing one is an error.
  EXPECT_TRUE(run_sync(api->flush(missing, 7)));
  // Folders and entries under upload are left alone.
  EXPECT_TRUE(run_sync(api->open_file(root_entry(), 3, 0)));
  EXPECT_TRUE(run_sync(api->close_file(root_entry(), 3)));
  auto lazy = run_sync(api->lazy_read(root_entry(), 0, 1));
  // A folder passes open and close without effect, but reading from it is refused.
  EXPECT_EQ(lazy.error().kind(), ErrorKind::NotRegulaFile);
  EXPECT_EQ(run_sync(api->get_download_url(missing, false)).error().kind(), ErrorKind::NotFound);

  // With false as the last argument the call only describes the file. An entry comes back, but
  // neither the file nor handle 4 exists.
  auto later = run_sync(api->create_file(root_entry(), "later.txt", 4, 258, false));
  ASSERT_TRUE(later);
  EXPECT_FALSE(fs::exists(p("later.txt")));
  EXPECT_FALSE(api->openfile_table().get(4));
}

TEST_F(LocalFsTest, AppendFlagWritesAtTheEnd) {
  put_file(p("log"), to_bytes("abc"));
  auto e = file_entry(root + "/log");
  // With 8 set, the offset 0 of the write below is ignored and the bytes land at the end: "abc"
  // plus "de" gives "abcde".
  ASSERT_TRUE(run_sync(api->open_file(e, 1, 1 | 8)));
  ASSERT_TRUE(run_sync(api->write(e, 1, 0, to_bytes("de"))));
  EXPECT_EQ(get_file(p("log")), to_bytes("abcde"));
  // 512 together with 2 empties the file while opening it, before anything is written.
  ASSERT_TRUE(run_sync(api->open_file(e, 2, 2 | 512)));
  EXPECT_EQ(fs::file_size(p("log")), 0u);
}

// ---- temporary files ---------------------------------------------------------------------

class LocalFsTempTest : public LocalFsTest {
 protected:
  void SetUp() override {
    LocalFsTest::SetUp();
    // Data folder and settings are process-wide, so they are saved before being changed and put
    // back in TearDown, where a failed test gets to as well.
    saved_data_dir = data_dir_string();
    saved_settings = system_settings_clone();
    set_data_dir((dir.path() / "data").string());
  }
  void TearDown() override {
    replace_system_settings(saved_settings);
    set_data_dir(saved_data_dir);
    LocalFsTest::TearDown();
  }
  std::string saved_data_dir;
  SystemSettings saved_settings;
};

TEST_F(LocalFsTempTest, TemporaryFileFallsBackFromAnUnusableFolder) {
  // A regular file where a folder is expected cannot be used even by the superuser, so the test
  // needs no permissions to provoke the failure.
  put_file(p("not_a_folder"), to_bytes("x"));
  auto s = system_settings_clone();
  s.temp_file_location = p("not_a_folder");
  replace_system_settings(s);
  const auto candidates = localfs_temp_folder_candidates();
  // The configured folder comes first and the default one second, with a last resort after them.
  // They are tried in this order until a file can be made.
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], p("not_a_folder").string());
  EXPECT_EQ(candidates[1], default_temp_file_location().string());

  LogCapture logs;
  auto entry = run_sync(api->create_tmp_local_file(11, 2));
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(logs.count_starting(LogLevel::Warn, "failed to create temp file under"), 1u);
  EXPECT_EQ(logs.count_starting(LogLevel::Warn, "temp file location"), 1u);
  const auto id = entry_id(**entry);
  EXPECT_EQ(fs::path(id).parent_path(), default_temp_file_location());
  EXPECT_EQ(entry_name(**entry).size(), 36u);
  // The entry belongs to the account "/", since a temporary file need not lie in the provider's
  // own folder. The handle is nevertheless entered in the table of the provider that was asked, as
  // the next two lines show.
  EXPECT_EQ((*entry)->api_user, "/");
  EXPECT_TRUE(api->openfile_table().get(11));
  EXPECT_FALSE(LOCAL_FS_ROOT_API()->openfile_table().get(11));
  EXPECT_EQ(fs::status(id).permissions() & fs::perms::others_read, fs::perms::none);

  // A relative data folder still gives absolute ids.
  set_data_dir("relative-data");
  // Ids have to be absolute paths, so a relative data folder is completed with the working
  // directory.
  EXPECT_EQ(localfs_temp_folder_candidates()[1], (fs::current_path() / "relative-data/temp").string());
  set_data_dir((dir.path() / "data").string());

  // Without a setting the default comes first and appears once.
  s.temp_file_location.reset();
  replace_system_settings(s);
  EXPECT_EQ(localfs_temp_folder_candidates().size(), 2u);
}

TEST_F(LocalFsTempTest, LoadingAnExistingLocalFile) {
  put_file(p("loaded.bin"), random_bytes(1234, 3));
  auto e = run_sync(api->load_tmp_local_file(root + "/loaded.bin"));
  ASSERT_TRUE(e);
  // The size is taken from the file, which is why the entry can be used for reading right away.
  EXPECT_EQ(entry_attr_snapshot(**e).size, 1234u);
  EXPECT_EQ(entry_name(**e), "loaded.bin");
  EXPECT_EQ((*e)->api_user, "/");
  struct Bad {
    std::string path, text;
  };
  const Bad bad[] = {{root + "/missing", "load_tmp_local_file \"" + root + "/missing\" not found"},
                     {root, "load_tmp_local_file \"" + root + "\" is a directory"}};
  for (const auto& b : bad) {
    auto r = run_sync(api->load_tmp_local_file(b.path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(r.error().text(), b.text);
  }
  EXPECT_EQ(run_sync(api->load_tmp_local_file(root + "/../x")).error().kind(), ErrorKind::InvalidInput);
  // The path is made absolute first, so the message names the place that was looked at and not the
  // text that was passed.
  EXPECT_EQ(run_sync(api->load_tmp_local_file("relative-missing")).error().text(),
            "load_tmp_local_file \"" + (fs::current_path() / "relative-missing").string() +
                "\" not found");
}

// ---- upload records ------------------------------------------------------------------------

TEST(LocalFsIo, CopyRangeInTheKernelAndThroughABuffer) {
  // The same file system copies in the kernel; another one (tmpfs) refuses that, and the same
  // bytes go through a buffer of 1 MiB, several rounds here.
  test::TempDir here;
  struct stat here_st {}, shm_st {};
  // On one common file system both rounds would copy in the kernel and the buffer would go
  // untested, so the test needs two different ones.
  if (::stat("/dev/shm", &shm_st) != 0 || ::stat(here.path().c_str(), &here_st) != 0 ||
      shm_st.st_dev == here_st.st_dev) {
    QV_MISSING_PREREQUISITE("/dev/shm on a file system of its own");
  }
  const fs::path shm_dir = fs::path("/dev/shm") / fs::path(here.path()).filename();
  fs::create_directories(shm_dir);
  // Removes the second folder even when an ASSERT leaves the test early; TempDir looks after its
  // own folder only.
  struct Removed {
    fs::path p;
    ~Removed() { fs::remove_all(p); }
  } removed{shm_dir};
  const Bytes source = random_bytes((3 << 20) + 7, 30);
  const Bytes before = random_bytes((4 << 20), 31);
  // The source changes its place while the target stays in the first folder, so the second round
  // crosses file systems.
  for (const fs::path& folder : {fs::path(here.path()), shm_dir}) {
    SCOPED_TRACE(folder.string());
    put_file(folder / "in", source);
    put_file(here.path() / "out", before);
    const int in = ::open((folder / "in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((here.path() / "out").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    // 2 MiB and 3 bytes take at least three rounds with a buffer of 1 MiB, the last one short. The
    // start at 1000 keeps the rounds off even boundaries.
    const std::uint64_t at = 1000, length = (2 << 20) + 3;
    EXPECT_EQ(localfs_io::copy_range(in, out, at, length).value(), length);
    // At the end of the source fewer bytes, past it none.
    EXPECT_EQ(localfs_io::copy_range(in, out, source.size() - 10, 100).value(), 10u);
    EXPECT_EQ(localfs_io::copy_range(in, out, source.size() + 1, 100).value(), 0u);
    ::close(in);
    ::close(out);
    // The range goes to the same offset in the target as in the source. Bytes outside the two
    // copied ranges keep their old values, and the longer target is not cut.
    Bytes expected = before;
    std::copy(source.begin() + at, source.begin() + static_cast<std::ptrdiff_t>(at + length), expected.begin() + at);
    std::copy(source.end() - 10, source.end(), expected.begin() + static_cast<std::ptrdiff_t>(source.size() - 10));
    EXPECT_EQ(get_file(here.path() / "out"), expected);
  }
}

TEST(LocalFsRecords, UploadInfoForms) {
  const UploadInfo info{"/data/a\\b.txt", "/data/a\\b.txt.vrlntmp"};
  const auto text = serialize_upload_info(info);
  // The path contains one backslash, which JSON writes as two. The order of the keys is fixed when
  // writing, while reading takes them in any order and ignores unknown ones.
  EXPECT_EQ(text, R"({"file_path":"/data/a\\b.txt","temp_file_path":"/data/a\\b.txt.vrlntmp"})");
  EXPECT_EQ(parse_upload_info(text).value(), info);
  EXPECT_EQ(parse_upload_info(R"({"x":1,"temp_file_path":"t","file_path":"f"})").value(),
            (UploadInfo{"f", "t"}));
  EXPECT_EQ(parse_upload_info(R"(["f","t"])").value(), (UploadInfo{"f", "t"}));
  auto bad = parse_upload_info("not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidJsonString);
  EXPECT_TRUE(bad.error().text().starts_with("not json, err: "));
  // Both paths are required: a record without the temporary file's path is refused, not filled in.
  EXPECT_FALSE(parse_upload_info(R"({"file_path":"f"})"));
}

TEST(LocalFsRecords, WrittenPrefixOfAProgressRecord) {
  struct Case {
    ParallelProgress p;
    std::uint64_t size;
    std::optional<std::uint64_t> prefix;
  };
  // The fields are version, file size, chunk size, number of chunks and bytes consumed in each.
  // The prefix counts full chunks and then part of the first unfinished one: {50, 20} gives 70,
  // but {10, 50} gives only 10, as a gap follows. 400 is capped at 100, and the last chunk takes
  // the remainder (101 = 33 + 33 + 35). Another version, another file size, a chunk size that does
  // not match (100 / 2 is 50, not 40) or a missing count gives no prefix at all.
  const Case cases[] = {
      {{1, 100, 100, 1, {40}}, 100, 40},
      {{1, 100, 100, 1, {400}}, 100, 100},
      {{1, 100, 50, 2, {50, 20}}, 100, 70},
      {{1, 100, 50, 2, {10, 50}}, 100, 10},
      {{1, 101, 33, 3, {33, 33, 35}}, 101, 101},
      {{2, 100, 100, 1, {40}}, 100, std::nullopt},
      {{1, 99, 99, 1, {40}}, 100, std::nullopt},
      {{1, 100, 40, 2, {40, 10}}, 100, std::nullopt},
      {{1, 100, 50, 2, {50}}, 100, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_written_prefix(c.p, c.size), c.prefix);
  const ParallelProgress p{1, 10, 5, 2, {5, 3}};
  EXPECT_EQ(serialize_parallel_progress(p),
            R"({"version":1,"file_size":10,"chunk_size":5,"num_chunks":2,"consumed":[5,3]})");
  EXPECT_EQ(parse_parallel_progress(serialize_parallel_progress(p)).value(), p);
}

// ---- uploads -------------------------------------------------------------------------------

class LocalFsUploadTest : public LocalFsTest {
 protected:
  // The source files lie in a folder of their own under a second provider, so the folder under
  // test contains just what the uploads leave in it.
  void SetUp() override {
    LocalFsTest::SetUp();
    source_api = std::make_shared<LocalFsAPI>(source_dir.path().string());
    table->add(source_api);
  }
  // The entry to store in the folder, standing for a source file of the given content.
  EntryHandle upload_entry(const std::string& name, const Bytes& content) {
    put_file(source_dir.path() / name, content);
    EntryAttr sa;
    sa.id = (source_dir.path() / name).string();
    sa.name = name;
    sa.filetype = FileType::RegularFile;
    sa.size = content.size();
    EntryHandle source = entry_new(sa, *source_api);
    EntryAttr a = sa;
    // Until the upload is done the entry has a made-up id. The target path comes from parent and
    // name, and the linked entry leads to the source file.
    a.id = "pending-" + name;
    auto e = entry_new(a, *api);
    entry_set_parent(*e, root_entry());
    e->cells().linked_entry.set(source);
    return e;
  }
  // Offsets the fill asked the source for.
  void record_reads() {
    LocalFsUploadHooks hooks;
    // Setting this hook also decides how the source is read: piece by piece through the hook, and
    // not copied by the kernel. The coroutine reaches the fixture through the lambda's capture, so
    // the hook has to stay set until the read is done.
    hooks.read_source = [this](EntryHandle e, std::uint64_t off, std::uint64_t len) -> ApiTask<Bytes> {
      reads.push_back(off);
      auto linked = entry_linked_entry(*e);
      co_return co_await source_api->lazy_read(linked, off, len);
    };
    set_localfs_upload_hooks(hooks);
  }
  // Runs the two steps of an upload in their order. The rapid step either finishes the file, or
  // prepares it and fails with RapidUpload, which is the sign to go on with the real upload.
  // Another error ends the attempt.
  Result<void> store(EntryHandle e) {
    auto rapid = run_sync(api->rapid_upload(e, false, nullptr));
    if (rapid) return rapid;
    if (rapid.error().kind() != ErrorKind::RapidUpload) return rapid;
    return run_sync(api->upload(e, nullptr, false, nullptr));
  }
  // Nothing of an upload may be left over: neither the temporary file, nor its progress record,
  // nor that record's own temporary, nor the entry in the table.
  void expect_clean(const std::string& name) {
    EXPECT_FALSE(fs::exists(p(name + ".vrlntmp")));
    EXPECT_FALSE(fs::exists(p(name + ".vrlntmp.progress")));
    EXPECT_FALSE(fs::exists(p(name + ".vrlntmp.progress.tmp")));
    EXPECT_FALSE(api->upload_table().get(root + "/" + name));
  }

  test::TempDir source_dir;
  std::shared_ptr<LocalFsAPI> source_api;
  std::vector<std::uint64_t> reads;
};

TEST_F(LocalFsUploadTest, FreshUploadPreparesThenCompletes) {
  // A little more than one segment, so the fill has to go round twice.
  const Bytes content = random_bytes(kLocalUploadSegment + 12345, 7);
  auto e = upload_entry("up.bin", content);
  std::vector<std::string> changed;
  LocalFsUploadHooks hooks;
  hooks.upload_info_changed = [&](const std::string& id) { changed.push_back(id); };
  set_localfs_upload_hooks(hooks);

  auto rapid = run_sync(api->rapid_upload(e, false, nullptr));
  // The failure is the normal outcome for a new file. By then the preparation is complete: an
  // empty temporary file, the record in the shadow id and an entry in the upload table.
  ASSERT_FALSE(rapid);
  const auto& payload = std::get<RapidUploadError>(rapid.error().payload());
  EXPECT_EQ(payload.kind, RapidUploadError::Kind::CantRapidUpload);
  EXPECT_TRUE(payload.text.starts_with("localfile: rapid upload \""));
  EXPECT_EQ(fs::file_size(p("up.bin.vrlntmp")), 0u);
  EXPECT_EQ(entry_shadow_id(*e).value(),
            serialize_upload_info({root + "/up.bin", root + "/up.bin.vrlntmp"}));
  // The notice carries the made-up id, because the entry takes the final path as its id only when
  // the upload has finished.
  EXPECT_EQ(changed, std::vector<std::string>{"pending-up.bin"});
  EXPECT_TRUE(api->upload_table().get(root + "/up.bin"));

  ASSERT_TRUE(run_sync(api->upload(e, nullptr, false, nullptr)));
  EXPECT_EQ(get_file(p("up.bin")), content);
  EXPECT_EQ(entry_id(*e), root + "/up.bin");
  expect_clean("up.bin");
}

TEST_F(LocalFsUploadTest, CompleteTemporaryFileWithoutSidecarMovesAtOnce) {
  const Bytes content = random_bytes(5000, 8);
  auto e = upload_entry("done.bin", content);
  // A temporary file of exactly the source's length with no progress record counts as complete, so
  // the rapid step only has to move it into place.
  put_file(p("done.bin.vrlntmp"), content);
  // A sidecar's own temporary, left by a kill while the first record was written.
  put_file(p("done.bin.vrlntmp.progress.tmp"), Bytes{'{'});
  record_reads();
  ASSERT_TRUE(run_sync(api->rapid_upload(e, false, nullptr)));
  // Shows that nothing was fetched again from the source.
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(get_file(p("done.bin")), content);
  EXPECT_EQ(entry_id(*e), root + "/done.bin");
  expect_clean("done.bin");
}

TEST_F(LocalFsUploadTest, ResumesWhereTheSidecarSaysAndRestartsWhenItCannot) {
  const Bytes content = random_bytes(kLocalUploadSegment + 1000, 9);
  struct Case {
    std::string name;
    std::uint64_t temp_length;     // bytes of the right content already in the temporary file
    std::optional<std::string> sidecar;
    // Offset of the first read that the source should see.
    std::uint64_t first_read;
  };
  const std::uint64_t size = content.size();
  const Case cases[] = {
      // The sidecar's count is honoured, also with a temporary file of full length.
      {"a", size, serialize_parallel_progress({1, size, size, 1, {4096}}), 4096},
      // A sidecar that claims more than the file holds, or one of another file, restarts.
      {"b", 100, serialize_parallel_progress({1, size, size, 1, {5000}}), 0},
      {"c", 100, serialize_parallel_progress({1, size + 1, size + 1, 1, {50}}), 0},
      {"d", 100, std::string("garbage"), 0},
      // Without a sidecar the bytes in the file count.
      {"e", 3000, std::nullopt, 3000},
      // Two chunks: the first complete, the second partly written.
      {"f", size, serialize_parallel_progress({1, size, size / 2, 2, {size / 2, 10}}), size / 2 + 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list belongs to the fixture and would otherwise still hold the reads of the case before.
    reads.clear();
    auto e = upload_entry(c.name, content);
    Bytes partial(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(c.temp_length));
    put_file(p(c.name + ".vrlntmp"), partial);
    if (c.sidecar) {
      // The unnamed stream is closed at the end of the statement, so the record is on disk before
      // the upload looks for it.
      std::ofstream(p(c.name + ".vrlntmp.progress")) << *c.sidecar;
    }
    record_reads();
    ASSERT_TRUE(store(e));
    ASSERT_FALSE(reads.empty());
    // The first offset asked for tells where the fill resumed. A restart shows as 0, even if the
    // finished content is right in both cases.
    EXPECT_EQ(reads.front(), c.first_read);
    EXPECT_EQ(get_file(p(c.name)), content);
    expect_clean(c.name);
  }
}

TEST_F(LocalFsUploadTest, CopiedSourceResumesWhereTheSidecarSays) {
  // Without a read hook the source file is copied in the kernel. The temporary file holds
  // other bytes than the source, so the result shows where the copy began.
  const Bytes content = random_bytes(70000, 20);
  // Differs from the source on purpose: had it been the same, a restart and a resume would give
  // equal files.
  const Bytes held = random_bytes(content.size(), 21);
  const std::uint64_t size = content.size();
  struct Case {
    std::string name;
    std::uint64_t temp_length;
    std::optional<std::string> sidecar;
    std::uint64_t kept;  // bytes of the temporary file the upload keeps
  };
  const Case cases[] = {
      {"a", size, serialize_parallel_progress({1, size, size, 1, {4096}}), 4096},
      {"b", 100, serialize_parallel_progress({1, size, size, 1, {5000}}), 0},
      {"e", 3000, std::nullopt, 3000},
      {"f", size, serialize_parallel_progress({1, size, size / 2, 2, {size / 2, 10}}), size / 2 + 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = upload_entry(c.name, content);
    put_file(p(c.name + ".vrlntmp"), Bytes(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(c.temp_length)));
    if (c.sidecar) std::ofstream(p(c.name + ".vrlntmp.progress")) << *c.sidecar;
    ASSERT_TRUE(store(e));
    // The kept start of the old temporary file, followed by the rest of the source. In case "a"
    // that is 4096 old bytes and 65904 new ones, in case "f" 35010 old and 34990 new.
    Bytes expected(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(c.kept));
    expected.insert(expected.end(), content.begin() + static_cast<std::ptrdiff_t>(c.kept), content.end());
    EXPECT_EQ(get_file(p(c.name)), expected);
    expect_clean(c.name);
  }
}

TEST_F(LocalFsUploadTest, CopiedSourceIsRecordedAGroupApartAndNeverAhead) {
  // A sparse source with marked blocks: large enough for two record groups, quick to make.
  const std::uint64_t size = kLocalUploadRecordGroup + 2 * kLocalUploadSegment + 5;
  put_file(source_dir.path() / "big.bin", {});
  {
    const int fd = ::open((source_dir.path() / "big.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, which leaves holes that read as zeros and take hardly
    // any space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    const Bytes mark = random_bytes(4096, 22);
    // Two of the blocks lie across a boundary, one at the end of the first segment and one at the
    // end of the record group, where a wrong offset would show first. The others mark the start
    // and the end.
    for (std::uint64_t at : {std::uint64_t{0}, kLocalUploadSegment - 100, kLocalUploadRecordGroup - 1, size - 4096}) {
      ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(at)), static_cast<ssize_t>(mark.size()));
    }
    ::close(fd);
  }
  EntryAttr sa;
  sa.id = (source_dir.path() / "big.bin").string();
  sa.name = "big.bin";
  sa.filetype = FileType::RegularFile;
  sa.size = size;
  EntryAttr a = sa;
  a.id = "pending-big.bin";
  auto e = entry_new(a, *api);
  entry_set_parent(*e, root_entry());
  e->cells().linked_entry.set(entry_new(sa, *source_api));

  struct Seen {
    // What one progress report claimed, what the record on disk said at that moment, and how long
    // the temporary file was.
    std::uint64_t reported, recorded, length;
  };
  std::vector<Seen> seen;
  LocalFsUploadHooks hooks;
  hooks.report_progress = [&](std::shared_ptr<UploadTask>, std::uint64_t bytes) -> boost::asio::awaitable<void> {
    const Bytes text = get_file(p("big.bin.vrlntmp.progress"));
    auto record = parse_parallel_progress(std::string(text.begin(), text.end()));
    // A record that cannot be read is noted as the largest number, which no expected value equals,
    // so it fails the comparison below.
    seen.push_back({bytes, record ? record->consumed.at(0) : ~0ULL, fs::file_size(p("big.bin.vrlntmp"))});
    co_return;
  };
  set_localfs_upload_hooks(hooks);
  ASSERT_TRUE(store(e));

  // One report at the start and one for each segment; the division rounds up, so the short last
  // segment counts as well.
  ASSERT_EQ(seen.size(), 1 + (size + kLocalUploadSegment - 1) / kLocalUploadSegment);
  for (const auto& s : seen) {
    SCOPED_TRACE(s.reported);
    EXPECT_EQ(s.length, s.reported);
    // Dividing and multiplying rounds down to the start of the group. The record stands there
    // while its group is being copied and reaches the full size only at the end. It may lag behind
    // the data but must never run ahead, or a resume would skip bytes that were not written.
    const std::uint64_t group_start = s.reported / kLocalUploadRecordGroup * kLocalUploadRecordGroup;
    EXPECT_EQ(s.recorded, s.reported == size ? size : group_start);
  }
  std::ifstream want(source_dir.path() / "big.bin", std::ios::binary), got(p("big.bin"), std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  std::uint64_t compared = 0;
  // The last block is shorter than the buffer and sets the stream's fail state, so the loop goes
  // by the number of bytes read and not by the state of the stream.
  while (want.read(x.data(), static_cast<std::streamsize>(x.size())), want.gcount() > 0) {
    got.read(y.data(), static_cast<std::streamsize>(y.size()));
    ASSERT_EQ(got.gcount(), want.gcount());
    ASSERT_TRUE(std::equal(x.begin(), x.begin() + want.gcount(), y.begin())) << "at " << compared;
    compared += static_cast<std::uint64_t>(want.gcount());
  }
  EXPECT_EQ(compared, size);
  expect_clean("big.bin");
}

TEST_F(LocalFsUploadTest, LongerTemporaryFileIsDiscarded) {
  const Bytes content = random_bytes(100, 10);
  auto e = upload_entry("long", content);
  // 500 bytes cannot be the beginning of a file of 100, so the temporary file is emptied and its
  // progress record removed before the upload starts.
  put_file(p("long.vrlntmp"), random_bytes(500, 11));
  std::ofstream(p("long.vrlntmp.progress")) << "{}";
  EXPECT_EQ(run_sync(api->rapid_upload(e, false, nullptr)).error().kind(), ErrorKind::RapidUpload);
  EXPECT_EQ(fs::file_size(p("long.vrlntmp")), 0u);
  EXPECT_FALSE(fs::exists(p("long.vrlntmp.progress")));
  ASSERT_TRUE(run_sync(api->upload(e, nullptr, false, nullptr)));
  EXPECT_EQ(get_file(p("long")), content);
}

TEST_F(LocalFsUploadTest, SourceEndingEarlyFailsAndKeepsTheParts) {
  const Bytes content = random_bytes(kLocalUploadSegment + 10, 12);
  auto e = upload_entry("short", content);
  LocalFsUploadHooks hooks;
  hooks.read_source = [](EntryHandle, std::uint64_t off, std::uint64_t len) -> ApiTask<Bytes> {
    // Gives one full segment and then nothing, although the entry's size promises ten more bytes.
    if (off > 0) co_return Bytes{};
    co_return Bytes(len, 0x5A);
  };
  set_localfs_upload_hooks(hooks);
  auto r = store(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof);
  EXPECT_FALSE(fs::exists(p("short")));
  // The first segment is kept and the record below names exactly as much, so a later attempt can
  // go on from there.
  EXPECT_EQ(fs::file_size(p("short.vrlntmp")), kLocalUploadSegment);
  const Bytes recorded = get_file(p("short.vrlntmp.progress"));
  const auto sidecar = parse_parallel_progress(std::string(recorded.begin(), recorded.end()));
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(sidecar->consumed, std::vector<std::uint64_t>{kLocalUploadSegment});

  // A source failure is passed on as it is.
  hooks.read_source = [](EntryHandle, std::uint64_t, std::uint64_t) -> ApiTask<Bytes> {
    co_return fail(ErrorKind::ConnectionReset, "gone");
  };
  set_localfs_upload_hooks(hooks);
  // Calls upload directly: the record that the first attempt left on the entry still serves, so no
  // second preparation is needed.
  EXPECT_EQ(run_sync(api->upload(e, nullptr, false, nullptr)).error().kind(), ErrorKind::ConnectionReset);
  EXPECT_FALSE(fs::exists(p("short")));
}

// Without a local source file the fill reads the entry's upload source stream: the content of
// another account arrives whole, and a source that gives less than a segment before its end
// fails the upload instead of leaving a hole for the next segment.
TEST_F(LocalFsUploadTest, ContentOfAnotherAccountIsReadThroughTheUploadStream) {
  auto remote = std::make_shared<test::UploadSource>("UploadSource", "localfs-stream");
  table->add(remote);
  const Bytes content = random_bytes(3 * 1024 * 1024 + 7, 15);
  remote->content.assign(content.begin(), content.end());
  std::vector<std::uint64_t> offsets;
  // Notes the offset of each read that reaches the source, to show below how often it was asked.
  remote->before_read = [&](std::uint64_t offset) { offsets.push_back(offset); };
  LocalFsUploadHooks hooks;
  // Answering false means that the parallel download did not fetch the file, which leaves the work
  // to the stream.
  hooks.parallel_download = [](EntryHandle, std::string, std::shared_ptr<UploadTask>) -> ApiTask<bool> { co_return false; };
  set_localfs_upload_hooks(hooks);
  const auto remote_entry = [&](const std::string& name) {
    EntryAttr a;
    a.id = "pending-" + name;
    a.name = name;
    a.filetype = FileType::RegularFile;
    a.size = content.size();
    auto e = entry_new(a, *api);
    entry_set_parent(*e, root_entry());
    a.id = "remote-" + name;
    e->cells().linked_entry.set(entry_new(a, *remote));
    return e;
  };
  ASSERT_TRUE(store(remote_entry("whole.bin")));
  EXPECT_EQ(get_file(p("whole.bin")), content);
  // A single request from the start serves the whole content; the stream is not opened anew for
  // further parts.
  EXPECT_EQ(offsets, std::vector<std::uint64_t>{0});
  expect_clean("whole.bin");

  // The source now ends after 1 MiB (1048576 bytes), while the entry still promises 3145735.
  remote->end_at = 1024 * 1024;
  auto cut = store(remote_entry("cut.bin"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ErrorKind::UnexpectedEof);
  EXPECT_TRUE(cut.error().text().ends_with("the source ended at 1048576 of 3145735 bytes")) << cut.error().text();
  EXPECT_FALSE(fs::exists(p("cut.bin")));
  // The bytes that did arrive are less than a segment and do not count: the temporary file stays
  // empty, so its length cannot mislead a later resume.
  EXPECT_EQ(fs::file_size(p("cut.bin.vrlntmp")), 0u);
}

TEST_F(LocalFsUploadTest, EmptySourceAndParallelHook) {
  auto empty = upload_entry("empty", {});
  // With nothing to fetch, the file still has to appear in the folder under its final name.
  ASSERT_TRUE(store(empty));
  EXPECT_EQ(fs::file_size(p("empty")), 0u);
  expect_clean("empty");

  // A parallel download that completes the file leaves only the rename.
  const Bytes content = random_bytes(300, 13);
  auto e = upload_entry("par", content);
  LocalFsUploadHooks hooks;
  hooks.parallel_download = [&](EntryHandle, std::string temp, std::shared_ptr<UploadTask>) -> ApiTask<bool> {
    put_file(temp, content);
    // The record's content is not valid. It has to be removed unread, because the hook's true
    // already says that the file is complete.
    std::ofstream(temp + ".progress") << "x";
    co_return true;
  };
  set_localfs_upload_hooks(hooks);
  ASSERT_TRUE(store(e));
  EXPECT_EQ(get_file(p("par")), content);
  expect_clean("par");
}

TEST_F(LocalFsUploadTest, TargetFolderOfTheSameNameFailsTheFinish) {
  const Bytes content = random_bytes(10, 14);
  auto e = upload_entry("taken", content);
  fs::create_directories(p("taken"));
  // The content can be written, but the final rename cannot put a file in the place of a folder.
  // The temporary file stays, so the work is not lost.
  auto r = store(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(p("taken")));
  EXPECT_TRUE(fs::exists(p("taken.vrlntmp")));
}

TEST_F(LocalFsUploadTest, CancellationAndForeignRecords) {
  const Bytes content = random_bytes(64, 15);
  auto e = upload_entry("c.bin", content);
  EXPECT_TRUE(run_sync(api->cancel_entry_upload(e)));  // nothing prepared: nothing touched
  ASSERT_FALSE(run_sync(api->rapid_upload(e, false, nullptr)));
  // Gives the cancellation a progress record to remove too, since the preparation alone makes
  // none.
  std::ofstream(p("c.bin.vrlntmp.progress")) << "{}";
  ASSERT_TRUE(run_sync(api->cancel_entry_upload(e)));
  expect_clean("c.bin");
  EXPECT_TRUE(entry_shadow_id(*e));  // the text stays

  // Records that are not JSON, or that name files outside the folder, remove nothing.
  put_file(p("victim"), to_bytes("v"));
  // The second record names two files inside the folder, but "victim" is not the temporary name
  // that belongs to "x". Lying inside the folder is therefore not enough for a file to be removed;
  // the two names have to match as well.
  const std::string records[] = {
      "not json",
      serialize_upload_info({root + "/x", root + "/victim"}),
      serialize_upload_info({"/elsewhere/x", "/elsewhere/x.vrlntmp"}),
  };
  for (const auto& text : records) {
    auto other = upload_entry("o.bin", content);
    set_locked_optional_text(other->cells().shadow_id, text);
    // Cancelling counts as done even when the record is unusable, while the upload below has to
    // report the problem.
    EXPECT_TRUE(run_sync(api->cancel_entry_upload(other)));
    auto up = run_sync(api->upload(other, nullptr, false, nullptr));
    ASSERT_FALSE(up);
    EXPECT_NE(up.error().kind(), ErrorKind::RapidUpload);
  }
  EXPECT_TRUE(fs::exists(p("victim")));
  auto not_json = upload_entry("n.bin", content);
  set_locked_optional_text(not_json->cells().shadow_id, "not json");
  EXPECT_EQ(run_sync(api->upload(not_json, nullptr, false, nullptr)).error().kind(),
            ErrorKind::InvalidJsonString);

  // The cancellation hook finds the task's entry through the transfer layer.
  auto hooked = upload_entry("h.bin", content);
  ASSERT_FALSE(run_sync(api->rapid_upload(hooked, false, nullptr)));
  LocalFsUploadHooks hooks;
  hooks.task_entry = [hooked](const std::shared_ptr<UploadTask>&) { return hooked; };
  set_localfs_upload_hooks(hooks);
  // The pointer only has to be non-null. The hook above ignores it and the deleter does nothing,
  // so the address is never used; code that looked into the task would crash here.
  auto fake_task = std::shared_ptr<UploadTask>(reinterpret_cast<UploadTask*>(1), [](UploadTask*) {});
  ASSERT_TRUE(run_sync(api->on_upload_cancelled(fake_task)));
  expect_clean("h.bin");
}

TEST_F(LocalFsUploadTest, RapidUploadWithoutParentAndUploadWithoutRecord) {
  EntryAttr a;
  a.id = "orphan";
  a.name = "orphan";
  a.filetype = FileType::RegularFile;
  // Has no parent, so there is no folder from which a target path could be made.
  auto orphan = entry_new(a, *api);
  auto r = run_sync(api->rapid_upload(orphan, false, nullptr));
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(r.error().text().starts_with("localfile: rapid upload \""));
  // The rapid step failed before it could leave a record, and upload cannot start without one.
  auto u = run_sync(api->upload(orphan, nullptr, false, nullptr));
  EXPECT_EQ(u.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(u.error().text().ends_with("upload_info_string not found"));
}

}  // namespace
}  // namespace qv
