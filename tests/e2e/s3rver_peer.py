"""A loopback s3rver (npm's s3rver run by Debian's node) that a test starts itself, with one
bucket and a private data folder, and the Debian aws client pointed at it (path-style, keys
"S3RVER", configuration files of its own). The same server as tests/unit/support/s3rver.h.

    with S3rver() as s3:
        s3.endpoint      # http://127.0.0.1:<port>
        s3.aws("s3", "ls", "s3://test-bucket")
"""
import os
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

from conftest import free_port, missing_prerequisite, port_open, wait_until

NODE = "/usr/bin/node"
AWS = "/usr/bin/aws"


def s3rver_executable():
    named = os.environ.get("QV_S3RVER")
    if named:
        return named
    p = Path.home() / ".cache/quorvalent/npm/s3rver/node_modules/.bin/s3rver"
    return str(p) if os.access(p, os.X_OK) else None


def s3rver_missing():
    if not os.access(NODE, os.X_OK):
        return "node is not installed (package nodejs)"
    if not s3rver_executable():
        return "s3rver is not installed (scripts/setup.sh installs it with npm)"
    if not os.access(AWS, os.X_OK):
        return "the aws client is not installed (package awscli)"
    return None


class S3rver:
    KEY = "S3RVER"

    def __init__(self, bucket="test-bucket"):
        why = s3rver_missing()
        if why:
            missing_prerequisite(why)
        self.bucket = bucket
        self.folder = Path(tempfile.mkdtemp(prefix="qv-s3-"))
        self.port = free_port()
        self.endpoint = "http://127.0.0.1:%d" % self.port
        (self.folder / "aws-config").write_text("[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n")
        (self.folder / "aws-credentials").write_text(
            "[default]\naws_access_key_id = S3RVER\naws_secret_access_key = S3RVER\n")
        self.proc = None

    def __enter__(self):
        (self.folder / "data").mkdir()
        log = open(self.folder / "s3rver.log", "wb")
        # s3rver's continuation tokens are DES-enciphered, which OpenSSL 3 keeps in its legacy provider.
        self.proc = subprocess.Popen([NODE, "--openssl-legacy-provider", s3rver_executable(), "-d",
                                      str(self.folder / "data"), "-a", "127.0.0.1", "-p", str(self.port),
                                      "--configure-bucket", self.bucket, "--silent"],
                                     stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        assert wait_until(lambda: port_open(self.port), timeout=30), (self.folder / "s3rver.log").read_text()
        return self

    def __exit__(self, *exc):
        if self.proc is not None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def seed(self, key, content: bytes):
        """Puts an object straight into the server's store (the key as a path, s3rver's suffixes)."""
        path = self.folder / "data" / self.bucket / (key + "._S3rver_object")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        (path.parent / (path.name[: -len("object")] + "metadata.json")).write_text('{"content-type": "binary/octet-stream"}')

    def aws(self, *args, binary=False):
        env = dict(os.environ, AWS_CONFIG_FILE=str(self.folder / "aws-config"),
                   AWS_SHARED_CREDENTIALS_FILE=str(self.folder / "aws-credentials"))
        done = subprocess.run([AWS, "--endpoint-url", self.endpoint, *args], capture_output=True, env=env)
        assert done.returncode == 0, (args, done.stderr)
        return done.stdout if binary else done.stdout.decode()
