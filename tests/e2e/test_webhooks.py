"""Webhooks of the real service to receivers written here, on loopback: the mount at start and
the unmount at SIGTERM, file changes made through the mount batched into one request, the body
form and the device name percent-encoded in the address (with its shell metacharacters arriving
as plain text), and an HTTPS receiver whose certificate nobody vouches for getting nothing."""
import json
import os
import tomllib
import signal
import ssl
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import grpc
import pytest
from google.protobuf import wrappers_pb2

from conftest import (fuse_usable, log_text, missing_prerequisite, mount_entry, peer_program, served,
                      wait_until, write_web_config)
from test_grpc import DEVICE_TOKEN, PREFIX, pb  # noqa: F401  (pb: the generated message classes)
from test_grpc_web_config import call as grpc_call, refused as grpc_refused, service  # noqa: F401  (service: a fixture)

PASSWORD = "e2e webhook password"
BODY = """{
  "device_name": "{device_name}", "user_name": "{user_name}", "version": "{version}",
  "event_category": "{event_category}", "event_name": "{event_name}",
  "event_time": "{event_time}", "send_time": "{send_time}",
  "data": [%s]
}"""
FILE_ITEM = '{"action": "{action}", "is_dir": "{is_dir}", "source_file": "{source_file}", "destination_file": "{destination_file}"}'
MOUNT_ITEM = '{"action": "{action}", "mount_point": "{mount_point}", "status": "{status}", "reason": "{reason}"}'


class Receiver:
    """An HTTP(S) server on loopback that keeps every request it is sent."""

    def __init__(self, context=None):
        self.requests = []
        self.cond = threading.Condition()
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.record(self.rfile.read(length).decode("utf-8"))

            def do_GET(self):
                self.record(None)

            def record(self, body):
                with receiver.cond:
                    receiver.requests.append({"method": self.command, "path": self.path,
                                              "headers": dict(self.headers.items()), "body": body})
                    receiver.cond.notify_all()
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if context is not None:
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def next(self, path_start, timeout=30.0):
        """The first kept request whose path starts so (taken out), waiting for it."""
        with self.cond:
            def found():
                return next((r for r in self.requests if r["path"].startswith(path_start)), None)
            if not self.cond.wait_for(lambda: found() is not None, timeout):
                return None
            request = found()
            self.requests.remove(request)
            return request

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def hook_config(base_url):
    return """
[global_params]
base_url = "%s"
enabled = true
[global_params.default_headers]
content-type = "application/json"
user-agent = "quorvalent2/{version}"
[file_system_watcher]
enabled = true
url = "{base_url}/file_notify?device_name={device_name}&user_name={user_name}"
body = '''%s'''
[mount_point_watcher]
enabled = true
url = "{base_url}/mount_notify?device_name={device_name}&type={event_name}"
body = '''%s'''
""" % (base_url, BODY % FILE_ITEM, BODY % MOUNT_ITEM)


def untrusted_context(folder):
    openssl = peer_program("openssl")
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    return context


@pytest.fixture
def hooked(start_qv, qv_home, accounts_driver, tmp_path):
    if not fuse_usable():
        missing_prerequisite("needs root and /dev/fuse")
    root = tmp_path / "account"
    root.mkdir()
    mnt = tmp_path / "mnt"
    pwned = tmp_path / "pwned"
    device = "A&B $(touch %s) `touch %s`; touch %s | x" % (pwned, pwned, pwned)
    accounts_driver(qv_home, "login", "user@example.com", PASSWORD)
    accounts_driver(qv_home, "add", "%s=/Cloud" % root)
    (qv_home / "device_token.txt").write_text(DEVICE_TOKEN)
    http_port, _ = write_web_config(qv_home, extra=(
        "\n[[mount_points]]\nname = \"Cloud\"\nsource_path = \"/Cloud\"\n"
        "mount_point = \"%s\"\nread_only = false\nuid = 0\ngid = 0\npermission = \"\"\n"
        "local_mount = false\nauto_mount = true\n" % mnt))
    (qv_home / "systemsettings.json").write_text(json.dumps(
        {"dir_cache_ttl_secs": 40, "max_preprocess_tasks": 2, "max_process_tasks": 2, "device_name": device}))
    plain = Receiver()
    tls = Receiver(untrusted_context(tmp_path))
    hooks = qv_home / "webhooks"
    hooks.mkdir()
    # Deliveries go out one at a time in the registry's order: the HTTPS one first, so that
    # once the plain receiver has its request the HTTPS one has been tried already.
    (hooks / "a-untrusted.toml").write_text(hook_config("https://127.0.0.1:%d" % tls.port))
    (hooks / "b-plain.toml").write_text(hook_config("http://127.0.0.1:%d" % plain.port))
    env = dict(os.environ, QUORVALENT_HOME=str(qv_home), MAX_FILE_NOTIFIES_PER_WEBHOOK_REQUEST="3")
    env.pop("FORCED_VERSION", None)
    proc = start_qv(["Start-Service", "1"], env=env)
    assert wait_until(lambda: served(mnt), timeout=60), log_text(qv_home)[-4000:]
    yield {"proc": proc, "mnt": mnt, "plain": plain, "tls": tls, "device": device, "pwned": pwned, "home": qv_home,
           "http_port": http_port}
    if proc.popen.poll() is None:
        proc.popen.kill()
        proc.popen.communicate()
    if mount_entry(mnt) is not None:
        subprocess.run(["umount", "-l", str(mnt)], check=False)
    plain.close()
    tls.close()


def data_of(request):
    body = request["body"]
    # Compact JSON with the members in name order.
    value = json.loads(body)
    assert body == json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    return value


def collect_mount_notices(stream, out):
    """The mount notices of a push stream until it ends."""
    try:
        for message in stream:
            if message.HasField("mount_notice"):
                out.append(message.mount_notice)
    except grpc.RpcError:
        pass


def test_mount_file_changes_and_unmount_reach_the_receiver(hooked, pb):  # noqa: F811
    plain, tls, mnt, device = hooked["plain"], hooked["tls"], hooked["mnt"], hooked["device"]

    mounted = plain.next("/mount_notify")
    assert mounted is not None, log_text(hooked["home"])[-4000:]
    query = urlsplit(mounted["path"]).query
    assert "device_name=A%26B%20%24%28touch%20" in query
    assert parse_qs(query) == {"device_name": [device], "type": ["mount"]}
    assert mounted["headers"]["user-agent"] == "quorvalent2/{version}"
    body = data_of(mounted)
    assert body["event_category"] == "mount_point" and body["event_name"] == "mount"
    assert body["device_name"] == device and body["version"] == "1.0.13"
    assert body["data"] == [{"action": "mount", "mount_point": str(mnt), "status": "success", "reason": ""}]

    # Three changes fill a batch (MAX_FILE_NOTIFIES_PER_WEBHOOK_REQUEST=3): one request at once.
    for name in ("one", "two", "three"):
        (mnt / name).mkdir()
    changed = plain.next("/file_notify")
    assert changed is not None, log_text(hooked["home"])[-4000:]
    assert parse_qs(urlsplit(changed["path"]).query)["device_name"] == [device]
    body = data_of(changed)
    assert body["event_category"] == "file" and body["event_name"] == "notify"
    assert body["data"] == [{"action": "create", "is_dir": "true", "source_file": "/Cloud/" + name,
                             "destination_file": ""} for name in ("one", "two", "three")]

    # A push-message subscriber hears of the unmount too.
    with grpc.insecure_channel("127.0.0.1:%d" % hooked["http_port"]) as ch:
        push = ch.unary_stream(PREFIX + "PushMessage", request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=pb.PushMessageResult.FromString)(
            pb.Empty(), timeout=60, metadata=(("authorization", "Bearer " + DEVICE_TOKEN),))
        # The headers come once the service holds the subscriber: a notice sent now reaches it.
        push.initial_metadata()
        notices = []
        reader = threading.Thread(target=lambda: collect_mount_notices(push, notices))
        reader.start()
        hooked["proc"].signal(signal.SIGTERM)
        code, _, err = hooked["proc"].finish()
        assert code == 0, err[-4000:]
        reader.join(timeout=30)
    assert [(n.mount_point, n.success) for n in notices] == [(str(mnt), True)]
    unmounted = plain.next("/mount_notify", timeout=5)
    assert unmounted is not None, log_text(hooked["home"])[-4000:]
    assert parse_qs(urlsplit(unmounted["path"]).query)["type"] == ["unmount"]
    assert data_of(unmounted)["data"] == [{"action": "unmount", "mount_point": str(mnt), "status": "success", "reason": ""}]

    # The HTTPS receiver was tried before each of those and refused at the handshake.
    assert tls.requests == []
    log = log_text(hooked["home"])
    assert "Webhook https://127.0.0.1:%d/mount_notify sent failed: " % tls.port in log
    # Logged addresses carry neither the query nor what it holds.
    assert "A%26B" not in log
    assert not hooked["pwned"].exists()


def test_configuration_methods_keep_the_folder_and_the_registry_in_step(service, qv_home, pb):
    port, _ = service

    def call(method, request, reply=pb.Empty):
        return grpc_call(port, method, request, reply)

    def refused(method, request):
        return grpc_refused(port, method, request, pb.Empty)[0]

    def listed():
        result = call("GetWebhookConfigs", pb.Empty(), pb.GetWebhookConfigsResult)
        return {c.file_name: (c.content, c.enabled) for c in result.configs}

    folder = qv_home / "webhooks"
    template = call("GetWebhookConfigTemplate", pb.Empty(), wrappers_pb2.StringValue).value
    parsed = tomllib.loads(template)
    assert parsed["global_params"]["enabled"] is False
    assert parsed["file_system_watcher"]["url"] == "{base_url}/file_notify?device_name={device_name}&user_name={user_name}"
    assert json.loads(parsed["mount_point_watcher"]["body"])["data"][0]["mount_point"] == "{mount_point}"

    good = hook_config("http://127.0.0.1:9")
    call("AddWebhookConfig", pb.WebhookRequest(file_name="hook", content=good))
    assert (folder / "hook.toml").read_text() == good
    assert oct((folder / "hook.toml").stat().st_mode & 0o777) == "0o600"
    call("AddWebhookConfig", pb.WebhookRequest(file_name="hook.toml", content=good))
    assert listed() == {"hook": (good, True)}

    # Added text that does not parse is stored but not used; changed text that does not parse
    # is not stored, and the old configuration is no longer used.
    assert refused("AddWebhookConfig", pb.WebhookRequest(file_name="bad", content="[broken")) == grpc.StatusCode.INTERNAL
    assert refused("ChangeWebhookConfig", pb.WebhookRequest(file_name="hook", content="[[x")) == grpc.StatusCode.INTERNAL
    assert listed() == {"hook": (good, False), "bad": ("[broken", False)}
    call("ChangeWebhookConfig", pb.WebhookRequest(file_name="hook", content=good))
    assert listed()["hook"] == (good, True)

    # Names that would leave the folder are refused before anything is written or deleted.
    (qv_home / "victim.toml").write_text("kept")
    for name in ("../escape", "a/b", "..", ".", "../victim", "x\\y", "nul\0name"):
        assert refused("AddWebhookConfig", pb.WebhookRequest(file_name=name, content=good)) == grpc.StatusCode.INVALID_ARGUMENT
        assert refused("RemoveWebhookConfig", wrappers_pb2.StringValue(value=name)) == grpc.StatusCode.INVALID_ARGUMENT
    assert not (qv_home / "escape.toml").exists()
    assert (qv_home / "victim.toml").read_text() == "kept"

    assert refused("RemoveWebhookConfig", wrappers_pb2.StringValue(value="missing")) == grpc.StatusCode.INTERNAL
    call("RemoveWebhookConfig", wrappers_pb2.StringValue(value="hook"))
    call("RemoveWebhookConfig", wrappers_pb2.StringValue(value="bad.toml"))
    assert listed() == {}
    assert sorted(p.name for p in folder.iterdir()) == []
