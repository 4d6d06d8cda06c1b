"""A loopback Apache httpd with mod_dav that a test starts itself: its own configuration, free
port, logs and lock database in a private folder, Basic (or Digest) authentication from a
password file of its own. Under root the workers run as www-data, so the data folder is theirs
and content a test puts there is handed to them with own(). The same server as the C++ helper
tests/unit/support/apache_dav.h.

    with ApacheDav(path="/dav/") as dav:
        dav.url          # http://127.0.0.1:<port>/dav/
        dav.data         # the served folder
"""
import base64
import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

from conftest import free_port, missing_prerequisite, port_open, wait_until

APACHE = "/usr/sbin/apache2"
MODULES = "/usr/lib/apache2/modules"
WORKER_UID = WORKER_GID = 33  # www-data on Debian
LOADED = ("mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic",
          "auth_digest", "dav", "dav_fs", "mime")


def apache_missing():
    """Why the server cannot run here, or None."""
    if not os.access(APACHE, os.X_OK):
        return "apache2 is not installed (package apache2)"
    for m in ("dav", "dav_fs", "auth_basic", "auth_digest", "mpm_event"):
        if not os.access("%s/mod_%s.so" % (MODULES, m), os.R_OK):
            return "apache2 module mod_%s is missing" % m
    return None


def _own(path: Path):
    if os.geteuid() != 0:
        return
    os.lchown(path, WORKER_UID, WORKER_GID)
    if path.is_dir() and not path.is_symlink():
        for root, dirs, files in os.walk(path):
            for n in dirs + files:
                os.lchown(os.path.join(root, n), WORKER_UID, WORKER_GID)


class ApacheDav:
    def __init__(self, user="davuser", password="dav pass:word", path="/", digest=False):
        why = apache_missing()
        if why:
            missing_prerequisite(why)
        # A folder of its own directly under the system's temporary folder: the workers must be
        # able to walk into it, which the test's private folders do not let them.
        self.folder = Path(tempfile.mkdtemp(prefix="qv-dav-"))
        self.user, self.password, self.path, self.digest = user, password, path or "/", digest
        self.port = None
        self.proc = None
        sub = self.path.strip("/")
        self.data = self.folder / "htdocs" / sub if sub else self.folder / "htdocs"

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self) -> str:
        return "http://127.0.0.1:%d%s" % (self.port, self.path)

    def own(self, path):
        """Hands a path below data (and what is under it) to the workers' user."""
        _own(Path(path))

    def start(self):
        f = self.folder
        for d in ("htdocs", "run", "logs"):
            (f / d).mkdir(parents=True, exist_ok=True)
        self.data.mkdir(parents=True, exist_ok=True)
        os.chmod(f, 0o711)
        _own(f / "htdocs")
        _own(f / "run")
        realm = "qv-dav"
        if self.digest:
            digest = hashlib.md5(("%s:%s:%s" % (self.user, realm, self.password)).encode()).hexdigest()
            line = "%s:%s:%s\n" % (self.user, realm, digest)
        else:
            sha = base64.b64encode(hashlib.sha1(self.password.encode()).digest()).decode()
            line = "%s:{SHA}%s\n" % (self.user, sha)
        (f / "users").write_text(line)
        os.chmod(f / "users", 0o644)
        self.port = free_port()
        conf = ["ServerRoot %s" % f, "ServerName 127.0.0.1", "Listen 127.0.0.1:%d" % self.port,
                "PidFile %s/run/httpd.pid" % f, "DefaultRuntimeDir %s/run" % f, "Mutex file:%s/run default" % f,
                "ErrorLog %s/logs/error.log" % f, "LogLevel warn"]
        if os.geteuid() == 0:
            conf += ["User www-data", "Group www-data"]
        conf += ["LoadModule %s_module %s/mod_%s.so" % (m, MODULES, m) for m in LOADED]
        conf += ["TypesConfig /etc/mime.types", "StartServers 1", "ServerLimit 2", "ThreadsPerChild 16",
                 "MaxRequestWorkers 32", "Timeout 20", "KeepAliveTimeout 20",
                 "DavLockDB %s/run/DavLock" % f, "DocumentRoot %s/htdocs" % f,
                 "<Directory />", "  Require all denied", "</Directory>",
                 "<Directory %s>" % self.data, "  Dav On", "  Options None", "  AllowOverride None"]
        if self.digest:
            conf += ["  AuthType Digest", '  AuthName "%s"' % realm, "  AuthDigestProvider file"]
        else:
            conf += ["  AuthType Basic", '  AuthName "%s"' % realm, "  AuthBasicProvider file"]
        conf += ["  AuthUserFile %s/users" % f, "  Require valid-user", "</Directory>", ""]
        (f / "httpd.conf").write_text("\n".join(conf))
        out = open(f / "logs" / "stdout.log", "wb")
        # A process group of its own, so that kill() reaches the workers too.
        self.proc = subprocess.Popen([APACHE, "-f", str(f / "httpd.conf"), "-DFOREGROUND"], stdout=out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        out.close()
        if not wait_until(lambda: port_open(self.port), timeout=10):
            self.kill()
            raise RuntimeError("apache2 did not start: " + self.error_log())

    def error_log(self) -> str:
        text = ""
        for n in ("error.log", "stdout.log"):
            p = self.folder / "logs" / n
            if p.exists():
                text += p.read_text(errors="replace")
        return text

    def kill(self):
        """Ends the server and its workers at once, as a crash would."""
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc = None

    def stop(self):
        """Stops the server and removes its folder."""
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            self.kill()
        shutil.rmtree(self.folder, ignore_errors=True)
