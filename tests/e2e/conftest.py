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


def spawn(binary, args, env, argv0=None, preexec_fn=None) -> QvProcess:
    """Starts binary with args; argv0 sets element 0 of its command line independently of the
    executed file."""
    popen = subprocess.Popen(
        [argv0 or binary] + list(args),
        executable=binary,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=preexec_fn,
    )
    return QvProcess(popen)


def end_all(started):
    for proc in started:
        if proc.popen.poll() is None:
            proc.popen.kill()
            proc.popen.communicate()


@pytest.fixture
def start_qv(qv_bin, qv_env):
    """Starts the binary: start_qv(args, argv0=None, env=None). argv0 sets element 0 of its
    command line independently of the executed file."""
    started = []

    def start(args, argv0=None, env=None, preexec_fn=None):
        proc = spawn(qv_bin, args, env if env is not None else qv_env, argv0, preexec_fn)
        started.append(proc)
        return proc

    yield start
    end_all(started)


@pytest.fixture
def accounts_driver():
    """Runs the cloud-accounts driver on a data folder: run(home, *args) gives its output."""
    path = built_program("QV_CLOUD_ACCOUNTS_DRIVER", "cloud_accounts_driver")

    def run(home, *args):
        done = subprocess.run([path, str(home), *args], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (done.stdout, done.stderr)
        return done.stdout

    return run


def fuse_usable():
    """Root and a /dev/fuse that opens."""
    if os.geteuid() != 0:
        return False
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
        return True
    except OSError:
        return False


def mount_entry(mnt):
    """The (fs type, source) of the topmost mount on mnt in /proc/self/mountinfo, or None."""
    found = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4].replace("\\040", " ") == str(mnt):
                dash = fields.index("-")
                found = (fields[dash + 1], fields[dash + 2])
    return found


def served(mnt):
    """Our mount on mnt with a live server behind it (a stale one answers ENOTCONN)."""
    entry = mount_entry(mnt)
    if entry is None or entry[0] != "fuse.verolin":
        return False
    try:
        os.stat(mnt)
        return True
    except OSError:
        return False


def log_text(home):
    """Every service log line of the data folder."""
    return "".join(p.read_text(errors="replace") for p in sorted((home / "log").glob("*.log")))


def write_mount_config(home: Path, mnt, source_path="/", read_only=False, extra="") -> tuple:
    """A config.toml with free web ports and one automatic mount of source_path (a folder of
    the virtual root) at mnt; returns (http_port, https_port)."""
    return write_web_config(home, extra=(
        "\n[[mount_points]]\nname = \"Cloud\"\nsource_path = \"%s\"\n"
        "mount_point = \"%s\"\nread_only = %s\nuid = 0\ngid = 0\npermission = \"\"\n"
        "local_mount = false\nauto_mount = true\n%s"
        % (source_path, mnt, "true" if read_only else "false", extra)))


# The folder of the remote-behaving account in the virtual root, and so under a mount of "/".
REMOTE_SIM_FOLDER = "RemoteSim"


class RemoteSim:
    """The service program with the remote-behaving folder provider (QV_REMOTE_SIM_SERVICE):
    bin is its path, root the folder that holds the account's files (the provider's real
    content), stall the file whose existence makes every content read of the account wait
    until it is cancelled, folder the account's folder name in the virtual root."""

    folder = REMOTE_SIM_FOLDER

    def __init__(self, binary, root: Path, stall: Path, home: Path):
        self.bin, self.root, self.stall, self.home = binary, root, stall, home
        self.started = []

    def env(self, home=None) -> dict:
        env = dict(os.environ)
        env["QUORVALENT_HOME"] = str(home or self.home)
        env["QV_REMOTE_SIM_ROOT"] = str(self.root)
        env["QV_REMOTE_SIM_STALL"] = str(self.stall)
        env.pop("FORCED_VERSION", None)
        return env

    def start(self, args=("Start-Service", "1"), home=None, env=None, argv0=None, preexec_fn=None):
        """Starts it as start_qv starts quorvalent (no arguments: the housekeeper)."""
        proc = spawn(self.bin, args, env if env is not None else self.env(home), argv0, preexec_fn)
        self.started.append(proc)
        return proc


@pytest.fixture
def remote_sim(tmp_path, qv_home):
    """A RemoteSim on the test's data folder, with an empty account folder; nothing started."""
    binary = os.environ.get("QV_REMOTE_SIM_SERVICE")
    if not binary:
        missing_prerequisite("QV_REMOTE_SIM_SERVICE is not set")
    root = tmp_path / "remote-account"
    root.mkdir()
    sim = RemoteSim(os.path.abspath(binary), root, tmp_path / "remote-stall", qv_home)
    yield sim
    end_all(sim.started)
