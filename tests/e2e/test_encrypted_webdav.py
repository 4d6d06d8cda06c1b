"""An encrypted folder on a WebDAV account (a loopback Apache mod_dav) with the real binary: its
files are written through the FUSE mount and uploaded after the close; a file already on the
server, changed in place, appended to and shrunk with ordinary tools, reaches the server each
time as one whole new stored file, which reads back as the changed bytes after a restart."""
import os

from conftest import served, wait_until
from test_encrypted_folders import FOLDER_PASSWORD, stored_name
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_accounts import Service, service  # noqa: F401  (service: the started-service fixture)
from test_mount import driver  # noqa: F401  (the accounts fixture)
from test_protocol_logins import UPLOAD_WAIT, accounts, dav, dav_login, mount, needs_fuse, sh, start, unmount_left  # noqa: F401

HEADER, BLOCK, TAG = 44, 65_536, 16


def stored_size(n):
    return HEADER + n + TAG * -(-n // BLOCK)


def stored_files(server):
    """(folder, name, bytes) of every file on the server; None while an upload there removes a
    file being read."""
    out = []
    for dirpath, _, names in os.walk(server):
        for n in names:
            try:
                with open(os.path.join(dirpath, n), "rb") as f:
                    out.append((os.path.relpath(dirpath, server), n, f.read()))
            except FileNotFoundError:
                return None
    return out


def settled(server, previous, size):
    """Waits until the server holds one file, of the stored size of size plaintext bytes and
    other than previous (a new stored file has a new header); returns its bytes."""
    got = []

    def one_new_file():
        files = stored_files(server)
        if files is None or len(files) != 1 or len(files[0][2]) != stored_size(size) or files[0][2] == previous:
            return False
        got[:] = [files[0]]
        return True

    assert wait_until(one_new_file, timeout=UPLOAD_WAIT, step=0.1), [(d, n, len(b)) for d, n, b in stored_files(server) or []]
    folder, name, content = got[0]
    assert stored_name(folder) and stored_name(name), (folder, name)
    return content


def test_a_stored_file_changed_through_the_mount_reaches_the_server_whole(service, dav, tmp_path):  # noqa: F811
    pb = service.pb
    client = start(service)
    assert dav_login(client, pb, dav).success
    (folder,) = [p for p, a in accounts(client, pb).items() if a.name == "WebDAV"]
    mnt = tmp_path / "mnt"
    try:
        mount(client, pb, folder, mnt)
        made = client.unary("CreateEncryptedFolder",
                            pb.CreateEncryptedFolderRequest(parent_path=folder, folder_name="Vault",
                                                            password=FOLDER_PASSWORD, save_password=True),
                            pb.CreateFolderResult)
        assert made.result.success, made
        vault = mnt / "Vault"
        assert wait_until(vault.is_dir, timeout=30), os.listdir(mnt)
        doc = vault / "doc.bin"

        data = bytearray(os.urandom(200_000))
        (tmp_path / "doc.bin").write_bytes(data)
        sh("cp '%s' '%s'" % (tmp_path / "doc.bin", doc))
        stored = settled(dav.data, None, len(data))
        assert bytes(data[:64]) not in stored
        assert doc.read_bytes() == data

        # Each change re-encrypts the whole file under new keys into a new stored file.
        patch = os.urandom(10)
        (tmp_path / "patch.bin").write_bytes(patch)
        sh("dd if='%s' of='%s' bs=10 seek=7000 conv=notrunc status=none" % (tmp_path / "patch.bin", doc))
        data[70_000:70_010] = patch
        stored = settled(dav.data, stored, len(data))
        assert doc.read_bytes() == data

        sh("truncate -s 70000 '%s'" % doc)
        del data[70_000:]
        stored = settled(dav.data, stored, len(data))
        sh("printf 'appended after a partial block' >> '%s'" % doc)
        data += b"appended after a partial block"
        stored = settled(dav.data, stored, len(data))
        assert doc.read_bytes() == data
        assert os.listdir(vault) == ["doc.bin"]

        service.stop()
        start(service)
        assert wait_until(lambda: served(mnt) and vault.is_dir(), timeout=30)
        assert os.listdir(vault) == ["doc.bin"]
        assert doc.read_bytes() == data
        assert [len(b) for _, _, b in stored_files(dav.data)] == [stored_size(len(data))]
    finally:
        service.stop()
        unmount_left(mnt)
