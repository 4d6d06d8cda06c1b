"""A folder of the user's own FTP server over the real binary: added with APILoginFtp (a loopback
proftpd), mounted and used with ordinary tools, whose results are checked byte for byte in the
server's folder; a file put on the server read back through the mount at random offsets; after
a restart the account comes back, with the server down a listing fails with the connection's
error; explicit FTPS on a server that requires TLS."""
import os
import random

import grpc
import pytest

from conftest import fuse_usable, missing_prerequisite, served, wait_until
from proftpd_peer import ProFtpd
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_accounts import Service, service  # noqa: F401  (service: the started-service fixture)
from test_mount import driver  # noqa: F401  (the accounts fixture)
from test_protocol_logins import (accounts, assert_no_secret_logged, mount, start, unmount_left,
                                  use_with_ordinary_tools)


@pytest.fixture(autouse=True)
def needs_fuse():
    if not fuse_usable():
        missing_prerequisite("needs root and /dev/fuse")


def ftp_login(client, pb, ftp, **fields):  # noqa: F811
    values = dict(host="127.0.0.1", port=ftp.port, user_name=ProFtpd.USER, password=ProFtpd.PASSWORD)
    values.update(fields)
    return client.unary("APILoginFtp", pb.LoginFtpRequest(**values), pb.AddMountPointResult)


def ftp_refusal(client, pb, ftp, **fields):  # noqa: F811
    with pytest.raises(grpc.RpcError) as refused:
        ftp_login(client, pb, ftp, **fields)
    return refused.value.details()


def put_on_server(ftp, name, content):
    path = ftp.home / name
    path.write_bytes(content)
    ftp.own(path)


def assert_reads_at_random_offsets(path, content, seed):
    """Reads of the mount's file at offsets and lengths of a fixed seed, each byte-exact, then
    the whole file."""
    rng = random.Random(seed)
    fd = os.open(path, os.O_RDONLY)
    try:
        for _ in range(40):
            offset = rng.randrange(len(content) + 10)
            length = rng.choice([1, 4096, 65536, 300_000, 2_500_000])
            assert os.pread(fd, length, offset) == content[offset:offset + length], (offset, length)
    finally:
        os.close(fd)
    assert open(path, "rb").read() == content


def test_an_ftp_account_added_used_through_the_mount_and_back_after_a_restart(service, tmp_path):  # noqa: F811
    pb = service.pb
    client = start(service)
    mnt = tmp_path / "mnt"
    with ProFtpd() as ftp:
        text = ftp_refusal(client, pb, ftp, password="wrong")
        assert text.startswith("FTP login failed: "), text
        reply = ftp_login(client, pb, ftp)
        assert (reply.success, reply.error_message) == (True, "")
        user = "%s@127.0.0.1-%d" % (ProFtpd.USER, ftp.port)
        (folder,) = [p for p, a in accounts(client, pb).items() if a.name == "FTP"]
        assert accounts(client, pb)[folder].user_name == user
        try:
            mount(client, pb, folder, mnt)
            use_with_ordinary_tools(mnt, ftp.home, tmp_path)

            # Larger than the downloaders' ranges, so that reads cross them and run ahead.
            kept = random.Random(7).randbytes(9 * 1024 * 1024 + 321)
            put_on_server(ftp, "kept.bin", kept)
            service.stop()
            client = start(service)
            assert folder in accounts(client, pb)
            assert wait_until(lambda: served(mnt), timeout=30)
            assert os.listdir(mnt) == ["kept.bin"]
            assert_reads_at_random_offsets(mnt / "kept.bin", kept, seed=11)

            # Started again while the server is down, the account is there and a listing fails
            # with the connection's error.
            service.stop()
            ftp.stop()
            client = start(service)
            assert folder in accounts(client, pb)
            with pytest.raises(grpc.RpcError) as down:
                client.stream("GetSubFiles", pb.ListSubFileRequest(path=folder, force_refresh=True),
                              pb.SubFilesReply)
            assert down.value.details().startswith("FTP connect failed: "), down.value.details()
            assert_no_secret_logged(service.home, [ProFtpd.PASSWORD])
        finally:
            service.stop()
            unmount_left(mnt)


def test_ftps_on_a_server_that_requires_tls(service, tmp_path):  # noqa: F811
    pb = service.pb
    client = start(service)
    mnt = tmp_path / "mnt"
    with ProFtpd(tls="required") as ftp:
        content = random.Random(3).randbytes(3 * 1024 * 1024 + 17)
        put_on_server(ftp, "over tls.bin", content)
        # Without TLS the server refuses the login, and the refusal is the answer.
        text = ftp_refusal(client, pb, ftp)
        assert text.startswith("FTP login failed: "), text
        assert ftp_login(client, pb, ftp, use_tls=True).success
        commands = ftp.command_log()
        tls_login = commands[commands.index("AUTH TLS"):]
        assert "USER " in tls_login and "PBSZ 0" in tls_login and "PROT P" in tls_login, commands
        assert tls_login.index("AUTH TLS") < tls_login.index("USER "), commands
        (folder,) = [p for p, a in accounts(client, pb).items() if a.name == "FTP"]
        try:
            mount(client, pb, folder, mnt)
            assert_reads_at_random_offsets(mnt / "over tls.bin", content, seed=5)
            (mnt / "written.bin").write_bytes(content[:100_000])
            assert wait_until(lambda: (ftp.home / "written.bin").exists()
                              and (ftp.home / "written.bin").read_bytes() == content[:100_000], timeout=60)
            assert_no_secret_logged(service.home, [ProFtpd.PASSWORD])
        finally:
            service.stop()
            unmount_left(mnt)
