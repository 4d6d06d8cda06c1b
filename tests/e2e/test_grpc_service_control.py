"""Restart and shutdown through the API, under the real housekeeper: a restart ends the call
and the child with 127 and a new child answers, keeping a change made just before; a refused
call leaves the service running; a shutdown answers and the whole process ends with 0, also
when a restart follows it. A second signal ends the housekeeper only after its child, and a
killed housekeeper takes its child with it."""
import os
import signal

import grpc
import pytest

from conftest import port_open, wait_until, web_ports
from test_grpc import DEVICE_TOKEN, PREFIX, pb  # noqa: F401  (pb: the generated message classes)

AUTH = (("authorization", "Bearer " + DEVICE_TOKEN),)


def call(port, method, request, reply, metadata=AUTH):
    with grpc.insecure_channel("127.0.0.1:%d" % port) as channel:
        stub = channel.unary_unary(PREFIX + method, request_serializer=lambda m: m.SerializeToString(),
                                   response_deserializer=reply.FromString)
        return stub(request, metadata=metadata, timeout=30)


def ready(port, pb):
    try:
        return call(port, "GetSystemInfo", pb.Empty(), pb.GetSystemInfoResult, metadata=()).system_ready
    except grpc.RpcError:
        return False


@pytest.fixture
def housekept(start_qv, qv_home, pb):
    (qv_home / "device_token.txt").write_text(DEVICE_TOKEN)
    proc = start_qv([])
    port = web_ports(qv_home)[0]
    assert wait_until(lambda: port_open(port) and ready(port, pb), timeout=60), proc.lines
    return proc, port


def token_without_service_control(port, pb):
    perms = pb.TokenPermissions(allow_get_system_settings=True, allow_modify_system_settings=True,
                                allow_view_runtime_info=True)
    return call(port, "CreateToken", pb.CreateTokenRequest(root_dir="/", friendly_name="no control",
                                                           permissions=perms), pb.TokenInfo).token


def test_restart_keeps_a_change_then_shutdown_ends_with_0(housekept, pb):
    proc, port = housekept
    weak = (("authorization", "Bearer " + token_without_service_control(port, pb)),)
    for method in ("RestartService", "ShutdownService"):
        with pytest.raises(grpc.RpcError) as info:
            call(port, method, pb.Empty(), pb.Empty, metadata=weak)
        assert (info.value.code(), info.value.details()) == (grpc.StatusCode.PERMISSION_DENIED,
                                                             "service control permission required")
    assert ready(port, pb)

    # Queued for the property store's writer just before the restart: it must reach the disk.
    call(port, "SetDirCacheTimeSecs", pb.SetDirCacheTimeRequest(path="/kept", dir_cach_time_to_live_secs=77), pb.Empty)
    with pytest.raises(grpc.RpcError):
        call(port, "RestartService", pb.Empty(), pb.Empty)
    assert proc.read_until("restart with exitcode 127(Restart)", timeout=60), proc.lines
    assert wait_until(lambda: ready(port, pb), timeout=60), proc.lines
    got = call(port, "GetEffectiveDirCacheTimeSecs", pb.GetEffectiveDirCacheTimeRequest(path="/kept/below"),
               pb.CreateFileResult)
    assert got.file_handle == 77

    assert call(port, "ShutdownService", pb.Empty(), pb.Empty) is not None
    code, lines, err = proc.finish(timeout=60)
    assert code == 0, err
    assert "Child process exited normally with code 0" in lines, lines


def test_a_restart_after_a_shutdown_request_still_ends_the_service(housekept, pb):
    # The restart's end usually comes before the main loop's next look at the shutdown flag;
    # either way the service must end for good and no new child may start.
    proc, port = housekept
    with grpc.insecure_channel("127.0.0.1:%d" % port) as channel:
        def stub(method):
            return channel.unary_unary(PREFIX + method, request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=pb.Empty.FromString)
        assert stub("ShutdownService")(pb.Empty(), metadata=AUTH, timeout=30) is not None
        try:
            stub("RestartService")(pb.Empty(), metadata=AUTH, timeout=30)
        except grpc.RpcError:
            pass
    code, lines, err = proc.finish(timeout=60)
    assert code == 0, err
    assert "restart with exitcode 127(Restart)" not in lines, lines
    assert "Child process exited normally with code 0" in lines, lines


def children_of(pid):
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
            found += [int(p) for p in f.read().split()]
    return found


def running(pid):
    """True while pid runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def signal_pending(pid, sig):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("ShdPnd:"):
                return bool(int(line.split()[1], 16) & (1 << (sig - 1)))
    return False


def test_a_second_signal_ends_the_housekeeper_only_after_its_child(housekept):
    # The child is stopped, so it cannot end on its own: only the housekeeper can end it.
    proc, _ = housekept
    children = children_of(proc.pid)
    assert len(children) == 1, children
    child = children[0]
    os.kill(child, signal.SIGSTOP)
    try:
        proc.signal(signal.SIGTERM)
        # Two signals of one kind that are both pending count once.
        assert wait_until(lambda: not signal_pending(proc.pid, signal.SIGTERM))
        proc.signal(signal.SIGTERM)
        code = proc.popen.wait(timeout=60)
        left_running = running(child)
    finally:
        # A child left behind would hold the output pipe: it must not stall the test.
        if running(child):
            os.kill(child, signal.SIGKILL)
    assert code == -signal.SIGTERM
    assert not left_running


def test_a_killed_housekeeper_takes_its_child_with_it(housekept):
    proc, _ = housekept
    children = children_of(proc.pid)
    assert len(children) == 1, children
    child = children[0]
    proc.popen.kill()
    proc.popen.wait()
    try:
        # Told by the kernel, the child ends in order on its own.
        assert wait_until(lambda: not running(child), timeout=60)
    finally:
        if running(child):
            os.kill(child, signal.SIGKILL)
