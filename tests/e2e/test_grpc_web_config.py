"""The listener settings and certificate methods over the real binary with Python's grpcio: the
HTTP listener moved to a free port, a test authority's certificate installed and verified by curl,
refused requests that write nothing, and a generated certificate read by openssl."""
import datetime
import signal
import socket
import stat
import subprocess

import grpc
import pytest

from conftest import free_port, port_open, wait_until, write_web_config
from test_grpc import AUTH, DEVICE_TOKEN, PREFIX, pb  # noqa: F401  (pb: the generated message classes)


def call(port, method, request, reply):
    with grpc.insecure_channel("127.0.0.1:%d" % port) as channel:
        stub = channel.unary_unary(PREFIX + method, request_serializer=lambda m: m.SerializeToString(),
                                   response_deserializer=reply.FromString)
        return stub(request, metadata=AUTH, timeout=30)


def refused(*args):
    with pytest.raises(grpc.RpcError) as info:
        call(*args)
    return info.value.code(), info.value.details()


@pytest.fixture
def service(start_qv, qv_home):
    http_port, https_port = write_web_config(qv_home, extra="enable_https = false\n")
    (qv_home / "device_token.txt").write_text(DEVICE_TOKEN)
    proc = start_qv(["Start-Service", "1"])
    assert wait_until(lambda: port_open(http_port)), proc.lines
    yield http_port, https_port
    proc.signal(signal.SIGINT)
    code, _, err = proc.finish()
    assert code == 0, err


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=cwd)


def authority_pair(folder):
    """A test authority and a server certificate it signed for localhost; (ca, cert, key) texts."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.crt", "-days", "2", "-subj", "/CN=Test Authority", cwd=folder)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=localhost", cwd=folder)
    (folder / "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf", cwd=folder)
    return [(folder / name).read_text() for name in ("ca.crt", "server.crt", "server.key")]


def test_http_listener_moves_to_a_free_port(service, qv_home, pb):
    http_port, _ = service
    new_port = free_port()
    call(http_port, "SetWebServerConfig", pb.SetWebServerConfigRequest(http_port=new_port), pb.Empty)
    assert wait_until(lambda: port_open(new_port) and not port_open(http_port), timeout=30)
    got = call(new_port, "GetWebServerConfig", pb.Empty(), pb.GetWebServerConfigResult)
    assert (got.http_port, got.enable_https) == (new_port, False)
    assert "http_port = %d" % new_port in (qv_home / "config.toml").read_text()
    code, _ = refused(http_port, "GetWebServerConfig", pb.Empty(), pb.GetWebServerConfigResult)
    assert code == grpc.StatusCode.UNAVAILABLE


def test_refused_requests_write_nothing_then_a_test_authority_pair_serves_https(service, qv_home, tmp_path, pb):
    http_port, https_port = service
    ca, cert, key = authority_pair(tmp_path)
    other = tmp_path / "other"
    other.mkdir()
    _, _, other_key = authority_pair(other)
    config_before = (qv_home / "config.toml").read_text()
    busy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    busy.bind(("0.0.0.0", 0))
    busy.listen(1)
    try:
        cases = [
            (pb.SetWebServerConfigRequest(cert_content=cert), "cert_content and key_content must both be provided"),
            (pb.SetWebServerConfigRequest(cert_content=cert, key_content=other_key, https_port=https_port),
             "certificate and key refused: private key: key values mismatch"),
            (pb.SetWebServerConfigRequest(cert_content=cert, key_content=key, https_port=busy.getsockname()[1]),
             "https_port cannot be used: "),
            (pb.SetWebServerConfigRequest(http_port=busy.getsockname()[1]), "http_port cannot be used: "),
        ]
        for request, text in cases:
            code, details = refused(http_port, "SetWebServerConfig", request, pb.Empty)
            assert code == grpc.StatusCode.INVALID_ARGUMENT and details.startswith(text), (code, details)
            assert (qv_home / "config.toml").read_text() == config_before
            assert not (qv_home / "certs").exists()
    finally:
        busy.close()

    call(http_port, "SetWebServerConfig", pb.SetWebServerConfigRequest(cert_content=cert, key_content=key),
         pb.Empty)
    key_file = qv_home / "certs" / "server.key"
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert key_file.read_text() == key and (qv_home / "certs" / "server.crt").read_text() == cert
    got = call(http_port, "GetWebServerConfig", pb.Empty(), pb.GetWebServerConfigResult)
    assert (got.enable_https, got.cert_file, got.key_file) == (True, str(qv_home / "certs" / "server.crt"),
                                                               str(key_file))
    assert wait_until(lambda: port_open(https_port), timeout=30)
    (tmp_path / "authority.crt").write_text(ca)
    done = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                           str(tmp_path / "authority.crt"), "https://localhost:%d/" % https_port],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.isdigit() and done.stdout != "000"


def test_generated_certificate_carries_every_parameter(service, qv_home, pb):
    http_port, https_port = service
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    call(http_port, "GenerateSelfSignedCert", pb.GenerateSelfSignedCertRequest(restart_servers=False), pb.Empty)
    cert = qv_home / "certs" / "server.crt"
    text = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-text"], check=True,
                          capture_output=True, text=True).stdout
    names = {line.strip().split(":", 1)[0]: sorted(line.split(":", 1)[1].strip().split(", "))
             for line in text.splitlines() if line.strip().startswith(("Subject:", "Issuer:"))}
    assert names == {"Subject": ["CN = Quorvalent Server", "O = Quorvalent"],
                     "Issuer": ["CN = Quorvalent Server", "O = Quorvalent"]}, text
    for wanted in ("DNS:localhost", "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1",
                   "Digital Signature, Key Encipherment", "TLS Web Server Authentication", "CA:FALSE",
                   "ecdsa-with-SHA256", "prime256v1"):
        assert wanted in text, (wanted, text)
    dates = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-startdate", "-enddate", "-dateopt",
                            "iso_8601"], check=True, capture_output=True, text=True).stdout.splitlines()
    start, end = [datetime.datetime.fromisoformat(d.split("=", 1)[1].replace("Z", "+00:00")) for d in dates]
    assert before <= start <= before + datetime.timedelta(seconds=60)
    assert end - start == datetime.timedelta(days=365)
    assert stat.S_IMODE((qv_home / "certs" / "server.key").stat().st_mode) == 0o600
    got = call(http_port, "GetWebServerConfig", pb.Empty(), pb.GetWebServerConfigResult)
    assert (got.enable_https, got.cert_file) == (True, str(cert))
    # Saved with HTTPS on, but nothing restarted: the HTTPS listener waits for the next start.
    assert not port_open(https_port)
