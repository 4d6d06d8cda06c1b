#!/usr/bin/env python3
"""A backup of FILES files (1-64 KiB, in FOLDERS folders) from a local-folder account into two
local-folder accounts, against `rsync -a --delete` into two folders in the same run: the first
backup (BackupAdd until both destinations equal the source) and an incremental one after 100
changes (50 rewritten, 25 added, 25 removed; sync delete on, BackupRestartWalkingThrough until
both are equal again). Both transfer task limits are 1,000. Each backup time is printed raw and
minus the 5-second start delay every backup upload waits, with its ratio to rsync's (lower is
better).

usage: backup_bench.py QUORVALENT_BIN [files] [folders] [seed]"""
import filecmp
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from loopback import GrpcService, stop_processes

UPLOAD_DELAY = 5.0


def make_tree(top, files, folders, rng):
    per = files // folders
    for i in range(folders):
        d = top / ("folder%03d" % i)
        d.mkdir(parents=True)
        for j in range(per):
            (d / ("file%04d.bin" % j)).write_bytes(rng.randbytes(rng.randrange(1024, 64 * 1024 + 1)))


def change_tree(top, rng):
    files = sorted(p for p in top.rglob("*") if p.is_file())
    picked = rng.sample(files, 75)
    for p in picked[:50]:
        p.write_bytes(rng.randbytes(rng.randrange(1024, 64 * 1024 + 1)))
    for p in picked[50:]:
        p.unlink()
    for i in range(25):
        (top / ("folder%03d" % (i % 10)) / ("new%02d.bin" % i)).write_bytes(rng.randbytes(rng.randrange(1024, 65536)))


def same_tree(a, b):
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(same_tree(os.path.join(a, d), os.path.join(b, d)) for d in cmp.common_dirs)


def sizes(top):
    """Relative path -> size of every file below top (names and sizes only: cheap to poll)."""
    out = {}
    for folder, _, files in os.walk(top):
        for f in files:
            p = os.path.join(folder, f)
            try:
                out[os.path.relpath(p, top)] = os.stat(p).st_size
            except FileNotFoundError:
                pass
    return out


def wait_equal(src, dests, timeout=1800):
    """Polls names and sizes (a byte comparison of every poll would take the CPU the service
    needs); once they agree the trees are compared byte for byte."""
    want = sizes(src)
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < timeout:
        if all(sizes(d) == want for d in dests):
            done = time.perf_counter() - t0
            if all(same_tree(src, d) for d in dests):
                return done
        time.sleep(0.1)
    raise SystemExit("the destinations did not reach the source in %d s" % timeout)


def rsync(src, dests):
    t0 = time.perf_counter()
    for d in dests:
        subprocess.run(["rsync", "-a", "--delete", str(src) + "/", str(d) + "/"], check=True)
    return time.perf_counter() - t0


def report(name, qv, ref):
    print("%-12s backup %7.2f s (%7.2f s without the upload delay)  rsync %6.2f s  ratio %6.1f (%6.1f)"
          % (name, qv, max(qv - UPLOAD_DELAY, 0.0), ref, qv / ref, max(qv - UPLOAD_DELAY, 0.0) / ref))


def main():
    qv_bin = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    folders = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 38)
    top = Path(tempfile.mkdtemp(prefix="qv-backup-bench-"))
    service = None
    try:
        src, d1, d2 = top / "Src", top / "D1", top / "D2"
        make_tree(src, files, folders, rng)
        r1, r2 = top / "rsync1", top / "rsync2"
        ref_first = rsync(src, [r1, r2])

        service = GrpcService(qv_bin, top, {"max_preprocess_tasks": 1000, "max_process_tasks": 1000})
        pb = service.pb
        for root in (src, d1, d2):
            root.mkdir(exist_ok=True)
            added = service.call("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(root)),
                                 pb.AddMountPointResult)
            assert added.success, added.error_message
        b = pb.Backup(source_path="/Src", is_enabled=True, sync_delete_from_dest=True, file_replace_rule=1)
        for d in ("/D1", "/D2"):
            b.destinations.add(destination_path=d, is_enabled=True)
        t0 = time.perf_counter()
        service.call("BackupAdd", b, pb.Empty)
        wait_equal(src, [d1, d2])
        first = time.perf_counter() - t0

        change_tree(src, rng)
        ref_again = rsync(src, [r1, r2])
        from google.protobuf import wrappers_pb2
        t0 = time.perf_counter()
        service.call("BackupRestartWalkingThrough", wrappers_pb2.StringValue(value="/Src"), pb.Empty)
        wait_equal(src, [d1, d2])
        again = time.perf_counter() - t0

        print("%d files in %d folders into two destinations" % (files, folders))
        report("first", first, ref_first)
        report("incremental", again, ref_again)
    finally:
        if service:
            stop_processes([service.proc])
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
