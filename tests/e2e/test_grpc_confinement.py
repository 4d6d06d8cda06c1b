"""A limited token over the real binary with Python's grpcio: a rooted, a write-only and a
read-only token try what lies outside their rights and their root (the root itself, the host's
disks, other accounts and mounts, handles they did not open, among them a handle a local program
holds through the mount, the push stream), and each attempt is refused with its text while
nothing changes on disk."""
import os
import threading

import grpc
import pytest

from conftest import wait_until
from test_grpc import pb  # noqa: F401  (fixture)
from test_grpc_files import Client, client  # noqa: F401  (fixture)
from test_mount import driver, fuse_usable, served  # noqa: F401  (driver: the accounts fixture)

ROOT_REFUSAL = "the token's root folder cannot be renamed, moved or deleted"
HOST_REFUSAL = "a token with a root folder cannot use the host's disks"


def tree(root):
    """Every file and folder below root with its bytes (None for folders)."""
    out = {}
    for here, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(here, d), root)] = None
        for f in files:
            p = os.path.join(here, f)
            with open(p, "rb") as fp:
                out[os.path.relpath(p, root)] = fp.read()
    return out


def all_permissions(pb):
    names = [f.name for f in pb.TokenPermissions.DESCRIPTOR.fields]
    return pb.TokenPermissions(**{n: True for n in names})


def refusal(call):
    with pytest.raises(grpc.RpcError) as info:
        call()
    return info.value.code(), info.value.details()


@pytest.fixture
def share(client, tmp_path):  # noqa: F811
    """A local folder account /Share with team/ (the rooted token's root) and other/."""
    pb = client.pb
    root = tmp_path / "Share"
    (root / "team" / "inner").mkdir(parents=True)
    (root / "other").mkdir()
    (root / "team" / "a.txt").write_bytes(b"team bytes")
    (root / "other" / "b.txt").write_bytes(b"other bytes")
    added = client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(root)),
                         pb.AddMountPointResult)
    assert added.success, added.error_message

    def token(**kwargs):
        made = client.unary("CreateToken", pb.CreateTokenRequest(**kwargs), pb.TokenInfo)
        return Client(client.channel, made.token, pb)

    tokens = {
        "rooted": token(root_dir="/Share/team", permissions=all_permissions(pb), friendly_name="rooted"),
        "write-only": token(permissions=pb.TokenPermissions(allow_write=True), friendly_name="writer"),
        "read-only": token(permissions=pb.TokenPermissions(allow_read=True, allow_list=True), friendly_name="reader"),
    }
    return root, tokens


def test_rooted_token_keeps_to_its_root(client, share, tmp_path):  # noqa: F811
    pb = client.pb
    root, tokens = share
    rooted = tokens["rooted"]
    host = tmp_path / "host"
    host.mkdir()
    before, host_before = tree(root), tree(host)
    cases = []
    for spelling in ("", "/", "..", "../.."):
        cases += [
            ("RenameFile", pb.RenameFileRequest(the_file_path=spelling, new_name="taken"), pb.FileOperationResult),
            ("RenameFiles", pb.RenameFilesRequest(rename_files=[
                pb.RenameFileRequest(the_file_path=spelling, new_name="taken")]), pb.FileOperationResult),
            ("DeleteFile", pb.FileRequest(path=spelling), pb.FileOperationResult),
            ("DeleteFilePermanently", pb.FileRequest(path=spelling), pb.FileOperationResult),
            ("DeleteFiles", pb.MultiFileRequest(path=["/a.txt", spelling]), pb.FileOperationResult),
            ("DeleteFilesPermanently", pb.MultiFileRequest(path=["/a.txt", spelling]), pb.FileOperationResult),
            ("MoveFile", pb.MoveFileRequest(the_file_paths=[spelling], dest_path="/inner"), pb.FileOperationResult),
        ]
    for method, request, reply in cases:
        assert refusal(lambda: rooted.unary(method, request, reply)) == (
            grpc.StatusCode.PERMISSION_DENIED, ROOT_REFUSAL), (method, request)

    host_cases = [
        (lambda: rooted.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(host)),
                              pb.AddMountPointResult)),
        (lambda: rooted.stream("LocalGetSubFiles", pb.LocalGetSubFilesRequest(parent_folder="/root"), pb.StringList)),
        (lambda: rooted.unary("LocalCreateFolder", pb.LocalCreateFolderRequest(
            parent_folder=str(host), folder_name="made"), pb.LocalCreateFolderResult)),
    ]
    for call in host_cases:
        assert refusal(call) == (grpc.StatusCode.PERMISSION_DENIED, HOST_REFUSAL)
    assert tree(root) == before and tree(host) == host_before

    # Accounts and mount points outside the root are not listed, and no reply names a host path.
    apis = rooted.unary("GetAllCloudApis", pb.Empty(), pb.GetAllCloudApisResult)
    assert list(apis.cloud_apis) == []
    assert "/Share" in [a.path for a in client.unary("GetAllCloudApis", pb.Empty(), pb.GetAllCloudApisResult).cloud_apis]
    listed = rooted.sub_files("/")
    assert set(listed) == {"a.txt", "inner"}
    for f in listed.values():
        assert str(tmp_path).encode() not in f.SerializeToString(), f
    mnt_all = tmp_path / "mnt-all"
    assert client.unary("AddMountPoint", pb.MountOption(mount_point=str(mnt_all), source_dir="/Share", name="all"),
                        pb.AddMountPointResult).success
    assert list(rooted.unary("GetMountPoints", pb.Empty(), pb.GetMountPointsResult).mount_points) == []
    for method in ("Unmount", "RemoveMountPoint"):
        assert refusal(lambda: rooted.unary(method, pb.MountPointRequest(mount_point=str(mnt_all)),
                                            pb.AddMountPointResult))[0] == grpc.StatusCode.NOT_FOUND

    # A mount point a rooted token adds shows its root, whatever source it names.
    mnt = tmp_path / "mnt-team"
    assert rooted.unary("AddMountPoint", pb.MountOption(mount_point=str(mnt), source_dir="/", name="team"),
                        pb.AddMountPointResult).success
    sources = {p.mount_point: p.source_dir for p in
               client.unary("GetMountPoints", pb.Empty(), pb.GetMountPointsResult).mount_points}
    assert sources == {str(mnt_all): "/Share", str(mnt): "/Share/team"}
    seen = rooted.unary("GetMountPoints", pb.Empty(), pb.GetMountPointsResult).mount_points
    assert [(p.mount_point, p.source_dir) for p in seen] == [(str(mnt), "/")]
    if seen[0].is_mounted:
        assert wait_until(lambda: served(mnt))
        assert sorted(os.listdir(mnt)) == ["a.txt", "inner"]
    for m in (mnt, mnt_all):
        client.unary("Unmount", pb.MountPointRequest(mount_point=str(m)), pb.AddMountPointResult)
        assert wait_until(lambda: not served(m))
        client.unary("RemoveMountPoint", pb.MountPointRequest(mount_point=str(m)), pb.AddMountPointResult)
    assert tree(root) == before


def test_handles_serve_only_their_opener(client, share, tmp_path):  # noqa: F811
    pb = client.pb
    root, tokens = share
    if not fuse_usable():
        from conftest import missing_prerequisite
        missing_prerequisite("/dev/fuse is not usable")
    # Handle numbers show no sequence.
    numbers = []
    for name in ("n1.bin", "n2.bin", "n3.bin"):
        fh = client.unary("CreateFile", pb.CreateFileRequest(parent_path="/Share/other", file_name=name),
                          pb.CreateFileResult).file_handle
        numbers.append(fh)
        client.unary("CloseFile", pb.CloseFileRequest(file_handle=fh), pb.FileOperationResult)
    assert all(abs(b - a) > 1000 for a, b in zip(numbers, numbers[1:])), numbers
    assert wait_until(lambda: all((root / "other" / n).exists() for n in ("n1.bin", "n2.bin", "n3.bin")), timeout=60)

    mnt = tmp_path / "mnt"
    assert client.unary("AddMountPoint", pb.MountOption(mount_point=str(mnt), source_dir="/Share", name="share"),
                        pb.AddMountPointResult).success
    assert wait_until(lambda: served(mnt)), "the mount is not served"
    held = open(mnt / "team" / "held.txt", "wb")
    try:
        held.write(b"local ")
        held.flush()
        owned = tokens["rooted"].unary("CreateFile", pb.CreateFileRequest(parent_path="/", file_name="own.bin"),
                                       pb.CreateFileResult).file_handle
        # The files still open may reach the folder at any time; everything else must stay.
        def rest():
            return {k: v for k, v in tree(root).items() if k not in ("team/held.txt", "team/own.bin")}
        before = rest()
        unknown = "find_entry_by_fh %d not found in fh_table"
        # The mount's own handle numbers are not told to gRPC callers; the unit tests try them by
        # number. Here a token's handle is tried by the others.
        cases = [
            ("write-only", grpc.StatusCode.NOT_FOUND, unknown % owned),
            ("read-only", grpc.StatusCode.PERMISSION_DENIED, "write permission required"),
            ("device", grpc.StatusCode.NOT_FOUND, unknown % owned),
        ]
        fh = owned
        for who, code, text in cases:
            caller = client if who == "device" else tokens[who]
            write = pb.WriteFileRequest(file_handle=fh, start_pos=0, length=8, buffer=b"intruder", close_file=True)
            assert refusal(lambda: caller.unary("WriteToFile", write, pb.WriteFileResult)) == (code, text), who
            assert refusal(lambda: caller.client_stream("WriteToFileStream", [write], pb.WriteFileResult)) == (
                code, text), who
        # The attack of the old numbering: a sweep over small numbers closes nothing.
        writer = tokens["write-only"]
        for fh in range(1, 301):
            writer.unary("CloseFile", pb.CloseFileRequest(file_handle=fh), pb.FileOperationResult)
            assert refusal(lambda: writer.unary("WriteToFile", pb.WriteFileRequest(
                file_handle=fh, length=1, buffer=b"x"), pb.WriteFileResult))[0] == grpc.StatusCode.NOT_FOUND
        assert writer.unary("CloseFile", pb.CloseFileRequest(file_handle=owned), pb.FileOperationResult).success
        assert rest() == before

        held.write(b"program")
    finally:
        held.close()
    assert wait_until(lambda: (root / "team" / "held.txt").exists() and
                      (root / "team" / "held.txt").read_bytes() == b"local program", timeout=60)
    # The owner's handle is still its own.
    rooted = tokens["rooted"]
    assert rooted.unary("WriteToFile", pb.WriteFileRequest(file_handle=owned, length=4, buffer=b"mine", close_file=True),
                        pb.WriteFileResult).bytes_written == 4
    assert wait_until(lambda: (root / "team" / "own.bin").exists() and
                      (root / "team" / "own.bin").read_bytes() == b"mine", timeout=60)
    client.unary("Unmount", pb.MountPointRequest(mount_point=str(mnt)), pb.AddMountPointResult)
    assert wait_until(lambda: not served(mnt))


def test_push_stream_of_a_rooted_token(client, share, tmp_path):  # noqa: F811
    pb = client.pb
    root, tokens = share
    from test_grpc import PREFIX

    def open_push(c):
        call = c.channel.unary_stream(PREFIX + "PushMessage", request_serializer=lambda m: m.SerializeToString(),
                                      response_deserializer=pb.PushMessageResult.FromString)
        return call(pb.Empty(), metadata=c.metadata, timeout=60)

    got = {"rooted": [], "device": []}

    def read(name, stream):
        try:
            for item in stream:
                got[name].append(item)
        except grpc.RpcError:
            pass

    streams = {"rooted": open_push(tokens["rooted"]), "device": open_push(client)}
    readers = [threading.Thread(target=read, args=(n, s), daemon=True) for n, s in streams.items()]
    for t in readers:
        t.start()

    # A mount notice and log lines reach the device stream, never the rooted one.
    mnt = tmp_path / "mnt-push"
    assert client.unary("AddMountPoint", pb.MountOption(mount_point=str(mnt), source_dir="/Share", name="push"),
                        pb.AddMountPointResult).success
    assert wait_until(lambda: any(m.message_type == 5 for m in got["device"]), timeout=60), got["device"]
    assert wait_until(lambda: got["rooted"], timeout=60), "the rooted stream sent nothing"
    for item in got["rooted"]:
        assert item.message_type not in (5, 7), item
        text = item.SerializeToString()
        assert b"/Share" not in text and str(tmp_path).encode() not in text, item
    for s in streams.values():
        s.cancel()
    client.unary("Unmount", pb.MountPointRequest(mount_point=str(mnt)), pb.AddMountPointResult)
    assert wait_until(lambda: not served(mnt))
    for t in readers:
        t.join(timeout=10)
