"""Saved cloud accounts across restarts of the real service: accounts saved through the
registry come back in the virtual root, removed ones stay removed, and account files that do
not read are left exactly as they were while the other accounts load."""
import json
import os
import signal
from pathlib import Path

import pytest

from conftest import wait_until

PASSWORD = "e2e account password"


@pytest.fixture
def driver(accounts_driver):
    def run(home, *args):
        out = accounts_driver(home, *args)
        assert out.splitlines()[-1] == "DONE", out
        return [l[len("folder "):] for l in out.splitlines() if l.startswith("folder ")]

    return run


@pytest.fixture
def roots(tmp_path):
    made = []
    for name in ("alpha", "beta"):
        p = tmp_path / "roots" / name
        p.mkdir(parents=True)
        made.append(str(p))
    return made


def service_env(home):
    env = dict(os.environ, QUORVALENT_HOME=str(home))
    env.pop("FORCED_VERSION", None)
    return env


def show_info_lines(start_qv, home):
    """A first run writes the settings file; the terminal then shows INFO lines."""
    settings = home / "systemsettings.json"
    proc = start_qv(["Start-Service", "1"], env=service_env(home))
    try:
        assert wait_until(settings.exists)
    finally:
        proc.signal(signal.SIGINT)
        code, _, err = proc.finish()
    assert code == 0, err
    values = json.loads(settings.read_text())
    values["terminal_log_level"] = "Info"
    settings.write_text(json.dumps(values))


def restart_service(start_qv, home):
    """One run of the service child: start, wait until it is initialised, stop."""
    settings = home / "systemsettings.json"
    if not settings.exists() or json.loads(settings.read_text()).get("terminal_log_level") != "Info":
        show_info_lines(start_qv, home)
    proc = start_qv(["Start-Service", "1"], env=service_env(home))
    initialised = False
    while True:
        line = proc.read_line(timeout=60)
        if line is None:
            break
        if line.endswith("system initialized!"):
            initialised = True
            break
        assert "initialize system error" not in line, line
    proc.signal(signal.SIGINT)
    code, lines, err = proc.finish()
    assert initialised, lines
    assert code == 0, err
    return lines


def log_text(home):
    return "".join(p.read_text(errors="replace") for p in sorted((home / "log").glob("*.log")))


def test_saved_accounts_are_listed_after_restarts_and_removed_ones_stay_removed(start_qv, qv_home, driver, roots):
    alpha, beta = roots
    driver(qv_home, "login", "user@example.com", PASSWORD)
    driver(qv_home, "add", alpha, beta + "=/Beta")
    local = qv_home / "cloudapidata_local.json"
    assert os.stat(local).st_mode & 0o777 == 0o600
    assert os.stat(qv_home / "quorvalentconf.json").st_mode & 0o777 == 0o600
    assert PASSWORD not in (qv_home / "quorvalentconf.json").read_text()
    assert "login_msgpack" not in local.read_text()

    restart_service(start_qv, qv_home)
    folders = ["/Beta", "/LocalFsAPI"]
    assert driver(qv_home, "list") == folders
    saved = json.loads(local.read_text())
    assert sorted(r["dir_name"] for r in saved) == folders

    driver(qv_home, "remove", "LocalFsAPI", alpha)
    restart_service(start_qv, qv_home)
    assert driver(qv_home, "list") == ["/Beta"]
    restart_service(start_qv, qv_home)
    assert driver(qv_home, "list") == ["/Beta"]
    assert alpha + '"' not in local.read_text()


def test_a_damaged_account_file_is_left_byte_identical_and_the_rest_loads(start_qv, qv_home, driver, roots):
    alpha, beta = roots
    driver(qv_home, "login", "user@example.com", PASSWORD)
    driver(qv_home, "add", alpha, beta + "=/Beta")
    driver(qv_home, "add-unbuilt", "u115")
    local = qv_home / "cloudapidata_local.json"
    cloud = qv_home / "cloudapidata.json"
    whole = local.read_bytes()
    records = json.loads(whole)
    first_dir, last_dir = records[0]["dir_name"], records[-1]["dir_name"]
    cut = whole[: whole.rindex(b"login_info_string")]  # inside the last account
    local.write_bytes(cut)
    cloud_before = cloud.read_bytes()

    restart_service(start_qv, qv_home)
    assert local.read_bytes() == cut
    assert cloud.read_bytes() == cloud_before
    log = log_text(qv_home)
    assert "cloud account file %s is damaged" % local in log
    # The 115open account's provider is not in this build: reported, and its record kept.
    assert "create_api_from_config failed for 115open (user: u115)" in log
    assert "is not available in this build" in log
    assert driver(qv_home, "list") == [first_dir]

    # One unreadable record inside a readable file: named in the log, kept, the others load.
    broken_key = ('"dir_name": "%s"' % last_dir).encode()
    assert broken_key in whole
    local.write_bytes(whole.replace(broken_key, broken_key.replace(b"dir_name", b"dir_nam")))
    restart_service(start_qv, qv_home)
    log = log_text(qv_home)
    assert "cloud account file %s record 2 (line" % local in log
    assert "missing field `dir_name`" in log
    assert '"dir_nam": "%s"' % last_dir in local.read_text()
    assert driver(qv_home, "list") == [first_dir]
    assert b'"name": "115open"' in cloud.read_bytes()
