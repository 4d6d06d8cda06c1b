#!/usr/bin/env python3
"""WalkThroughFolderTest over a local-folder account of FILES files in FOLDERS folders, against
`find` on the same tree in the same run: a cold walk (the first after the account was added), a
warm one (everything listed before), and find, which reads the same directories and sizes
straight from the kernel. Prints each time and the ratios walk / find (lower is better).

The local-folder provider lists from the disk every time (it keeps no listing in the directory
cache), so cold and warm differ by what the kernel and the service have cached, not by the
directory cache.

usage: walk_bench.py QUORVALENT_BIN [files] [folders] [runs]"""
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from loopback import GrpcService


def make_tree(top, files, folders):
    per = files // folders
    for i in range(folders):
        d = top / ("folder%04d" % i)
        d.mkdir(parents=True)
        for j in range(per):
            (d / ("file%04d.bin" % j)).write_bytes(b"x" * (1 + (i + j) % 7))


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    qv_bin = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    folders = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    top = Path(tempfile.mkdtemp(prefix="qv-walk-bench-"))
    service = None
    try:
        tree = top / "Tree"
        make_tree(tree, files, folders)
        service = GrpcService(qv_bin, top)
        pb = service.pb
        added = service.call("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(tree)),
                             pb.AddMountPointResult)
        assert added.success, added.error_message

        def walk():
            r = service.call("WalkThroughFolderTest", pb.FileRequest(path="/Tree"), pb.SyncFileChangesFromCloudResult)
            return r.file_count, r.folder_count

        def find():
            out = subprocess.run(["find", str(tree), "-mindepth", "1", "-printf", "%y %s\n"], capture_output=True,
                                 text=True, check=True).stdout.splitlines()
            return sum(1 for line in out if line[0] == "f"), sum(1 for line in out if line[0] == "d")

        cold, counts = timed(walk)
        assert counts == (files // folders * folders, folders), counts
        warm_runs, find_runs = [], []
        for _ in range(runs):
            t, got = timed(find)
            assert got == counts, got
            find_runs.append(t)
            t, got = timed(walk)
            assert got == counts, got
            warm_runs.append(t)
        best_find, best_warm = min(find_runs), min(warm_runs)
        print("tree: %d files in %d folders" % counts)
        print("find: best %.3f s, median %.3f s" % (best_find, statistics.median(find_runs)))
        print("walk cold: %.3f s, ratio to find %.1f" % (cold, cold / best_find))
        print("walk warm: best %.3f s, median %.3f s, ratio to find %.1f"
              % (best_warm, statistics.median(warm_runs), best_warm / best_find))
    finally:
        if service is not None:
            service.proc.terminate()
            service.proc.wait(timeout=30)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
