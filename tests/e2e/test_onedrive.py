"""A OneDrive account on the Graph mock (tests/mock_servers/onedrive_mock.py) over the real
binary: added with APILoginOneDriveOAuth through grpcio (a rejected token adds nothing), listed
by GetAllCloudApis under the drive owner's e-mail and kept over a restart, mounted and used with
ordinary tools; a SIGKILL while the second chunk of an upload is on its way, then a restart,
goes on from what the mock confirmed."""
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import grpc
import pytest

from conftest import fuse_usable, log_text, missing_prerequisite, served, wait_until
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_accounts import Service, service  # noqa: F401  (service: the started-service fixture)
from test_mount import driver  # noqa: F401  (the accounts fixture)
from test_protocol_logins import accounts, mount, start, unmount_left

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "mock_servers"))
from onedrive_mock import OneDriveMock  # noqa: E402

UPLOAD_WAIT = 120
CHUNK = 16_384_000
BIG = 40_000_000


@pytest.fixture(autouse=True)
def needs_fuse():
    if not fuse_usable():
        missing_prerequisite("needs root and /dev/fuse")


@pytest.fixture
def drive(tmp_path, qv_env):
    with OneDriveMock(tmp_path / "drive") as mock:
        # The service's addresses of Graph and of the token redirect service.
        qv_env["ONEDRIVE_API_SERVER_URL"] = mock.url("/v1.0")
        qv_env["ONEDRIVE_REDIRECT_SERVER_URL"] = mock.url("")
        yield mock


def login(client, pb, refresh, access, expires_in=3600):  # noqa: F811
    request = pb.LoginOneDriveOAuthRequest(refresh_token=refresh, access_token=access, expires_in=expires_in)
    return client.unary("APILoginOneDriveOAuth", request, pb.AddMountPointResult)


def onedrive_folder(client, pb, email):  # noqa: F811
    (folder,) = [p for p, a in accounts(client, pb).items() if a.name == "OneDrive"]
    assert accounts(client, pb)[folder].user_name == email
    return folder


def stored(drive, name, size):
    item = drive.child("root", name)
    return item is not None and item["size"] == size


def content_ranges(drive, since=0):
    return [r.headers.get("Content-Range") for r in drive.seen("PUT", r"/upload/\d+")[since:]]


def test_a_onedrive_account_added_listed_read_written_and_kept_over_a_restart(service, drive, tmp_path):  # noqa: F811
    pb = service.pb
    many = drive.add_folder("root", "many")
    names = ["f%03d.txt" % i for i in range(450)]
    for name in names:
        drive.add_file(many, name, name.encode())
    photo = os.urandom(3 << 20)
    drive.add_file("root", "photo.jpg", photo)
    access, refresh = drive.issue_tokens()

    client = start(service)
    with pytest.raises(grpc.RpcError) as refused:
        login(client, pb, refresh, "not-a-token")
    assert "InvalidAuthenticationToken" in refused.value.details()
    assert not [a for a in accounts(client, pb).values() if a.name == "OneDrive"]
    assert login(client, pb, refresh, access).success
    folder = onedrive_folder(client, pb, drive.email)
    mnt = tmp_path / "mnt"
    try:
        mount(client, pb, folder, mnt)
        # 450 children in three pages of Graph's order.
        assert sorted(os.listdir(mnt / "many")) == names
        pages = drive.seen("GET", r"/v1\.0/me/drive/items/%s/children" % many)
        assert [r.arg("$skiptoken") for r in pages] == [None, "200", "400"]
        assert (mnt / "many" / "f123.txt").read_bytes() == b"f123.txt"

        # A read through the content redirect to the mock's data address.
        assert (mnt / "photo.jpg").read_bytes() == photo
        content = drive.seen("GET", r"/v1\.0/me//drive/items/[^/]+/content")
        assert content and all(r.status == 302 for r in content)
        assert drive.seen("GET", r"/data/.*")

        written = {"zero.bin": b"", "one.bin": b"\x01", "big.bin": os.urandom(BIG)}
        for name, data in written.items():
            (tmp_path / name).write_bytes(data)
            subprocess.run(["cp", str(tmp_path / name), str(mnt / name)], check=True)
        for name, data in written.items():
            assert wait_until(lambda: stored(drive, name, len(data)), timeout=UPLOAD_WAIT, step=0.2), name
            assert drive.content_of(drive.child("root", name)["id"]) == data, name
        # The uploads may run side by side: each file's ranges, in its own order.
        ranges = content_ranges(drive)
        assert [r for r in ranges if r.endswith("/40000000")] == [
            "bytes 0-16383999/40000000", "bytes 16384000-32767999/40000000", "bytes 32768000-39999999/40000000"]
        assert [r for r in ranges if not r.endswith("/40000000")] == ["bytes 0-0/1"]
        assert drive.seen("PUT", r"/v1\.0/me/drive/items/root:/zero\.bin:/content")

        refreshes = len(drive.refresh_calls)
        service.stop()
        client = start(service)
        assert onedrive_folder(client, pb, drive.email) == folder
        assert wait_until(lambda: served(mnt), timeout=30)
        assert sorted(os.listdir(mnt)) == ["big.bin", "many", "one.bin", "photo.jpg", "zero.bin"]
        # The restarted account holds no access token: its first request refreshed.
        assert len(drive.refresh_calls) == refreshes + 1
        logged = log_text(service.home)
        for secret in (access, refresh, refresh.replace("/", "%2F").replace("+", "%2B")):
            assert secret not in logged, secret
    finally:
        service.stop()
        unmount_left(mnt)


def test_an_upload_killed_in_its_second_chunk_goes_on_after_a_restart(service, drive, tmp_path):  # noqa: F811
    pb = service.pb
    access, refresh = drive.issue_tokens()
    client = start(service)
    assert login(client, pb, refresh, access).success
    folder = onedrive_folder(client, pb, drive.email)
    mnt = tmp_path / "mnt"
    data = os.urandom(BIG)
    (tmp_path / "big.bin").write_bytes(data)
    # The second chunk is held until the service is gone, then refused: the mock confirmed one.
    drive.fault(r"/upload/\d+", method="PUT", skip=1, times=1, hold=True, status=503)
    try:
        mount(client, pb, folder, mnt)
        subprocess.run(["cp", str(tmp_path / "big.bin"), str(mnt / "big.bin")], check=True)
        assert drive.wait_held(1, timeout=UPLOAD_WAIT)
        service.proc.popen.send_signal(signal.SIGKILL)
        service.proc.popen.wait()
        service.proc = None
        drive.release()
        unmount_left(mnt)
        assert list(drive.session_received().values()) == [CHUNK]

        before = len(drive.seen("PUT", r"/upload/\d+"))
        client = start(service)
        assert wait_until(lambda: stored(drive, "big.bin", BIG), timeout=UPLOAD_WAIT, step=0.2)
        assert drive.content_of(drive.child("root", "big.bin")["id"]) == data
        assert content_ranges(drive, before) == ["bytes 16384000-32767999/40000000",
                                                 "bytes 32768000-39999999/40000000"]
        assert len(drive.seen("POST", r".*:/createUploadSession")) == 1
    finally:
        service.stop()
        unmount_left(mnt)
