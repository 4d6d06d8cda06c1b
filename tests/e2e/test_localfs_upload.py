"""An upload into a local folder that is killed midway resumes after a restart and ends with
a byte-identical file and nothing of its temporary files left behind."""
import json
import os
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import QvProcess, built_program

SEGMENT = 16 * 1024 * 1024
SIZE = 2 * SEGMENT + 123457
# A source file of this machine is copied in the kernel and recorded every eight segments.
GROUP = 8 * SEGMENT


@pytest.fixture
def driver() -> str:
    return built_program("QV_LOCALFS_UPLOAD_DRIVER", "localfs_upload_driver")


@pytest.fixture
def folders(tmp_path):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    source = src / "movie.bin"
    source.write_bytes(os.urandom(SIZE))
    return source, dst


def start(driver, source, dst, stall_after=None, copied=False, hold_at=None):
    args = [driver, str(source), str(dst)]
    if stall_after is not None:
        args += ["--stall-after", str(stall_after)]
    if copied:
        args += ["--copied"]
    if hold_at is not None:
        args += ["--hold-at", str(hold_at)]
    popen = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    return QvProcess(popen)


def kill_when_stalled(proc, reported, source, dst):
    """Kills the driver once it has reported that many bytes and stalled; the paths of the
    temporary file and its sidecar."""
    try:
        assert proc.read_until("progress %d" % reported, timeout=120), proc.lines
        assert proc.read_until("STALLED", timeout=120), proc.lines
    finally:
        proc.signal(signal.SIGKILL)
        proc.finish()
    temp = dst / (source.name + ".vrlntmp")
    return temp, Path(str(temp) + ".progress")


def kill_midway(driver, source, dst):
    """Runs the upload until the source stalls after one segment, then kills it."""
    proc = start(driver, source, dst, stall_after=SEGMENT)
    temp, sidecar = kill_when_stalled(proc, SEGMENT, source, dst)
    assert temp.exists() and sidecar.exists()
    assert not (dst / source.name).exists()
    progress = json.loads(sidecar.read_text())
    assert progress["consumed"] == [SEGMENT]
    assert progress["file_size"] == SIZE
    return temp, sidecar


def finish_upload(driver, source, dst, copied=False):
    proc = start(driver, source, dst, copied=copied)
    code, lines, err = proc.finish(timeout=300)
    assert code == 0, (lines, err)
    assert lines[-1] == "DONE " + str(dst / source.name)
    progress = [int(l.split()[1]) for l in lines if l.startswith("progress ")]
    return progress


def assert_clean_result(source, dst):
    with open(source, "rb") as want, open(dst / source.name, "rb") as got:
        while True:
            a, b = want.read(1 << 20), got.read(1 << 20)
            assert a == b
            if not a:
                break
    left = [p.name for p in dst.iterdir() if ".vrlntmp" in p.name or ".progress" in p.name]
    assert left == []
    assert [p.name for p in dst.iterdir()] == [source.name]


def test_killed_upload_resumes_from_the_sidecar(driver, folders):
    source, dst = folders
    kill_midway(driver, source, dst)
    progress = finish_upload(driver, source, dst)
    # The restarted upload begins where the sidecar says and never goes back.
    assert progress[0] == SEGMENT
    assert progress[-1] == SIZE
    assert progress == sorted(progress)
    assert_clean_result(source, dst)


def test_short_temporary_file_restarts_from_the_beginning(driver, folders):
    source, dst = folders
    temp, _ = kill_midway(driver, source, dst)
    with open(temp, "r+b") as f:
        f.truncate(1000)
    progress = finish_upload(driver, source, dst)
    assert progress[0] == 0
    assert_clean_result(source, dst)


def test_missing_temporary_file_restarts_cleanly(driver, folders):
    source, dst = folders
    temp, sidecar = kill_midway(driver, source, dst)
    temp.unlink()
    progress = finish_upload(driver, source, dst)
    assert progress[0] == 0
    assert not sidecar.exists()
    assert_clean_result(source, dst)


def test_uninterrupted_upload_replaces_an_older_file(driver, folders):
    source, dst = folders
    (dst / source.name).write_bytes(b"older version")
    progress = finish_upload(driver, source, dst)
    assert progress[0] == 0 and progress[-1] == SIZE
    assert_clean_result(source, dst)


def test_killed_copy_resumes_from_its_last_record(driver, tmp_path):
    """A kill one segment past a record: the record claims only the bytes synced before it,
    the resumed copy drops the rest of the temporary file and ends byte-identical."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    source = src / "big.bin"
    size = GROUP + 2 * SEGMENT + 123457
    # Sparse with marked blocks: quick to make, and a misplaced byte range shows.
    with open(source, "wb") as f:
        f.truncate(size)
        for at in (0, SEGMENT - 100, GROUP - 1, GROUP + SEGMENT + 5, size - 4096):
            f.seek(at)
            f.write(os.urandom(4096))
    held = GROUP + SEGMENT
    proc = start(driver, source, dst, copied=True, hold_at=held)
    temp, sidecar = kill_when_stalled(proc, held, source, dst)
    assert temp.stat().st_size == held
    assert json.loads(sidecar.read_text())["consumed"] == [GROUP]
    assert not (dst / source.name).exists()

    progress = finish_upload(driver, source, dst, copied=True)
    assert progress[0] == GROUP
    assert progress[-1] == size
    assert progress == sorted(progress)
    assert_clean_result(source, dst)
