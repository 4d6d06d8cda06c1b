"""Requests a careless or hostile client sends to the web server of the real service, driven
with curl and raw sockets: NUL bytes in streaming paths, several ranges at once, absolute-form
request targets, query texts that must stay out of the logs, an IPv4 port held by another
program, and HTTP/2 clients that open no window. Each refusal is checked by its status and
text, and the account folder must be unchanged afterwards."""
import datetime
import hashlib
import json
import os
import random
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

from conftest import free_port, log_text, port_open, wait_until, write_web_config

PASSWORD = "e2e hardening password"
SECRET = "S3cretQueryValue"


def curl(*args):
    """(status, headers as a dict of lower-case names, body bytes) of one request."""
    p = subprocess.run(["curl", "-sS", "--max-time", "30", "-D", "/dev/stderr", "-o", "-"] + list(args),
                       capture_output=True, timeout=60)
    err = p.stderr.decode("latin-1")
    blocks = [b for b in err.replace("\r\n", "\n").split("\n\n") if b.startswith("HTTP/")]
    assert blocks, err
    lines = blocks[-1].split("\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), headers, p.stdout


def status_of(url):
    """The status of a GET, or None when nothing answered."""
    p = subprocess.run(["curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", url],
                       capture_output=True, text=True, timeout=30)
    return int(p.stdout) if p.returncode == 0 else None


def raw_request(port, data: bytes) -> bytes:
    """The whole answer to one request sent as given (the server closes after it)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def snapshot(root: Path):
    """Every path below root with a digest of its bytes (or None for a folder)."""
    out = {}
    for p in sorted(root.rglob("*")):
        out[str(p.relative_to(root))] = None if p.is_dir() else hashlib.sha256(p.read_bytes()).hexdigest()
    return out


class Service:
    def __init__(self, home, port, root):
        self.home, self.port, self.root = home, port, root

    def path(self, path, query="", preview="false"):
        return "/static/http/127.0.0.1:%d/%s/%s%s" % (self.port, preview, path, ("?" + query) if query else "")

    def url(self, path, query="", preview="false"):
        return "http://127.0.0.1:%d%s" % (self.port, self.path(path, query, preview))


def start(start_qv, home, accounts_driver, tmp_path, http_port=None):
    root = tmp_path / "account"
    root.mkdir()
    rnd = random.Random(28)
    (root / "data.bin").write_bytes(bytes(rnd.randrange(256) for _ in range(1000)))
    (root / "big.bin").write_bytes(os.urandom((2 << 20) + 333))
    # Warnings reach the log file once the settings are loaded.
    (home / "systemsettings.json").write_text(json.dumps({
        "dir_cache_ttl_secs": 40, "max_preprocess_tasks": 2, "max_process_tasks": 2, "file_log_level": "Debug"}))
    port, _ = write_web_config(home, http_port=http_port,
                               extra="enable_https = false\nstream_without_token = true\n")
    accounts_driver(home, "login", "user@example.com", PASSWORD)
    accounts_driver(home, "add", "%s=/Cloud" % root)
    env = dict(os.environ, QUORVALENT_HOME=str(home))
    env.pop("FORCED_VERSION", None)
    proc = start_qv(["Start-Service", "1"], env=env)
    svc = Service(home, port, root)
    return proc, svc


@pytest.fixture
def service(start_qv, qv_home, accounts_driver, tmp_path):
    proc, svc = start(start_qv, qv_home, accounts_driver, tmp_path)
    svc.pid = proc.pid
    assert wait_until(lambda: port_open(svc.port), timeout=60)
    assert wait_until(lambda: curl(svc.url("Cloud/data.bin"))[0] == 200, timeout=60)
    before = snapshot(svc.root)
    yield svc
    assert snapshot(svc.root) == before, "the account folder changed"


# (path below the route, query, status, body)
NUL_PATHS = [
    ("Cloud/data%00.bin", "", 400, b"invalid path"),
    ("Cloud/data.bin%00", "lazy_read=true", 400, b"invalid path"),
    ("Cloud%00/.vrlnplaylist.m3u", "", 400, b"invalid path"),
    ("%00", "", 400, b"invalid path"),
    ("Cloud/data.bin", "", 200, None),  # the same file without the NUL is served
]


@pytest.mark.parametrize("protocol", ["--http1.1", "--http2-prior-knowledge"])
def test_nul_in_a_streaming_path_is_refused(service, protocol):
    for path, query, status, body in NUL_PATHS:
        got_status, _, got_body = curl(protocol, "--path-as-is", service.url(path, query))
        assert got_status == status, path
        if body is not None:
            assert got_body == body, path


def multipart_parts(content_type, body):
    """[(content-range, bytes)] of a multipart/byteranges body."""
    assert content_type.startswith("multipart/byteranges; boundary="), content_type
    boundary = content_type.split("boundary=", 1)[1].encode()
    assert body.endswith(b"\r\n--" + boundary + b"--\r\n"), body[-80:]
    parts = []
    for chunk in body.split(b"\r\n--" + boundary)[1:-1]:
        head, data = chunk.split(b"\r\n\r\n", 1)
        fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n") if b": " in line)
        parts.append((fields[b"content-range"].decode(), data))
    return parts


# (range header, file, the ranges each part must carry in order; None: one plain 206 range)
RANGE_SETS = [
    ("bytes=0-99,200-299", "data.bin", [(0, 99), (200, 299)]),
    ("bytes=-10,0-0", "data.bin", [(990, 999), (0, 0)]),
    ("bytes=0-99,50-149", "data.bin", None),  # overlapping: merged into 0-149
    ("bytes=0-1,5000-", "data.bin", None),    # one of them lies outside the file
    ("bytes=1048570-1048580,2097150-", "big.bin", [(1048570, 1048580), (2097150, (2 << 20) + 332)]),
]


@pytest.mark.parametrize("protocol", ["--http1.1", "--http2-prior-knowledge"])
@pytest.mark.parametrize("query", ["", "lazy_read=true"])
def test_several_ranges_are_all_answered(service, protocol, query):
    for header, name, expected in RANGE_SETS:
        data = (service.root / name).read_bytes()
        status, headers, body = curl(protocol, "-H", "Range: " + header, service.url("Cloud/" + name, query))
        assert status == 206, header
        if expected is None:
            first, last = {"bytes=0-99,50-149": (0, 149), "bytes=0-1,5000-": (0, 1)}[header]
            assert headers["content-range"] == "bytes %d-%d/%d" % (first, last, len(data)), header
            assert body == data[first:last + 1], header
            continue
        assert "content-range" not in headers, header
        assert headers["content-length"] == str(len(body)), header
        parts = multipart_parts(headers["content-type"], body)
        assert [p[0] for p in parts] == ["bytes %d-%d/%d" % (a, b, len(data)) for a, b in expected], header
        assert [p[1] for p in parts] == [data[a:b + 1] for a, b in expected], header
        head_status, head_headers, _ = curl(protocol, "-I", "-H", "Range: " + header,
                                            service.url("Cloud/" + name, query))
        assert (head_status, head_headers["content-length"]) == (206, str(len(body))), header


def test_absolute_form_targets_are_served(service):
    data = (service.root / "data.bin").read_bytes()
    cases = [
        # (target, Host header, status, body)
        (service.url("Cloud/data.bin"), "elsewhere.invalid", 200, data),
        ("HTTP://127.0.0.1:%d%s" % (service.port, service.path("Cloud/data.bin")), "x", 200, data),
        ("http://127.0.0.1:%d" % service.port + service.path("Cloud/missing.bin"), "x", 404, b"not found"),
        ("ftp://127.0.0.1/x", "x", 400, b"Bad Request"),
    ]
    for target, host, status, body in cases:
        answer = raw_request(service.port, ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                                            % (target, host)).encode())
        head, _, got = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 %d " % status), (target, head)
        assert got == body, target


def test_no_request_target_is_logged_with_its_query(service):
    requests = [
        "GET nonsense?token=%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % SECRET,
        "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % service.url("Cloud/data.bin", "token=" + SECRET),
        "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % service.path("Cloud/data%00.bin", "sig=" + SECRET),
        "GET /log/x.log?sig=%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % SECRET,
    ]
    statuses = []
    for r in requests:
        statuses.append(raw_request(service.port, r.encode()).split(b" ", 2)[1])
    assert statuses == [b"400", b"401", b"400", b"403"]
    # A marker request after them: once it is logged, so are they.
    marker = service.path("Cloud/marker-%d.bin" % time.time_ns())
    assert curl("http://127.0.0.1:%d%s" % (service.port, marker))[0] == 404
    assert wait_until(lambda: marker in log_text(service.home), timeout=30)
    text = log_text(service.home)
    assert "rejected: target nonsense" in text
    assert SECRET not in text
    access = "".join(p.read_text(errors="replace") for p in (service.home / "log").glob("api_token-*.log"))
    assert SECRET not in access


@pytest.mark.parametrize("release", [True, False], ids=["released", "held"])
def test_ipv4_port_held_by_another_program(start_qv, qv_home, accounts_driver, tmp_path, release):
    """The IPv6 socket is IPv6-only, so the IPv4 listener is not covered by it: it retries the
    port while another program holds it, and says so with an ERROR when it never gets it."""
    port = free_port()
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", port))
    holder.listen(8)
    try:
        _, svc = start(start_qv, qv_home, accounts_driver, tmp_path, http_port=port)
        assert wait_until(lambda: port_open(port, "::1"), timeout=60)
        error = "http IPv4 listener failed to bind on 0.0.0.0:%d: " % port
        if release:
            holder.close()
            # Within the retry budget the service takes the port over.
            assert wait_until(lambda: status_of(svc.url("Cloud/data.bin")) == 200, timeout=15)
            assert error not in log_text(qv_home)
        else:
            assert wait_until(lambda: error in log_text(qv_home), timeout=60), log_text(qv_home)[-3000:]
            line = [l for l in log_text(qv_home).splitlines() if error in l][0]
            assert "ERROR" in line, line
            # IPv6 clients are served (the start goes on once the retries are over).
            v6 = "http://[::1]:%d%s" % (port, svc.path("Cloud/data.bin"))
            assert wait_until(lambda: status_of(v6) == 200, timeout=60)
    finally:
        holder.close()


# ---- HTTP/2 clients that open no window ----------------------------------------------------

def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    n, v = name.encode(), value.encode()
    assert len(n) < 127 and len(v) < 127
    return b"\x00" + bytes([len(n)]) + n + bytes([len(v)]) + v


def rss_kb(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_http2_streams_without_window_hold_no_reply_bytes(service):
    """100 streams of 2 MiB each with a window of zero, then all of them reset: the service must
    not take the files' bytes in while no client can receive them."""
    pid = service.pid
    before = rss_kb(pid)
    s = socket.create_connection(("127.0.0.1", service.port), timeout=30)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, struct.pack(">HI", 4, 0)))
    authority = "127.0.0.1:%d" % service.port
    streams = list(range(1, 200, 2))
    for sid in streams:
        block = b"".join(hpack_literal(k, v) for k, v in [
            (":method", "GET"), (":scheme", "http"), (":authority", authority),
            (":path", service.path("Cloud/big.bin"))])
        s.sendall(h2_frame(1, 0x5, sid, block))
    answered, buf, data_bytes = set(), b"", 0
    while len(answered) < len(streams):
        chunk = s.recv(65536)
        assert chunk, "the service closed the connection"
        buf += chunk
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            length, kind, flags = int.from_bytes(buf[:3], "big"), buf[3], buf[4]
            sid = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            buf = buf[9 + length:]
            if kind == 4 and not flags & 1:
                s.sendall(h2_frame(4, 1, 0))
            elif kind == 1 and sid:
                answered.add(sid)
            elif kind == 0:
                data_bytes += length
    assert data_bytes == 0
    # 100 streams that had read ahead would hold 100-200 MiB; with no window they hold nothing.
    grown = rss_kb(pid) - before
    assert grown < 64 * 1024, "the service grew by %d kB for streams that can receive nothing" % grown
    for sid in streams:
        s.sendall(h2_frame(3, 0, sid, struct.pack(">I", 8)))  # RST_STREAM CANCEL
    s.close()
    assert curl(service.url("Cloud/data.bin"))[0] == 200
