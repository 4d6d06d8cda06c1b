"""Accounts on the user's own SSH and WebDAV servers over the real binary: added with
APILoginSftp (a loopback sshd) and APILoginWebDav (a loopback Apache mod_dav), mounted and used
with ordinary tools, whose results are checked byte for byte in the server's folder; after a
restart the accounts come back, with sshd down a listing fails, and both forms of
RemoveCloudAPI hold across a restart and another add."""
import base64
import json
import os
import signal
import subprocess

import grpc
import pytest

from apache_dav import ApacheDav
from conftest import fuse_usable, log_text, missing_prerequisite, mount_entry, served, wait_until
from sshd_peer import SshdPeer, sshd_missing_prerequisite
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_accounts import Service, service  # noqa: F401  (service: the started-service fixture)
from test_mount import driver  # noqa: F401  (the accounts fixture)

UPLOAD_WAIT = 60
# Names a server must keep as they are, a folder's and files', with "é" that a server may
# escape in either case.
ODD = "a bé %41#x"
ODD_FILE = "é %41#x"


@pytest.fixture(autouse=True)
def needs_fuse():
    if not fuse_usable():
        missing_prerequisite("needs root and /dev/fuse")


@pytest.fixture
def sshd(tmp_path):
    why = sshd_missing_prerequisite()
    if why:
        missing_prerequisite(why)
    peer = SshdPeer(tmp_path / "sshd")
    peer.start()
    yield peer
    peer.stop()


@pytest.fixture
def dav():
    with ApacheDav(path="/dav/") as peer:
        yield peer


def start(service):  # noqa: F811
    """Starts the service with uploads that begin at once, so that a test waits for the server
    only as long as the transfer takes; the INFO lines show when it is up."""
    settings = service.home / "systemsettings.json"
    if not settings.exists():
        settings.write_text(json.dumps({"dir_cache_ttl_secs": 60, "max_preprocess_tasks": 2, "max_process_tasks": 2,
                                        "terminal_log_level": "Info", "file_log_level": "Debug",
                                        "upload_delay_secs": 0}))
    return service.start()


def assert_no_secret_logged(home, secrets):
    """The service's log, kept at the debug level, holds none of the texts."""
    logged = log_text(home)
    assert "system initialized!" in logged
    for secret in secrets:
        assert secret not in logged, secret


def sftp_login(client, pb, sshd, **fields):  # noqa: F811
    values = dict(host="127.0.0.1", port=sshd.port, user_name=SshdPeer.USER, root_path=str(sshd.data_folder))
    if "private_key" not in fields:
        values["password"] = SshdPeer.PASSWORD
    values.update(fields)
    return client.unary("APILoginSftp", pb.LoginSftpRequest(**values), pb.AddMountPointResult)


def sftp_refusal(client, pb, sshd, **fields):  # noqa: F811
    with pytest.raises(grpc.RpcError) as refused:
        sftp_login(client, pb, sshd, **fields)
    return refused.value.details()


def host_key_fingerprint(sshd):
    out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", str(sshd.dir / "host_key.pub")],
                         capture_output=True, text=True, check=True).stdout
    return out.split()[1]


def dav_login(client, pb, dav, **fields):  # noqa: F811
    values = dict(server_url=dav.url, user_name=dav.user, password=dav.password)
    values.update(fields)
    request = pb.LoginWebDavRequest(**values)
    return client.unary("APILoginWebDav", request, pb.AddMountPointResult)


def accounts(client, pb):  # noqa: F811
    apis = client.unary("GetAllCloudApis", pb.Empty(), pb.GetAllCloudApisResult).cloud_apis
    return {a.path: a for a in apis}


def mount(client, pb, folder, mnt):  # noqa: F811
    option = pb.MountOption(mount_point=str(mnt), source_dir=folder, name=folder.strip("/"), auto_mount=True,
                            uid=0, gid=0)
    assert client.unary("AddMountPoint", option, pb.AddMountPointResult).success
    assert wait_until(lambda: served(mnt), timeout=30)


def unmount_left(mnt):
    if mount_entry(mnt) is not None:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def sh(command):
    done = subprocess.run(["bash", "-c", command], capture_output=True)
    assert done.returncode == 0, (command, done.stderr)
    return done.stdout


def tree(top):
    """Every folder (with a trailing "/") and file below top, with the files' bytes."""
    out = {}
    for dirpath, dirs, names in os.walk(top):
        for d in dirs:
            out[os.path.relpath(os.path.join(dirpath, d), top) + "/"] = None
        for n in names:
            p = os.path.join(dirpath, n)
            out[os.path.relpath(p, top)] = open(p, "rb").read()
    return out


def server_holds(server, wanted):
    """Waits until the server's folder holds exactly wanted."""
    return wait_until(lambda: tree(server) == wanted, timeout=UPLOAD_WAIT, step=0.1)


def use_with_ordinary_tools(mnt, server, scratch):
    """mkdir, cp, shell redirection, read back, rename, move and a tree deleted, through the mount;
    the server's folder checked after each step."""
    big = os.urandom(700_000)
    (scratch / "big.bin").write_bytes(big)
    sh("mkdir -p '%s/%s/inner'" % (mnt, ODD))
    sh("cp '%s' '%s/%s/%s.bin'" % (scratch / "big.bin", mnt, ODD, ODD_FILE))
    sh("printf 'written by the shell\\n' > '%s/%s/inner/note %%.txt'" % (mnt, ODD))
    sh("mkdir '%s/other'" % mnt)
    wanted = {ODD + "/": None, ODD + "/inner/": None, "other/": None, ODD + "/" + ODD_FILE + ".bin": big,
              ODD + "/inner/note %.txt": b"written by the shell\n"}
    assert server_holds(server, wanted), tree(server).keys()
    assert sorted(os.listdir(mnt / ODD)) == sorted([ODD_FILE + ".bin", "inner"])
    assert open("%s/%s/%s.bin" % (mnt, ODD, ODD_FILE), "rb").read() == big
    assert sh("cat '%s/%s/inner/note %%.txt'" % (mnt, ODD)) == b"written by the shell\n"

    sh("mv '%s/%s/%s.bin' '%s/%s/renamed é#1.bin'" % (mnt, ODD, ODD_FILE, mnt, ODD))
    sh("mv '%s/%s/renamed é#1.bin' '%s/other/'" % (mnt, ODD, mnt))
    assert open("%s/other/renamed é#1.bin" % mnt, "rb").read() == big
    # The moved folder's cached contents follow it: read and deleted at their new place.
    sh("mv '%s/%s' '%s/other/moved é %%'" % (mnt, ODD, mnt))
    assert sh("cat '%s/other/moved é %%/inner/note %%.txt'" % mnt) == b"written by the shell\n"
    sh("rm -r '%s/other/moved é %%/inner'" % mnt)
    wanted = {"other/": None, "other/renamed é#1.bin": big, "other/moved é %/": None}
    assert server_holds(server, wanted), tree(server).keys()
    assert sorted(os.listdir(mnt / "other")) == ["moved é %", "renamed é#1.bin"]

    sh("rm -r '%s/other'" % mnt)
    assert server_holds(server, {}), tree(server).keys()
    assert os.listdir(mnt) == []


def test_a_webdav_account_added_used_through_the_mount_and_back_after_a_restart(service, dav, tmp_path):  # noqa: F811
    pb = service.pb
    client = start(service)
    with pytest.raises(grpc.RpcError) as wrong:
        dav_login(client, pb, dav, password="wrong")
    assert "not 207" in wrong.value.details(), wrong.value.details()
    assert dav_login(client, pb, dav).success
    (folder,) = [p for p, a in accounts(client, pb).items() if a.name == "WebDAV"]
    mnt = tmp_path / "mnt"
    try:
        mount(client, pb, folder, mnt)
        use_with_ordinary_tools(mnt, dav.data, tmp_path)
        service.stop()
        client = start(service)
        assert folder in accounts(client, pb)
        assert wait_until(lambda: served(mnt), timeout=30)
        assert os.listdir(mnt) == []
        basic = base64.b64encode(("%s:%s" % (dav.user, dav.password)).encode()).decode()
        assert_no_secret_logged(service.home, [dav.password, basic])
    finally:
        service.stop()
        unmount_left(mnt)


def remove(client, pb, api, permanent):  # noqa: F811
    request = pb.RemoveCloudApiRequest(cloud_name=api.name, user_name=api.user_name, permanent_remove=permanent)
    return client.unary("RemoveCloudAPI", request, pb.FileOperationResult)


def test_both_removals_of_a_webdav_account_hold_across_a_restart_and_another_add(service, dav, tmp_path):  # noqa: F811
    pb = service.pb
    client = start(service)
    assert dav_login(client, pb, dav).success
    (webdav,) = [a for a in accounts(client, pb).values() if a.name == "WebDAV"]
    reply = remove(client, pb, webdav, permanent=False)
    assert (reply.success, reply.error_message) == (True, "")
    assert webdav.path not in accounts(client, pb)
    (tmp_path / "Docs").mkdir()
    assert client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(tmp_path / "Docs")),
                        pb.AddMountPointResult).success

    service.stop()
    client = start(service)
    assert sorted(accounts(client, pb)) == sorted([webdav.path, "/Docs"])
    assert remove(client, pb, accounts(client, pb)[webdav.path], permanent=True).success
    (tmp_path / "Music").mkdir()
    assert client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(tmp_path / "Music")),
                        pb.AddMountPointResult).success

    service.stop()
    client = start(service)
    assert sorted(accounts(client, pb)) == ["/Docs", "/Music"]
    saved = (service.home / "cloudapidata.json").read_text() + (service.home / "cloudapidata_local.json").read_text()
    assert dav.password not in saved and "WebDAV" not in saved


def test_an_sftp_account_added_used_through_the_mount_and_back_after_a_restart(service, sshd, tmp_path):  # noqa: F811
    pb = service.pb
    client = start(service)
    reply = sftp_login(client, pb, sshd)
    assert (reply.success, reply.error_message) == (True, "")
    user = "%s@127.0.0.1-%d" % (SshdPeer.USER, sshd.port)
    assert (accounts(client, pb)["/SFTP"].name, accounts(client, pb)["/SFTP"].user_name) == ("SFTP", user)
    mnt = tmp_path / "mnt"
    try:
        mount(client, pb, "/SFTP", mnt)
        use_with_ordinary_tools(mnt, sshd.data_folder, tmp_path)

        (sshd.data_folder / "kept.txt").write_bytes(b"from the server\n")
        service.stop()
        client = start(service)
        assert "/SFTP" in accounts(client, pb)
        assert wait_until(lambda: served(mnt), timeout=30)
        assert (mnt / "kept.txt").read_bytes() == b"from the server\n"

        # Started again while the server is down, the account is there and a listing fails
        # with the connection's error.
        service.stop()
        sshd.stop()
        client = start(service)
        assert "/SFTP" in accounts(client, pb)
        with pytest.raises(grpc.RpcError) as down:
            client.stream("GetSubFiles", pb.ListSubFileRequest(path="/SFTP", force_refresh=True), pb.SubFilesReply)
        assert down.value.details().startswith("SSH connect failed: "), down.value.details()
    finally:
        service.stop()
        unmount_left(mnt)


def test_sftp_logins_by_password_and_keys_and_what_they_refuse(service, sshd):  # noqa: F811
    pb = service.pb
    client = start(service)
    keys = [("ed25519", "openssh", ""), ("ed25519", "openssh", "key pass"), ("rsa", "pem", ""),
            ("rsa", "pkcs8", "key pass"), ("ecdsa", "pem", "key pass"), ("ecdsa", "pkcs8", "")]
    secrets = [SshdPeer.PASSWORD, "key pass"]
    for kind, fmt, passphrase in keys:
        fields = {"private_key": sshd.make_client_key(kind, fmt, passphrase)}
        secrets.append(fields["private_key"].splitlines()[1])
        if passphrase:
            fields["passphrase"] = passphrase
        assert sftp_login(client, pb, sshd, **fields).success, (kind, fmt, passphrase)
    assert sftp_login(client, pb, sshd).success
    assert [a.name for a in accounts(client, pb).values()] == ["SFTP"]
    # Logged in again as local only, the account moves to the file of this machine's accounts.
    assert sftp_login(client, pb, sshd, do_not_sync_to_cloud=True).success
    assert '"dir_name": "/SFTP"' in (service.home / "cloudapidata_local.json").read_text()
    assert '"dir_name": "/SFTP"' not in (service.home / "cloudapidata.json").read_text()

    assert sftp_refusal(client, pb, sshd, password="wrong") == "SSH authentication failed"
    assert sftp_refusal(client, pb, sshd, password="") == "No password or private key provided"
    locked = sshd.make_client_key("ed25519", "openssh", "right")
    assert sftp_refusal(client, pb, sshd, private_key=locked, passphrase="wrong")
    # The host key seen at the first login is the one trusted: another key is refused, and
    # the text names both.
    first = host_key_fingerprint(sshd)
    sshd.restart_with_new_host_key()
    text = sftp_refusal(client, pb, sshd)
    assert text.startswith("SSH connect failed: "), text
    assert first in text and host_key_fingerprint(sshd) in text, text
    assert [a.name for a in accounts(client, pb).values()] == ["SFTP"]
    assert_no_secret_logged(service.home, secrets)


def test_both_removals_of_an_sftp_account_hold_across_a_restart_and_another_add(service, sshd, dav):  # noqa: F811
    pb = service.pb
    client = start(service)
    assert sftp_login(client, pb, sshd).success
    assert remove(client, pb, accounts(client, pb)["/SFTP"], permanent=False).success
    assert "/SFTP" not in accounts(client, pb)
    assert dav_login(client, pb, dav).success
    service.stop()
    client = start(service)
    assert sorted(accounts(client, pb)) == ["/SFTP", "/WebDAV"]

    assert remove(client, pb, accounts(client, pb)["/SFTP"], permanent=True).success
    assert dav_login(client, pb, dav).success
    service.stop()
    client = start(service)
    assert sorted(accounts(client, pb)) == ["/WebDAV"]
    saved = (service.home / "cloudapidata.json").read_text()
    assert "SFTP" not in saved and SshdPeer.PASSWORD not in saved and dav.password not in saved


# Per provider: the account's mount folder, how it is added, the server's folder and the hidden
# name of an upload under way in it (the provider's own sibling for SFTP, Apache's for a PUT).
KILL_CASES = {
    "sftp": ("/SFTP", lambda client, pb, peer: sftp_login(client, pb, peer), lambda peer: peer.data_folder,
             ".qv-upload-"),
    "webdav": ("/WebDAV", lambda client, pb, peer: dav_login(client, pb, peer), lambda peer: peer.data,
               ".davfs.tmp"),
}


@pytest.mark.parametrize("kind", sorted(KILL_CASES))
def test_kill_9_mid_upload_keeps_the_old_file_whole_and_the_restart_finishes_it(service, request, kind,  # noqa: F811
                                                                               tmp_path):
    folder, login, server_of, hidden = KILL_CASES[kind]
    peer = request.getfixturevalue("sshd" if kind == "sftp" else "dav")
    server = server_of(peer)
    old, new = os.urandom(300_000), os.urandom(64 << 20)
    (server / "doc.bin").write_bytes(old)
    (tmp_path / "new.bin").write_bytes(new)
    pb = service.pb
    client = start(service)
    assert login(client, pb, peer).success
    mnt = tmp_path / "mnt"
    try:
        mount(client, pb, folder, mnt)
        assert (mnt / "doc.bin").read_bytes() == old

        def uploading():
            if (server / "doc.bin").stat().st_size != len(old):
                return True
            for n in os.listdir(server):
                try:
                    if n != "doc.bin" and (server / n).stat().st_size > 0:
                        return True
                except FileNotFoundError:
                    pass
            return False

        # The upload may start while cp still flushes, so the server is watched from the start.
        copy = subprocess.Popen(["cp", str(tmp_path / "new.bin"), str(mnt / "doc.bin")], stderr=subprocess.DEVNULL)
        assert wait_until(uploading, timeout=UPLOAD_WAIT, step=0.005), os.listdir(server)
        service.proc.signal(signal.SIGKILL)
        service.proc.finish()
        copy.wait(timeout=30)
        service.proc = None
        service.channel.close()
        assert (server / "doc.bin").read_bytes() == old

        client = start(service)
        assert wait_until(lambda: served(mnt), timeout=30)
        # The completion never deletes the old file before the new one holds the name; the old one
        # is only moved aside for the one request that renames the new one in (neither server
        # renames over a file in one step), so only then may the name be empty for a moment.
        def holds_new():
            try:
                return (server / "doc.bin").read_bytes() == new
            except FileNotFoundError:
                return False

        assert wait_until(holds_new, timeout=UPLOAD_WAIT, step=0.1)
        assert (mnt / "doc.bin").read_bytes() == new
        # The upload's own name went with the rename: nothing else is listed.
        assert os.listdir(mnt) == ["doc.bin"], os.listdir(server)
    finally:
        service.stop()
        unmount_left(mnt)
