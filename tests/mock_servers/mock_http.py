"""The common base of the mock provider servers: a threaded HTTP/1.1 server on 127.0.0.1 with a
free port, routes matched by method and path pattern, file content kept on disk and served with
ranged GET, every request recorded for the test to read (and wait on), and faults scripted per
route (a status with an error body, n times, after some matching requests, with a delay, or
held until the test releases it).

A mock subclasses MockHttpServer, registers its routes in __init__ and keeps its state under
self.lock; tests start it with `with SomeMock(root) as mock:` (or start()/stop()) in their own
process, so its state outlives restarts of the service under test."""
import argparse
import json
import re
import signal
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple
from urllib.parse import parse_qs, urlsplit

# Request bodies up to this size are kept whole in the record; larger ones only by length.
RECORDED_BODY_LIMIT = 1 << 20


class Headers:
    """Header fields in arrival order, looked up without regard to case."""

    def __init__(self, pairs: List[Tuple[str, str]]):
        self.pairs = list(pairs)

    def get(self, name: str, default=None):
        lower = name.lower()
        for k, v in self.pairs:
            if k.lower() == lower:
                return v
        return default

    def __contains__(self, name: str) -> bool:
        return self.get(name) is not None

    def __repr__(self):
        return "Headers(%r)" % (self.pairs,)


@dataclass
class Request:
    method: str
    target: str  # as sent, query included
    path: str  # percent-encoding kept
    query: Dict[str, List[str]]
    headers: Headers
    body: Optional[bytes]  # None when longer than RECORDED_BODY_LIMIT (in the record only)
    body_length: int
    params: Dict[str, str] = field(default_factory=dict)  # named groups of the route pattern
    at: float = 0.0  # time.monotonic() on arrival
    status: int = 0  # the status answered (0 while unanswered)

    def arg(self, name: str, default=None):
        values = self.query.get(name)
        return values[0] if values else default

    def json(self):
        return json.loads(self.body or b"null")


@dataclass
class Response:
    status: int = 200
    body: bytes = b""
    headers: Dict[str, str] = field(default_factory=dict)
    # A file part sent instead of `body`: (path, offset, length).
    file: Optional[Tuple[Path, int, int]] = None


def json_response(value, status=200, headers=None) -> Response:
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    return Response(status, json.dumps(value).encode(), h)


@dataclass
class Fault:
    """Answers matching requests in place of the route, `times` times after `skip` matches."""
    method: Optional[str]  # None: any
    pattern: "re.Pattern"
    status: int = 500
    body: bytes = b""
    headers: Dict[str, str] = field(default_factory=dict)
    times: Optional[int] = 1  # None: for ever
    skip: int = 0
    delay: float = 0.0  # seconds before the answer (the route still answers when status is 0)
    hold: bool = False  # wait for MockHttpServer.release() before answering
    # Called with the request instead of a fixed answer (status and body ignored).
    answer: Optional[Callable[[Request], Response]] = None
    matched: int = 0
    used: int = 0

    def applies(self, req: Request) -> bool:
        if self.method is not None and self.method != req.method:
            return False
        if not self.pattern.fullmatch(req.path):
            return False
        self.matched += 1
        if self.matched <= self.skip:
            return False
        if self.times is not None and self.used >= self.times:
            return False
        self.used += 1
        return True


def byte_range(header: Optional[str], size: int):
    """(start, end_exclusive) of a single "bytes=" range, None when absent or not understood, or
    "unsatisfiable"."""
    if not header:
        return None
    m = re.fullmatch(r"\s*bytes=(\d*)-(\d*)\s*", header)
    if not m or (not m.group(1) and not m.group(2)):
        return None
    if not m.group(1):
        n = int(m.group(2))
        if n == 0:
            return "unsatisfiable"
        return (max(0, size - n), size)
    start = int(m.group(1))
    end = int(m.group(2)) + 1 if m.group(2) else size
    if start >= size or end <= start:
        return "unsatisfiable"
    return (start, min(end, size))


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    # Clients open several connections at once (curl's pools): the default backlog of 5
    # refuses some of them.
    request_queue_size = 128


class MockHttpServer:
    def __init__(self, root: Optional[Path] = None):
        self.root = Path(root) if root else None
        if self.root:
            self.root.mkdir(parents=True, exist_ok=True)
        self.lock = threading.RLock()
        self._changed = threading.Condition(self.lock)
        self._routes: List[Tuple[str, "re.Pattern", Callable[[Request], Response]]] = []
        self._faults: List[Fault] = []
        self._released = threading.Event()
        self._held = 0
        self.requests: List[Request] = []
        self._httpd: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None

    # ---- set-up -------------------------------------------------------------------------

    def side_door(self):
        """Routes for a test in another process (a C++ fixture): GET /_mock/requests gives the
        record as JSON (bodies as text when they are UTF-8, else their length), POST
        /_mock/fault adds a fault from a JSON object of fault()'s arguments, POST
        /_mock/release lets held requests go on."""
        def requests(req):
            with self.lock:
                out = []
                for r in self.requests:
                    if r.path.startswith("/_mock/"):
                        continue
                    body = None
                    if r.body is not None:
                        try:
                            body = r.body.decode()
                        except UnicodeDecodeError:
                            body = None
                    out.append({"method": r.method, "target": r.target, "path": r.path, "headers": r.headers.pairs,
                                "body": body, "body_length": r.body_length, "status": r.status})
            return json_response(out)

        def add_fault(req):
            args = req.json()
            self.fault(args.pop("pattern"), **args)
            return Response(204)

        def release(req):
            self.release()
            return Response(204)

        self.route("GET", r"/_mock/requests", requests)
        self.route("POST", r"/_mock/fault", add_fault)
        self.route("POST", r"/_mock/release", release)

    def route(self, method: str, pattern: str, handler: Callable[[Request], Response]):
        self._routes.append((method, re.compile(pattern), handler))

    def fault(self, pattern: str, status: int = 500, body=b"", method: Optional[str] = None,
              times: Optional[int] = 1, skip: int = 0, delay: float = 0.0, hold: bool = False,
              headers: Optional[Dict[str, str]] = None, answer=None) -> Fault:
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers = dict({"Content-Type": "application/json"}, **(headers or {}))
        elif isinstance(body, str):
            body = body.encode()
        f = Fault(method, re.compile(pattern), status, body, dict(headers or {}), times, skip, delay, hold,
                  answer)
        with self.lock:
            self._faults.append(f)
        return f

    def clear_faults(self):
        with self.lock:
            self._faults.clear()

    def release(self):
        """Lets held requests (and those held later) go on."""
        self._released.set()

    # ---- running ------------------------------------------------------------------------

    def start(self, port: int = 0):
        server = self

        class Handler(_Handler):
            mock = server

        self._httpd = _Server(("127.0.0.1", port), Handler)
        self._thread = threading.Thread(target=self._httpd.serve_forever, name=type(self).__name__,
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._released.set()
        if self._httpd:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._httpd = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    def url(self, path: str = "/") -> str:
        return "http://127.0.0.1:%d%s" % (self.port, path)

    # ---- the record ---------------------------------------------------------------------

    def seen(self, method: Optional[str] = None, pattern: Optional[str] = None) -> List[Request]:
        rx = re.compile(pattern) if pattern else None
        with self.lock:
            return [r for r in self.requests
                    if (method is None or r.method == method) and (rx is None or rx.fullmatch(r.path))]

    def wait_for(self, pred: Callable[[], bool], timeout: float = 30.0) -> bool:
        """Waits until pred() (called under the lock) holds after some request arrived or ended."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not pred():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
            return True

    def wait_for_request(self, method: Optional[str], pattern: str, count: int = 1,
                         timeout: float = 30.0) -> bool:
        return self.wait_for(lambda: len(self.seen(method, pattern)) >= count, timeout)

    def wait_held(self, count: int = 1, timeout: float = 30.0) -> bool:
        return self.wait_for(lambda: self._held >= count, timeout)

    def notify(self):
        """Wakes wait_for callers after a change of the mock's own state."""
        with self._changed:
            self._changed.notify_all()

    # ---- content on disk ----------------------------------------------------------------

    def file_path(self, name: str) -> Path:
        return self.root / name

    def serve_file(self, req: Request, path: Path, headers: Optional[Dict[str, str]] = None) -> Response:
        """The file whole (200) or the one range the request asks for (206), or 416."""
        size = path.stat().st_size
        h = {"Accept-Ranges": "bytes", "Content-Type": "application/octet-stream"}
        h.update(headers or {})
        r = byte_range(req.headers.get("Range"), size)
        if r == "unsatisfiable":
            h["Content-Range"] = "bytes */%d" % size
            return Response(416, b"", h)
        if r is None:
            return Response(200, b"", h, (path, 0, size))
        start, end = r
        h["Content-Range"] = "bytes %d-%d/%d" % (start, end - 1, size)
        return Response(206, b"", h, (path, start, end - start))

    # ---- dispatch -----------------------------------------------------------------------

    def _dispatch(self, req: Request) -> Response:
        handler = None
        for method, rx, h in self._routes:
            m = rx.fullmatch(req.path) if method == req.method else None
            if m:
                req.params, handler = m.groupdict(), h
                break
        with self.lock:
            fault = next((f for f in self._faults if f.applies(req)), None)
        if fault:
            if fault.hold:
                with self._changed:
                    self._held += 1
                    self._changed.notify_all()
                self._released.wait()
            if fault.delay:
                time.sleep(fault.delay)  # scripted latency of the peer, not a test waiting
            if fault.answer:
                return fault.answer(req)
            if fault.status:
                return Response(fault.status, fault.body, dict(fault.headers))
        if handler:
            return handler(req)
        return json_response({"error": {"code": "notFound", "message": "no route for %s %s" %
                                        (req.method, req.path)}}, 404)

    def _record(self, req: Request):
        with self._changed:
            self.requests.append(req)
            self._changed.notify_all()

    def _answered(self, req: Request, status: int):
        with self._changed:
            req.status = status
            self._changed.notify_all()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in two writes: with Nagle's algorithm the second waits for
    # the client's delayed acknowledgement of the first (40 ms a reply).
    disable_nagle_algorithm = True
    mock: MockHttpServer = None

    def log_message(self, *args):
        pass

    def _read_body(self) -> bytes:
        if (self.headers.get("Expect") or "").lower() == "100-continue":
            self.send_response_only(100)
            self.end_headers()
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            parts = []
            while True:
                line = self.rfile.readline()
                n = int(line.split(b";")[0].strip() or b"0", 16)
                if n == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(n))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self):
        split = urlsplit(self.path)
        body = self._read_body()
        req = Request(self.command, self.path, split.path, parse_qs(split.query, keep_blank_values=True),
                      Headers(list(self.headers.items())), body, len(body), at=time.monotonic())
        record = Request(req.method, req.target, req.path, req.query, req.headers,
                         body if len(body) <= RECORDED_BODY_LIMIT else None, len(body), at=req.at)
        self.mock._record(record)
        try:
            resp = self.mock._dispatch(req)
        except Exception as e:  # a fault of the mock itself: answer, so the test sees it
            resp = Response(599, ("mock failure: %r" % (e,)).encode())
        record.params = req.params
        # Recorded before the answer leaves: a client that has it finds its status in the record.
        self.mock._answered(record, resp.status)
        self._send(resp)

    def _send(self, resp: Response):
        self.send_response(resp.status)
        length = resp.file[2] if resp.file else len(resp.body)
        for k, v in resp.headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if self.command == "HEAD":
            return
        if resp.file:
            path, offset, count = resp.file
            self.wfile.flush()
            with open(path, "rb") as f:
                try:
                    self.connection.sendfile(f, offset, count)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True
        elif resp.body:
            self.wfile.write(resp.body)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _handle


def serve_main(make: Callable[[argparse.Namespace], MockHttpServer], description: str):
    """Runs a mock as a program (C++ test fixtures, benchmarks): `--root DIR [--port N]` (a free
    port when none), prints "port N" on its first line, serves until SIGTERM or SIGINT."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--root", required=True, type=Path)
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    mock = make(args).start(args.port)
    print("port %d" % mock.port, flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    stop.wait()
    mock.stop()
