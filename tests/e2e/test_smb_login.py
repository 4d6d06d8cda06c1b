"""An account on an SMB share over the real binary: added with APILoginSmb (a loopback smbd),
mounted and used with ordinary tools, whose results are checked byte for byte in the share's
folder and read back at random offsets; after a restart the account comes back, with smbd down
a listing fails with the connection's text; the shares of the server are discovered natively and
by a stand-in smbclient that records its arguments; and smbd killed in the middle of an upload
over an existing file leaves that file whole, the upload finishing once the server is back."""
import os
import random
import stat
import subprocess

import grpc
import pytest

from conftest import missing_prerequisite, served, wait_until
from smbd_peer import SmbdPeer, smbd_missing_prerequisite
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_accounts import Service, service  # noqa: F401  (service: the started-service fixture)
from test_mount import driver  # noqa: F401  (the accounts fixture)
from test_protocol_logins import (UPLOAD_WAIT, accounts, assert_no_secret_logged, mount, start, unmount_left,
                                  use_with_ordinary_tools)
from test_protocol_logins import needs_fuse  # noqa: F401  (autouse: root and /dev/fuse)

TOP = "top"
CONNECT_TEXT = "SMB connect to \\\\127.0.0.1\\share failed: "


@pytest.fixture
def smbd(tmp_path):
    why = smbd_missing_prerequisite()
    if why:
        missing_prerequisite(why)
    peer = SmbdPeer(tmp_path / "smbd")
    (peer.share_folder / TOP).mkdir()
    peer.start()
    yield peer
    peer.kill()


def smb_login(client, pb, smbd, **fields):  # noqa: F811
    values = dict(server="127.0.0.1", share=SmbdPeer.SHARE, port=smbd.port, user_name=SmbdPeer.USER,
                  password=SmbdPeer.PASSWORD, root_path="/" + TOP)
    values.update(fields)
    return client.unary("APILoginSmb", pb.LoginSmbRequest(**values), pb.AddMountPointResult)


def test_an_smb_account_added_used_through_the_mount_and_back_after_a_restart(service, smbd, tmp_path):  # noqa: F811
    pb = service.pb
    client = start(service)
    with pytest.raises(grpc.RpcError) as wrong:
        smb_login(client, pb, smbd, password="wrong")
    assert wrong.value.details().startswith(CONNECT_TEXT), wrong.value.details()
    reply = smb_login(client, pb, smbd)
    assert (reply.success, reply.error_message) == (True, "")
    listed = accounts(client, pb)["/SMB"]
    assert (listed.name, listed.user_name) == ("SMB", "%s@127.0.0.1-%s" % (SmbdPeer.USER, SmbdPeer.SHARE))
    server = smbd.share_folder / TOP
    mnt = tmp_path / "mnt"
    try:
        mount(client, pb, "/SMB", mnt)
        use_with_ordinary_tools(mnt, server, tmp_path)

        # Written through the mount, byte-exact on the share, read back at random offsets.
        content = os.urandom(5_000_000)
        (tmp_path / "big.bin").write_bytes(content)
        subprocess.run(["cp", str(tmp_path / "big.bin"), str(mnt / "big.bin")], check=True)
        assert wait_until(lambda: (server / "big.bin").exists() and (server / "big.bin").read_bytes() == content,
                          timeout=UPLOAD_WAIT, step=0.1)
        assert sorted(os.listdir(server)) == ["big.bin"]
        rng = random.Random(7)
        with open(mnt / "big.bin", "rb") as f:
            for _ in range(40):
                offset, length = rng.randrange(0, len(content) + 1000), rng.randrange(1, 1_500_000)
                f.seek(offset)
                assert f.read(length) == content[offset:offset + length], (offset, length)

        service.stop()
        client = start(service)
        assert "/SMB" in accounts(client, pb)
        assert wait_until(lambda: served(mnt), timeout=30)
        assert (mnt / "big.bin").read_bytes() == content

        # Started again while the server is down, the account is there and a listing fails
        # with the connection's text.
        service.stop()
        smbd.kill()
        client = start(service)
        assert "/SMB" in accounts(client, pb)
        with pytest.raises(grpc.RpcError) as down:
            client.stream("GetSubFiles", pb.ListSubFileRequest(path="/SMB", force_refresh=True), pb.SubFilesReply)
        assert down.value.details().startswith(CONNECT_TEXT), down.value.details()
        assert_no_secret_logged(service.home, [SmbdPeer.PASSWORD])
    finally:
        service.stop()
        unmount_left(mnt)


def test_shares_are_discovered_natively_and_by_smbclient_without_the_password_in_its_arguments(  # noqa: F811
        service, smbd, qv_env, tmp_path):
    if not os.access("/usr/bin/smbclient", os.X_OK):
        missing_prerequisite("/usr/bin/smbclient is missing (smbclient)")
    # The stand-in on PATH records its arguments, then runs the real tool against the peer.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    recorded = tmp_path / "smbclient-argv"
    stand_in = bin_dir / "smbclient"
    stand_in.write_text('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done >> "%s"\n'
                        'exec /usr/bin/smbclient -p %d -s %s "$@"\n' % (recorded, smbd.port, smbd.conf))
    stand_in.chmod(stand_in.stat().st_mode | stat.S_IEXEC)
    qv_env["PATH"] = "%s:%s" % (bin_dir, qv_env.get("PATH", "/usr/bin:/bin"))
    pb = service.pb
    client = start(service)

    def shares(**fields):
        values = dict(server="127.0.0.1", user_name=SmbdPeer.USER, password=SmbdPeer.PASSWORD)
        values.update(fields)
        return list(client.unary("DiscoverSmbShares", pb.DiscoverSmbSharesRequest(**values), pb.StringList).values)

    # Natively on the server's port: the disk share, never IPC$, and the tool is not run.
    assert shares(port=smbd.port) == [SmbdPeer.SHARE]
    assert not recorded.exists()
    # Without the port the native listing finds no server; the tool (given the port by the
    # stand-in) lists the share.
    assert shares() == [SmbdPeer.SHARE]
    argv = recorded.read_text().splitlines()
    assert argv[:4] == ["-L", "//127.0.0.1", "-U", SmbdPeer.USER], argv
    assert not any(SmbdPeer.PASSWORD in a for a in argv), argv
    assert "IPC$" not in shares(port=smbd.port)
    assert_no_secret_logged(service.home, [SmbdPeer.PASSWORD])


def test_smbd_killed_mid_upload_over_a_file_leaves_it_whole_and_the_upload_unfinished(  # noqa: F811
        service, smbd, tmp_path):
    server = smbd.share_folder / TOP
    old, new = os.urandom(300_000), os.urandom(64 << 20)
    (server / "doc.bin").write_bytes(old)
    (tmp_path / "new.bin").write_bytes(new)
    pb = service.pb
    client = start(service)
    assert smb_login(client, pb, smbd).success
    mnt = tmp_path / "mnt"
    try:
        mount(client, pb, "/SMB", mnt)
        assert (mnt / "doc.bin").read_bytes() == old

        def uploading():
            for n in os.listdir(server):
                try:
                    if n.startswith(".qv-upload-") and (server / n).stat().st_size > 0:
                        return True
                except FileNotFoundError:
                    pass
            return False

        copy = subprocess.Popen(["cp", str(tmp_path / "new.bin"), str(mnt / "doc.bin")], stderr=subprocess.DEVNULL)
        assert wait_until(uploading, timeout=UPLOAD_WAIT, step=0.005), os.listdir(server)
        smbd.kill()
        copy.wait(timeout=30)
        assert (server / "doc.bin").read_bytes() == old

        # The upload failed and is still to be done: with the server back it puts the new
        # content in place.
        smbd.start()

        def holds_new():
            try:
                return (server / "doc.bin").read_bytes() == new
            except FileNotFoundError:
                return False

        assert wait_until(holds_new, timeout=UPLOAD_WAIT * 2, step=0.1)
        assert (mnt / "doc.bin").read_bytes() == new
    finally:
        service.stop()
        unmount_left(mnt)
