"""API tokens over the real binary with Python's grpcio: the device token manages tokens, a new
token passes the authorisation layer but only the checks its permissions allow, and the token
files stay private."""
import stat

import grpc
import pytest
from google.protobuf import wrappers_pb2

from test_grpc import AUTH, DEVICE_TOKEN, PREFIX, pb, service  # noqa: F401 (fixtures)


def unary(channel, pb, method, request, reply, token=DEVICE_TOKEN):
    call = channel.unary_unary(PREFIX + method, request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=getattr(pb, reply).FromString)
    metadata = (("authorization", "Bearer " + token),) if token is not None else None
    return call(request, timeout=30, metadata=metadata)


def refused(channel, pb, method, request, reply, token):
    with pytest.raises(grpc.RpcError) as info:
        unary(channel, pb, method, request, reply, token)
    return info.value.code(), info.value.details()


def test_token_lifecycle(service, pb, qv_home):  # noqa: F811
    http_port, _, _ = service
    with grpc.insecure_channel("127.0.0.1:%d" % http_port) as ch:
        assert list(unary(ch, pb, "ListTokens", pb.Empty(), "ListTokensResult").tokens) == []
        made = unary(ch, pb, "CreateToken", pb.CreateTokenRequest(root_dir="Movies"), "TokenInfo")
        assert made.root_dir == "/Movies" and made.friendly_name == "User Token" and len(made.token) == 36
        mode = stat.S_IMODE((qv_home / "api_tokens.json").stat().st_mode)
        assert mode == 0o600

        # The new token has no permission: it passes the layer and fails the check.
        assert refused(ch, pb, "ListTokens", pb.Empty(), "ListTokensResult", made.token) == (
            grpc.StatusCode.PERMISSION_DENIED, "token management permission required")
        cases = [
            (None, "No valid auth token"),
            ("not-a-token", "Invalid auth token"),
        ]
        for token, text in cases:
            assert refused(ch, pb, "ListTokens", pb.Empty(), "ListTokensResult", token) == (
                grpc.StatusCode.UNAUTHENTICATED, text)

        # Given token management it may list the tokens inside its root, but sees no other
        # token's secret.
        unary(ch, pb, "ModifyToken", pb.ModifyTokenRequest(
            token=made.token, permissions=pb.TokenPermissions(allow_token_management=True)), "TokenInfo")
        other = unary(ch, pb, "CreateToken", pb.CreateTokenRequest(friendly_name="tv", root_dir="Movies/tv"),
                      "TokenInfo")
        outside = unary(ch, pb, "CreateToken", pb.CreateTokenRequest(friendly_name="all"), "TokenInfo")
        seen = {t.friendly_name: t.token for t in
                unary(ch, pb, "ListTokens", pb.Empty(), "ListTokensResult", made.token).tokens}
        assert seen == {"User Token": made.token, "tv": ""}
        assert other.token in (qv_home / "api_tokens.json").read_text()
        assert outside.token in (qv_home / "api_tokens.json").read_text()

        unary(ch, pb, "RemoveToken", wrappers_pb2.StringValue(value=made.token), "Empty")
        assert refused(ch, pb, "ListTokens", pb.Empty(), "ListTokensResult", made.token) == (
            grpc.StatusCode.UNAUTHENTICATED, "Invalid auth token")
