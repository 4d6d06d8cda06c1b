"""Download addresses over the real binary: GetDownloadUrlPath for a file of a local-folder
account, fetched from the service's own web server with urllib, whole and by range, with the
device token and with an API token confined to the account's folder, and the addresses that
listing records carry; and the encrypted-folder methods, which refuse a name that is taken, a
folder that is not encrypted and a lock of a plain folder with a clear error."""
import os
import re
import urllib.error
import urllib.request

import grpc
import pytest

from conftest import web_ports
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_files import client  # noqa: F401  (the device-token client fixture)
from test_mount import driver  # noqa: F401  (the accounts fixture the client needs)


def fetch(http_port, url_path, range_header=None):
    """Fills the placeholders as a client does (a file record's address also leaves the preview
    switch open) and fetches the address from the web server."""
    url = url_path.replace("{SCHEME}", "http").replace("{HOST}", "127.0.0.1:%d" % http_port).replace(
        "{PREVIEW}", "false")
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (http_port, url))
    if range_header:
        request.add_header("Range", range_header)
    with urllib.request.urlopen(request, timeout=60) as answer:
        return answer.status, answer.read()


def test_download_url_path_is_served_byte_exact(client, qv_home, tmp_path):  # noqa: F811
    pb = client.pb
    http_port, _ = web_ports(qv_home)
    root = tmp_path / "Media"
    (root / "films").mkdir(parents=True)
    data = os.urandom(300_000)
    (root / "films" / "a b.bin").write_bytes(data)
    assert client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(root)),
                        pb.AddMountPointResult).success

    info = client.unary("GetDownloadUrlPath", pb.GetDownloadUrlPathRequest(path="/Media/films/a b.bin"),
                        pb.DownloadUrlPathInfo)
    assert info.download_url_path.startswith("/static/{SCHEME}/{HOST}/false/Media%2Ffilms%2Fa%20b.bin?token=")
    assert not info.HasField("direct_url")
    assert fetch(http_port, info.download_url_path) == (200, data)
    assert fetch(http_port, info.download_url_path, "bytes=1000-70999") == (206, data[1000:71000])
    assert fetch(http_port, info.download_url_path, "bytes=-5") == (206, data[-5:])

    lazy = client.unary("GetDownloadUrlPath",
                        pb.GetDownloadUrlPathRequest(path="Media/films/a b.bin", lazy_read=True, preview=True),
                        pb.DownloadUrlPathInfo)
    assert "/true/" in lazy.download_url_path and "&lazy_read=true" in lazy.download_url_path
    assert fetch(http_port, lazy.download_url_path, "bytes=299990-") == (206, data[299990:])

    with pytest.raises(grpc.RpcError) as refused:
        client.unary("GetDownloadUrlPath", pb.GetDownloadUrlPathRequest(path="/Media/films"), pb.DownloadUrlPathInfo)
    assert refused.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert refused.value.details() == "Cannot download directory"

    # An API token rooted at the account's folder gets an address in its own terms, which the
    # web server serves under the same root.
    made = client.unary("CreateToken", pb.CreateTokenRequest(root_dir="/Media", permissions=pb.TokenPermissions(
        allow_read=True, allow_list=True)), pb.TokenInfo)
    reader = type(client)(client.channel, made.token, pb)
    mine = reader.unary("GetDownloadUrlPath", pb.GetDownloadUrlPathRequest(path="films/a b.bin"),
                        pb.DownloadUrlPathInfo)
    # The address carries the token's read-only credential, never the token.
    assert re.match(r"/static/\{SCHEME\}/\{HOST\}/false/films%2Fa%20b\.bin\?token=ro_[0-9a-f]{64}(&|$)",
                    mine.download_url_path), mine.download_url_path
    assert made.token not in mine.download_url_path
    assert fetch(http_port, mine.download_url_path, "bytes=0-9") == (206, data[:10])
    # The addresses in listing records are served too, for the device token and for the rooted
    # API token alike.
    for caller, folder in ((client, "/Media/films"), (reader, "films")):
        record = caller.sub_files(folder)["a b.bin"]
        token = dict(caller.metadata)["authorization"][len("Bearer "):]
        assert re.search(r"\?token=ro_[0-9a-f]{64}$", record.download_url_path.download_url_path)
        assert token not in record.download_url_path.download_url_path
        assert fetch(http_port, record.download_url_path.download_url_path) == (200, data)
    # The same address without its token is refused.
    with pytest.raises(urllib.error.HTTPError) as unauthorised:
        fetch(http_port, mine.download_url_path.split("?")[0])
    assert unauthorised.value.code == 401


def test_encrypted_folder_methods_refuse_clearly(client, tmp_path):  # noqa: F811
    pb = client.pb
    root = tmp_path / "Vaults"
    (root / "plain").mkdir(parents=True)
    assert client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(root)),
                        pb.AddMountPointResult).success
    calls = [
        ("CreateEncryptedFolder", pb.CreateEncryptedFolderRequest(parent_path="/Vaults", folder_name="plain",
                                                                  password="pw"), pb.CreateFolderResult,
         grpc.StatusCode.ALREADY_EXISTS, "plain already exists"),
        ("UnlockEncryptedFile", pb.UnlockEncryptedFileRequest(path="/Vaults/plain", password="pw"),
         pb.FileOperationResult, grpc.StatusCode.DATA_LOSS, "invalid file name"),
        ("LockEncryptedFile", pb.FileRequest(path="/Vaults/plain"), pb.FileOperationResult,
         grpc.StatusCode.PERMISSION_DENIED, "lock_encrypted_file /Vaults/plain error: not encrypted"),
    ]
    for method, request, reply, code, text in calls:
        with pytest.raises(grpc.RpcError) as info:
            client.unary(method, request, reply)
        assert (info.value.code(), info.value.details()) == (code, text), method
    assert sorted(p.name for p in root.iterdir()) == ["plain"]
