/*
 * Checks how account credentials are kept in the JSON file of a data folder. A VerolinClient built
 * on the folder stands for one start of the program, so a second client on the same folder plays
 * the restart. The tests either save through one client and load through another, or write the
 * file's text by hand and then load it. Loading may rewrite the file, so they look at the text
 * left on disk as well as at the values in the client.
 */
#include "account/login_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs_util.h"
#include "crypt/stored_cipher.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::run_sync;

std::string old_form(std::string_view password) {
  return encrypt_base64_with_password(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()),
      kBuiltinCredentialPassphrase);
}

class LoginRecordTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "quorvalentconf.json"; }
  // ASSERT_TRUE leaves only this helper: a failed write marks the test as failed, but the test
  // goes on.
  void write(const std::string& text) { ASSERT_TRUE(write_file_atomic(file(), text, 0644)); }
  // Parses the file anew on each call, so it shows what is on disk now; the file must exist.
  Result<AccountLoginRecord> stored() { return deserialize_account_login_record(read_file(file()).value()); }
  test::TempDir dir;
};

TEST_F(LoginRecordTest, SavedPasswordIsSealedAndRestored) {
  VerolinClient client(dir.path());
  client.set_account_user_name("user@example.com");
  client.set_account_password("s3cret pass");
  client.set_account_refresh_token("rt");
  ASSERT_TRUE(run_sync(save_account_credentials(client)));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode, leaving read and write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_file(file()).value();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  // With both quotes in the search, the key "password_encrypted" does not match.
  EXPECT_EQ(text.find("\"password\""), std::string::npos);
  EXPECT_EQ(text.find("login_as_device"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(client.credential_key_path()));

  // Shares nothing in memory with the first client, so the values must come from the folder.
  VerolinClient restarted(dir.path());
  ASSERT_TRUE(run_sync(load_account_login_record(restarted)));
  EXPECT_EQ(restarted.account_user_name(), "user@example.com");
  EXPECT_EQ(restarted.account_password(), "s3cret pass");
  EXPECT_EQ(restarted.account_refresh_token(), "rt");
  EXPECT_TRUE(restarted.is_account_logged_in());
  EXPECT_EQ(read_file(file()).value(), text);  // nothing to rewrite
}

TEST_F(LoginRecordTest, OlderFormsAreReadAndRewrittenSealed) {
  struct Case {
    std::string what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"under the credential passphrase",
       R"({"username":"a@b","password_encrypted":")" + old_form("old pass") + R"("})"},
      {"in the clear", R"({"username":"a@b","password":"old pass"})"},
      {"array form", R"(["a@b","old pass",null,null,null,null])"},
  };
  for (const auto& c : cases) {
    write(c.text);
    VerolinClient client(dir.path());
    ASSERT_TRUE(run_sync(load_account_login_record(client))) << c.what;
    EXPECT_EQ(client.account_password(), "old pass") << c.what;
    auto rec = stored();
    ASSERT_TRUE(rec) << c.what;
    EXPECT_FALSE(rec->password) << c.what;
    ASSERT_TRUE(rec->password_encrypted) << c.what;
    EXPECT_NE(*rec->password_encrypted, old_form("old pass")) << c.what;
    EXPECT_EQ(decrypt_stored_password(client, *rec->password_encrypted).value(), "old pass") << c.what;
  }
}

TEST_F(LoginRecordTest, DeviceLoginsAndMissingPasswords) {
  // The record has no login_as_device, yet after loading both the client and the file hold true.
  write(R"({"username":"device1","password_encrypted":")" + old_form("p") + R"("})");
  VerolinClient device(dir.path());
  ASSERT_TRUE(run_sync(load_account_login_record(device)));
  EXPECT_EQ(device.account_login_as_device(), true);
  EXPECT_EQ(stored()->login_as_device, true);

  // An empty sealed password counts as missing, the unknown key is ignored, and the user name is
  // set although the load fails.
  write(R"({"username":"a@b","password_encrypted":"","future":1})");
  VerolinClient none(dir.path());
  auto r = run_sync(load_account_login_record(none));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(r.error().text(), "password not found");
  EXPECT_EQ(none.account_user_name(), "a@b");
  EXPECT_FALSE(none.is_account_logged_in());

  // Five elements, one fewer than the array form above, are refused and not padded.
  write(R"(["a@b",null,null,null,null])");
  VerolinClient short_array(dir.path());
  EXPECT_EQ(run_sync(load_account_login_record(short_array)).error().kind(), ErrorKind::InvalidJsonString);
  std::filesystem::remove(file());
  EXPECT_EQ(run_sync(load_account_login_record(short_array)).error().kind(), ErrorKind::Io);
}

TEST_F(LoginRecordTest, SavingNeedsUserAndPassword) {
  VerolinClient client(dir.path());
  // The user name is checked before the password, and neither failure may leave a file behind.
  EXPECT_EQ(run_sync(save_account_credentials(client)).error().text(), "save config file username is none");
  client.set_account_user_name("u");
  EXPECT_EQ(run_sync(save_account_credentials(client)).error().text(), "save config file password is none");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST(CredentialPassphrase, IsASettingWithTheOldDefault) {
  // The lookup is a parameter, so set and unset can both be tried without touching the process
  // environment.
  auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(credential_passphrase_from(none).reveal(), kBuiltinCredentialPassphrase);
  auto set = [](const char*) -> std::optional<std::string> { return std::string("Other2Passphrase9xyz"); };
  EXPECT_EQ(credential_passphrase_from(set).reveal(), "Other2Passphrase9xyz");
  EXPECT_EQ(fmt::format("{}", credential_passphrase_from(set)), "***");
  // Invalid UTF-8 in the decrypted text is repaired, never refused.
  const std::string bad = "\xff" "ok";
  // The single byte FF becomes the three bytes of U+FFFD, so three bytes go in and five come out.
  auto text = decrypt_string_with_builtin_key(old_form(bad));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "\xEF\xBF\xBDok");
}

}  // namespace
}  // namespace qv
