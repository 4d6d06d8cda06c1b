"""A process killed while it renames and moves a deep cached tree leaves a directory-cache
database that opens and holds either the state before or the state after the change."""
import random
import signal
import subprocess
import time

import pytest

from conftest import built_program


def driver_path() -> str:
    return built_program("QV_DIR_CACHE_CRASH_DRIVER", "dir_cache_crash_driver")


def wait_for_line(proc, prefix, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            return None
        if line.startswith(prefix):
            return line
    return None


@pytest.mark.parametrize("seed", range(8))
def test_killed_writer_leaves_old_or_new_state(tmp_path, seed):
    driver = driver_path()
    db = tmp_path / "db"
    db.mkdir()
    proc = subprocess.Popen([driver, "write", str(db)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        assert wait_for_line(proc, "READY") is not None, "driver did not get ready"
        assert wait_for_line(proc, "ROUND") is not None, "driver made no progress"
        # Let it run into the middle of some write.
        time.sleep(random.Random(seed).uniform(0.0, 0.4))
        proc.send_signal(signal.SIGKILL)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=30)
        proc.stdout.close()
    check = subprocess.run([driver, "check", str(db)], capture_output=True, text=True,
                           timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr
    assert check.stdout.startswith("OK")
