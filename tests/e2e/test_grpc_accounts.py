"""Account settings and mount notices over the real binary with Python's grpcio and the device
token: a local folder's download settings are read, changed and still there after a restart; a
push-message stream hears of a mount point being mounted and unmounted."""
import signal

import grpc
import pytest

from conftest import port_open, wait_until, write_web_config
from test_cloud_accounts import show_info_lines
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_files import Client
from test_grpc_push import open_push
from test_mount import driver, fuse_usable, served  # noqa: F401  (driver: the accounts fixture)

PASSWORD = "e2e grpc accounts password"


class Service:
    """The service started on one data folder, as often as asked, with a client for each run."""

    def __init__(self, start_qv, qv_home, pb):
        self.start_qv, self.home, self.pb = start_qv, qv_home, pb
        self.http_port, _ = write_web_config(qv_home)
        self.proc = self.channel = None

    def start(self):
        if not (self.home / "systemsettings.json").exists():
            show_info_lines(self.start_qv, self.home)
        self.proc = self.start_qv(["Start-Service", "1"])
        while True:
            line = self.proc.read_line(timeout=60)
            assert line is not None, self.proc.lines
            if line.endswith("system initialized!"):
                break
        assert wait_until(lambda: port_open(self.http_port)), self.proc.lines
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % self.http_port)
        # A call with a token brings the token store up, which writes the device token.
        with pytest.raises(grpc.RpcError):
            Client(self.channel, "no-such-token", self.pb).unary("GetMountPoints", self.pb.Empty(),
                                                                 self.pb.GetMountPointsResult)
        assert wait_until(lambda: (self.home / "device_token.txt").exists())
        return Client(self.channel, (self.home / "device_token.txt").read_text().strip(), self.pb)

    def stop(self):
        if self.proc is None:
            return
        self.channel.close()
        self.proc.signal(signal.SIGINT)
        code, _, err = self.proc.finish()
        self.proc = None
        assert code == 0, err


@pytest.fixture
def service(start_qv, qv_home, driver, pb):  # noqa: F811
    driver(qv_home, "login", "user@example.com", PASSWORD)
    s = Service(start_qv, qv_home, pb)
    yield s
    s.stop()


def started_with_folder(service, root):
    """Starts the service and adds a new local folder at root as an account."""
    root.mkdir()
    client = service.start()
    assert client.unary("APIAddLocalFolder", service.pb.AddLocalFolderRequest(local_folder_path=str(root)),
                        service.pb.AddMountPointResult).success
    return client, root


def local_account(client, pb):
    apis = client.unary("GetAllCloudApis", pb.Empty(), pb.GetAllCloudApisResult).cloud_apis
    (api,) = [a for a in apis if a.name == "LocalFsAPI"]
    return api


def test_a_local_folders_settings_are_kept_over_a_restart(service, tmp_path):
    pb = service.pb
    client, root = started_with_folder(service, tmp_path / "Photos")
    api = local_account(client, pb)
    which = pb.GetCloudApiConfigRequest(cloud_name=api.name, user_name=api.user_name)
    before = client.unary("GetCloudAPIConfig", which, pb.CloudApiConfig)
    assert before.HasField("max_upload_threads") and not before.HasField("insecure_tls")

    wanted = pb.CloudApiConfig(
        max_download_threads=5, min_read_length_kb=256, default_read_length_kb=1024, max_buffer_pool_size_mb=96,
        max_queries_per_second=2.5, force_ipv4=True, custom_user_agent="e2e-agent/1", max_upload_threads=3,
        use_http_download=True, use_multithread_downloader_for_copy=True,
        api_proxy=pb.ProxyInfo(proxy_type=7, host="proxy.invalid", port=3128, username="u", password="proxy-pass"))
    client.unary("SetCloudAPIConfig", pb.SetCloudApiConfigRequest(
        cloud_name=api.name, user_name=api.user_name, config=wanted), pb.Empty)
    # A kind of proxy outside the known ones is stored as an HTTP proxy.
    wanted.api_proxy.proxy_type = 2
    wanted.support_direct_link = False
    wanted.support_direct_download_url = before.support_direct_download_url
    if before.HasField("max_buffer_pool_size_mb_limit"):
        wanted.max_buffer_pool_size_mb_limit = before.max_buffer_pool_size_mb_limit
    after = client.unary("GetCloudAPIConfig", which, pb.CloudApiConfig)
    assert after == wanted

    # Refusals leave the settings as they are.
    refusals = [
        (pb.SetCloudApiConfigRequest(cloud_name=api.name, user_name=api.user_name),
         grpc.StatusCode.INVALID_ARGUMENT, "no valid config data"),
        (pb.SetCloudApiConfigRequest(cloud_name=api.name, user_name="/no/such/folder", config=wanted),
         grpc.StatusCode.NOT_FOUND, "api not found"),
        (pb.SetCloudApiConfigRequest(cloud_name=api.name, user_name=api.user_name,
                                     config=pb.CloudApiConfig(support_direct_link=True)),
         grpc.StatusCode.FAILED_PRECONDITION, "this cloud API does not support direct download URLs"),
    ]
    for request, code, text in refusals:
        with pytest.raises(grpc.RpcError) as info:
            client.unary("SetCloudAPIConfig", request, pb.Empty)
        assert (info.value.code(), info.value.details()) == (code, text)
    assert client.unary("GetCloudAPIConfig", which, pb.CloudApiConfig) == wanted

    # The account holds no membership records.
    folder = "/" + root.name
    assert not client.unary("GetCloudMemberships", pb.FileRequest(path=folder), pb.GetCloudMembershipsResult).memberships

    # The saved file keeps the proxy password sealed.
    saved = (service.home / "cloudapidata_local.json").read_text()
    assert "e2e-agent/1" in saved and "proxy-pass" not in saved

    service.stop()
    client = service.start()
    assert local_account(client, pb).user_name == api.user_name
    assert client.unary("GetCloudAPIConfig", which, pb.CloudApiConfig) == wanted


def next_mount_notice(stream):
    for item in stream:
        if item.message_type == 5:
            return item.mount_notice
    raise AssertionError("the stream ended without a mount notice")


def test_mount_changes_reach_the_push_stream(service, tmp_path):
    pb = service.pb
    client, _ = started_with_folder(service, tmp_path / "Docs")
    token = client.metadata[0][1][len("Bearer "):]
    stream = open_push(service.channel, pb, token, timeout=60)
    # The stream's headers come once its subscription is in place.
    stream.initial_metadata()
    mnt = tmp_path / "mnt"
    option = pb.MountOption(mount_point=str(mnt), source_dir="/Docs", name="Docs", auto_mount=False)
    assert client.unary("AddMountPoint", option, pb.AddMountPointResult).success
    (point,) = client.unary("GetMountPoints", pb.Empty(), pb.GetMountPointsResult).mount_points

    notice = next_mount_notice(stream)
    assert (notice.action, notice.mount_point) == (0, str(mnt))
    assert notice.success == point.is_mounted
    assert notice.message == point.fail_reason
    if point.is_mounted:
        assert wait_until(lambda: served(mnt))
    else:
        assert not fuse_usable() or point.fail_reason

    assert client.unary("Unmount", pb.MountPointRequest(mount_point=str(mnt)), pb.AddMountPointResult).success
    notice = next_mount_notice(stream)
    assert (notice.action, notice.mount_point, notice.success) == (1, str(mnt), True)
    stream.cancel()


def root_folders(client, pb):
    """The account folders of the virtual root as a listing shows them (cached, as the mount reads)."""
    replies = client.stream("GetSubFiles", pb.ListSubFileRequest(path="/"), pb.SubFilesReply)
    return sorted(f.name for r in replies for f in r.sub_files)


def add_folder(client, pb, root):
    root.mkdir()
    assert client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(root)),
                        pb.AddMountPointResult).success


def remove_account(client, pb, api, permanent):
    request = pb.RemoveCloudApiRequest(cloud_name=api.name, user_name=api.user_name, permanent_remove=permanent)
    return client.unary("RemoveCloudAPI", request, pb.FileOperationResult)


def local_accounts(client, pb):
    apis = client.unary("GetAllCloudApis", pb.Empty(), pb.GetAllCloudApisResult).cloud_apis
    return {a.path: a for a in apis if a.name == "LocalFsAPI"}


def test_an_account_removed_for_this_run_comes_back_and_a_permanent_removal_holds(service, tmp_path):
    pb = service.pb
    client, _ = started_with_folder(service, tmp_path / "Photos")
    add_folder(client, pb, tmp_path / "Docs")
    assert root_folders(client, pb) == ["Docs", "Photos"]
    photos, docs = local_accounts(client, pb)["/Photos"], local_accounts(client, pb)["/Docs"]

    reply = remove_account(client, pb, photos, permanent=False)
    assert (reply.success, reply.error_message, list(reply.result_file_paths)) == (True, "", [])
    assert sorted(local_accounts(client, pb)) == ["/Docs"]
    assert root_folders(client, pb) == ["Docs"]
    # Adding another account saves the account files: the removed one stays in them.
    add_folder(client, pb, tmp_path / "Music")
    assert str(tmp_path / "Photos") in (service.home / "cloudapidata_local.json").read_text()

    service.stop()
    client = service.start()
    assert sorted(local_accounts(client, pb)) == ["/Docs", "/Music", "/Photos"]
    assert root_folders(client, pb) == ["Docs", "Music", "Photos"]

    assert remove_account(client, pb, docs, permanent=True).success
    assert root_folders(client, pb) == ["Music", "Photos"]
    assert str(tmp_path / "Docs") + '"' not in (service.home / "cloudapidata_local.json").read_text()
    with pytest.raises(grpc.RpcError) as again:
        remove_account(client, pb, docs, permanent=True)
    assert (again.value.code(), again.value.details()) == (
        grpc.StatusCode.NOT_FOUND, "remove api error: LocalFsAPI/%s not found" % docs.user_name)

    service.stop()
    client = service.start()
    assert sorted(local_accounts(client, pb)) == ["/Music", "/Photos"]
