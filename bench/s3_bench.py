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
import grpc

from loopback import free_port, stop_processes, wait_port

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
        home = tmp / "home"
        home.mkdir(mode=0o700)
        qv_port = free_port()
        (home / "config.toml").write_text("[webconfig]\nhttp_port = %d\nhttps_port = %d\n" % (qv_port, free_port()))
        (home / "quorvalentconf.json").write_text(json.dumps({"username": "b@example.com", "password": "bench pw"}))
        (home / "systemsettings.json").write_text(json.dumps({"dir_cache_ttl_secs": 60, "max_preprocess_tasks": 2,
                                                              "max_process_tasks": 2, "upload_delay_secs": 0}))
        procs.append(subprocess.Popen([str(qv_bin), "Start-Service", "1"], env=dict(os.environ, QUORVALENT_HOME=str(home)),
                                      stdout=open(tmp / "service.out", "wb"), stderr=subprocess.STDOUT))
        pb_dir = tmp / "pb"
        pb_dir.mkdir()
        proto = Path(__file__).resolve().parent.parent / "proto"
        subprocess.run(["protoc", "-I", str(proto), "--python_out", str(pb_dir), str(proto / "quorvalent.proto")], check=True)
        sys.path.insert(0, str(pb_dir))
        import quorvalent_pb2 as pb
        channel = grpc.insecure_channel("127.0.0.1:%d" % qv_port)

        def call(method, request, reply, token):
            rpc = channel.unary_unary("/quorvalent.QuorvalentFileSrv/" + method,
                                      request_serializer=lambda m: m.SerializeToString(),
                                      response_deserializer=reply.FromString)
            return rpc(request, metadata=[("authorization", "Bearer " + token)], timeout=120, wait_for_ready=True)

        try:
            call("GetMountPoints", pb.Empty(), pb.GetMountPointsResult, "not-a-token")
        except grpc.RpcError:
            pass
        end = time.time() + 60
        while not (home / "device_token.txt").exists() and time.time() < end:
            time.sleep(0.1)
        assert (home / "device_token.txt").exists(), (tmp / "service.out").read_text(errors="replace")[-3000:]
        token = (home / "device_token.txt").read_text().strip()
        call("APILoginS3", pb.LoginS3Request(access_key_id="S3RVER", secret_access_key="S3RVER", region="us-east-1",
                                             bucket=BUCKET, endpoint=endpoint, path_style=True),
             pb.AddMountPointResult, token)
        apis = call("GetAllCloudApis", pb.Empty(), pb.GetAllCloudApisResult, token).cloud_apis
        folder = [a.path for a in apis if a.name == "S3"][0]
        call("AddMountPoint", pb.MountOption(name="s3", source_dir=folder, mount_point=str(mnt), uid=0, gid=0),
             pb.AddMountPointResult, token)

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
