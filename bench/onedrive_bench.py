#!/usr/bin/env python3
"""1 GiB read through the mount of a OneDrive account on the Graph mock
(tests/mock_servers/onedrive_mock.py), against curl on the same download URL (the mock's data
address that Graph's content redirect names) in the same run. The account is added over gRPC
(APILoginOneDriveOAuth) to the release service. The ratio is curl's time / ours (1.0 or more:
ours is as fast or faster). The mount is read with the account's default download settings, then
with TUNED_THREADS download threads and a TUNED_BUFFER_MIB read buffer set in its settings
(SetCloudAPIConfig), as a user who wants faster reads does.

  onedrive_bench.py BUILD_DIR   (BUILD_DIR holds bin/quorvalent; needs root, /dev/fuse, curl)
  QV_BENCH_FILE_MIB sets the size (1024 by default); QV_BENCH_ROUNDS the rounds (2), each on a
  file of its own so that no round is served from the mount's buffers; the best of each side
  is reported.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "mock_servers"))
from onedrive_mock import OneDriveMock  # noqa: E402

from loopback import GrpcService, stop_processes  # noqa: E402

MIB = 1 << 20
TUNED_THREADS = 4
TUNED_BUFFER_MIB = 256


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def seed_big_file(drive, name, payload):
    """A file in the drive's root whose content is `payload` (linked into the content folder:
    one set of pages in the page cache, so curl and the mount both read cached content; a file
    written anew each round left curl, which reads it first, to wait on the disk)."""
    item_id = drive.add_file("root", name, b"")
    blob = drive.root / "blobs" / item_id
    blob.unlink()
    os.link(payload, blob)
    with drive.lock:
        drive.items[item_id].update(size=payload.stat().st_size, sha1="0" * 40)
    return item_id


def main():
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("build/release")
    size = int(os.environ.get("QV_BENCH_FILE_MIB", "1024")) * MIB
    rounds = int(os.environ.get("QV_BENCH_ROUNDS", "2"))
    tmp = Path(tempfile.mkdtemp(prefix="qv-onedrive-bench-"))
    mnt = tmp / "mnt"
    procs = []
    drive = OneDriveMock(tmp / "drive").start()
    try:
        payload = tmp / "payload.bin"
        with open(payload, "wb") as f:
            for _ in range(size // MIB):
                f.write(os.urandom(MIB))
        names = ["big%d.bin" % r for r in range(rounds)] + ["tuned%d.bin" % r for r in range(rounds)]
        ids = [seed_big_file(drive, name, payload) for name in names]
        os.environ["ONEDRIVE_API_SERVER_URL"] = drive.url("/v1.0")
        os.environ["ONEDRIVE_REDIRECT_SERVER_URL"] = drive.url("")
        service = GrpcService(build / "bin" / "quorvalent", tmp)
        procs.append(service.proc)
        pb = service.pb
        access, refresh = drive.issue_tokens()
        service.call("APILoginOneDriveOAuth", pb.LoginOneDriveOAuthRequest(refresh_token=refresh, access_token=access,
                                                                           expires_in=3600), pb.AddMountPointResult)
        service.mount_account("OneDrive", mnt)
        deadline = time.time() + 60
        while not all((mnt / n).exists() for n in names) and time.time() < deadline:
            time.sleep(0.1)

        def read_rounds(label, pairs):
            refs, ours = [], []
            for name, item_id in pairs:
                curl = ["curl", "-fsS", "-o", "/dev/null", "-H", "User-Agent: Quorvalent", drive.url("/data/%s" % item_id)]
                refs.append(timed(lambda: subprocess.run(curl, check=True)))
                before = len(drive.seen("GET", r"/data/.*"))
                ours.append(timed(lambda: subprocess.run(["cat", str(mnt / name)], check=True, stdout=subprocess.DEVNULL)))
                reads = len(drive.seen("GET", r"/data/.*")) - before
                print(f"{label} round {len(ours)}: curl {size / MIB / refs[-1]:.0f} MiB/s, "
                      f"mount {size / MIB / ours[-1]:.0f} MiB/s in {reads} ranged GETs")
            return min(refs), min(ours)

        pairs = list(zip(names, ids))
        mib = size / MIB
        ref, best = read_rounds("default settings", pairs[:rounds])
        threads, buffer_mib = service.set_download_threads("OneDrive", TUNED_THREADS, TUNED_BUFFER_MIB)
        tuned_label = f"{threads} download threads, {buffer_mib} MiB buffer"
        tuned_ref, tuned = read_rounds(tuned_label, pairs[rounds:])
        # Both against curl's best round of the run.
        ref = tuned_ref = min(ref, tuned_ref)
        print(f"size: {mib:.0f} MiB, rounds: {rounds}")
        print(f"OneDrive, default settings: curl {mib / ref:.0f} MiB/s, mount (cat) {mib / best:.0f} MiB/s, "
              f"ratio (curl / ours) {ref / best:.2f} (goal 0.9 or better)")
        print(f"OneDrive, {tuned_label}: curl {mib / tuned_ref:.0f} MiB/s, mount (cat) {mib / tuned:.0f} MiB/s, "
              f"ratio (curl / ours) {tuned_ref / tuned:.2f} (goal 0.9 or better)")
    finally:
        subprocess.run(["umount", "-l", str(mnt)], capture_output=True)
        stop_processes(procs)
        drive.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
