"""The cache methods over the real binary with Python's grpcio on a local-folder account: folder
rules and strategies as tables, a purge that leaves the user's own files, a listing that shows a
file added behind the service once its folder is expired, and a vacuum that completes."""
import signal

import grpc
import pytest

from conftest import port_open, wait_until, web_ports
from test_grpc import DEVICE_TOKEN, pb  # noqa: F401  (the generated message classes)
from test_grpc_files import Client, client  # noqa: F401  (client: the started service)
from test_mount import driver  # noqa: F401  (the accounts fixture the client needs)


def folders(client):
    listed = client.unary("ListDiskCacheFolders", client.pb.Empty(), client.pb.ListDiskCacheFoldersResult).folders
    return {f.path: (f.enabled, f.extension_filter_mode, list(f.extensions), f.min_file_size, f.max_file_size)
            for f in listed}


def test_disk_cache_rules_strategy_and_purge(client, qv_home, tmp_path):
    pb = client.pb
    # (request, the rule then listed for its folder; None: no rule)
    cases = [
        ({"path": "/Media", "enabled": True, "extensions": [".MP4", "Mkv"], "extension_filter_mode": 1,
          "min_file_size": 10, "max_file_size": 5},
         ("/Media", (True, 1, [".mp4", "mkv"], 10, 5))),
        ({"path": "/Media", "enabled": False, "extension_filter_mode": 7}, ("/Media", (False, 0, [], 0, 0))),
        ({"path": "/Docs/", "enabled": True, "extension_filter_mode": 2, "extensions": [".TXT"]},
         ("/Docs", (True, 2, [".txt"], 0, 0))),
    ]
    for request, (folder, rule) in cases:
        client.unary("SetFolderDiskCache", pb.SetFolderDiskCacheRequest(**request), pb.Empty)
        assert folders(client)[folder] == rule, request
    client.unary("RemoveFolderDiskCache", pb.FileRequest(path="/Media"), pb.Empty)
    client.unary("RemoveFolderDiskCache", pb.FileRequest(path="/Nothing"), pb.Empty)
    assert list(folders(client)) == ["/Docs"]
    for method, request in (("SetFolderDiskCache", pb.SetFolderDiskCacheRequest(enabled=True)),
                            ("RemoveFolderDiskCache", pb.FileRequest())):
        with pytest.raises(grpc.RpcError) as info:
            client.unary(method, request, pb.Empty)
        assert (info.value.code(), info.value.details()) == (grpc.StatusCode.INVALID_ARGUMENT, "path is required")

    for number, strategy in ((1, 1), (2, 2), (9, 0), (0, 0)):
        client.unary("SetDiskCacheEvictionStrategy", pb.SetDiskCacheEvictionStrategyRequest(strategy=number), pb.Empty)
        stats = client.unary("GetFileBufferDiskCacheStats", pb.Empty(), pb.GetFileBufferDiskCacheStatsResult)
        assert stats.eviction_strategy == strategy, number
    assert stats.success and stats.cache_dir == str(qv_home / "file_buffer_cache")

    # The purge deletes the cache's files, never what else the user keeps in that folder.
    cache = qv_home / "file_buffer_cache"
    key = "ab" * 32
    cached = cache / key[:2] / key[2:4] / (key + ".cache")
    cached.parent.mkdir(parents=True, exist_ok=True)
    cached.write_bytes(b"not a real cache file")
    (cache / "mine.txt").write_text("keep me")
    client.unary("PurgeFileBufferDiskCache", pb.Empty(), pb.Empty)
    assert not cached.exists() and (cache / "mine.txt").read_text() == "keep me"
    stats = client.unary("GetFileBufferDiskCacheStats", pb.Empty(), pb.GetFileBufferDiskCacheStatsResult)
    assert (stats.used_size, stats.entry_count, stats.total_entry_size) == (0, 0, 0)


@pytest.fixture
def sim_client(remote_sim, qv_home, pb):
    """The service with the remote-behaving account, whose listings the directory cache keeps."""
    (qv_home / "device_token.txt").write_text(DEVICE_TOKEN)
    proc = remote_sim.start()
    http_port = web_ports(qv_home)[0]
    assert wait_until(lambda: port_open(http_port), timeout=60), proc.lines
    channel = grpc.insecure_channel("127.0.0.1:%d" % http_port)
    yield Client(channel, DEVICE_TOKEN, pb), remote_sim
    channel.close()
    proc.signal(signal.SIGTERM)
    assert proc.finish()[0] == 0


def test_expired_folder_lists_a_file_added_behind_the_service(sim_client):
    client, sim = sim_client
    pb = client.pb
    folder = "/" + sim.folder
    (sim.root / "sub").mkdir()
    (sim.root / "first.txt").write_text("1")

    def listing(path):
        replies = client.stream("GetSubFiles", pb.ListSubFileRequest(path=path, force_refresh=False), pb.SubFilesReply)
        return {f.name for r in replies for f in r.sub_files}

    assert wait_until(lambda: sim.folder in listing("/"), timeout=60)
    # Lifetime 0: a cached listing never expires by itself.
    client.unary("SetDirCacheTimeSecs", pb.SetDirCacheTimeRequest(path=folder, dir_cach_time_to_live_secs=0), pb.Empty)
    got = client.unary("GetEffectiveDirCacheTimeSecs", pb.GetEffectiveDirCacheTimeRequest(path=folder + "/sub/x"),
                       pb.CreateFileResult)
    assert got.file_handle == 0
    assert listing(folder) == {"first.txt", "sub"} and listing(folder + "/sub") == set()
    (sim.root / "second.txt").write_text("2")
    (sim.root / "sub" / "deep.txt").write_text("3")
    assert listing(folder) == {"first.txt", "sub"}
    client.unary("ForceExpireDirCache", pb.FileRequest(path=folder), pb.Empty)
    assert listing(folder) == {"first.txt", "second.txt", "sub"}
    assert listing(folder + "/sub") == {"deep.txt"}
    table = client.unary("GetDirCacheTable", pb.Empty(), pb.GetDirCacheTableResult).entries
    assert table[folder].dir_cache_time_secs == 0 and table[folder].HasField("cached_time")

    # Without a lifetime the folder inherits the service's setting again.
    client.unary("SetDirCacheTimeSecs", pb.SetDirCacheTimeRequest(path=folder), pb.Empty)
    ttl = client.unary("GetSystemSettings", pb.Empty(), pb.SystemSettings).dir_cache_time_to_live_secs
    got = client.unary("GetEffectiveDirCacheTimeSecs", pb.GetEffectiveDirCacheTimeRequest(path=folder),
                       pb.CreateFileResult)
    assert got.file_handle == ttl


def test_vacuum_needs_persistence_and_completes(client):
    pb = client.pb
    progress = client.unary("GetVacuumProgress", pb.Empty(), pb.GetVacuumProgressResult)
    assert (progress.status, progress.HasField("start_time"), progress.HasField("error_message")) == (0, False, False)
    client.unary("SetSystemSettings", pb.SystemSettings(dir_cache_persistence=False), pb.Empty)
    with pytest.raises(grpc.RpcError) as info:
        client.unary("VacuumDirCache", pb.Empty(), pb.Empty)
    assert (info.value.code(), info.value.details()) == (grpc.StatusCode.FAILED_PRECONDITION,
                                                         "dir cache persistence is disabled")
    client.unary("SetSystemSettings", pb.SystemSettings(dir_cache_persistence=True), pb.Empty)
    client.unary("VacuumDirCache", pb.Empty(), pb.Empty)

    def done():
        p = client.unary("GetVacuumProgress", pb.Empty(), pb.GetVacuumProgressResult)
        return p if p.status == 2 else None

    assert wait_until(done, timeout=60)
    finished = done()
    assert finished.HasField("start_time") and finished.HasField("end_time") and finished.size_before > 0
    size = client.unary("GetDirCacheDbSize", pb.Empty(), pb.GetDirCacheDbSizeResult)
    assert size.db_size > 0 and not size.is_vacuuming
