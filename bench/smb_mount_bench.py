#!/usr/bin/env python3
"""1 GiB read through the mount of an SMB account, against Samba's smbclient fetching the same
file from the same loopback smbd in the same run. The account is added over gRPC (APILoginSmb)
to the release service. Ratios are the client's time / ours (1.0 or more: ours is as fast or
faster).

  smb_mount_bench.py BUILD_DIR   (BUILD_DIR holds bin/quorvalent; needs root, /dev/fuse, smbd,
                                  smbclient, nss_wrapper from scripts/setup.sh)
  QV_BENCH_FILE_MIB sets the size (1024 by default).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from smbd_peer import SmbdPeer  # noqa: E402

from loopback import GrpcService, stop_processes  # noqa: E402
from network_mount_bench import MIB, NAME, cat, timed, write_file  # noqa: E402


def main():
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("build/release")
    size = int(os.environ.get("QV_BENCH_FILE_MIB", "1024")) * MIB
    tmp = Path(tempfile.mkdtemp(prefix="qv-smb-bench-"))
    smbd = SmbdPeer(tmp / "smbd")
    mnt = tmp / "smb"
    procs = []
    try:
        smbd.start()
        write_file(smbd.share_folder / NAME, size)
        service = GrpcService(build / "bin" / "quorvalent", tmp)
        procs.append(service.proc)
        pb = service.pb
        service.call("APILoginSmb", pb.LoginSmbRequest(server="127.0.0.1", share=SmbdPeer.SHARE, port=smbd.port,
                                                       user_name=SmbdPeer.USER, password=SmbdPeer.PASSWORD),
                     pb.AddMountPointResult)
        service.mount_account("SMB", mnt)
        deadline = time.time() + 60
        while not (mnt / NAME).exists() and time.time() < deadline:
            time.sleep(0.1)

        def client():
            subprocess.run(["smbclient", "//127.0.0.1/" + SmbdPeer.SHARE, "-p", str(smbd.port), "-s", str(smbd.conf),
                            "-U", SmbdPeer.USER, "-c", "get %s /dev/null" % NAME],
                           env=dict(os.environ, PASSWD=SmbdPeer.PASSWORD), check=True, stdout=subprocess.DEVNULL)

        mib = size / MIB
        print(f"size: {mib:.0f} MiB")
        ref = timed(client)
        ours = timed(lambda: cat(mnt / NAME))
        print(f"SMB: smbclient {mib / ref:.0f} MiB/s, mount (cat) {mib / ours:.0f} MiB/s, "
              f"ratio (smbclient / ours) {ref / ours:.2f} (goal 0.8 or better)")
    finally:
        subprocess.run(["umount", "-l", str(mnt)], capture_output=True)
        stop_processes(procs)
        smbd.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
