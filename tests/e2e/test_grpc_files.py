"""The file methods over the real binary with Python's grpcio and the device token: a local folder
added as an account, listed, searched and changed through the service, with every change checked
on the folder itself; mount points added, listed and removed."""
import os
import signal
from pathlib import Path

import grpc
import pytest

from conftest import port_open, wait_until, write_web_config
from test_cloud_accounts import show_info_lines
from test_grpc import PREFIX, pb  # noqa: F401  (the generated message classes)
from test_mount import driver, fuse_usable, served  # noqa: F401  (driver: the accounts fixture)

PASSWORD = "e2e grpc files password"


class Client:
    """Unary, server-stream and client-stream calls with the device token."""

    def __init__(self, channel, token, pb):
        self.channel, self.pb = channel, pb
        self.metadata = [("authorization", "Bearer " + token)]

    def unary(self, method, request, reply):
        call = self.channel.unary_unary(PREFIX + method, request_serializer=lambda m: m.SerializeToString(),
                                        response_deserializer=reply.FromString)
        return call(request, metadata=self.metadata, timeout=60)

    def stream(self, method, request, reply):
        call = self.channel.unary_stream(PREFIX + method, request_serializer=lambda m: m.SerializeToString(),
                                         response_deserializer=reply.FromString)
        return list(call(request, metadata=self.metadata, timeout=60))

    def client_stream(self, method, requests, reply):
        call = self.channel.stream_unary(PREFIX + method, request_serializer=lambda m: m.SerializeToString(),
                                         response_deserializer=reply.FromString)
        return call(iter(requests), metadata=self.metadata, timeout=60)

    def sub_files(self, path):
        replies = self.stream("GetSubFiles", self.pb.ListSubFileRequest(path=path, force_refresh=True),
                              self.pb.SubFilesReply)
        return {f.name: f for r in replies for f in r.sub_files}


@pytest.fixture
def client(start_qv, qv_home, driver, pb):
    driver(qv_home, "login", "user@example.com", PASSWORD)
    http_port, _ = write_web_config(qv_home)
    show_info_lines(start_qv, qv_home)
    proc = start_qv(["Start-Service", "1"])
    # Accounts can be saved once start-up has restored the login.
    while True:
        line = proc.read_line(timeout=60)
        assert line is not None, proc.lines
        if line.endswith("system initialized!"):
            break
    assert wait_until(lambda: port_open(http_port)), proc.lines
    channel = grpc.insecure_channel("127.0.0.1:%d" % http_port)
    # A token that matches nothing has no rights; asking with one also brings the token store up.
    stranger = Client(channel, "no-such-token", pb)
    with pytest.raises(grpc.RpcError) as info:
        stranger.unary("GetMountPoints", pb.Empty(), pb.GetMountPointsResult)
    assert info.value.code() in (grpc.StatusCode.PERMISSION_DENIED, grpc.StatusCode.UNAUTHENTICATED)
    assert wait_until(lambda: (qv_home / "device_token.txt").exists())
    token = (qv_home / "device_token.txt").read_text().strip()
    yield Client(channel, token, pb)
    channel.close()
    proc.signal(signal.SIGINT)
    code, _, err = proc.finish()
    assert code == 0, err


def wait_for_bytes(path: Path, data: bytes):
    assert wait_until(lambda: path.exists() and path.read_bytes() == data, timeout=60), path


def test_local_folder_account_through_the_file_methods(client, tmp_path):
    pb = client.pb
    root = tmp_path / "Photos"
    root.mkdir()
    (root / "hello.txt").write_bytes(b"hello world")
    (root / "other.txt").write_bytes(b"x")

    added = client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(root)),
                         pb.AddMountPointResult)
    assert added.success, added.error_message
    apis = client.unary("GetAllCloudApis", pb.Empty(), pb.GetAllCloudApisResult).cloud_apis
    assert "/Photos" in [a.path for a in apis]
    assert "Photos" in client.sub_files("/")

    listed = client.sub_files("/Photos")
    assert set(listed) == {"hello.txt", "other.txt"}
    assert listed["hello.txt"].size == 11
    assert listed["hello.txt"].full_path_name == "/Photos/hello.txt"
    assert "Photos%2Fhello.txt?token=" in listed["hello.txt"].download_url_path.download_url_path

    search = pb.SearchRequest(path="/Photos", search_for="HELLO")
    if client.sub_files("/")["Photos"].can_search:
        found = client.stream("GetSearchResults", search, pb.SubFilesReply)
        assert [f.name for r in found for f in r.sub_files] == ["hello.txt"]
    else:
        # The provider's own refusal reaches the caller as a status, before any reply.
        with pytest.raises(grpc.RpcError) as info:
            client.stream("GetSearchResults", search, pb.SubFilesReply)
        assert info.value.code() == grpc.StatusCode.UNIMPLEMENTED

    made = client.unary("CreateFolder", pb.CreateFolderRequest(parent_path="/Photos", folder_name="sub"),
                        pb.CreateFolderResult)
    assert made.result.success and made.folder_created.is_directory
    assert made.folder_created.full_path_name == "/Photos/sub"
    assert (root / "sub").is_dir()

    # WriteToFile in two parts, then CloseFile uploads into the folder.
    first = os.urandom(70000)
    fh = client.unary("CreateFile", pb.CreateFileRequest(parent_path="/Photos/sub", file_name="a.bin"),
                      pb.CreateFileResult).file_handle
    for start, part in ((0, first[:40000]), (40000, first[40000:])):
        wrote = client.unary("WriteToFile", pb.WriteFileRequest(file_handle=fh, start_pos=start, length=len(part),
                                                                buffer=part), pb.WriteFileResult)
        assert wrote.bytes_written == len(part)
    with pytest.raises(grpc.RpcError) as info:
        client.unary("WriteToFile", pb.WriteFileRequest(file_handle=fh, start_pos=0, length=10, buffer=b"abc"),
                     pb.WriteFileResult)
    assert info.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    closed = client.unary("CloseFile", pb.CloseFileRequest(file_handle=fh), pb.FileOperationResult)
    assert closed.success
    wait_for_bytes(root / "sub" / "a.bin", first)

    # WriteToFileStream: the message with close_file ends the stream's work.
    second = os.urandom(50000)
    fh2 = client.unary("CreateFile", pb.CreateFileRequest(parent_path="/Photos/sub", file_name="b.bin"),
                       pb.CreateFileResult).file_handle
    parts = [pb.WriteFileRequest(file_handle=fh2, start_pos=0, length=30000, buffer=second[:30000]),
             pb.WriteFileRequest(file_handle=fh2, start_pos=30000, length=20000, buffer=second[30000:],
                                 close_file=True)]
    streamed = client.client_stream("WriteToFileStream", parts, pb.WriteFileResult)
    assert streamed.bytes_written == len(second)
    wait_for_bytes(root / "sub" / "b.bin", second)
    found_b = client.unary("FindFileByPath", pb.FindFileByPathRequest(parent_path="/Photos/sub", path="b.bin"),
                           pb.QuorvalentFile)
    assert found_b.size == len(second)

    renamed = client.unary("RenameFile", pb.RenameFileRequest(the_file_path="/Photos/sub/a.bin", new_name="c.bin"),
                           pb.FileOperationResult)
    assert renamed.success and list(renamed.result_file_paths) == ["/Photos/sub/c.bin"]
    wait_for_bytes(root / "sub" / "c.bin", first)
    assert not (root / "sub" / "a.bin").exists()

    copied = client.unary("CopyFile", pb.CopyFileRequest(the_file_paths=["/Photos/sub/c.bin"], dest_path="/Photos"),
                          pb.FileOperationResult)
    assert copied.success
    wait_for_bytes(root / "c.bin", first)
    assert (root / "sub" / "c.bin").read_bytes() == first

    moved = client.unary("MoveFile", pb.MoveFileRequest(the_file_paths=["/Photos/sub/b.bin"], dest_path="/Photos"),
                         pb.FileOperationResult)
    assert moved.success
    wait_for_bytes(root / "b.bin", second)
    assert wait_until(lambda: not (root / "sub" / "b.bin").exists())

    deleted = client.unary("DeleteFile", pb.FileRequest(path="/Photos/c.bin"), pb.FileOperationResult)
    assert deleted.success
    assert wait_until(lambda: not (root / "c.bin").exists())
    # The search folder stays after the search and is listed as a child of the searched folder.
    assert set(client.sub_files("/Photos")) == {"hello.txt", "other.txt", "sub", "b.bin", "[Search]HELLO"}

    refusals = [
        ("DeleteFile", pb.FileRequest(path="/Photos"), grpc.StatusCode.PERMISSION_DENIED,
         "Cannot delete files in root directory"),
        ("CopyFile", pb.CopyFileRequest(the_file_paths=["/Photos/b.bin"], dest_path="/"),
         grpc.StatusCode.PERMISSION_DENIED, "Cannot copy files to root directory"),
        ("CreateFolder", pb.CreateFolderRequest(parent_path="/Photos", folder_name="../escape"),
         grpc.StatusCode.INVALID_ARGUMENT, None),
    ]
    for method, request, code, text in refusals:
        with pytest.raises(grpc.RpcError) as info:
            client.unary(method, request, pb.FileOperationResult)
        assert info.value.code() == code, method
        if text:
            assert info.value.details() == text, method
    assert not (tmp_path / "escape").exists()

    local = client.stream("LocalGetSubFiles", pb.LocalGetSubFilesRequest(parent_folder=str(root), folder_only=True),
                          pb.StringList)
    assert [v for r in local for v in r.values] == [str(root / "sub")]


def test_mount_points_are_added_listed_and_removed(client, tmp_path):
    pb = client.pb
    root = tmp_path / "Docs"
    root.mkdir()
    (root / "readme.txt").write_bytes(b"mounted bytes")
    assert client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(root)),
                        pb.AddMountPointResult).success
    mnt = tmp_path / "mnt"
    option = pb.MountOption(mount_point=str(mnt), source_dir="/Docs", name="Docs", auto_mount=False)
    assert client.unary("AddMountPoint", option, pb.AddMountPointResult).success
    with pytest.raises(grpc.RpcError) as info:
        client.unary("AddMountPoint", option, pb.AddMountPointResult)
    assert info.value.code() == grpc.StatusCode.ALREADY_EXISTS

    points = client.unary("GetMountPoints", pb.Empty(), pb.GetMountPointsResult).mount_points
    assert [p.mount_point for p in points] == [str(mnt)]
    point = points[0]
    if point.is_mounted:
        assert wait_until(lambda: served(mnt))
        assert (mnt / "readme.txt").read_bytes() == b"mounted bytes"
        with pytest.raises(grpc.RpcError) as info:
            client.unary("RemoveMountPoint", pb.MountPointRequest(mount_point=str(mnt)), pb.AddMountPointResult)
        assert info.value.code() == grpc.StatusCode.PERMISSION_DENIED
        assert client.unary("Unmount", pb.MountPointRequest(mount_point=str(mnt)), pb.AddMountPointResult).success
        assert wait_until(lambda: not served(mnt))
    else:
        # A mount that cannot be made is still added, with its reason.
        assert not fuse_usable() or point.fail_reason
        assert point.fail_reason
    assert client.unary("RemoveMountPoint", pb.MountPointRequest(mount_point=str(mnt)),
                        pb.AddMountPointResult).success
    assert not client.unary("GetMountPoints", pb.Empty(), pb.GetMountPointsResult).mount_points
    with pytest.raises(grpc.RpcError) as info:
        client.unary("RemoveMountPoint", pb.MountPointRequest(mount_point=str(mnt)), pb.AddMountPointResult)
    assert info.value.code() == grpc.StatusCode.NOT_FOUND
    assert info.value.details() == "is_mounted %s failed, mountpoint not found" % mnt
