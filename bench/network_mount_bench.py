#!/usr/bin/env python3
"""1 GiB read through the mount of an SFTP, a WebDAV and an FTP account, against the standard
client on the same loopback server in the same run: OpenSSH's sftp for the sshd, curl for Apache
mod_dav and for proftpd. Each account is added over gRPC (APILoginSftp, APILoginWebDav,
APILoginFtp) to the release service.
Ratios are the client's time / ours (1.0 or more: ours is as fast or faster).

  network_mount_bench.py BUILD_DIR   (BUILD_DIR holds bin/quorvalent; needs root, /dev/fuse,
                                      sshd, sftp, apache2, proftpd, curl, nss_wrapper from
                                      scripts/setup.sh)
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
from apache_dav import ApacheDav  # noqa: E402
from proftpd_peer import ProFtpd  # noqa: E402
from sshd_peer import SshdPeer  # noqa: E402

from loopback import GrpcService, stop_processes  # noqa: E402

MIB = 1 << 20
NAME = "big.bin"


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def write_file(path, size):
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(os.urandom(MIB))


def cat(path):
    subprocess.run(["cat", str(path)], check=True, stdout=subprocess.DEVNULL)


def main():
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("build/release")
    size = int(os.environ.get("QV_BENCH_FILE_MIB", "1024")) * MIB
    tmp = Path(tempfile.mkdtemp(prefix="qv-net-bench-"))
    (tmp / "sshd").mkdir()
    sshd = SshdPeer(tmp / "sshd")
    dav = ApacheDav(path="/dav/")
    ftp = ProFtpd()
    mounts = [tmp / "sftp", tmp / "webdav", tmp / "ftp"]
    procs = []
    try:
        sshd.start()
        dav.start()
        ftp.start()
        write_file(sshd.data_folder / NAME, size)
        write_file(dav.data / NAME, size)
        dav.own(dav.data / NAME)
        write_file(ftp.home / NAME, size)
        ftp.own(ftp.home / NAME)
        key = tmp / "client_key"
        key.write_text(sshd.make_client_key("ed25519", "openssh", ""))
        key.chmod(0o600)

        service = GrpcService(build / "bin" / "quorvalent", tmp)
        procs.append(service.proc)
        pb = service.pb
        service.call("APILoginSftp", pb.LoginSftpRequest(host="127.0.0.1", port=sshd.port, user_name=SshdPeer.USER,
                                                         password=SshdPeer.PASSWORD, root_path=str(sshd.data_folder)),
                     pb.AddMountPointResult)
        service.call("APILoginWebDav", pb.LoginWebDavRequest(server_url=dav.url, user_name=dav.user,
                                                             password=dav.password), pb.AddMountPointResult)
        service.call("APILoginFtp", pb.LoginFtpRequest(host="127.0.0.1", port=ftp.port, user_name=ProFtpd.USER,
                                                       password=ProFtpd.PASSWORD), pb.AddMountPointResult)
        service.mount_account("SFTP", mounts[0])
        service.mount_account("WebDAV", mounts[1])
        service.mount_account("FTP", mounts[2])
        deadline = time.time() + 60
        while not all((m / NAME).exists() for m in mounts) and time.time() < deadline:
            time.sleep(0.1)

        sftp_get = "get %s /dev/null\n" % (sshd.data_folder / NAME)
        client = {
            "SFTP": lambda: subprocess.run(sshd.sftp_command(str(key)).replace("sftp -q ", "sftp -q -b - ", 1), shell=True,
                                           input=sftp_get.encode(), check=True, stdout=subprocess.DEVNULL),
            "WebDAV": lambda: subprocess.run(["curl", "-fsS", "-o", "/dev/null", "-u", "%s:%s" % (dav.user, dav.password),
                                              dav.url + NAME], check=True),
            "FTP": lambda: subprocess.run(["curl", "-fsS", "-o", "/dev/null", "-u", "%s:%s" % (ProFtpd.USER, ProFtpd.PASSWORD),
                                           "ftp://127.0.0.1:%d/%s" % (ftp.port, NAME)], check=True),
        }
        mib = size / MIB
        print(f"size: {mib:.0f} MiB")
        for (name, reference), mnt in zip(client.items(), mounts):
            ref = timed(reference)
            ours = timed(lambda: cat(mnt / NAME))
            label = "sftp" if name == "SFTP" else "curl"
            print(f"{name}: {label} {mib / ref:.0f} MiB/s, mount (cat) {mib / ours:.0f} MiB/s, "
                  f"ratio ({label} / ours) {ref / ours:.2f} (goal 0.8 or better)")
    finally:
        for m in mounts:
            subprocess.run(["umount", "-l", str(m)], capture_output=True)
        stop_processes(procs)
        dav.stop()
        ftp.__exit__(None, None, None)
        sshd.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
