"""Two real instances on loopback: B serves a local folder to a rooted API token, A adds B with
APILoginQuorvalent and shows B's folder as one of its accounts. The account is listed with its
user string (also after a restart of A); B's files read through A byte for byte, and folder
operations through A change B's real folder. Files written through A's mount reach B's folder
byte for byte through the remote upload (B pulls them); pause, resume and cancel of the upload
go from either side to the other, and a SIGKILL of A or of B in the middle of an upload ends,
after a restart, with the whole file in B's folder. Login failures name their cause: a closed
port, and B's self-signed certificate without insecure_tls (accepted with it, or when
trusted)."""
import hashlib
import os
import signal
import subprocess

import grpc
import pytest

from conftest import fuse_usable, log_text, missing_prerequisite, port_open, served, wait_until, web_ports, write_web_config
from test_cloud_accounts import service_env
from test_grpc_accounts import Service
from test_grpc import make_cert, pb  # noqa: F401  (pb: the generated message classes)
from test_mount import driver  # noqa: F401  (the accounts fixture)

PASSWORD = "e2e remote instance password"


class Instance(Service):
    """One service on its own data folder (its config.toml already written), as often as asked."""

    def __init__(self, start_qv, home, pb, extra_env=None):
        env = dict(service_env(home), **(extra_env or {}))

        def start(args, env=None, **kwargs):  # noqa: F811
            return start_qv(args, env=env if env is not None else own_env, **kwargs)

        own_env = env
        self.start_qv, self.home, self.pb = start, home, pb
        self.http_port, _ = web_ports(home)
        self.proc = self.channel = None

    def ports(self):
        return web_ports(self.home)

    def kill(self):
        """SIGKILL, as a crash ends it."""
        self.channel.close()
        self.proc.signal(signal.SIGKILL)
        self.proc.finish()
        self.proc = None


def mount_config(mnt):
    """The config lines that mount the whole tree at mnt."""
    return ("\n[[mount_points]]\nname = \"Cloud\"\nsource_path = \"/\"\nmount_point = \"%s\"\n"
            "read_only = false\nuid = 0\ngid = 0\npermission = \"\"\nlocal_mount = false\n"
            "auto_mount = true\n" % mnt)


def make_home(tmp_path, name, driver, extra=""):  # noqa: F811
    home = tmp_path / name
    home.mkdir()
    write_web_config(home, extra=extra)
    driver(home, "login", "user@example.com", PASSWORD)
    return home


@pytest.fixture
def instance_b(start_qv, tmp_path, driver, pb):  # noqa: F811
    """B with a self-signed certificate on its HTTPS port, a local folder "Shared" and a token
    rooted at it; yields (instance, token, folder, certificate)."""
    cert, key = make_cert(tmp_path)
    home = make_home(tmp_path, "b", driver, 'enable_https = true\ncert_file = "%s"\nkey_file = "%s"\n' % (cert, key))
    folder = tmp_path / "Shared"
    folder.mkdir()
    b = Instance(start_qv, home, pb)
    client = b.client = b.start()
    assert client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(folder)),
                        pb.AddMountPointResult).success
    every_right = pb.TokenPermissions(**{f.name: True for f in pb.TokenPermissions.DESCRIPTOR.fields})
    token = client.unary("CreateToken", pb.CreateTokenRequest(root_dir="Shared", permissions=every_right),
                         pb.TokenInfo).token
    yield b, token, folder, cert
    b.stop()


def remote_accounts(client, pb):
    apis = client.unary("GetAllCloudApis", pb.Empty(), pb.GetAllCloudApisResult).cloud_apis
    return [a for a in apis if a.name == "Quorvalent"]


def login(client, pb, url, token, insecure=False):
    return client.unary("APILoginQuorvalent", pb.LoginQuorvalentRequest(grpc_url=url, token=token, insecure_tls=insecure),
                        pb.AddMountPointResult)


def login_error(client, pb, url, token, insecure=False):
    with pytest.raises(grpc.RpcError) as info:
        login(client, pb, url, token, insecure)
    return info.value.details()


def tag(token):
    return hashlib.sha256(token.encode()).hexdigest()[:16]


def test_a_adds_b_and_works_on_its_folder(start_qv, tmp_path, driver, pb, instance_b):  # noqa: F811
    b, token, folder, _ = instance_b
    content = os.urandom(3 * 1024 * 1024 + 17)
    (folder / "big.bin").write_bytes(content)
    (folder / "docs").mkdir()
    (folder / "docs" / "note.txt").write_text("hello from B")
    b_http, _ = b.ports()

    use_mount = fuse_usable()
    mnt = tmp_path / "mnt"
    extra = ""
    if use_mount:
        mnt.mkdir()
        extra = mount_config(mnt)
    a = Instance(start_qv, make_home(tmp_path, "a", driver, extra), pb)
    client = a.start()
    try:
        url = "http://127.0.0.1:%d" % b_http
        assert login(client, pb, url, token).success
        (account,) = remote_accounts(client, pb)
        assert account.user_name == "%s@127.0.0.1-%d" % (tag(token), b_http)

        listed = client.sub_files(account.path)
        assert set(listed) == {"big.bin", "docs"}
        assert listed["big.bin"].size == len(content)

        a.stop()
        client = a.start()
        (again,) = remote_accounts(client, pb)
        assert again.user_name == account.user_name
        assert set(client.sub_files(again.path)) == {"big.bin", "docs"}

        if not use_mount:
            missing_prerequisite("reads and changes through A's mount need root and /dev/fuse")
        assert wait_until(lambda: served(mnt), timeout=60)
        root = mnt / again.path.strip("/")
        assert (root / "big.bin").read_bytes() == content
        assert (root / "docs" / "note.txt").read_text() == "hello from B"
        # A write into the content of a file B holds keeps its other bytes: once the upload
        # after close is done, B's file is the old bytes with the written block.
        client.unary("SetSystemSettings", pb.SystemSettings(upload_delay_secs=0), pb.Empty)
        patched = subprocess.run(["dd", "if=/dev/zero", "of=%s" % (root / "big.bin"), "bs=4096", "seek=10", "count=1",
                                  "conv=notrunc", "status=none"], capture_output=True)
        assert patched.returncode == 0, patched.stderr
        expected = content[:40960] + bytes(4096) + content[40960 + 4096:]
        assert wait_until(lambda: (folder / "big.bin").read_bytes() == expected, timeout=60)
        os.rename(root / "docs" / "note.txt", root / "docs" / "renamed.txt")
        assert (folder / "docs" / "renamed.txt").read_text() == "hello from B"
        os.mkdir(root / "made")
        assert (folder / "made").is_dir()
        os.rename(root / "docs" / "renamed.txt", root / "made" / "renamed.txt")
        assert (folder / "made" / "renamed.txt").read_text() == "hello from B"
        assert not (folder / "docs" / "renamed.txt").exists()
        os.remove(root / "made" / "renamed.txt")
        assert not (folder / "made" / "renamed.txt").exists()
    finally:
        a.stop()
    assert token not in log_text(a.home)


def test_login_failures_name_their_cause(start_qv, tmp_path, driver, pb, instance_b, free_tcp_port):  # noqa: F811
    b, token, _, cert = instance_b
    _, b_https = b.ports()
    a = Instance(start_qv, make_home(tmp_path, "a", driver), pb)
    client = a.start()
    try:
        text = login_error(client, pb, "http://127.0.0.1:%d" % free_tcp_port, token)
        assert text.startswith("connect(http/h2c) failed: "), text
        text = login_error(client, pb, "https://127.0.0.1:%d" % b_https, token)
        assert text.startswith("Failed to connect to gRPC server with strict TLS (certificate validation failed): "), text
        assert text.endswith(". Set insecure_tls=true to allow insecure connections."), text
        assert token not in text
        assert token not in log_text(a.home)
        assert remote_accounts(client, pb) == []
        assert login(client, pb, "https://127.0.0.1:%d" % b_https, token, insecure=True).success
        (account,) = remote_accounts(client, pb)
        assert account.user_name == "%s@127.0.0.1-%d" % (tag(token), b_https)
        assert client.sub_files(account.path) == {}
    finally:
        a.stop()
    # With B's certificate trusted the strict check passes (the certificate names localhost).
    trusted = Instance(start_qv, make_home(tmp_path, "trusting", driver), pb, {"SSL_CERT_FILE": str(cert)})
    client = trusted.start()
    try:
        assert login(client, pb, "https://localhost:%d" % b_https, token).success
        assert len(remote_accounts(client, pb)) == 1
    finally:
        trusted.stop()


@pytest.fixture
def free_tcp_port():
    from conftest import free_port
    port = free_port()
    assert not port_open(port)
    return port


MIB = 1024 * 1024


def uploads(client, pb):
    """The upload tasks: {target path: UploadFileInfo}."""
    listed = client.unary("GetUploadFileList", pb.GetUploadFileListRequest(get_all=True), pb.GetUploadFileListResult)
    return {u.key: u for u in listed.upload_files}


def one_upload(client, pb, status=None):
    """The only upload task (with that status), or None."""
    tasks = list(uploads(client, pb).values())
    if len(tasks) == 1 and (status is None or tasks[0].status == status):
        return tasks[0]
    return None


def arrived(path, content):
    try:
        return path.read_bytes() == content
    except OSError:
        return False


def hold_uploads(client, pb, held):
    """With held, the instance starts no upload task (they wait in the queue)."""
    client.unary("SetSystemSettings", pb.SystemSettings(max_pre_process_tasks=0 if held else 2), pb.Empty)


@pytest.fixture
def a_on_b(start_qv, tmp_path, driver, pb, instance_b):  # noqa: F811
    """A with B added and mounted; uploads start at once. Yields (a, client, the folder of B's
    account in A's mount, b, B's folder)."""
    if not fuse_usable():
        missing_prerequisite("writes through A's mount need root and /dev/fuse")
    b, token, folder, _ = instance_b
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    a = Instance(start_qv, make_home(tmp_path, "a", driver, mount_config(mnt)), pb)
    client = a.start()
    try:
        client.unary("SetSystemSettings", pb.SystemSettings(upload_delay_secs=0), pb.Empty)
        assert login(client, pb, "http://127.0.0.1:%d" % b.ports()[0], token).success
        (account,) = remote_accounts(client, pb)
        assert wait_until(lambda: served(mnt), timeout=60)
        a.client = client
        yield a, client, mnt / account.path.strip("/"), b, folder
    finally:
        if a.proc is not None:
            a.stop()
    assert token not in log_text(a.home)


def test_files_copied_into_as_mount_arrive_in_bs_folder(a_on_b, pb, tmp_path):
    a, client, root, _, folder = a_on_b
    contents = {"empty.bin": b"", "one.bin": os.urandom(1), "mib.bin": os.urandom(MIB), "mib1.bin": os.urandom(MIB + 1)}
    for name, content in contents.items():
        (tmp_path / name).write_bytes(content)
        subprocess.run(["cp", str(tmp_path / name), str(root / name)], check=True)
        assert wait_until(lambda: arrived(folder / name, content) and not uploads(client, pb), timeout=60), name
    assert sorted(p.name for p in folder.iterdir()) == sorted(contents)
    for name, content in contents.items():
        assert (root / name).read_bytes() == content


def test_pause_resume_and_cancel_reach_the_other_side(a_on_b, pb):
    a, client, root, b, folder = a_on_b
    hold_uploads(b.client, pb, True)
    (root / "held.bin").write_bytes(os.urandom(MIB))
    assert wait_until(lambda: one_upload(b.client, pb, status=0) and one_upload(client, pb, status=3))
    a_key, b_key = one_upload(client, pb).key, one_upload(b.client, pb).key

    # A's user pauses and resumes: B's task follows.
    client.unary("PauseUploadFiles", pb.MultpleUploadFileKeyRequest(keys=[a_key]), pb.Empty)
    assert wait_until(lambda: one_upload(b.client, pb, status=4))
    client.unary("ResumeUploadFiles", pb.MultpleUploadFileKeyRequest(keys=[a_key]), pb.Empty)
    assert wait_until(lambda: one_upload(b.client, pb, status=0))
    assert wait_until(lambda: one_upload(client, pb, status=3))
    # B's statuses reach A's task.
    b.client.unary("PauseUploadFiles", pb.MultpleUploadFileKeyRequest(keys=[b_key]), pb.Empty)
    assert wait_until(lambda: one_upload(client, pb, status=4))
    b.client.unary("ResumeUploadFiles", pb.MultpleUploadFileKeyRequest(keys=[b_key]), pb.Empty)
    assert wait_until(lambda: one_upload(client, pb, status=3))
    # A's cancel ends both tasks, and nothing reaches B's folder.
    client.unary("CancelUploadFiles", pb.MultpleUploadFileKeyRequest(keys=[a_key]), pb.Empty)
    assert wait_until(lambda: not uploads(b.client, pb) and not uploads(client, pb))
    assert not (folder / "held.bin").exists()

    # Released, B takes the next file whole.
    hold_uploads(b.client, pb, False)
    content = os.urandom(MIB + 1)
    (root / "after.bin").write_bytes(content)
    assert wait_until(lambda: arrived(folder / "after.bin", content) and not uploads(client, pb), timeout=60)


def paused_midway(b, pb, size):
    """Pauses B's task once part of the file has arrived; returns its key."""
    assert wait_until(lambda: (one_upload(b.client, pb) or pb.UploadFileInfo()).transferred_size > 0, timeout=60)
    key = one_upload(b.client, pb).key
    b.client.unary("PauseUploadFiles", pb.MultpleUploadFileKeyRequest(keys=[key]), pb.Empty)
    assert wait_until(lambda: one_upload(b.client, pb, status=4))
    assert one_upload(b.client, pb).transferred_size < size, "the upload ended before it could be paused"
    return key


def test_a_killed_instance_ends_the_upload_whole_after_a_restart(a_on_b, pb):
    a, client, root, b, folder = a_on_b
    size = 100 * MIB
    # SIGKILL of A: the restarted A continues the upload B holds under its key.
    first = os.urandom(size)
    (root / "first.bin").write_bytes(first)
    key = paused_midway(b, pb, size)
    a.kill()
    client = a.start()
    # B goes on once the restarted A is up with its mount again.
    assert wait_until(lambda: served(root.parent), timeout=60)
    b.client.unary("ResumeUploadFiles", pb.MultpleUploadFileKeyRequest(keys=[key]), pb.Empty)
    # No task finishes before B holds the whole file.
    assert wait_until(lambda: not uploads(client, pb), timeout=60), (uploads(client, pb), uploads(b.client, pb))
    assert arrived(folder / "first.bin", first)
    assert wait_until(lambda: not uploads(b.client, pb))

    # SIGKILL of B: A announces the file again to the restarted B, which takes it whole.
    second = os.urandom(size)
    (root / "second.bin").write_bytes(second)
    paused_midway(b, pb, size)
    b.kill()
    b.client = b.start()
    assert wait_until(lambda: not uploads(client, pb), timeout=60), (uploads(client, pb), uploads(b.client, pb))
    assert arrived(folder / "second.bin", second)
    assert wait_until(lambda: not uploads(b.client, pb))
    assert sorted(p.name for p in folder.iterdir()) == ["first.bin", "second.bin"]


def test_a_failure_on_b_ends_as_wait_with_bs_error(a_on_b, pb):
    """A name that fits A's folder but not B's temporary name for it: B's task fails, and A's
    task shows B's error instead of waiting for an end that never comes; nothing finishes."""
    _, client, root, b, folder = a_on_b
    name = "n" * 240 + ".bin"
    (root / name).write_bytes(os.urandom(1000))

    def failed_on_a():
        task = one_upload(client, pb)
        return task is not None and task.status in (9, 10) and task.error_message

    assert wait_until(failed_on_a, timeout=60), (uploads(client, pb), uploads(b.client, pb))
    # B's own text for its failure.
    assert "too long" in one_upload(client, pb).error_message.lower()
    assert all(t.status != 5 for t in uploads(b.client, pb).values())
    assert not (folder / name).exists()
