"""Loopback helpers shared by the benchmark scripts: free ports, waiting for a listener, and
stopping the peers a run started."""
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=60):
    """Whether something accepts connections on the port within the timeout."""
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_processes(procs):
    for p in procs:
        p.terminate()
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()


class GrpcService:
    """The release service in a fresh data folder under `tmp`, with a gRPC channel and the
    device token: `call(method, request, reply_class)` makes one unary call. Message classes come
    from Debian's protoc (`--python_out`), calls through the channel's generic `unary_unary`."""

    def __init__(self, qv_bin, tmp, settings=None, env=None):
        import json
        import sys
        from pathlib import Path

        import grpc

        self.home = Path(tmp) / "home"
        self.home.mkdir(mode=0o700)
        port = free_port()
        (self.home / "config.toml").write_text("[webconfig]\nhttp_port = %d\nhttps_port = %d\n" % (port, free_port()))
        (self.home / "quorvalentconf.json").write_text(json.dumps({"username": "b@example.com", "password": "bench pw"}))
        values = {"dir_cache_ttl_secs": 60, "max_preprocess_tasks": 2, "max_process_tasks": 2, "upload_delay_secs": 0}
        values.update(settings or {})
        (self.home / "systemsettings.json").write_text(json.dumps(values))
        import os
        self.log = Path(tmp) / "service.out"
        self.proc = subprocess.Popen([str(qv_bin), "Start-Service", "1"], env=dict(os.environ, QUORVALENT_HOME=str(self.home), **(env or {})),
                                     stdout=open(self.log, "wb"), stderr=subprocess.STDOUT)
        pb_dir = Path(tmp) / "pb"
        pb_dir.mkdir()
        proto = Path(__file__).resolve().parent.parent / "proto"
        subprocess.run(["protoc", "-I", str(proto), "--python_out", str(pb_dir), str(proto / "quorvalent.proto")], check=True)
        sys.path.insert(0, str(pb_dir))
        import quorvalent_pb2
        self.pb = quorvalent_pb2
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % port)
        # The first call makes the service write its device token.
        try:
            self._call("GetMountPoints", self.pb.Empty(), self.pb.GetMountPointsResult, "not-a-token")
        except grpc.RpcError:
            pass
        end = time.time() + 60
        while not (self.home / "device_token.txt").exists() and time.time() < end:
            time.sleep(0.1)
        assert (self.home / "device_token.txt").exists(), self.log.read_text(errors="replace")[-3000:]
        self.token = (self.home / "device_token.txt").read_text().strip()

    def _call(self, method, request, reply, token):
        rpc = self.channel.unary_unary("/quorvalent.QuorvalentFileSrv/" + method,
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=reply.FromString)
        return rpc(request, metadata=[("authorization", "Bearer " + token)], timeout=120, wait_for_ready=True)

    def call(self, method, request, reply):
        return self._call(method, request, reply, self.token)

    def stop(self, timeout=60):
        self.proc.terminate()
        self.proc.wait(timeout=timeout)

    def set_download_threads(self, name, threads, buffer_mib):
        """Sets the download threads and the read buffer of the account whose provider is `name`,
        as a user does in the account's settings; returns the values the service kept."""
        pb = self.pb
        apis = self.call("GetAllCloudApis", pb.Empty(), pb.GetAllCloudApisResult).cloud_apis
        api = [a for a in apis if a.name == name][0]
        which = dict(cloud_name=api.name, user_name=api.user_name)
        config = self.call("GetCloudAPIConfig", pb.GetCloudApiConfigRequest(**which), pb.CloudApiConfig)
        config.max_download_threads = threads
        config.max_buffer_pool_size_mb = buffer_mib
        self.call("SetCloudAPIConfig", pb.SetCloudApiConfigRequest(config=config, **which), pb.Empty)
        kept = self.call("GetCloudAPIConfig", pb.GetCloudApiConfigRequest(**which), pb.CloudApiConfig)
        return kept.max_download_threads, kept.max_buffer_pool_size_mb

    def mount_account(self, name, mnt):
        """Mounts the folder of the account whose provider is `name` at `mnt`."""
        apis = self.call("GetAllCloudApis", self.pb.Empty(), self.pb.GetAllCloudApisResult).cloud_apis
        folder = [a.path for a in apis if a.name == name][0]
        self.call("AddMountPoint", self.pb.MountOption(name=name.lower(), source_dir=folder, mount_point=str(mnt),
                                                        uid=0, gid=0), self.pb.AddMountPointResult)
