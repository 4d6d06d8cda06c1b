"""Google Drive accounts over the real binary and Python's grpcio against the loopback Drive mock:
added with the user's own OAuth client (a refused client or token adds nothing), listed under the
mock's e-mail address and kept over a restart; through the mount, shared drives first, trashed
items hidden, shortcuts shown as their targets; a 40 MiB file written in three 16 MiB-bounded
chunks, and an upload killed in its second chunk that goes on from what Drive confirmed."""
import os
import signal
import sys
from pathlib import Path

import pytest

from conftest import fuse_usable, log_text, missing_prerequisite, served, wait_until
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_accounts import Service, service  # noqa: F401  (service: the started-service fixture)
from test_mount import driver  # noqa: F401  (the accounts fixture)
from test_protocol_logins import accounts, mount, start, unmount_left

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "mock_servers"))
from gdrive_mock import FOLDER, SHORTCUT, GoogleDriveMock  # noqa: E402

UPLOAD_WAIT = 120
SIZE_40_MIB = 41_943_040


@pytest.fixture
def drive(tmp_path, qv_env):
    with GoogleDriveMock(tmp_path / "drive") as mock:
        base = mock.url("").rstrip("/")
        for name in ("GOOGLE_DRIVE_API_SERVER_URL", "GOOGLE_OAUTH_TOKEN_SERVER_URL",
                     "GOOGLE_DRIVE_REDIRECT_SERVER_URL"):
            qv_env[name] = base
        yield mock


def login(client, pb, drive, secret=None, refresh=None):
    if refresh is None:
        _, refresh, _ = drive.issue_tokens()
    request = pb.LoginGoogleDriveRefreshTokenRequest(client_id=drive.client_id,
                                                     client_secret=secret or drive.client_secret,
                                                     refresh_token=refresh)
    return client.unary("ApiLoginGoogleDriveRefreshToken", request, pb.AddMountPointResult)


def drive_accounts(client, pb):
    return {p: a for p, a in accounts(client, pb).items() if a.name == "GoogleDrive"}


def test_a_refused_login_adds_nothing_and_an_account_is_kept_over_a_restart(service, drive):  # noqa: F811
    pb = service.pb
    client = start(service)
    refused = login(client, pb, drive, secret="not the secret")
    assert not refused.success and refused.error_message
    unknown = login(client, pb, drive, refresh="1//never-issued")
    assert not unknown.success
    assert drive_accounts(client, pb) == {}

    _, refresh, _ = drive.issue_tokens()
    assert login(client, pb, drive, refresh=refresh).success
    (folder,) = drive_accounts(client, pb)
    assert drive_accounts(client, pb)[folder].user_name == drive.email
    service.stop()
    client = start(service)
    assert [a.user_name for a in drive_accounts(client, pb).values()] == [drive.email]
    # The saved login keeps the user's own client: the first listing renews at the token endpoint.
    before = len(drive.seen("POST", r"/token"))
    drive.add_item("after-restart.txt", content=b"x")
    assert "after-restart.txt" in client.sub_files(folder)
    assert len(drive.seen("POST", r"/token")) == before + 1
    assert not drive.seen("GET", r"/access_token_google_drive/.*")
    logged = log_text(service.home)
    for secret in (refresh, drive.client_secret):
        assert secret not in logged


@pytest.fixture
def mounter(service, drive, tmp_path):  # noqa: F811
    """mount() logs in and mounts the account at tmp_path/mnt: (client, mount point)."""
    if not fuse_usable():
        missing_prerequisite("needs root and /dev/fuse")
    mnt = tmp_path / "mnt"

    def mount_account():
        pb = service.pb
        client = start(service)
        assert login(client, pb, drive).success
        (folder,) = drive_accounts(client, pb)
        mount(client, pb, folder, mnt)
        return client, mnt

    try:
        yield mount_account
    finally:
        service.stop()
        unmount_left(mnt)


@pytest.fixture
def mounted(mounter):
    return mounter()


def test_listing_shows_shared_drives_first_hides_trash_and_follows_shortcuts(service, drive, mounter):  # noqa: F811
    drive.add_drive("Team")
    docs = drive.add_item("Docs", mime=FOLDER)
    drive.add_item("inside.txt", parent=docs, content=b"inside")
    target = drive.add_item("target.bin", parent=docs, content=b"the target")
    drive.add_item("a.txt", content=b"hello", thumbnailLink="https://lh3.example/t=s220")
    drive.add_item("gone.txt", content=b"x", trashed=True)
    drive.add_item("Docs link", mime=SHORTCUT, shortcutDetails={"targetId": docs, "targetMimeType": FOLDER})
    drive.add_item("bin link", mime=SHORTCUT, shortcutDetails={"targetId": target,
                                                               "targetMimeType": "application/octet-stream"})
    client, mnt = mounter()
    # One rate-limited reply is waited out (a second) and asked again.
    limited = drive.rate_limit(1, pattern=r"/drive/v3/drives")
    names = os.listdir(mnt)
    assert limited.used == 1 and drive.seen("GET", r"/drive/v3/drives")[-1].status == 200
    assert names[0] == "Team"
    assert sorted(names) == sorted(["Team", "Docs", "a.txt", "Docs link", "bin link"])
    assert (mnt / "a.txt").read_bytes() == b"hello"
    assert os.listdir(mnt / "Docs link") == os.listdir(mnt / "Docs")
    assert (mnt / "Docs link" / "inside.txt").read_bytes() == b"inside"
    media = [r for r in drive.seen("GET", r"/drive/v3/files/[^/]+") if r.arg("alt") == "media"]
    assert media and all(r.headers.get("Authorization", "").startswith("Bearer ") for r in media)


def upload_ranges(drive):
    return [r.headers.get("Content-Range") for r in drive.seen("PUT", r"/upload/drive/v3/files")]


def test_forty_mebibytes_arrive_in_three_chunks(service, drive, mounted, tmp_path):  # noqa: F811
    client, mnt = mounted
    data = os.urandom(SIZE_40_MIB)
    (tmp_path / "big.bin").write_bytes(data)
    os.system("cp %s %s" % (tmp_path / "big.bin", mnt / "big.bin"))
    assert wait_until(lambda: drive.find("big.bin") is not None, timeout=UPLOAD_WAIT, step=0.5)
    assert drive.content(drive.find("big.bin")["id"]) == data
    assert upload_ranges(drive) == ["bytes */41943040", "bytes 0-16777215/41943040",
                                    "bytes 16777216-33554431/41943040", "bytes 33554432-41943039/41943040"]
    (start_request,) = drive.seen("POST", r"/upload/drive/v3/files")
    assert start_request.json() == {"name": "big.bin", "parents": ["root"]}
    assert start_request.headers.get("X-Upload-Content-Length") == str(SIZE_40_MIB)
    assert all("Authorization" not in r.headers for r in drive.seen("PUT", r"/upload/drive/v3/files"))


def test_an_upload_killed_in_its_second_chunk_goes_on_from_what_drive_confirmed(service, drive, mounted,  # noqa: F811
                                                                                 tmp_path):
    client, mnt = mounted
    pb = service.pb
    data = os.urandom(SIZE_40_MIB)
    (tmp_path / "big.bin").write_bytes(data)
    # The status query and the first chunk pass; the second chunk is held until the kill, then
    # taken whole by Drive, which confirms it to the next run's status query.
    drive.fault(r"/upload/drive/v3/files", method="PUT", skip=2, hold=True, status=0)
    os.system("cp %s %s" % (tmp_path / "big.bin", mnt / "big.bin"))
    assert drive.wait_held(1, timeout=UPLOAD_WAIT)
    service.proc.signal(signal.SIGKILL)
    service.proc.finish()
    service.proc = None
    service.channel.close()
    drive.release()
    unmount_left(mnt)
    assert drive.wait_for(lambda: len([r for r in drive.requests if r.method == "PUT" and r.status]) == 3)

    client = start(service)
    assert wait_until(lambda: served(mnt), timeout=60)
    assert wait_until(lambda: drive.find("big.bin") is not None, timeout=UPLOAD_WAIT, step=0.5)
    assert drive.content(drive.find("big.bin")["id"]) == data
    ranges = upload_ranges(drive)
    assert ranges[:3] == ["bytes */41943040", "bytes 0-16777215/41943040", "bytes 16777216-33554431/41943040"]
    # The next run asks where to go on and sends only what Drive lacks, through the same session.
    assert ranges[3:] == ["bytes */41943040", "bytes 33554432-41943039/41943040"]
    assert len(drive.seen("POST", r"/upload/drive/v3/files")) == 1
    assert [a.user_name for a in drive_accounts(client, pb).values()] == [drive.email]


def test_oauth_tokens_add_the_account_a_rejected_token_adds_nothing_and_a_restart_refreshes(service,  # noqa: F811
                                                                                          drive):
    import grpc
    pb = service.pb
    client = start(service)
    with pytest.raises(grpc.RpcError):
        client.unary("ApiLoginGoogleDriveOAuth", pb.LoginGoogleDriveOAuthRequest(
            refresh_token="1//unknown", access_token="ya29.never-issued", expires_in=3600), pb.AddMountPointResult)
    assert drive_accounts(client, pb) == {}

    access, refresh, life = drive.issue_tokens()
    assert client.unary("ApiLoginGoogleDriveOAuth", pb.LoginGoogleDriveOAuthRequest(
        refresh_token=refresh, access_token=access, expires_in=life), pb.AddMountPointResult).success
    assert [a.user_name for a in drive_accounts(client, pb).values()] == [drive.email]
    service.stop()
    client = start(service)
    ((folder, account),) = drive_accounts(client, pb).items()
    assert account.user_name == drive.email
    # The saved login holds the refresh token only: the first request after the restart renews the
    # access token through the redirect service.
    drive.add_item("after-restart.txt", content=b"x")
    assert "after-restart.txt" in client.sub_files(folder)
    assert drive.seen("GET", r"/access_token_google_drive/refresh_token/.*")


def test_an_upload_goes_on_over_short_tokens_a_short_confirmation_and_an_expired_session(service, drive,  # noqa: F811
                                                                                         mounter, tmp_path):
    # Tokens that live less than the renewal margin are renewed before every use.
    drive.token_lifetime = 5
    client, mnt = mounter()
    size = 20 << 20
    total = "/%d" % size
    tokens_before = len(drive.seen("POST", r"/token"))
    drive.confirm_less(4096)
    # The third chunk request finds its session expired.
    drive.fault(r"/upload/drive/v3/files", method="PUT", skip=2,
                answer=lambda req: (drive.expire_sessions(), drive.put_upload(req))[1])
    data = os.urandom(size)
    (tmp_path / "mid.bin").write_bytes(data)
    os.system("cp %s %s" % (tmp_path / "mid.bin", mnt / "mid.bin"))
    assert wait_until(lambda: drive.find("mid.bin") is not None, timeout=UPLOAD_WAIT, step=0.5)
    assert drive.content(drive.find("mid.bin")["id"]) == data
    assert upload_ranges(drive) == [
        "bytes */" + str(size), "bytes 0-16777215" + total,
        "bytes 16773120-20971519" + total,  # from what the short 308 confirmed; the session is gone
        "bytes */" + str(size), "bytes 0-16777215" + total, "bytes 16777216-20971519" + total]
    assert len(drive.seen("POST", r"/upload/drive/v3/files")) == 2
    assert len(drive.seen("POST", r"/token")) > tokens_before + 1
    assert not [r for r in drive.requests if r.status == 401]
