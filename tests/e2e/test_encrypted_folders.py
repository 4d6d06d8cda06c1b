"""Encrypted folders with the real binary: a folder made through gRPC on a local-folder account,
used through the FUSE mount with ordinary file calls, while the account's folder on disk only
ever holds stored names (CJK text and ".qvcrypto") and sealed bytes; locked, unlocked with a
saved password after a restart; the password in no log."""
import errno
import os
import signal
import subprocess
import sys

import grpc
import pytest

from conftest import fuse_usable, log_text, missing_prerequisite, port_open, served, wait_until, write_mount_config
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_files import Client
from test_mount import driver  # noqa: F401  (the accounts fixture)

ACCOUNT_PASSWORD = "e2e encrypted folders account"
FOLDER_PASSWORD = "vault pass 7Qx!"
MARKER = ".qvcrypto"


def stored_name(name):
    """A name of the stored form: CJK characters of the name alphabet, then the marker."""
    if not name.endswith(MARKER):
        return False
    text = name[:-len(MARKER)]
    return len(text) > 0 and all(0x4E00 <= ord(c) <= 0x8DFF for c in text)


class Service:
    def __init__(self, start_qv, home, root, mnt, pb):
        self.start_qv, self.home, self.root, self.mnt, self.pb = start_qv, home, root, mnt, pb
        self.http_port, _ = write_mount_config(home, mnt, source_path="/Cloud")
        self.proc = None
        self.channel = None

    def start(self):
        self.proc = self.start_qv(["Start-Service", "1"])
        assert wait_until(lambda: served(self.mnt), timeout=60), log_text(self.home)[-4000:]
        assert wait_until(lambda: port_open(self.http_port)), self.proc.lines
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % self.http_port)
        probe = Client(self.channel, "no-such-token", self.pb)
        with pytest.raises(grpc.RpcError):
            probe.unary("GetMountPoints", self.pb.Empty(), self.pb.GetMountPointsResult)
        assert wait_until(lambda: (self.home / "device_token.txt").exists())
        token = (self.home / "device_token.txt").read_text().strip()
        return Client(self.channel, token, self.pb)

    def stop(self):
        if self.channel:
            self.channel.close()
            self.channel = None
        self.proc.signal(signal.SIGTERM)
        code, _, err = self.proc.finish()
        self.proc = None
        return code, err


@pytest.fixture
def service(start_qv, qv_home, driver, tmp_path, pb):  # noqa: F811
    if not fuse_usable():
        missing_prerequisite("needs root and /dev/fuse")
    root = tmp_path / "account"
    root.mkdir()
    mnt = tmp_path / "mnt"
    driver(qv_home, "login", "user@example.com", ACCOUNT_PASSWORD)
    driver(qv_home, "add", "%s=/Cloud" % root)
    s = Service(start_qv, qv_home, root, mnt, pb)
    yield s
    if s.proc:
        s.stop()


def only_item(folder):
    items = list(folder.iterdir())
    assert len(items) == 1, items
    return items[0]


def make_vault(client, pb, service):
    """The folder "Vault" made encrypted with its password saved: (its stored folder, its view)."""
    made = client.unary("CreateEncryptedFolder",
                        pb.CreateEncryptedFolderRequest(parent_path="/Cloud", folder_name="Vault",
                                                        password=FOLDER_PASSWORD, save_password=True),
                        pb.CreateFolderResult)
    assert made.result.success, made
    base = only_item(service.root)
    vault = service.mnt / "Vault"
    assert wait_until(vault.is_dir)
    return base, vault


def test_encrypted_folder_through_the_mount(service, pb):  # noqa: F811
    client = service.start()
    base, vault = make_vault(client, pb, service)
    assert base.is_dir() and stored_name(base.name), base.name

    (vault / "empty.txt").write_bytes(b"")
    stored = only_item(base)
    assert stored_name(stored.name) and stored.stat().st_size == 44
    os.unlink(vault / "empty.txt")
    assert list(base.iterdir()) == []

    data = os.urandom(65_537)
    (vault / "a.bin").write_bytes(data)
    stored = only_item(base)
    assert stored_name(stored.name)
    assert stored.stat().st_size == 65_613
    assert data[:64] not in stored.read_bytes()
    assert (vault / "a.bin").read_bytes() == data

    os.rename(vault / "a.bin", vault / "b.bin")
    assert sorted(os.listdir(vault)) == ["b.bin"]
    assert (vault / "b.bin").read_bytes() == data
    assert stored_name(only_item(base).name)

    os.truncate(vault / "b.bin", 10)
    assert (vault / "b.bin").read_bytes() == data[:10]
    assert only_item(base).stat().st_size == 44 + 10 + 16

    # A change inside a stored block and an append both read back.
    with open(vault / "b.bin", "r+b") as f:
        f.seek(3)
        f.write(b"xyz")
        f.seek(0, os.SEEK_END)
        f.write(b"tail")
    assert (vault / "b.bin").read_bytes() == data[:3] + b"xyz" + data[6:10] + b"tail"

    os.unlink(vault / "b.bin")
    assert list(base.iterdir()) == []

    # Moved out of the encrypted folder, a file arrives as its stored form.
    secret = b"moved out but still sealed " * 100
    (vault / "m.txt").write_bytes(secret)
    os.rename(vault / "m.txt", service.mnt / "m.txt")
    outside = [p for p in service.root.iterdir() if p.is_file()]
    assert len(outside) == 1 and stored_name(outside[0].name), outside
    assert secret[:32] not in outside[0].read_bytes()

    # Nothing enters the encrypted folder unsealed: a plain file is not moved in as it is.
    (service.mnt / "plain.txt").write_bytes(b"plain text outside")
    try:
        os.rename(service.mnt / "plain.txt", vault / "plain.txt")
    except OSError:
        pass
    for item in base.rglob("*"):
        assert stored_name(item.name), item
        if item.is_file():
            assert b"plain text outside" not in item.read_bytes(), item

    (vault / "kept.txt").write_bytes(b"kept across a restart")
    locked = client.unary("LockEncryptedFile", pb.FileRequest(path="/Cloud/Vault"), pb.FileOperationResult)
    assert locked.success, locked
    assert wait_until(lambda: base.name in os.listdir(service.mnt))

    with pytest.raises(grpc.RpcError) as info:
        client.unary("UnlockEncryptedFile",
                     pb.UnlockEncryptedFileRequest(path="/Cloud/" + base.name, password="wrong"),
                     pb.FileOperationResult)
    assert "invalid file name or password" in (info.value.details() or "")
    unlocked = client.unary("UnlockEncryptedFile",
                            pb.UnlockEncryptedFileRequest(path="/Cloud/" + base.name, password=FOLDER_PASSWORD,
                                                          permanent_unlock=True),
                            pb.FileOperationResult)
    assert unlocked.success, unlocked

    # Renamed, the folder keeps its saved password.
    assert wait_until(lambda: (service.mnt / "Vault").is_dir())
    os.rename(service.mnt / "Vault", service.mnt / "Renamed")
    code, err = service.stop()
    assert code == 0, err
    service.start()
    # The saved password opens the folder again after the restart.
    assert wait_until(lambda: (service.mnt / "Renamed").is_dir(), timeout=30), os.listdir(service.mnt)
    assert (service.mnt / "Renamed" / "kept.txt").read_bytes() == b"kept across a restart"
    service.stop()

    logs = log_text(service.home)
    assert FOLDER_PASSWORD not in logs
    for path in service.home.rglob("*"):
        if path.is_file() and path.stat().st_size < 50_000_000:
            assert FOLDER_PASSWORD.encode() not in path.read_bytes(), path


WRITER = """
import os, sys
data = open(sys.argv[1], "rb").read()
mode = sys.argv[3]
if mode == "write":
    with open(sys.argv[2], "wb", buffering=0) as f:
        for at in range(0, len(data), 1 << 20):
            f.write(data[at:at + (1 << 20)])
else:
    with open(sys.argv[2], "r+b", buffering=0) as f:
        f.seek(10)
        f.write(data[10:11])
"""


def kill_service(service):
    service.channel.close()
    service.channel = None
    service.proc.signal(signal.SIGKILL)
    service.proc.finish()
    service.proc = None


def read_or_decrypt_error(path):
    """The file's bytes through the mount, or None for the read error of a block that does not
    open."""
    try:
        return path.read_bytes()
    except OSError as e:
        assert e.errno == errno.EIO, e
        return None


def test_kill_during_writes_and_reencryption(service, pb, tmp_path):  # noqa: F811
    client = service.start()
    base, vault = make_vault(client, pb, service)

    # Killed while a file is being written: what it holds afterwards is what was written.
    data = os.urandom(64 << 20)
    source = tmp_path / "data.bin"
    source.write_bytes(data)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(source), str(vault / "w.bin"), "write"],
                              stderr=subprocess.DEVNULL)
    assert wait_until(lambda: any(f.stat().st_size > (4 << 20) for f in base.iterdir()), timeout=60)
    kill_service(service)
    writer.wait(timeout=60)
    service.start()
    assert wait_until(vault.is_dir, timeout=30)
    got = read_or_decrypt_error(vault / "w.bin")
    assert got is None or data.startswith(got), len(got)
    os.unlink(vault / "w.bin")

    # Killed while a change to a stored block re-encrypts the file into a new stored file: the
    # old one stays whole, and whatever is left of the new one reads as written or fails.
    (vault / "r.bin").write_bytes(data)
    changed = bytearray(data)
    changed[10] ^= 0xFF
    source.write_bytes(bytes(changed))
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(source), str(vault / "r.bin"), "change"],
                              stderr=subprocess.DEVNULL)
    caught = wait_until(lambda: len(list(base.iterdir())) > 1 or writer.poll() is not None, timeout=60)
    assert caught and len(list(base.iterdir())) > 1, "the re-encryption ended before it was seen"
    # The new stored file is no file of the folder while it is written, and listing the folder
    # leaves it in place.
    assert os.listdir(vault) == ["r.bin"]
    kill_service(service)
    writer.wait(timeout=60)
    service.start()
    assert wait_until(vault.is_dir, timeout=30)
    # Whatever the re-encryption left shows under no name, and listing the folder removes it.
    assert os.listdir(vault) == ["r.bin"]
    assert len(list(base.iterdir())) == 1
    got = read_or_decrypt_error(vault / "r.bin")
    assert got in (data, bytes(changed)), None if got is None else len(got)


def stored_size(plain):
    """The size of the stored form of plain bytes: header, then each 65,536-byte block and its tag."""
    return 44 + plain + 16 * -(-plain // 65_536)


COPY_COMPLETED = 3
OVERWRITE = 0


def copy_task_done(client, pb, source, dest):
    def find():
        tasks = client.unary("GetCopyTasks", pb.Empty(), pb.GetCopyTasksResult).copy_tasks
        return next((t for t in tasks if t.source_path == source and t.dest_path == dest), None)
    assert wait_until(lambda: (find() or pb.CopyTaskInfo()).status == COPY_COMPLETED, timeout=60), find()
    return find()


def test_copy_task_from_another_account_into_the_encrypted_folder(service, pb, tmp_path):  # noqa: F811
    client = service.start()
    base, vault = make_vault(client, pb, service)

    source = tmp_path / "Src"
    (source / "docs" / "inner").mkdir(parents=True)
    files = {
        "empty.dat": b"",
        "note.txt": b"a short note that must not show in clear " * 3,
        "big.bin": os.urandom(200_003),
        "inner/日記.txt": "ひみつ".encode() * 30_000,
    }
    for rel, data in files.items():
        (source / "docs" / rel).write_bytes(data)
    added = client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(source)),
                         pb.AddMountPointResult)
    assert added.success, added.error_message

    copied = client.unary("CopyFile", pb.CopyFileRequest(the_file_paths=["/Src/docs"], dest_path="/Cloud/Vault"),
                          pb.FileOperationResult)
    assert copied.success, copied
    done = copy_task_done(client, pb, "/Src/docs", "/Cloud/Vault")
    assert done.uploaded_files == len(files) and done.failed_files == 0 and not done.logs, done

    def check_stored(expected):
        # The account holds stored names and sealed bytes only, one stored file per file.
        stored_files = []
        for item in base.rglob("*"):
            assert stored_name(item.name), item
            if item.is_file():
                stored_files.append(item)
                body = item.read_bytes()
                for data in expected.values():
                    if len(data) >= 32:
                        assert data[:32] not in body, item
        assert sorted(p.stat().st_size for p in stored_files) == sorted(stored_size(len(d)) for d in expected.values())
        # Through the mount, under the plain names, byte for byte.
        docs = vault / "docs"
        shown = sorted(str(p.relative_to(docs)) for p in docs.rglob("*") if p.is_file())
        assert shown == sorted(expected), shown
        for rel, data in expected.items():
            assert (docs / rel).read_bytes() == data, rel

    check_stored(files)

    # Overwrite sets the old file aside under a name of its own while the new one uploads; in the
    # encrypted folder that name is stored encrypted too, and only the new content stays.
    files["big.bin"] = os.urandom(70_001)
    (source / "docs" / "big.bin").write_bytes(files["big.bin"])
    copied = client.unary("CopyFile", pb.CopyFileRequest(the_file_paths=["/Src/docs/big.bin"],
                                                         dest_path="/Cloud/Vault/docs", conflict_policy=OVERWRITE),
                          pb.FileOperationResult)
    assert copied.success, copied
    done = copy_task_done(client, pb, "/Src/docs/big.bin", "/Cloud/Vault/docs")
    assert done.failed_files == 0 and not done.logs, done
    check_stored(files)
    # The copies' sources are left as they were.
    for rel, data in files.items():
        assert (source / "docs" / rel).read_bytes() == data, rel

    service.stop()
    assert FOLDER_PASSWORD not in log_text(service.home)
