"""The upload queue, the download list, the WebDAV users and switches and the offline-download
methods over the real service with Python's grpcio: 200 files written through the mount of the
remote-behaving account wait in the queue (long upload delay) and are listed, paused, resumed
and cancelled, also by a token held in a folder; a file read through the mount shows its reader
and reading process; WebDAV users added over gRPC log in to /dav with curl at once; a local
folder answers every offline method with its "not supported" text."""
import os
import subprocess
import threading

import grpc
import pytest
from google.protobuf import wrappers_pb2

from conftest import peer_program, wait_until, web_ports
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_files import Client, client  # noqa: F401  (fixture)
from test_mount import driver  # noqa: F401  (the accounts fixture of client)
from test_remote_mount import sim_mount, write_settings  # noqa: F401  (fixture)

DEVICE_TOKEN = "0f0e0d0c-e2e0-4000-8000-0000000000a8"
TEAM = "/RemoteSim/team"
ALL_BITS = 0xFFFFFFFF  # -1 of a signed 32-bit count on the wire


def refusal(call):
    with pytest.raises(grpc.RpcError) as info:
        call()
    return info.value.code(), info.value.details()


def every_permission(pb):
    return pb.TokenPermissions(**{f.name: True for f in pb.TokenPermissions.DESCRIPTOR.fields})


def make_token(admin, pb, **kwargs):
    made = admin.unary("CreateToken", pb.CreateTokenRequest(friendly_name="t", **kwargs), pb.TokenInfo)
    return Client(admin.channel, made.token, pb)


@pytest.fixture
def queued(sim_mount, qv_home, remote_sim, pb):  # noqa: F811
    """The remote-behaving account mounted with 200 written files waiting an hour to upload:
    150 under team/, 50 under other/. Gives (admin client, keys in queue order)."""
    write_settings(qv_home, upload_delay_secs=3600)
    (qv_home / "device_token.txt").write_text(DEVICE_TOKEN)
    (remote_sim.root / "media").mkdir()
    (remote_sim.root / "media" / "big.bin").write_bytes(os.urandom(8 << 20))
    sim_mount.start()
    http_port, _ = web_ports(qv_home)
    channel = grpc.insecure_channel("127.0.0.1:%d" % http_port)
    admin = Client(channel, DEVICE_TOKEN, pb)
    keys = []
    for folder, count in (("team", 150), ("other", 50)):
        (sim_mount.folder / folder).mkdir()
        for i in range(count):
            name = ("abc-%03d.txt" if i % 10 == 0 else ("ABC-%03d.txt" if i % 10 == 1 else "f%03d.txt")) % i
            with open(sim_mount.folder / folder / name, "wb") as f:
                f.write(b"x" * (i + 1))
            keys.append("/RemoteSim/%s/%s" % (folder, name))
    count = lambda: admin.unary("GetUploadFileCount", pb.Empty(), pb.GetDownloadFileCountResult).count  # noqa: E731
    assert wait_until(lambda: count() == 200, timeout=60), count()
    yield admin, keys
    channel.close()


def listing(client, pb, **kwargs):
    return client.unary("GetUploadFileList", pb.GetUploadFileListRequest(**kwargs), pb.GetUploadFileListResult)


def statuses(client, pb):
    return {f.key: f.status for f in listing(client, pb, get_all=True).upload_files}


def test_upload_list_pages_filters_and_controls(queued, pb):
    admin, keys = queued
    cases = [
        ("get_all", dict(get_all=True, filter="nothing matches", status_filter=5), keys, 200),
        ("substring, exact bytes", dict(items_per_page=1000, filter="abc"), [k for k in keys if "abc" in k], 20),
        ("status 0 present", dict(items_per_page=1000, status_filter=0), keys, 200),
        ("status 4 present", dict(items_per_page=1000, status_filter=4), [], 0),
        ("status absent", dict(items_per_page=1000), keys, 200),
        ("operator 0", dict(items_per_page=1000, operator_type_filter=0), keys, 200),
        ("operator 1", dict(items_per_page=1000, operator_type_filter=1), [], 0),
        ("zero per page", dict(items_per_page=0), [], 200),
        ("minus one per page", dict(items_per_page=ALL_BITS), keys, 200),
        ("second page", dict(items_per_page=50, page_number=1), keys[50:100], 200),
        ("past the end", dict(items_per_page=50, page_number=4), [], 200),
    ]
    for name, request, expected, filtered in cases:
        got = listing(admin, pb, **request)
        assert [f.key for f in got.upload_files] == expected, name
        assert [f.dest_path for f in got.upload_files] == expected, name
        assert got.filtered_count == filtered, name
        assert got.total_count == 200, name
    one = listing(admin, pb, items_per_page=1).upload_files[0]
    assert (one.status_text, one.status, one.operator_type, one.size) == ("WaitingforPreprocessing", 0, 0, 1)
    assert listing(admin, pb, items_per_page=1).total_bytes == sum(range(1, 151)) + sum(range(1, 51))

    # Pause, resume and cancel by key and for all.
    other = [k for k in keys if not k.startswith(TEAM + "/")]
    admin.unary("PauseUploadFiles", pb.MultpleUploadFileKeyRequest(keys=other[:2] + ["/no/such"]), pb.Empty)
    s = statuses(admin, pb)
    assert [s[k] for k in other[:3]] == [4, 4, 0]
    admin.unary("ResumeUploadFiles", pb.MultpleUploadFileKeyRequest(keys=other[:2]), pb.Empty)
    assert set(statuses(admin, pb).values()) == {0}
    admin.unary("PauseAllUploadFiles", pb.Empty(), pb.Empty)
    assert set(statuses(admin, pb).values()) == {4}
    admin.unary("ResumeAllUploadFiles", pb.Empty(), pb.Empty)
    assert set(statuses(admin, pb).values()) == {0}
    admin.unary("CancelUploadFiles", pb.MultpleUploadFileKeyRequest(keys=[other[0]]), pb.Empty)
    assert wait_until(lambda: other[0] not in statuses(admin, pb), timeout=30)
    assert len(statuses(admin, pb)) == 199


def test_a_rooted_token_sees_and_steers_only_its_tasks(queued, pb):
    admin, keys = queued
    rooted = make_token(admin, pb, root_dir=TEAM, permissions=every_permission(pb))
    team = [k for k in keys if k.startswith(TEAM + "/")]
    other = [k for k in keys if k not in team]
    got = listing(rooted, pb, items_per_page=1000)
    assert [f.key for f in got.upload_files] == team
    assert [f.dest_path for f in got.upload_files] == [k[len(TEAM):] for k in team]
    assert (got.total_count, got.filtered_count) == (200, 200)
    assert rooted.unary("GetUploadFileCount", pb.Empty(), pb.GetDownloadFileCountResult).count == 200

    # Keys outside its root are passed over like unknown ones; "all" means all of its own.
    rooted.unary("PauseUploadFiles", pb.MultpleUploadFileKeyRequest(keys=other[:5]), pb.Empty)
    rooted.unary("PauseAllUploadFiles", pb.Empty(), pb.Empty)
    s = statuses(admin, pb)
    assert {s[k] for k in team} == {4} and {s[k] for k in other} == {0}
    rooted.unary("CancelUploadFiles", pb.MultpleUploadFileKeyRequest(keys=other[:5]), pb.Empty)
    rooted.unary("CancelAllUploadFiles", pb.Empty(), pb.Empty)
    assert wait_until(lambda: sorted(statuses(admin, pb)) == sorted(other), timeout=60), len(statuses(admin, pb))
    assert list(listing(rooted, pb, items_per_page=1000).upload_files) == []

    admin.unary("CancelAllUploadFiles", pb.Empty(), pb.Empty)
    assert wait_until(lambda: statuses(admin, pb) == {}, timeout=60)


def test_download_list_shows_the_reader_and_the_reading_process(queued, remote_sim, sim_mount, pb):  # noqa: F811
    admin, _ = queued
    remote_sim.stall.write_text("")
    path = sim_mount.folder / "media" / "big.bin"

    reader_ids = []

    def read():
        # A thread of this process reads: the list names the process.
        reader_ids.append(os.getpid())
        try:
            with open(path, "rb") as f:
                f.read(1 << 20)
        except OSError:
            pass  # the service ends under the read when the test is over

    threading.Thread(target=read, daemon=True).start()

    def readers():
        got = admin.unary("GetDownloadFileList", pb.Empty(), pb.GetDownloadFileListResult).download_files
        return [f for f in got if f.file_path == "/RemoteSim/media/big.bin"]

    assert wait_until(lambda: readers() and readers()[0].details, timeout=30), readers()
    reader = readers()[0]
    assert reader.total_size == 8 << 20
    mine = [d for d in reader.details if d.startswith("%d(" % reader_ids[0])]
    assert len(mine) == 1 and mine[0].endswith(")") and "python3" in mine[0], list(reader.details)
    assert reader.status_text

    rooted = make_token(admin, pb, root_dir=TEAM, permissions=every_permission(pb))
    assert list(rooted.unary("GetDownloadFileList", pb.Empty(), pb.GetDownloadFileListResult).download_files) == []
    assert rooted.unary("GetDownloadFileCount", pb.Empty(), pb.GetDownloadFileCountResult).count >= 1
    media = make_token(admin, pb, root_dir="/RemoteSim/media", permissions=every_permission(pb))
    seen = media.unary("GetDownloadFileList", pb.Empty(), pb.GetDownloadFileListResult).download_files
    assert [f.file_path for f in seen] == ["/big.bin"]


def curl_status(port, user, password, method="PROPFIND", path="/dav/", data=None):
    command = [peer_program("curl"), "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method,
               "-u", "%s:%s" % (user, password), "-H", "Depth: 0"]
    if data is not None:
        command += ["--data-binary", data]
    done = subprocess.run(command + ["http://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True,
                          timeout=60)
    return int(done.stdout)


def test_dav_users_and_switches_act_on_the_next_request(client, qv_home, tmp_path, pb):  # noqa: F811
    folder = tmp_path / "Shared"
    folder.mkdir()
    assert client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(folder)),
                        pb.AddMountPointResult).success
    port, _ = web_ports(qv_home)
    password = "a new dav password"
    client.unary("AddDavUser", pb.AddDavUserRequest(user_name="dave", password=password), pb.Empty)
    assert curl_status(port, "dave", password) == 207
    assert curl_status(port, "dave", "wrong") == 401
    got = client.unary("GetDavUser", wrappers_pb2.StringValue(value="dave"), pb.GetDavUserResult)
    assert (got.password, got.enabled, got.root_path) == ("", True, "/")
    text = (qv_home / "webdav_config.json").read_text()
    assert password not in text and "dave" in text
    assert os.stat(qv_home / "webdav_config.json").st_mode & 0o777 == 0o600

    code, details = refusal(lambda: client.unary("ModifyDavUser", pb.ModifyDavUserRequest(user_name="dave", password=""),
                                                 pb.Empty))
    assert (code, details) == (grpc.StatusCode.DATA_LOSS, "Password cannot be empty for regular users")
    assert curl_status(port, "dave", password) == 207
    client.unary("ModifyDavUser", pb.ModifyDavUserRequest(user_name="dave", enabled=False), pb.Empty)
    assert curl_status(port, "dave", password) == 401
    client.unary("ModifyDavUser", pb.ModifyDavUserRequest(user_name="dave", enabled=True), pb.Empty)
    assert curl_status(port, "dave", password) == 207
    client.unary("RemoveDavUser", wrappers_pb2.StringValue(value="dave"), pb.Empty)
    assert curl_status(port, "dave", password) == 401

    rooted = make_token(client, pb, root_dir="/Shared", permissions=every_permission(pb))
    for method, request in (("AddDavUser", pb.AddDavUserRequest(user_name="eve", password="x", root_path="/")),
                            ("SetDavServerConfig", pb.ModifyDavServerConfigRequest(enable_anonymous_access=True))):
        assert refusal(lambda: rooted.unary(method, request, pb.Empty))[0] == grpc.StatusCode.PERMISSION_DENIED
    assert curl_status(port, "eve", "x") == 401

    # The anonymous login and its read-only switch.
    assert curl_status(port, "anonymous", "any") == 401
    client.unary("SetDavServerConfig", pb.ModifyDavServerConfigRequest(enable_anonymous_access=True), pb.Empty)
    assert curl_status(port, "anonymous", "any") == 207
    assert curl_status(port, "anonymous", "any", "PUT", "/dav/Shared/a.txt", "hello") == 403
    client.unary("SetDavServerConfig", pb.ModifyDavServerConfigRequest(anonymous_read_only=False), pb.Empty)
    config = client.unary("GetDavServerConfig", pb.Empty(), pb.GetDavServerConfigResult)
    assert (config.enable_anonymous_access, config.anonymous_read_only, config.dav_path) == (True, False, "/dav")
    assert curl_status(port, "anonymous", "any", "PUT", "/dav/Shared/a.txt", "hello") in (201, 204)
    assert wait_until(lambda: (folder / "a.txt").exists() and (folder / "a.txt").read_bytes() == b"hello")
    client.unary("SetDavServerConfig", pb.ModifyDavServerConfigRequest(enable_anonymous_access=False), pb.Empty)
    assert curl_status(port, "anonymous", "any") == 401


def test_a_local_folder_supports_no_offline_download(client, tmp_path, pb):  # noqa: F811
    folder = tmp_path / "Plain"
    folder.mkdir()
    assert client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(folder)),
                        pb.AddMountPointResult).success
    cases = [
        ("AddOfflineFiles", pb.AddOfflineFileRequest(urls="magnet:?x", to_folder="/Plain"), pb.FileOperationResult,
         "add_offline_files"),
        ("ListOfflineFilesByPath", pb.FileRequest(path="/Plain"), pb.OfflineFileListResult, "get_offline_files"),
        ("ListAllOfflineFiles", pb.OfflineFileListAllRequest(path="/Plain"), pb.OfflineFileListAllResult,
         "get_offline_files"),
        ("GetOfflineQuotaInfo", pb.OfflineQuotaRequest(path="/Plain"), pb.OfflineQuotaInfo, "get_offline_quota"),
        ("ClearOfflineFiles", pb.ClearOfflineFileRequest(path="/Plain"), pb.Empty, "clear_offline_files"),
        ("RemoveOfflineFiles", pb.RemoveOfflineFilesRequest(path="/Plain", info_hashes=["a"]), pb.FileOperationResult,
         "remove_offline_files"),
        ("RestartOfflineTask", pb.RestartOfflineFileRequest(path="/Plain", info_hash="a"), pb.Empty,
         "restart_offline_task"),
    ]
    for method, request, reply, operation in cases:
        code, details = refusal(lambda: client.unary(method, request, reply))
        assert details.startswith(operation + " is not supported for "), (method, details)
    code, details = refusal(lambda: client.unary("GetOfflineQuotaInfo", pb.OfflineQuotaRequest(
        cloud_name="LocalFsAPI", cloud_account_id="no-such-account"), pb.OfflineQuotaInfo))
    assert (code, details) == (grpc.StatusCode.NOT_FOUND, "cloud account no-such-account not found")
