#!/usr/bin/env python3
"""1 GiB through the mount of an S3 account on a loopback s3rver, against the standard clients
on the same server in the same run:
  read:  cat of the object through the mount vs curl of a presigned URL of the same object
         (botocore's, equal byte for byte to the provider's own: tests/unit/api/s3);
  write: cp of a 1 GiB file into the mount until the object is whole vs aws s3 cp of it.
Ratios are the reference's time / ours (1.0 or more: ours is as fast or faster).

  s3_bench.py BUILD_DIR        (BUILD_DIR holds bin/quorvalent; needs root, /dev/fuse, node,
                                s3rver from scripts/setup.sh, curl, awscli, python3-botocore)
  QV_BENCH_FILE_MIB sets the size (1024 by default).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import botocore.config
import botocore.session
from loopback import GrpcService, free_port, stop_processes, wait_port

MIB = 1 << 20
BUCKET = "bench-bucket"


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("build/release")
    qv_bin = build / "bin" / "quorvalent"
    size = int(os.environ.get("QV_BENCH_FILE_MIB", "1024")) * MIB
    s3rver = Path.home() / ".cache/quorvalent/npm/s3rver/node_modules/.bin/s3rver"
    tmp = Path(tempfile.mkdtemp(prefix="qv-s3-bench-"))
    procs = []
    mnt = tmp / "mnt"
    try:
        s3_port = free_port()
        endpoint = "http://127.0.0.1:%d" % s3_port
        (tmp / "data").mkdir()
        procs.append(subprocess.Popen(["/usr/bin/node", "--openssl-legacy-provider", str(s3rver), "-d",
                                       str(tmp / "data"), "-a", "127.0.0.1", "-p", str(s3_port),
                                       "--configure-bucket", BUCKET, "--silent"]))
        assert wait_port(s3_port)
        (tmp / "aws-config").write_text("[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n")
        (tmp / "aws-credentials").write_text("[default]\naws_access_key_id = S3RVER\naws_secret_access_key = S3RVER\n")
        env = dict(os.environ, AWS_CONFIG_FILE=str(tmp / "aws-config"),
                   AWS_SHARED_CREDENTIALS_FILE=str(tmp / "aws-credentials"))

        def aws(*args):
            subprocess.run(["/usr/bin/aws", "--endpoint-url", endpoint, *args], check=True, env=env,
                           stdout=subprocess.DEVNULL)

        payload = tmp / "payload.bin"
        with open(payload, "wb") as f:
            for _ in range(size // MIB):
                f.write(os.urandom(MIB))
        aws_write = timed(lambda: aws("s3", "cp", "--only-show-errors", str(payload), "s3://%s/read.bin" % BUCKET))

        # The service, with the bucket added over gRPC and mounted.
        service = GrpcService(qv_bin, tmp)
        procs.append(service.proc)
        pb = service.pb
        service.call("APILoginS3", pb.LoginS3Request(access_key_id="S3RVER", secret_access_key="S3RVER",
                                                     region="us-east-1", bucket=BUCKET, endpoint=endpoint,
                                                     path_style=True), pb.AddMountPointResult)
        service.mount_account("S3", mnt)

        presigned = botocore.session.get_session().create_client(
            "s3", region_name="us-east-1", endpoint_url=endpoint, aws_access_key_id="S3RVER",
            aws_secret_access_key="S3RVER",
            config=botocore.config.Config(s3={"addressing_style": "path"}, signature_version="s3v4"),
        ).generate_presigned_url("get_object", Params={"Bucket": BUCKET, "Key": "read.bin"}, ExpiresIn=3600)

        curl_read = timed(lambda: subprocess.run(["curl", "-fsS", "-o", "/dev/null", presigned], check=True))
        ours_read = timed(lambda: subprocess.run(["cat", str(mnt / "read.bin")], check=True, stdout=subprocess.DEVNULL))

        def write_through_mount():
            shutil.copyfile(payload, mnt / "written.bin")
            end = time.time() + 3600
            out = subprocess.run
            while time.time() < end:
                listed = out(["/usr/bin/aws", "--endpoint-url", endpoint, "s3api", "head-object", "--bucket", BUCKET,
                              "--key", "written.bin"], env=env, capture_output=True, text=True)
                if listed.returncode == 0 and json.loads(listed.stdout)["ContentLength"] == size:
                    return
                time.sleep(0.2)
            raise AssertionError("the written object never became whole")

        ours_write = timed(write_through_mount)
        mib = size / MIB
        print(f"size: {mib:.0f} MiB")
        print(f"read  curl (presigned URL): {curl_read:.2f} s ({mib / curl_read:.0f} MiB/s)")
        print(f"read  mount (cat):          {ours_read:.2f} s ({mib / ours_read:.0f} MiB/s)")
        print(f"read ratio (curl / ours): {curl_read / ours_read:.2f} (goal 0.9 or better)")
        print(f"write aws s3 cp:            {aws_write:.2f} s ({mib / aws_write:.0f} MiB/s)")
        print(f"write mount (cp until whole): {ours_write:.2f} s ({mib / ours_write:.0f} MiB/s)")
        print(f"write ratio (aws / ours): {aws_write / ours_write:.2f}")
    finally:
        subprocess.run(["umount", "-l", str(mnt)], capture_output=True)
        stop_processes(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
