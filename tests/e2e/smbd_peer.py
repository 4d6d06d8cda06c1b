"""A throwaway Samba smbd on loopback for the SMB end-to-end tests, the same peer as the unit
tests' support/smbd_peer.h: its own configuration, state folders, password database and one
user (known only through nss_wrapper files) in a temporary folder, a free port, no NetBIOS. The
share is served as root, so that files the tests put into its folder as root can be changed over
SMB too.

    peer = SmbdPeer(tmp_path)
    peer.start()
    ... log in as SmbdPeer.USER with SmbdPeer.PASSWORD on 127.0.0.1:peer.port, share
        SmbdPeer.SHARE, serving peer.share_folder ...
    peer.kill()
"""
import os
import signal
import socket
import subprocess
import time
from pathlib import Path
from typing import Optional

NSS_WRAPPER = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so"


def smbd_missing_prerequisite() -> Optional[str]:
    """What this machine lacks for the peer, or None."""
    if os.geteuid() != 0:
        return "the SMB peer (smbd) needs root"
    for program in ("/usr/sbin/smbd", "/usr/bin/smbpasswd"):
        if not os.access(program, os.X_OK):
            return program + " is missing (samba)"
    if not os.access(NSS_WRAPPER, os.R_OK):
        return NSS_WRAPPER + " is missing (libnss-wrapper)"
    return None


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listening(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class SmbdPeer:
    USER = "smbuser"
    PASSWORD = "smbpass"
    SHARE = "share"

    def __init__(self, folder: Path):
        self.dir = Path(folder)
        self.port = _free_port()
        self.proc = None
        self._user_added = False
        for sub in ("private", "lock", "state", "cache", "run", "ncalrpc", "log", "share", "nss", "bind-dns"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        os.chmod(self.dir / "private", 0o700)
        self.share_folder = self.dir / "share"
        (self.dir / "nss" / "passwd").write_text(
            "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n"
            "%s:x:20003:20003::%s:/bin/false\n" % (self.USER, self.share_folder))
        (self.dir / "nss" / "group").write_text("root:x:0:\nnogroup:x:65534:\n%s:x:20003:\n" % self.USER)
        d = self.dir
        self.conf = d / "smb.conf"
        self.conf.write_text("\n".join([
            "[global]", "  netbios name = PEERSMB", "  workgroup = WORKGROUP", "  server role = standalone server",
            "  interfaces = 127.0.0.1", "  bind interfaces only = yes", "  smb ports = %d" % self.port,
            "  disable netbios = yes", "  server min protocol = SMB2_02",
            "  passdb backend = tdbsam:%s" % (d / "private/passdb.tdb"), "  private dir = %s" % (d / "private"),
            "  lock directory = %s" % (d / "lock"), "  state directory = %s" % (d / "state"),
            "  cache directory = %s" % (d / "cache"), "  pid directory = %s" % (d / "run"),
            "  ncalrpc dir = %s" % (d / "ncalrpc"), "  binddns dir = %s" % (d / "bind-dns"),
            "  log file = %s/log.%%m" % (d / "log"), "  log level = 1", "  load printers = no", "  printing = bsd",
            "  printcap name = /dev/null", "  disable spoolss = yes", "  map to guest = never",
            "  usershare max shares = 0", "  kernel oplocks = no",
            "[%s]" % self.SHARE, "  path = %s" % self.share_folder, "  read only = no",
            "  valid users = %s" % self.USER, "  force user = root", ""]))
        self.env = dict(os.environ, LD_PRELOAD=NSS_WRAPPER, NSS_WRAPPER_PASSWD=str(d / "nss" / "passwd"),
                        NSS_WRAPPER_GROUP=str(d / "nss" / "group"))

    def start(self):
        if not self._user_added:
            subprocess.run(["smbpasswd", "-c", str(self.conf), "-s", "-a", self.USER],
                           input="%s\n%s\n" % (self.PASSWORD, self.PASSWORD), text=True, env=self.env,
                           check=True, capture_output=True)
            self._user_added = True
        log = open(self.dir / "log" / "smbd.out", "wb")
        self.proc = subprocess.Popen(["/usr/sbin/smbd", "-F", "--debug-stdout", "-d", "1", "-s", str(self.conf)],
                                     stdout=log, stderr=subprocess.STDOUT, env=self.env)  # smbd leads a session of its own
        deadline = time.monotonic() + 20
        while not _listening(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("smbd did not start: " + self.log())
            time.sleep(0.05)

    def log(self) -> str:
        return (self.dir / "log" / "smbd.out").read_text(errors="replace")

    def kill(self):
        """Ends the server and its session processes at once, as a crash would."""
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc = None
        pid_file = self.dir / "run" / "samba-dcerpcd.pid"
        if pid_file.exists():
            try:
                pid = int(pid_file.read_text().strip())
                if b"samba-dcerpcd" in Path("/proc/%d/cmdline" % pid).read_bytes():
                    os.kill(pid, signal.SIGTERM)
            except (ValueError, OSError):
                pass

    stop = kill
