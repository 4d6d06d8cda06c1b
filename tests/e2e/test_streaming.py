"""File streaming of the real service, driven with curl and ffprobe: byte ranges against the
bytes of a local-folder account, HEAD against GET, folder playlists and the token rules."""
import os
import random
import re
import subprocess
from pathlib import Path

import pytest

from conftest import missing_prerequisite, port_open, wait_until, write_web_config

PASSWORD = "e2e stream password"


def curl(*args):
    """(status, headers as a dict of lower-case names, body bytes) of one request."""
    r_fd, w_fd = os.pipe()
    proc = subprocess.Popen(["curl", "-sS", "--max-time", "30", "-D", "/dev/stderr", "-o", "/dev/fd/%d" % w_fd]
                            + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            pass_fds=(w_fd,))
    os.close(w_fd)
    with os.fdopen(r_fd, "rb") as f:
        body = f.read()
    err = proc.communicate(timeout=60)[1].decode("latin-1")
    blocks = [b for b in err.replace("\r\n", "\n").split("\n\n") if b.startswith("HTTP/")]
    assert blocks, err
    lines = blocks[-1].split("\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return status, headers, body


class Service:
    def __init__(self, port, root):
        self.port, self.root = port, root

    def url(self, path, query="", preview="false"):
        return "http://127.0.0.1:%d/static/http/127.0.0.1:%d/%s/%s%s" % (
            self.port, self.port, preview, path, ("?" + query) if query else "")


def make_account(root: Path):
    rnd = random.Random(7)
    (root / "data.bin").write_bytes(bytes(rnd.randrange(256) for _ in range(1000)))
    (root / "empty.bin").write_bytes(b"")
    (root / "a b.mp4").write_bytes(b"not really a movie")
    media = root / "media"
    media.mkdir()
    for name in ["10.mp4", "2.mp4", "a.txt", "Cover.JPG", "Movie.MKV"]:
        (media / name).write_bytes(name.encode())
    (media / "x.mp4").mkdir()


def start_service(start_qv, qv_home, accounts_driver, tmp_path, tokenless):
    root = tmp_path / "account"
    root.mkdir()
    make_account(root)
    extra = "enable_https = false\n" + ("stream_without_token = true\n" if tokenless else "")
    http_port, _ = write_web_config(qv_home, extra=extra)
    accounts_driver(qv_home, "login", "user@example.com", PASSWORD)
    accounts_driver(qv_home, "add", "%s=/Cloud" % root)
    env = dict(os.environ, QUORVALENT_HOME=str(qv_home))
    env.pop("FORCED_VERSION", None)
    start_qv(["Start-Service", "1"], env=env)
    assert wait_until(lambda: port_open(http_port), timeout=60)
    svc = Service(http_port, root)
    if tokenless:
        assert wait_until(lambda: curl(svc.url("Cloud/data.bin"))[0] == 200, timeout=60)
    return svc


@pytest.fixture
def service(start_qv, qv_home, accounts_driver, tmp_path):
    return start_service(start_qv, qv_home, accounts_driver, tmp_path, tokenless=True)


RANGES = [
    # (range header or None, status, first byte, last byte)
    (None, 200, 0, 999),
    ("bytes=0-99", 206, 0, 99),
    ("bytes=900-", 206, 900, 999),
    ("bytes=-100", 206, 900, 999),
    ("bytes=-5000", 200, 0, 999),
    ("bytes=0-99,100-299", 206, 0, 299),  # touching ranges merge (apart: test_web_hardening)
    ("bytes=abc-5", 200, 0, 999),
    ("items=0-5", 200, 0, 999),  # a unit other than bytes is ignored
    ("bytes=999-999", 206, 999, 999),
    ("bytes=0-5000", 206, 0, 999),
    ("bytes=1000-", 416, None, None),
    ("bytes=5000-", 416, None, None),
    ("bytes=18446744073709551615-", 416, None, None),
]


@pytest.mark.parametrize("query", ["", "lazy_read=true"])
def test_ranges_serve_exact_bytes_and_head_matches_get(service, query):
    data = (service.root / "data.bin").read_bytes()
    url = service.url("Cloud/data.bin", query)
    for header, status, first, last in RANGES:
        extra = ["-H", "Range: " + header] if header else []
        got_status, headers, body = curl(*extra, url)
        assert got_status == status, (header, headers)
        assert headers["accept-ranges"] == "bytes"
        assert headers["content-encoding"] == "identity"
        if status == 416:
            assert headers["content-range"] == "bytes */1000", header
            assert body == b""
        else:
            assert body == data[first:last + 1], header
            assert headers["content-length"] == str(last - first + 1)
            if status == 206:
                assert headers["content-range"] == "bytes %d-%d/1000" % (first, last)
            else:
                assert "content-range" not in headers
            assert headers["content-disposition"] == 'attachment; filename="data.bin"'
        head_status, head_headers, _ = curl("-I", *extra, url)
        assert head_status == got_status, header
        drop = {"date"}
        assert {k: v for k, v in head_headers.items() if k not in drop} == \
               {k: v for k, v in headers.items() if k not in drop}, header


BIG = (3 << 20) + 12345
BIG_RANGES = [
    # (range header or None, first byte, last byte)
    (None, 0, BIG - 1),
    ("bytes=0-", 0, BIG - 1),
    ("bytes=1048575-1048576", 1048575, 1048576),
    ("bytes=1000000-3200000", 1000000, BIG - 1),
    ("bytes=-70000", BIG - 70000, BIG - 1),
    ("bytes=%d-" % (BIG - 1), BIG - 1, BIG - 1),
    ("bytes=2097152-", 2097152, BIG - 1),
]


@pytest.mark.parametrize("protocol", ["--http1.1", "--http2-prior-knowledge"])
def test_large_ranges_are_exact_over_both_protocols(service, protocol):
    """Ranges across the read pieces of a file larger than a few of them, sent from the file
    itself on HTTP/1.1 and piece by piece on HTTP/2."""
    data = os.urandom(BIG)
    (service.root / "big.bin").write_bytes(data)
    url = service.url("Cloud/big.bin")
    assert wait_until(lambda: curl("-r", "0-0", url)[0] == 206, timeout=30)
    for header, first, last in BIG_RANGES:
        extra = ["-H", "Range: " + header] if header else []
        status, headers, body = curl(protocol, *extra, url)
        assert status == (200 if header is None else 206), header
        assert headers["content-length"] == str(last - first + 1), header
        assert body == data[first:last + 1], header


def test_empty_files_missing_files_folders_and_names(service):
    status, headers, body = curl("-H", "Range: bytes=0-", service.url("Cloud/empty.bin"))
    assert (status, headers["content-range"], body) == (416, "bytes */0", b"")
    status, headers, body = curl(service.url("Cloud/empty.bin"))
    assert (status, headers["content-length"], body) == (200, "0", b"")

    assert curl(service.url("Cloud/nope.bin"))[0::2] == (404, b"not found")
    assert curl(service.url("Cloud/nope.bin", "lazy_read=true"))[0::2] == (404, b"")
    status, _, body = curl(service.url("Cloud/media"))
    assert status == 500 and b"can't open a directory as file" in body

    _, headers, _ = curl(service.url("Cloud/a%20b.mp4"))
    assert headers["content-disposition"] == 'attachment; filename="a%20b.mp4"'
    assert headers["content-type"] == "video/mp4"
    _, headers, _ = curl(service.url("Cloud/a%20b.mp4", preview="True"))
    assert "content-disposition" not in headers


def test_playlist_lists_media_in_natural_order(service):
    status, headers, body = curl(service.url("Cloud/media/.vrlnplaylist.m3u"))
    assert status == 200 and headers["content-type"] == "audio/x-mpegurl"
    base = "http://127.0.0.1:%d/static/http/127.0.0.1:%d/false/" % (service.port, service.port)
    assert body.decode() == (
        "#EXTM3U\n"
        "#EXTINF:0,2.mp4\n" + base + "%2FCloud%2Fmedia%2F2.mp4\n"
        "#EXTINF:0,10.mp4\n" + base + "%2FCloud%2Fmedia%2F10.mp4\n"
        "#EXTINF:0,Movie.MKV\n" + base + "%2FCloud%2Fmedia%2FMovie.MKV\n")
    head_status, head_headers, _ = curl("-I", service.url("Cloud/media/.vrlnplaylist.m3u"))
    assert (head_status, head_headers["content-length"]) == (200, str(len(body)))
    # Each entry streams the file it names.
    entry = body.decode().splitlines()[2]
    assert curl(entry)[2] == b"2.mp4"
    assert curl(service.url("Cloud/gone/.vrlnplaylist.m3u"))[0::2] == (404, b"playlist folder not found")


def test_ffprobe_reads_a_real_movie_through_the_stream(service):
    movie = service.root / "clip.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10",
                    "-pix_fmt", "yuv420p", "-movflags", "+faststart", str(movie)], check=True, timeout=120)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height:format=duration",
                            "-of", "default=nw=1", service.url("Cloud/clip.mp4", "check_expire=true")],
                           capture_output=True, text=True, timeout=120)
    assert probe.returncode == 0, probe.stderr
    assert "codec_type=video" in probe.stdout and "width=160" in probe.stdout, probe.stdout
    assert "duration=2.0" in probe.stdout, probe.stdout


def own_non_loopback_address():
    """An address of this machine other than loopback, or None."""
    for addr in subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split():
        if ":" not in addr and not addr.startswith("127."):
            return addr
    return None


def test_tokenless_streaming_stays_on_loopback(service):
    addr = own_non_loopback_address()
    if addr is None:
        missing_prerequisite("this machine has no address besides loopback")
    url = service.url("Cloud/data.bin").replace("127.0.0.1:%d/static" % service.port,
                                                "%s:%d/static" % (addr, service.port), 1)
    assert curl(url)[0::2] == (401, b"invalid token")
    assert curl(service.url("Cloud/data.bin"))[0] == 200


def test_tokens_are_required(start_qv, qv_home, accounts_driver, tmp_path):
    svc = start_service(start_qv, qv_home, accounts_driver, tmp_path, tokenless=False)
    assert wait_until(lambda: curl(svc.url("Cloud/data.bin"))[0] == 401, timeout=60)
    assert curl(svc.url("Cloud/data.bin"))[0::2] == (401, b"invalid token")
    assert curl(svc.url("Cloud/data.bin", "token=made-up"))[0::2] == (401, b"invalid token")
    assert curl(svc.url("Cloud/media/.vrlnplaylist.m3u"))[0::2] == (401, b"invalid token")


FLAGS = """allow_list allow_search allow_list_local allow_create_folder allow_create_file allow_write
allow_read allow_rename allow_move allow_copy allow_delete allow_delete_permanently allow_create_encrypt
allow_unlock_encrypted allow_lock_encrypted allow_add_offline_download allow_list_offline_downloads
allow_modify_offline_downloads allow_shared_links allow_push_message allow_view_properties
allow_get_space_info allow_view_runtime_info allow_get_mounts allow_modify_mounts allow_get_transfer_tasks
allow_modify_transfer_tasks allow_get_cloud_apis allow_modify_cloud_apis allow_get_system_settings
allow_modify_system_settings allow_get_backups allow_modify_backups allow_get_dav_config
allow_modify_dav_config allow_token_management allow_get_account_info allow_modify_account
allow_service_control""".split()


def api_token(root, read, log, name):
    perms = {f: False for f in FLAGS}
    perms["allow_read"] = read
    perms["allow_list"] = True
    return {"root_dir": root, "permissions": perms, "friendly_name": name,
            "enable_grpc_log": False, "enable_stream_file_log": log}


def test_api_tokens_read_inside_their_root_and_are_logged(start_qv, qv_home, accounts_driver, tmp_path):
    import datetime
    import json
    (qv_home / "api_tokens.json").write_text(json.dumps({
        "tok-read": api_token("/Cloud/media", True, True, "media app"),
        "tok-noread": api_token("/Cloud", False, True, "lister")}))
    svc = start_service(start_qv, qv_home, accounts_driver, tmp_path, tokenless=False)
    assert wait_until(lambda: curl(svc.url("2.mp4", "token=tok-read"))[0] == 200, timeout=60)
    assert curl(svc.url("2.mp4", "token=tok-read"))[0::2] == (200, b"2.mp4")
    # ".." never leaves the token's root: /Cloud/media/data.bin does not exist.
    assert curl("--path-as-is", svc.url("..%2Fdata.bin", "token=tok-read"))[0::2] == (404, b"not found")
    assert curl(svc.url("data.bin", "token=tok-noread"))[0::2] == (403, b"download not allowed")
    assert curl(svc.url(".vrlnplaylist.m3u", "token=tok-noread"))[0::2] == (403, b"download not allowed")

    status, _, body = curl(svc.url(".vrlnplaylist.m3u", "token=tok-read"))
    assert status == 200
    lines = body.decode().splitlines()
    # The entry carries the token's read-only credential, not the token.
    assert re.search(r"/false/%2F2\.mp4\?token=ro_[0-9a-f]{64}$", lines[2]), lines
    assert curl(lines[2])[2] == b"2.mp4"

    # The device token reads everything.
    device = (qv_home / "device_token.txt").read_text().strip()
    assert curl(svc.url("Cloud/data.bin", "token=" + device))[0] == 200

    log = qv_home / "log" / ("api_token-%s.log" % datetime.date.today().strftime("%Y-%m-%d"))
    assert wait_until(lambda: log.exists() and "download not allowed" in log.read_text(), timeout=30)
    text = log.read_text()
    assert 'module=stream_file method=GET' in text
    assert 'token="media app"' in text and 'token="lister"' in text
    assert "tok-read" not in text and "tok-noread" not in text and device not in text
