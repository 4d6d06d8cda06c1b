#!/usr/bin/env python3
"""PROPFIND Depth 1 of a folder with 10,000 entries: our /dav (the release binary over a
local-folder account) against Apache's mod_dav serving the same folder, in the same run.
Each server is warmed once, then asked ROUNDS times on a kept-alive connection; the medians
are compared (ratio = Apache's time / ours, so 1.0 or more means ours is as fast or faster).

  webdav_bench.py BUILD_DIR          (BUILD_DIR holds bin/quorvalent and bin/cloud_accounts_driver)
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


def main():
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("build/release")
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
            {"username": "bench", "password": "", "read_only": True, "root_path": cloud, "is_guest": True,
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
    finally:
        stop_processes(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
