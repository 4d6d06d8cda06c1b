"""The runtime methods over the real binary with Python's grpcio, on a service that mounts a
local-folder account: figures checked against uname, os-release and /proc, a log file fetched
byte for byte with its token, and a file this test holds open through the mount in the handle
list."""
import os
import platform
import urllib.error
import urllib.request

import grpc
import pytest
from google.protobuf import wrappers_pb2

from conftest import wait_until, web_ports
from test_grpc import DEVICE_TOKEN, PREFIX, pb  # noqa: F401  (pb: the generated message classes)
from test_mount import driver, service  # noqa: F401  (service: the mounted account)

AUTH = (("authorization", "Bearer " + DEVICE_TOKEN),)


class Channel:
    def __init__(self, port):
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % port)

    def call(self, method, request, reply, metadata=AUTH):
        stub = self.channel.unary_unary(PREFIX + method, request_serializer=lambda m: m.SerializeToString(),
                                        response_deserializer=reply.FromString)
        return stub(request, metadata=metadata, timeout=30)


@pytest.fixture
def mounted(service, qv_home):
    (qv_home / "device_token.txt").write_text(DEVICE_TOKEN)
    m = service()
    m.start()
    channel = Channel(web_ports(qv_home)[0])
    yield m, channel
    channel.channel.close()
    assert m.stop() == 0


def os_release_pretty_name():
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("PRETTY_NAME="):
                        return line.split("=", 1)[1].strip().strip('"')
        except OSError:
            continue
    return None


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(key)


def test_runtime_figures_match_the_system(mounted, pb):
    m, ch = mounted
    # No token at all: the start-up state still answers.
    info = ch.call("GetSystemInfo", pb.Empty(), pb.GetSystemInfoResult, metadata=())
    assert (info.system_ready, info.has_error, info.HasField("system_message")) == (True, False, False)
    assert info.is_logged_in and info.user_name == "user***.com"

    runtime = ch.call("GetRuntimeInfo", pb.Empty(), pb.GetRuntimeInfoResult)
    release = ".".join((platform.release().split("-")[0].split(".") + ["0", "0", "0"])[:3])
    pretty = os_release_pretty_name()
    assert runtime.platform == "linux %s%s on %s" % (release, " (%s)" % pretty if pretty else "", os.uname().machine)
    assert runtime.os_info.startswith("Quorvalent2(") and runtime.os_info.endswith(")")
    assert runtime.library_version == "1.0.13 Build 26-07-23 20:43:23"
    assert " Build " in runtime.product_version

    running = ch.call("GetRunningInfo", pb.Empty(), pb.GetRunningInfoResult)
    rss = status_kb(m.proc.popen.pid, "VmRSS")
    assert abs(running.memory_used_kb - rss) <= max(rss // 4, 8192), (running.memory_used_kb, rss)
    with open("/proc/meminfo") as f:
        total = int(next(line for line in f if line.startswith("MemTotal:")).split()[1])
    assert abs(running.total_memory_kb - total) <= 4, (running.total_memory_kb, total)
    assert running.uptime_secs > 0 and running.cpu_usage >= 0

    ids = {ch.call("GetMachineId", pb.Empty(), wrappers_pb2.StringValue).value for _ in range(2)}
    assert len(ids) == 1 and all(len(i) == 32 and set(i) <= set("0123456789abcdef") for i in ids)
    caps = ch.call("GetServiceCapabilities", pb.Empty(), pb.GetServiceCapabilitiesResult)
    assert caps.restart_available


def test_log_files_download_by_their_token(mounted, pb, qv_home):
    m, ch = mounted
    log = qv_home / "log"
    content = os.urandom(70000)
    (log / "kept.log").write_bytes(content)
    (log / "empty.log").write_bytes(b"")
    (log / "folder.log").mkdir()
    os.utime(log / "kept.log", (2_000_000_000, 2_000_000_000))  # newer than any log the service writes
    listed = ch.call("ListLogFiles", pb.Empty(), pb.ListLogFilesResult).log_files
    names = [f.download_path for f in listed]
    assert names[0] == "/log/kept.log", names
    assert "/log/empty.log" not in names and "/log/folder.log" not in names
    times = [f.modified_time.seconds for f in listed]
    assert times == sorted(times, reverse=True)
    kept = listed[0]
    assert kept.size == len(content) and kept.modified_time.seconds == 2_000_000_000
    again = ch.call("ListLogFiles", pb.Empty(), pb.ListLogFilesResult).log_files
    assert [f.download_token for f in again if f.download_path == "/log/kept.log"] == [kept.download_token]
    assert len(kept.download_token) == 32 and kept.download_token.isalnum()

    base = "http://127.0.0.1:%d/log/kept.log" % web_ports(qv_home)[0]
    with urllib.request.urlopen(base + "?sig=" + kept.download_token, timeout=30) as r:
        assert r.read() == content
    with pytest.raises(urllib.error.HTTPError) as info:
        urllib.request.urlopen(base + "?sig=" + "x" * 32, timeout=30)
    assert info.value.code == 403


def test_a_file_held_open_through_the_mount_shows_with_its_process(mounted, pb):
    m, ch = mounted
    (m.root / "held.txt").write_bytes(b"held open")
    with open(m.mnt / "held.txt", "rb") as held:
        assert held.read() == b"held open"
        handles = ch.call("GetOpenFileHandles", pb.Empty(), pb.GetOpenFileHandlesResult).handles
        mine = [h for h in handles if h.path == "/Cloud/held.txt"]
        assert mine, handles
        with open("/proc/self/comm") as f:
            comm = f.read().strip()
        assert mine[0].process_id == os.getpid() and mine[0].process_name == comm
        assert mine[0].process == "%s(%d)" % (comm, os.getpid()) and not mine[0].is_dir
        table = ch.call("GetOpenFileTable", pb.GetOpenFileTableRequest(include_dir=False), pb.GetOpenFileTableResult)
        assert table.open_files[mine[0].handle].endswith(" path:/Cloud/held.txt")
    # The kernel releases the handle after the close returns.
    assert wait_until(lambda: not [h for h in ch.call("GetOpenFileHandles", pb.Empty(),
                                                      pb.GetOpenFileHandlesResult).handles
                                   if h.path == "/Cloud/held.txt" and h.process_id == os.getpid()])
