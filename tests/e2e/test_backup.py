"""Backups over the real binary: a local-folder source and two local-folder accounts as
destinations, driven through the gRPC methods with Python's grpcio. The housekeeper's next
pass walks a new backup; both destinations end byte-identical to the source."""
import os

import grpc
import pytest
from google.protobuf import wrappers_pb2

from conftest import wait_until
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_walk import add, client  # noqa: F401  (the service with the device token)
from test_mount import driver  # noqa: F401  (the accounts fixture)


def tree(root):
    """Every folder (as "dir/") and file (with its bytes) below root."""
    out = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for d in dirs:
            out[os.path.normpath(os.path.join(rel, d)) + "/"] = b""
        for f in files:
            with open(os.path.join(folder, f), "rb") as fh:
                out[os.path.normpath(os.path.join(rel, f))] = fh.read()
    return out


def visible(t):
    return {k: v for k, v in t.items() if not k.endswith(".vrlntmp")}


@pytest.fixture
def folders(client, tmp_path):  # noqa: F811
    roots = {name: tmp_path / name for name in ("Src", "D1", "D2")}
    for root in roots.values():
        root.mkdir()
    src = roots["Src"]
    (src / "empty" / "inner").mkdir(parents=True)
    (src / "sub" / "deep").mkdir(parents=True)
    (src / "a.txt").write_bytes(b"alpha")
    (src / "sub" / "b.bin").write_bytes(os.urandom(70000))
    (src / "sub" / "deep" / "c.txt").write_bytes(b"gamma")
    (src / "sub" / "half.vrlntmp").write_bytes(b"an upload under way")
    for root in roots.values():
        add(client, root)
    return roots


def backup_message(pb, source, dests, **fields):
    b = pb.Backup(source_path=source, is_enabled=True, **fields)
    for d in dests:
        b.destinations.add(destination_path=d, is_enabled=True)
    return b


def test_new_backup_is_walked_into_both_destinations(client, folders):  # noqa: F811
    pb = client.pb
    (folders["D2"] / "stale.txt").write_bytes(b"not in the source")
    client.unary("BackupAdd", backup_message(pb, "/Src", ["/D1", "/D2"], sync_delete_from_dest=True), pb.Empty)
    want = visible(tree(folders["Src"]))

    def done():
        return all(tree(folders[d]) == want for d in ("D1", "D2"))
    assert wait_until(done, timeout=60), (tree(folders["D1"]), tree(folders["D2"]))

    status = client.unary("BackupGetStatus", wrappers_pb2.StringValue(value="/Src"), pb.BackupStatusInfo)
    assert [d.destination_path for d in status.backup.destinations] == ["/D1", "/D2"]
    assert all(d.HasField("last_finish_time") for d in status.backup.destinations)

    with pytest.raises(grpc.RpcError) as info:
        client.unary("BackupAdd", backup_message(pb, "/Src/../D1", ["/D2"]), pb.Empty)
    assert info.value.code() == grpc.StatusCode.INVALID_ARGUMENT
