/*
 * Holds the permission table of the gRPC methods and the steps that handlers share around their
 * own work. enter_frame finds the caller's token, checks the method's rule and yields the
 * HandlerContext that the path, handle, record and logging functions work from. Records are filled
 * by a RecordBuilder first and then cut down to what a token with a root directory may see.
 * Refusals are returned as Status values, while log_call turns them into HTTP-style codes for the
 * request log.
 */
#include "grpc/handler_frame.h"

#include <array>

#include <fmt/format.h>

#include "api/api.h"
#include "api/download_task_info.h"
#include "grpc/caller.h"
#include "quorvalent.pb.h"
#include "store/core_registries.h"

namespace qv::grpc {

namespace {

using P = TokenPerms;
// A short name for the QV_CORE rows; enter_frame compares this setting when a token was not found.
constexpr UnknownToken kNoRights = UnknownToken::NoRights;

// A row that leaves the handling of unknown tokens at MethodPermission's own default. The right is
// a pointer to a member of TokenPerms, so a misspelt flag does not compile, whereas a misspelt
// method name does.
#define QV_RULE(method, flag, text) MethodPermission{method, PermissionRule{&P::flag, text}}
// A row for which an unknown token is not turned away as unauthenticated. The call goes on to the
// permission check with the data of an unauthorized token, so a refusal carries this row's text.
#define QV_CORE(method, flag, text) MethodPermission{method, PermissionRule{&P::flag, text}, kNoRights}

// Refusal texts used by several rows, handed to check_permission along with the flag. Rows that
// spell theirs out differ in wording, some only in the case of "DAV", so folding them into a
// constant would change the text.
constexpr const char* kModCloud = "modify cloud apis permission required";
constexpr const char* kGetCloud = "get cloud apis permission required";
constexpr const char* kGetSettings = "get system settings permission required";
constexpr const char* kModSettings = "modify system settings permission required";
constexpr const char* kRuntime = "view runtime info permission required";
constexpr const char* kGetTransfers = "get transfer tasks permission required";
constexpr const char* kModTransfers = "modify transfer tasks permission required";
constexpr const char* kModBackups = "modify backups permission required";
constexpr const char* kList = "list permission required";
constexpr const char* kListLocal = "list local permission required";
constexpr const char* kRead = "read permission required";
constexpr const char* kWrite = "write permission required";
constexpr const char* kDelete = "delete permission required";
constexpr const char* kDeletePermanently = "delete permanently permission required";
constexpr const char* kRename = "rename permission required";
constexpr const char* kViewProperties = "view properties permission required";
constexpr const char* kListOffline = "list offline downloads permission required";
constexpr const char* kModOffline = "modify offline downloads permission required";
constexpr const char* kModMounts = "modify mounts permission required";
constexpr const char* kTokens = "token management permission required";

// One row for each method with a rule. Names are matched exactly, and both "ApiLogin" and
// "APILogin" spellings occur, so a new row must copy the name its handler is registered under. A
// method left out has no rule: method_permission gives null for it, and enter_frame skips its
// checks on null. The array's length follows from the rows.
const auto kTable = std::to_array<MethodPermission>({
    // Account adds.
    QV_RULE("ApiLogin123panOAuth", allow_modify_cloud_apis, kModCloud),
    QV_RULE("ApiLoginXunleiOAuth", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILogin115OpenOAuth", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILoginBaiduPanOAuth", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILoginOneDriveOAuth", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILoginAliyundriveOAuth", allow_modify_cloud_apis, kModCloud),
    QV_RULE("ApiLoginXunleiOpenOAuth", allow_modify_cloud_apis, kModCloud),
    QV_RULE("ApiLoginGoogleDriveOAuth", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILoginGuangYaPanOAuth", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILogin189QRCode", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILogin115OpenQRCode", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILoginAliyunDriveQRCode", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILoginGuangYaPanQRCode", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILoginAliyundriveRefreshtoken", allow_modify_cloud_apis, kModCloud),
    QV_RULE("ApiLoginGoogleDriveRefreshToken", allow_modify_cloud_apis, kModCloud),
    QV_RULE("CreateOAuthState", allow_modify_cloud_apis, kModCloud),
    QV_RULE("SetCloudAPIConfig", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APIAddLocalFolder", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILoginQuorvalent", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILoginFtp", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILoginSftp", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILoginSmb", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILoginWebDav", allow_modify_cloud_apis, kModCloud),
    QV_RULE("APILoginS3", allow_modify_cloud_apis, kModCloud),
    QV_RULE("RemoveCloudAPI", allow_modify_cloud_apis, kModCloud),
    QV_RULE("DiscoverSmbServers", allow_modify_cloud_apis, kModCloud),
    QV_RULE("DiscoverSmbShares", allow_modify_cloud_apis, kModCloud),
    QV_RULE("GetAllCloudApis", allow_get_cloud_apis, kGetCloud),
    QV_RULE("GetCloudAPIConfig", allow_get_cloud_apis, kGetCloud),
    QV_RULE("GetCloudMemberships", allow_get_cloud_apis, kGetCloud),
    // Settings.
    QV_RULE("GetSystemSettings", allow_get_system_settings, kGetSettings),
    QV_RULE("GetVacuumProgress", allow_get_system_settings, kGetSettings),
    QV_RULE("GetDirCacheDbSize", allow_get_system_settings, kGetSettings),
    QV_RULE("GetEffectiveDirCacheTimeSecs", allow_get_system_settings, kGetSettings),
    QV_RULE("GetWebhookConfigTemplate", allow_get_system_settings, kGetSettings),
    QV_RULE("GetWebhookConfigs", allow_get_system_settings, kGetSettings),
    QV_RULE("GetWebServerConfig", allow_get_system_settings, "system settings view permission required"),
    QV_RULE("SetSystemSettings", allow_modify_system_settings, kModSettings),
    QV_RULE("SetFolderDiskCache", allow_modify_system_settings, kModSettings),
    QV_RULE("RemoveFolderDiskCache", allow_modify_system_settings, kModSettings),
    QV_RULE("PurgeFileBufferDiskCache", allow_modify_system_settings, kModSettings),
    QV_RULE("SetDiskCacheEvictionStrategy", allow_modify_system_settings, kModSettings),
    QV_RULE("ForceExpireDirCache", allow_modify_system_settings, kModSettings),
    QV_RULE("SetDirCacheTimeSecs", allow_modify_system_settings, kModSettings),
    QV_RULE("AddWebhookConfig", allow_modify_system_settings, kModSettings),
    QV_RULE("ChangeWebhookConfig", allow_modify_system_settings, kModSettings),
    QV_RULE("RemoveWebhookConfig", allow_modify_system_settings, kModSettings),
    QV_RULE("StartCloudEventListener", allow_modify_system_settings, kModSettings),
    QV_RULE("StopCloudEventListener", allow_modify_system_settings, kModSettings),
    QV_RULE("SyncFileChangesFromCloud", allow_modify_system_settings, kModSettings),
    QV_RULE("SetWebServerConfig", allow_modify_system_settings, "system settings modify permission required"),
    QV_RULE("GenerateSelfSignedCert", allow_modify_system_settings, "system settings modify permission required"),
    // Runtime information and tables.
    QV_RULE("GetRuntimeInfo", allow_view_runtime_info, kRuntime),
    QV_RULE("GetRunningInfo", allow_view_runtime_info, kRuntime),
    QV_RULE("ListLogFiles", allow_view_runtime_info, kRuntime),
    QV_RULE("GetDirCacheTable", allow_view_runtime_info, kRuntime),
    QV_RULE("GetOpenFileTable", allow_view_runtime_info, kRuntime),
    QV_RULE("GetTempFileTable", allow_view_runtime_info, kRuntime),
    QV_RULE("GetOpenFileHandles", allow_view_runtime_info, kRuntime),
    QV_RULE("GetReferencedEntryPaths", allow_view_runtime_info, kRuntime),
    QV_RULE("ListDiskCacheFolders", allow_view_runtime_info, kRuntime),
    QV_RULE("GetFileBufferDiskCacheStats", allow_view_runtime_info, kRuntime),
    QV_RULE("WalkThroughFolderTest", allow_view_runtime_info, kRuntime),
    QV_RULE("GetDavServerConfig", allow_get_dav_config, "get dav config permission required"),
    QV_RULE("SetDavServerConfig", allow_modify_dav_config, "modify dav config permission required"),
    QV_RULE("GetDavUser", allow_get_dav_config, "get dav config permission required"),
    QV_RULE("AddDavUser", allow_modify_dav_config, "modify DAV config permission required"),
    QV_RULE("ModifyDavUser", allow_modify_dav_config, "modify DAV config permission required"),
    QV_RULE("RemoveDavUser", allow_modify_dav_config, "modify DAV config permission required"),
    // Transfers.
    QV_RULE("GetUploadFileList", allow_get_transfer_tasks, kGetTransfers),
    QV_RULE("GetUploadFileCount", allow_get_transfer_tasks, kGetTransfers),
    QV_RULE("GetDownloadFileList", allow_get_transfer_tasks, kGetTransfers),
    QV_RULE("GetDownloadFileCount", allow_get_transfer_tasks, kGetTransfers),
    QV_RULE("GetAllTasksCount", allow_get_transfer_tasks, kGetTransfers),
    QV_RULE("GetCopyTasks", allow_get_transfer_tasks, kGetTransfers),
    QV_RULE("GetMergeTasks", allow_get_transfer_tasks, kGetTransfers),
    QV_RULE("PushTaskChange", allow_get_transfer_tasks, kGetTransfers),
    QV_RULE("PauseUploadFiles", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("ResumeUploadFiles", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("CancelUploadFiles", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("PauseAllUploadFiles", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("ResumeAllUploadFiles", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("CancelAllUploadFiles", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("RemoveCopyTasks", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("RemoveAllCopyTasks", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("RemoveCompletedCopyTasks", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("RestartCopyTask", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("PauseCopyTask", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("PauseCopyTasks", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("CancelCopyTask", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("ResumeCopyTasks", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("PauseAllCopyTasks", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("ResumeAllCopyTasks", allow_modify_transfer_tasks, kModTransfers),
    QV_RULE("CancelMergeTask", allow_modify_transfer_tasks, kModTransfers),
    // Backups.
    QV_RULE("BackupGetAll", allow_get_backups, "get backups permission required"),
    QV_RULE("BackupGetStatus", allow_get_backups, "get backups permission required"),
    QV_RULE("BackupAdd", allow_modify_backups, kModBackups),
    QV_RULE("BackupUpdate", allow_modify_backups, kModBackups),
    QV_RULE("BackupRemove", allow_modify_backups, kModBackups),
    QV_RULE("BackupAddDestination", allow_modify_backups, kModBackups),
    QV_RULE("BackupRemoveDestination", allow_modify_backups, kModBackups),
    QV_RULE("BackupRestartWalkingThrough", allow_modify_backups, kModBackups),
    QV_RULE("BackupUpdateStrategies", allow_modify_backups, kModBackups),
    QV_RULE("BackupSetEnabled", allow_modify_backups, kModBackups),
    QV_RULE("BackupSetFileSystemWatchEnabled", allow_modify_backups, kModBackups),
    QV_RULE("NotifyPhotoLibraryChanges", allow_modify_backups, kModBackups),
    QV_RULE("StartRemoteUpload", allow_create_file, "create file permission required"),
    // Files, folders and local disks: a caller whose token resolves to nothing has no rights.
    QV_CORE("GetSubFiles", allow_list, kList),
    QV_CORE("GetSearchResults", allow_search, "search permission required"),
    QV_CORE("FindFileByPath", allow_list, kList),
    QV_CORE("GetOriginalPath", allow_list, kList),
    QV_CORE("GetFileDetailProperties", allow_view_properties, kViewProperties),
    QV_CORE("GetMetaData", allow_view_properties, kViewProperties),
    QV_CORE("GetSpaceInfo", allow_get_space_info, "get space info permission required"),
    QV_CORE("CloseFileReader", allow_read, kRead),
    QV_CORE("LocalGetSubFiles", allow_list_local, kListLocal),
    // Creating a local folder changes the disk: it needs the right to create folders.
    QV_CORE("LocalCreateFolder", allow_create_folder, "create folder permission required"),
    QV_CORE("GetAvailableDriveLetters", allow_list_local, kListLocal),
    QV_CORE("HasDriveLetters", allow_list_local, kListLocal),
    QV_CORE("CreateFile", allow_create_file, "create file permission required"),
    QV_CORE("CreateFolder", allow_create_folder, "create folder permission required"),
    QV_CORE("WriteToFile", allow_write, kWrite),
    QV_CORE("WriteToFileStream", allow_write, kWrite),
    QV_CORE("CloseFile", allow_write, kWrite),
    QV_CORE("DeleteFile", allow_delete, kDelete),
    QV_CORE("DeleteFilePermanently", allow_delete_permanently, kDeletePermanently),
    QV_CORE("DeleteFiles", allow_delete, kDelete),
    QV_CORE("DeleteFilesPermanently", allow_delete_permanently, kDeletePermanently),
    QV_CORE("RenameFile", allow_rename, kRename),
    QV_CORE("RenameFiles", allow_rename, kRename),
    QV_CORE("CopyFile", allow_copy, "copy permission required"),
    QV_CORE("MoveFile", allow_move, "move permission required"),
    QV_CORE("CreateEncryptedFolder", allow_create_encrypt, "create encrypt permission required"),
    QV_CORE("UnlockEncryptedFile", allow_unlock_encrypted, "unlock encrypted permission required"),
    QV_CORE("LockEncryptedFile", allow_lock_encrypted, "lock encrypted permission required"),
    QV_CORE("GetDownloadUrlPath", allow_read, kRead),
    QV_CORE("AddSharedLink", allow_shared_links, "shared links permission required"),
    QV_CORE("AddOfflineFiles", allow_add_offline_download, "add offline download permission required"),
    QV_CORE("ClearOfflineFiles", allow_modify_offline_downloads, kModOffline),
    QV_CORE("RemoveOfflineFiles", allow_modify_offline_downloads, "modify offline download permission required"),
    QV_CORE("RestartOfflineTask", allow_modify_offline_downloads, kModOffline),
    QV_CORE("GetOfflineQuotaInfo", allow_list_offline_downloads, kListOffline),
    QV_CORE("ListAllOfflineFiles", allow_list_offline_downloads, kListOffline),
    QV_CORE("ListOfflineFilesByPath", allow_list_offline_downloads, kListOffline),
    QV_CORE("GetMountPoints", allow_get_mounts, "get mounts permission required"),
    QV_CORE("AddMountPoint", allow_modify_mounts, kModMounts),
    QV_CORE("RemoveMountPoint", allow_modify_mounts, kModMounts),
    QV_CORE("Mount", allow_modify_mounts, kModMounts),
    QV_CORE("Unmount", allow_modify_mounts, kModMounts),
    QV_CORE("UpdateMountPoint", allow_modify_mounts, kModMounts),
    QV_CORE("PrefetchFileRanges", allow_read, kRead),
    QV_CORE("CancelFilePrefetch", allow_read, kRead),
    QV_CORE("GetActivePrefetchHints", allow_view_runtime_info, kRuntime),
    QV_CORE("CreateToken", allow_token_management, kTokens),
    QV_CORE("ModifyToken", allow_token_management, kTokens),
    QV_CORE("RemoveToken", allow_token_management, kTokens),
    QV_CORE("ListTokens", allow_token_management, kTokens),
});

#undef QV_RULE
#undef QV_CORE

}  // namespace

// A view of the static table, so it stays valid while the program runs.
std::span<const MethodPermission> method_permissions() { return kTable; }

// Walks the rows in order and stops at the first match, so a second row for the same name would
// have no effect. The pointer leads into the static table and needs no owner.
const MethodPermission* method_permission(std::string_view method) {
  for (const MethodPermission& m : kTable)
    if (m.method == method) return &m;
  // Null means "no rule", not "refused": enter_frame lets such a call through without a permission
  // check.
  return nullptr;
}

// Asks the callback anew on each use and falls back to TOKEN_STORE() when none is set. enter_frame
// keeps the result in the context, so one call works with one store from start to end.
std::shared_ptr<TokenStore> HandlerEnv::token_store() const { return store ? store() : TOKEN_STORE(); }

// For operations that alter the item itself. The client's path is mapped into the token's root
// first, and the result is then compared with the root, so different spellings that map to the
// root are refused alike.
std::expected<std::string, Status> HandlerContext::changeable_path_in_root(std::string_view client_path) const {
  std::string path = path_in_root(client_path);
  // A token without a root skips this test; for a rooted one, items below the root pass and the
  // root itself does not.
  if (token_is_rooted(caller) && is_token_root(caller, path))
    return std::unexpected(Status(StatusCode::PermissionDenied, std::string(kTokenRootUnchangeable)));
  return path;
}

// Describes this process as the requester and marks it with a key made from the caller's token,
// which ties a handle opened with it to that token.
Requester HandlerContext::requester() const {
  Requester out = own_process_caller("GRPC Client");
  // own_handle compares against a key made by the same function from the same token; if one side
  // changes, callers lose access to handles they opened.
  out.handle_owner = handle_owner_key(token);
  return out;
}

// Turns a handle number from a client into the open handle, after checking that it exists, that it
// was opened under the same token and that its entry lies within the token's root.
std::expected<OpenFileHandle, Status> HandlerContext::own_handle(const VirtualFs& fs, std::uint64_t fh) const {
  Result<OpenFileHandle> open = find_entry_by_fh(fs, fh);
  // Another caller's handle is answered as not found, so the reply does not reveal that the number
  // is in use.
  if (open && open->requester.handle_owner != handle_owner_key(token))
    open = fail(ErrorKind::NotFound, fmt::format("find_entry_by_fh {} not found in fh_table", fh));
  // Covers both the failed lookup and the replaced result above.
  if (!open) return std::unexpected(app_error_to_status(open.error()));
  // Checked for the caller's own handles too, against the path the entry has at the time of this
  // call. This refusal is PermissionDenied, since ownership has been settled by now.
  if (!path_within_token_root(caller, entry_full_path(*open->entry)))
    return std::unexpected(Status(StatusCode::PermissionDenied, fmt::format("file handle {} is outside the token root", fh)));
  return *open;
}

// Gathers what record building needs to know about the caller, for handlers that have a
// HandlerContext.
RecordContext record_context(const HandlerContext& ctx) {
  std::optional<std::string> token;
  // ctx.token is an empty string when the call carried no bearer token. The optional keeps that
  // case apart, so that no RecordToken is made from an empty token.
  if (bearer_token_from_metadata(ctx.call.metadata)) token = ctx.token;
  return record_context_for(*ctx.store, token, ctx.caller);
}

// The same without a HandlerContext, for code that holds the store, token and caller on their own.
RecordContext record_context_for(const TokenStore& store, const std::optional<std::string>& token,
                                 const TokenData& caller) {
  // Both members stay unset unless their condition holds: the token when there is none, the rule
  // lookup when no disk cache rules exist at this moment. A lookup that is set reads the database
  // each time it is called, so it sees later changes to the rules.
  RecordContext records;
  if (token)
    records.token = RecordToken{store.read_credential(*token), store.is_full_access_token(*token), caller.root_dir};
  // The rules as they stand when the records are made: a listing built over its stream asks
  // for none when no folder has any.
  if (FILE_PROPERTIES_DB().any_disk_cache_rules())
    records.disk_cache_rules = [](std::string_view path) { return FILE_PROPERTIES_DB().effective_disk_cache_rules(path); };
  return records;
}

// Shorthand for handlers. The RecordContext is passed in, not built here, so that one can serve a
// whole listing.
quorvalent::QuorvalentFile caller_record(const HandlerContext& ctx, const RecordContext& records,
                                         const EntryHandle& entry) {
  return record_for_caller(ctx.caller, records, entry);
}

quorvalent::QuorvalentFile record_for_caller(const TokenData& caller, const RecordContext& records,
                                             const EntryHandle& entry) {
  quorvalent::QuorvalentFile record;
  // Built for this one record. Code that makes many records can keep a single builder and call
  // fill_record_for_caller directly.
  RecordBuilder builder(records);
  fill_record_for_caller(record, caller, builder, entry);
  return record;
}

// Writes the full record first and then narrows it for the caller. The order matters, because the
// later steps edit or copy fields that the earlier ones have written.
void fill_record_for_caller(quorvalent::QuorvalentFile& record, const TokenData& caller, RecordBuilder& records,
                            const EntryHandle& entry) {
  records.fill(record, entry);
  // Has to come before the id is set below, which copies the path and would otherwise copy it with
  // the root still in it.
  strip_token_root(record, caller.root_dir);
  // The rest concerns rooted tokens only; other callers keep the ids and rule paths as the builder
  // wrote them.
  if (token_is_rooted(caller)) {
    // An entry may have no provider, so the handle is tested before is_local() is called on it.
    if (const CloudStorageApiHandle api = entry_api(*entry); api && api->is_local()) {
      // mutable_cloud_api() creates the submessage if the builder left it out, so the record of a
      // local item has one after this line.
      withhold_host_paths(*record.mutable_cloud_api(), *api);
      // A local-disk item's id is its host path: the caller gets its own path instead.
      record.set_id(record.full_path_name());
    }
    // Tested first because the mutable accessor would add an empty rules message to a record that
    // had none. This applies to entries of all providers, not just local ones.
    if (record.has_file_buffer_disk_cache_rules()) {
      auto& rules = *record.mutable_file_buffer_disk_cache_rules();
      // When the rule's folder has no path in the caller's view, the path is sent empty while the
      // rest of the rule stays.
      rules.set_path(path_seen_by_caller(caller, rules.path()).value_or(""));
    }
  }
}

// Tests for a local provider itself, so it can also be used on provider items that are not part of
// a file record; items of other providers are left as they are.
void withhold_host_paths(quorvalent::CloudApi& item, const CloudStorageApi& api) {
  if (!api.is_local()) return;
  // Cleared string fields read as empty, so the client sees a provider without these names and not
  // an error.
  item.clear_user_name();
  item.clear_nick_name();
}

namespace {

// Used for the request log alone, which records HTTP-style codes; the status sent to the client
// does not pass through here.
int http_status_of(const Status& status) {
  switch (status.code) {
    case StatusCode::InvalidArgument:
    // Shares 400 with bad arguments, so a message over the size limit is logged as a fault of the
    // request.
    case StatusCode::OutOfRange:
      return 400;
    case StatusCode::Unauthenticated:
      return 401;
    case StatusCode::PermissionDenied:
      return 403;
    case StatusCode::NotFound:
      return 404;
    case StatusCode::AlreadyExists:
    // Logged as a conflict together with AlreadyExists, so the log code alone does not tell the
    // two apart; the message does.
    case StatusCode::Aborted:
      return 409;
    case StatusCode::FailedPrecondition:
      return 412;
    case StatusCode::ResourceExhausted:
      return 429;
    case StatusCode::Unimplemented:
      return 501;
    case StatusCode::Unavailable:
      return 503;
    case StatusCode::DeadlineExceeded:
      return 504;
    // Takes the codes not listed, Internal among them, so a new status code is logged as 500 until
    // it gets a case.
    default:
      return 500;
  }
}

}  // namespace

// A null failure stands for success and is logged as 200 without a message. Otherwise the mapped
// code and the failure's message are logged, so a PermissionDenied becomes 403 with its text. The
// pointer is only read during this call.
void log_call(const HandlerContext& ctx, std::string_view method, const Status* failure) {
  if (!failure) {
    log_grpc_request(*ctx.store, ctx.call.metadata, ctx.call.peer, method, 200);
    return;
  }
  log_grpc_request(*ctx.store, ctx.call.metadata, ctx.call.peer, method, http_status_of(*failure), failure->message);
}

// Runs ahead of a handler's own work. It resolves the token, then applies the method's rule, and
// yields either the context or the status to refuse with. Without a token, GetSubFiles is not
// stopped as unauthenticated, because its row says NoRights; it goes to check_permission with the
// unauthorized data, allow_list and "list permission required".
std::expected<HandlerContext, Status> enter_frame(CallContext& call, const HandlerEnv& env,
                                                  const MethodPermission* permission) {
  // The caller starts out as the unauthorized token, so a missing or unknown token can never leave
  // the context with another caller's rights.
  HandlerContext ctx{call, env.token_store(), {}, unauthorized_token_data()};
  const std::optional<std::string> token = bearer_token_from_metadata(call.metadata);
  std::optional<TokenData> found;
  if (token) {
    // Kept even if the store does not know it, since handle ownership and record building use the
    // token text as well as its data.
    ctx.token = *token;
    found = ctx.store->find_token_data(*token);
  }
  // Moving the data out does not empty the optional, so `found` still tells the check below
  // whether the token was known.
  if (found) ctx.caller = std::move(*found);
  // No rule to apply: the call proceeds even with a missing or unknown token, and the handler gets
  // the unauthorized data as its caller.
  if (!permission) return ctx;
  // Comes before the permission check so that an unknown token gets Unauthenticated here, not a
  // message about a missing right. A missing token is treated the same way as an unknown one.
  if (!found && permission->unknown == UnknownToken::Unauthenticated)
    return std::unexpected(Status(StatusCode::Unauthenticated, "Invalid auth token"));
  // Reached by known tokens and by unknown ones on NoRights rows; both are judged by the flag in
  // ctx.caller, so no separate case is needed.
  if (std::optional<Status> denied = check_permission(ctx.caller, permission->rule.flag, permission->rule.message))
    return std::unexpected(std::move(*denied));
  return ctx;
}

}  // namespace qv::grpc
