#!/usr/bin/env python3
"""A copy task between two local-folder accounts against `cp -r` of the same tree, in one run:
a tree of FILES small files in FOLDERS folders, and one file of BIG_MIB MiB. The copy tasks run
without the start delay (QUORVALENT_COPY_TASK_DELAY_SEC=0) and with both slot limits at 256.

Prints each time and:
- the big file: the task's rate / cp's rate (goal at least 0.7), and the copy inside its upload
  apart from the time the upload waits for the dispatcher's passes;
- the tree: the task's time / the floor the dispatcher's 500 ms passes set, files / 256 x 0.5 s
  (goal at most 1.5), and its time / cp's.

usage: copy_task_bench.py QUORVALENT_BIN [files] [folders] [big_mib]"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from loopback import GrpcService

SLOTS = 256
PASS_SECS = 0.5


def make_tree(top, files, folders):
    per = files // folders
    for i in range(folders):
        d = top / ("folder%04d" % i)
        d.mkdir(parents=True)
        for j in range(per):
            (d / ("file%04d.txt" % j)).write_bytes(b"x" * (1 + (i * per + j) % 4096))
    return per * folders


def make_big(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def warm(path):
    subprocess.run(["cat"] + [str(p) for p in Path(path).rglob("*") if p.is_file()] if Path(path).is_dir()
                   else ["cat", str(path)], stdout=subprocess.DEVNULL, check=True)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def task_status(service, source, dest):
    pb = service.pb
    for t in service.call("GetCopyTasks", pb.Empty(), pb.GetCopyTasksResult).copy_tasks:
        if t.source_path == source and t.dest_path == dest:
            assert not t.logs, [l.message for l in t.logs]
            return t.status
    return None


TRANSFER, FINISH = 3, 5  # upload states


def upload_states(service):
    pb = service.pb
    listed = service.call("GetUploadFileList", pb.GetUploadFileListRequest(get_all=True), pb.GetUploadFileListResult)
    return [f.status for f in listed.upload_files]


def run_task(service, source, dest, phases=None):
    """The task's whole time and the time its walk took (until it is Scanned). With `phases` (a
    dict), the moments since the start at which its one upload was first seen transferring and
    first seen finished, polled every 20 ms."""
    pb = service.pb
    t0 = time.perf_counter()
    done = service.call("CopyFile", pb.CopyFileRequest(the_file_paths=[source], dest_path=dest),
                        pb.FileOperationResult)
    assert done.success
    scanned = None
    while True:
        status = task_status(service, source, dest)
        if scanned is None and status in (2, 3):
            scanned = time.perf_counter() - t0
        if status == 3:
            return time.perf_counter() - t0, scanned
        if phases is not None:
            states = upload_states(service)
            if states and "queued" not in phases:
                phases["queued"] = time.perf_counter() - t0
            for state, name in ((TRANSFER, "transfer"), (FINISH, "finish")):
                if state in states and name not in phases:
                    phases[name] = time.perf_counter() - t0
        time.sleep(0.02)


def main():
    qv_bin = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    folders = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    big_mib = int(sys.argv[4]) if len(sys.argv) > 4 else 1024
    top = Path(tempfile.mkdtemp(prefix="qv-copy-task-bench-"))
    service = None
    try:
        src, dst, plain = top / "Src", top / "Dst", top / "plain"
        count = make_tree(src / "tree", files, folders)
        (src / "big").mkdir()
        make_big(src / "big" / "one.bin", big_mib)
        dst.mkdir()
        plain.mkdir()
        warm(src)

        t_cp_tree = timed(lambda: subprocess.run(["cp", "-r", str(src / "tree"), str(plain / "tree")], check=True))
        t_cp_big = timed(lambda: subprocess.run(["cp", str(src / "big" / "one.bin"), str(plain / "one.bin")],
                                                check=True))
        (plain / "one.bin").unlink()
        # The upload keeps its bytes on disk before it reports them (a kill or a crash resumes
        # from there), which cp alone does not: cp followed by fdatasync is the like reference.
        t_cp_sync_big = timed(lambda: subprocess.run(
            ["sh", "-c", 'cp "$1" "$2" && sync -d "$2"', "cp", str(src / "big" / "one.bin"), str(plain / "one.bin")],
            check=True))
        shutil.rmtree(plain)

        (top / "svc").mkdir()
        service = GrpcService(qv_bin, top / "svc", settings={"max_preprocess_tasks": SLOTS, "max_process_tasks": SLOTS},
                              env={"QUORVALENT_COPY_TASK_DELAY_SEC": "0"})
        pb = service.pb
        for root in (src, dst):
            added = service.call("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(root)),
                                 pb.AddMountPointResult)
            assert added.success, added.error_message

        phases = {}
        t_task_big, _ = run_task(service, "/Src/big/one.bin", "/Dst", phases)
        assert (dst / "one.bin").stat().st_size == big_mib << 20
        t_task_tree, t_walk = run_task(service, "/Src/tree", "/Dst")
        subprocess.run(["diff", "-rq", str(src / "tree"), str(dst / "tree")], check=True)

        floor = count / SLOTS * PASS_SECS
        cp_rate, task_rate = big_mib / t_cp_big, big_mib / t_task_big
        print("big file: %d MiB; cp %.2f s (%.0f MiB/s), task %.2f s (%.0f MiB/s); task/cp rate %.2f (goal >= 0.7)"
              % (big_mib, t_cp_big, cp_rate, t_task_big, task_rate, task_rate / cp_rate))
        if "transfer" in phases and "finish" not in phases:
            # Its end fell less than a poll before the pass that removed it.
            phases["finish"] = t_task_big
        if "transfer" in phases:
            # The upload is queued, preprocessed at one pass, started at the next and removed
            # (which completes the task) at the first pass after its copy: 0.5 to 1.5 s besides
            # the copy, whatever the copy's speed.
            t_copy = phases["finish"] - phases["transfer"]
            print("big file: the copy inside the upload %.2f s: copy/cp rate %.2f, copy/(cp + fdatasync %.2f s) rate "
                  "%.2f; before it %.2f s, after it %.2f s; the passes' floor for one file is 0.5 to 1.5 s besides "
                  "the copy, so even a copy in cp's time gives a task/cp rate of at most %.2f"
                  % (t_copy, t_cp_big / t_copy, t_cp_sync_big, t_cp_sync_big / t_copy, phases["transfer"],
                     t_task_big - phases["finish"], t_cp_big / (t_cp_big + 0.5)))
        print("tree: %d files in %d folders; cp -r %.2f s, task %.2f s; floor %d/%d x %.1f s = %.2f s; "
              "task/floor %.2f (goal <= 1.5); task/cp %.1f; the walk that queued the uploads %.2f s"
              % (count, folders, t_cp_tree, t_task_tree, count, SLOTS, PASS_SECS, floor, t_task_tree / floor,
                 t_task_tree / t_cp_tree, t_walk))
    finally:
        if service is not None:
            service.stop()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
