"""Memory diagnostics of the real binary: with QUORVALENT_MEM_DIAG=5 and file logging at Info
the log file gets the start line and then the report line."""
import json
import os
import re
import signal

from conftest import log_text, wait_until


def test_report_line_reaches_the_log_file(start_qv, qv_home):
    # A first run writes the settings file; the second logs to the file at Info.
    settings = qv_home / "systemsettings.json"
    first = start_qv(["Start-Service", "1"])
    assert wait_until(settings.exists)
    first.signal(signal.SIGINT)
    assert first.finish()[0] == 0
    values = json.loads(settings.read_text())
    values["file_log_level"] = "Info"
    settings.write_text(json.dumps(values))
    env = dict(os.environ, QUORVALENT_HOME=str(qv_home), QUORVALENT_MEM_DIAG="5")
    env.pop("FORCED_VERSION", None)
    proc = start_qv(["Start-Service", "1"], env=env)
    report = re.compile(r"rss=\d+MB peak_rss=\d+MB mi_commit=\d+MB mi_peak=\d+MB \| dir_cache dirs=\d+ entries=\d+ "
                        r"dirs_with_active_refs=\d+ \| inode_tables\(mount,count,MB\)=\[\] \| disk_cache_index "
                        r"entries=\d+ segments=\d+ ~\d+MB \| open_fhs=\d+ readers=\d+ reader_bufs=\d+MB sqlite=\d+MB")
    assert wait_until(lambda: report.search(log_text(qv_home)), timeout=30), log_text(qv_home)[-3000:]
    text = log_text(qv_home)
    assert "memory diagnostics enabled, logging every 5s (detailed: true)" in text
    assert wait_until(lambda: "db_files: dir_cache=" in log_text(qv_home), timeout=10)
    # The process holds some memory: the figures are measured, not left at 0.
    assert int(re.search(r"rss=(\d+)MB", log_text(qv_home)).group(1)) > 0
    proc.signal(signal.SIGINT)
    assert proc.finish()[0] == 0
