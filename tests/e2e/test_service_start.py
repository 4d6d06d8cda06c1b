"""The service child started by hand in an empty data folder: first start, files, clean end."""
import datetime
import json
import os
import shutil
import signal
import tempfile
import time
from pathlib import Path

import pytest

from conftest import become_subreaper, free_port, port_open, reap_orphans, wait_until, web_ports

WELCOME = "welcome to quorvalent v1.0.13 with cloudapi v1.0.13 build 26-07-23 20:43:29"


def start_service(start_qv):
    return start_qv(["Start-Service", str(os.getpid())])


def stop(proc):
    proc.signal(signal.SIGINT)
    return proc.finish()


def test_first_start_writes_defaults_and_ends_cleanly_on_sigint(start_qv, qv_home):
    home = qv_home / "data"
    env = dict(os.environ, QUORVALENT_HOME=str(home))
    env.pop("FORCED_VERSION", None)
    proc = start_qv(["Start-Service", "1"], env=env)
    try:
        assert wait_until(lambda: (home / "systemsettings.json").exists()
                          and (home / "config.toml").exists()
                          and (home / "machineid.txt").exists())
    finally:
        code, lines, err = stop(proc)
    assert code == 0, err
    assert lines[0] == WELCOME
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

    assert os.stat(home / "systemsettings.json").st_mode & 0o777 == 0o600
    assert os.stat(home / "fileproperties.sqlite").st_mode & 0o777 == 0o600


def test_second_start_keeps_user_files(start_qv, qv_home):
    (qv_home / "machineid.txt").write_text("my-id\n")
    user_config = ('[webconfig]\nhttp_port = %d\n\n[[mount_points]]\nsource_path = "/"\n'
                   'mount_point = "/mnt/q"\nread_only = false\nuid = 1000\ngid = 1000\n'
                   'permission = "rw"\nlocal_mount = false\nauto_mount = false\n' % free_port())
    (qv_home / "config.toml").write_text(user_config)
    proc = start_service(start_qv)
    try:
        assert wait_until(lambda: (qv_home / "systemsettings.json").exists())
    finally:
        code, _, err = stop(proc)
    assert code == 0, err
    assert (qv_home / "machineid.txt").read_text() == "my-id\n"
    assert (qv_home / "config.toml").read_text() == user_config


def test_invalid_config_is_kept_and_the_service_still_runs(start_qv, qv_home):
    broken = '[webconfig]\nhttp_port = 70000\n'
    (qv_home / "config.toml").write_text(broken)
    proc = start_service(start_qv)
    try:
        assert wait_until(lambda: (qv_home / "systemsettings.json").exists())
    finally:
        code, _, err = stop(proc)
    assert code == 0, err
    assert (qv_home / "config.toml").read_text() == broken


def test_truncated_settings_file_is_kept_and_the_error_is_logged(start_qv, qv_home):
    truncated = '{\n  "dir_cache_ttl_secs": 40,\n  "max_pre'
    (qv_home / "systemsettings.json").write_text(truncated)
    proc = start_service(start_qv)
    today = datetime.date.today().strftime("%Y-%m-%d")
    log = qv_home / "log" / (today + ".log")
    try:
        assert wait_until(lambda: log.exists() and "initialize system error" in log.read_text())
        assert proc.popen.poll() is None
    finally:
        code, _, err = stop(proc)
    assert code == 0, err
    assert (qv_home / "systemsettings.json").read_text() == truncated
    first = log.read_text().splitlines()[0]
    # "2025-03-05 14:07:09.123 ERROR cloudapi::main_funcs: initialize system error ..."
    stamp, rest = first[:23], first[24:]
    time.strptime(stamp[:19], "%Y-%m-%d %H:%M:%S")
    assert rest.startswith("ERROR cloudapi::main_funcs: initialize system error InvalidJsonString(")
    assert "\x1b" not in log.read_text()


def test_start_up_failure_prints_the_error_and_exits_1(start_qv):
    """A data folder where the default config.toml cannot be written stops the start-up."""
    home = Path(tempfile.mkdtemp(prefix="qv-ro-"))
    try:
        if os.geteuid() == 0:
            home.chmod(0o755)  # root owns it; the service runs as nobody and cannot write
            demote = lambda: (os.setgid(65534), os.setuid(65534))
        else:
            home.chmod(0o555)
            demote = None
        env = dict(os.environ, QUORVALENT_HOME=str(home))
        env.pop("FORCED_VERSION", None)
        proc = start_qv(["Start-Service", "1"], env=env, preexec_fn=demote)
        code, lines, err = proc.finish()
        left = sorted(p.name for p in home.iterdir())
    finally:
        home.chmod(0o755)
        shutil.rmtree(home, ignore_errors=True)
    assert code == 1
    assert lines == [WELCOME]
    assert err.splitlines()[-1].startswith("Error: Io(Os { code: 13, ")
    assert left == []


def run_with_command(start_qv, qv_home, command, enable):
    settings = {"dir_cache_ttl_secs": 40, "max_preprocess_tasks": 2, "max_process_tasks": 2,
                "run_after_start": command}
    (qv_home / "systemsettings.json").write_text(json.dumps(settings))
    env = dict(os.environ, QUORVALENT_HOME=str(qv_home))
    env.pop("FORCED_VERSION", None)
    if enable is not None:
        env["ENABLE_RUN_AFTER_START"] = enable
    proc = start_qv(["Start-Service", "1"], env=env)
    return proc


def test_run_after_start_splits_words_without_quoting(start_qv, qv_home, tmp_path):
    out = tmp_path / "args.txt"
    script = tmp_path / "record.sh"
    script.write_text('#!/bin/sh\nprintf "%s\\n" "$@" > "$0.out.tmp" && mv "$0.out.tmp" "$0.out"\n')
    script.chmod(0o755)
    proc = run_with_command(start_qv, qv_home, "  %s   %s/my file " % (script, tmp_path), "true")
    try:
        assert wait_until(lambda: (tmp_path / "record.sh.out").exists())
    finally:
        code, _, err = stop(proc)
    assert code == 0, err
    assert (tmp_path / "record.sh.out").read_text().splitlines() == [
        "%s/my" % tmp_path, "file"]
    assert not out.exists()


@pytest.mark.parametrize("enable, runs", [("true", True), ("True", False), ("1", False)])
def test_run_after_start_needs_exactly_true(start_qv, qv_home, tmp_path, enable, runs):
    marker = tmp_path / "ran"
    become_subreaper()
    proc = run_with_command(start_qv, qv_home, "touch %s" % marker, enable)
    try:
        assert wait_until(lambda: port_open(web_ports(qv_home)[0]))
    finally:
        code, _, err = stop(proc)
    assert code == 0, err
    # The command's turn comes before the clean end, and a command that outlived the service
    # has come to us: once every child has ended, its file is there or it never ran.
    reap_orphans()
    assert marker.exists() == runs


class Opens:
    """Counts the opens of one file of a folder through inotify, so a test can wait for the
    service's start-up attempts (each one reads the file once) instead of for time."""
    IN_OPEN = 0x20

    def __init__(self, folder, name):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0
        assert self.libc.inotify_add_watch(self.fd, str(folder).encode(), self.IN_OPEN) >= 0
        self.name = name.encode()
        self.count = 0

    def wait_for(self, n, alive, timeout=120.0):
        """True once the file was opened n times; False when alive() turns false or the
        deadline passes first."""
        import select
        import struct
        deadline = time.monotonic() + timeout
        while self.count < n:
            left = deadline - time.monotonic()
            if left <= 0 or not alive():
                return False
            if not select.select([self.fd], [], [], min(left, 0.5))[0]:
                continue
            data = os.read(self.fd, 65536)
            at = 0
            while at < len(data):
                _, _, _, size = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + size].rstrip(b"\0")
                at += 16 + size
                if name == self.name:
                    self.count += 1
        return True

    def close(self):
        os.close(self.fd)


def test_a_failed_start_up_goes_on_from_the_file_that_stopped_it(start_qv, qv_home):
    """No account login and a webdav_config.json that lacks "enabled": every attempt fails at
    that file. The attempts go on without running the steps before it again (they started the
    readers, the disk cache and the transfers, and an attempt that started them anew freed the
    disk cache under its scan on the third try), the error line names the file, and the start-up
    completes once the file is mended."""
    # Info lines in the log, so that the end of the start-up shows.
    (qv_home / "systemsettings.json").write_text(json.dumps({
        "dir_cache_ttl_secs": 40, "max_preprocess_tasks": 2, "max_process_tasks": 2,
        "file_log_level": "Info"}))
    config = qv_home / "webdav_config.json"
    config.write_text('{"quorvalent_account_enabled": false, "dav_users": []}')
    config.chmod(0o600)
    opens = Opens(qv_home, config.name)
    proc = start_service(start_qv)
    try:
        alive = lambda: proc.popen.poll() is None
        assert opens.wait_for(5, alive), "the service ended during its start-up attempts"
        log = "".join(p.read_text() for p in (qv_home / "log").glob("*.log"))
        assert ('initialize system error InvalidJsonString("missing field `enabled`") (reading %s)'
                % config) in log
        config.write_text('{"enabled": false, "quorvalent_account_enabled": false, "dav_users": []}')
        assert wait_until(lambda: "system initialized!" in "".join(
            p.read_text() for p in (qv_home / "log").glob("*.log")), timeout=60)
    finally:
        opens.close()
        code, _, err = stop(proc)
    assert code == 0, err
    assert "AddressSanitizer" not in err
