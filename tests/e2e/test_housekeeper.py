"""The supervisor end to end: the real binary started with a stand-in as its program path, so
the children it starts are the stand-in, which records its arguments and exits as scripted."""
import json
import os
import signal
import stat
from pathlib import Path

import pytest

from conftest import wait_until

STANDIN = r'''#!/usr/bin/python3
import json, os, signal, sys, time
if os.environ.get("QV_STANDIN_IGNORE_TERM"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
state = os.environ["QV_STANDIN_STATE"]
calls = os.path.join(state, "calls")
with open(calls, "a") as f:
    f.write(json.dumps({"args": sys.argv[1:], "pid": os.getpid()}) + "\n")
with open(calls) as f:
    n = len(f.readlines())
codes = open(os.path.join(state, "codes")).read().split()
step = codes[n - 1] if n <= len(codes) else "0"
if step == "sleep":
    time.sleep(120)
    sys.exit(0)
sys.exit(int(step))
'''


@pytest.fixture
def standin(tmp_path, qv_env):
    """(program path, environment, state folder) for a housekeeper run with scripted codes."""
    state = tmp_path / "state"
    state.mkdir()
    program = tmp_path / "standin.py"
    program.write_text(STANDIN)
    program.chmod(program.stat().st_mode | stat.S_IXUSR)
    env = dict(qv_env, QV_STANDIN_STATE=str(state))

    def script(*codes):
        (state / "codes").write_text(" ".join(str(c) for c in codes))
        return str(program), env

    script.state = state
    return script


def calls(state: Path):
    path = state / "calls"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def status(code):
    return "Child process exited with status: ExitStatus(ExitStatus(%d))" % code


def test_restart_by_exit_code(start_qv, standin):
    program, env = standin(127, 126, 3, 0)
    proc = start_qv([], argv0=program, env=env)
    code, lines, _ = proc.finish()
    assert code == 0
    assert lines == [
        "housekeeping " + program,
        status(127), "restart with exitcode 127(Restart)",
        status(126), "restart with exitcode 126(Fatal)",
        status(3), "restart with exitcode Some(3)",
        status(0), "Child process exited normally with code 0",
    ]
    made = calls(standin.state)
    assert [c["args"] for c in made] == [["Start-Service", str(proc.pid)]] * 4


@pytest.mark.parametrize("ignores_term, child_status", [
    (False, 128 + signal.SIGTERM),  # the child ends on the SIGTERM passed on
    (True, 1),  # a child that does not end within the grace time is ended by force
])
def test_sigterm_ends_child_and_housekeeper(start_qv, standin, ignores_term, child_status):
    program, env = standin("sleep", 0)
    if ignores_term:
        env = dict(env, QV_STANDIN_IGNORE_TERM="1")
    proc = start_qv([], argv0=program, env=env)
    assert proc.read_line() == "housekeeping " + program
    assert wait_until(lambda: len(calls(standin.state)) == 1)
    proc.signal(signal.SIGTERM)
    code, lines, _ = proc.finish()
    assert code == 0
    assert lines == ["housekeeping " + program, status(child_status),
                     "restart with exitcode Some(%d)" % child_status]
    made = calls(standin.state)
    assert len(made) == 1  # no child after the shutdown request
    with pytest.raises(ProcessLookupError):
        os.kill(made[0]["pid"], 0)


def test_second_signal_ends_at_once(start_qv, standin):
    program, env = standin("sleep", 0)
    proc = start_qv([], argv0=program, env=env)
    assert wait_until(lambda: len(calls(standin.state)) == 1)
    proc.signal(signal.SIGTERM)
    # Now in the 2-second pause after the child's end: default handling applies.
    assert proc.read_until("restart with exitcode Some(%d)" % (128 + signal.SIGTERM))
    proc.signal(signal.SIGTERM)
    code, _, _ = proc.finish()
    assert code == -signal.SIGTERM


def test_program_looked_up_in_path(start_qv, standin):
    program, env = standin(0)
    folder, name = os.path.split(program)
    env = dict(env, PATH=folder + os.pathsep + env.get("PATH", ""))
    proc = start_qv([], argv0=name, env=env)
    code, lines, _ = proc.finish()
    assert code == 0
    assert lines == ["housekeeping " + name, status(0), "Child process exited normally with code 0"]


def test_inherited_ignored_sigchld(start_qv, standin):
    # An ignored SIGCHLD survives exec; the housekeeper must still be able to wait.
    program, env = standin(127, 0)
    proc = start_qv([], argv0=program, env=env,
                    preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    code, lines, _ = proc.finish()
    assert code == 0
    assert lines == ["housekeeping " + program, status(127), "restart with exitcode 127(Restart)",
                     status(0), "Child process exited normally with code 0"]


def test_start_delay_from_settings(start_qv, standin, qv_home):
    (qv_home / "systemsettings.json").write_text(json.dumps({
        "dir_cache_ttl_secs": 40, "max_preprocess_tasks": 2, "max_process_tasks": 2,
        "housekeeper_start_delay_secs": 1}))
    program, env = standin(0)
    proc = start_qv([], argv0=program, env=env)
    code, lines, _ = proc.finish()
    assert code == 0
    assert lines == [
        "housekeeping " + program,
        "waiting 1 seconds before starting housekeeper...",
        "housekeeper delay completed, starting now",
        status(0), "Child process exited normally with code 0",
    ]


def test_unreadable_settings_mean_no_delay(start_qv, standin, qv_home):
    (qv_home / "systemsettings.json").write_text('{"housekeeper_start_delay_secs": 5')
    program, env = standin(0)
    proc = start_qv([], argv0=program, env=env)
    code, lines, _ = proc.finish()
    assert code == 0
    assert lines == ["housekeeping " + program, status(0),
                     "Child process exited normally with code 0"]
