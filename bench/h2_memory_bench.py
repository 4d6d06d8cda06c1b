#!/usr/bin/env python3
"""What HTTP/2 clients that never open their window make the service hold: 10 connections of
100 streams each, every stream a ranged GET of a 1 GiB file with an initial window of zero.
Prints the service's resident memory at the start, its peak while the streams are open, and
after they close (goal: peak under 256 MB, after close within 20 MB of the start).

usage: h2_memory_bench.py QUORVALENT_BIN CLOUD_ACCOUNTS_DRIVER [connections] [streams]"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from loopback import free_port, stop_processes, wait_port

SIZE = 1 << 30
MB = 1000 * 1000
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY = 0, 1, 3, 4, 6, 7
SETTINGS_INITIAL_WINDOW_SIZE = 4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits=7):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([value])
    out = [limit]
    value -= limit
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    """A header field as a literal without indexing and without Huffman coding."""
    n, v = name.encode(), value.encode()
    return b"\x00" + hpack_int(len(n)) + n + hpack_int(len(v)) + v


class ZeroWindowConnection:
    """One HTTP/2 connection (prior knowledge) whose streams get a window of zero."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buf = b""
        self.answered = set()
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0)))

    def request(self, stream, authority, path, range_header):
        block = b"".join(hpack_literal(k, v) for k, v in [
            (":method", "GET"), (":scheme", "http"), (":authority", authority), (":path", path),
            ("range", range_header)])
        self.sock.sendall(frame(HEADERS, 0x5, stream, block))  # END_STREAM | END_HEADERS

    def pump(self):
        """Reads what arrived; answers SETTINGS and PING. False once the server closed."""
        data = self.sock.recv(65536)
        if not data:
            return False
        self.buf += data
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + length:
                break
            kind, flags = self.buf[3], self.buf[4]
            stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            payload = self.buf[9:9 + length]
            self.buf = self.buf[9 + length:]
            if kind == SETTINGS and not flags & 1:
                self.sock.sendall(frame(SETTINGS, 1, 0))
            elif kind == PING and not flags & 1:
                self.sock.sendall(frame(PING, 1, 0, payload))
            elif kind in (HEADERS, RST_STREAM) and stream:
                self.answered.add(stream)
        return True

    def close(self):
        self.sock.close()


def rss_kb(pid, field="VmRSS"):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise SystemExit("no %s for %d" % (field, pid))


def settle(pid, seconds=15.0):
    """The resident size after `seconds` (idle blocking threads end after 10 s), in kB."""
    time.sleep(seconds)
    return rss_kb(pid)


def main():
    qv_bin, driver = sys.argv[1], sys.argv[2]
    connections = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    streams = int(sys.argv[4]) if len(sys.argv) > 4 else 100
    top = Path(tempfile.mkdtemp(prefix="qv-h2-memory-bench-"))
    procs = []
    try:
        www = top / "www"
        www.mkdir()
        with open(www / "big.bin", "wb") as f:
            f.truncate(SIZE)  # the bytes are never sent; a sparse file will do
        home = top / "home"
        home.mkdir()
        port = free_port()
        (home / "config.toml").write_text("[webconfig]\nhttp_port = %d\nhttps_port = %d\nenable_https = false\n"
                                          "stream_without_token = true\n" % (port, free_port()))
        subprocess.run([driver, str(home), "login", "bench@example.com", "bench password"], check=True,
                       capture_output=True)
        subprocess.run([driver, str(home), "add", "%s=/Cloud" % www], check=True, capture_output=True)
        env = dict(os.environ, QUORVALENT_HOME=str(home))
        service = subprocess.Popen([qv_bin, "Start-Service", "1"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(service)
        if not wait_port(port):
            raise SystemExit("port %d not ready" % port)
        authority = "127.0.0.1:%d" % port
        path = "/static/http/%s/false/Cloud/big.bin" % authority
        url = "http://%s%s" % (authority, path)
        end = time.time() + 60
        while subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-r", "0-0", url],
                             capture_output=True, text=True).stdout != "206":
            if time.time() > end:
                raise SystemExit("the service does not stream")
            time.sleep(0.2)
        # One small HTTP/2 exchange first, so that the start figure includes its set-up.
        subprocess.run(["curl", "-s", "-o", "/dev/null", "--http2-prior-knowledge", "-r", "0-99", url], check=True)
        start = settle(service.pid)

        conns = [ZeroWindowConnection(port) for _ in range(connections)]
        for c in conns:
            for i in range(streams):
                c.request(1 + 2 * i, authority, path, "bytes=0-%d" % (SIZE - 1))
        t0 = time.time()
        peak = rss_kb(service.pid)
        for c in conns:
            while len(c.answered) < streams:
                if not c.pump():
                    raise SystemExit("the service closed a connection")
                peak = max(peak, rss_kb(service.pid))
        answered = time.time() - t0
        # The replies wait for window now; give the service time to do whatever it would.
        hold_until = time.time() + 3
        while time.time() < hold_until:
            peak = max(peak, rss_kb(service.pid))
            time.sleep(0.1)
        peak = max(peak, rss_kb(service.pid, "VmHWM"))
        for c in conns:
            c.close()
        after = settle(service.pid)
        print("%d connections x %d streams, zero window, 1 GiB ranged GET each (answered in %.2f s)"
              % (connections, streams, answered))
        print("resident memory: start %.1f MB, peak %.1f MB, after close %.1f MB (%+.1f MB)"
              % (start * 1024 / MB, peak * 1024 / MB, after * 1024 / MB, (after - start) * 1024 / MB))
        ok = peak * 1024 < 256 * MB and (after - start) * 1024 <= 20 * MB
        print("goal (peak < 256 MB, after close within 20 MB of start): %s" % ("met" if ok else "NOT met"))
    finally:
        stop_processes(procs)
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
