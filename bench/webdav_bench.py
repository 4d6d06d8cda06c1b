#!/usr/bin/env python3
"""Our /dav (the release binary over a local-folder account) against Apache's mod_dav serving
the same folder, in the same run:
- PROPFIND Depth 1 of a folder with 10,000 entries: each server is warmed once, then asked
  ROUNDS times on a kept-alive connection; the medians are compared.
- GET and PUT of a 1 GiB file (curl, one connection each) in a subfolder made after the
  listings, BODY_ROUNDS times each, the two servers taking turns; the medians are compared, and
  the ratios pair by pair.
Every ratio is Apache's time / ours, so 1.0 or more means ours is as fast or faster.

  webdav_bench.py BUILD_DIR [BODY_ROUNDS]   (BUILD_DIR holds bin/quorvalent and bin/cloud_accounts_driver;
                                            BODY_ROUNDS: rounds of GET and PUT, 3 unless given)
"""
import base64
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from loopback import free_port, stop_processes, wait_port

ENTRIES = 10_000
ROUNDS = 15
BODY_SIZE = 1 << 30
BODY_ROUNDS = 3
MODULES = "/usr/lib/apache2/modules"


def propfind_times(port, path, headers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    body = b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
    h = dict(headers, Depth="1", **{"Content-Type": "application/xml"})

    def once():
        start = time.perf_counter()
        conn.request("PROPFIND", path, body, h)
        res = conn.getresponse()
        data = res.read()
        elapsed = time.perf_counter() - start
        assert res.status == 207, (res.status, data[:200])
        return elapsed, data.count(b"</D:response>")

    once()  # warm: listing cache, page cache
    times, counts = [], set()
    for _ in range(ROUNDS):
        t, n = once()
        times.append(t)
        counts.add(n)
    conn.close()
    return statistics.median(times), counts


def curl_seconds(args, expect):
    """Seconds of one curl transfer; checks the status and the byte count."""
    start = time.perf_counter()
    out = subprocess.run(["curl", "-sS", "-w", "%{http_code} %{size_download} %{size_upload}", *args],
                         capture_output=True, text=True, check=True).stdout.split()
    elapsed = time.perf_counter() - start
    if out[0] not in expect[0] or (expect[1] is not None and out[1:] != expect[1]):
        raise SystemExit("unexpected answer to %s: %s" % (args[-1], out))
    return elapsed


def get_seconds(url, auth):
    return curl_seconds([*auth, "-o", "/dev/null", url], (("200",), [str(BODY_SIZE), "0"]))


def put_seconds(url, auth, source, landed):
    t = curl_seconds([*auth, "-o", "/dev/null", "-T", str(source), url], (("201", "204"), None))
    size = landed.stat().st_size
    if size != BODY_SIZE:
        raise SystemExit("PUT to %s left %d bytes" % (url, size))
    return t


def body_ratios(name, ap, qv):
    mib = BODY_SIZE / (1 << 20)
    ap_med, qv_med = statistics.median(ap), statistics.median(qv)
    pairs = sorted(a / q for a, q in zip(ap, qv))
    print(f"{name} 1 GiB, rounds: {len(ap)} (median): apache mod_dav {mib / ap_med:.0f} MiB/s, "
          f"quorvalent /dav {mib / qv_med:.0f} MiB/s")
    print(f"{name} ratio (apache / ours): {ap_med / qv_med:.2f}, per round min {pairs[0]:.2f} "
          f"max {pairs[-1]:.2f} (goal 0.8 or better)")


def write_random_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


def main():
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("build/release")
    body_rounds = int(sys.argv[2]) if len(sys.argv) > 2 else BODY_ROUNDS
    qv_bin = build / "bin" / "quorvalent"
    if not qv_bin.exists():
        qv_bin = next(build.rglob("quorvalent"))
    driver = build / "bin" / "cloud_accounts_driver"
    tmp = Path(tempfile.mkdtemp(prefix="qv-dav-bench-"))
    os.chmod(tmp, 0o755)
    procs = []
    try:
        folder = tmp / "folder"
        folder.mkdir()
        for i in range(ENTRIES):
            (folder / ("entry-%05d.txt" % i)).write_bytes(b"x" * (i % 97))
        os.system("chmod -R a+rX %s" % tmp)

        # Apache with mod_dav over the folder.
        ap_port = free_port()
        run = tmp / "apache"
        (run / "lock").mkdir(parents=True)
        os.system("chmod -R 777 %s" % run)
        conf = run / "httpd.conf"
        conf.write_text(f"""
ServerRoot {run}
DefaultRuntimeDir {run}
PidFile {run}/httpd.pid
ErrorLog {run}/error.log
Mutex file:{run} default
LoadModule mpm_event_module {MODULES}/mod_mpm_event.so
LoadModule authz_core_module {MODULES}/mod_authz_core.so
LoadModule alias_module {MODULES}/mod_alias.so
LoadModule dav_module {MODULES}/mod_dav.so
LoadModule dav_fs_module {MODULES}/mod_dav_fs.so
User nobody
Group nogroup
ServerName localhost
Listen 127.0.0.1:{ap_port}
KeepAlive On
LimitRequestBody 0
DavLockDB {run}/lock/DavLock
Alias /dav {folder}
<Directory {folder}>
  Dav On
  Require all granted
</Directory>
""")
        procs.append(subprocess.Popen(["apache2", "-f", str(conf), "-DFOREGROUND"]))
        assert wait_port(ap_port), (run / "error.log").read_text() if (run / "error.log").exists() else "apache"

        # Ours over a local-folder account whose root is the same folder.
        home = tmp / "home"
        home.mkdir()
        qv_port = free_port()
        (home / "config.toml").write_text("[webconfig]\nhttp_port = %d\nhttps_port = %d\n" % (qv_port, free_port()))
        for args in (["login", "bench@example.com", "bench password"], ["add", str(folder)]):
            subprocess.run([str(driver), str(home), *args], check=True, capture_output=True)
        listed = subprocess.run([str(driver), str(home), "list"], check=True, capture_output=True, text=True).stdout
        cloud = [l[len("folder "):] for l in listed.splitlines() if l.startswith("folder ")][0]
        (home / "webdav_config.json").write_text(json.dumps({"enabled": True, "dav_users": [
            {"username": "bench", "password": "", "read_only": False, "root_path": cloud, "is_guest": True,
             "is_enabled": True}]}))
        env = dict(os.environ, QUORVALENT_HOME=str(home))
        procs.append(subprocess.Popen([str(qv_bin), "Start-Service", "1"], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        assert wait_port(qv_port)
        auth = {"Authorization": "Basic " + base64.b64encode(b"bench:x").decode()}
        end = time.time() + 60
        while time.time() < end:
            conn = http.client.HTTPConnection("127.0.0.1", qv_port, timeout=30)
            conn.request("PROPFIND", "/dav/", headers=dict(auth, Depth="0"))
            if conn.getresponse().status == 207:
                break
            conn.close()
            time.sleep(0.2)

        ap_time, ap_counts = propfind_times(ap_port, "/dav/", {})
        qv_time, qv_counts = propfind_times(qv_port, "/dav/", auth)
        print(f"responses per answer: apache {sorted(ap_counts)}, ours {sorted(qv_counts)}")
        print(f"entries: {ENTRIES}, rounds: {ROUNDS} (median)")
        print(f"apache mod_dav: {ap_time * 1000:.1f} ms")
        print(f"quorvalent /dav: {qv_time * 1000:.1f} ms")
        print(f"ratio (apache / ours): {ap_time / qv_time:.2f} (goal 1.0 or better)")

        # The large bodies, in a subfolder both servers may write to.
        large = folder / "large"
        large.mkdir()
        os.chmod(large, 0o777)
        write_random_file(large / "get.bin", BODY_SIZE)
        os.chmod(large / "get.bin", 0o644)
        source = tmp / "put-source.bin"
        write_random_file(source, BODY_SIZE)
        os.chmod(source, 0o644)
        ap_base, qv_base = f"http://127.0.0.1:{ap_port}/dav/large/", f"http://127.0.0.1:{qv_port}/dav/large/"
        qv_auth = ["-u", "bench:x"]
        get_seconds(ap_base + "get.bin", [])  # warm: page cache
        get_seconds(qv_base + "get.bin", qv_auth)
        ap_get, qv_get, ap_put, qv_put = [], [], [], []
        for _ in range(body_rounds):
            ap_get.append(get_seconds(ap_base + "get.bin", []))
            qv_get.append(get_seconds(qv_base + "get.bin", qv_auth))
        for _ in range(body_rounds):
            ap_put.append(put_seconds(ap_base + "put-apache.bin", [], source, large / "put-apache.bin"))
            qv_put.append(put_seconds(qv_base + "put-ours.bin", qv_auth, source, large / "put-ours.bin"))
        body_ratios("GET", ap_get, qv_get)
        body_ratios("PUT", ap_put, qv_put)
    finally:
        stop_processes(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
