"""A 100 MiB file written through the mount over an existing object of a loopback s3rver, the
service killed with SIGKILL while the multipart upload sends its parts, at kill points drawn
with a fixed seed, and started again each time: the object is the whole old content after every
kill and the whole new content at the end, checked with the aws client, and the upload task is
never done (its row gone) while the bucket still holds the old content."""
import hashlib
import json
import os
import random
import signal
import sqlite3
import subprocess

from conftest import served, wait_until
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_accounts import Service, service  # noqa: F401  (service: the started-service fixture)
from test_mount import driver  # noqa: F401  (the accounts fixture)
from test_protocol_logins import mount, start, unmount_left
from test_s3_login import needs_fuse, s3, started_with_bucket  # noqa: F401  (fixtures: root and /dev/fuse; the peer)

SEED = 20261219
NEW_SIZE = 100 << 20
PART = 8 << 20
KEY = "doc.bin"
UPLOAD_WAIT = 60


def object_md5(s3, scratch):
    out = scratch / "got.bin"
    s3.aws("s3api", "get-object", "--bucket", s3.bucket, "--key", KEY, str(out))
    return hashlib.md5(out.read_bytes()).hexdigest()


def stored_parts(s3):
    """Parts s3rver has stored, by multipart upload id (a part's .md5 file is written once the
    whole part is on disk)."""
    uploads = s3.folder / "data" / s3.bucket / "._S3rver_uploads"
    if not uploads.is_dir():
        return {}
    return {d.name: len(list(d.glob("*.md5"))) for d in uploads.iterdir() if d.is_dir()}


def pending_uploads(home):
    """Upload rows the service keeps; None while the table is busy."""
    try:
        with sqlite3.connect(home / "quorvalent_data.sqlite", timeout=5) as db:
            return db.execute("SELECT COUNT(*) FROM transfer_tasks").fetchone()[0]
    except sqlite3.OperationalError:
        return None


def test_a_multipart_upload_killed_while_sending_parts_leaves_the_old_object_whole_then_the_new(  # noqa: F811
        service, s3, tmp_path):
    rng = random.Random(SEED)
    old, new = rng.randbytes(3 << 20), rng.randbytes(NEW_SIZE)
    old_md5, new_md5 = hashlib.md5(old).hexdigest(), hashlib.md5(new).hexdigest()
    (tmp_path / "old.bin").write_bytes(old)
    (tmp_path / "new.bin").write_bytes(new)
    s3.aws("s3api", "put-object", "--bucket", s3.bucket, "--key", KEY, "--body", str(tmp_path / "old.bin"))
    parts = -(-NEW_SIZE // PART)
    # Each run is killed once that many parts of its own upload are stored, with more to send.
    kill_points = sorted(rng.sample(range(1, parts - 1), 3))

    client, folder = started_with_bucket(service, s3)
    mnt = tmp_path / "mnt"
    try:
        mount(client, service.pb, folder, mnt)
        assert (mnt / KEY).read_bytes() == old
        subprocess.run(["cp", str(tmp_path / "new.bin"), str(mnt / KEY)], check=True)

        for point in kill_points:
            before = set(stored_parts(s3))

            def sending():
                return any(n >= point for u, n in stored_parts(s3).items() if u not in before)

            assert wait_until(sending, timeout=UPLOAD_WAIT, step=0.01), (point, stored_parts(s3))
            service.proc.signal(signal.SIGKILL)
            service.proc.finish()
            service.proc = None
            service.channel.close()
            assert max(n for u, n in stored_parts(s3).items() if u not in before) < parts, point
            # No complete was sent: the object is the old one and the task is still to do.
            assert object_md5(s3, tmp_path) == old_md5, point
            assert pending_uploads(service.home) == 1, point
            client = start(service)
            assert wait_until(lambda: served(mnt), timeout=30)

        def done():
            if pending_uploads(service.home) != 0:
                return False
            # The task is done only once the bucket holds the new content.
            assert object_md5(s3, tmp_path) == new_md5
            return True

        assert wait_until(done, timeout=UPLOAD_WAIT, step=0.05)
        s3.aws("s3api", "get-object", "--bucket", s3.bucket, "--key", KEY, str(tmp_path / "final.bin"))
        assert (tmp_path / "final.bin").read_bytes() == new
        keys = json.loads(s3.aws("s3api", "list-objects-v2", "--bucket", s3.bucket, "--output", "json"))["Contents"]
        assert [k["Key"] for k in keys] == [KEY]
        assert os.listdir(mnt) == [KEY]
        assert (mnt / KEY).read_bytes() == new
    finally:
        service.stop()
        unmount_left(mnt)
