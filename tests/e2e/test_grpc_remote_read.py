"""RemoteReadData over the real binary with Python's grpcio: an upload that was never started
here, or that another caller started, does not exist for the caller."""
import grpc
import pytest

from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_files import client  # noqa: F401  (client: the started service)
from test_grpc_misc import api_client
from test_mount import driver  # noqa: F401  (the accounts fixture the client needs)


def test_remote_read_data_of_an_unknown_upload_is_not_found(client):
    pb = client.pb
    other, _ = api_client(client, allow_list=True)
    request = pb.RemoteReadDataUpload(upload_id="no-such-upload", offset=0, length=4, data=b"abcd",
                                      is_last_chunk=True)
    for caller in (client, other):
        with pytest.raises(grpc.RpcError) as info:
            caller.unary("RemoteReadData", request, pb.RemoteReadDataReply)
        assert info.value.code() == grpc.StatusCode.NOT_FOUND
        assert info.value.details() == "Upload session not found"
