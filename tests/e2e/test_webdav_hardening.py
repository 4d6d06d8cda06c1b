"""The WebDAV server keeps each login inside its rights, driven with curl against the real
service: locks serve only the login that took them, PROPFIND does not walk whole trees, XML
bodies with a document type are refused, uploads keep the temporary folder's reserve, COPY and
MOVE stay on this server, and GET answers ranges and preconditions. Every refusal is checked
for its status and text, and the account folder on disk for being unchanged."""
import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import built_program, missing_prerequisite, wait_until, web_ports

WRITER, WRITER_PW = "writer", "writer pass"
OTHER, OTHER_PW = "other", "other pass"
READER, READER_PW = "reader", "reader pass"
LOGINS = {WRITER: WRITER_PW, OTHER: OTHER_PW, READER: READER_PW}


def curl(port, method, path, user=WRITER, headers=None, body=None, chunked=False, tmp=None):
    """One request with curl: (status, headers with lower-case names, body bytes)."""
    args = ["curl", "-s", "-S", "-g", "--max-time", "120", "-X", method, "-D", "-", "-o", str(tmp / "body"),
            "-u", "%s:%s" % (user, LOGINS[user])]
    if method == "HEAD":
        args[args.index("-X"):args.index("-X") + 2] = ["-I"]
    for k, v in (headers or {}).items():
        args += ["-H", "%s: %s" % (k, v)]
    if body is not None:
        (tmp / "upload").write_bytes(body)
        args += ["--data-binary", "@%s" % (tmp / "upload")]
        if chunked:
            args += ["-H", "Transfer-Encoding: chunked"]
    (tmp / "body").write_bytes(b"")
    done = subprocess.run(args + ["http://127.0.0.1:%d%s" % (port, path)], capture_output=True, timeout=180)
    assert done.returncode == 0, done.stderr
    blocks = [b for b in done.stdout.decode("latin-1").split("\r\n\r\n") if b.startswith("HTTP/")]
    lines = blocks[-1].split("\r\n")
    status = int(lines[0].split()[1])
    got = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        got[name.strip().lower()] = value.strip()
    return status, got, (tmp / "body").read_bytes()


def tree(root: Path):
    """Every file and folder below root with its content."""
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None) for p in sorted(root.rglob("*"))}


@pytest.fixture
def small_tmp(tmp_path):
    """A 72 MiB file system for the service's temporary folder: 8 MiB above the upload reserve."""
    if os.geteuid() != 0:
        missing_prerequisite("mounting a tmpfs needs root")
    mnt = tmp_path / "small-tmp"
    mnt.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=72m", "tmpfs", str(mnt)], check=True)
    yield mnt
    subprocess.run(["umount", "-l", str(mnt)], check=False)


@pytest.fixture
def dav(start_qv, qv_home, qv_env, small_tmp, tmp_path):
    """The service with one local-folder account and three WebDAV users on it; yields
    (port, account folder on disk)."""
    driver = built_program("QV_CLOUD_ACCOUNTS_DRIVER", "cloud_accounts_driver")
    root = tmp_path / "cloud"
    root.mkdir()
    for args in (["login", "user@example.com", "account password"], ["add", str(root)]):
        done = subprocess.run([driver, str(qv_home), *args], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
    listed = subprocess.run([driver, str(qv_home), "list"], capture_output=True, text=True, timeout=120)
    folder = [l[len("folder "):] for l in listed.stdout.splitlines() if l.startswith("folder ")][0]
    users = [{"username": name, "password": pw, "read_only": name == READER, "root_path": folder,
              "is_guest": False, "is_enabled": True} for name, pw in LOGINS.items()]
    (qv_home / "webdav_config.json").write_text(
        json.dumps({"enabled": True, "quorvalent_account_enabled": False, "dav_users": users}))
    proc = start_qv(["Start-Service", "1"], env=dict(qv_env, TMPDIR=str(small_tmp)))
    port = web_ports(qv_home)[0]

    # Start-up adds the users one by one after the web server answers: wait for every login.
    def answers():
        try:
            return all(curl(port, "PROPFIND", "/dav/", user, {"Depth": "0"}, tmp=tmp_path)[0] == 207
                       for user in LOGINS)
        except (AssertionError, IndexError):
            return False
    assert wait_until(answers, timeout=60)
    yield port, root
    proc.signal()
    proc.finish()


def lock(port, path, user, tmp, timeout=None, owner="me"):
    headers = {"Content-Type": "application/xml"}
    if timeout:
        headers["Timeout"] = timeout
    body = ('<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
            '<D:locktype><D:write/></D:locktype><D:owner>%s</D:owner></D:lockinfo>' % owner).encode()
    return curl(port, "LOCK", path, user, headers, body, tmp=tmp)


DTD = '<?xml version="1.0"?><!DOCTYPE d [<!ENTITY e "expanded">]>'


def refusal_cases(token):
    """(name, user, method, path, headers, body, status, text in the answer)."""
    other_host = {"Destination": "http://elsewhere.example/dav/copied.txt"}
    return [
        ("read-only lock", READER, "LOCK", "/dav/free.txt", {}, None, 403, b"a read-only login cannot lock"),
        ("put with another login's token", OTHER, "PUT", "/dav/locked.txt", {"If": "(<%s>)" % token}, b"stolen",
         412, b""),
        ("put without the token", OTHER, "PUT", "/dav/locked.txt", {}, b"stolen", 423, b""),
        ("delete with another login's token", OTHER, "DELETE", "/dav/locked.txt", {"If": "(<%s>)" % token}, None,
         412, b""),
        ("delete without the token", OTHER, "DELETE", "/dav/locked.txt", {}, None, 423, b""),
        ("unlock of another login's lock", OTHER, "UNLOCK", "/dav/locked.txt", {"Lock-Token": "<%s>" % token},
         None, 403, b"the lock belongs to another login"),
        ("owner text too long", WRITER, "LOCK", "/dav/free.txt", {}, "o" * 5000, 400,
         b"the lock owner text is too long"),
        ("propfind without depth", WRITER, "PROPFIND", "/dav/", {}, None, 403, b"<D:propfind-finite-depth/>"),
        ("propfind depth infinity", WRITER, "PROPFIND", "/dav/", {"Depth": "infinity"}, None, 403,
         b"<D:propfind-finite-depth/>"),
        ("proppatch with a document type", WRITER, "PROPPATCH", "/dav/free.txt", {},
         (DTD + '<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><t:x xmlns:t="urn:t">&e;</t:x></D:prop>'
          '</D:set></D:propertyupdate>').encode(), 400, b"a document type declaration is not accepted"),
        ("propfind with a document type", WRITER, "PROPFIND", "/dav/", {"Depth": "0"},
         (DTD + '<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>').encode(), 400,
         b"a document type declaration is not accepted"),
        ("put larger than the temporary folder", WRITER, "PUT", "/dav/big.bin", {}, b"b" * (16 << 20), 507,
         b"not enough free space in the temporary folder for the upload"),
        ("copy to another host", WRITER, "COPY", "/dav/free.txt", other_host, None, 502,
         b"the destination is on another server"),
        ("move to another host", WRITER, "MOVE", "/dav/free.txt", other_host, None, 502,
         b"the destination is on another server"),
    ]


def test_refusals_leave_the_account_folder_unchanged(dav, tmp_path):
    port, root = dav
    (root / "free.txt").write_bytes(b"free")
    (root / "locked.txt").write_bytes(b"locked")
    status, headers, body = lock(port, "/dav/locked.txt", WRITER, tmp_path, timeout="Infinite")
    assert status == 200, body
    token = headers["lock-token"].strip("<>")
    assert b"<D:timeout>Second-3600</D:timeout>" in body  # Infinite is the cap
    before = tree(root)
    for name, user, method, path, headers, body, want, text in refusal_cases(token):
        headers = dict(headers)
        chunked = headers.pop("chunked", False)
        if method == "LOCK":
            status, _, answer = lock(port, path, user, tmp_path, owner=body or "me")
        else:
            status, _, answer = curl(port, method, path, user, headers, body, chunked, tmp=tmp_path)
        assert (name, status) == (name, want), answer[:300]
        assert text in answer, (name, answer[:300])
        assert tree(root) == before, name
    # The holder still writes and unlocks; then the other login may write.
    assert curl(port, "PUT", "/dav/locked.txt", WRITER, {"If": "(<%s>)" % token}, b"mine", tmp=tmp_path)[0] == 204
    assert curl(port, "UNLOCK", "/dav/locked.txt", WRITER, {"Lock-Token": "<%s>" % token}, tmp=tmp_path)[0] == 204
    assert curl(port, "PUT", "/dav/locked.txt", OTHER, {}, b"theirs", tmp=tmp_path)[0] == 204
    assert (root / "locked.txt").read_bytes() == b"theirs"
    # Within the reserve an upload goes through, a finite PROPFIND answers, a local COPY works.
    assert curl(port, "PUT", "/dav/small.bin", WRITER, {}, b"s" * (1 << 20), tmp=tmp_path)[0] == 201
    assert (root / "small.bin").read_bytes() == b"s" * (1 << 20)
    status, _, answer = curl(port, "PROPFIND", "/dav/", WRITER, {"Depth": "1"}, tmp=tmp_path)
    assert status == 207 and b"small.bin" in answer
    same_host = {"Destination": "http://127.0.0.1:%d/dav/copied.txt" % port}
    assert curl(port, "COPY", "/dav/free.txt", WRITER, same_host, tmp=tmp_path)[0] == 201
    assert (root / "copied.txt").read_bytes() == b"free"


def test_get_answers_ranges_and_preconditions(dav, tmp_path):
    port, root = dav
    (root / "digits.txt").write_bytes(b"0123456789")
    status, headers, body = curl(port, "GET", "/dav/digits.txt", tmp=tmp_path)
    assert (status, body) == (200, b"0123456789")
    etag, modified = headers["etag"], headers["last-modified"]
    cases = [
        ({"Range": "bytes=2-4"}, 206, b"234", "bytes 2-4/10"),
        ({"Range": "bytes=-3"}, 206, b"789", "bytes 7-9/10"),
        ({"Range": "bytes=50-"}, 416, b"", "bytes */10"),
        ({"If-Match": '"other"'}, 412, b"", None),
        ({"If-Match": etag}, 200, b"0123456789", None),
        ({"If-None-Match": etag}, 304, b"", None),
        ({"If-None-Match": '"other"'}, 200, b"0123456789", None),
        ({"If-Modified-Since": modified}, 304, b"", None),
        ({"If-Modified-Since": "Sun, 06 Nov 1994 08:49:37 GMT"}, 200, b"0123456789", None),
        ({"Range": "bytes=2-4", "If-Range": '"old"'}, 200, b"0123456789", None),
    ]
    for headers, want, want_body, content_range in cases:
        status, got, body = curl(port, "GET", "/dav/digits.txt", headers=headers, tmp=tmp_path)
        assert (status, body) == (want, want_body), headers
        assert got.get("content-range") == content_range, headers
    assert (root / "digits.txt").read_bytes() == b"0123456789"
