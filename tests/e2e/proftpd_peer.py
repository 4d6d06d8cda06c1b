"""A loopback proftpd that a test starts itself, the same server as the C++ helper
tests/unit/support/proftpd_peer.h: its own configuration, free port, logs and one virtual user
(proftpd's own password file, no system user) whose home is the served folder. With tls
"offered" or "required", mod_tls offers explicit FTPS with a self-signed certificate made for
the instance. The command log records every command the server received.

    with ProFtpd(tls="required") as ftp:
        ftp.port, ftp.home   # 127.0.0.1:<port>, the served folder
        ftp.command_log()
"""
import os
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

from conftest import free_port, missing_prerequisite, port_open, wait_until

PROFTPD = "/usr/sbin/proftpd"
MOD_TLS = "/usr/lib/proftpd/mod_tls.so"
OPENSSL = "/usr/bin/openssl"
# The virtual user's ids when the server runs as root (it must switch to someone).
USER_UID = 20002


def proftpd_missing(tls=False):
    """Why the server cannot run here, or None."""
    if not os.access(PROFTPD, os.X_OK):
        return "proftpd is not installed (package proftpd-core)"
    if tls and not os.access(MOD_TLS, os.R_OK):
        return "mod_tls is missing (package proftpd-mod-crypto)"
    if not os.access(OPENSSL, os.X_OK):
        return "openssl is not installed"
    return None


class ProFtpd:
    USER = "ftpuser"
    PASSWORD = "ftp pass word"

    def __init__(self, tls="off"):
        why = proftpd_missing(tls != "off")
        if why:
            missing_prerequisite(why)
        self.tls = tls
        self.dir = Path(tempfile.mkdtemp(prefix="qv-ftp-"))
        self.dir.chmod(0o711)
        self.home = self.dir / "home"
        self.home.mkdir()
        self.port = 0
        self.proc = None
        root = os.geteuid() == 0
        self.uid = USER_UID if root else os.geteuid()
        self.gid = USER_UID if root else os.getegid()
        self.own(self.home)
        (self.dir / "run").mkdir()
        hashed = subprocess.run([OPENSSL, "passwd", "-6", self.PASSWORD], check=True, capture_output=True,
                                text=True).stdout.strip()
        users = self.dir / "ftpd.passwd"
        users.write_text("%s:%s:%d:%d::%s:/bin/false\n" % (self.USER, hashed, self.uid, self.gid, self.home))
        users.chmod(0o600)
        (self.dir / "ftpd.group").write_text("%s:x:%d:%s\n" % (self.USER, self.gid, self.USER))
        if tls != "off":
            subprocess.run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                            str(self.dir / "key.pem"), "-out", str(self.dir / "cert.pem")],
                           check=True, capture_output=True)

    def own(self, path: Path):
        """Hands a path below home (and what is under it) to the virtual user."""
        if os.geteuid() != 0:
            return
        os.lchown(path, self.uid, self.gid)
        for dirpath, dirs, names in os.walk(path):
            for n in dirs + names:
                os.lchown(os.path.join(dirpath, n), self.uid, self.gid)

    def _config(self):
        d = self.dir
        conf = (f'ServerName "qv-ftp"\nServerType standalone\nPort {self.port}\nDefaultAddress 127.0.0.1\n'
                f"SocketBindTight on\nUseIPv6 off\nPidFile {d}/run/proftpd.pid\n"
                f"ScoreboardFile {d}/run/proftpd.scoreboard\nDelayTable {d}/run/proftpd.delay\n"
                "ControlsEngine off\nWtmpLog off\nUseReverseDNS off\n"
                f"SystemLog {d}/system.log\nTransferLog none\nAuthOrder mod_auth_file.c\n"
                f"AuthUserFile {d}/ftpd.passwd\nAuthGroupFile {d}/ftpd.group\nRequireValidShell off\n"
                "DefaultRoot ~\nUmask 022\nAllowOverwrite on\nAllowStoreRestart on\nAllowRetrieveRestart on\n"
                "MaxInstances 64\nTimeoutIdle 600\nDelayEngine off\n"
                'LogFormat commands "%m %J"\n'
                f"ExtendedLog {d}/commands.log ALL commands\n")
        if os.geteuid() == 0:
            conf += "User nobody\nGroup nogroup\n"
        else:
            conf += "User %d\nGroup %d\n" % (os.geteuid(), os.getegid())
        if self.tls != "off":
            conf += ("ModulePath /usr/lib/proftpd\nLoadModule mod_tls.c\nTLSEngine on\n"
                     f"TLSRequired {'on' if self.tls == 'required' else 'off'}\nTLSProtocol TLSv1.2 TLSv1.3\n"
                     f"TLSRSACertificateFile {d}/cert.pem\nTLSRSACertificateKeyFile {d}/key.pem\n"
                     f"TLSOptions NoSessionReuseRequired\nTLSVerifyClient off\nTLSLog {d}/tls.log\n")
        (d / "proftpd.conf").write_text(conf)

    def start(self):
        self.port = self.port or free_port()
        self._config()
        out = open(self.dir / "stdout.log", "wb")
        # A session of its own, so that stop() reaches the session processes too.
        self.proc = subprocess.Popen([PROFTPD, "-n", "-q", "-c", str(self.dir / "proftpd.conf")], stdout=out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        assert wait_until(lambda: port_open(self.port) or self.proc.poll() is not None, timeout=30)
        assert self.proc.poll() is None, self.log()

    def stop(self):
        """Ends the server and its sessions at once (SIGKILL), as a crash would."""
        if self.proc is not None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            self.proc = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        return "".join((self.dir / f).read_text(errors="replace") for f in ("system.log", "tls.log", "stdout.log")
                       if (self.dir / f).exists())

    def command_log(self):
        p = self.dir / "commands.log"
        return p.read_text(errors="replace") if p.exists() else ""
