"""The WebDAV server of the real service under /dav, over a local-folder account: litmus's
suites, an rclone round trip, the user file's hashed passwords, refused paths, an
interrupted upload, an upload cut off by a kill and dead properties across a restart."""
import base64
import json
import os
import re
import socket
import stat
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import built_program, peer_program, wait_until, web_ports

USER, PASSWORD = "davuser", "dav pass: with colon"
READER, READER_PASSWORD = "reader", "reader pass"


def auth(user=USER, password=PASSWORD):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def request(port, method, path, headers=None, body=b"", raw_path=False):
    """One HTTP/1.1 request on a fresh connection: (status, headers, body)."""
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        res = conn.getresponse()
        return res.status, dict(res.getheaders()), res.read()
    finally:
        conn.close()


@pytest.fixture
def accounts_driver():
    return built_program("QV_CLOUD_ACCOUNTS_DRIVER", "cloud_accounts_driver")


class DavService:
    """The running service; unpacks as (port, cloud root folder on disk)."""

    def __init__(self, start_qv, port, root):
        self.start_qv, self.port, self.root = start_qv, port, root
        self.proc = None
        self.start()

    def __iter__(self):
        return iter((self.port, self.root))

    def start(self):
        self.proc = self.start_qv(["Start-Service", "1"])
        assert wait_until(lambda: _answers(self.port), timeout=60)

    def stop(self, sig=signal.SIGTERM):
        self.proc.signal(sig)
        self.proc.finish()

    def restart(self, sig):
        self.stop(sig)
        self.start()


@pytest.fixture
def dav(start_qv, qv_home, accounts_driver, tmp_path):
    """The service with one local-folder account and two WebDAV users written in clear, as an
    older version left them."""
    root = tmp_path / "cloud"
    root.mkdir()
    for args in (["login", "user@example.com", "account password"], ["add", str(root)]):
        done = subprocess.run([accounts_driver, str(qv_home), *args], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
    listed = subprocess.run([accounts_driver, str(qv_home), "list"], capture_output=True, text=True, timeout=120)
    folder = [l[len("folder "):] for l in listed.stdout.splitlines() if l.startswith("folder ")][0]
    users = [
        {"username": USER, "password": PASSWORD, "read_only": False, "root_path": folder,
         "is_guest": False, "is_enabled": True},
        {"username": READER, "password": READER_PASSWORD, "read_only": True, "root_path": folder,
         "is_guest": False, "is_enabled": True},
    ]
    config = qv_home / "webdav_config.json"
    config.write_text(json.dumps({"enabled": True, "quorvalent_account_enabled": False, "enable_access_log": True,
                                  "dav_users": users}))
    os.chmod(config, 0o644)
    service = DavService(start_qv, web_ports(qv_home)[0], root)
    yield service
    service.stop()


def _answers(port):
    try:
        return request(port, "PROPFIND", "/dav/", {"Authorization": auth(), "Depth": "0"})[0] == 207
    except OSError:
        return False


def test_clear_passwords_are_rewritten_hashed_in_a_private_file(dav, qv_home):
    port, _ = dav
    config = qv_home / "webdav_config.json"
    # The web server answers before start-up has loaded (and rewritten) the user file.
    def rewritten():
        text = config.read_text()
        return PASSWORD not in text and READER_PASSWORD not in text
    assert wait_until(rewritten, timeout=60)
    text = config.read_text()
    assert stat.S_IMODE(os.stat(config).st_mode) == 0o600
    assert [u["username"] for u in json.loads(text)["dav_users"]] != []
    cases = [
        (auth(), 207),
        (auth(password="wrong"), 401),
        (auth(user=USER.upper()), 401),
        (auth(READER, READER_PASSWORD), 207),
        ("Bearer abc", 401),
        (None, 401),
    ]
    for header, want in cases:
        headers = {"Depth": "0"}
        if header:
            headers["Authorization"] = header
        status, got, _ = request(port, "PROPFIND", "/dav/", headers)
        assert status == want, header
        if want == 401:
            assert got.get("www-authenticate") == 'Basic realm="quorvalent-webdav"'


def test_requests_reach_the_access_log_with_user_status_and_error(dav, qv_home):
    port, _ = dav
    assert request(port, "GET", "/dav/missing.txt?sig=secret", {"Authorization": auth()})[0] == 404
    assert request(port, "GET", "/dav/", {"Authorization": auth(password="wrong")})[0] == 401

    def lines():
        return "".join(p.read_text(errors="replace") for p in (qv_home / "log").glob("webdav-*.log")).splitlines()

    def logged():
        text = "\n".join(lines())
        return 'status=404' in text and 'status=401' in text

    assert wait_until(logged, timeout=30), lines()
    missing = [l for l in lines() if "missing.txt" in l][0]
    assert 'username="%s"' % USER in missing and 'error="Not Found"' in missing and "secret" not in missing
    refused = [l for l in lines() if "status=401" in l][0]
    assert 'error="Invalid credentials"' in refused and PASSWORD not in refused


def test_paths_that_leave_the_root_are_refused(dav):
    port, root = dav
    (root.parent / "outside.txt").write_text("outside")
    for path in ["/dav/..", "/dav/../outside.txt", "/dav/%2e%2e/outside.txt", "/dav/%2E%2e%2Foutside.txt",
                 "/dav/a/%2e%2e/%2e%2e/outside.txt", "/dav/.%2e/outside.txt", "/dav/%2e/x", "/dav/a%5c..%5cb"]:
        status, _, body = request(port, "GET", path, {"Authorization": auth()})
        assert status == 400, path
        assert b"outside" not in body
    status, _, _ = request(port, "PUT", "/dav/%2e%2e/escaped.txt", {"Authorization": auth()}, b"x")
    assert status == 400
    assert not (root.parent / "escaped.txt").exists()


def test_read_only_user_reads_but_never_writes(dav):
    port, _ = dav
    assert request(port, "PUT", "/dav/ro.txt", {"Authorization": auth()}, b"content")[0] == 201
    reader = {"Authorization": auth(READER, READER_PASSWORD)}
    assert request(port, "GET", "/dav/ro.txt", reader)[2] == b"content"
    status, headers, body = request(port, "HEAD", "/dav/ro.txt", reader)
    assert (status, headers.get("content-length"), body) == (200, "7", b"")
    for method, path, extra in [("PUT", "/dav/ro.txt", {}), ("PUT", "/dav/new.txt", {}), ("DELETE", "/dav/ro.txt", {}),
                                ("MKCOL", "/dav/dir", {}),
                                ("MOVE", "/dav/ro.txt", {"Destination": "/dav/moved.txt"}),
                                ("COPY", "/dav/ro.txt", {"Destination": "/dav/copied.txt"})]:
        status, _, _ = request(port, method, path, dict(reader, **extra), b"x" if method == "PUT" else b"")
        assert status == 403, (method, path)
    assert request(port, "GET", "/dav/ro.txt", reader)[2] == b"content"
    assert request(port, "GET", "/dav/new.txt", reader)[0] == 404


def test_an_interrupted_put_keeps_the_old_content(dav):
    port, _ = dav
    assert request(port, "PUT", "/dav/keep.txt", {"Authorization": auth()}, b"old content")[0] == 201
    for name in ("keep.txt", "fresh.txt"):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(("PUT /dav/%s HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nContent-Length: 100000\r\n\r\n"
                       % (name, auth())).encode() + b"partial")
            s.shutdown(socket.SHUT_WR)
            try:
                s.recv(1024)
            except OSError:
                pass
    status, _, body = request(port, "GET", "/dav/keep.txt", {"Authorization": auth()})
    assert (status, body) == (200, b"old content")
    assert request(port, "GET", "/dav/fresh.txt", {"Authorization": auth()})[0] == 404


def listed_names(port, path):
    """The names a Depth 1 PROPFIND of the folder lists below it."""
    import urllib.parse
    import xml.etree.ElementTree as ET
    status, _, answer = request(port, "PROPFIND", path, {"Authorization": auth(), "Depth": "1"})
    assert status == 207, status
    hrefs = [urllib.parse.unquote(h.text.rstrip("/")) for h in ET.fromstring(answer).iter("{DAV:}href")]
    return sorted(h.rsplit("/", 1)[-1] for h in hrefs if h.rstrip("/") != path.rstrip("/"))


def test_a_put_killed_midway_keeps_the_old_file_whole(dav):
    port, root = dav
    old = os.urandom(24 << 20)
    assert request(port, "PUT", "/dav/big.bin", {"Authorization": auth()}, old)[0] == 201
    before = set(os.listdir(root))
    piece = bytes(range(256)) * 4096
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(("PUT /dav/big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nContent-Length: %d\r\n\r\n"
                   % (auth(), 256 << 20)).encode())
        for _ in range(48):
            s.sendall(piece)

        def writing():
            return any(f.stat().st_size >= 16 << 20 for f in root.iterdir() if f.name not in before)

        # The new body is on its way into the account folder, the target not yet replaced.
        assert wait_until(writing, timeout=60)
        dav.restart(signal.SIGKILL)
    assert (root / "big.bin").read_bytes() == old
    status, _, body = request(port, "GET", "/dav/big.bin", {"Authorization": auth()})
    assert (status, body == old) == (200, True)
    assert listed_names(port, "/dav/") == ["big.bin"]
    # The next PUT of the same file is not hindered by what the killed one left.
    assert request(port, "PUT", "/dav/big.bin", {"Authorization": auth()}, b"new")[0] == 204
    assert (root / "big.bin").read_bytes() == b"new"
    assert listed_names(port, "/dav/") == ["big.bin"]


def litmus_summaries(output):
    return dict((m.group(1), (int(m.group(2)), int(m.group(3)), int(m.group(4))))
                for m in re.finditer(r"<- summary for `(\w+)': of (\d+) tests run: (\d+) passed, (\d+) failed", output))


def test_litmus_suites_pass(dav, tmp_path):
    peer_program("litmus")
    port, _ = dav
    suites = "basic copymove props locks http"
    done = subprocess.run(["litmus", "http://127.0.0.1:%d/dav/" % port, USER, PASSWORD],
                          env=dict(os.environ, TESTS=suites), capture_output=True, text=True, timeout=600,
                          cwd=tmp_path)
    summaries = litmus_summaries(done.stdout)
    assert sorted(summaries) == sorted(suites.split()), done.stdout
    failed = {name: s for name, s in summaries.items() if s[2] != 0}
    assert not failed, done.stdout


def test_rclone_round_trip_is_byte_exact(dav, tmp_path):
    peer_program("rclone")
    port, _ = dav
    source = tmp_path / "source"
    files = {
        "a.txt": b"alpha\n",
        "empty.bin": b"",
        "sub/b.bin": os.urandom(300_000),
        "sub/deeper/c d.txt": "ünïcödé name".encode(),
        "sub/deeper/big.bin": os.urandom(3 * 1024 * 1024 + 17),
    }
    for rel, data in files.items():
        p = source / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    obscured = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True, text=True, check=True).stdout.strip()
    env = dict(os.environ, RCLONE_CONFIG_QV_TYPE="webdav", RCLONE_CONFIG_QV_URL="http://127.0.0.1:%d/dav" % port,
               RCLONE_CONFIG_QV_VENDOR="other", RCLONE_CONFIG_QV_USER=USER, RCLONE_CONFIG_QV_PASS=obscured,
               RCLONE_CONFIG=str(tmp_path / "rclone.conf"))
    back = tmp_path / "back"
    for args in (["sync", str(source), "qv:tree"], ["sync", "qv:tree", str(back)]):
        done = subprocess.run(["rclone", *args], env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
    got = {str(p.relative_to(back)): p.read_bytes() for p in back.rglob("*") if p.is_file()}
    assert got == files


TEST_NS = "urn:quorvalent-test"


def proppatch(port, path, name, value=None):
    """Sets (or with no value removes) the dead property name of TEST_NS on the path."""
    op = ("<D:set><D:prop><t:%s>%s</t:%s></D:prop></D:set>" % (name, value, name) if value is not None
          else "<D:remove><D:prop><t:%s/></D:prop></D:remove>" % name)
    body = ('<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:t="%s">%s</D:propertyupdate>'
            % (TEST_NS, op)).encode()
    headers = {"Authorization": auth(), "Content-Type": "application/xml"}
    status, _, answer = request(port, "PROPPATCH", path, headers, body)
    assert status == 207 and b"200 OK" in answer, answer


def dead_property(port, path, name):
    """The text of the property on the path, or None when the server reports it missing."""
    import xml.etree.ElementTree as ET
    body = ('<?xml version="1.0"?><D:propfind xmlns:D="DAV:" xmlns:t="%s"><D:prop><t:%s/></D:prop></D:propfind>'
            % (TEST_NS, name)).encode()
    status, _, answer = request(port, "PROPFIND", path, {"Authorization": auth(), "Depth": "0"}, body)
    assert status == 207, (path, status)
    for propstat in ET.fromstring(answer).iter("{DAV:}propstat"):
        found = propstat.find("{DAV:}prop/{%s}%s" % (TEST_NS, name))
        if found is not None and "200" in propstat.find("{DAV:}status").text:
            return found.text
    return None


def test_dead_properties_survive_a_restart_and_follow_move_copy_delete(dav):
    port, _ = dav
    headers = {"Authorization": auth()}
    for method, path, body in [("PUT", "/dav/note.txt", b"n"), ("MKCOL", "/dav/dir", b""),
                               ("PUT", "/dav/dir/inner.txt", b"i"), ("PUT", "/dav/gone.txt", b"g"),
                               ("PUT", "/dav/plain.txt", b"p")]:
        assert request(port, method, path, headers, body)[0] == 201, path
    proppatch(port, "/dav/note.txt", "colour", "blue")
    proppatch(port, "/dav/note.txt", "size", "large")
    proppatch(port, "/dav/note.txt", "size")
    proppatch(port, "/dav/dir", "kind", "folder")
    proppatch(port, "/dav/dir/inner.txt", "colour", "green")
    proppatch(port, "/dav/gone.txt", "colour", "red")
    assert request(port, "MOVE", "/dav/dir", dict(headers, Destination="/dav/moved"))[0] == 201
    assert request(port, "COPY", "/dav/note.txt", dict(headers, Destination="/dav/copy.txt"))[0] == 201
    assert request(port, "DELETE", "/dav/gone.txt", headers)[0] == 204
    # A kill, not a shutdown: what the 207 answered for is already stored.
    dav.restart(signal.SIGKILL)
    for method, path in [("MKCOL", "/dav/dir"), ("PUT", "/dav/dir/inner.txt"), ("PUT", "/dav/gone.txt")]:
        assert request(port, method, path, headers, b"x" if method == "PUT" else b"")[0] == 201, path
    cases = [
        ("/dav/note.txt", "colour", "blue"),
        ("/dav/note.txt", "size", None),
        ("/dav/copy.txt", "colour", "blue"),
        ("/dav/moved", "kind", "folder"),
        ("/dav/moved/inner.txt", "colour", "green"),
        ("/dav/dir", "kind", None),
        ("/dav/dir/inner.txt", "colour", None),
        ("/dav/gone.txt", "colour", None),
        ("/dav/plain.txt", "colour", None),
    ]
    got = [(path, name, dead_property(port, path, name)) for path, name, _ in cases]
    assert got == cases
