"""The README's first steps, run as written: the fenced sh blocks of its "First steps" section,
in order, in one bash, from the checkout, with only the variables of its first block given
this test's values (data folder, executable, port, folders). Then what the steps claim is
checked on disk: the sealed login record, the hashed WebDAV user, the file written through the
mount, the streamed and WebDAV-read content, and no mount left after the stop."""
import json
import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import free_port, fuse_usable, log_text, missing_prerequisite, mount_entry, peer_program

REPO = Path(__file__).resolve().parents[2]


def first_steps_blocks():
    text = (REPO / "README.md").read_text()
    section = re.search(r"^## First steps\n(.*?)(?=^## )", text, re.S | re.M)
    assert section, "README.md has no section \"First steps\""
    blocks = re.findall(r"^```sh\n(.*?)^```$", section.group(1), re.S | re.M)
    assert len(blocks) >= 8, blocks
    return blocks


def test_readme_first_steps_run_as_written(qv_bin, tmp_path):
    if not fuse_usable():
        missing_prerequisite("needs root and /dev/fuse")
    for program in ("curl", "rclone", "protoc", "fusermount3"):
        peer_program(program)
    home = tmp_path / "data"
    home.mkdir()
    port = free_port()
    # Free ports for this run; everything else is the service's default configuration.
    (home / "config.toml").write_text("[webconfig]\nhttp_port = %d\nhttps_port = %d\n" % (port, free_port()))
    folder = tmp_path / "Documents"
    folder.mkdir()
    (folder / "already here.txt").write_text("kept")
    mnt, davmnt = tmp_path / "mnt", tmp_path / "davmnt"
    env = dict(os.environ, QUORVALENT_HOME=str(home), QV=qv_bin, PORT=str(port), FOLDER=str(folder),
               MNT=str(mnt), DAVMNT=str(davmnt), HOME=str(tmp_path),
               # Debian's python3 (with grpcio), as on a fresh machine.
               PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
    env.pop("FORCED_VERSION", None)
    script = "\n".join(first_steps_blocks())
    out_file, err_file = tmp_path / "stdout", tmp_path / "stderr"
    with open(out_file, "wb") as out, open(err_file, "wb") as err:
        # A session of its own: what the steps leave running (a service after a failed step)
        # is ended with it.
        proc = subprocess.Popen(["bash", "-euo", "pipefail", "-c", script], cwd=REPO, env=env,
                                stdout=out, stderr=err, start_new_session=True)
        try:
            code = proc.wait(timeout=600)
        except subprocess.TimeoutExpired:
            code = None
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL if code is None else signal.SIGTERM)
            except ProcessLookupError:
                pass
            proc.wait()
            for m in (davmnt, mnt):
                if mount_entry(m) is not None:
                    subprocess.run(["umount", "-l", str(m)], check=False)
    output = out_file.read_text(errors="replace")
    assert code == 0, (code, output[-4000:], err_file.read_text(errors="replace")[-4000:],
                       log_text(home)[-4000:])

    # The login record: read with its plain password, rewritten sealed.
    record = json.loads((home / "quorvalentconf.json").read_text())
    assert "password" not in record and record["password_encrypted"], record
    assert "a long passphrase of your own" not in (home / "quorvalentconf.json").read_text()
    # The WebDAV user's password is kept hashed in a private file.
    dav = (home / "webdav_config.json")
    assert "another passphrase" not in dav.read_text()
    assert json.loads(dav.read_text())["dav_users"][0]["username"] == "dav"
    assert oct(dav.stat().st_mode & 0o777) == "0o600"
    # The token-less call was refused; the mount was listed mounted, with the folder's file.
    assert "without a token: Invalid auth token" in output
    assert "%s /Documents mounted" % mnt in output
    assert "already here.txt" in output
    # Written through the mount, read from the folder, streamed, and read over WebDAV.
    assert (folder / "hello.txt").read_text() == "hello from the mount\n"
    assert output.count("hello from the mount\n") == 3, output
    # Stopped: nothing is left mounted, and the mount point is kept for the next start.
    assert mount_entry(mnt) is None and mount_entry(davmnt) is None
    assert 'mount_point = "%s"' % mnt in (home / "config.toml").read_text()
    assert (home / "device_token.txt").exists()
