"""The settings methods over the real binary with Python's grpcio: each change read back through
GetSystemSettings and from systemsettings.json; a refused folder changes neither."""
import json
import os
import socket

import grpc
import pytest

from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_files import Client, client  # noqa: F401  (client: the started service)
from test_mount import driver  # noqa: F401  (the accounts fixture the client needs)


@pytest.fixture
def qv_env(qv_home):
    """The service runs with a cap of 4 transfer tasks."""
    env = dict(os.environ, QUORVALENT_HOME=str(qv_home), QUORVALENT_MAX_TRANSFER_TASKS="4")
    env.pop("FORCED_VERSION", None)
    env.pop("QUORVALENT_MAX_PREPROCESS_TASKS", None)
    return env


def stored(home):
    return json.loads((home / "systemsettings.json").read_text())


def settings(client):
    return client.unary("GetSystemSettings", client.pb.Empty(), client.pb.SystemSettings)


def change(client, **fields):
    return client.unary("SetSystemSettings", client.pb.SystemSettings(**fields), client.pb.Empty)


def refused(call, *args, **kwargs):
    with pytest.raises(grpc.RpcError) as info:
        call(*args, **kwargs)
    return info.value.code(), info.value.details()


def test_settings_cases_read_back_from_the_service_and_the_file(client, qv_home, tmp_path):
    pb = client.pb
    cache = tmp_path / "new" / "cache"
    # (request fields, what GetSystemSettings then reports, what the file then holds)
    cases = [
        ({"max_process_tasks": 10}, {"max_process_tasks": 4}, {"max_process_tasks": 4}),
        ({"max_pre_process_tasks": 9}, {"max_pre_process_tasks": 9}, {"max_preprocess_tasks": 9}),
        ({"update_channel": pb.Alpha}, {"update_channel": pb.Release}, {"update_channel": "Release"}),
        ({"update_channel": pb.Beta}, {"update_channel": pb.Beta}, {"update_channel": "Beta"}),
        ({"file_log_level": 9}, {"file_log_level": pb.Error}, {"file_log_level": "Error"}),
        ({"update_proxy": pb.ProxyInfo(proxy_type=7, host="proxy.test", port=70000)},
         {"update_proxy": pb.ProxyInfo(proxy_type=3, host="proxy.test", port=4464)},
         {"update_proxy": {"proxy_type": "Socks5", "proxy_host": "proxy.test", "proxy_port": 4464,
                           "proxy_username": None, "proxy_password": None}}),
        ({"max_file_log_size_bytes": 1000, "max_backup_log_size_bytes": 2000}, {"max_file_log_size_bytes": 1000},
         {"max_file_log_size_bytes": 1000, "max_backup_log_size_bytes": 2000}),
        ({"max_file_log_files": 5}, {"max_file_log_files": 5, "max_file_log_size_bytes": None},
         {"max_file_log_files": 5, "max_file_log_size_bytes": None, "max_backup_log_size_bytes": None}),
        ({"backup_queue_high_water": 100}, {"backup_queue_high_water": None}, {"backup_queue_high_water": None}),
        ({"backup_queue_high_water": 100, "max_concurrent_backup_walkers": 0},
         {"backup_queue_high_water": 100, "max_concurrent_backup_walkers": 1},
         {"backup_queue_high_water": 100, "max_concurrent_backup_walkers": 1}),
        ({"upload_ignored_extensions": pb.StringList(values=[".TMP", ".Part"])},
         {"upload_ignored_extensions": pb.StringList(values=[".tmp", ".part"])},
         {"upload_ignored_extensions": [".tmp", ".part"]}),
        ({"temp_file_location": str(qv_home / "temp") + "/"}, {"temp_file_location": str(qv_home / "temp")},
         {"temp_file_location": None}),
        ({"file_buffer_disk_cache_location": str(cache)}, {"file_buffer_disk_cache_location": str(cache)},
         {"file_buffer_disk_cache_location": str(cache)}),
        ({"file_buffer_disk_cache_location": ""}, {"file_buffer_disk_cache_location": str(cache)},
         {"file_buffer_disk_cache_location": str(cache)}),
        ({}, {"max_process_tasks": 4}, {"max_process_tasks": 4}),
    ]
    for request, reported, in_file in cases:
        change(client, **request)
        got = settings(client)
        for field, want in reported.items():
            if want is None:
                assert not got.HasField(field), (request, field)
            else:
                assert getattr(got, field) == want, (request, field)
        saved = stored(qv_home)
        for key, want in in_file.items():
            assert saved.get(key) == want, (request, key, saved.get(key))
    # The disk-cache folder was made for this user alone.
    assert oct(cache.stat().st_mode & 0o777) == "0o700" and oct(cache.parent.stat().st_mode & 0o777) == "0o700"

    # An empty device name stores the host name, then the account login fails (the account
    # service is not in this build) with the settings already saved.
    code, text = refused(change, client, device_name="")
    assert code != grpc.StatusCode.OK and "not available in this build" in text, (code, text)
    assert settings(client).device_name == socket.gethostname()
    assert stored(qv_home)["device_name"] == socket.gethostname()


def test_a_refused_folder_changes_nothing(client, qv_home, tmp_path):
    pb = client.pb
    before, before_file = settings(client), stored(qv_home)
    foreign = tmp_path / "foreign"
    (foreign / "sub").mkdir(parents=True)
    (foreign / "sub" / "theirs").write_text("x")
    if os.geteuid() == 0:
        os.chown(foreign / "sub" / "theirs", 65534, 65534)
    plain = tmp_path / "plain-file"
    plain.write_text("x")
    cases = [
        ("temp_file_location", "/", "is the root folder"),
        ("temp_file_location", os.path.expanduser("~"), "is the home folder"),
        ("temp_file_location", str(qv_home), "is the data folder"),
        ("dir_cache_db_location", "relative/db", "is not an absolute path"),
        ("file_buffer_disk_cache_location", str(plain), "is not a folder"),
    ]
    if os.geteuid() == 0:
        cases.append(("file_buffer_disk_cache_location", str(foreign), "holds files of other users"))
    for field, value, why in cases:
        # The refused folder rides with other changes: none of them is stored.
        request = {field: value, "max_pre_process_tasks": 77, "upload_delay_secs": 1234}
        code, text = refused(change, client, **request)
        assert code == grpc.StatusCode.INVALID_ARGUMENT, (field, value, code, text)
        assert text == '%s "%s" %s' % (field, value, why)
        assert settings(client) == before, (field, value)
        assert stored(qv_home) == before_file, (field, value)

    # Without the right, nothing changes either.
    info = client.unary("CreateToken", pb.CreateTokenRequest(root_dir="/", friendly_name="settings e2e",
                                                             permissions=pb.TokenPermissions(
                                                                 allow_get_system_settings=True)), pb.TokenInfo)
    reader = Client(client.channel, info.token, pb)
    assert settings(reader) == before
    code, text = refused(change, reader, upload_delay_secs=99)
    assert (code, text) == (grpc.StatusCode.PERMISSION_DENIED, "modify system settings permission required")
    assert stored(qv_home) == before_file
