"""Backups over the real binary: a local-folder source and two local-folder accounts as
destinations, driven through the gRPC methods with Python's grpcio. The housekeeper's next
pass walks a new backup; both destinations end byte-identical to the source."""
import json
import os
import random
import signal

import grpc
import pytest
from google.protobuf import wrappers_pb2

from conftest import port_open, wait_until, web_ports
from test_grpc import DEVICE_TOKEN, pb  # noqa: F401  (the generated message classes)
from test_grpc_confinement import all_permissions
from test_grpc_files import Client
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
            try:
                with open(os.path.join(folder, f), "rb") as fh:
                    out[os.path.normpath(os.path.join(rel, f))] = fh.read()
            except FileNotFoundError:
                pass  # an upload's temporary file, renamed meanwhile
    return out


def visible(t):
    return {k: v for k, v in t.items() if not k.endswith((".vrlntmp", ".vrlntmp.progress"))}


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

    # The service has listed the source; a file then appears on disk, and its copies are
    # already in the destinations. Walked again with sync delete, they stay.
    client.sub_files("/Src")
    for root in ("Src", "D1", "D2"):
        (folders[root] / "late.txt").write_bytes(b"new since the listing")
    before = [d.last_finish_time.ToNanoseconds() for d in status.backup.destinations]
    client.unary("BackupRestartWalkingThrough", wrappers_pb2.StringValue(value="/Src"), pb.Empty)

    def walked_again():
        now = client.unary("BackupGetStatus", wrappers_pb2.StringValue(value="/Src"), pb.BackupStatusInfo)
        return all(d.HasField("last_finish_time") and d.last_finish_time.ToNanoseconds() > b
                   for d, b in zip(now.backup.destinations, before))
    assert wait_until(walked_again, timeout=60)
    for d in ("D1", "D2"):
        assert tree(folders[d]) == visible(tree(folders["Src"])), d


@pytest.fixture
def restartable(start_qv, qv_home, pb, driver):  # noqa: F811
    """start() runs the service on one data folder (both transfer limits at 1,000) and gives the
    process and a client; the caller ends it."""
    driver(qv_home, "login", "user@example.com", "e2e backup password")
    settings = qv_home / "systemsettings.json"
    first = start_qv(["Start-Service", "1"])
    assert wait_until(settings.exists)
    first.signal(signal.SIGINT)
    assert first.finish()[0] == 0
    values = json.loads(settings.read_text())
    values.update(max_preprocess_tasks=1000, max_process_tasks=1000)
    settings.write_text(json.dumps(values))
    (qv_home / "device_token.txt").write_text(DEVICE_TOKEN)
    channels = []

    def start():
        proc = start_qv(["Start-Service", "1"])
        port = web_ports(qv_home)[0]
        assert wait_until(lambda: port_open(port), timeout=60), proc.lines
        channel = grpc.insecure_channel("127.0.0.1:%d" % port)
        channels.append(channel)
        return proc, Client(channel, DEVICE_TOKEN, pb)

    yield start
    for channel in channels:
        channel.close()


def killed(proc):
    proc.signal(signal.SIGKILL)
    proc.finish()


def file_count(root):
    return sum(1 for k in visible(tree(root)) if not k.endswith("/"))


@pytest.mark.parametrize("seed", [38])
def test_kill_during_first_backup_and_backup_add(restartable, tmp_path, qv_home, seed):
    rng = random.Random(seed)
    roots = {name: tmp_path / name for name in ("Src", "Other", "D1", "D2")}
    for root in roots.values():
        root.mkdir()
    for i in range(1000):
        folder = roots["Src"] / ("f%02d" % (i % 20))
        folder.mkdir(exist_ok=True)
        (folder / ("n%04d.bin" % i)).write_bytes(rng.randbytes(rng.randrange(1, 4096)))
    (roots["Other"] / "o.txt").write_bytes(b"other")
    want = visible(tree(roots["Src"]))

    proc, client = restartable()
    pb = client.pb
    for root in roots.values():
        add(client, root)
    client.unary("BackupAdd", backup_message(pb, "/Src", ["/D1", "/D2"], file_replace_rule=2,
                                             sync_delete_from_dest=True), pb.Empty)
    # Killed once a seeded share of the copies has arrived, so the kill lands part-way.
    target = rng.randrange(50, 1500)
    assert wait_until(lambda: file_count(roots["D1"]) + file_count(roots["D2"]) >= target, timeout=120)
    # A second backup is being added at the moment of the kill.
    call = client.channel.unary_unary(
        "/quorvalent.QuorvalentFileSrv/BackupAdd", request_serializer=lambda m: m.SerializeToString(),
        response_deserializer=pb.Empty.FromString)
    pending = call.future(backup_message(pb, "/Other", ["/D1/other"]), metadata=client.metadata, timeout=30)
    killed(proc)
    pending.cancel()

    for name in ("backup_config.json", "backup_status.json"):
        json.loads((qv_home / name).read_text())
    proc, client = restartable()

    # The first backup's destinations hold only the source's files; D1's other folder is the
    # second backup's, when its add got through.
    d1_only = lambda: {k: v for k, v in tree(roots["D1"]).items() if not k.startswith("other")}  # noqa: E731
    assert wait_until(lambda: d1_only() == want and tree(roots["D2"]) == want, timeout=120), \
        (len(tree(roots["D1"])), len(tree(roots["D2"])))
    listed = client.unary("BackupGetAll", pb.Empty(), pb.BackupGetAllResult)
    sources = [b.backup.source_path for b in listed.backups]
    assert "/Src" in sources
    assert not any(".vrln_history" in k for k in tree(roots["D2"]))
    for name in ("backup_config.json", "backup_status.json"):
        json.loads((qv_home / name).read_text())
    proc.signal(signal.SIGINT)
    assert proc.finish()[0] == 0


def test_token_rooted_at_a_folder_keeps_its_backups_inside(client, tmp_path):  # noqa: F811
    pb = client.pb
    top = tmp_path / "A"
    (top / "src" / "sub").mkdir(parents=True)
    (top / "d").mkdir()
    (top / "src" / "sub" / "x.txt").write_bytes(b"inside")
    outside = tmp_path / "B"
    outside.mkdir()
    for root in (top, outside):
        add(client, root)
    made = client.unary("CreateToken", pb.CreateTokenRequest(root_dir="/A", permissions=all_permissions(pb),
                                                             friendly_name="rooted"), pb.TokenInfo)
    rooted = Client(client.channel, made.token, pb)

    for source, dest in (("/../B", "/d"), ("/src", "/../B"), ("/src/../../B", "/d"), ("..\\B", "/d")):
        with pytest.raises(grpc.RpcError) as info:
            rooted.unary("BackupAdd", backup_message(pb, source, [dest]), pb.Empty)
        assert info.value.code() == grpc.StatusCode.INVALID_ARGUMENT, (source, dest)
    client.unary("BackupAdd", backup_message(pb, "/B", ["/A/d/from-b"]), pb.Empty)
    rooted.unary("BackupAdd", backup_message(pb, "/src", ["/d"]), pb.Empty)
    assert wait_until(lambda: tree(top / "d").get("sub/x.txt") == b"inside", timeout=60), tree(top / "d")
    assert not (outside / "d").exists() and not (outside / "src").exists()

    mine = rooted.unary("BackupGetAll", pb.Empty(), pb.BackupGetAllResult)
    assert [(b.backup.source_path, [d.destination_path for d in b.backup.destinations]) for b in mine.backups] == \
        [("/src", ["/d"])]
    everything = client.unary("BackupGetAll", pb.Empty(), pb.BackupGetAllResult)
    assert sorted(b.backup.source_path for b in everything.backups) == ["/A/src", "/B"]
    with pytest.raises(grpc.RpcError) as info:
        rooted.unary("BackupRemove", wrappers_pb2.StringValue(value="/../B"), pb.Empty)
    assert info.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    with pytest.raises(grpc.RpcError) as info:
        rooted.unary("BackupRemove", wrappers_pb2.StringValue(value="/B"), pb.Empty)
    assert info.value.code() == grpc.StatusCode.NOT_FOUND
