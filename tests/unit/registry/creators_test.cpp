/*
 * These tests take saved accounts through create_api_from_config and check the three possible
 * outcomes: a provider, an empty result for an account that is skipped, or an error naming the
 * type and user. A login record is packed to bytes, encrypted with the account password and put in
 * a CloudAPIConfig; the client must hold the same password to get the bytes back. The created
 * provider is then asked for its name, user, login and the record it would save. No server is
 * needed, because loading an account must not send a request.
 */
#include "registry/creators.h"

#include "api/onedrive/apionedrive.h"

#include <gtest/gtest.h>

#include "api/localfs/apilocalfile.h"
#include "api/onedrive/apionedrive.h"
#include "config/msgpack_codec.h"
#include "crypt/stored_cipher.h"
#include "registry/login_records.h"
#include "support/test_support.h"

namespace qv {
namespace {

using ByteList = std::vector<std::uint8_t>;

class CreatorsTest : public ::testing::Test {
 protected:
  // The client gets its password here, so accounts built with the default password of account()
  // can be decrypted; tests for the logged-out state build a client of their own.
  CreatorsTest() : client(dir.path()) { client.set_account_password("pw"); }

  // Packs a login the way a saved account holds it: encrypted, then Base64. Passing another
  // password gives an account this client cannot open. The folder name must be built before type
  // is moved from on the next line.
  CloudAPIConfig account(std::string type, const ByteList& login, std::string user = "u",
                         std::string_view password = "pw") {
    CloudAPIConfig c;
    c.dir_name = "/" + type;
    c.login_info.name = std::move(type);
    c.login_info.username = std::move(user);
    c.login_info.login_info_string = encrypt_base64_with_password(login, password);
    return c;
  }

  // Must stay declared before client: members are initialised in declaration order and the
  // client's constructor takes this folder's path. Destruction runs in reverse, so the folder
  // outlives the client.
  test::TempDir dir;
  VerolinClient client;
};

// A local folder's record is a single text, the path. Two settings are changed from a default
// object, and the provider must return the whole object equal to the saved one.
TEST_F(CreatorsTest, LocalFolderAccountsBecomeProvidersWithTheirSavedSettings) {
  CloudAPIConfig a = account("LocalFsAPI", encode_msgpack_text(dir.path().string()), dir.path().string());
  CloudAPIDownloaderConfig saved;
  saved.max_download_threads = 7;
  saved.custom_ua_string = "ua";
  a.downloader_config = saved;
  auto r = create_api_from_config(client, a);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ((**r)->api_name(), "LocalFsAPI");
  EXPECT_EQ((**r)->api_user(), dir.path().string());
  EXPECT_EQ((**r)->downloader_config(), saved);
}

// A skipped account is a success holding an empty provider, which differs from an error. The outer
// result is therefore asserted first, and only then is the inner value checked to be empty.
TEST_F(CreatorsTest, SkippedAccountsGiveNoProvider) {
  const ByteList local = encode_msgpack_text("/x");
  struct Case {
    std::string what;
    CloudAPIConfig account;
  };
  // Type names match exactly, so a change of case or a trailing blank is an unknown type and not
  // an error. The records in those rows are valid WebDAV logins, which leaves the name as the only
  // reason for the skip.
  const std::vector<Case> cases = {
      {"wrong password", account("LocalFsAPI", local, "u", "other")},
      {"not Base64", [this, &local] {
         auto a = account("LocalFsAPI", local);
         a.login_info.login_info_string = "***";
         return a;
       }()},
      {"withdrawn type 115", account("115", TokenLoginInfo{"a", "r", 1}.to_msgpack())},
      {"case differs", account("webdav", WebDavLoginInfo{"s", "u", "p", true}.to_msgpack())},
      {"trailing blank", account("WebDAV ", WebDavLoginInfo{"s", "u", "p", true}.to_msgpack())},
      {"empty type", account("", local)},
  };
  for (const auto& c : cases) {
    auto r = create_api_from_config(client, c.account);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_FALSE(*r) << c.what;
  }
  // A client without an account password cannot decrypt the login, and this too is a skip. The
  // same account loads with the fixture's client as far as decryption goes.
  VerolinClient logged_out(dir.path());
  auto r = create_api_from_config(logged_out, account("LocalFsAPI", local));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// These types are registered and their records are readable, yet creation ends in an error instead
// of a skip. That keeps a known but unavailable type apart from an unknown one such as "115".
TEST_F(CreatorsTest, EveryTypeReadsItsRecordAndNamesWhatIsMissing) {
  const std::vector<std::pair<std::string, ByteList>> types = {
      {"115open", TokenLoginInfo{"a", "r", 1}.to_msgpack()},
      {"123云盘", TokenLoginInfo{"a", "r", 1}.to_msgpack()},
      {"天翼云盘", Cloud189LoginInfo{"u", {}, "k", "s", {}, {}, "a", "r"}.to_msgpack()},
      {"迅雷云盘", XunleiLoginInfo{"r", 1}.to_msgpack()},
      {"百度网盘", BaiduLoginInfo{"r", "a", 1}.to_msgpack()},
      {"光鸭云盘", GuangyaLoginInfo{"a", "r", 1, ""}.to_msgpack()},
      {"阿里云盘Open", AliyunOpenLoginInfo{"r", "d", 1, 1}.to_msgpack()},
      {"迅雷云盘open", XunleiOpenLoginInfo{"r", "a", 1}.to_msgpack()},
  };
  // and the local folder, FTP, SFTP, SMB, WebDAV, S3, OneDrive, Google Drive and the remote instance
  EXPECT_EQ(provider_creators().size(), types.size() + 9);
  for (const auto& [type, login] : types) {
    EXPECT_TRUE(provider_creators().contains(type)) << type;
    auto r = create_api_from_config(client, account(type, login, "user1"));
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().kind(), ErrorKind::Other) << type;
    // The whole text is compared: the outer part names type and user from the saved account, and
    // the reason follows after the colon.
    EXPECT_EQ(r.error().text(), "Failed to load " + type + " (user: user1): Unsupported provider type \"" + type +
                                    "\" is not available in this build");
  }
}

// The username passed in is deliberately wrong, which shows that the provider works out its user
// itself.
TEST_F(CreatorsTest, ARemoteInstanceAccountLoadsItsLoginWithoutARequest) {
  QuorvalentLoginInfo record{"https://q:19799", "t", true, false};
  auto r = create_api_from_config(client, account("Quorvalent", record.to_msgpack(), "whatever"));
  ASSERT_TRUE(r && *r) << (r ? "no provider" : r.error().message());
  auto api = std::dynamic_pointer_cast<const QuorvalentAPI>(**r);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->login_info(), (QuorvalentLogin{"https://q:19799", "t", true, false}));
  // The user string comes from address and token, not from the saved account.
  EXPECT_EQ(api->api_user(), remote_account_user("https://q:19799", "t"));
  EXPECT_TRUE(api->is_login_local_only());
  // This is an array with the single text "q", so the token is missing. The check accepts an error
  // as well as an empty result; it only rules out a provider.
  auto broken = create_api_from_config(client, account("Quorvalent", ByteList{0x91, 0xA1, 'q'}, "u"));
  EXPECT_FALSE(broken && *broken);
}

// Each row has a record and the login it must give; the row without one holds a bare text, which
// is neither an array nor a map. An empty access token after loading shows that no token was
// fetched.
TEST_F(CreatorsTest, AGoogleDriveAccountLoadsItsLoginWithoutARequest) {
  const struct {
    const char* what;
    ByteList record;
    std::optional<GoogleDriveLogin> login;  // none: the load fails
  } cases[] = {
      {"own client", GDriveLoginInfo{"r", "id", "secret"}.to_msgpack(), GoogleDriveLogin{"r", "id", "secret"}},
      {"refresh token only", GDriveLoginInfo{"r"}.to_msgpack(), GoogleDriveLogin{"r", {}, {}}},
      {"not a record", encode_msgpack_text("r"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = create_api_from_config(client, account("GoogleDrive", c.record, "ann@example.com"));
    if (!c.login) {
      ASSERT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r && *r) << (r ? "no provider" : r.error().message());
    auto api = std::dynamic_pointer_cast<const GoogleDriveAPI>(**r);
    ASSERT_TRUE(api);
    EXPECT_EQ(api->api_user(), "ann@example.com");
    EXPECT_EQ(api->login_info(), *c.login);
    EXPECT_EQ(api->access_token(), "");
    // A record given again replaces the login (the map form is read too).
    ASSERT_TRUE(api->update_from_msgpack_config(GDriveLoginInfo{"r2"}.to_msgpack()));
    // The replacement is complete: the client id and secret of the first row must be gone and not
    // merged with the new refresh token. The saved record must match the new login as well.
    EXPECT_EQ(api->login_info(), (GoogleDriveLogin{"r2", {}, {}}));
    EXPECT_EQ(*api->save_to_messagepack(), GDriveLoginInfo{"r2"}.to_msgpack());
  }
}

// The host comes from a range reserved for documentation, so nothing can be expected to answer
// there. A creator that tried to connect would fail or hang here.
TEST_F(CreatorsTest, AnSftpAccountLoadsWithoutConnecting) {
  auto saved = account("SFTP", SftpLoginInfo{"192.0.2.1", 22, "u", "p"}.to_msgpack(), "u@192.0.2.1-22");
  auto r = create_api_from_config(client, saved);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ((**r)->api_name(), "SFTP");
  EXPECT_EQ((**r)->api_user(), "u@192.0.2.1-22");
}

TEST_F(CreatorsTest, AnSmbAccountLoadsWithoutConnecting) {
  auto saved = account("SMB", SmbLoginInfo{"192.0.2.1", "data", 445, "u", "p"}.to_msgpack(), "u@192.0.2.1-data");
  auto r = create_api_from_config(client, saved);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ((**r)->api_name(), "SMB");
  EXPECT_EQ((**r)->api_user(), "u@192.0.2.1-data");
}

TEST_F(CreatorsTest, AOneDriveAccountLoadsWithoutARequestAndRefreshesFirst) {
  auto saved = account("OneDrive", OneDriveLoginInfo{"rt", 77}.to_msgpack(), "me@example.com");
  auto r = create_api_from_config(client, saved);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ((**r)->api_name(), "OneDrive");
  EXPECT_EQ((**r)->api_user(), "me@example.com");
  // The provider comes back as the general type; the cast gives access to the token state and
  // login that only this class has, and is null if another class was created.
  auto onedrive = std::dynamic_pointer_cast<OneDriveAPI>(**r);
  ASSERT_TRUE(onedrive);
  EXPECT_EQ(onedrive->token_state().access_token, "");  // no token yet: the first request refreshes
  EXPECT_EQ(onedrive->login(), (OneDriveLogin{"rt", 77}));
  // The record is written back in its two-element form.
  EXPECT_EQ(*(**r)->save_to_messagepack(), (OneDriveLoginInfo{"rt", 77}.to_msgpack()));
}

TEST_F(CreatorsTest, AnS3AccountLoadsFromEitherRecordShapeWithoutARequest) {
  // The older record has six fields and signs with Version 4; it is saved again with seven.
  MsgPackWriter legacy;
  // The commas are comma operators, which run from left to right, so the fields are written in
  // this order. The nil is the endpoint.
  legacy.array_header(6), legacy.str("k"), legacy.str("s"), legacy.str("r"), legacy.str("b"), legacy.nil(),
      legacy.boolean(true);
  const ByteList seven = S3LoginInfo{"k", "s", "r", "b", "http://127.0.0.1:1/", false, 2}.to_msgpack();
  // Each row has the record, the expected user and the record expected on saving. The user is
  // built as key@bucket_host_region: without an endpoint the host is s3.amazonaws.com, and with
  // one it is the host and port, without scheme or trailing slash.
  for (const auto& [record, user, saved] :
       {std::tuple{legacy.take(), "k@b_s3.amazonaws.com_r", S3LoginInfo{"k", "s", "r", "b", std::nullopt, true, 4}},
        std::tuple{seven, "k@b_127.0.0.1:1_r", S3LoginInfo{"k", "s", "r", "b", "http://127.0.0.1:1/", false, 2}}}) {
    auto r = create_api_from_config(client, account("S3", record, user));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    EXPECT_EQ((**r)->api_name(), "S3");
    EXPECT_EQ((**r)->api_user(), user);
    EXPECT_TRUE((**r)->matches_account("S3", user));
    // Account matching respects case in the type name.
    EXPECT_FALSE((**r)->matches_account("s3", user));
    auto written = (**r)->save_to_messagepack();
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, saved.to_msgpack());
    // The secret key is the letter s, so the search includes the quotes; the bare letter would
    // also be found in ordinary words of the text.
    EXPECT_EQ((**r)->diagnostic().find("\"s\""), std::string::npos) << (**r)->diagnostic();
  }
  // A record given again replaces the login and the user it names.
  auto r = create_api_from_config(client, account("S3", seven, "k@b_127.0.0.1:1_r"));
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE((**r)->update_from_msgpack_config(S3LoginInfo{"k2", "s", "r", "c"}.to_msgpack()));
  EXPECT_EQ((**r)->api_user(), "k2@c_s3.amazonaws.com_r");
  // An empty array lacks all required fields. The refused update must leave the previous login in
  // place, which the unchanged user shows.
  EXPECT_FALSE((**r)->update_from_msgpack_config(ByteList{0x90}));
  EXPECT_EQ((**r)->api_user(), "k2@c_s3.amazonaws.com_r");
}

// Decryption succeeds for both accounts, so unlike a wrong password these are errors. The first is
// a map without its password field, the second an empty map where the local folder expects a text.
TEST_F(CreatorsTest, AnUnreadableRecordIsTheCreatorsFailure) {
  MsgPackWriter w;
  w.map_header(2), w.str("server_url"), w.str("s"), w.str("username"), w.str("u");
  auto r = create_api_from_config(client, account("WebDAV", w.take(), "w1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to load WebDAV (user: w1): msgpack error missing field `password`");
  MsgPackWriter m;
  m.map_header(0);
  auto local = create_api_from_config(client, account("LocalFsAPI", m.take()));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().text(), "Failed to load LocalFsAPI (user: u): msgpack error invalid type: map, expected a string");
}

// Covers the steps in their order: no password, text that is not Base64, and bytes that do not
// decrypt. The try_ variant returns an empty value and drops the reason.
TEST_F(CreatorsTest, DecryptionErrors) {
  VerolinClient logged_out(dir.path());
  auto none = decrypt_string_to_bytes(logged_out, "QQ==");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(none.error().text(), "password is required");
  EXPECT_EQ(decrypt_string_to_bytes(client, "no base64").error().kind(), ErrorKind::Base64DecodeError);
  EXPECT_EQ(decrypt_string_to_bytes(client, "QUJDREVGR0hJSktMTU5PUA==").error().text(), "invalid data");
  EXPECT_FALSE(try_decrypt_string_to_bytes(client, "QQ=="));
  const ByteList plain{1, 2, 3};
  // Encrypting and decrypting with one client must return the same bytes, which shows that the
  // failures above come from their input.
  EXPECT_EQ(try_decrypt_string_to_bytes(client, encrypt_bytes_to_string(client, plain).value()), plain);
}

}  // namespace
}  // namespace qv
