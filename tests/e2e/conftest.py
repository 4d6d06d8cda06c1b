"""Shared fixtures: the binary under test, a private data folder, and a process wrapper that
reads output lines with a deadline so a hang fails the test instead of stalling it."""
import ctypes
import os
import selectors
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

PR_SET_CHILD_SUBREAPER = 36


def under_ci() -> bool:
    return os.environ.get("CI", "").lower() in ("true", "1")


def missing_prerequisite(reason: str):
    """Ends a test whose prerequisite (root, /dev/fuse, a peer program, a driver of the build) is
    missing: skipped on a developer's machine, failed under CI (CI=true), where a missing
    prerequisite must never look like a pass."""
    if under_ci():
        pytest.fail("missing prerequisite (fails under CI=true): " + reason, pytrace=False)
    pytest.skip(reason)


def built_program(env_var: str, name: str) -> str:
    """The absolute path of a program the build makes for the tests: from env_var (set by ctest),
    else next to QUORVALENT_BIN."""
    path = os.environ.get(env_var)
    if not path and os.environ.get("QUORVALENT_BIN"):
        path = str(Path(os.environ["QUORVALENT_BIN"]).parent / name)
    if not path or not os.path.exists(path):
        missing_prerequisite("%s is not built (%s is not set)" % (name, env_var))
    return os.path.abspath(path)


def peer_program(name: str) -> str:
    """The path of a peer program the tests drive (installed by scripts/setup.sh)."""
    path = shutil.which(name)
    if not path:
        missing_prerequisite("%s is not installed (scripts/setup.sh installs it)" % name)
    return path


@pytest.fixture
def qv_bin() -> str:
    path = os.environ.get("QUORVALENT_BIN")
    if not path:
        missing_prerequisite("QUORVALENT_BIN is not set")
    return os.path.abspath(path)


def free_port() -> int:
    """A TCP port that is free on both loopback stacks at this moment."""
    while True:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s6:
            s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s6.bind(("::", 0))
            return s6.getsockname()[1]


def write_web_config(home: Path, http_port=None, https_port=None, extra="") -> tuple:
    """A config.toml with free (or given) web ports; returns (http_port, https_port)."""
    http_port = http_port or free_port()
    https_port = https_port or free_port()
    (home / "config.toml").write_text(
        "[webconfig]\nhttp_port = %d\nhttps_port = %d\n%s" % (http_port, https_port, extra))
    return http_port, https_port


def web_ports(home: Path) -> tuple:
    """(http_port, https_port) named by the data folder's config.toml."""
    import re
    text = (home / "config.toml").read_text()
    http = re.search(r"^http_port = (\d+)", text, re.M)
    https = re.search(r"^https_port = (\d+)", text, re.M)
    return int(http.group(1)) if http else 19798, int(https.group(1)) if https else 19799


def port_open(port: int, host="127.0.0.1") -> bool:
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


@pytest.fixture
def qv_home(tmp_path) -> Path:
    """A data folder whose config.toml names free web ports, so services of tests that run at
    the same time do not meet on the default ports."""
    home = tmp_path / "home"
    home.mkdir()
    write_web_config(home)
    return home


@pytest.fixture
def qv_env(qv_home) -> dict:
    env = dict(os.environ)
    env["QUORVALENT_HOME"] = str(qv_home)
    env.pop("FORCED_VERSION", None)
    return env


def become_subreaper():
    """Makes this process the parent of every orphan among its descendants, so that a process
    that outlives the service that started it can still be waited for."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap_orphans():
    """Waits until every child of this process has ended."""
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            return


def wait_until(pred, timeout=30.0, step=0.05):
    """Polls pred until it holds; False when the deadline passes."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return bool(pred())


class QvProcess:
    """A started binary with its standard output read line by line."""

    def __init__(self, popen: subprocess.Popen):
        self.popen = popen
        self.pid = popen.pid
        self._buf = b""
        self.lines = []

    def read_line(self, timeout=30.0):
        """The next output line without its line end, or None at end of output or deadline."""
        deadline = time.monotonic() + timeout
        fd = self.popen.stdout.fileno()
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            while b"\n" not in self._buf:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    return None
                chunk = os.read(fd, 65536)
                if not chunk:
                    return None
                self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        text = line.decode("utf-8", "replace")
        self.lines.append(text)
        return text

    def read_until(self, wanted, timeout=30.0):
        """Reads lines until one equals wanted; True when it came."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.read_line(max(0.0, deadline - time.monotonic()))
            if line is None:
                return False
            if line == wanted:
                return True

    def signal(self, sig=signal.SIGTERM):
        self.popen.send_signal(sig)

    def finish(self, timeout=60.0):
        """Waits for the end; returns (exit code, all output lines, standard error)."""
        try:
            rest, err = self.popen.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            rest, err = self.popen.communicate()
            pytest.fail("process did not end in time; output so far: %r" % self.lines)
        data = self._buf + rest
        self._buf = b""
        self.lines.extend(data.decode("utf-8", "replace").splitlines())
        return self.popen.returncode, self.lines, err.decode("utf-8", "replace")


@pytest.fixture
def start_qv(qv_bin, qv_env):
    """Starts the binary: start_qv(args, argv0=None, env=None). argv0 sets element 0 of its
    command line independently of the executed file."""
    started = []

    def start(args, argv0=None, env=None, preexec_fn=None):
        popen = subprocess.Popen(
            [argv0 or qv_bin] + list(args),
            executable=qv_bin,
            env=env if env is not None else qv_env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=preexec_fn,
        )
        proc = QvProcess(popen)
        started.append(proc)
        return proc

    yield start
    for proc in started:
        if proc.popen.poll() is None:
            proc.popen.kill()
            proc.popen.communicate()


@pytest.fixture
def accounts_driver():
    """Runs the cloud-accounts driver on a data folder: run(home, *args) gives its output."""
    path = built_program("QV_CLOUD_ACCOUNTS_DRIVER", "cloud_accounts_driver")

    def run(home, *args):
        done = subprocess.run([path, str(home), *args], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (done.stdout, done.stderr)
        return done.stdout

    return run
