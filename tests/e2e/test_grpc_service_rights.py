"""The rights of the settings, runtime, cache and service methods over the real binary: one
table of methods and their flags, each refused without its flag (with its text) and let through
with only that flag; and a token rooted in a folder that sees and changes only that folder."""
import grpc
from google.protobuf import wrappers_pb2

from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_files import Client, client  # noqa: F401  (client: the started service)
from test_mount import driver  # noqa: F401  (the accounts fixture the client needs)

GET = "get system settings permission required"
MOD = "modify system settings permission required"
RUNTIME = "view runtime info permission required"
CONTROL = "service control permission required"


def matrix(pb):
    """(method, request, reply, flag, refusal); flag None: no flag is needed."""
    empty, here = pb.Empty(), pb.FileRequest(path="/Photos")
    return [
        ("GetSystemSettings", empty, pb.SystemSettings, "allow_get_system_settings", GET),
        ("SetSystemSettings", pb.SystemSettings(), pb.Empty, "allow_modify_system_settings", MOD),
        ("GetWebServerConfig", empty, pb.GetWebServerConfigResult, "allow_get_system_settings",
         "system settings view permission required"),
        ("SetWebServerConfig", pb.SetWebServerConfigRequest(cert_content="x"), pb.Empty, "allow_modify_system_settings",
         "system settings modify permission required"),
        ("GenerateSelfSignedCert", pb.GenerateSelfSignedCertRequest(), pb.Empty, "allow_modify_system_settings",
         "system settings modify permission required"),
        ("GetRuntimeInfo", empty, pb.GetRuntimeInfoResult, "allow_view_runtime_info", RUNTIME),
        ("GetRunningInfo", empty, pb.GetRunningInfoResult, "allow_view_runtime_info", RUNTIME),
        ("ListLogFiles", empty, pb.ListLogFilesResult, "allow_view_runtime_info", RUNTIME),
        ("GetOpenFileHandles", empty, pb.GetOpenFileHandlesResult, "allow_view_runtime_info", RUNTIME),
        ("GetOpenFileTable", pb.GetOpenFileTableRequest(), pb.GetOpenFileTableResult, "allow_view_runtime_info",
         RUNTIME),
        ("GetTempFileTable", empty, pb.GetTempFileTableResult, "allow_view_runtime_info", RUNTIME),
        ("GetDirCacheTable", empty, pb.GetDirCacheTableResult, "allow_view_runtime_info", RUNTIME),
        ("GetReferencedEntryPaths", here, pb.StringList, "allow_view_runtime_info", RUNTIME),
        ("ListDiskCacheFolders", empty, pb.ListDiskCacheFoldersResult, "allow_view_runtime_info", RUNTIME),
        ("GetFileBufferDiskCacheStats", empty, pb.GetFileBufferDiskCacheStatsResult, "allow_view_runtime_info",
         RUNTIME),
        ("SetFolderDiskCache", pb.SetFolderDiskCacheRequest(path="/Photos"), pb.Empty, "allow_modify_system_settings",
         MOD),
        ("RemoveFolderDiskCache", here, pb.Empty, "allow_modify_system_settings", MOD),
        ("PurgeFileBufferDiskCache", empty, pb.Empty, "allow_modify_system_settings", MOD),
        ("SetDiskCacheEvictionStrategy", pb.SetDiskCacheEvictionStrategyRequest(), pb.Empty,
         "allow_modify_system_settings", MOD),
        ("GetVacuumProgress", empty, pb.GetVacuumProgressResult, "allow_get_system_settings", GET),
        ("GetDirCacheDbSize", empty, pb.GetDirCacheDbSizeResult, "allow_get_system_settings", GET),
        ("ForceExpireDirCache", here, pb.Empty, "allow_modify_system_settings", MOD),
        ("SetDirCacheTimeSecs", pb.SetDirCacheTimeRequest(path="/Photos"), pb.Empty, "allow_modify_system_settings",
         MOD),
        ("GetEffectiveDirCacheTimeSecs", pb.GetEffectiveDirCacheTimeRequest(path="/Photos"), pb.CreateFileResult,
         "allow_get_system_settings", GET),
        ("VacuumDirCache", empty, pb.Empty, "allow_modify_system_settings", MOD),
        ("StartCloudEventListener", here, pb.Empty, "allow_modify_system_settings", MOD),
        ("StopCloudEventListener", here, pb.Empty, "allow_modify_system_settings", MOD),
        ("SyncFileChangesFromCloud", here, pb.SyncFileChangesFromCloudResult, "allow_modify_system_settings", MOD),
        ("WalkThroughFolderTest", here, pb.SyncFileChangesFromCloudResult, "allow_view_runtime_info", RUNTIME),
        ("GetMachineId", empty, wrappers_pb2.StringValue, None, None),
        ("GetServiceCapabilities", empty, pb.GetServiceCapabilitiesResult, None, None),
        # With the flag these would end the service: only their refusal is tried.
        ("RestartService", empty, pb.Empty, "allow_service_control", CONTROL),
        ("ShutdownService", empty, pb.Empty, "allow_service_control", CONTROL),
    ]


def make_token(client, root="/", **perms):
    pb = client.pb
    info = client.unary("CreateToken", pb.CreateTokenRequest(root_dir=root, friendly_name="rights e2e",
                                                             permissions=pb.TokenPermissions(**perms)), pb.TokenInfo)
    return Client(client.channel, info.token, pb)


def outcome(caller, method, request, reply):
    try:
        caller.unary(method, request, reply)
        return grpc.StatusCode.OK, ""
    except grpc.RpcError as e:
        return e.code(), e.details()


def test_each_method_needs_its_flag(client, tmp_path):
    pb = client.pb
    (tmp_path / "Photos").mkdir()
    added = client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(tmp_path / "Photos")),
                         pb.AddMountPointResult)
    assert added.success, added.error_message
    flags = [f.name for f in pb.TokenPermissions.DESCRIPTOR.fields if f.type == f.TYPE_BOOL]
    for method, request, reply, flag, refusal in matrix(pb):
        if flag is None:
            code, text = outcome(make_token(client), method, request, reply)
            assert code == grpc.StatusCode.OK, (method, code, text)
            continue
        all_but = make_token(client, **{f: f != flag for f in flags})
        assert outcome(all_but, method, request, reply) == (grpc.StatusCode.PERMISSION_DENIED, refusal), method
        if method in ("RestartService", "ShutdownService"):
            continue
        code, text = outcome(make_token(client, **{flag: True}), method, request, reply)
        assert code != grpc.StatusCode.PERMISSION_DENIED, (method, text)
    # The refused restart and shutdown left the service running.
    assert client.unary("GetServiceCapabilities", pb.Empty(), pb.GetServiceCapabilitiesResult).restart_available


def test_a_rooted_token_sees_only_its_folder(client, tmp_path):
    pb = client.pb
    for name in ("Photos", "Other"):
        (tmp_path / name / "inner").mkdir(parents=True)
        (tmp_path / name / "inner" / "f.txt").write_text(name)
        added = client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(tmp_path / name)),
                             pb.AddMountPointResult)
        assert added.success, added.error_message
    perms = {"allow_view_runtime_info": True, "allow_modify_system_settings": True, "allow_get_system_settings": True}
    rooted = make_token(client, root="/Photos", **perms)

    # Rules and lifetimes named by the rooted caller land in its folder.
    rooted.unary("SetFolderDiskCache", pb.SetFolderDiskCacheRequest(path="/inner", enabled=True), pb.Empty)
    client.unary("SetFolderDiskCache", pb.SetFolderDiskCacheRequest(path="/Other/inner", enabled=True), pb.Empty)
    admin_rules = {f.path for f in client.unary("ListDiskCacheFolders", pb.Empty(),
                                                pb.ListDiskCacheFoldersResult).folders}
    assert {"/Photos/inner", "/Other/inner"} <= admin_rules
    assert [f.path for f in rooted.unary("ListDiskCacheFolders", pb.Empty(), pb.ListDiskCacheFoldersResult).folders] \
        == ["/inner"]
    rooted.unary("SetDirCacheTimeSecs", pb.SetDirCacheTimeRequest(path="/", dir_cach_time_to_live_secs=123), pb.Empty)
    effective = client.unary("GetEffectiveDirCacheTimeSecs", pb.GetEffectiveDirCacheTimeRequest(path="/Photos/x"),
                             pb.CreateFileResult)
    assert effective.file_handle == 123
    other = client.unary("GetEffectiveDirCacheTimeSecs", pb.GetEffectiveDirCacheTimeRequest(path="/Other/x"),
                         pb.CreateFileResult)
    assert other.file_handle != 123

    # The walk and the tables show the root's content only, as the rooted caller names it.
    walked = rooted.unary("WalkThroughFolderTest", pb.FileRequest(path="/"), pb.SyncFileChangesFromCloudResult)
    assert (walked.file_count, walked.folder_count) == (1, 1)
    client.sub_files("/Other/inner")
    client.sub_files("/Photos/inner")
    for method, reply, paths in (("GetDirCacheTable", pb.GetDirCacheTableResult, lambda r: list(r.entries)),
                                 ("GetOpenFileHandles", pb.GetOpenFileHandlesResult,
                                  lambda r: [h.path for h in r.handles]),
                                 ("GetTempFileTable", pb.GetTempFileTableResult, lambda r: list(r.paths))):
        seen = paths(rooted.unary(method, pb.Empty(), reply))
        assert not [p for p in seen if p.startswith("/Other") or p.startswith("/Photos")], (method, seen)
