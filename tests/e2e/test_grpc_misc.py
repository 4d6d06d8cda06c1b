"""Batch renames, detail properties, prefetch hints and the request log over the real binary with
Python's grpcio, on a local-folder account; every change is checked on the folder itself and a
prefetched file is read back through the streaming route."""
import datetime
import os
import urllib.request

import grpc
import pytest
from google.protobuf import wrappers_pb2

from conftest import wait_until, web_ports
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_files import Client, client  # noqa: F401  (client: the started service)
from test_mount import driver  # noqa: F401  (the accounts fixture the client needs)


def add_folder(client, path):
    added = client.unary("APIAddLocalFolder", client.pb.AddLocalFolderRequest(local_folder_path=str(path)),
                         client.pb.AddMountPointResult)
    assert added.success, added.error_message


def api_client(client, **perms):
    """A client with an API token of the given rights at the virtual root."""
    pb = client.pb
    info = client.unary("CreateToken", pb.CreateTokenRequest(root_dir="/", friendly_name="misc e2e",
                                                             permissions=pb.TokenPermissions(**perms)),
                        pb.TokenInfo)
    return Client(client.channel, info.token, pb), info.token


def refused(call, *args):
    with pytest.raises(grpc.RpcError) as info:
        call(*args)
    return info.value.code(), info.value.details()


def test_rename_files_and_detail_properties(client, tmp_path):
    pb = client.pb
    root = tmp_path / "Misc"
    root.mkdir()
    (root / "one.txt").write_bytes(b"first file")
    (root / "two.txt").write_bytes(b"second file")
    add_folder(client, root)
    assert {"one.txt", "two.txt"} <= set(client.sub_files("/Misc"))

    request = pb.RenameFilesRequest(rename_files=[
        pb.RenameFileRequest(the_file_path="/Misc/one.txt", new_name="uno.txt"),
        pb.RenameFileRequest(the_file_path="/Misc/two.txt", new_name="dos.txt")])
    assert client.unary("RenameFiles", request, pb.FileOperationResult).success
    assert wait_until(lambda: (root / "uno.txt").exists() and (root / "dos.txt").exists())
    assert not (root / "one.txt").exists() and not (root / "two.txt").exists()
    assert (root / "uno.txt").read_bytes() == b"first file"
    listed = set(client.sub_files("/Misc"))
    assert {"uno.txt", "dos.txt"} <= listed and not {"one.txt", "two.txt"} & listed

    # One missing item: the other is still renamed, the call ends with the missing one's status.
    request = pb.RenameFilesRequest(rename_files=[
        pb.RenameFileRequest(the_file_path="/Misc/gone.txt", new_name="x.txt"),
        pb.RenameFileRequest(the_file_path="/Misc/dos.txt", new_name="deux.txt")])
    code, _ = refused(client.unary, "RenameFiles", request, pb.FileOperationResult)
    assert code == grpc.StatusCode.NOT_FOUND
    assert wait_until(lambda: (root / "deux.txt").exists())
    code, _ = refused(client.unary, "RenameFiles", pb.RenameFilesRequest(rename_files=[
        pb.RenameFileRequest(the_file_path="/Misc/uno.txt", new_name="../escape.txt")]), pb.FileOperationResult)
    assert code == grpc.StatusCode.INVALID_ARGUMENT
    assert not (tmp_path / "escape.txt").exists()

    # The local-folder provider keeps no detail properties: its refusal reaches the caller.
    for method, reply in (("GetOriginalPath", wrappers_pb2.StringValue),
                          ("GetFileDetailProperties", pb.FileDetailProperties)):
        code, text = refused(client.unary, method, pb.FileRequest(path="/Misc/uno.txt"), reply)
        assert code == grpc.StatusCode.UNIMPLEMENTED, method
        assert text.startswith("get file detail properties is not supported"), text
        code, _ = refused(client.unary, method, pb.FileRequest(path="/Misc/none.txt"), reply)
        assert code == grpc.StatusCode.NOT_FOUND, method
    # Without the right, nothing is asked.
    lister, _ = api_client(client, allow_list=True)
    code, text = refused(lister.unary, "GetFileDetailProperties", pb.FileRequest(path="/Misc/uno.txt"),
                         pb.FileDetailProperties)
    assert (code, text) == (grpc.StatusCode.PERMISSION_DENIED, "view properties permission required")


def test_prefetch_then_read_and_the_request_log(client, qv_home, tmp_path):
    pb = client.pb
    root = tmp_path / "Media"
    root.mkdir()
    data = os.urandom(3 * 1024 * 1024 + 17)
    (root / "clip.bin").write_bytes(data)
    add_folder(client, root)
    reader, secret = api_client(client, allow_list=True, allow_read=True, allow_view_runtime_info=True,
                                allow_delete=True)

    ranges = [pb.ByteRange(start=0, length=2 * 1024 * 1024), pb.ByteRange(start=len(data), length=10),
              pb.ByteRange(start=5, length=0)]
    hint = reader.unary("PrefetchFileRanges", pb.PrefetchFileRangesRequest(path="/Media/clip.bin", ranges=ranges,
                                                                          priority=1, ttl_seconds=60),
                        pb.PrefetchFileRangesResult)
    assert (hint.accepted_ranges, hint.skipped_ranges) == (1, 2)
    assert hint.hint_id != 0
    active = reader.unary("GetActivePrefetchHints", pb.Empty(), pb.GetActivePrefetchHintsResult)
    mine = [h for h in active.hints if h.hint_id == hint.hint_id]
    assert [(h.path, h.bytes, h.ranges) for h in mine] == [("/Media/clip.bin", 2 * 1024 * 1024, 1)]
    assert 0 < mine[0].remaining_secs <= 60
    assert active.total_skipped_ranges >= 2

    # The file reads back whole through the streaming path of its record.
    record = reader.unary("FindFileByPath", pb.FindFileByPathRequest(path="/Media/clip.bin"), pb.QuorvalentFile)
    http_port, _ = web_ports(qv_home)
    url = "http://127.0.0.1:%d%s" % (http_port, record.download_url_path.download_url_path.replace(
        "{SCHEME}", "http").replace("{HOST}", "127.0.0.1:%d" % http_port).replace("{PREVIEW}", "false"))
    with urllib.request.urlopen(url, timeout=60) as response:
        assert response.read() == data

    reader.unary("CancelFilePrefetch", pb.CancelFilePrefetchRequest(path="/Media/clip.bin"), pb.Empty)
    active = reader.unary("GetActivePrefetchHints", pb.Empty(), pb.GetActivePrefetchHintsResult)
    assert not [h for h in active.hints if h.path == "/Media/clip.bin"]
    assert reader.unary("CloseFileReader", pb.FileRequest(path="/Media/clip.bin"), pb.Empty) is not None
    code, text = refused(reader.unary, "PrefetchFileRanges", pb.PrefetchFileRangesRequest(path="/Media"),
                         pb.PrefetchFileRangesResult)
    assert (code, text) == (grpc.StatusCode.INVALID_ARGUMENT, "ranges is required")

    # The token logs its gRPC calls: a listing that succeeds and a delete that fails.
    reader.sub_files("/Media")
    code, _ = refused(reader.unary, "DeleteFile", pb.FileRequest(path="/Media/none.bin"), pb.FileOperationResult)
    assert code == grpc.StatusCode.NOT_FOUND
    log = qv_home / "log" / ("api_token-%s.log" % datetime.date.today().isoformat())

    def logged():
        return log.read_text(errors="replace") if log.exists() else ""

    assert wait_until(lambda: 'url="grpc://DeleteFile"' in logged(), timeout=30), logged()
    lines = logged().splitlines()
    listing = [line for line in lines if "module=grpc method=GetSubFiles" in line]
    assert listing and "status=200" in listing[-1], lines
    assert 'url="grpc://GetSubFiles"' in listing[-1] and "client=" in listing[-1]
    delete = [line for line in lines if "method=DeleteFile" in line]
    assert "status=404" in delete[-1], lines
    assert secret not in logged()
