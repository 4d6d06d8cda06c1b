"""The service child started by hand in an empty data folder: first start, files, clean end."""
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

BIN = os.environ.get("QUORVALENT_BIN", "quorvalent")


def start_service(home: Path, extra_env=None):
    env = dict(os.environ)
    env["QUORVALENT_HOME"] = str(home)
    env.pop("FORCED_VERSION", None)
    env.update(extra_env or {})
    return subprocess.Popen([BIN, "Start-Service", str(os.getpid())], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def wait_for(pred, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return False


def stop(proc, sig=signal.SIGINT, timeout=30):
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


@pytest.fixture
def home(tmp_path):
    return tmp_path / "data"


def test_first_start_writes_defaults_and_ends_cleanly_on_sigint(home):
    proc = start_service(home)
    try:
        assert wait_for(lambda: (home / "systemsettings.json").exists()
                        and (home / "config.toml").exists()
                        and (home / "machineid.txt").exists())
    finally:
        code, out, err = stop(proc)
    assert code == 0, err
    lines = out.splitlines()
    assert lines[0] == "welcome to quorvalent v1.0.13 with cloudapi v1.0.13 build 26-07-23 20:43:29"
    assert lines[-1] == "system shutdown!"
    assert (home / "log").is_dir()
    assert os.stat(home).st_mode & 0o777 == 0o700

    config = (home / "config.toml").read_text()
    assert "[webconfig]" in config
    assert "19798" in config and "19799" in config
    assert "mount_points" not in config

    settings = json.loads((home / "systemsettings.json").read_text())
    assert settings["upload_delay_secs"] == 10
    assert settings["dir_cache_ttl_secs"] == 40
    assert settings["operator_priority_order"] == ["Mount", "Backup", "CopyTask", "RemoteUpload"]
    assert "save_hash_file" not in settings
    assert len(settings) == 38 - 11

    machine_id = (home / "machineid.txt").read_text()
    assert len(machine_id) == 36 and machine_id.count("-") == 4


def test_second_start_keeps_user_files(home):
    home.mkdir(parents=True)
    (home / "machineid.txt").write_text("my-id\n")
    user_config = ('[webconfig]\nhttp_port = 18080\n\n[[mount_points]]\nsource_path = "/"\n'
                   'mount_point = "/mnt/q"\nread_only = false\nuid = 1000\ngid = 1000\n'
                   'permission = "rw"\nlocal_mount = false\nauto_mount = false\n')
    (home / "config.toml").write_text(user_config)
    proc = start_service(home)
    try:
        assert wait_for(lambda: (home / "systemsettings.json").exists())
    finally:
        code, _, err = stop(proc)
    assert code == 0, err
    assert (home / "machineid.txt").read_text() == "my-id\n"
    assert (home / "config.toml").read_text() == user_config


def test_invalid_config_is_kept_and_the_service_still_runs(home):
    home.mkdir(parents=True)
    broken = '[webconfig]\nhttp_port = 70000\n'
    (home / "config.toml").write_text(broken)
    proc = start_service(home)
    try:
        assert wait_for(lambda: (home / "systemsettings.json").exists())
    finally:
        code, _, err = stop(proc)
    assert code == 0, err
    assert (home / "config.toml").read_text() == broken


def test_truncated_settings_file_is_never_replaced(home):
    home.mkdir(parents=True)
    truncated = '{\n  "dir_cache_ttl_secs": 40,\n  "max_pre'
    (home / "systemsettings.json").write_text(truncated)
    proc = start_service(home)
    try:
        # Start-up keeps retrying the settings; give it time for a few attempts.
        assert wait_for(lambda: (home / "config.toml").exists())
        time.sleep(1)
        assert proc.poll() is None
    finally:
        code, _, err = stop(proc)
    assert code == 0, err
    assert (home / "systemsettings.json").read_text() == truncated
