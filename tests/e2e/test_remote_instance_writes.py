"""Changes through A's mount to files that B holds already end byte-exact in B's folder: a write
into the content keeps every other byte, a write after a cut keeps the bytes before it, a file
emptied or rewritten through an open that truncates holds just the new content, and a shorter
length keeps the bytes before it. Nothing else is left in B's folder. A replacement that A's
end cut short between its steps is settled by the next listing: the name holds a whole version."""
import contextlib
import os
import subprocess

from conftest import fuse_usable, missing_prerequisite, served, wait_until
from test_remote_instance import Instance, instance_b, login, make_home, mount_config, remote_accounts  # noqa: F401
from test_grpc import pb  # noqa: F401  (pb: the generated message classes)
from test_mount import driver  # noqa: F401  (the accounts fixture)


def content_of(path):
    """The file's bytes, or None while it is not there (a replacement takes the name at close)."""
    try:
        return path.read_bytes()
    except FileNotFoundError:
        return None


def dd(*args):
    done = subprocess.run(["dd", "status=none", *args], capture_output=True)
    assert done.returncode == 0, done.stderr


@contextlib.contextmanager
def a_mounting_b(start_qv, tmp_path, driver, pb, b, token):  # noqa: F811
    """A with B's account mounted; yields the account's folder in A's mount."""
    if not fuse_usable():
        missing_prerequisite("changes through A's mount need root and /dev/fuse")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    a = Instance(start_qv, make_home(tmp_path, "a", driver, mount_config(mnt)), pb)
    client = a.start()
    try:
        b_http, _ = b.ports()
        assert login(client, pb, "http://127.0.0.1:%d" % b_http, token).success
        client.unary("SetSystemSettings", pb.SystemSettings(upload_delay_secs=0), pb.Empty)
        (account,) = remote_accounts(client, pb)
        assert wait_until(lambda: served(mnt), timeout=60)
        yield mnt / account.path.strip("/")
    finally:
        a.stop()


def test_changes_to_files_b_holds_end_byte_exact_in_bs_folder(start_qv, tmp_path, driver, pb, instance_b):  # noqa: F811
    b, token, folder, _ = instance_b
    big = os.urandom(3 * 1024 * 1024 + 17)
    before = {
        "big.bin": big,
        "small.txt": b"0123456789" * 100,
        "empty.txt": b"will be emptied",
        "rewritten.txt": b"abcdefghij" * 50,
        "copied.bin": os.urandom(70000),
    }
    for name, data in before.items():
        (folder / name).write_bytes(data)
    with a_mounting_b(start_qv, tmp_path, driver, pb, b, token) as root:
        expected = {}
        # Into the content, across a block: every other byte stays.
        dd("if=/dev/zero", "of=%s" % (root / "big.bin"), "bs=4096", "seek=10", "count=1", "conv=notrunc")
        expected["big.bin"] = big[:40960] + bytes(4096) + big[40960 + 4096:]
        assert (root / "big.bin").read_bytes() == expected["big.bin"]
        # dd without notrunc cuts at its offset, then writes there.
        dd("if=/dev/zero", "of=%s" % (root / "small.txt"), "bs=10", "seek=5", "count=2")
        expected["small.txt"] = before["small.txt"][:50] + bytes(20)
        with open(root / "empty.txt", "w"):
            pass
        expected["empty.txt"] = b""
        with open(root / "rewritten.txt", "w") as f:
            f.write("new content")
        expected["rewritten.txt"] = b"new content"
        # cp over an existing file: B ends with the new content only.
        replacement = tmp_path / "replacement.bin"
        replacement.write_bytes(os.urandom(1024 * 1024 + 1))
        subprocess.run(["cp", str(replacement), str(root / "copied.bin")], check=True)
        expected["copied.bin"] = replacement.read_bytes()
        for name in ("small.txt", "empty.txt", "rewritten.txt", "big.bin", "copied.bin"):
            assert wait_until(lambda: content_of(folder / name) == expected[name], timeout=60), name
        os.truncate(root / "rewritten.txt", 3)
        assert wait_until(lambda: content_of(folder / "rewritten.txt") == b"new", timeout=60)
        assert sorted(p.name for p in folder.iterdir()) == sorted(before)


def test_a_replacement_cut_short_is_settled_by_the_next_listing(start_qv, tmp_path, driver, pb, instance_b):  # noqa: F811
    """B's folder as A's end leaves it between the steps of a replacement (B's rename never
    overwrites, so the old file stands aside while the new one takes its name)."""
    b, token, folder, _ = instance_b
    # Ended after moving the old file aside: the name is free, the new content whole beside it.
    (folder / ".cut.txt.qv-replaced").write_bytes(b"old version")
    (folder / ".cut.txt.qv-9.part").write_bytes(b"new version")
    # Ended after the new file took the name: the old one is left aside.
    (folder / "placed.txt").write_bytes(b"new version")
    (folder / ".placed.txt.qv-replaced").write_bytes(b"old version")
    with a_mounting_b(start_qv, tmp_path, driver, pb, b, token) as root:
        names = os.listdir(root)
        assert "cut.txt" in names and "placed.txt" in names, names
        assert not [n for n in names if n.endswith(".qv-replaced")], names
        assert (root / "cut.txt").read_bytes() == b"old version"
        assert (root / "placed.txt").read_bytes() == b"new version"
        assert content_of(folder / "cut.txt") == b"old version"
        assert content_of(folder / "placed.txt") == b"new version"
        assert sorted(p.name for p in folder.iterdir()) == [".cut.txt.qv-9.part", "cut.txt", "placed.txt"]
