"""The base of the mock provider servers: ranged reads of content on disk, the request record,
and faults scripted per route, which every provider's end-to-end tests rely on."""
import http.client
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "mock_servers"))
from mock_http import MockHttpServer, Response, json_response  # noqa: E402


class FileMock(MockHttpServer):
    def __init__(self, root):
        super().__init__(root)
        self.route("GET", r"/files/(?P<name>[^/]+)", lambda r: self.serve_file(r, self.file_path(r.params["name"])))
        self.route("PUT", r"/files/(?P<name>[^/]+)", self.put)

    def put(self, req):
        self.file_path(req.params["name"]).write_bytes(req.body)
        return json_response({"size": len(req.body)}, 201)


def call(mock, method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", mock.port, timeout=30)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    out = (r.status, dict(r.getheaders()), r.read())
    c.close()
    return out


def test_ranged_reads_of_content_on_disk(tmp_path):
    data = bytes(range(256)) * 40
    with FileMock(tmp_path) as mock:
        (tmp_path / "f").write_bytes(data)
        cases = [
            (None, 200, data, None),
            ("bytes=0-0", 206, data[:1], "bytes 0-0/10240"),
            ("bytes=100-", 206, data[100:], "bytes 100-10239/10240"),
            ("bytes=-10", 206, data[-10:], "bytes 10230-10239/10240"),
            ("bytes=10000-99999", 206, data[10000:], "bytes 10000-10239/10240"),
            ("bytes=10240-", 416, b"", "bytes */10240"),
        ]
        for rng, status, body, content_range in cases:
            st, h, got = call(mock, "GET", "/files/f", headers={"Range": rng} if rng else {})
            assert (st, got, h.get("Content-Range")) == (status, body, content_range), rng


def test_requests_are_recorded_and_faults_apply_as_scripted(tmp_path):
    with FileMock(tmp_path) as mock:
        mock.fault(r"/files/.*", method="PUT", status=503, body={"error": "busy"}, times=2, skip=1)
        results = [call(mock, "PUT", "/files/a?x=1", body=b"abc")[0] for _ in range(4)]
        assert results == [201, 503, 503, 201]
        assert call(mock, "GET", "/nowhere")[0] == 404
        seen = mock.seen("PUT", r"/files/a")
        assert [(r.body, r.arg("x"), r.params, r.status) for r in seen] == [
            (b"abc", "1", {"name": "a"}, s) for s in (201, 503, 503, 201)]
        assert mock.seen(pattern="/nowhere")[0].status == 404


def test_a_held_request_waits_for_release(tmp_path):
    with FileMock(tmp_path) as mock:
        (tmp_path / "f").write_bytes(b"x")
        mock.fault(r"/files/f", hold=True, status=0)
        out = []
        t = threading.Thread(target=lambda: out.append(call(mock, "GET", "/files/f")[0]))
        t.start()
        assert mock.wait_held(1)
        assert out == [] and mock.seen()[0].status == 0
        mock.release()
        t.join(30)
        assert out == [200]
