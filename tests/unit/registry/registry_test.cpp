// The registry against real account files in a temporary data folder, with local-folder
// accounts (the provider this build has) and in-memory accounts for registration.
#include "registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/base_fs_api.h"
#include "api/localfs/apilocalfile.h"
#include "config/settings.h"
#include "core/fs_util.h"
#include "crypt/stored_cipher.h"
#include "registry/login_records.h"
#include "registry/oauth_accounts.h"
#include "support/memory_provider.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::run_sync;
using ByteList = std::vector<std::uint8_t>;

// Shared by saved_element's default and the Instances that get a password, so a record encrypted
// with it opens. A test that needs an unreadable login encrypts it with another password instead.
constexpr std::string_view kPassword = "account-password";

// If stat fails, the zeroed struct is read as it stands, so a missing file gives mode 0 and a
// comparison with 0600 fails.
mode_t file_mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A file that cannot be read becomes a marker text instead of an error, so a failed comparison
// shows at once that the file was absent.
std::string slurp(const std::filesystem::path& p) {
  auto t = read_file(p);
  return t ? *t : std::string("<missing>");
}

// An in-memory account with a saved login and settings shared by its clones.
class SavedAccount final : public test::MemoryProvider {
 public:
  // The state sits behind a shared_ptr because clone_box copies the account. Whatever a clone
  // records or changes here is seen through the handle the test kept.
  struct Shared {
    std::mutex m;
    CloudAPIDownloaderConfig config;
    // Gains one entry per on_loaded call, holding its newly_added flag. Comparing the vector with
    // {true} therefore checks both that there was one call and that it counted as new.
    std::vector<bool> loaded;
    // on_loaded waits until cancelled, and records that it was.
    bool hold = false;
    bool cancelled = false;
  };
  // local_only decides whether the account's login may leave this machine; the upload mark test
  // varies it and the other tests pass false.
  SavedAccount(std::string name, std::string user, bool local_only)
      : MemoryProvider(std::move(name), std::move(user)), shared_(std::make_shared<Shared>()) {
    caps.is_cloud_api = true;
    caps.is_login_local_only = local_only;
  }
  // The copy constructor copies the shared_ptr and not the Shared behind it, so the original and
  // the clone keep one config and one loaded list.
  CloudStorageApiHandle clone_box() const override { return std::make_shared<SavedAccount>(*this); }
  // The login spells a word that is easy to search for: finding it in a saved file would prove
  // that the login was written unencrypted.
  Result<Bytes> save_to_messagepack() const override {
    return Bytes{'T', 'O', 'P', 'S', 'E', 'C', 'R', 'E', 'T'};
  }
  // Hands out a copy made under the lock, so a caller can read it while another clone replaces the
  // settings.
  CloudAPIDownloaderConfig downloader_config() const override {
    std::lock_guard l(shared_->m);
    return shared_->config;
  }
  // It can be const because the write goes through the shared pointer and leaves the members
  // alone; the new settings then hold for the clones as well.
  void set_downloader_config(CloudAPIDownloaderConfig c) const override {
    std::lock_guard l(shared_->m);
    shared_->config = std::move(c);
  }
  // Records the call first and then, if hold is set, stays suspended until its timer ends. A test
  // must set hold before registering the account, since the flag is read once at the start.
  ApiTask<void> on_loaded(bool newly_added) const override {
    bool hold = false;
    {
      // The lock covers just this block. Keeping a std::mutex locked across the co_await below
      // would block the settings methods for as long as the wait lasts.
      std::lock_guard l(shared_->m);
      shared_->loaded.push_back(newly_added);
      hold = shared_->hold;
    }
    if (hold) {
      // An hour is far longer than a test runs, so in practice the wait ends by cancellation.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      // as_tuple returns the error code as a value. Without it a cancelled wait would throw, and
      // the lines that record the cancellation would not run.
      auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      std::lock_guard l(shared_->m);
      // A cancelled timer reports operation_aborted; one that ran its full hour reports no error
      // and leaves the flag false.
      shared_->cancelled = ec == boost::asio::error::operation_aborted;
    }
    co_return Result<void>{};
  }
  std::shared_ptr<Shared> shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

class RegistryTest : public ::testing::Test {
 protected:
  // Makes the two folders the local accounts point at, and copies the process-wide settings
  // because some tests switch syncing on or off. TearDown puts the copy back, so a change does not
  // reach the next test.
  void SetUp() override {
    std::filesystem::create_directories(roots.path() / "a");
    std::filesystem::create_directories(roots.path() / "b");
    saved_settings = system_settings_clone();
  }
  void TearDown() override { replace_system_settings(saved_settings); }

  // Builds the path without checking that it exists. The same string also serves as the account's
  // user, because a LocalFsAPI account is registered under its path.
  std::string root(std::string_view name) const { return (roots.path() / name).string(); }

  // A registry on the data folder with its own virtual root, as a restart builds it.
  struct Instance {
    // Builds from the bottom up: the root entry must be in base before the folders are made on it,
    // and the folders before the registry that takes them. The password is set last, so the
    // registry works with what the client holds at the time of use. With nullopt the client has
    // none and saving fails.
    explicit Instance(const std::filesystem::path& dir, std::optional<std::string_view> password)
        : client(dir), base(std::make_shared<BaseFsApi>()) {
      auto root = entry_default();
      attr_set_name(root->cells().attrib, "/");
      root->is_root = true;
      root_entry = root;
      (void)base->add_root_entry(root_entry);
      folders = std::make_shared<VirtualRootFolders>(base, root_entry);
      registry = std::make_unique<CloudApiRegistry>(client, folders);
      if (password) client.set_account_password(std::string(*password));
    }
    // Leaves out the virtual root by comparing handles, so an Instance without accounts gives an
    // empty list.
    std::vector<std::string> folder_paths() const {
      std::vector<std::string> out;
      for (const auto& e : base->root_entries())
        if (e != root_entry) out.push_back(entry_full_path(*e));
      // Sorting lets the tests compare with fixed lists, whatever order the accounts were added or
      // loaded in.
      std::sort(out.begin(), out.end());
      return out;
    }
    // Asks for a folder first and registers the account under the answer. A free provider name
    // gives "/Mem"; a second account of that provider gives a name with its user, as in
    // "/Mem(u2)".
    Result<void> add(CloudStorageApiHandle api) {
      const std::string path = run_sync(folders->find_cloud_root_folder(api));
      return run_sync(registry->add_cloud_api(api, path));
    }
    // A local folder's user is its path, which cannot name a folder: its login names it.
    Result<void> add_at(CloudStorageApiHandle api, std::string path) {
      return run_sync(registry->add_cloud_api(api, std::move(path)));
    }
    // Members are destroyed in reverse order, so the registry goes before the folders, the base
    // and the client it was built from. Keep that order when adding a member.
    VerolinClient client;
    std::shared_ptr<BaseFsApi> base;
    EntryHandle root_entry;
    std::shared_ptr<VirtualRootFolders> folders;
    std::unique_ptr<CloudApiRegistry> registry;
  };

  // A saved record of the given type whose login is encrypted with the password.
  static std::string saved_element(std::string name, std::string user, std::string dir_name, const ByteList& login,
                                   bool sync = true, std::string_view password = kPassword) {
    CloudAPIConfig c;
    c.dir_name = std::move(dir_name);
    c.login_info.name = std::move(name);
    c.login_info.username = std::move(user);
    // The password is a parameter so that a test can store a login which an Instance using
    // kPassword cannot decrypt.
    c.login_info.login_info_string = encrypt_base64_with_password(login, password);
    c.sync_to_cloud = sync;
    // The text has the layout the registry itself writes, which lets tests search a saved file for
    // this exact string to prove that a record was kept unchanged.
    return pretty_element(c);
  }
  // The whole login of a local folder is its path. That is why the restored account reports the
  // path as its user, whatever username the record carries.
  static ByteList localfs_login(const std::string& path) { return encode_msgpack_text(path); }

  // Holds the accounts that may be synced. A record found here whose provider is local only is
  // moved to the other file by a reload.
  std::filesystem::path cloud_file() const { return data.path() / "cloudapidata.json"; }
  std::filesystem::path local_file() const { return data.path() / "cloudapidata_local.json"; }

  // The account files and the folders that the accounts expose live in separate temporary
  // directories, so nothing the registry writes shows up inside an account's folder.
  test::TempDir data;
  test::TempDir roots;
  SystemSettings saved_settings;
};

// Two Instances on one data folder stand for a restart: the first saves as it adds accounts, and
// the second has nothing but the files to start from.
TEST_F(RegistryTest, SavedAccountsComeBackAfterARestart) {
  {
    // The inner block destroys this Instance before the files are examined, so nothing in memory
    // is left to help the second one.
    Instance first(data.path(), kPassword);
    ASSERT_TRUE(first.add(std::make_shared<LocalFsAPI>(root("a"))));
    ASSERT_TRUE(first.add_at(std::make_shared<LocalFsAPI>(root("b")), "/Local b"));
    EXPECT_EQ(first.folder_paths(), (std::vector<std::string>{"/Local b", "/LocalFsAPI"}));
    // A second local folder cannot take "/LocalFsAPI(<path>)": the path holds separators.
    EXPECT_FALSE(first.add(std::make_shared<LocalFsAPI>(root("b") + "x")));
  }
  // Local-folder logins are local only.
  EXPECT_EQ(slurp(cloud_file()), "[]");
  // Kept to compare with the file after the second Instance has reloaded; equal text means that a
  // load followed by a write does not alter the records.
  const std::string local = slurp(local_file());
  EXPECT_EQ(file_mode(local_file()), 0600u);
  EXPECT_EQ(file_mode(cloud_file()), 0600u);
  EXPECT_EQ(local.find("login_msgpack"), std::string::npos);

  Instance second(data.path(), kPassword);
  ASSERT_TRUE(run_sync(second.registry->reload_cloud_apis(false)));
  EXPECT_EQ(second.folder_paths(), (std::vector<std::string>{"/Local b", "/LocalFsAPI"}));
  EXPECT_TRUE(second.registry->find("LocalFsAPI", root("a")));
  EXPECT_TRUE(second.registry->find("LocalFsAPI", root("b")));
  EXPECT_EQ(second.registry->get({"LocalFsAPI", root("b")})->root_path, "/Local b");
  // The reload wrote the same data back.
  EXPECT_EQ(slurp(local_file()), local);

  // An unchanged account is left as it is by the next reload.
  const auto before = second.registry->find("LocalFsAPI", root("a"));
  ASSERT_TRUE(run_sync(second.registry->reload_cloud_apis(false)));
  // This compares handles, so an equal account built anew by the reload would fail. Work that
  // already uses the account depends on the object staying the same.
  EXPECT_EQ(second.registry->find("LocalFsAPI", root("a")), before);
  EXPECT_EQ(second.folder_paths().size(), 2u);
}

// Removal takes separate steps: the account leaves the registry, its folder leaves the virtual
// root, and a save writes the files. The second Instance then shows that the record did not come
// back from the old file.
TEST_F(RegistryTest, ARemovedAccountStaysRemoved) {
  Instance first(data.path(), kPassword);
  ASSERT_TRUE(first.add(std::make_shared<LocalFsAPI>(root("a"))));
  ASSERT_TRUE(first.add_at(std::make_shared<LocalFsAPI>(root("b")), "/Local b"));
  auto removed = first.registry->take_cloud_api("LocalFsAPI", root("a"), AccountRemoval::Permanent);
  ASSERT_TRUE(removed);
  // run_sync finishes the coroutine inside this statement, so the temporary lambda and what it
  // captures by reference outlive it.
  run_sync([&]() -> boost::asio::awaitable<int> {
    co_await first.folders->remove_cloud_root_folder("/", "LocalFsAPI");
    co_return 0;
  }());
  ASSERT_TRUE(run_sync(first.registry->save_cloudapi_data_to_local()));
  // The account has already been taken out, so a second attempt finds nothing and reports failure.
  EXPECT_FALSE(first.registry->take_cloud_api("LocalFsAPI", root("a"), AccountRemoval::Permanent));
  EXPECT_FALSE(first.registry->take_cloud_api("BaseFsApi", "", AccountRemoval::Permanent));  // the virtual root stays

  Instance second(data.path(), kPassword);
  ASSERT_TRUE(run_sync(second.registry->reload_cloud_apis(false)));
  EXPECT_FALSE(second.registry->find("LocalFsAPI", root("a")));
  EXPECT_TRUE(second.registry->find("LocalFsAPI", root("b")));
  // The added quote matches the path only where it ends. Without it, the path of folder "a" would
  // also match any longer path that starts with it.
  EXPECT_EQ(slurp(local_file()).find(root("a") + "\""), std::string::npos);
}

// Taken out for this run, an account keeps its saved record (as its provider last had it, proxy
// password sealed) through every save, and its folder keeps its uploads; a permanent removal
// leaves neither.
TEST_F(RegistryTest, ARemovalForThisRunKeepsTheSavedRecordThroughLaterSaves) {
  Instance first(data.path(), kPassword);
  ASSERT_TRUE(first.add_at(std::make_shared<LocalFsAPI>(root("a")), "/A"));
  // Its settings are changed before it is registered, so the record must carry them: the 7 threads
  // and the proxy password are read back from the second Instance further down.
  auto changed = std::make_shared<LocalFsAPI>(root("b"));
  CloudAPIDownloaderConfig tuned;
  tuned.max_download_threads = 7;
  tuned.api_proxy = CloudAPIProxyInfo{ProxyType::Http, "proxy.test", 3128, "user", "proxy-secret"};
  changed->set_downloader_config(tuned);
  ASSERT_TRUE(first.add_at(changed, "/B"));
  ASSERT_TRUE(first.registry->take_cloud_api("LocalFsAPI", root("b"), AccountRemoval::ThisRunOnly));
  // The account is no longer loaded, but its saved record still claims "/B", so uploads below that
  // folder must not be dropped.
  EXPECT_FALSE(first.registry->account_folder_gone("/B/docs"));
  // Two saves later (another account added, then a plain save) the record is still written.
  ASSERT_TRUE(first.add_at(std::make_shared<LocalFsAPI>(root("a") + "/c"), "/C"));
  ASSERT_TRUE(run_sync(first.registry->save_cloudapi_data_to_local()));
  const std::string saved = slurp(local_file());
  EXPECT_NE(saved.find("\"dir_name\": \"/B\""), std::string::npos);
  // The clear password must be missing here, while the second Instance still gets it back, which
  // shows that it was sealed and not lost.
  EXPECT_EQ(saved.find("proxy-secret"), std::string::npos);

  Instance second(data.path(), kPassword);
  ASSERT_TRUE(run_sync(second.registry->reload_cloud_apis(false)));
  EXPECT_EQ(second.folder_paths(), (std::vector<std::string>{"/A", "/B", "/C"}));
  EXPECT_EQ(second.registry->find("LocalFsAPI", root("b"))->downloader_config().max_download_threads, 7);
  EXPECT_EQ(second.registry->find("LocalFsAPI", root("b"))->downloader_config().api_proxy->proxy_password,
            "proxy-secret");

  // This removal is permanent, so the folder counts as gone at once, before the save that follows.
  ASSERT_TRUE(second.registry->take_cloud_api("LocalFsAPI", root("b"), AccountRemoval::Permanent));
  EXPECT_TRUE(second.registry->account_folder_gone("/B/docs"));
  ASSERT_TRUE(run_sync(second.registry->save_cloudapi_data_to_local()));
  Instance third(data.path(), kPassword);
  ASSERT_TRUE(run_sync(third.registry->reload_cloud_apis(false)));
  EXPECT_EQ(third.folder_paths(), (std::vector<std::string>{"/A", "/C"}));
}

// Six of the seven records fail to become accounts, for reasons that range from the provider name
// to an unreadable login and missing fields. Each must survive the rewrite of the file with its
// text intact.
TEST_F(RegistryTest, RecordsThatDoNotBecomeProvidersAreKeptAsTheyWere) {
  const std::string s3 = saved_element("123云盘", "u@s", "/123pan", TokenLoginInfo{"a", "r", 1}.to_msgpack());
  const std::string retired = saved_element("115", "u115", "/115", TokenLoginInfo{"a", "r", 1}.to_msgpack());
  const std::string unknown = saved_element("webdav", "w", "/webdav", ByteList{0x90});
  const std::string broken_login = saved_element("WebDAV", "w", "/WebDAV", ByteList{0x91, 0xA1, 's'});
  // The record itself is well formed, but its login was encrypted with another password. It has to
  // be kept, since it could still be opened with the right one.
  const std::string not_decryptable = saved_element("LocalFsAPI", root("b"), "/LocalFsAPI(x)", localfs_login(root("b")),
                                                    true, "another password");
  // It lacks the username and login fields of the other records and has a key of its own, so it
  // can be kept only as raw text.
  const std::string not_a_record = R"({"dir_name": "/odd", "login_info": {"name": "S3"}, "future": [1, 2]})";
  const std::string good = saved_element("LocalFsAPI", root("a"), "LocalFsAPI", localfs_login(root("a")));
  const std::vector<std::string> elements{s3, retired, unknown, broken_login, not_decryptable, not_a_record, good};
  ASSERT_TRUE(write_file_atomic(cloud_file(), pretty_array_of(elements), 0600));

  Instance inst(data.path(), kPassword);
  ASSERT_TRUE(run_sync(inst.registry->reload_cloud_apis(false)));
  // Only the readable local folder became a provider; its dir_name without "/" is the same path.
  EXPECT_EQ(inst.folder_paths(), std::vector<std::string>{"/LocalFsAPI"});
  EXPECT_EQ(inst.registry->size(), 2u);  // with the virtual root
  const std::string cloud = slurp(cloud_file());
  // Searching for the complete element checks its spacing and unknown keys too, not just that some
  // record with this name exists.
  for (const auto& e : {s3, retired, unknown, broken_login, not_decryptable, not_a_record}) {
    EXPECT_NE(cloud.find(e), std::string::npos) << e;
  }
  // The local folder moved to the local-only file, and is not duplicated.
  EXPECT_EQ(cloud.find(good), std::string::npos);
  EXPECT_NE(slurp(local_file()).find("\"dir_name\": \"/LocalFsAPI\""), std::string::npos);

  // The same again after a second restart: nothing is lost on the way.
  Instance again(data.path(), kPassword);
  ASSERT_TRUE(run_sync(again.registry->reload_cloud_apis(false)));
  // Equal text after a second load and write shows that the kept records do not change a little
  // with each restart.
  EXPECT_EQ(slurp(cloud_file()), cloud);
}

// The damaged local file still gives up its first record, and neither file is rewritten. Writing
// the one account that could be read would destroy what remains of the other.
TEST_F(RegistryTest, ADamagedFileIsLeftByteIdenticalAndTheRestLoads) {
  const std::string a = saved_element("LocalFsAPI", root("a"), "/LocalFsAPI", localfs_login(root("a")), false);
  const std::string b = saved_element("LocalFsAPI", root("b"), "/B", localfs_login(root("b")), false);
  const std::string whole = pretty_array_of({a, b});
  // Dropping the last 40 characters cuts into the second element, which is longer than that, and
  // leaves the first one complete. So account a can be loaded and b cannot.
  const std::string cut = whole.substr(0, whole.size() - 40);
  ASSERT_TRUE(write_file_atomic(local_file(), cut, 0600));
  const std::string other = pretty_array_of({saved_element("S3", "k@b", "/S3", S3LoginInfo{"k", "s", "r", "b"}.to_msgpack())});
  ASSERT_TRUE(write_file_atomic(cloud_file(), other, 0600));

  Instance inst(data.path(), kPassword);
  ASSERT_TRUE(run_sync(inst.registry->reload_cloud_apis(false)));
  EXPECT_TRUE(inst.registry->find("LocalFsAPI", root("a")));
  EXPECT_FALSE(inst.registry->find("LocalFsAPI", root("b")));
  EXPECT_EQ(slurp(local_file()), cut);
  EXPECT_EQ(slurp(cloud_file()), other);
  // A save refuses the damaged file instead of writing over it.
  auto saved = run_sync(inst.registry->save_cloudapi_data_to_local());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("left unchanged"), std::string::npos);
  EXPECT_EQ(slurp(local_file()), cut);
  // Once the file reads again, saving works.
  ASSERT_TRUE(write_file_atomic(local_file(), whole, 0600));
  // The reload picks up the repaired file, and b appears beside a in the same Instance, without a
  // restart.
  ASSERT_TRUE(run_sync(inst.registry->reload_cloud_apis(false)));
  EXPECT_TRUE(inst.registry->find("LocalFsAPI", root("b")));
  EXPECT_TRUE(run_sync(inst.registry->save_cloudapi_data_to_local()));
}

// A missing password does not make the reload fail: it loads no account and leaves the files
// alone. Only the explicit save returns an error.
TEST_F(RegistryTest, WithoutThePasswordNothingIsDecryptedOrWritten) {
  const std::string text = pretty_array_of({saved_element("LocalFsAPI", root("a"), "/LocalFsAPI", localfs_login(root("a")), false)});
  ASSERT_TRUE(write_file_atomic(local_file(), text, 0644));
  Instance inst(data.path(), std::nullopt);
  ASSERT_TRUE(run_sync(inst.registry->reload_cloud_apis(false)));
  // The one entry counted is the virtual root.
  EXPECT_EQ(inst.registry->size(), 1u);
  EXPECT_EQ(slurp(local_file()), text);
  // The cloud file did not exist before, so its absence shows that the reload wrote nothing, not
  // even an empty list.
  EXPECT_FALSE(std::filesystem::exists(cloud_file()));
  auto saved = run_sync(inst.registry->save_cloudapi_data_to_local());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "save_cloudapi_data_to_local error password is none");
}

TEST_F(RegistryTest, AnAccountIsRegisteredUnderTheUserItsProviderReports) {
  // The username in the record and the path inside its login disagree on purpose. The account must
  // be found under the path, and the saved record must be corrected to match.
  const std::string text = pretty_array_of({saved_element("LocalFsAPI", "someone else", "/LocalFsAPI", localfs_login(root("a")), false)});
  ASSERT_TRUE(write_file_atomic(local_file(), text, 0600));
  Instance inst(data.path(), kPassword);
  ASSERT_TRUE(run_sync(inst.registry->reload_cloud_apis(false)));
  EXPECT_TRUE(inst.registry->find("LocalFsAPI", root("a")));
  EXPECT_FALSE(inst.registry->find("LocalFsAPI", "someone else"));
  auto back = deserialize_cloud_api_config(slurp(local_file()));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);  // not kept twice under the old user
  EXPECT_EQ((*back)[0].login_info.username, root("a"));
}

// Starts from a file with the proxy password in the clear. Loading must accept it, and the write
// that follows must replace it with the sealed form.
TEST_F(RegistryTest, ProxyPasswordsAreSealedInTheFiles) {
  const std::string plain = R"([
  {
    "dir_name": "/LocalFsAPI",
    "login_info": {"name": "LocalFsAPI", "username": "USER", "login_info_string": "LOGIN"},
    "sync_to_cloud": false,
    "downloader_config": {"max_download_threads": 2, "min_read_length_kb": 512, "default_read_length_kb": 2048,
      "api_proxy": {"proxy_type": "Http", "proxy_host": "p", "proxy_port": 8080, "proxy_username": "pu", "proxy_password": "proxy-secret"}}
  }
])";
  std::string text = plain;
  // USER and LOGIN are upper case, so the search skips keys such as "username" and
  // "login_info_string". The 4 and 5 are the lengths of the two words being replaced.
  text.replace(text.find("USER"), 4, root("a"));
  text.replace(text.find("LOGIN"), 5, encrypt_base64_with_password(localfs_login(root("a")), kPassword));
  ASSERT_TRUE(write_file_atomic(local_file(), text, 0600));
  {
    Instance inst(data.path(), kPassword);
    ASSERT_TRUE(run_sync(inst.registry->reload_cloud_apis(false)));
    auto api = inst.registry->find("LocalFsAPI", root("a"));
    ASSERT_TRUE(api);
    EXPECT_EQ(api->downloader_config().api_proxy->proxy_password, "proxy-secret");
  }
  const std::string sealed = slurp(local_file());
  EXPECT_EQ(sealed.find("proxy-secret"), std::string::npos);
  // Finding the prefix proves that the password was sealed; its absence in the clear alone would
  // also be true if it had been dropped.
  EXPECT_NE(sealed.find(kSealedPasswordPrefix), std::string::npos);
  Instance again(data.path(), kPassword);
  ASSERT_TRUE(run_sync(again.registry->reload_cloud_apis(false)));
  EXPECT_EQ(again.registry->find("LocalFsAPI", root("a"))->downloader_config().api_proxy->proxy_password,
            "proxy-secret");
}

// A record kept for a provider this build does not have is written back with its proxy
// passwords sealed, in either stored form; everything else in it stays.
TEST_F(RegistryTest, KeptRecordsGetTheirProxyPasswordsSealed) {
  const std::string login = encrypt_base64_with_password(TokenLoginInfo{"a", "r", 1}.to_msgpack(), kPassword);
  // In this form the fields have names, and "future_key" is one the program does not know, so
  // sealing must change the two passwords without rebuilding the settings from known fields.
  const std::string object_form = R"({"dir_name": "/FTP", "login_info": {"name": "123云盘", "username": "u@b", "login_info_string": ")" +
                                  login + R"("}, "downloader_config": {"max_download_threads": 2, "min_read_length_kb": 512,
      "default_read_length_kb": 2048, "future_key": [1, 2],
      "api_proxy": {"proxy_type": "Http", "proxy_host": "p", "proxy_port": 8080, "proxy_username": "pu", "proxy_password": "api-secret"},
      "data_proxy": {"proxy_type": "Http", "proxy_host": "q", "proxy_port": 8081, "proxy_password": "data-secret"}}})";
  // In this form fields are known only by position. The proxy password is the fifth value of the
  // inner proxy array, with no key name to find it by.
  const std::string array_form = R"(["/FTPb", {"name": "123云盘", "username": "u@c", "login_info_string": ")" + login +
                                 R"("}, true, [2, 512, 2048, 128, -1.0, false,
      ["Http", "p", 8080, "pu", "array-secret"], null, null, 2, false, false, false, 0, false]])";
  const std::string without_proxy = saved_element("123云盘", "u@d", "/FTPd", TokenLoginInfo{"d", "r", 1}.to_msgpack());
  ASSERT_TRUE(write_file_atomic(cloud_file(), pretty_array_of({object_form, array_form, without_proxy}), 0600));

  Instance inst(data.path(), kPassword);
  ASSERT_TRUE(run_sync(inst.registry->reload_cloud_apis(false)));
  // The extra save covers a kept record being written again after its passwords were sealed.
  ASSERT_TRUE(run_sync(inst.registry->save_cloudapi_data_to_local()));
  const std::string text = slurp(cloud_file());
  for (const char* secret : {"api-secret", "data-secret", "array-secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  // A record without a password in the clear is byte for byte as it was.
  EXPECT_NE(text.find(without_proxy), std::string::npos);
  EXPECT_NE(text.find("\"future_key\""), std::string::npos);

  // The sealed passwords open again with the installation's key.
  auto records = deserialize_cloud_api_config(text);
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 3u);
  // The key is read from the client's own path. A newly created one could not open the passwords,
  // and the check inside the loop would fail.
  auto key = load_or_create_local_key(inst.client.credential_key_path());
  ASSERT_TRUE(key);
  // Maps a record's folder to its opened passwords, with the API proxy before the data proxy,
  // which is the order the expected lists use.
  std::map<std::string, std::vector<std::string>> opened;
  for (CloudAPIConfig& r : *records) {
    // The "/FTPd" record has no downloader settings, so it adds nothing and must be absent from
    // the expected map.
    if (!r.downloader_config) continue;
    EXPECT_TRUE(open_proxy_passwords(*r.downloader_config, *key));
    // The braces copy both proxies, so this has to come after open_proxy_passwords, which changes
    // the record in place; earlier copies would still hold the sealed text.
    for (const auto& proxy : {r.downloader_config->api_proxy, r.downloader_config->data_proxy})
      if (proxy && proxy->proxy_password) opened[r.dir_name].push_back(*proxy->proxy_password);
  }
  EXPECT_EQ(opened, (std::map<std::string, std::vector<std::string>>{{"/FTP", {"api-secret", "data-secret"}},
                                                                     {"/FTPb", {"array-secret"}}}));
}

// A stored upload ends for good only when no saved account, loaded or not, has its folder.
TEST_F(RegistryTest, AnAccountFolderIsGoneOnlyWhenNoSavedAccountHasIt) {
  const std::string good = saved_element("LocalFsAPI", root("a"), "/Local", localfs_login(root("a")), false);
  const std::string locked =
      saved_element("LocalFsAPI", root("b"), "/Locked", localfs_login(root("b")), false, "another password");
  const std::string not_a_record = R"({"dir_name": "/odd", "login_info": {"name": "S3"}, "future": [1, 2]})";
  // The elements become the local account file, and after a reload each path is checked against
  // its expected answer.
  struct Case {
    std::string name;
    std::vector<std::string> elements;
    std::vector<std::pair<std::string, bool>> paths;  // path, gone
  };
  // "/Localx/docs" begins with the text "/Local" but is another folder, so matching must stop at a
  // path separator. In the second case one unreadable record is enough to answer false even for
  // "/Other/docs", because the folders in use are not fully known.
  const std::vector<Case> cases = {
      {"every account read",
       {good, locked},
       {{"/Local/docs", false},
        {"/Local", false},
        {"/Locked/docs", false},  // saved, its login does not decrypt: it may load later
        {"/Other/docs", true},
        {"/Localx/docs", true},
        {"/", true}}},
      {"a record that does not read", {good, not_a_record}, {{"/Local/docs", false}, {"/Other/docs", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(local_file(), pretty_array_of(c.elements), 0600));
    Instance inst(data.path(), kPassword);
    // Before the first reload the answer is false: a wrong true would end stored uploads for good,
    // while a wrong false only keeps them longer.
    EXPECT_FALSE(inst.registry->account_folder_gone("/Other/docs"));  // nothing read yet
    ASSERT_TRUE(run_sync(inst.registry->reload_cloud_apis(false)));
    for (const auto& [path, gone] : c.paths) EXPECT_EQ(inst.registry->account_folder_gone(path), gone) << path;
  }

  // A file that cannot be read whole says nothing of the accounts it held.
  const std::string whole = pretty_array_of({good, locked});
  // As the cut falls inside the last element, "/Local" can still be read but "/Locked" cannot, so
  // no folder may be declared gone.
  ASSERT_TRUE(write_file_atomic(local_file(), whole.substr(0, whole.size() - 40), 0600));
  Instance damaged(data.path(), kPassword);
  ASSERT_TRUE(run_sync(damaged.registry->reload_cloud_apis(false)));
  EXPECT_FALSE(damaged.registry->account_folder_gone("/Other/docs"));

  // An account added at run time has its folder; once removed, the folder is gone.
  ASSERT_TRUE(write_file_atomic(local_file(), pretty_array_of({good}), 0600));
  Instance inst(data.path(), kPassword);
  ASSERT_TRUE(run_sync(inst.registry->reload_cloud_apis(false)));
  ASSERT_TRUE(inst.add_at(std::make_shared<LocalFsAPI>(root("b")), "/Added"));
  EXPECT_FALSE(inst.registry->account_folder_gone("/Added/docs"));
  // This removes the account loaded from the file, whose folder is "/Local", not the one just
  // added. The answer changes at once, with no save in between.
  ASSERT_TRUE(inst.registry->take_cloud_api("LocalFsAPI", root("a"), AccountRemoval::Permanent));
  EXPECT_TRUE(inst.registry->account_folder_gone("/Local/docs"));
}

// Both objects report the same name and user, so the second replaces the first. It inherits the
// old folder and settings, and just the proxies it brings itself override the old ones.
TEST_F(RegistryTest, RegisteringAgainKeepsFolderAndSettingsButTakesNewProxies) {
  Instance inst(data.path(), kPassword);
  auto first = std::make_shared<SavedAccount>("Mem", "u1", false);
  CloudAPIDownloaderConfig tuned;
  tuned.max_download_threads = 9;
  tuned.api_proxy = CloudAPIProxyInfo{ProxyType::Http, "old", 1, {}, {}};
  first->set_downloader_config(tuned);
  ASSERT_TRUE(run_sync(inst.registry->add_cloud_api(first, "/Mem")));
  auto second = std::make_shared<SavedAccount>("Mem", "u1", false);
  CloudAPIDownloaderConfig fresh;
  fresh.data_proxy = CloudAPIProxyInfo{ProxyType::Socks5, "new", 2, {}, {}};
  second->set_downloader_config(fresh);
  // The folder asked for here is ignored, because the account already has "/Mem".
  ASSERT_TRUE(run_sync(inst.registry->add_cloud_api(second, "/Mem(u1)")));
  const auto reg = inst.registry->get({"Mem", "u1"});
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->api, second);
  EXPECT_EQ(reg->root_path, "/Mem");
  EXPECT_EQ(inst.folder_paths(), std::vector<std::string>{"/Mem"});
  // The merged settings are stored in the new object: 9 threads and the "old" API proxy come from
  // the first, and the "new" data proxy is its own.
  const auto combined = second->downloader_config();
  EXPECT_EQ(combined.max_download_threads, 9);
  EXPECT_EQ(combined.api_proxy->proxy_host, "old");
  EXPECT_EQ(combined.data_proxy->proxy_host, "new");
  // One call each, and the replacement also counts as newly added.
  EXPECT_EQ(first->shared()->loaded, std::vector<bool>{true});
  EXPECT_EQ(second->shared()->loaded, std::vector<bool>{true});
  // The login record is saved encrypted, never in the clear.
  const std::string cloud = slurp(cloud_file());
  EXPECT_NE(cloud.find("\"name\": \"Mem\""), std::string::npos);
  EXPECT_EQ(cloud.find("TOPSECRET"), std::string::npos);
}

TEST_F(RegistryTest, RegisteringAgainCancelsAFollowUpTaskStillRunning) {
  Instance inst(data.path(), kPassword);
  auto first = std::make_shared<SavedAccount>("Mem", "u1", false);
  // Must be set before registration, or the first on_loaded would return at once and leave nothing
  // to cancel.
  first->shared()->hold = true;
  auto second = std::make_shared<SavedAccount>("Mem", "u1", false);
  // Both in one run: the first on_loaded still waits when the second registration comes.
  auto both = [&]() -> ApiTask<void> {
    if (auto r = co_await inst.registry->add_cloud_api(first, "/Mem"); !r) co_return r;
    co_return co_await inst.registry->add_cloud_api(second, "/Mem");
  };
  ASSERT_TRUE(run_sync(both()));
  // The flag is set after the wait has ended, so it shows that the old task really resumed and
  // finished, not merely that a cancellation was requested.
  EXPECT_TRUE(first->shared()->cancelled);
  EXPECT_EQ(second->shared()->loaded, std::vector<bool>{true});
}

// The mark tells that cloud data must be uploaded, so it needs syncing switched on and an account
// that is not local only.
TEST_F(RegistryTest, TheUploadMarkFollowsSyncAndLocalOnly) {
  struct Case {
    bool sync_with_cloud;
    bool local_only;
    bool marked;
  };
  for (const Case c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    set_sync_with_cloud(c.sync_with_cloud);
    // A new Instance per round starts without the mark, so the one set by the first case cannot
    // carry over into the second.
    Instance inst(data.path(), kPassword);
    ASSERT_TRUE(run_sync(inst.registry->add_cloud_api(std::make_shared<SavedAccount>("Mem", "u", c.local_only), "/Mem")));
    EXPECT_EQ(inst.client.cloud_data_changed(), c.marked);
  }
  // A failed save sets no mark.
  set_sync_with_cloud(true);
  Instance no_password(data.path(), std::nullopt);
  auto r = run_sync(no_password.registry->add_cloud_api(std::make_shared<SavedAccount>("Mem", "u", false), "/Mem"));
  // Without a password the save fails and the error is returned, though the account was already
  // registered by then.
  EXPECT_FALSE(r);
  EXPECT_FALSE(no_password.client.cloud_data_changed());
  EXPECT_TRUE(no_password.registry->find("Mem", "u"));  // the registration stays
}

TEST_F(RegistryTest, StrictReloadFailsWithoutTheAccountServiceAndChangesNothing) {
  Instance inst(data.path(), kPassword);
  ASSERT_TRUE(inst.add(std::make_shared<LocalFsAPI>(root("a"))));
  set_sync_with_cloud(true);
  // The argument true makes the account service mandatory. This client has a password but no
  // username, so the reload must stop before it touches the registered accounts.
  auto strict = run_sync(inst.registry->reload_cloud_apis(true));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "username and password are required");
  EXPECT_TRUE(inst.registry->find("LocalFsAPI", root("a")));
  // With false the same state is accepted, and the reload works from the local files.
  EXPECT_TRUE(run_sync(inst.registry->reload_cloud_apis(false)));
  EXPECT_TRUE(inst.registry->find("LocalFsAPI", root("a")));
}

TEST_F(RegistryTest, RetainKeepsTheVirtualRootAndListedAccounts) {
  Instance inst(data.path(), kPassword);
  ASSERT_TRUE(inst.add(std::make_shared<LocalFsAPI>(root("a"))));
  ASSERT_TRUE(inst.add_at(std::make_shared<LocalFsAPI>(root("b")), "/Local b"));
  // Just name and username are filled in, since these two identify an account; the other fields
  // play no part in the match.
  CloudAPIConfig keep;
  keep.login_info.name = "LocalFsAPI";
  keep.login_info.username = root("b");
  // The result lists the folders of the accounts that were dropped, here the one that is not in
  // the list.
  EXPECT_EQ(inst.registry->retain_apis_except_base({keep}), std::vector<std::string>{"/LocalFsAPI"});
  EXPECT_TRUE(inst.registry->find("BaseFsApi", ""));
  // An empty list drops the remaining account too, so one folder is returned and the virtual root
  // alone is left.
  EXPECT_EQ(inst.registry->retain_apis_except_base({}).size(), 1u);
  EXPECT_EQ(inst.registry->size(), 1u);
  // Adds a leading "/" only where it is missing, so "x" and "/x" name the same folder and an empty
  // name becomes the root itself.
  EXPECT_EQ(account_root_path("x"), "/x");
  EXPECT_EQ(account_root_path("/x"), "/x");
  EXPECT_EQ(account_root_path(""), "/");
}

TEST_F(RegistryTest, AnEmptyDirNameCannotBeRemovedFromTheRoot) {
  // An account whose folder is "/" cannot lose its folder: the reload that must remove it ends.
  Instance inst(data.path(), kPassword);
  // The call reports an error but leaves the account registered, which is why the reload below
  // tries to remove its folder.
  EXPECT_FALSE(run_sync(inst.registry->add_cloud_api(std::make_shared<LocalFsAPI>(root("a")), "/")));
  auto r = run_sync(inst.registry->reload_cloud_apis(false));
  ASSERT_FALSE(r);
  // "/" has no parent to be removed from, and the reload passes that error on instead of hiding
  // it.
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(r.error().text(), "delete / error: parent path not found");
}

TEST_F(RegistryTest, OAuthLoginsGetTheirProxiesAndAFolderOfTheirOwn) {
  Instance inst(data.path(), kPassword);
  auto first = std::make_shared<SavedAccount>("Mem", "u1", false);
  CloudAPIDownloaderConfig from_constructor;
  from_constructor.api_proxy = CloudAPIProxyInfo{ProxyType::Http, "ctor", 1, {}, {}};
  first->set_downloader_config(from_constructor);
  const CloudAPIProxyInfo data_proxy{ProxyType::Socks5, "data", 2, {}, {}};
  // The two last arguments are the API proxy and the data proxy. A nullopt means no new value, so
  // the "ctor" proxy already in the settings stays.
  ASSERT_TRUE(run_sync(register_logged_in_provider(*inst.registry, first, std::nullopt, data_proxy)));
  EXPECT_EQ(first->downloader_config().api_proxy->proxy_host, "ctor");
  EXPECT_EQ(first->downloader_config().data_proxy->proxy_host, "data");
  // A second account of the same provider type gets "Name(user)"; the first keeps "/Mem".
  ASSERT_TRUE(run_sync(register_logged_in_provider(*inst.registry, std::make_shared<SavedAccount>("Mem", "u2", false),
                                                   std::nullopt, std::nullopt)));
  // This is u1 again in a new object. It must be recognised by name and user, and keep "/Mem"
  // instead of getting a third folder.
  ASSERT_TRUE(run_sync(register_logged_in_provider(*inst.registry, std::make_shared<SavedAccount>("Mem", "u1", false),
                                                   std::nullopt, std::nullopt)));
  EXPECT_EQ(inst.folder_paths(), (std::vector<std::string>{"/Mem", "/Mem(u2)"}));
  EXPECT_EQ(inst.registry->get({"Mem", "u1"})->root_path, "/Mem");

  // A provider that cannot be built gives an error that names it, and the registry keeps its three
  // entries: the virtual root, u1 and u2.
  auto missing = run_sync(add_logged_in_cloud_api(*inst.registry, OAuthProvider::Xunlei, {"r", "a", 60}, {}, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "provider type \"迅雷云盘\" is not available in this build");
  EXPECT_EQ(inst.registry->size(), 3u);
}

}  // namespace
}  // namespace qv
