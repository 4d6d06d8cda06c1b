"""Transfer start-up of the real service: stored task rows that can no longer be served are
dropped, the temporary-file folder is cleaned once before the service reports itself ready
(files still in use and sub-folders stay), and an unreadable legacy task file is kept."""
import json
import os
import signal
import sqlite3
import subprocess

from conftest import built_program, wait_until


def service_env(home):
    env = dict(os.environ, QUORVALENT_HOME=str(home))
    env.pop("FORCED_VERSION", None)
    return env


def first_run(start_qv, home):
    """Creates the data folder's files, then lets the terminal show INFO lines."""
    settings = home / "systemsettings.json"
    proc = start_qv(["Start-Service", "1"], env=service_env(home))
    try:
        assert wait_until(lambda: settings.exists() and (home / "quorvalent_data.sqlite").exists())
    finally:
        proc.signal(signal.SIGINT)
        code, _, err = proc.finish()
    assert code == 0, err
    values = json.loads(settings.read_text())
    values["terminal_log_level"] = "Info"
    settings.write_text(json.dumps(values))


def run_until_ready(start_qv, home):
    """One run of the service: the output lines up to "system initialized!", then a clean stop."""
    proc = start_qv(["Start-Service", "1"], env=service_env(home))
    ready = False
    while True:
        line = proc.read_line(timeout=60)
        if line is None:
            break
        if line.endswith("system initialized!"):
            ready = True
            break
    before_ready = list(proc.lines)
    proc.signal(signal.SIGINT)
    code, lines, err = proc.finish()
    assert ready, lines
    assert code == 0, err
    return before_ready


def insert_rows(home, rows):
    with sqlite3.connect(home / "quorvalent_data.sqlite") as db:
        db.executemany(
            "INSERT INTO transfer_tasks (key, task_order, task_type, entry_source, dest_path, filename, size,"
            " upload_filename, upload_string, shadow_file_id, local_data_range, operator)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, ?, NULL)", rows)


def stored_keys(home):
    with sqlite3.connect(home / "quorvalent_data.sqlite") as db:
        return sorted(k for (k,) in db.execute("SELECT key FROM transfer_tasks"))


def lines_with(lines, text):
    return [line for line in lines if text in line]


def test_rows_that_cannot_be_served_are_dropped_and_junk_is_cleaned_before_ready(start_qv, qv_home):
    first_run(start_qv, qv_home)
    temp = qv_home / "temp"
    temp.mkdir(exist_ok=True)
    lost = temp / "lost.bin"
    lost.write_bytes(b"content of a task whose folder is gone")
    (temp / "junk-1").write_bytes(b"x")
    (temp / "junk-2").write_bytes(b"")
    (temp / "folder").mkdir()
    (temp / "folder" / "inner").write_bytes(b"kept")
    insert_rows(qv_home, [
        ("/gone/lost.bin", 0, "Upload", json.dumps({"SourcePath": str(lost)}), "/gone", "lost.bin", 38,
         "[[0,37]]"),
        ("/remote/r.bin", 1, "Upload", json.dumps({"RemoteGrpc": "upload-1"}), "/remote", "r.bin", 5, None),
    ])

    lines = run_until_ready(start_qv, qv_home)
    # Both rows are named and deleted; the lost task's file is junk now.
    assert len(lines_with(lines, "/gone/lost.bin load from source")) == 1, lines
    assert len(lines_with(lines, "/remote/r.bin load from source")) == 1, lines
    assert len(lines_with(lines, "will be deleted from db")) == 2, lines
    assert stored_keys(qv_home) == []
    # The clean ran before the service was ready, once, and left the sub-folder in place.
    cleans = lines_with(lines, "clean_junk_files: ")
    assert len(cleans) == 1, lines
    assert cleans[0].endswith("clean_junk_files: 3 junk files successfully deleted, 1 junk files delete failed")
    assert sorted(p.name for p in temp.iterdir()) == ["folder"]
    assert (temp / "folder" / "inner").read_bytes() == b"kept"

    # A later start finds nothing left to delete but the folder.
    lines = run_until_ready(start_qv, qv_home)
    cleans = lines_with(lines, "clean_junk_files: ")
    assert [c.split("clean_junk_files: ")[1] for c in cleans] == [
        "0 junk files successfully deleted, 1 junk files delete failed"], lines


def test_unreadable_legacy_task_file_is_kept(start_qv, qv_home):
    first_run(start_qv, qv_home)
    legacy = qv_home / "quorvalent.db"
    legacy.write_bytes(b"\xff\xff\xff\xff\xff\xff\xff\x7fnot a task file")

    lines = run_until_ready(start_qv, qv_home)
    assert lines_with(lines, "Migrating transfer tasks from legacy quorvalent.db to transfers.sqlite"), lines
    assert lines_with(lines, "Failed to read legacy quorvalent.db, skipping migration"), lines
    assert legacy.read_bytes().endswith(b"not a task file")
    assert not (qv_home / "quorvalent.db.migrated").exists()
    assert stored_keys(qv_home) == []


def test_a_stored_upload_into_an_account_folder_finishes_after_a_restart(start_qv, qv_home, tmp_path):
    driver = built_program("QV_CLOUD_ACCOUNTS_DRIVER", "cloud_accounts_driver")
    root = tmp_path / "account"
    root.mkdir()
    for args in (["login", "user@example.com", "e2e transfer password"], ["add", "%s=/Cloud" % root]):
        done = subprocess.run([driver, str(qv_home), *args], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (done.stdout, done.stderr)
    first_run(start_qv, qv_home)
    temp = qv_home / "temp"
    temp.mkdir(exist_ok=True)
    content = os.urandom(100_000)
    pending = temp / "pending.bin"
    pending.write_bytes(content)
    insert_rows(qv_home, [
        ("/Cloud/pending.bin", 0, "Upload", json.dumps({"SourcePath": str(pending)}), "/Cloud", "pending.bin",
         len(content), "[[0,%d]]" % (len(content) - 1)),
    ])

    proc = start_qv(["Start-Service", "1"], env=service_env(qv_home))
    try:
        assert wait_until(lambda: (root / "pending.bin").exists() and stored_keys(qv_home) == [], timeout=60), \
            proc.lines
    finally:
        proc.signal(signal.SIGINT)
        proc.finish()
    assert (root / "pending.bin").read_bytes() == content
