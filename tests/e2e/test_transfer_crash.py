"""Uploads survive kill -9: the transfer driver queues 100 written files for a local-folder
account and is killed at several moments while they upload; after each restart it restores its
tasks, and in the end every file is in the cloud folder byte-exact, once, with no task row and
no temporary file left."""
import random
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import built_program


def driver_path() -> str:
    return built_program("QV_TRANSFER_CRASH_DRIVER", "transfer_crash_driver")


def read_until(proc, prefixes, timeout=120.0):
    """The first output line starting with one of the prefixes (None at the end of output)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            return None
        if line.startswith(prefixes):
            return line.strip()
    return None


def start(driver, data, source, cloud):
    return subprocess.Popen([driver, str(data), str(source), str(cloud)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=30)
    proc.stdout.close()


@pytest.mark.parametrize("seed", [15, 1015])
def test_killed_uploads_resume_and_finish_exactly_once(tmp_path, seed):
    driver = driver_path()
    rng = random.Random(seed)
    data, source, cloud = tmp_path / "data", tmp_path / "source", tmp_path / "cloud"
    for d in (data, source, cloud):
        d.mkdir()
    expected = {}
    for i in range(100):
        size = rng.choice([0, 1, rng.randrange(2, 70000), rng.randrange(1 << 20, 3 << 20)])
        content = rng.randbytes(size)
        name = f"file{i:03}.bin"
        (source / name).write_bytes(content)
        expected[name] = content

    # Each run is killed once the driver reports at most `target` tasks left (plus a short random
    # delay), so the kills land part-way through the uploads however fast the machine is.
    kills = 0
    first = True
    targets = sorted((rng.randrange(5, 95) for _ in range(4)), reverse=True)
    for target in targets:
        proc = start(driver, data, source, cloud)
        try:
            line = read_until(proc, ("QUEUED", "DONE", "FAILED") if first else ("STARTED", "FAILED"))
            assert line is not None and not line.startswith("FAILED"), line
            if line.startswith("DONE"):
                break
            first = False
            line = read_until(proc, ("LEFT", "DONE", "FAILED"))
            while line is not None and line.startswith("LEFT") and int(line.split()[1]) > target:
                line = read_until(proc, ("LEFT", "DONE", "FAILED"))
            assert line is not None and not line.startswith("FAILED"), line
            if line.startswith("DONE"):
                break
            time.sleep(rng.uniform(0.0, 0.1))
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
                kills += 1
        finally:
            stop(proc)
    assert kills >= 2, "the uploads ended before the process could be killed twice"

    proc = start(driver, data, source, cloud)
    try:
        line = read_until(proc, ("DONE", "FAILED"), timeout=300)
        assert line == "DONE", line
    finally:
        stop(proc)

    got = {p.name: p.read_bytes() for p in cloud.iterdir()}
    assert sorted(got) == sorted(expected), "files missing or duplicated in the cloud folder"
    for name, content in expected.items():
        assert got[name] == content, name
    assert list((data / "temp").iterdir()) == []
    with sqlite3.connect(data / "quorvalent_data.sqlite") as db:
        assert db.execute("SELECT COUNT(*) FROM transfer_tasks").fetchone()[0] == 0
