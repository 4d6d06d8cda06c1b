"""A process killed with SIGKILL while it writes cloud-file chunks into the disk cache leaves
cache files that a restarted process serves correctly: every byte a cache file claims is the
cloud file's own byte (never a hole read as zeros), and writing resumes on the same files."""
import random
import signal
import subprocess
import time

import pytest

from conftest import built_program


def driver_path() -> str:
    return built_program("QV_DISK_CACHE_CRASH_DRIVER", "disk_cache_crash_driver")


def wait_for_line(proc, prefix, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            return None
        if line.startswith(prefix):
            return line
    return None


def check(driver, cache_dir):
    result = subprocess.run([driver, "check", str(cache_dir)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("OK"), result.stdout
    fields = dict(item.split("=") for item in result.stdout.split()[1:])
    return int(fields["bytes"])


@pytest.mark.parametrize("seed", range(3))
def test_killed_cache_writer_never_serves_wrong_bytes(tmp_path, seed):
    driver = driver_path()
    cache_dir = tmp_path / "file_buffer_cache"
    rng = random.Random(seed)
    served = []
    # Several kill and restart cycles on one folder: each restart scans what the last
    # process left and goes on writing into the same cache files.
    for cycle in range(4):
        proc = subprocess.Popen([driver, "write", str(cache_dir)], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        try:
            assert wait_for_line(proc, "READY") is not None, "driver did not get ready"
            for _ in range(1 + rng.randrange(3)):
                assert wait_for_line(proc, "ROUND") is not None, "driver made no progress"
            # Kill it somewhere inside the next round's writes and flushes.
            time.sleep(rng.uniform(0.0, 0.05))
            proc.send_signal(signal.SIGKILL)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=30)
            proc.stdout.close()
        served.append(check(driver, cache_dir))
    # The cache kept content across the crashes (the checks above saw real bytes).
    assert max(served) > 0, served
