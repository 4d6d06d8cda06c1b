"""The web server of the real service, driven with curl and openssl on both loopback stacks."""
import json
import datetime
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import free_port, port_open, wait_until, write_web_config


def curl(*args, timeout=30):
    """curl's output (body, then the -w text) and its exit code."""
    p = subprocess.run(["curl", "-sS", "--max-time", "20"] + list(args), capture_output=True,
                       timeout=timeout)
    return p.stdout.decode("utf-8", "replace"), p.returncode


def make_cert(folder: Path):
    cert, key = folder / "test.crt", folder / "test.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"],
                   check=True, capture_output=True)
    return cert, key


def today_log(home: Path) -> Path:
    return home / "log" / (datetime.date.today().strftime("%Y-%m-%d") + ".log")


@pytest.fixture
def site(qv_home, tmp_path):
    www = qv_home / "wwwroot"
    (www / "docs").mkdir(parents=True)
    (www / "index.html").write_text("<h1>home</h1>")
    (www / "docs" / "index.html").write_text("<h1>docs</h1>")
    (www / "app.js").write_text("console.log('x');" * 100)
    (qv_home / "secret.txt").write_text("secret")
    os.symlink(qv_home / "secret.txt", www / "leak.txt")
    # Warnings reach the log file once the settings are loaded.
    (qv_home / "systemsettings.json").write_text(json.dumps({
        "dir_cache_ttl_secs": 40, "max_preprocess_tasks": 2, "max_process_tasks": 2,
        "file_log_level": "Debug"}))
    cert, key = make_cert(tmp_path)
    http_port, https_port = write_web_config(
        qv_home, extra='enable_https = true\ncert_file = "%s"\nkey_file = "%s"\n' % (cert, key))
    return http_port, https_port


@pytest.fixture
def service(start_qv, qv_home, site):
    http_port, https_port = site
    proc = start_qv(["Start-Service", "1"])
    log = today_log(qv_home)
    assert wait_until(lambda: port_open(http_port) and port_open(https_port)
                      and log.exists() and "system initialized!" in log.read_text()), proc.lines
    yield http_port, https_port
    proc.signal(signal.SIGINT)
    code, _, err = proc.finish()
    assert code == 0, err


@pytest.mark.parametrize("host", ["127.0.0.1", "[::1]"])
def test_pages_over_http1_h2c_and_h2_on_both_stacks(service, host):
    http_port, https_port = service
    cases = [
        (["--http1.1", "http://%s:%d/" % (host, http_port)], "1.1"),
        (["--http2-prior-knowledge", "http://%s:%d/" % (host, http_port)], "2"),
        (["-k", "--http2", "https://%s:%d/" % (host, https_port)], "2"),
        (["-k", "--http1.1", "https://%s:%d/" % (host, https_port)], "1.1"),
    ]
    for args, version in cases:
        out, rc = curl("-w", "|%{http_code}|%{http_version}", *args)
        assert rc == 0, args
        assert out == "<h1>home</h1>|200|" + version, args


def test_openssl_shows_the_alpn_choice(service):
    _, https_port = service
    for offer, chosen in [("h2", "h2"), ("http/1.1", "http/1.1"), ("h2,http/1.1", "h2")]:
        p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % https_port, "-alpn", offer,
                            "-servername", "localhost"], input=b"", capture_output=True, timeout=30)
        # After an h2 choice the server's first frames follow the handshake text: not UTF-8.
        assert ("ALPN protocol: %s" % chosen) in p.stdout.decode("utf-8", "replace"), offer


def test_routes_methods_cors_and_folders(service):
    http_port, _ = service
    base = "http://127.0.0.1:%d" % http_port
    out, _ = curl("-D", "-", "-o", "/dev/null", "-X", "OPTIONS", "-H", "Origin: https://ui.example",
                  "-H", "Access-Control-Request-Method: POST",
                  "-H", "Access-Control-Request-Headers: authorization,x-grpc-web",
                  base + "/quorvalent.QuorvalentFileSrv/GetToken")
    head = out.lower()
    assert head.startswith("http/1.1 200")
    assert "access-control-allow-origin: *" in head
    assert "access-control-allow-methods: post,options" in head
    assert ("access-control-allow-headers: content-type,x-grpc-web,grpc-timeout,authorization,"
            "grpc-encoding,grpc-accept-encoding,x-user-agent,user-agent") in head

    assert curl("-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", base + "/log/x.log")[0] == "405"
    assert curl("-w", "|%{http_code}", base + "/log/x.log")[0] == "Invalid signature|403"
    assert curl(base + "/docs/")[0] == "<h1>docs</h1>"
    assert curl("-o", "/dev/null", "-w", "%{http_code}", base + "/nothing.html")[0] == "404"

    out, _ = curl("-D", "-", "-o", "/dev/null", "--compressed", base + "/app.js")
    head = out.lower()
    assert "content-encoding: br" in head or "content-encoding: gzip" in head
    assert "cache-control: no-cache" in head
    assert curl("--compressed", base + "/app.js")[0] == "console.log('x');" * 100


@pytest.mark.parametrize("path", [
    "/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt", "/.%2e/secret.txt",
    "/docs/../../secret.txt", "/docs/%2e%2e/%2e%2e/secret.txt", "/..%2fsecret.txt",
    "/%2e%2e%2fsecret.txt", "/index.html%00", "/leak.txt"])
def test_traversal_attempts_get_404(service, path):
    http_port, https_port = service
    for url in ["http://127.0.0.1:%d%s" % (http_port, path), "https://[::1]:%d%s" % (https_port, path)]:
        out, rc = curl("-k", "--path-as-is", "-w", "|%{http_code}", url)
        assert rc == 0
        assert out.endswith("|404"), url
        assert "secret" not in out


def test_bad_input_is_refused_and_logged_once(service, qv_home):
    http_port, https_port = service
    # A malformed request line, an oversized header, a body that stops half way, a TLS client
    # that never finishes its handshake.
    with socket.create_connection(("127.0.0.1", http_port)) as s:
        s.sendall(b"NONSENSE\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 400")
    with socket.create_connection(("127.0.0.1", http_port)) as s:
        s.sendall(b"GET / HTTP/1.1\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 431")
    half = socket.create_connection(("127.0.0.1", http_port))
    half.sendall(b"PUT /docs/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc")
    stalled_tls = socket.create_connection(("127.0.0.1", https_port))
    stalled_tls.sendall(b"\x16\x03\x01")  # the first bytes of a ClientHello, then nothing
    try:
        for url in ["http://127.0.0.1:%d/" % http_port, "https://[::1]:%d/" % https_port]:
            assert curl("-k", url)[0] == "<h1>home</h1>"
    finally:
        half.close()
    log = today_log(qv_home)
    rejected = lambda: [l for l in log.read_text().splitlines() if "http request from" in l and "rejected" in l]
    assert wait_until(lambda: log.exists() and len(rejected()) >= 2)
    lines = rejected()
    assert len(lines) == 2, lines
    assert "header limit" in lines[1]
    # The stalled handshake is dropped after its limit (10 s) and logged.
    stalled_tls.settimeout(30)
    assert stalled_tls.recv(10) == b""
    stalled_tls.close()
    timed_out = lambda: [l for l in log.read_text().splitlines() if "tls handshake with" in l and "timed out" in l]
    assert wait_until(lambda: timed_out(), timeout=10)
    assert len(timed_out()) == 1
    assert curl("http://127.0.0.1:%d/" % http_port)[0] == "<h1>home</h1>"


def test_busy_port_is_retried_and_the_housekeeper_restarts_the_service(start_qv, qv_home):
    http_port, _ = write_web_config(qv_home, extra="enable_https = false\n")
    holder = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    holder.bind(("::", http_port))
    holder.listen(1)
    proc = start_qv([])  # the housekeeper
    released = False
    try:
        assert proc.read_until("Child process exited with status: ExitStatus(ExitStatus(1))", timeout=90), proc.lines
        # The retries (WARN) come before the settings are loaded, so the file, at its default
        # level, holds the errors.
        text = today_log(qv_home).read_text()
        assert "http IPv6 listener failed to bind on [::]:%d: " % http_port in text
        assert "http IPv4 listener failed to bind on 0.0.0.0:%d: " % http_port in text
        assert ("failed to start web server: GeneralFailure(\"http server could not bind port %d on any stack\")"
                % http_port) in text, text
        holder.close()
        released = True
        assert wait_until(lambda: port_open(http_port), timeout=60)
        assert curl("http://[::1]:%d/" % http_port)[1] == 0
    finally:
        if not released:
            holder.close()
        proc.signal(signal.SIGINT)
        proc.finish()
