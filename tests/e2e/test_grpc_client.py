"""The service client against a Python grpcio server, over h2c and over TLS (checked against a
trusted certificate and with checks switched off). The client runs in a small driver program
under a time-out, so a client that hangs fails the test instead of stalling the suite."""
import os
import subprocess
from concurrent import futures

import grpc
import pytest

from conftest import built_program, free_port
from test_grpc import make_cert, pb  # noqa: F401 (fixture)

SERVICE = "quorvalent.QuorvalentFileSrv"
DRIVER_TIMEOUT = 60


def make_handlers(pb, seen):
    """A stand-in service: each method records the metadata it saw and answers as the driver
    expects (see tests/grpc_client_driver.cpp)."""
    from google.protobuf import wrappers_pb2

    def meta(context):
        return dict(context.invocation_metadata())

    def find(request, context):
        md = meta(context)
        seen["find"] = md
        if "authorization" not in md:
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "no token")
        context.send_initial_metadata((("x-reply", "yes"),))
        return pb.QuorvalentFile(name=request.path, id=md.get("authorization", ""),
                                 full_path_name=md.get("user-agent", ""))

    def list_files(request, context):
        for i in range(5):
            yield pb.SubFilesReply(sub_files=[pb.QuorvalentFile(name="f%d-%d" % (i, j)) for j in range(200)])

    def space(request, context):
        context.abort(grpc.StatusCode.NOT_FOUND, "no such path: " + request.path)

    def empty(request, context):
        # Served as a stream: OK trailers and no message, which no unary handler can send.
        return iter(())

    def token(request, context):
        seen["token"] = meta(context)
        return pb.TokenInfo(token=request.value, friendly_name="checked")

    def unary(fn, req):
        return grpc.unary_unary_rpc_method_handler(fn, request_deserializer=req.FromString,
                                                   response_serializer=lambda m: m.SerializeToString())

    def stream(fn, req):
        return grpc.unary_stream_rpc_method_handler(fn, request_deserializer=req.FromString,
                                                    response_serializer=lambda m: m.SerializeToString())

    return grpc.method_handlers_generic_handler(SERVICE, {
        "FindFileByPath": unary(find, pb.FindFileByPathRequest),
        "GetSubFiles": stream(list_files, pb.ListSubFileRequest),
        "GetSpaceInfo": unary(space, pb.FileRequest),
        "GetFileDetailProperties": stream(empty, pb.FileRequest),
        "GetApiTokenInfo": unary(token, wrappers_pb2.StringValue),
    })


@pytest.fixture(scope="module")
def peer(pb, tmp_path_factory):
    """One grpcio server with a plain and a TLS port; yields (h2c port, TLS port, cert, seen)."""
    cert, key = make_cert(tmp_path_factory.mktemp("cert"))
    seen = {}
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((make_handlers(pb, seen),))
    plain = server.add_insecure_port("127.0.0.1:%d" % free_port())
    creds = grpc.ssl_server_credentials(((key.read_bytes(), cert.read_bytes()),))
    secure = server.add_secure_port("127.0.0.1:%d" % free_port(), creds)
    server.start()
    yield plain, secure, cert, seen
    server.stop(grace=None)


def run_driver(url, insecure, token, env=None):
    """The driver's output as {call name: result text}; a hang is a failure, not a stall."""
    driver = built_program("QV_GRPC_CLIENT_DRIVER", "grpc_client_driver")
    try:
        done = subprocess.run([driver, url, "1" if insecure else "0", token], capture_output=True, text=True,
                              timeout=DRIVER_TIMEOUT, env=env)
    except subprocess.TimeoutExpired as e:
        pytest.fail("the client hung; output so far: %r" % (e.stdout,))
    assert done.returncode == 0, done.stderr
    lines = {}
    for line in done.stdout.splitlines():
        name, _, rest = line.partition(": ")
        lines[name] = rest
    return lines


def trusting(cert):
    """An environment whose default trust store holds only the test certificate."""
    env = dict(os.environ)
    env["SSL_CERT_FILE"] = str(cert)
    return env


@pytest.mark.parametrize("transport", ["h2c", "tls-trusted", "tls-insecure"])
def test_calls_over_each_transport(peer, transport):
    plain, secure, cert, seen = peer
    if transport == "h2c":
        out = run_driver("http://127.0.0.1:%d" % plain, False, "secret-token")
    elif transport == "tls-trusted":
        out = run_driver("https://localhost:%d" % secure, False, "secret-token", env=trusting(cert))
    else:
        out = run_driver("https://127.0.0.1:%d" % secure, True, "secret-token")

    assert out["find"] == "OK name=a.txt auth=Bearer secret-token agent=qv-test-agent/1 reply-header=yes"
    assert out["list"] == "OK items=5 files=1000"
    assert out["space"] == "%d no such path: /missing" % grpc.StatusCode.NOT_FOUND.value[0]
    assert out["empty"] == "%d Missing response message." % grpc.StatusCode.INTERNAL.value[0]
    assert out["token"] == 'OK token: "tok" friendly_name: "checked"'
    # The token check goes out bare.
    assert "authorization" not in seen["token"]
    assert not seen["token"].get("user-agent", "").startswith("qv-test-agent")


def test_untrusted_certificate_is_refused_unless_insecure(peer):
    _, secure, _, _ = peer
    out = run_driver("https://127.0.0.1:%d" % secure, False, "secret-token")
    for name in ("find", "space", "token"):
        assert out[name].startswith("2 Service was not ready: "), out


def test_token_that_is_not_a_header_value_is_left_out(peer):
    plain, _, _, seen = peer
    out = run_driver("http://127.0.0.1:%d" % plain, False, "bad\ntoken")
    assert out["find"] == "%d no token" % grpc.StatusCode.UNAUTHENTICATED.value[0]
    assert "authorization" not in seen["find"]


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_unreachable_service_is_not_ready(scheme):
    port = free_port()
    out = run_driver("%s://127.0.0.1:%d" % (scheme, port), True, "t")
    for name in ("find", "list", "space", "empty", "token"):
        assert out[name].startswith("2 Service was not ready: "), out
