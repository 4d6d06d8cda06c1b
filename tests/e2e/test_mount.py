"""The service's FUSE mount of a local-folder account, used with ordinary tools: results are
checked byte for byte against the account's folder; SIGTERM unmounts, and a mount left behind
by kill -9 is cleaned up by the next start."""
import errno
import os
import random
import shutil
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import fuse_usable, log_text, missing_prerequisite, mount_entry, served, wait_until, write_web_config

PASSWORD = "e2e mount password"


@pytest.fixture(autouse=True)
def needs_fuse():
    if not fuse_usable():
        missing_prerequisite("needs root and /dev/fuse")


def ours(mnt):
    entry = mount_entry(mnt)
    return entry is not None and entry[0] == "fuse.verolin"


@pytest.fixture
def driver(accounts_driver):
    return accounts_driver


class Mounted:
    def __init__(self, start_qv, home, root, mnt, read_only=False):
        self.start_qv, self.home, self.root, self.mnt = start_qv, home, root, mnt
        write_web_config(home, extra=(
            "\n[[mount_points]]\nname = \"Cloud\"\nsource_path = \"/Cloud\"\n"
            "mount_point = \"%s\"\nread_only = %s\nuid = 0\ngid = 0\npermission = \"\"\n"
            "local_mount = false\nauto_mount = true\n" % (mnt, "true" if read_only else "false")))
        self.proc = None

    def start(self, housekeeper=False):
        env = dict(os.environ, QUORVALENT_HOME=str(self.home))
        env.pop("FORCED_VERSION", None)
        self.proc = self.start_qv([] if housekeeper else ["Start-Service", "1"], env=env)
        unavailable = "the file-system layer is not available in this build"
        wait_until(lambda: served(self.mnt) or unavailable in log_text(self.home), timeout=60)
        if not served(self.mnt) and unavailable in log_text(self.home):
            self.stop()
            missing_prerequisite("the mount's file-system layer is not in this build")
        assert served(self.mnt), log_text(self.home)[-4000:]

    def stop(self, sig=signal.SIGTERM):
        self.proc.signal(sig)
        code, lines, err = self.proc.finish()
        return code


@pytest.fixture
def service(start_qv, qv_home, driver, tmp_path):
    if not fuse_usable():
        pytest.fail("needs root and /dev/fuse")
    root = tmp_path / "account"
    root.mkdir()
    mnt = tmp_path / "mnt"
    driver(qv_home, "login", "user@example.com", PASSWORD)
    driver(qv_home, "add", "%s=/Cloud" % root)
    made = []

    def make(read_only=False):
        m = Mounted(start_qv, qv_home, root, mnt, read_only)
        made.append(m)
        return m

    yield make
    for m in made:
        if m.proc is not None and m.proc.popen.poll() is None:
            m.proc.popen.kill()
            m.proc.popen.communicate()
    if mount_entry(mnt) is not None:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def run(*args, **kw):
    done = subprocess.run(list(args), capture_output=True, **kw)
    assert done.returncode == 0, (args, done.stderr)
    return done.stdout


def same_tree(a, b):
    def files(top):
        out = {}
        for dirpath, dirs, names in os.walk(top):
            for d in dirs:
                out[os.path.relpath(os.path.join(dirpath, d), top) + "/"] = None
            for n in names:
                p = os.path.join(dirpath, n)
                out[os.path.relpath(p, top)] = Path(p).read_bytes()
        return out
    return files(a) == files(b)


def test_ordinary_tools_on_the_mount(service, tmp_path):
    m = service()
    m.start()
    mnt, root = m.mnt, m.root
    # Sequential reads come in requests of 1 MiB, not of the kernel's default read-ahead.
    dev = os.stat(mnt).st_dev
    knob = Path("/sys/class/bdi/%d:%d/read_ahead_kb" % (os.major(dev), os.minor(dev)))
    assert wait_until(lambda: knob.read_text().strip() == "1024", timeout=10)
    payload = os.urandom(300_000)
    src = tmp_path / "src.bin"
    src.write_bytes(payload)

    run("mkdir", str(mnt / "dir"))
    run("cp", str(src), str(mnt / "dir" / "a.bin"))
    assert run("cat", str(mnt / "dir" / "a.bin")) == payload
    assert b"a.bin" in run("ls", "-la", str(mnt / "dir"))
    assert run("stat", "-c", "%s", str(mnt / "dir" / "a.bin")).strip() == b"300000"
    run("mv", str(mnt / "dir" / "a.bin"), str(mnt / "b.bin"))
    run("dd", "if=/dev/zero", "of=%s" % (mnt / "b.bin"), "bs=1000", "seek=10", "count=3", "conv=notrunc")
    expected = bytearray(payload)
    expected[10_000:13_000] = bytes(3000)
    run("truncate", "-s", "250000", str(mnt / "b.bin"))
    del expected[250_000:]
    assert (mnt / "b.bin").read_bytes() == bytes(expected)

    # An editor-style save: write a temporary file, rename it over the original.
    (mnt / "note.txt").write_text("first")
    (mnt / ".note.txt.swp").write_text("second version")
    os.rename(mnt / ".note.txt.swp", mnt / "note.txt")
    assert (mnt / "note.txt").read_text() == "second version"

    run("rmdir", str(mnt / "dir"))
    assert b"Quorvalent-Cloud" in run("df", str(mnt))
    tree = tmp_path / "tree"
    for i in range(20):
        (tree / ("sub%d" % (i % 4))).mkdir(parents=True, exist_ok=True)
        (tree / ("sub%d" % (i % 4)) / ("f%d" % i)).write_bytes(os.urandom(1000 * i))
    run("rsync", "-a", str(tree) + "/", str(mnt / "tree"))
    back = tmp_path / "back"
    run("rsync", "-a", str(mnt / "tree") + "/", str(back))
    assert same_tree(tree, back)
    run("rm", "-r", str(mnt / "tree" / "sub0"))

    assert wait_until(lambda: (root / "b.bin").exists() and (root / "b.bin").read_bytes() == bytes(expected)
                      and (root / "note.txt").read_text() == "second version"
                      and not (root / "tree" / "sub0").exists(), timeout=60)
    assert sorted(p.name for p in root.iterdir()) == ["b.bin", "note.txt", "tree"]
    assert m.stop() == 0
    assert mount_entry(mnt) is None


def test_random_operations_match_a_model(service):
    m = service()
    m.start()
    rng = random.Random(1234)
    model = bytearray()
    names = ["r0.bin", "r1.bin"]
    path = m.mnt / names[0]
    fd = os.open(path, os.O_CREAT | os.O_RDWR, 0o644)
    try:
        for step in range(2000):
            op = rng.choice(["write", "write", "read", "truncate", "rename"])
            if op == "write":
                off = rng.randrange(0, len(model) + 5000)
                data = rng.randbytes(rng.randrange(1, 20000))
                assert os.pwrite(fd, data, off) == len(data)
                if len(model) < off:
                    model.extend(bytes(off - len(model)))
                model[off:off + len(data)] = data
            elif op == "read":
                off = rng.randrange(0, len(model) + 10)
                n = rng.randrange(0, 30000)
                assert os.pread(fd, n, off) == bytes(model[off:off + n]), step
            elif op == "truncate":
                size = rng.randrange(0, len(model) + 3000)
                os.ftruncate(fd, size)
                if size < len(model):
                    del model[size:]
                else:
                    model.extend(bytes(size - len(model)))
            else:
                new = m.mnt / names[1 - names.index(path.name)]
                os.rename(path, new)
                path = new
        assert os.fstat(fd).st_size == len(model)
    finally:
        os.close(fd)
    assert path.read_bytes() == bytes(model)
    assert wait_until(lambda: (m.root / path.name).exists()
                      and (m.root / path.name).read_bytes() == bytes(model), timeout=60)


def test_kill_9_leaves_a_stale_mount_that_the_next_start_cleans_up(service):
    m = service()
    m.start()
    (m.mnt / "kept.txt").write_text("kept")
    assert wait_until(lambda: (m.root / "kept.txt").exists(), timeout=60)
    m.stop(signal.SIGKILL)
    assert ours(m.mnt)
    with pytest.raises(OSError):
        os.stat(m.mnt)
    m.start()
    assert (m.mnt / "kept.txt").read_text() == "kept"
    assert m.stop() == 0
    assert mount_entry(m.mnt) is None


def test_sigterm_to_the_housekeeper_unmounts_and_keeps_closed_files(service):
    m = service()
    m.start(housekeeper=True)
    (m.mnt / "closed.txt").write_text("closed before the stop")
    assert m.stop() == 0
    assert mount_entry(m.mnt) is None
    # Uploaded before the stop, or by the next start from its queued task.
    if not (m.root / "closed.txt").exists():
        m.start()
        assert wait_until(lambda: (m.root / "closed.txt").exists(), timeout=60)
        assert m.stop() == 0
    assert (m.root / "closed.txt").read_text() == "closed before the stop"


def test_a_file_deleted_while_open_keeps_working_until_its_last_close(service):
    m = service()
    (m.root / "existing.txt").write_bytes(b"on the disk")
    m.start()
    fd = os.open(m.mnt / "gone.txt", os.O_CREAT | os.O_RDWR, 0o644)
    ro = os.open(m.mnt / "existing.txt", os.O_RDONLY)
    os.write(fd, b"before")
    os.unlink(m.mnt / "gone.txt")
    os.unlink(m.mnt / "existing.txt")
    # The account's folder sees both deletions at once.
    assert not (m.root / "gone.txt").exists() and not (m.root / "existing.txt").exists()
    assert not (m.mnt / "gone.txt").exists()
    # A new file of the same name is another file.
    (m.mnt / "gone.txt").write_bytes(b"new one")
    os.rename(m.mnt / "gone.txt", m.mnt / "renamed.txt")
    assert os.pwrite(fd, b" and after", 6) == 10
    assert os.pread(fd, 100, 0) == b"before and after"
    assert os.pread(ro, 100, 0) == b"on the disk"
    st = os.fstat(fd)
    assert (st.st_size, st.st_nlink) == (16, 0)
    assert os.fstat(ro).st_size == 11
    os.fsync(fd)
    os.ftruncate(fd, 6)
    assert os.pread(fd, 100, 0) == b"before"
    os.close(fd)
    os.close(ro)
    assert (m.mnt / "renamed.txt").read_bytes() == b"new one"
    (m.mnt / "alive.txt").write_text("the mount still serves")
    # Queued after the deleted file's last close: once it is uploaded, so would that one be.
    assert wait_until(lambda: (m.root / "alive.txt").exists() and (m.root / "renamed.txt").exists(), timeout=60)
    assert sorted(p.name for p in m.root.iterdir()) == ["alive.txt", "renamed.txt"]
    assert (m.root / "renamed.txt").read_bytes() == b"new one"
    assert m.stop() == 0


def test_read_only_mount_refuses_changes(service):
    m = service(read_only=True)
    (m.root / "r.txt").write_text("read me")
    m.start()
    assert (m.mnt / "r.txt").read_text() == "read me"
    for call in (lambda: (m.mnt / "w.txt").write_text("x"),
                 lambda: os.mkdir(m.mnt / "d"),
                 lambda: os.unlink(m.mnt / "r.txt")):
        with pytest.raises(OSError) as e:
            call()
        assert e.value.errno == 30  # EROFS
    assert (m.root / "r.txt").read_text() == "read me"
    assert m.stop() == 0


def test_create_and_mkdir_keep_the_requested_mode(service):
    m = service()
    m.start()
    cases = [  # (name, is_dir, requested mode, expected mode)
        ("private.txt", False, 0o600, 0o600),
        ("plain.txt", False, 0o644, 0o644),
        ("script.sh", False, 0o750, 0o750),
        ("secret", True, 0o700, 0o700),
        ("shared", True, 0o755, 0o755),
    ]
    old = os.umask(0o022)
    try:
        for name, is_dir, mode, _ in cases:
            if is_dir:
                os.mkdir(m.mnt / name, mode)
            else:
                os.close(os.open(m.mnt / name, os.O_CREAT | os.O_WRONLY, mode))
        # The caller's umask applies as on any file system.
        masked = [  # (name, is_dir, umask, requested mode, expected mode)
            ("masked.txt", False, 0o022, 0o666, 0o644),
            ("private-mask.txt", False, 0o077, 0o666, 0o600),
            ("no-mask.txt", False, 0o000, 0o666, 0o666),
            ("masked-dir", True, 0o027, 0o777, 0o750),
            ("no-mask-dir", True, 0o000, 0o777, 0o777),
        ]
        for name, is_dir, umask, mode, _ in masked:
            os.umask(umask)
            if is_dir:
                os.mkdir(m.mnt / name, mode)
            else:
                os.close(os.open(m.mnt / name, os.O_CREAT | os.O_WRONLY, mode))
    finally:
        os.umask(old)
    cases += [(name, is_dir, mode, expected) for name, is_dir, _, mode, expected in masked]
    for name, is_dir, _, expected in cases:
        st = os.stat(m.mnt / name)
        assert (st.st_mode & 0o7777, bool(st.st_mode & 0o040000)) == (expected, is_dir), name
    # Kept across a restart of the service.
    assert m.stop() == 0
    m.start()
    for name, _, _, expected in cases:
        assert os.stat(m.mnt / name).st_mode & 0o7777 == expected, name
    assert m.stop() == 0


def test_times_move_as_on_a_local_disk(service):
    """Times that only the mount can move: set to the past first (through the mount, or on the
    account's folder behind its back), each operation must bring them to the present."""
    m = service()
    past = 1_000_000_000
    for d in ("a", "b", "c"):
        (m.root / d).mkdir()
    for name in ("chmod.txt", "chown.txt", "rename.txt", "write.txt", "utime.txt", "unlink.txt"):
        (m.root / "c" / name).write_text(name)
        os.utime(m.root / "c" / name, (past, past))
    m.start()
    mnt = m.mnt

    def set_past(*items):
        for item in items:
            os.utime(mnt / item, (past, past))

    def append(item):
        with open(mnt / item, "a") as f:
            f.write("more")

    cases = [  # (what, items set to the past first, the operation, items whose mtime moves, items whose ctime moves)
        ("create", ["a"], lambda: (mnt / "a" / "new.txt").write_text("x"), ["a"], ["a"]),
        ("mkdir", ["a"], lambda: os.mkdir(mnt / "a" / "sub"), ["a"], ["a"]),
        ("rmdir", ["a"], lambda: os.rmdir(mnt / "a" / "sub"), ["a"], ["a"]),
        ("move", ["a", "b"], lambda: os.rename(mnt / "a" / "new.txt", mnt / "b" / "moved.txt"),
         ["a", "b"], ["a", "b", "b/moved.txt"]),
        ("rename", ["c"], lambda: os.rename(mnt / "c" / "rename.txt", mnt / "c" / "renamed.txt"),
         ["c"], ["c", "c/renamed.txt"]),
        ("unlink", ["b"], lambda: os.unlink(mnt / "b" / "moved.txt"), ["b"], ["b"]),
        ("chmod", [], lambda: os.chmod(mnt / "c" / "chmod.txt", 0o600), [], ["c/chmod.txt"]),
        ("chown", [], lambda: os.chown(mnt / "c" / "chown.txt", 12, 34), [], ["c/chown.txt"]),
        ("write", [], lambda: append("c/write.txt"), ["c/write.txt"], ["c/write.txt"]),
        ("write after utime", ["c/utime.txt"], lambda: append("c/utime.txt"), ["c/utime.txt"], ["c/utime.txt"]),
    ]
    for what, before, op, modified, changed in cases:
        set_past(*before)
        start = int(time.time())
        op()
        for item in modified:
            assert os.stat(mnt / item).st_mtime >= start, (what, item)
        for item in changed:
            assert os.stat(mnt / item).st_ctime >= start, (what, item)
        # What the operation did not touch keeps its time.
        for item in set(before) - set(modified):
            assert os.stat(mnt / item).st_mtime == past, (what, item)
    assert os.stat(mnt / "c" / "unlink.txt").st_mtime == past
    assert m.stop() == 0


def test_listing_shows_every_entry_with_its_attributes(service):
    m = service()
    # Enough entries that a listing takes several kernel requests.
    names = ["f%03d with space.bin" % i for i in range(300)] + ["ünïcödé.txt", "d1", "d2"]
    for i, name in enumerate(names):
        if name.startswith("d"):
            (m.root / name).mkdir()
            (m.root / name / "inner.txt").write_text("inner %s" % name)
        else:
            (m.root / name).write_bytes(b"x" * i)
    m.start()

    def listing(top):
        return {e.name: (e.is_dir(), e.stat().st_size if e.is_file() else 0) for e in os.scandir(top)}

    expected = listing(m.root)
    assert listing(m.mnt) == expected
    # The nodes a listing handed out answer lookups, reads and renames.
    for i in range(0, 300, 37):
        assert (m.mnt / names[i]).read_bytes() == b"x" * i
    assert (m.mnt / "d1" / "inner.txt").read_text() == "inner d1"
    os.rename(m.mnt / names[5], m.mnt / "d2" / "moved.bin")
    os.unlink(m.mnt / names[6])
    del expected[names[5]], expected[names[6]]
    assert listing(m.mnt) == expected
    assert listing(m.mnt / "d2") == {"inner.txt": (False, len("inner d2")), "moved.bin": (False, 5)}
    assert (m.mnt / "d2" / "moved.bin").read_bytes() == b"x" * 5
    assert m.stop() == 0


def test_copied_files_are_listed_at_once_and_lookups_see_the_folder(service, tmp_path):
    m = service()
    m.start()
    src = tmp_path / "src"
    names = {"a": ["a%03d.txt" % i for i in range(200)], "b/c": ["c%02d.bin" % i for i in range(30)]}
    for folder, files in names.items():
        (src / folder).mkdir(parents=True)
        for i, name in enumerate(files):
            (src / folder / name).write_bytes(b"%d" % i * (i + 1))
    run("cp", "-r", str(src), str(m.mnt / "copy"))
    # The next listing of each folder shows every file created through the mount.
    assert sorted(os.listdir(m.mnt / "copy")) == ["a", "b"]
    for folder, files in names.items():
        assert sorted(os.listdir(m.mnt / "copy" / folder)) == files
    assert same_tree(src, m.mnt / "copy")
    assert same_tree(src, m.root / "copy")
    # A lookup asks the folder: a file made beside the mount is seen at once, also right after
    # a lookup found nothing under its name.
    assert not (m.mnt / "copy" / "b" / "late.txt").exists()
    for folder in ("a", "b"):
        (m.root / "copy" / folder / "late.txt").write_bytes(b"late")
        assert (m.mnt / "copy" / folder / "late.txt").read_bytes() == b"late"
    with pytest.raises(FileExistsError):
        os.open(m.mnt / "copy" / "a" / "a007.txt", os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    assert m.stop() == 0


def test_lookups_follow_folders_renamed_and_replaced_behind_the_mount(service):
    """Lookups below a folder the mount has just used go by the folder's path, never by the
    folder it found there before: a folder renamed and replaced beside the mount, or through
    it, shows what its path holds now."""
    m = service()
    m.start()
    (m.mnt / "a" / "sub").mkdir(parents=True)
    (m.mnt / "a" / "sub" / "one.txt").write_text("one")
    (m.root / "a" / "sub" / "old.txt").write_text("old")
    # The mount has looked in a/sub (and found nothing under this name).
    assert not (m.mnt / "a" / "sub" / "new.txt").exists()
    os.rename(m.root / "a", m.root / "b")
    (m.root / "a" / "sub").mkdir(parents=True)
    (m.root / "a" / "sub" / "new.txt").write_text("new")
    assert (m.mnt / "a" / "sub" / "new.txt").read_text() == "new"
    assert not (m.mnt / "a" / "sub" / "old.txt").exists()
    assert (m.mnt / "b" / "sub" / "old.txt").read_text() == "old"
    assert sorted(os.listdir(m.mnt / "b" / "sub")) == ["old.txt", "one.txt"]
    # The same through the mount: the folder moves away, a new one takes its name.
    os.rename(m.mnt / "b", m.mnt / "c")
    (m.mnt / "b" / "sub").mkdir(parents=True)
    assert not (m.mnt / "b" / "sub" / "old.txt").exists()
    (m.mnt / "b" / "sub" / "made.txt").write_text("made")
    assert (m.mnt / "c" / "sub" / "old.txt").read_text() == "old"
    assert sorted(os.listdir(m.root / "b" / "sub")) == ["made.txt"]
    assert sorted(os.listdir(m.root / "c" / "sub")) == ["old.txt", "one.txt"]
    # A folder deleted beside the mount takes its children along.
    (m.root / "a" / "sub" / "later.txt").write_text("later")
    shutil.rmtree(m.root / "a")
    assert not (m.mnt / "a" / "sub" / "later.txt").exists()
    assert sorted(os.listdir(m.mnt)) == ["b", "c"]
    assert m.stop() == 0


def test_what_a_cloud_mount_cannot_hold_is_refused_and_leaves_nothing(service):
    """Hard links, symbolic links and special files have no form at a cloud provider."""
    m = service()
    m.start()
    (m.mnt / "a.txt").write_text("a")
    attempts = [
        ("hard link", lambda: os.link(m.mnt / "a.txt", m.mnt / "hard"), errno.EPERM),
        ("symbolic link", lambda: os.symlink("a.txt", m.mnt / "soft"), errno.ENOSYS),
        ("fifo", lambda: os.mkfifo(m.mnt / "fifo"), errno.ENOSYS),
        ("device", lambda: os.mknod(m.mnt / "dev", 0o600 | stat.S_IFCHR, os.makedev(1, 3)), errno.ENOSYS),
    ]
    for what, attempt, expected in attempts:
        with pytest.raises(OSError) as refused:
            attempt()
        assert refused.value.errno == expected, what
    assert sorted(os.listdir(m.mnt)) == ["a.txt"]
    assert sorted(os.listdir(m.root)) == ["a.txt"]
    assert m.stop() == 0
