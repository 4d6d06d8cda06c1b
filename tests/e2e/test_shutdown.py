"""The service always stops in order and its mount never dies: SIGTERM with a shell cd'd into
the mount and a read waiting on a provider that never answers, a reader killed while its read
waits, and Ctrl-C or a closed terminal reaching the housekeeper and the service together."""
import os
import signal
import subprocess
import time

import pytest

from conftest import (fuse_usable, log_text, missing_prerequisite, mount_entry, served, wait_until,
                      write_mount_config)

# The housekeeper's grace before it ends the service by force.
STOP_LIMIT = 10.0
# How soon a reader killed while its read waits must be gone.
REAP_LIMIT = 1.0


@pytest.fixture(autouse=True)
def needs_fuse():
    if not fuse_usable():
        missing_prerequisite("needs root and /dev/fuse")


def process_state(pid):
    """The state letter of /proc/PID/stat, None once the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def waiting_in_read(pid):
    """True while the process sleeps in read(2) (the syscall of number 0)."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            waiting = f.read().split()[:1] == ["0"]
    except OSError:
        return False
    return waiting and process_state(pid) in ("D", "S")


def unmount_leftover(mnt):
    if mount_entry(mnt) is not None:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


class StalledRead:
    """The remote-behaving account mounted with one file, a shell cd'd into the account's
    folder in the mount, and (once stall() ran) a cat of the file whose read never gets an
    answer from the account."""

    def __init__(self, sim, home, mnt):
        self.sim, self.home, self.mnt = sim, home, mnt
        self.folder = mnt / sim.folder
        (sim.root / "waiting.bin").write_bytes(os.urandom(256 * 1024))
        (sim.root / "other.bin").write_bytes(os.urandom(64 * 1024))
        write_mount_config(home, mnt)
        self.service = sim.start()
        assert wait_until(lambda: served(mnt) and (self.folder / "waiting.bin").exists(), timeout=60), \
            log_text(home)[-4000:]
        self.shell = subprocess.Popen(["/bin/sh"], cwd=self.folder, stdin=subprocess.PIPE)
        self.reader = None

    def stall(self, reader=("cat", "waiting.bin")):
        self.sim.stall.touch()
        self.reader = subprocess.Popen(list(reader), cwd=self.folder, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
        assert wait_until(lambda: waiting_in_read(self.reader.pid), timeout=30)

    def end(self):
        for proc in (self.reader, self.shell):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        if self.service.popen.poll() is None:
            self.service.popen.kill()
            self.service.popen.communicate()
        unmount_leftover(self.mnt)


@pytest.fixture
def stalled(remote_sim, qv_home, tmp_path):
    made = []

    def make():
        made.append(StalledRead(remote_sim, qv_home, tmp_path / "mnt"))
        return made[-1]

    yield make
    for m in made:
        m.end()


def test_sigterm_with_a_shell_inside_and_a_waiting_read_ends_in_time_without_a_mount(stalled):
    m = stalled()
    m.stall()
    started = time.monotonic()
    m.service.signal(signal.SIGTERM)
    try:
        code = m.service.popen.wait(timeout=STOP_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail("the service did not end within %.0f s of SIGTERM" % STOP_LIMIT)
    assert code == 0, m.service.popen.stderr.read().decode(errors="replace")[-4000:]
    assert time.monotonic() - started < STOP_LIMIT
    assert mount_entry(m.mnt) is None
    # The waiting read failed instead of hanging; the shell is still there.
    assert m.reader.wait(timeout=STOP_LIMIT) != 0
    assert m.shell.poll() is None


# Through the page cache (its read-ahead), and directly (O_DIRECT), which waits on a request
# of its own.
READERS = [("cat", "waiting.bin"),
           ("dd", "if=waiting.bin", "of=/dev/null", "bs=4096", "count=1", "iflag=direct", "status=none")]


@pytest.mark.parametrize("reader", READERS, ids=["cat", "dd-direct"])
def test_a_reader_killed_while_its_read_waits_is_reaped_at_once(stalled, reader):
    m = stalled()
    m.stall(reader)
    m.reader.kill()
    try:
        m.reader.wait(timeout=REAP_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail("the killed reader was not reaped within %.0f s (state %s)"
                    % (REAP_LIMIT, process_state(m.reader.pid)))
    # The mount serves on once the account answers again (the page the killed read asked for
    # stays with the read the kernel still waits on).
    m.sim.stall.unlink()
    assert (m.folder / "other.bin").read_bytes() == (m.sim.root / "other.bin").read_bytes()
    m.service.signal(signal.SIGTERM)
    code, _, err = m.service.finish()
    assert code == 0, err
    assert mount_entry(m.mnt) is None


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGHUP], ids=["ctrl-c", "closed-terminal"])
def test_a_terminal_signal_to_the_whole_group_ends_in_order(remote_sim, qv_home, tmp_path, sig):
    """The housekeeper leads a process group of its own, as a shell job does, and the terminal's
    signal goes to the whole group: the service ends in order (mount gone, not left dead), and
    a write still queued for upload reaches the account after the next start."""
    mnt = tmp_path / "mnt"
    write_mount_config(qv_home, mnt)
    folder = mnt / remote_sim.folder
    uploaded = remote_sim.root / "queued.txt"
    housekeeper = None
    try:
        housekeeper = remote_sim.start(args=(), preexec_fn=os.setpgrp)
        assert wait_until(lambda: served(mnt) and folder.is_dir(), timeout=60), log_text(qv_home)[-4000:]
        # Queued: the upload waits out the settings' upload delay (10 s).
        (folder / "queued.txt").write_text("written before the signal")
        os.killpg(housekeeper.pid, sig)
        code, lines, err = housekeeper.finish()
        assert code == 0, err
        assert "Child process exited normally with code 0" in lines, lines
        assert mount_entry(mnt) is None

        done = lambda: uploaded.exists() and uploaded.read_text() == "written before the signal"
        if not done():
            service = remote_sim.start()
            assert wait_until(done, timeout=90), log_text(qv_home)[-4000:]
            service.signal(signal.SIGTERM)
            assert service.finish()[0] == 0
    finally:
        # The whole group, so that no service is left holding the output pipes.
        if housekeeper is not None:
            try:
                os.killpg(housekeeper.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        unmount_leftover(mnt)
