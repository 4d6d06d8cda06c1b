"""A throwaway OpenSSH server on loopback for the SFTP end-to-end tests, the same peer as the
unit tests' support/sshd_peer.h: its own host key, user, authorized keys and config in a
temporary folder, a free port, no systemd. The user is known only through nss_wrapper files
and has uid 0, so that files the tests put into the served folder as root can be changed over
SFTP too. Readiness is the server's own "Server listening" line, never a poll of the port.

    peer = SshdPeer(tmp_path)          # or SshdPeer(tmp_path, sftp_subsystem=False)
    peer.start()
    key = peer.make_client_key("rsa", "pkcs8", "passphrase")
    ... log in as SshdPeer.USER with SshdPeer.PASSWORD or key on 127.0.0.1:peer.port,
        serving peer.data_folder ...
    peer.stop()
"""
import os
import shlex
import signal
import socket
import subprocess
import threading
from pathlib import Path
from typing import Optional

NSS_WRAPPER = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so"


def sshd_missing_prerequisite() -> Optional[str]:
    """What this machine lacks for the peer, or None."""
    if os.geteuid() != 0:
        return "the SFTP peer (sshd) needs root"
    for program in ("/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/bin/openssl"):
        if not os.access(program, os.X_OK):
            return program + " is missing (openssh-server, openssh-client, openssl)"
    if not os.access(NSS_WRAPPER, os.R_OK):
        return NSS_WRAPPER + " is missing (libnss-wrapper)"
    return None


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _children_of(pid: int):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path("/proc", entry, "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and int(fields[1]) == pid:
            out.append(int(entry))
    return out


class SshdPeer:
    USER = "qvtest"
    PASSWORD = "qv test pass"

    def __init__(self, folder: Path, sftp_subsystem: bool = True):
        self.dir = Path(folder)
        self.sftp_subsystem = sftp_subsystem
        self.port = 0
        self.process: Optional[subprocess.Popen] = None
        self.output = ""
        self._keys = 0
        (self.dir / "nss").mkdir(parents=True, exist_ok=True)
        (self.dir / "home").mkdir(exist_ok=True)
        self.data_folder.mkdir(exist_ok=True)
        Path("/run/sshd").mkdir(parents=True, exist_ok=True)
        (self.dir / "nss" / "passwd").write_text(
            "root:x:0:0:root:/root:/bin/sh\nsshd:x:100:65534::/run/sshd:/usr/sbin/nologin\n"
            "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
            f"{self.USER}:x:0:0::{self.dir / 'home'}:/bin/sh\n")
        (self.dir / "nss" / "group").write_text("root:x:0:\nnogroup:x:65534:\n")
        hashed = subprocess.run(["openssl", "passwd", "-6", self.PASSWORD], check=True,
                                capture_output=True, text=True).stdout.strip()
        shadow = self.dir / "nss" / "shadow"
        shadow.write_text(f"{self.USER}:{hashed}:19000:0:99999:7:::\n")
        shadow.chmod(0o600)
        (self.dir / "authorized_keys").write_text("")
        (self.dir / "authorized_keys").chmod(0o600)
        self._new_host_key()

    @property
    def data_folder(self) -> Path:
        return self.dir / "data"

    def _new_host_key(self):
        key = self.dir / "host_key"
        for p in (key, Path(str(key) + ".pub")):
            if p.exists():
                p.unlink()
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True,
                       stdin=subprocess.DEVNULL)

    def _write_config(self):
        config = (f"ListenAddress 127.0.0.1\nPort {self.port}\nHostKey {self.dir / 'host_key'}\n"
                  f"PidFile {self.dir / 'sshd.pid'}\nAuthorizedKeysFile {self.dir / 'authorized_keys'}\n"
                  "StrictModes no\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                  f"PubkeyAuthentication yes\nPermitRootLogin yes\nAllowUsers {self.USER}\n"
                  "MaxStartups 100\nMaxSessions 100\nLogLevel INFO\n")
        if self.sftp_subsystem:
            config += "Subsystem sftp internal-sftp\n"
        (self.dir / "sshd_config").write_text(config)

    def _spawn(self) -> bool:
        self._write_config()
        env = {"LD_PRELOAD": NSS_WRAPPER, "NSS_WRAPPER_PASSWD": str(self.dir / "nss" / "passwd"),
               "NSS_WRAPPER_GROUP": str(self.dir / "nss" / "group"),
               "NSS_WRAPPER_SHADOW": str(self.dir / "nss" / "shadow"), "PATH": "/usr/bin:/bin"}
        self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(self.dir / "sshd_config")],
                                        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        listening = threading.Event()

        def drain(stream):
            for line in stream:
                self.output += line
                if "Server listening on" in line:
                    listening.set()
            listening.set()

        threading.Thread(target=drain, args=(self.process.stderr,), daemon=True).start()
        # A guard against a server that neither listens nor ends; the wait is on its output.
        listening.wait(30)
        return "Server listening on" in self.output

    def start(self):
        for _ in range(5):
            self.port = _free_port()
            if self._spawn():
                return
            self.stop()
        raise RuntimeError("sshd did not start:\n" + self.output)

    def kill_sessions(self):
        """Ends the server's session processes (every connection drops); the listener stays."""
        if not self.process:
            return
        for child in _children_of(self.process.pid):
            for pid in [*_children_of(child), child]:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass  # the session ended on its own meanwhile

    def stop(self):
        if not self.process:
            return
        self.kill_sessions()
        self.process.terminate()
        self.process.wait()
        self.process = None

    def restart_with_new_host_key(self):
        self.stop()
        self._new_host_key()
        if not self._spawn():
            raise RuntimeError("sshd did not start again:\n" + self.output)

    def make_client_key(self, key_type: str, key_format: str, passphrase: str) -> str:
        """A client key made by ssh-keygen (type "ed25519", "rsa" or "ecdsa"; format "openssh",
        "pem" or "pkcs8"; "" for no passphrase), authorized; returns the private-key text."""
        self._keys += 1
        path = self.dir / f"client_key_{self._keys}"
        args = ["ssh-keygen", "-q", "-t", key_type, "-N", passphrase, "-f", str(path)]
        if key_type == "rsa":
            args += ["-b", "2048"]
        if key_format == "pem":
            args += ["-m", "PEM"]
        elif key_format == "pkcs8":
            args += ["-m", "PKCS8"]
        subprocess.run(args, check=True, stdin=subprocess.DEVNULL)
        with open(self.dir / "authorized_keys", "a") as out:
            out.write(Path(str(path) + ".pub").read_text())
        return path.read_text()

    def sftp_command(self, key_file: str) -> str:
        """An OpenSSH sftp command line for this peer (batch mode, key login, no host checks)."""
        return (f"sftp -q -P {self.port} -i {shlex.quote(key_file)} -o IdentitiesOnly=yes "
                f"-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null {self.USER}@127.0.0.1")
