"""PushMessage over the real binary with Python's grpcio: the stream needs a token with the
push-message permission, and a caller holding it gets an open stream that the service does not end."""
import grpc

from test_grpc import DEVICE_TOKEN, PREFIX, pb, service  # noqa: F401 (fixtures)
from test_grpc_tokens import unary


def open_push(channel, pb, token, timeout):  # noqa: F811
    call = channel.unary_stream(PREFIX + "PushMessage", request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=pb.PushMessageResult.FromString)
    metadata = (("authorization", "Bearer " + token),) if token is not None else None
    return call(pb.Empty(), timeout=timeout, metadata=metadata)


def end_of(stream):
    """The status the stream ended with, after reading what it sent."""
    try:
        items = list(stream)
    except grpc.RpcError as e:
        return e.code(), e.details()
    return grpc.StatusCode.OK, items


def test_push_stream_needs_its_permission(service, pb):  # noqa: F811
    http_port, _, _ = service
    with grpc.insecure_channel("127.0.0.1:%d" % http_port) as ch:
        made = unary(ch, pb, "CreateToken", pb.CreateTokenRequest(friendly_name="viewer"), "TokenInfo")
        cases = [
            (None, (grpc.StatusCode.UNAUTHENTICATED, "No valid auth token")),
            (made.token, (grpc.StatusCode.PERMISSION_DENIED, "push message permission required")),
        ]
        for token, refusal in cases:
            assert end_of(open_push(ch, pb, token, timeout=30)) == refusal

        unary(ch, pb, "ModifyToken", pb.ModifyTokenRequest(
            token=made.token, permissions=pb.TokenPermissions(allow_push_message=True)), "TokenInfo")
        for token in (made.token, DEVICE_TOKEN):
            # The stream stays open until the caller's deadline ends it.
            code, _ = end_of(open_push(ch, pb, token, timeout=1.5))
            assert code == grpc.StatusCode.DEADLINE_EXCEEDED
