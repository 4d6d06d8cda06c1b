#!/usr/bin/env python3
"""Writes and reads a large file through the service's FUSE mount of a local-folder account,
in an unlocked encrypted folder and in a plain folder of the same account, in one run. Prints
the median times, the rates and the speed ratios encrypted/plain (goal: at least 0.7 both ways).

Needs root and /dev/fuse."""
import argparse
import importlib
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import grpc

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from conftest import port_open, wait_until, web_ports  # noqa: E402
from mount_bench import BIG_NAME, measure, mounted, read_file, start_service  # noqa: E402

PROTO_DIR = Path(__file__).resolve().parent.parent / "proto"
PREFIX = "/quorvalent.QuorvalentFileSrv/"
FOLDER_PASSWORD = "crypt bench folder password"
CHUNK = 1 << 20


def message_classes():
    out = Path(tempfile.mkdtemp(prefix="qv-crypt-bench-pb"))
    subprocess.run(["protoc", "-I", str(PROTO_DIR), "--python_out", str(out), "quorvalent.proto"], check=True)
    sys.path.insert(0, str(out))
    return importlib.import_module("quorvalent_pb2")


def unary(channel, token, method, request, reply):
    call = channel.unary_unary(PREFIX + method, request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=reply.FromString)
    return call(request, metadata=[("authorization", "Bearer " + token)], timeout=60)


def create_encrypted_folder(home, pb, name):
    http_port, _ = web_ports(home)
    if not wait_until(lambda: port_open(http_port), timeout=60):
        sys.exit("the service's web port did not open")
    channel = grpc.insecure_channel("127.0.0.1:%d" % http_port)
    try:
        # The first call brings the token store up and writes the device token.
        try:
            unary(channel, "none", "GetMountPoints", pb.Empty(), pb.GetMountPointsResult)
        except grpc.RpcError:
            pass
        token_file = home / "device_token.txt"
        if not wait_until(token_file.exists, timeout=30):
            sys.exit("no device token")
        made = unary(channel, token_file.read_text().strip(), "CreateEncryptedFolder",
                     pb.CreateEncryptedFolderRequest(parent_path="/Cloud", folder_name=name,
                                                     password=FOLDER_PASSWORD, save_password=True),
                     pb.CreateFolderResult)
        if not made.result.success:
            sys.exit("CreateEncryptedFolder failed: %s" % made)
    finally:
        channel.close()


def make_writer(size):
    block = os.urandom(CHUNK)

    def write_file(path):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            left = size
            while left > 0:
                left -= os.write(fd, block[:min(left, CHUNK)])
        finally:
            os.close(fd)
        return size
    return write_file


def uncached(path):
    """The file's pages leave the kernel's cache, so the read asks the mount."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def report(label, medians, size):
    print("%s (median):" % label)
    for name, t in medians.items():
        print("  %-10s %8.3f s  %7.0f MiB/s" % (name, t, size / t / (1 << 20)))
    print("  speed ratio encrypted/plain %.2f" % (medians["plain"] / medians["encrypted"]), flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--qv-bin", required=True)
    p.add_argument("--driver", required=True, help="the cloud-accounts test driver")
    p.add_argument("--work", default="/tmp/qv-crypt-mount-bench")
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        sys.exit("needs root and /dev/fuse")
    pb = message_classes()
    work = Path(args.work)
    root, mnt = work / "account", work / "mnt"
    if mounted(mnt):
        subprocess.run(["umount", "-l", str(mnt)], check=False)
    subprocess.run(["rm", "-rf", str(root)], check=True)
    root.mkdir(parents=True)
    mnt.mkdir(parents=True, exist_ok=True)
    # start_service waits for this file to show in the mount.
    (root / BIG_NAME).write_bytes(b"")
    size = args.size_mib << 20
    service = start_service(args, work, root, mnt)
    try:
        create_encrypted_folder(work / "home", pb, "Vault")
        if not wait_until(lambda: (mnt / "Vault").is_dir(), timeout=30):
            sys.exit("the encrypted folder did not show in the mount")
        paths = {"plain": mnt / "plain.bin", "encrypted": mnt / "Vault" / "big.bin"}
        writes = measure("write", make_writer(size), paths, args.runs, 0)
        report("write %d MiB" % args.size_mib, writes, size)
        reads = measure("read", read_file, paths, args.runs, 0, prepare=uncached)
        report("read %d MiB" % args.size_mib, reads, size)
        stored = [f for f in (root / d for d in os.listdir(root)) if f.is_dir()]
        for folder in stored:
            for f in folder.iterdir():
                print("  stored %s: %d bytes for %d" % (f.name, f.stat().st_size, size))
    finally:
        service.terminate()
        try:
            service.wait(timeout=60)
        except subprocess.TimeoutExpired:
            service.kill()


if __name__ == "__main__":
    main()
