"""A loopback OpenSSH server that a test starts itself: its own host key, config, free port and
log in a private folder, started without systemd. Its one user is known only through
nss_wrapper files and has uid 0, so that what a test puts into the served folder as root can be
changed over SFTP too. Needs root, /usr/sbin/sshd, ssh-keygen, openssl and libnss_wrapper.

    with SshdPeer(tmp_path / "sshd") as sshd:
        sshd.port, sshd.user, sshd.password
        sshd.data          # a folder to serve (the account's root path)
"""
import os
import shutil
import signal
import subprocess
from pathlib import Path

from conftest import free_port, missing_prerequisite, port_open, wait_until

SSHD = "/usr/sbin/sshd"
NSS_WRAPPER = "libnss_wrapper.so"


def sshd_missing():
    """Why the server cannot run here, or None."""
    if os.geteuid() != 0:
        return "sshd needs root"
    if not os.access(SSHD, os.X_OK):
        return "sshd is not installed (package openssh-server)"
    for tool in ("ssh-keygen", "openssl"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    for lib in ("/usr/lib/x86_64-linux-gnu/" + NSS_WRAPPER, "/usr/lib/" + NSS_WRAPPER):
        if os.path.exists(lib):
            return None
    return "libnss_wrapper is not installed (package libnss-wrapper)"


class SshdPeer:
    user = "qvtest"
    password = "qv test pass"

    def __init__(self, folder: Path, sftp_subsystem=True):
        why = sshd_missing()
        if why:
            missing_prerequisite(why)
        self.folder = Path(folder)
        self.sftp_subsystem = sftp_subsystem
        self.data = self.folder / "data"
        self.port = free_port()
        self.proc = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def _prepare(self):
        f = self.folder
        for d in ("nss", "keys", "data"):
            (f / d).mkdir(parents=True, exist_ok=True)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        with open("/etc/passwd") as system:
            kept = [l for l in system if l.split(":")[0] in ("sshd", "nobody")]
        (f / "nss" / "passwd").write_text("".join(kept) + "%s:x:0:0::%s:/bin/sh\n" % (self.user, self.data))
        (f / "nss" / "group").write_text("root:x:0:\nnogroup:x:65534:\n")
        hashed = subprocess.run(["openssl", "passwd", "-6", self.password], capture_output=True, text=True,
                                check=True).stdout.strip()
        (f / "nss" / "shadow").write_text("%s:%s:19000:0:99999:7:::\n" % (self.user, hashed))
        os.chmod(f / "nss" / "shadow", 0o600)
        (f / "keys" / "authorized_keys").touch()
        self.new_host_key()
        lines = ["ListenAddress 127.0.0.1", "Port %d" % self.port, "HostKey %s/keys/host_key" % f,
                 "PidFile %s/sshd.pid" % f, "AuthorizedKeysFile %s/keys/authorized_keys" % f, "StrictModes no",
                 "UsePAM no", "PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                 "PubkeyAuthentication yes", "PermitRootLogin yes", "AllowUsers %s" % self.user,
                 "LogLevel VERBOSE"]
        if self.sftp_subsystem:
            lines.append("Subsystem sftp internal-sftp")
        (f / "sshd_config").write_text("\n".join(lines) + "\n")

    def new_host_key(self):
        key = self.folder / "keys" / "host_key"
        for p in (key, key.with_suffix(".pub")):
            if p.exists():
                p.unlink()
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)

    def start(self):
        if not (self.folder / "sshd_config").exists():
            self._prepare()
        env = dict(os.environ, LD_PRELOAD=NSS_WRAPPER, NSS_WRAPPER_PASSWD=str(self.folder / "nss" / "passwd"),
                   NSS_WRAPPER_GROUP=str(self.folder / "nss" / "group"),
                   NSS_WRAPPER_SHADOW=str(self.folder / "nss" / "shadow"))
        log = open(self.folder / "sshd.log", "ab")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(self.folder / "sshd_config")], env=env,
                                     stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        if not wait_until(lambda: port_open(self.port), timeout=10):
            self.stop()
            raise RuntimeError("sshd did not start: " + self.log())

    def stop(self):
        """Ends the listener and every session of it."""
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc = None
        assert wait_until(lambda: not port_open(self.port), timeout=10)

    def restart_with_new_host_key(self):
        self.stop()
        self.new_host_key()
        self.start()

    def host_key_fingerprint(self) -> str:
        """The SHA256 fingerprint of the host key as ssh-keygen -l prints it ("SHA256:...")."""
        out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", str(self.folder / "keys" / "host_key.pub")],
                             capture_output=True, text=True, check=True).stdout
        return out.split()[1]

    def make_client_key(self, kind="ed25519", fmt="openssh", passphrase="") -> str:
        """A client key made with ssh-keygen, authorized for the user; returns its private-key text."""
        n = len(list((self.folder / "keys").glob("client_*"))) // 2
        path = self.folder / "keys" / ("client_%d" % n)
        args = ["ssh-keygen", "-q", "-t", kind, "-N", passphrase, "-f", str(path)]
        if fmt != "openssh":
            args += ["-m", {"pem": "PEM", "pkcs8": "PKCS8"}[fmt]]
        subprocess.run(args, check=True)
        with open(self.folder / "keys" / "authorized_keys", "a") as keys:
            keys.write(path.with_suffix(".pub").read_text())
        return path.read_text()

    def log(self) -> str:
        p = self.folder / "sshd.log"
        return p.read_text(errors="replace") if p.exists() else ""
