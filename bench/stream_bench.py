#!/usr/bin/env python3
"""A 1 GiB ranged GET of one file through the service's streaming route and through nginx
serving the same file, in the same run. Prints each run's throughput and the ratio
service / nginx (goal 0.8 or better), best against best and pair by pair.

usage: stream_bench.py QUORVALENT_BIN CLOUD_ACCOUNTS_DRIVER [runs]"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from loopback import free_port, stop_processes, wait_port

SIZE = 1 << 30


def fetch(url):
    """Seconds for one ranged GET of the whole file; checks the byte count."""
    t0 = time.perf_counter()
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-r", "0-%d" % (SIZE - 1),
                          "-w", "%{http_code} %{size_download}", url],
                         capture_output=True, text=True, check=True).stdout.split()
    dt = time.perf_counter() - t0
    if out != ["206", str(SIZE)]:
        raise SystemExit("unexpected answer from %s: %s" % (url, out))
    return dt


def main():
    qv_bin, driver = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    top = Path(tempfile.mkdtemp(prefix="qv-stream-bench-"))
    procs = []
    try:
        www = top / "www"
        www.mkdir()
        with open(www / "big.bin", "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(SIZE >> 20):
                f.write(block)
        os.chmod(top, 0o755)
        os.chmod(www, 0o755)
        os.chmod(www / "big.bin", 0o644)

        nginx_port = free_port()
        (top / "tmp").mkdir()
        conf = top / "nginx.conf"
        conf.write_text("""daemon off; worker_processes 1; pid %(d)s/nginx.pid; error_log %(d)s/error.log warn;
events { worker_connections 128; }
http { access_log off; client_body_temp_path %(d)s/tmp/body; proxy_temp_path %(d)s/tmp/proxy;
  fastcgi_temp_path %(d)s/tmp/fastcgi; uwsgi_temp_path %(d)s/tmp/uwsgi; scgi_temp_path %(d)s/tmp/scgi;
  default_type application/octet-stream; sendfile on;
  server { listen 127.0.0.1:%(p)d; root %(d)s/www; } }
""" % {"d": top, "p": nginx_port})
        procs.append(subprocess.Popen(["nginx", "-p", str(top), "-c", str(conf), "-e", str(top / "error.log")]))

        home = top / "home"
        home.mkdir()
        http_port = free_port()
        (home / "config.toml").write_text("[webconfig]\nhttp_port = %d\nhttps_port = %d\nenable_https = false\n"
                                          "stream_without_token = true\n"
                                          % (http_port, free_port()))
        subprocess.run([driver, str(home), "login", "bench@example.com", "bench password"], check=True,
                       capture_output=True)
        subprocess.run([driver, str(home), "add", "%s=/Cloud" % www], check=True, capture_output=True)
        env = dict(os.environ, QUORVALENT_HOME=str(home))
        procs.append(subprocess.Popen([qv_bin, "Start-Service", "1"], env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for port in (nginx_port, http_port):
            if not wait_port(port):
                raise SystemExit("port %d not ready" % port)
        qv_url = "http://127.0.0.1:%d/static/http/127.0.0.1:%d/false/Cloud/big.bin" % (http_port, http_port)
        nginx_url = "http://127.0.0.1:%d/big.bin" % nginx_port
        end = time.time() + 60
        while subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-r", "0-0", qv_url],
                             capture_output=True, text=True).stdout != "206":
            if time.time() > end:
                raise SystemExit("the service does not stream")
            time.sleep(0.2)

        fetch(nginx_url)  # warm the page cache
        qv, ng = [], []
        for _ in range(runs):
            ng.append(fetch(nginx_url))
            qv.append(fetch(qv_url))
        mib = SIZE / (1 << 20)
        for i in range(runs):
            print("run %d: nginx %.0f MiB/s, service %.0f MiB/s" % (i + 1, mib / ng[i], mib / qv[i]))
        best_ng, best_qv = min(ng), min(qv)
        print("best: nginx %.0f MiB/s, service %.0f MiB/s, ratio %.2f"
              % (mib / best_ng, mib / best_qv, best_ng / best_qv))
        # Pair by pair (nginx time / service time), so that a drift of the machine's speed cancels.
        pairs = sorted(n / q for n, q in zip(ng, qv))
        print("ratio per pair: min %.2f, median %.2f" % (pairs[0], statistics.median(pairs)))
    finally:
        stop_processes(procs)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
