#!/usr/bin/env python3
"""Reading another instance: a 1 GiB file in instance B's local-folder account, read through
instance A's mount of B (A adds B with APILoginQuorvalent and reads over B's download address)
and with curl straight from that download address, in the same run. Each way reads ROUNDS
times (after one warm read each, so B's page cache holds the file for both); the medians are
compared. The ratio is curl's time / the mount's, so 0.9 or more meets the goal.

  remote_instance_bench.py BUILD_DIR [ROUNDS]   (BUILD_DIR holds bin/quorvalent; ROUNDS: 3 unless given)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from loopback import GrpcService, stop_processes

SIZE = 1 << 30
ROUNDS = 3


def seconds(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("build/release")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else ROUNDS
    qv_bin = build / "bin" / "quorvalent"
    tmp = Path(tempfile.mkdtemp(prefix="qv-remote-bench-"))
    services = []
    mnt = tmp / "mnt"
    try:
        folder = tmp / "Shared"
        folder.mkdir()
        with open(folder / "big.bin", "wb") as f:
            for _ in range(SIZE >> 20):
                f.write(os.urandom(1 << 20))
        (tmp / "b").mkdir()
        (tmp / "a").mkdir()
        b = GrpcService(qv_bin, tmp / "b")
        services.append(b.proc)
        pb = b.pb
        assert b.call("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(folder)),
                      pb.AddMountPointResult).success
        rights = pb.TokenPermissions(**{f.name: True for f in pb.TokenPermissions.DESCRIPTOR.fields})
        token = b.call("CreateToken", pb.CreateTokenRequest(root_dir="Shared", permissions=rights), pb.TokenInfo).token
        b_port = int((b.home / "config.toml").read_text().split("http_port = ")[1].split("\n")[0])

        a = GrpcService(qv_bin, tmp / "a")
        services.append(a.proc)
        url = "http://127.0.0.1:%d" % b_port
        assert a.call("APILoginQuorvalent", pb.LoginQuorvalentRequest(grpc_url=url, token=token),
                      pb.AddMountPointResult).success
        mnt.mkdir()
        a.mount_account("Quorvalent", mnt)
        end = time.time() + 60
        while not (mnt / "big.bin").exists() and time.time() < end:
            time.sleep(0.1)
        assert (mnt / "big.bin").stat().st_size == SIZE

        b.token = token
        path = b.call("GetDownloadUrlPath", pb.GetDownloadUrlPathRequest(path="/big.bin"), pb.DownloadUrlPathInfo)
        direct = url + path.download_url_path.replace("{SCHEME}", "http").replace("{HOST}", "127.0.0.1:%d" % b_port)
        curl = ["curl", "-sSf", "-o", "/dev/null", direct]
        cat = ["dd", "if=%s" % (mnt / "big.bin"), "of=/dev/null", "bs=1M", "status=none"]
        seconds(curl)  # warm: B's page cache
        seconds(cat)
        curl_times, mount_times = [], []
        for _ in range(rounds):
            curl_times.append(seconds(curl))
            mount_times.append(seconds(cat))
        c, m = statistics.median(curl_times), statistics.median(mount_times)
        mib = SIZE / (1 << 20)
        print(f"1 GiB, {rounds} rounds (median)")
        print(f"curl on B's download address: {c:.2f} s ({mib / c:.0f} MiB/s)")
        print(f"A's mount of B:               {m:.2f} s ({mib / m:.0f} MiB/s)")
        print(f"ratio (curl / mount): {c / m:.2f} (goal 0.9 or better)")
    finally:
        subprocess.run(["fusermount3", "-u", "-z", str(mnt)], check=False, capture_output=True)
        stop_processes(services)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
