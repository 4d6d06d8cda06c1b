"""Tokens stay inside their rights and root, over the real binary: token management with a
rooted manager, a write-only and a read-only token through grpcio, and the streaming addresses
of file records and playlists, fetched with curl from this machine's non-loopback address, that
carry a credential which can only read."""
import json
import os
import re
import signal
import subprocess
import urllib.parse

import grpc
import pytest
from google.protobuf import wrappers_pb2

from conftest import missing_prerequisite, port_open, wait_until, write_web_config
from test_grpc import PREFIX, pb  # noqa: F401 (fixture)

PASSWORD = "e2e token rights password"
DEVICE_TOKEN = "0f0e0d0c-e2e0-4000-8000-00000000aa01"
DAV_USER, DAV_PASSWORD = "davuser", "dav password"
WIDER = "token has rights or a root wider than the caller's"
CREDENTIAL = re.compile(r"[?&]token=(ro_[0-9a-f]{64})(?:&|$)")


def curl(*args, data=None):
    """(status, body) of one request."""
    p = subprocess.run(["curl", "-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}"] + list(args),
                       input=data, capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    body, _, status = p.stdout.rpartition(b"\n")
    return int(status), body


def non_loopback_address():
    for addr in subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split():
        if ":" not in addr and not addr.startswith("127."):
            return addr
    missing_prerequisite("this machine has no address besides loopback")


class Service:
    def __init__(self, pb, port, root, home):
        self.pb, self.port, self.root, self.home = pb, port, root, home
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % port)

    def call(self, method, request, reply, token=DEVICE_TOKEN):
        fn = self.channel.unary_unary(PREFIX + method, request_serializer=lambda m: m.SerializeToString(),
                                      response_deserializer=getattr(self.pb, reply).FromString)
        return fn(request, timeout=30, metadata=(("authorization", "Bearer " + token),))

    def refusal(self, method, request, reply, token):
        with pytest.raises(grpc.RpcError) as info:
            self.call(method, request, reply, token)
        return info.value.code(), info.value.details()

    def token(self, root, perms, **kw):
        return self.call("CreateToken", self.pb.CreateTokenRequest(
            root_dir=root, permissions=self.pb.TokenPermissions(**{p: True for p in perms}), **kw), "TokenInfo")

    def saved_tokens(self):
        return (self.home / "api_tokens.json").read_bytes()

    def absolute(self, path, host):
        """A streaming address of a record or playlist, with its placeholders filled for host."""
        path = path.replace("{SCHEME}", "http").replace("{HOST}", host).replace("{PREVIEW}", "false")
        return "http://%s%s" % (host, path)


@pytest.fixture
def service(start_qv, qv_home, accounts_driver, tmp_path, pb):  # noqa: F811
    root = tmp_path / "account"
    (root / "media" / "sub").mkdir(parents=True)
    (root / "data.bin").write_bytes(os.urandom(4096))
    for name in ["2.mp4", "10.mp4"]:
        (root / "media" / name).write_bytes(name.encode())
    http_port, _ = write_web_config(qv_home, extra="enable_https = false\n")
    (qv_home / "device_token.txt").write_text(DEVICE_TOKEN)
    accounts_driver(qv_home, "login", "user@example.com", PASSWORD)
    accounts_driver(qv_home, "add", "%s=/Cloud" % root)
    (qv_home / "webdav_config.json").write_text(json.dumps({
        "enabled": True, "quorvalent_account_enabled": True,
        "dav_users": [{"username": DAV_USER, "password": DAV_PASSWORD, "read_only": False, "root_path": "/",
                       "is_guest": False, "is_enabled": True}]}))
    env = dict(os.environ, QUORVALENT_HOME=str(qv_home))
    env.pop("FORCED_VERSION", None)
    proc = start_qv(["Start-Service", "1"], env=env)
    assert wait_until(lambda: port_open(http_port), timeout=60), proc.lines
    svc = Service(pb, http_port, root, qv_home)
    yield svc
    svc.channel.close()
    proc.signal(signal.SIGINT)
    code, _, err = proc.finish()
    assert code == 0, err


def test_token_management_stays_inside_the_callers_rights(service):
    s = service
    manager = s.token("/Cloud/media", ["allow_token_management", "allow_list", "allow_read"], expires_in=3600,
                      enable_grpc_log=True, enable_stream_file_log=True).token
    read_only = s.token("/", ["allow_read", "allow_list"]).token
    write_only = s.token("/Cloud/media", ["allow_write"]).token
    inside = s.token("/Cloud/media/sub", ["allow_read"]).token
    sibling = s.token("/Cloud/mediaX", ["allow_read"]).token

    # Refused: a token with a wider root or rights, the device token; and any caller without
    # token management. Nothing changes in api_tokens.json.
    refusals = [
        ("wider root", manager, "ModifyToken", s.pb.ModifyTokenRequest(token=read_only, friendly_name="x"),
         "TokenInfo", WIDER),
        ("wider rights", manager, "ModifyToken", s.pb.ModifyTokenRequest(token=write_only, expires_in=0),
         "TokenInfo", WIDER),
        ("root sharing a prefix", manager, "ModifyToken", s.pb.ModifyTokenRequest(token=sibling, friendly_name="x"),
         "TokenInfo", WIDER),
        ("remove wider root", manager, "RemoveToken", wrappers_pb2.StringValue(value=read_only), "Empty", WIDER),
        ("remove wider rights", manager, "RemoveToken", wrappers_pb2.StringValue(value=write_only), "Empty", WIDER),
        ("remove the device token", manager, "RemoveToken", wrappers_pb2.StringValue(value=DEVICE_TOKEN), "Empty",
         WIDER),
        ("read-only creates", read_only, "CreateToken", s.pb.CreateTokenRequest(), "TokenInfo",
         "token management permission required"),
        ("write-only lists", write_only, "ListTokens", s.pb.Empty(), "ListTokensResult",
         "token management permission required"),
    ]
    for name, caller, method, request, reply, text in refusals:
        before = s.saved_tokens()
        assert s.refusal(method, request, reply, caller) == (grpc.StatusCode.PERMISSION_DENIED, text), name
        assert s.saved_tokens() == before, name

    # What the manager hands out or changes never outlives it nor drops a log it has on.
    made = s.call("CreateToken", s.pb.CreateTokenRequest(
        root_dir="/", permissions=s.pb.TokenPermissions(allow_read=True, allow_write=True),
        enable_grpc_log=False, enable_stream_file_log=False), "TokenInfo", manager)
    assert made.root_dir == "/Cloud/media" and made.permissions.allow_read and not made.permissions.allow_write
    assert made.HasField("expires_in") and 3500 < made.expires_in <= 3600
    assert made.enable_grpc_log and made.enable_stream_file_log
    changed = s.call("ModifyToken", s.pb.ModifyTokenRequest(token=inside, expires_in=0, enable_grpc_log=False),
                     "TokenInfo", manager)
    assert changed.HasField("expires_in") and changed.expires_in <= 3600 and changed.enable_grpc_log
    own = s.call("ModifyToken", s.pb.ModifyTokenRequest(token=manager, expires_in=10 ** 9, enable_grpc_log=False),
                 "TokenInfo", manager)
    assert own.expires_in <= 3600 and own.enable_grpc_log

    # It lists only the tokens inside its root, and may remove those within its rights.
    roots = sorted(t.root_dir for t in s.call("ListTokens", s.pb.Empty(), "ListTokensResult", manager).tokens)
    assert roots == ["/Cloud/media", "/Cloud/media", "/Cloud/media", "/Cloud/media/sub"]
    s.call("RemoveToken", wrappers_pb2.StringValue(value=inside), "Empty", manager)
    assert inside not in s.saved_tokens().decode()
    assert read_only in s.saved_tokens().decode() and write_only in s.saved_tokens().decode()


def test_streaming_addresses_carry_a_credential_that_only_reads(service):
    s = service
    here = "%s:%d" % (non_loopback_address(), s.port)
    data = (s.root / "data.bin").read_bytes()
    reader = s.token("/Cloud/media", ["allow_list", "allow_read"]).token
    lister = s.token("/Cloud", ["allow_list"]).token
    assert wait_until(lambda: curl("http://127.0.0.1:%d/static/http/h/false/Cloud%%2Fdata.bin?token=%s"
                                   % (s.port, DEVICE_TOKEN))[0] == 200, timeout=60)

    def record_url(token, path):
        record = s.call("FindFileByPath", s.pb.FindFileByPathRequest(path=path), "QuorvalentFile", token)
        return record.download_url_path.download_url_path

    def download_url(token, path):
        return s.call("GetDownloadUrlPath", s.pb.GetDownloadUrlPathRequest(path=path), "DownloadUrlPathInfo",
                      token).download_url_path

    # (what, address, token it was made for, status from another machine, body)
    cases = [
        ("device record", record_url(DEVICE_TOKEN, "/Cloud/data.bin"), DEVICE_TOKEN, 200, data),
        ("device download path", download_url(DEVICE_TOKEN, "/Cloud/data.bin"), DEVICE_TOKEN, 200, data),
        ("rooted reader record", record_url(reader, "/2.mp4"), reader, 200, b"2.mp4"),
        ("rooted reader download path", download_url(reader, "10.mp4"), reader, 200, b"10.mp4"),
        ("lister without read", record_url(lister, "/data.bin"), lister, 403, b"download not allowed"),
    ]
    credentials = {}
    for what, path, token, status, body in cases:
        assert token not in path, what
        found = CREDENTIAL.search(path)
        assert found, (what, path)
        credentials[token] = found.group(1)
        assert curl(s.absolute(path, here)) == (status, body), what

    # The credential reads only inside its token's root.
    escape = "http://%s/static/http/%s/false/..%%2Fdata.bin?token=%s" % (here, here, credentials[reader])
    assert curl("--path-as-is", escape) == (404, b"not found")

    # Playlists play from another machine, for the device token too, and carry no token.
    for token, folder, first in [(DEVICE_TOKEN, "Cloud%2Fmedia%2F", b"2.mp4"), (reader, "", b"2.mp4")]:
        status, body = curl("http://%s/static/http/%s/false/%s.vrlnplaylist.m3u?token=%s" % (here, here, folder, token))
        assert status == 200
        entries = [line for line in body.decode().splitlines() if line.startswith("http")]
        assert len(entries) == 2 and all(token not in e for e in entries), entries
        assert all(CREDENTIAL.search(e).group(1) == credentials[token] for e in entries), entries
        assert curl(entries[0]) == (200, first)

    # Nothing that writes takes the credential: gRPC, a PUT on the stream route, WebDAV.
    cred = credentials[DEVICE_TOKEN]
    assert s.refusal("CreateFolder", s.pb.CreateFolderRequest(parent_path="/Cloud", folder_name="made"),
                     "CreateFolderResult", cred) == (grpc.StatusCode.UNAUTHENTICATED, "Invalid auth token")
    put_url = s.absolute(record_url(DEVICE_TOKEN, "/Cloud/data.bin"), here)
    assert curl("-X", "PUT", "--data-binary", "@-", put_url, data=b"overwritten")[0] in (404, 405)
    dav = "http://%s/dav/Cloud/" % here
    assert curl("-u", "%s:%s" % (DAV_USER, DAV_PASSWORD), "-X", "PROPFIND", "-H", "Depth: 0", dav)[0] == 207
    for user in [DAV_USER, "user@example.com", "anonymous", ""]:
        assert curl("-u", "%s:%s" % (user, cred), "-T", "-", dav + "dav-made.bin", data=b"x")[0] == 401, user
    assert not (s.root / "made").exists() and not (s.root / "dav-made.bin").exists()
    assert (s.root / "data.bin").read_bytes() == data

    # The credential ends with its token.
    s.call("RemoveToken", wrappers_pb2.StringValue(value=reader), "Empty")
    gone = "http://%s/static/http/%s/false/2.mp4?token=%s" % (here, here, urllib.parse.quote(credentials[reader]))
    assert curl(gone) == (401, b"invalid token")
