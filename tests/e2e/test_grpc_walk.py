"""The walk and cloud-event methods over the real binary with Python's grpcio on a local-folder
account: counts of a small tree, the providers' refusals, and a walk that stops when its caller
goes away."""
import json
import os
import signal

import grpc
import pytest

from conftest import log_text, port_open, wait_until, web_ports
from test_grpc import DEVICE_TOKEN, pb  # noqa: F401  (the generated message classes)
from test_grpc_files import Client
from test_mount import driver  # noqa: F401  (the accounts fixture)


@pytest.fixture
def client(start_qv, qv_home, pb, driver):
    """A service that logs at Info to its file, with the device token and a saved login."""
    driver(qv_home, "login", "user@example.com", "e2e walk password")
    settings = qv_home / "systemsettings.json"
    first = start_qv(["Start-Service", "1"])
    assert wait_until(settings.exists)
    first.signal(signal.SIGINT)
    assert first.finish()[0] == 0
    values = json.loads(settings.read_text())
    values["file_log_level"] = "Info"
    settings.write_text(json.dumps(values))
    (qv_home / "device_token.txt").write_text(DEVICE_TOKEN)
    proc = start_qv(["Start-Service", "1"])
    port = web_ports(qv_home)[0]
    assert wait_until(lambda: port_open(port), timeout=60), proc.lines
    channel = grpc.insecure_channel("127.0.0.1:%d" % port)
    yield Client(channel, DEVICE_TOKEN, pb)
    channel.close()
    proc.signal(signal.SIGINT)
    assert proc.finish()[0] == 0


def add(client, root):
    added = client.unary("APIAddLocalFolder", client.pb.AddLocalFolderRequest(local_folder_path=str(root)),
                         client.pb.AddMountPointResult)
    assert added.success, added.error_message


def walk(client, path, timeout=60):
    return client.channel.unary_unary(
        "/quorvalent.QuorvalentFileSrv/WalkThroughFolderTest", request_serializer=lambda m: m.SerializeToString(),
        response_deserializer=client.pb.SyncFileChangesFromCloudResult.FromString)(
            client.pb.FileRequest(path=path), metadata=client.metadata, timeout=timeout)


def test_walk_counts_and_event_refusals(client, tmp_path, qv_home):
    pb = client.pb
    root = tmp_path / "Walk"
    (root / "empty").mkdir(parents=True)
    (root / "tree" / "sub").mkdir(parents=True)
    (root / "tree" / "ten.bin").write_bytes(b"x" * 10)
    (root / "tree" / "twenty.bin").write_bytes(b"x" * 20)
    (root / "tree" / "sub" / "five.bin").write_bytes(b"x" * 5)
    add(client, root)
    for path, counts in (("/Walk/empty", (0, 0, 0)), ("/Walk/tree", (3, 1, 35)), ("/Walk", (3, 3, 35))):
        got = walk(client, path)
        assert (got.file_count, got.folder_count, got.total_size) == counts, path
    with pytest.raises(grpc.RpcError) as info:
        walk(client, "/Walk/none")
    assert info.value.code() == grpc.StatusCode.NOT_FOUND

    cases = [("SyncFileChangesFromCloud", pb.SyncFileChangesFromCloudResult, grpc.StatusCode.UNIMPLEMENTED,
              "cloud not support cloud events"),
             ("StartCloudEventListener", pb.Empty, grpc.StatusCode.UNIMPLEMENTED,
              "start_cloud_event_listene_in_background is not supported for "),
             ("StopCloudEventListener", pb.Empty, grpc.StatusCode.UNIMPLEMENTED,
              "stop_cloud_event_listener is not supported for ")]
    for method, reply, code, text in cases:
        with pytest.raises(grpc.RpcError) as info:
            client.unary(method, pb.FileRequest(path="/Walk/tree"), reply)
        assert info.value.code() == code and info.value.details().startswith(text), (method, info.value.details())


def test_walk_stops_when_its_caller_goes_away(client, tmp_path, qv_home):
    root = tmp_path / "Big"
    # Large enough that listing it all takes far longer than the caller waits.
    for i in range(100):
        for j in range(60):
            (root / ("d%02d" % i) / ("e%02d" % j)).mkdir(parents=True)
    add(client, root)
    with pytest.raises(grpc.RpcError) as info:
        walk(client, "/Big", timeout=0.3)
    assert info.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    assert wait_until(lambda: "the walk of /Big stopped: the caller went away" in log_text(qv_home), timeout=30), \
        log_text(qv_home)[-3000:]
