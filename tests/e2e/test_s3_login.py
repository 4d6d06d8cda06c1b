"""An S3 bucket of a loopback s3rver added with APILoginS3 over gRPC, used through the mount
with ordinary tools and back after a restart; the bucket is seeded and checked with the aws
client."""
import hashlib
import json
import os
import subprocess

import pytest

from conftest import fuse_usable, log_text, missing_prerequisite, served, wait_until
from s3rver_peer import S3rver
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_accounts import Service, service  # noqa: F401  (service: the started-service fixture)
from test_mount import driver  # noqa: F401  (the accounts fixture)
from test_protocol_logins import accounts, mount, start, unmount_left

SECRET = "a secret key only this test knows"
UPLOAD_WAIT = 60


@pytest.fixture(autouse=True)
def needs_fuse():
    if not fuse_usable():
        missing_prerequisite("needs root and /dev/fuse")


@pytest.fixture
def s3():
    with S3rver() as peer:
        yield peer


def started_with_bucket(service, s3):  # noqa: F811
    """Starts the service and adds the bucket with APILoginS3: the client and the bucket's folder
    of the virtual root."""
    pb = service.pb
    client = start(service)
    request = pb.LoginS3Request(access_key_id=S3rver.KEY, secret_access_key=SECRET, region="us-east-1",
                                bucket=s3.bucket, endpoint=s3.endpoint, path_style=True)
    assert client.unary("APILoginS3", request, pb.AddMountPointResult).success
    (folder,) = [p for p, a in accounts(client, pb).items() if a.name == "S3"]
    return client, folder


def bucket_keys(s3):
    listed = json.loads(s3.aws("s3api", "list-objects-v2", "--bucket", s3.bucket, "--output", "json") or "{}")
    return {o["Key"]: o for o in listed.get("Contents", [])}


def object_bytes(s3, key, scratch):
    out = scratch / "got.bin"
    s3.aws("s3api", "get-object", "--bucket", s3.bucket, "--key", key, str(out))
    return out.read_bytes()


def test_an_s3_bucket_added_used_through_the_mount_and_back_after_a_restart(service, s3, tmp_path):  # noqa: F811
    pb = service.pb
    jpg = os.urandom(3000)
    (tmp_path / "a.jpg").write_bytes(jpg)
    (tmp_path / "odd.txt").write_bytes(b"odd key")
    (tmp_path / "empty").write_bytes(b"")
    for local, key in (("a.jpg", "photos/a.jpg"), ("empty", "photos/"), ("a.jpg", "photos/2024/b.jpg"),
                       ("odd.txt", "a&b c+d.txt")):
        s3.aws("s3api", "put-object", "--bucket", s3.bucket, "--key", key, "--body", str(tmp_path / local))

    client = start(service)
    request = pb.LoginS3Request(access_key_id=S3rver.KEY, secret_access_key=SECRET, region="us-east-1",
                                bucket=s3.bucket, endpoint=s3.endpoint, path_style=True)
    assert client.unary("APILoginS3", request, pb.AddMountPointResult).success
    user = "S3RVER@%s_127.0.0.1:%d_us-east-1" % (s3.bucket, s3.port)
    (folder,) = [p for p, a in accounts(client, pb).items() if a.name == "S3"]
    assert accounts(client, pb)[folder].user_name == user
    mnt = tmp_path / "mnt"
    try:
        mount(client, pb, folder, mnt)
        # Folders first, the marker hidden; the listed MD5 is the content's.
        assert os.listdir(mnt / "photos") == ["2024", "a.jpg"]
        assert (mnt / "photos" / "a.jpg").read_bytes() == jpg
        etag = bucket_keys(s3)["photos/a.jpg"]["ETag"].strip('"')
        assert etag == hashlib.md5(jpg).hexdigest()
        assert (mnt / "a&b c+d.txt").read_bytes() == b"odd key"
        os.remove(mnt / "a&b c+d.txt")
        assert "a&b c+d.txt" not in bucket_keys(s3)

        sizes = {"zero.bin": 0, "under.bin": 5_242_879, "at.bin": 5_242_880, "big.bin": 20 << 20}
        written = {name: os.urandom(size) for name, size in sizes.items()}
        for name, data in written.items():
            (tmp_path / name).write_bytes(data)
            subprocess.run(["cp", str(tmp_path / name), str(mnt / "photos" / name)], check=True)
        for name, data in written.items():
            key = "photos/" + name
            assert wait_until(lambda: key in bucket_keys(s3) and bucket_keys(s3)[key]["Size"] == len(data),
                              timeout=UPLOAD_WAIT, step=0.5), key
            assert object_bytes(s3, key, tmp_path) == data, key

        service.stop()
        client = start(service)
        assert accounts(client, pb)[folder].user_name == user
        assert wait_until(lambda: served(mnt), timeout=30)
        assert sorted(os.listdir(mnt / "photos")) == ["2024", "a.jpg", "at.bin", "big.bin", "under.bin", "zero.bin"]
        assert SECRET not in log_text(service.home)
    finally:
        service.stop()
        unmount_left(mnt)


def test_a_folder_of_more_keys_than_one_listing_is_listed_and_renamed_whole(service, s3, tmp_path):  # noqa: F811
    # s3rver answers at most 1000 keys a page; the keys go straight into its store.
    keys = ["many/k%04d" % i for i in range(2500)]
    for key in keys:
        s3.seed(key, b"x")
    client, folder = started_with_bucket(service, s3)
    mnt = tmp_path / "mnt"
    try:
        mount(client, service.pb, folder, mnt)
        assert len(os.listdir(mnt / "many")) == 2500
        os.rename(mnt / "many", mnt / "renamed")
        held = bucket_keys(s3)
        # Every key under the new prefix (and the folder's marker, written since "many/" had none),
        # none under the old.
        assert sorted(k for k in held if k != "renamed/") == sorted("renamed/" + k[len("many/"):] for k in keys)
        assert not [k for k in held if k.startswith("many/")]
        assert len(os.listdir(mnt / "renamed")) == 2500
    finally:
        service.stop()
        unmount_left(mnt)
