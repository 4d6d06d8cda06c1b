"""The management service over the real binary: Python's grpcio as a native client over h2c and
h2 with TLS, and curl for bodies grpcio will not send and for gRPC-web over HTTP/1.1."""
import base64
import importlib
import signal
import struct
import subprocess
import sys
from pathlib import Path

import grpc
import pytest

from conftest import port_open, wait_until, write_web_config

PROTO_DIR = Path(__file__).resolve().parents[2] / "proto"
PREFIX = "/quorvalent.QuorvalentFileSrv/"
DEVICE_TOKEN = "0f0e0d0c-e2e0-4000-8000-000000000001"
AUTH = (("authorization", "Bearer " + DEVICE_TOKEN),)


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    """Message classes generated from the service's schema with Debian's protoc."""
    out = tmp_path_factory.mktemp("pb")
    subprocess.run(["protoc", "-I", str(PROTO_DIR), "--python_out", str(out), "quorvalent.proto"],
                   check=True, capture_output=True)
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("quorvalent_pb2")
    finally:
        sys.path.remove(str(out))


def make_cert(folder: Path):
    cert, key = folder / "test.crt", folder / "test.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


@pytest.fixture
def service(start_qv, qv_home, tmp_path):
    cert, key = make_cert(tmp_path)
    http_port, https_port = write_web_config(
        qv_home, extra='enable_https = true\ncert_file = "%s"\nkey_file = "%s"\n' % (cert, key))
    (qv_home / "device_token.txt").write_text(DEVICE_TOKEN)
    proc = start_qv(["Start-Service", "1"])
    assert wait_until(lambda: port_open(http_port) and port_open(https_port)), proc.lines
    yield http_port, https_port, cert
    proc.signal(signal.SIGINT)
    code, _, err = proc.finish()
    assert code == 0, err


@pytest.fixture(params=["h2c", "tls"])
def channel(request, service):
    http_port, https_port, cert = service
    if request.param == "h2c":
        ch = grpc.insecure_channel("127.0.0.1:%d" % http_port)
    else:
        creds = grpc.ssl_channel_credentials(root_certificates=cert.read_bytes())
        ch = grpc.secure_channel("localhost:%d" % https_port, creds)
    yield ch
    ch.close()


def raw_call(channel, method, payload: bytes, **kwargs):
    """A unary call with the request bytes as given; returns the RpcError it fails with."""
    call = channel.unary_unary(PREFIX + method, request_serializer=lambda b: b,
                               response_deserializer=lambda b: b)
    with pytest.raises(grpc.RpcError) as info:
        call(payload, timeout=30, metadata=AUTH, **kwargs)
    return info.value


def string_value(n: int) -> bytes:
    """A StringValue whose encoding is n bytes long (n > 5 + 2**21)."""
    body = n - 1 - 4
    varint = bytes([(body >> s) & 0x7F | (0x80 if s < 21 else 0) for s in (0, 7, 14, 21)])
    return b"\x0a" + varint + b"v" * body


def test_statuses_and_texts_of_the_dispatch(channel):
    cases = [
        ("no such method", "NoSuchMethod", b"", {}, grpc.StatusCode.UNIMPLEMENTED, None),
        ("method in lower case", "getsubfiles", b"", {}, grpc.StatusCode.UNIMPLEMENTED, None),
        ("deflate", "GetSystemInfo", b"", {"compression": grpc.Compression.Deflate},
         grpc.StatusCode.UNIMPLEMENTED, "Content is compressed with `deflate` which isn't supported"),
        ("one byte over the limit", "GetApiTokenInfo", string_value(4194305), {}, grpc.StatusCode.OUT_OF_RANGE,
         "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"),
        ("exactly the limit reaches the method", "GetApiTokenInfo", string_value(4194304), {},
         grpc.StatusCode.NOT_FOUND, "token not found"),
        ("undecodable request", "GetApiTokenInfo", b"\x0a\x05ab", {}, grpc.StatusCode.INTERNAL,
         "failed to decode Protobuf message: StringValue.value: buffer underflow"),
        ("gzip request", "GetApiTokenInfo", b"\x0a\x01x", {"compression": grpc.Compression.Gzip},
         grpc.StatusCode.NOT_FOUND, "token not found"),
    ]
    for name, method, payload, kwargs, code, text in cases:
        err = raw_call(channel, method, payload, **kwargs)
        assert err.code() == code, name
        assert (err.details() or None) == text, name


def test_server_stream_method_decodes_before_its_handler(channel, pb):
    call = channel.unary_stream(PREFIX + "APILogin115QRCode", request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=pb.APILogin115QRCodeResult.FromString)
    with pytest.raises(grpc.RpcError) as info:
        list(call(pb.Login115QrCodeRequest(platform_string="web"), timeout=30, metadata=AUTH))
    assert info.value.code() == grpc.StatusCode.UNIMPLEMENTED
    assert info.value.details() == "APILogin115QRCode is not available in this build"


def curl(*args, data=None):
    p = subprocess.run(["curl", "-sS", "--max-time", "20"] + list(args), input=data, capture_output=True,
                       timeout=30)
    assert p.returncode == 0, p.stderr
    return p.stdout


def frames(body: bytes):
    out = []
    while len(body) >= 5:
        flag, n = struct.unpack(">BI", body[:5])
        out.append((flag, body[5:5 + n]))
        body = body[5 + n:]
    return out


def test_empty_body_gets_missing_request_message(service):
    http_port, _, _ = service
    head = curl("--http2-prior-knowledge", "-D", "-", "-o", "/dev/null", "-X", "POST",
                "-H", "content-type: application/grpc", "-H", "te: trailers", "--data-binary", "",
                "http://127.0.0.1:%d%sGetSystemInfo" % (http_port, PREFIX)).decode()
    assert "grpc-status: 13" in head
    assert "grpc-message: Missing request message." in head


@pytest.mark.parametrize("mode", ["binary", "text"])
def test_grpc_web_over_http1_reads_the_trailer_frame(service, mode):
    http_port, _, _ = service
    body = b"\x00\x00\x00\x00\x00"
    ctype = "application/grpc-web+proto"
    if mode == "text":
        body, ctype = base64.b64encode(body), "application/grpc-web-text"
    out = curl("--http1.1", "-X", "POST", "-H", "content-type: " + ctype, "-H", "authorization: Bearer " + DEVICE_TOKEN,
               "--data-binary", "@-",
               "http://127.0.0.1:%d%sGetApiTokenInfo" % (http_port, PREFIX), data=body)
    if mode == "text":
        out = base64.b64decode(out)
    got = frames(out)
    assert got == [(0x80, b"grpc-status:5\r\ngrpc-message:token not found\r\n")]


def test_grpc_web_text_with_bad_base64_is_internal(service):
    http_port, _, _ = service
    out = curl("--http1.1", "-X", "POST", "-H", "content-type: application/grpc-web-text",
               "-H", "authorization: Bearer " + DEVICE_TOKEN, "--data-binary", "AAAA*AAA", "http://127.0.0.1:%d%sGetMountPoints" % (http_port, PREFIX))
    got = frames(base64.b64decode(out))
    assert got == [(0x80, b"grpc-status:13\r\ngrpc-message:invalid base64 in the grpc-web-text request body\r\n")]
