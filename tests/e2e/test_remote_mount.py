"""The mount of the remote-behaving test account (content reaches it only as whole uploads),
used with ordinary tools: writes into files it already holds (append, dd conv=notrunc, an
editor's save by rename and its save in place) reach the account's real files byte for byte,
also when the service is killed with SIGKILL before or during the uploads and started again;
the account never holds a mix of old and new content."""
import json
import os
import signal
import subprocess

import pytest

from conftest import fuse_usable, log_text, missing_prerequisite, mount_entry, served, wait_until, write_mount_config

UPLOAD_WAIT = 90


def sh(command):
    done = subprocess.run(["bash", "-c", command], capture_output=True)
    assert done.returncode == 0, (command, done.stderr)


def write_settings(home, upload_delay_secs, workers=2):
    (home / "systemsettings.json").write_text(json.dumps({
        "dir_cache_ttl_secs": 40, "max_preprocess_tasks": workers, "max_process_tasks": workers,
        "upload_delay_secs": upload_delay_secs}))


class SimMount:
    def __init__(self, sim, home, mnt):
        self.sim, self.home, self.mnt = sim, home, mnt
        self.folder = mnt / sim.folder
        self.proc = None

    def start(self):
        self.proc = self.sim.start()
        assert wait_until(self.ready, timeout=60), log_text(self.home)[-4000:]

    def ready(self):
        # A mount left by a killed run may still answer a stat from the kernel's caches, but
        # never a listing (ENOTCONN) until the new one replaces it.
        try:
            os.listdir(self.folder)
            return served(self.mnt)
        except OSError:
            return False

    def stop(self, sig=signal.SIGTERM):
        self.proc.signal(sig)
        code, _, _ = self.proc.finish()
        return code


@pytest.fixture
def sim_mount(remote_sim, qv_home, tmp_path):
    if not fuse_usable():
        missing_prerequisite("needs root and /dev/fuse")
    mnt = tmp_path / "mnt"
    write_mount_config(qv_home, mnt)
    m = SimMount(remote_sim, qv_home, mnt)
    yield m
    if m.proc is not None and m.proc.popen.poll() is None:
        m.proc.popen.kill()
        m.proc.popen.communicate()
    if mount_entry(mnt) is not None:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def payload(n, seed):
    return bytes((i * 7 + seed * 13 + i // 251) % 256 for i in range(n))


# Each edit: the file, its content before, the ordinary tools that change it through the mount
# (given the file's path and a scratch folder), and the content after.
DD_BEFORE = payload(3 * 1024 * 1024 + 17, 1)
DD_PATCH = payload(70_000, 2)
DD_AT = 1_500_000
EDITS = [
    ("append.txt", b"first line\n",
     lambda path, scratch: sh("printf 'second line\\n' >> '%s'" % path),
     b"first line\nsecond line\n"),
    ("patched.bin", DD_BEFORE,
     lambda path, scratch: ((scratch / "patch").write_bytes(DD_PATCH),
                            sh("dd if='%s' of='%s' bs=4096 seek=%d oflag=seek_bytes conv=notrunc status=none"
                               % (scratch / "patch", path, DD_AT))),
     DD_BEFORE[:DD_AT] + DD_PATCH + DD_BEFORE[DD_AT + len(DD_PATCH):]),
    ("renamed.txt", b"the saved version\n" * 100,
     lambda path, scratch: sh("printf 'an editor wrote this\\n' > '%s.swp' && mv '%s.swp' '%s'" % (path, path, path)),
     b"an editor wrote this\n"),
    ("in place.txt", b"a longer first version of the file\n" * 50,
     lambda path, scratch: sh("printf 'rewritten in place\\n' > '%s'" % path),
     b"rewritten in place\n"),
]


class Watch:
    """Every look at the account's files: each must show the old or the new content."""

    def __init__(self, root):
        self.root = root
        self.mixed = []

    def arrived(self):
        done = True
        for name, before, _, after in EDITS:
            path = self.root / name
            try:
                seen = path.read_bytes()
            except FileNotFoundError:
                # The editor's rename replaces the file: it may be missing for a moment only
                # between the old and the new version, never hold something else.
                done = False
                continue
            if seen not in (before, after):
                self.mixed.append((name, len(seen)))
            done = done and seen == after
        return done

    def expect_all_arrived(self, timeout=UPLOAD_WAIT):
        assert wait_until(self.arrived, timeout=timeout), self.state()
        assert self.mixed == []
        # Nothing else stays in the account: no upload under a temporary name, no partial file. A
        # task restored after a kill may upload once more after its content has arrived.
        wanted = sorted(name for name, _, _, _ in EDITS)
        listed = lambda: sorted(p.name for p in self.root.iterdir())  # noqa: E731
        assert wait_until(lambda: listed() == wanted, timeout=timeout), listed()

    def state(self):
        return {name: (self.root / name).read_bytes()[:40] if (self.root / name).exists() else None
                for name, _, _, _ in EDITS}, self.mixed


def seed_account(root):
    for name, before, _, _ in EDITS:
        (root / name).write_bytes(before)


def edit_through_mount(m, tmp_path, unread=()):
    """Applies every edit, then reads each file back through the mount (except those named in
    unread)."""
    scratch = tmp_path / "scratch"
    scratch.mkdir(exist_ok=True)
    for name, _, change, _ in EDITS:
        change(m.folder / name, scratch)
    for name, _, _, after in EDITS:
        if name not in unread:
            assert (m.folder / name).read_bytes() == after, name


def test_writes_into_uploaded_files_reach_the_account_whole(sim_mount, remote_sim, qv_home, tmp_path):
    write_settings(qv_home, upload_delay_secs=1)
    m = sim_mount
    m.start()
    # The first versions go up through the mount too.
    for name, before, _, _ in EDITS:
        (tmp_path / "first").write_bytes(before)
        sh("cp '%s' '%s'" % (tmp_path / "first", m.folder / name))
    first = Watch(remote_sim.root)
    assert wait_until(lambda: all((remote_sim.root / n).exists() and (remote_sim.root / n).read_bytes() == b
                                  for n, b, _, _ in EDITS), timeout=UPLOAD_WAIT), first.state()

    edit_through_mount(m, tmp_path)
    Watch(remote_sim.root).expect_all_arrived()
    assert m.stop() == 0
    assert mount_entry(m.mnt) is None


def test_kill_9_before_the_uploads_and_a_restart_deliver_every_write(sim_mount, remote_sim, qv_home, tmp_path):
    seed_account(remote_sim.root)
    # The uploads wait long enough that the kills come first.
    write_settings(qv_home, upload_delay_secs=3600)
    m = sim_mount
    m.start()
    edit_through_mount(m, tmp_path)
    m.stop(signal.SIGKILL)
    watch = Watch(remote_sim.root)
    assert not watch.arrived() and watch.mixed == []

    # Started again, the mount lists and reads the written content while the uploads wait.
    m.start()
    assert sorted(os.listdir(m.folder)) == sorted(name for name, _, _, _ in EDITS)
    for name, _, _, after in EDITS:
        assert os.stat(m.folder / name).st_size == len(after), name
        assert (m.folder / name).read_bytes() == after, name
    m.stop(signal.SIGKILL)
    assert not watch.arrived() and watch.mixed == []

    write_settings(qv_home, upload_delay_secs=1)
    m.start()
    watch.expect_all_arrived()
    for name, _, _, after in EDITS:
        assert (m.folder / name).read_bytes() == after, name
    assert m.stop() == 0


def test_kill_9_during_the_uploads_and_a_restart_deliver_every_write(sim_mount, remote_sim, qv_home, tmp_path):
    seed_account(remote_sim.root)
    # A worker for every upload: the held ones must not keep the others waiting.
    write_settings(qv_home, upload_delay_secs=1, workers=len(EDITS))
    m = sim_mount
    m.start()
    # Warm the account's listing, then make its reads hang: an upload of a partly rewritten
    # file reads the unchanged bytes from the account and stops there.
    assert sorted(os.listdir(m.folder)) == sorted(name for name, _, _, _ in EDITS)
    remote_sim.stall.write_text("")
    # The rewritten files need nothing of the account and arrive; the patched ones hang (and
    # so would reading them back).
    held = {"append.txt", "patched.bin"}
    edit_through_mount(m, tmp_path, unread=held)
    watch = Watch(remote_sim.root)
    assert wait_until(lambda: (watch.arrived() or True) and all(
        (remote_sim.root / name).exists() and (remote_sim.root / name).read_bytes() == after
        for name, _, _, after in EDITS if name not in held), timeout=UPLOAD_WAIT), watch.state()
    for name, before, _, _ in EDITS:
        if name in held:
            assert (remote_sim.root / name).read_bytes() == before, name
    m.stop(signal.SIGKILL)

    remote_sim.stall.unlink()
    m.start()
    watch.expect_all_arrived()
    assert m.stop() == 0
