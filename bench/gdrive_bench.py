#!/usr/bin/env python3
"""1 GiB read through the mount of a Google Drive account on the loopback Drive mock, against curl
on the same media URL with the same bearer header, in the same run:
  read: cat of the file through the mount vs curl of
        <mock>/drive/v3/files/<id>?alt=media&acknowledgeAbuse=true with "Authorization: Bearer <token>".
Each is timed QV_BENCH_ROUNDS times (3 by default), taking turns, and the best of each counts: the
machine's other load comes and goes. The ratio is curl's time / ours (1.0 or more: ours is as fast
or faster; goal 0.9). The mount is read with the account's default download settings, then with
TUNED_THREADS download threads and a TUNED_BUFFER_MIB read buffer set in its settings
(SetCloudAPIConfig), as a user who wants faster reads does; both against curl's best round.

  gdrive_bench.py BUILD_DIR    (BUILD_DIR holds bin/quorvalent; needs root, /dev/fuse, curl)
  QV_BENCH_FILE_MIB sets the size (1024 by default).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "mock_servers"))
from gdrive_mock import GoogleDriveMock  # noqa: E402
from loopback import GrpcService, stop_processes  # noqa: E402

MIB = 1 << 20
TUNED_THREADS = 4
TUNED_BUFFER_MIB = 256


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("build/release")
    qv_bin = build / "bin" / "quorvalent"
    size = int(os.environ.get("QV_BENCH_FILE_MIB", "1024")) * MIB
    tmp = Path(tempfile.mkdtemp(prefix="qv-gdrive-bench-"))
    procs = []
    mnt = tmp / "mnt"
    mock = GoogleDriveMock(tmp / "drive").start()
    try:
        payload = tmp / "payload.bin"
        with open(payload, "wb") as f:
            for _ in range(size // MIB):
                f.write(os.urandom(MIB))
        rounds = int(os.environ.get("QV_BENCH_ROUNDS", "3"))
        # One name per round of the mount (links to one content file): a second read of one file
        # would come from the kernel's page cache of the mount.
        ids = []
        for i in range(2 * rounds):
            file_id = mock.add_item("read%d.bin" % i, mime="application/octet-stream")
            (mock.file_path("content") / file_id).unlink()
            os.link(payload, mock.file_path("content") / file_id)
            mock.items[file_id]["size"] = str(size)
            ids.append(file_id)

        base = mock.url("").rstrip("/")
        for name in ("GOOGLE_DRIVE_API_SERVER_URL", "GOOGLE_OAUTH_TOKEN_SERVER_URL",
                     "GOOGLE_DRIVE_REDIRECT_SERVER_URL"):
            os.environ[name] = base
        service = GrpcService(qv_bin, tmp)
        procs.append(service.proc)
        pb = service.pb
        _, refresh, _ = mock.issue_tokens()
        added = service.call("ApiLoginGoogleDriveRefreshToken",
                             pb.LoginGoogleDriveRefreshTokenRequest(client_id=mock.client_id,
                                                                    client_secret=mock.client_secret,
                                                                    refresh_token=refresh),
                             pb.AddMountPointResult)
        assert added.success, added.error_message
        service.mount_account("GoogleDrive", mnt)
        end = time.time() + 60
        while not (mnt / "read0.bin").exists() and time.time() < end:
            time.sleep(0.1)

        access, _, _ = mock.issue_tokens()
        url = mock.url("/drive/v3/files/%s?alt=media&acknowledgeAbuse=true" % ids[0])
        curl_times = []
        media = r"/drive/v3/files/.*"

        def read_rounds(label, first):
            ours_times = []
            for i in range(first, first + rounds):
                curl_times.append(timed(lambda: subprocess.run(["curl", "-fsS", "-o", "/dev/null", "-H",
                                                                "Authorization: Bearer " + access, url], check=True)))
                before = len(mock.seen("GET", media))
                ours_times.append(timed(lambda: subprocess.run(["cat", str(mnt / ("read%d.bin" % i))], check=True,
                                                               stdout=subprocess.DEVNULL)))
                gets = len(mock.seen("GET", media)) - before
                print(f"{label} round {i - first + 1}: curl {size / MIB / curl_times[-1]:.0f} MiB/s, "
                      f"mount {size / MIB / ours_times[-1]:.0f} MiB/s in {gets} ranged GETs")
            return min(ours_times)

        ours_read = read_rounds("default settings", 0)
        threads, buffer_mib = service.set_download_threads("GoogleDrive", TUNED_THREADS, TUNED_BUFFER_MIB)
        tuned_label = f"{threads} download threads, {buffer_mib} MiB buffer"
        tuned_read = read_rounds(tuned_label, rounds)
        curl_read = min(curl_times)
        mib = size / MIB
        print(f"size: {mib:.0f} MiB")
        print(f"read  curl (media URL, bearer header): {curl_read:.2f} s ({mib / curl_read:.0f} MiB/s)")
        print(f"read  mount (cat), default settings:   {ours_read:.2f} s ({mib / ours_read:.0f} MiB/s)")
        print(f"read  mount (cat), {tuned_label}: {tuned_read:.2f} s ({mib / tuned_read:.0f} MiB/s)")
        print(f"read ratio (curl / ours), default settings: {curl_read / ours_read:.2f} (goal 0.9 or better)")
        print(f"read ratio (curl / ours), {tuned_label}: {curl_read / tuned_read:.2f} (goal 0.9 or better)")
    finally:
        subprocess.run(["umount", "-l", str(mnt)], capture_output=True)
        stop_processes(procs)
        mock.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
