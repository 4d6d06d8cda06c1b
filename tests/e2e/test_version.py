"""The version report and the version shown by service mode."""
import fcntl
import re
import signal
import socket
import subprocess
from pathlib import Path

import pytest

BUILD = "26-07-23 20:43:29"
LIB = "cloudapi version 1.0.13 build 26-07-23 20:43:23"
FEATURES = 'features:["mount","openssl",]'


def report(qv_bin, env, *extra):
    done = subprocess.run([qv_bin, "--version", *extra], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    return done.returncode, done.stdout.decode("utf-8", "replace").splitlines()


def expected_machine_line():
    try:
        text = Path("/etc/machine-id").read_text("utf-8").strip()
    except (OSError, UnicodeDecodeError):
        text = ""
    return 'Machine ID: Some("%s")' % text if text else "Machine ID: None"


def ipv4_adapters():
    """Names of the interfaces other than loopback that hold an IPv4 address."""
    siocgifaddr, siocgifflags, iff_loopback = 0x8915, 0x8913, 0x8
    names = set()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            request = name.encode()[:15].ljust(40, b"\0")  # struct ifreq
            try:
                fcntl.ioctl(s.fileno(), siocgifaddr, request)
            except OSError:
                continue  # no IPv4 address
            flags = int.from_bytes(fcntl.ioctl(s.fileno(), siocgifflags, request)[16:18], "little")
            if not flags & iff_loopback:
                names.add(name)
    return names


def test_report_has_four_lines(qv_bin, qv_env):
    code, lines = report(qv_bin, qv_env)
    assert code == 0
    assert len(lines) == 4, lines
    assert lines[0] == "quorvalent version 1.0.13 build %s %s %s" % (BUILD, LIB, FEATURES)
    assert lines[1] == expected_machine_line()
    assert re.fullmatch(r'interfaces: \{((".*?": "[0-9a-f]{12}")(, ".*?": "[0-9a-f]{12}")*)?\}',
                        lines[2]), lines[2]
    assert '"lo"' not in lines[2]
    # IPv4 adapters only: an interface without an IPv4 address (such as ifb0) is left out.
    assert set(re.findall(r'"([^"]*)": "', lines[2])) == ipv4_adapters(), lines[2]
    assert re.fullmatch(r'ip address: (None|Some\("\d{1,3}(\.\d{1,3}){3}"\))', lines[3]), lines[3]


def test_further_arguments_are_ignored(qv_bin, qv_env):
    code, lines = report(qv_bin, qv_env, "extra", "args")
    assert code == 0
    assert len(lines) == 4
    assert lines[0].startswith("quorvalent version 1.0.13 build")


@pytest.mark.parametrize("forced, shown", [("2.0.0", "2.0.0"), ("", "")])
def test_forced_version_in_report(qv_bin, qv_env, forced, shown):
    env = dict(qv_env, FORCED_VERSION=forced)
    code, lines = report(qv_bin, env)
    assert code == 0
    # The library's own version stays.
    assert lines[0] == "quorvalent version %s build %s %s %s" % (shown, BUILD, LIB, FEATURES)


@pytest.mark.parametrize("forced", [None, "2.0.0", ""])
def test_other_first_argument_is_service_mode(start_qv, qv_env, forced):
    env = dict(qv_env)
    if forced is not None:
        env["FORCED_VERSION"] = forced
    shown = "1.0.13" if forced is None else forced
    # Differs from --version only in letter case.
    proc = start_qv(["--VERSION"], env=env)
    assert proc.read_line() == "welcome to quorvalent v%s with cloudapi v1.0.13 build %s" % (
        shown, BUILD)
    proc.signal(signal.SIGINT)
    code, lines, _ = proc.finish()
    assert code == 0
    assert "system shutdown!" in lines
