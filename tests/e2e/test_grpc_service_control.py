"""Restart and shutdown through the API, under the real housekeeper: a restart ends the call
and the child with 127 and a new child answers, keeping a change made just before; a refused
call leaves the service running; a shutdown answers and the whole process ends with 0."""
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
