// The permission each method of the service tests, written out here from the method
// descriptions rather than taken from the handlers' own table, walked against the service
// this build registers; and the service's method list against its golden copy.
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "grpc/grpc_routes.h"
#include "grpc/handler_frame.h"
#include "grpc/method_table.h"
#include "grpc/token_handlers.h"
#include "store/user_data_db.h"
#include "support/test_support.h"

namespace qv::grpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using P = TokenPerms;

// One row of the hand-written table: a method, the token right it needs and the refusal that a
// caller without the right gets. flag is a pointer to a bool member of TokenPerms, so a test can
// apply it to whichever TokenPerms it holds, as in perms.*flag = false. The views point at string
// literals and stay valid for the whole run.
struct Expected {
  std::string_view method;
  TokenFlag flag;  // null: a valid token is enough (or none, for a public method)
  // The whole refusal message, compared letter for letter. Empty where flag is null, as there is
  // then no refusal to word.
  std::string_view text;
};

const Expected kExpected[] = {
    {"GetSubFiles", &P::allow_list, "list permission required"},
    {"FindFileByPath", &P::allow_list, "list permission required"},
    {"GetOriginalPath", &P::allow_list, "list permission required"},
    {"GetSearchResults", &P::allow_search, "search permission required"},
    {"GetAvailableDriveLetters", &P::allow_list_local, "list local permission required"},
    {"HasDriveLetters", &P::allow_list_local, "list local permission required"},
    {"CreateFolder", &P::allow_create_folder, "create folder permission required"},
    {"CreateFile", &P::allow_create_file, "create file permission required"},
    {"WriteToFile", &P::allow_write, "write permission required"},
    {"WriteToFileStream", &P::allow_write, "write permission required"},
    {"GetDownloadUrlPath", &P::allow_read, "read permission required"},
    {"PrefetchFileRanges", &P::allow_read, "read permission required"},
    {"CancelFilePrefetch", &P::allow_read, "read permission required"},
    {"CloseFileReader", &P::allow_read, "read permission required"},
    {"GetSessions", &P::allow_read, "read permission required"},
    {"RenameFile", &P::allow_rename, "rename permission required"},
    {"MoveFile", &P::allow_move, "move permission required"},
    {"CopyFile", &P::allow_copy, "copy permission required"},
    {"DeleteFile", &P::allow_delete, "delete permission required"},
    {"DeleteFilePermanently", &P::allow_delete_permanently, "delete permanently permission required"},
    {"CreateEncryptedFolder", &P::allow_create_encrypt, "create encrypt permission required"},
    {"UnlockEncryptedFile", &P::allow_unlock_encrypted, "unlock encrypted permission required"},
    {"LockEncryptedFile", &P::allow_lock_encrypted, "lock encrypted permission required"},
    {"AddOfflineFiles", &P::allow_add_offline_download, "add offline download permission required"},
    {"ListAllOfflineFiles", &P::allow_list_offline_downloads, "list offline downloads permission required"},
    {"GetOfflineQuotaInfo", &P::allow_list_offline_downloads, "list offline downloads permission required"},
    {"RemoveOfflineFiles", &P::allow_modify_offline_downloads, "modify offline download permission required"},
    {"ClearOfflineFiles", &P::allow_modify_offline_downloads, "modify offline downloads permission required"},
    {"RestartOfflineTask", &P::allow_modify_offline_downloads, "modify offline downloads permission required"},
    {"AddSharedLink", &P::allow_shared_links, "shared links permission required"},
    {"GetMetaData", &P::allow_view_properties, "view properties permission required"},
    {"GetFileDetailProperties", &P::allow_view_properties, "view properties permission required"},
    {"GetSpaceInfo", &P::allow_get_space_info, "get space info permission required"},
    {"GetRuntimeInfo", &P::allow_view_runtime_info, "view runtime info permission required"},
    {"GetRunningInfo", &P::allow_view_runtime_info, "view runtime info permission required"},
    {"GetFileBufferDiskCacheStats", &P::allow_view_runtime_info, "view runtime info permission required"},
    {"ListDiskCacheFolders", &P::allow_view_runtime_info, "view runtime info permission required"},
    {"GetActivePrefetchHints", &P::allow_view_runtime_info, "view runtime info permission required"},
    {"GetOpenFileHandles", &P::allow_view_runtime_info, "view runtime info permission required"},
    {"GetOpenFileTable", &P::allow_view_runtime_info, "view runtime info permission required"},
    {"GetDirCacheTable", &P::allow_view_runtime_info, "view runtime info permission required"},
    {"GetReferencedEntryPaths", &P::allow_view_runtime_info, "view runtime info permission required"},
    {"GetTempFileTable", &P::allow_view_runtime_info, "view runtime info permission required"},
    {"ListLogFiles", &P::allow_view_runtime_info, "view runtime info permission required"},
    {"WalkThroughFolderTest", &P::allow_view_runtime_info, "view runtime info permission required"},
    {"GetMountPoints", &P::allow_get_mounts, "get mounts permission required"},
    {"AddMountPoint", &P::allow_modify_mounts, "modify mounts permission required"},
    {"RemoveMountPoint", &P::allow_modify_mounts, "modify mounts permission required"},
    {"Mount", &P::allow_modify_mounts, "modify mounts permission required"},
    {"Unmount", &P::allow_modify_mounts, "modify mounts permission required"},
    {"UpdateMountPoint", &P::allow_modify_mounts, "modify mounts permission required"},
    {"GetAllTasksCount", &P::allow_get_transfer_tasks, "get transfer tasks permission required"},
    {"GetUploadFileCount", &P::allow_get_transfer_tasks, "get transfer tasks permission required"},
    {"GetUploadFileList", &P::allow_get_transfer_tasks, "get transfer tasks permission required"},
    {"GetDownloadFileCount", &P::allow_get_transfer_tasks, "get transfer tasks permission required"},
    {"GetDownloadFileList", &P::allow_get_transfer_tasks, "get transfer tasks permission required"},
    {"GetCopyTasks", &P::allow_get_transfer_tasks, "get transfer tasks permission required"},
    {"GetMergeTasks", &P::allow_get_transfer_tasks, "get transfer tasks permission required"},
    {"PushTaskChange", &P::allow_get_transfer_tasks, "get transfer tasks permission required"},
    {"CancelAllUploadFiles", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"CancelUploadFiles", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"PauseAllUploadFiles", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"PauseUploadFiles", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"ResumeAllUploadFiles", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"ResumeUploadFiles", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"CancelMergeTask", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"CancelCopyTask", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"PauseCopyTask", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"RestartCopyTask", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"RemoveCompletedCopyTasks", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"RemoveAllCopyTasks", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"RemoveCopyTasks", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"PauseAllCopyTasks", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"PauseCopyTasks", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"ResumeAllCopyTasks", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"ResumeCopyTasks", &P::allow_modify_transfer_tasks, "modify transfer tasks permission required"},
    {"GetAllCloudApis", &P::allow_get_cloud_apis, "get cloud apis permission required"},
    {"GetCloudAPIConfig", &P::allow_get_cloud_apis, "get cloud apis permission required"},
    {"GetCloudMemberships", &P::allow_get_cloud_apis, "get cloud apis permission required"},
    {"APILoginWebDav", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILoginS3", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILoginFtp", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILoginSmb", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILoginSftp", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APIAddLocalFolder", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILoginQuorvalent", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILogin115OpenOAuth", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILogin115OpenQRCode", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILoginAliyundriveOAuth", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILoginAliyundriveRefreshtoken", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILoginAliyunDriveQRCode", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILoginBaiduPanOAuth", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILoginOneDriveOAuth", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"ApiLoginGoogleDriveOAuth", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"ApiLoginGoogleDriveRefreshToken", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"ApiLoginXunleiOAuth", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"ApiLoginXunleiOpenOAuth", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"ApiLogin123panOAuth", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILoginGuangYaPanOAuth", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILoginGuangYaPanQRCode", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"APILogin189QRCode", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"CreateOAuthState", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"DiscoverSmbServers", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"DiscoverSmbShares", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"RemoveCloudAPI", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"SetCloudAPIConfig", &P::allow_modify_cloud_apis, "modify cloud apis permission required"},
    {"GetSystemSettings", &P::allow_get_system_settings, "get system settings permission required"},
    {"GetWebServerConfig", &P::allow_get_system_settings, "system settings view permission required"},
    {"GetEffectiveDirCacheTimeSecs", &P::allow_get_system_settings, "get system settings permission required"},
    {"GetVacuumProgress", &P::allow_get_system_settings, "get system settings permission required"},
    {"GetDirCacheDbSize", &P::allow_get_system_settings, "get system settings permission required"},
    {"GetWebhookConfigTemplate", &P::allow_get_system_settings, "get system settings permission required"},
    {"GetWebhookConfigs", &P::allow_get_system_settings, "get system settings permission required"},
    {"SetSystemSettings", &P::allow_modify_system_settings, "modify system settings permission required"},
    {"SetWebServerConfig", &P::allow_modify_system_settings, "system settings modify permission required"},
    {"GenerateSelfSignedCert", &P::allow_modify_system_settings, "system settings modify permission required"},
    {"SetDiskCacheEvictionStrategy", &P::allow_modify_system_settings, "modify system settings permission required"},
    {"PurgeFileBufferDiskCache", &P::allow_modify_system_settings, "modify system settings permission required"},
    {"SetFolderDiskCache", &P::allow_modify_system_settings, "modify system settings permission required"},
    {"RemoveFolderDiskCache", &P::allow_modify_system_settings, "modify system settings permission required"},
    {"SetDirCacheTimeSecs", &P::allow_modify_system_settings, "modify system settings permission required"},
    {"ForceExpireDirCache", &P::allow_modify_system_settings, "modify system settings permission required"},
    {"VacuumDirCache", &P::allow_modify_system_settings, "modify system settings permission required"},
    {"SyncFileChangesFromCloud", &P::allow_modify_system_settings, "modify system settings permission required"},
    {"StartCloudEventListener", &P::allow_modify_system_settings, "modify system settings permission required"},
    {"StopCloudEventListener", &P::allow_modify_system_settings, "modify system settings permission required"},
    {"AddWebhookConfig", &P::allow_modify_system_settings, "modify system settings permission required"},
    {"ChangeWebhookConfig", &P::allow_modify_system_settings, "modify system settings permission required"},
    {"RemoveWebhookConfig", &P::allow_modify_system_settings, "modify system settings permission required"},
    {"BackupGetAll", &P::allow_get_backups, "get backups permission required"},
    {"BackupGetStatus", &P::allow_get_backups, "get backups permission required"},
    {"BackupAdd", &P::allow_modify_backups, "modify backups permission required"},
    {"BackupUpdate", &P::allow_modify_backups, "modify backups permission required"},
    {"BackupRemove", &P::allow_modify_backups, "modify backups permission required"},
    {"BackupAddDestination", &P::allow_modify_backups, "modify backups permission required"},
    {"BackupRemoveDestination", &P::allow_modify_backups, "modify backups permission required"},
    {"BackupSetEnabled", &P::allow_modify_backups, "modify backups permission required"},
    {"BackupSetFileSystemWatchEnabled", &P::allow_modify_backups, "modify backups permission required"},
    {"BackupUpdateStrategies", &P::allow_modify_backups, "modify backups permission required"},
    {"BackupRestartWalkingThrough", &P::allow_modify_backups, "modify backups permission required"},
    {"NotifyPhotoLibraryChanges", &P::allow_modify_backups, "modify backups permission required"},
    {"GetDavServerConfig", &P::allow_get_dav_config, "get dav config permission required"},
    {"GetDavUser", &P::allow_get_dav_config, "get dav config permission required"},
    {"SetDavServerConfig", &P::allow_modify_dav_config, "modify dav config permission required"},
    {"AddDavUser", &P::allow_modify_dav_config, "modify DAV config permission required"},
    {"ModifyDavUser", &P::allow_modify_dav_config, "modify DAV config permission required"},
    {"RemoveDavUser", &P::allow_modify_dav_config, "modify DAV config permission required"},
    {"GetApiTokenInfo", &P::allow_token_management, "token management permission required"},
    {"CreateToken", &P::allow_token_management, "token management permission required"},
    {"ModifyToken", &P::allow_token_management, "token management permission required"},
    {"RemoveToken", &P::allow_token_management, "token management permission required"},
    {"ListTokens", &P::allow_token_management, "token management permission required"},
    {"Check2FAStatus", &P::allow_get_account_info, "account info permission required"},
    {"Setup2FA", &P::allow_get_account_info, "account info permission required"},
    {"GetRecoveryCodes", &P::allow_get_account_info, "account info permission required"},
    {"GetOnlineDevices", &P::allow_get_account_info, "get account info permission required"},
    {"Enable2FA", &P::allow_modify_account, "account modification permission required"},
    {"Disable2FA", &P::allow_modify_account, "account modification permission required"},
    {"RegenerateRecoveryCodes", &P::allow_modify_account, "account modification permission required"},
    {"RevokeSession", &P::allow_modify_account, "account modification permission required"},
    {"RevokeOtherSessions", &P::allow_modify_account, "account modification permission required"},
    {"SendConfirmEmail", &P::allow_modify_account, "modify account permission required"},
    {"ConfirmEmail", &P::allow_modify_account, "modify account permission required"},
    {"ChangePassword", &P::allow_modify_account, "modify account permission required"},
    {"SendChangeEmailCode", &P::allow_modify_account, "modify account permission required"},
    {"ChangeEmail", &P::allow_modify_account, "modify account permission required"},
    {"KickoutDevice", &P::allow_modify_account, "modify account permission required"},
    {"RestartService", &P::allow_service_control, "service control permission required"},
    {"ShutdownService", &P::allow_service_control, "service control permission required"},
    {"CheckUpdate", &P::allow_service_control, "service control permission required"},
    {"DownloadUpdate", &P::allow_service_control, "service control permission required"},
    {"UpdateSystem", &P::allow_service_control, "service control permission required"},
    {"TestUpdate", &P::allow_service_control, "service control permission required"},
    {"PushMessage", &P::allow_push_message, "push message permission required"},
    // The file methods' own tables.
    {"LocalGetSubFiles", &P::allow_list_local, "list local permission required"},
    {"CloseFile", &P::allow_write, "write permission required"},
    {"DeleteFiles", &P::allow_delete, "delete permission required"},
    {"DeleteFilesPermanently", &P::allow_delete_permanently, "delete permanently permission required"},
    {"RenameFiles", &P::allow_rename, "rename permission required"},
    {"ListOfflineFilesByPath", &P::allow_list_offline_downloads, "list offline downloads permission required"},
    {"StartRemoteUpload", &P::allow_create_file, "create file permission required"},
    // Creating a host folder changes the disk: it takes the right to create folders, not
    // only the right to list local folders.
    {"LocalCreateFolder", &P::allow_create_folder, "create folder permission required"},
    // A valid token is enough: the public methods, and the few that check no flag.
    {"GetSystemInfo", nullptr, ""},        {"GetToken", nullptr, ""},
    {"Login", nullptr, ""},                {"LoginWithThirdPartyAccount", nullptr, ""},
    {"LoginWith2FA", nullptr, ""},         {"Register", nullptr, ""},
    {"SendResetAccountEmail", nullptr, ""},
    {"ResetAccount", nullptr, ""},         {"SendDisable2FAEmail", nullptr, ""},
    {"Disable2FAByEmail", nullptr, ""},    {"HasUpdate", nullptr, ""},
    {"GetMachineId", nullptr, ""},         {"RemoteReadData", nullptr, ""},
    {"RemoteUploadControl", nullptr, ""},  {"RemoteHashProgress", nullptr, ""},
    {"RemoteUploadChannel", nullptr, ""},  {"GetServiceCapabilities", nullptr, ""},
    // Removed providers: they answer every caller with the removal notice and touch nothing.
    {"APILogin115Editthiscookie", nullptr, ""}, {"APILogin115QRCode", nullptr, ""},
    // Ending the account login removes every token, and the account's profile is the
    // account's: neither is for any token that happens to be valid.
    {"Logout", &P::allow_modify_account, "modify account permission required"},
    {"GetQuorvalent1UserData", &P::allow_get_account_info, "account info permission required"},
};

// A plain scan that stops at the first match, so a second row for the same method would stay
// hidden here; EveryMethodHasOneRuleAndTheHandlersAgree looks for such doubles itself. The pointer
// goes into the constant table and stays valid. Null means that the method has no row, which the
// tests report as a failure.
const Expected* expected_for(std::string_view method) {
  for (const Expected& e : kExpected)
    if (e.method == method) return &e;
  return nullptr;
}

// Gives a flag its name, so that a failed comparison prints two readable words; a pointer to
// member has no text of its own. A flag absent from token_flags() comes out as ?, so comparing by
// name relies on that list being complete. The test for null is sound for the first member too, as
// a pointer to a real member is never null.
std::string_view flag_name(TokenFlag flag) {
  if (!flag) return "(none)";
  for (const TokenFlagInfo& f : token_flags())
    if (f.flag == flag) return f.name;
  return "?";
}

// The words must match the second column of grpc_methods.txt. The switch has no default, so a
// compiler can point out a kind added later; until it gets a case here, such a kind comes out as ?
// and fails the comparison with the golden list.
std::string_view kind_name(MethodKind k) {
  switch (k) {
    case MethodKind::Unary:
      return "unary";
    case MethodKind::ServerStream:
      return "server_stream";
    case MethodKind::ClientStream:
      return "client_stream";
  }
  return "?";
}

// A request stream that is over at once: the empty outer optional is the end of the stream, while
// the expected inside it would carry a message or an error. With it a client-stream method can be
// called without any input, which is enough to see whether it refuses the caller.
class NoRequests final : public MessageStream {
 public:
  asio::awaitable<std::optional<std::expected<MessagePtr, Status>>> next() override { co_return std::nullopt; }
};

// The full handler set over a fresh token store in a temporary folder of its own. The members
// build on one another in order: the folder, the store in it, then the handlers, whose environment
// returns the store through this. The object must therefore not be copied or moved once it is
// built. Each PermissionTable test makes its own, so tokens do not carry over from one to the
// other.
struct Service {
  qv::test::TempDir dir;
  // The clock stands still at 1'800'000'000 seconds, so what the store works out from the time is
  // the same in each run.
  std::shared_ptr<TokenStore> store =
      *TokenStore::init(dir.path(), *build_user_data_db_pool(dir.path()), [] { return TimePoint(seconds(1'800'000'000)); });
  std::shared_ptr<QuorvalentFileSrv> srv = build_service_handlers(HandlerEnv{[this] { return store; }});

  // A handler is kept in one of three lookups according to its shape, and this asks them in turn.
  // call() relies on the answer: it takes a method found in neither of the first two to be a
  // client stream.
  bool registered(std::string_view method) const {
    return srv->unary(method) || srv->server_stream(method) || srv->client_stream(method);
  }
  // Stores a token with the given rights and returns its text. The name is new each time, so the
  // store grows by one token a call, which RegisteredMethodsRefuseAsExpected counts on. The root
  // folder is the same for each token, as the tests vary only the rights.
  std::string token(TokenPerms perms) {
    static int n = 0;
    std::string t = "perm-" + std::to_string(++n);
    store->put_api_token(t, TokenData{std::nullopt, "/Root", perms, "test", false, false});
    return t;
  }
  // Calls a method of whichever shape and reduces the outcome to a Status: Ok for success,
  // otherwise the handler's own error. This lets one loop walk the whole service. The method has
  // to be a known one with a handler, so ask registered() first.
  Status call(std::string_view method, const std::string& token) {
    const MethodInfo* info = find_method(method);
    // New() on the method's request prototype makes an empty message of the right type, which
    // MessagePtr then owns. No field is set, so a call that gets past the permission check may
    // still fail because of its arguments.
    MessagePtr req(info->request->New());
    CallContext ctx;
    ctx.method = info;
    ctx.metadata.add("authorization", "Bearer " + token);
    // The coroutine uses ctx, req and the closure itself by reference. They outlive it, because
    // run_sync returns only when the call is finished.
    return qv::test::run_sync([&]() -> asio::awaitable<Status> {
      if (const UnaryHandler* h = srv->unary(method)) {
        auto r = co_await (*h)(ctx, *req);
        co_return r ? Status(StatusCode::Ok, "") : r.error();
      }
      // Success means only that the handler took the call. What it returns is dropped with no item
      // read from it, so this tests the start of the method and not its stream.
      if (const ServerStreamHandler* h = srv->server_stream(method)) {
        auto r = co_await (*h)(ctx, *req);
        co_return r ? Status(StatusCode::Ok, "") : r.error();
      }
      // Kept in the coroutine's own frame, so the reference given to the handler stays valid while
      // the call is suspended.
      NoRequests none;
      auto r = co_await (*srv->client_stream(method))(ctx, none);
      co_return r ? Status(StatusCode::Ok, "") : r.error();
    }());
  }
};

TEST(MethodList, MatchesTheGoldenList) {
  std::ifstream in(std::string(QV_TEST_FIXTURES) + "/grpc_methods.txt");
  ASSERT_TRUE(in) << "grpc_methods.txt";
  std::vector<std::pair<std::string, std::string>> golden;
  for (std::string line; std::getline(in, line);) {
    // The test for an empty line has to come first, as front() must not be called on an empty
    // string. Of the other lines the first two words count: what follows the kind is ignored, and
    // a line without a kind gives an empty one, which kind_name never returns.
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string name, kind;
    fields >> name >> kind;
    golden.emplace_back(name, kind);
  }
  // The count is fixed here as well, so a method that disappears from both the service and the
  // golden file still fails the test. Adding or removing a method means changing this number too.
  ASSERT_EQ(golden.size(), 203u);
  const auto& methods = service_methods();
  // Sizes first, and with ASSERT: the loop below uses positions in methods to index golden.
  ASSERT_EQ(methods.size(), golden.size());
  // Compared place by place, so the order of the methods counts too: two neighbours that change
  // places fail at both positions. The number printed counts methods from 1 and not lines of the
  // file, which may hold comments.
  for (std::size_t i = 0; i < methods.size(); ++i) {
    EXPECT_EQ(methods[i].name, golden[i].first) << "method " << i + 1;
    EXPECT_EQ(kind_name(methods[i].kind), golden[i].second) << methods[i].name;
  }
}

// Every method has one expected rule, every rule names a method, and where the handlers' own
// table has the method it says the same.
TEST(PermissionTable, EveryMethodHasOneRuleAndTheHandlersAgree) {
  std::set<std::string_view> seen;
  // First the table on its own: a row has to name a real method, and no name may come twice.
  // insert reports false for a name already in the set, so a second MoveFile row would fail with
  // "twice: MoveFile". The wording is checked only for rows with a flag, as the others have no
  // text.
  for (const Expected& e : kExpected) {
    EXPECT_NE(find_method(e.method), nullptr) << e.method;
    EXPECT_TRUE(seen.insert(e.method).second) << "twice: " << e.method;
    if (e.flag) {
      EXPECT_TRUE(e.text.ends_with(" permission required")) << e.method;
    }
  }
  Service s;
  // Then from the side of the service, over its whole method list and not only the methods with a
  // handler. A method without a row is reported and skipped, so one run shows each one that is
  // lacking, and e is not null after that.
  for (const MethodInfo& m : service_methods()) {
    const Expected* e = expected_for(m.name);
    if (!e) {
      ADD_FAILURE() << m.name << " has no expected permission rule";
      continue;
    }
    // A method that tests its flag in its own body need not be in the handlers' table. For such a
    // method nothing is compared here; RegisteredMethodsRefuseAsExpected checks its refusal by
    // calling it.
    if (const MethodPermission* own = method_permission(m.name)) {
      EXPECT_EQ(flag_name(own->rule.flag), flag_name(e->flag)) << m.name;
      EXPECT_EQ(own->rule.message, e->text) << m.name;
    }
  }
  // The opposite direction. The loop above starts from the service's list, so it would not meet an
  // entry in the handlers' table whose name is not a service method; this one does.
  for (const MethodPermission& own : method_permissions()) EXPECT_NE(expected_for(own.method), nullptr) << own.method;
}

// Each method this build registers refuses a token with every right but its own flag, with its
// text; a token with only that flag passes the check; a method without a flag refuses no one.
TEST(PermissionTable, RegisteredMethodsRefuseAsExpected) {
  Service s;
  // Counts the methods really tried, for the check at the end.
  std::size_t registered = 0;
  for (const MethodInfo& m : service_methods()) {
    if (!s.registered(m.name)) continue;
    ++registered;
    // Puts the method's name into the failures below, since most of the checks that follow do not
    // print it.
    SCOPED_TRACE(m.name);
    const Expected* e = expected_for(m.name);
    if (!e) {
      ADD_FAILURE() << m.name << " is registered without an expected rule";
      continue;
    }
    if (!e->flag) {
      // A token with no rights has to get past the permission stage. What comes after is left
      // open: on an empty request the method may succeed or fail with another code, so only
      // PermissionDenied is ruled out.
      EXPECT_NE(s.call(m.name, s.token(TokenPerms{})).code, StatusCode::PermissionDenied);
      continue;
    }
    // With one right taken away, a refusal for lack of permission points to the flag under test,
    // and a method that looked at a different flag would let the call through. In the next line ->
    // binds tighter than .*, so the member cleared is the one that e->flag points to; for MoveFile
    // that is allow_move.
    TokenPerms all_but = TokenPerms::all();
    all_but.*e->flag = false;
    // Taken before the call, with 1 added for the token that s.token() stores on the next line:
    // with 4 tokens now, 5 are expected afterwards. A method that added or removed a token ahead
    // of its permission check would change the number. This matters for methods such as
    // CreateToken, RemoveToken and Logout, which have to refuse before they touch the list.
    const std::size_t tokens_before = s.store->api_tokens().size() + 1;
    const Status denied = s.call(m.name, s.token(all_but));
    EXPECT_EQ(denied.code, StatusCode::PermissionDenied);
    // The code alone does not tell which check refused; the text does, so a refusal worded for
    // another right fails here.
    EXPECT_EQ(denied.message, e->text);
    EXPECT_EQ(s.store->api_tokens().size(), tokens_before);

    // The frame passes a caller with only the flag; a method that tests its flag in its own
    // body is covered by its refusal above.
    if (const MethodPermission* own = method_permission(m.name)) {
      // The counterpart: one right and no others. It shows that the rule asks for nothing beyond
      // its flag, which the token above could not show, as it held the other rights.
      TokenPerms just;
      just.*e->flag = true;
      CallContext call;
      call.method = &m;
      call.metadata.add("authorization", "Bearer " + s.token(just));
      // With the right granted, a call to the handler would go on past the check into the method's
      // work, such as that of ShutdownService or RemoveAllCopyTasks. Entering the frame alone asks
      // only whether the caller is let in.
      EXPECT_TRUE(enter_frame(call, HandlerEnv{[&] { return s.store; }}, own));
    }
  }
  // The loop passes over methods without a handler, so it would also succeed with nothing
  // registered. This bound makes sure that it had something to check; it is a floor and not the
  // exact number, so adding handlers does not touch it.
  EXPECT_GT(registered, 40u);
}

}  // namespace
}  // namespace qv::grpc
