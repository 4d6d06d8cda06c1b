"""File names and symbolic links of a local-folder account through the real mount, with shell
tools: a name Linux allows is stored, listed and read back exactly as written (no Windows
mapping), a name the accounts cannot hold fails clearly, closes log no upload error, and links
that lead out of the account folder are never followed (mount, streaming, WebDAV)."""
import base64
import json
import os
import subprocess

import pytest

from conftest import log_text, port_open, wait_until, web_ports
from test_mount import driver, needs_fuse, service  # noqa: F401  (fixtures)
from test_streaming import curl

# Names Linux allows that the Windows mapping used to change or merge.
NAMES = [
    "q:1",
    "k?",
    "k\uff1f",            # the full-width question mark: a different name from "k?"
    "line\nbreak",
    "line break",
    "star*",
    'quote"d',
    "<angle>|pipe",
    "back\\slash",
    "dot.",
    "space ",
    "\u65e5\u672c:\u540d?",
]


def sh(script, *args, check=True):
    """Runs a bash script with the arguments as $1, $2, ...; (exit code, stdout, stderr)."""
    done = subprocess.run(["bash", "-c", script, "sh", *args], capture_output=True, timeout=60)
    if check:
        assert done.returncode == 0, (script, args, done.stderr)
    return done.returncode, done.stdout, done.stderr


def disk_names(folder):
    return sorted(os.listdir(folder))


def test_names_are_stored_and_read_back_as_written(service):
    m = service()
    m.start()
    mnt, root = m.mnt, m.root

    for i, name in enumerate(NAMES):
        sh('printf "%s" "$2" > "$1"', str(mnt / name), "content %d" % i)
    # Each name is one file of its own, on disk and on the mount, under exactly that name.
    assert disk_names(root) == sorted(NAMES)
    _, listed, _ = sh('ls -A --zero "$1"', str(mnt))
    assert sorted(listed.decode().split("\0")[:-1]) == sorted(NAMES)
    assert sorted(os.listdir(mnt)) == sorted(NAMES)
    for i, name in enumerate(NAMES):
        assert sh('cat "$1"', str(mnt / name))[1] == b"content %d" % i, name
        assert (root / name).read_bytes() == b"content %d" % i, name

    # Renames, folders and copies keep their names too.
    sh('mv "$1" "$2"', str(mnt / "q:1"), str(mnt / "r|2"))
    sh('mkdir "$1" && cp "$2" "$1/"', str(mnt / "dir:*?"), str(mnt / "k?"))
    assert (root / "r|2").read_bytes() == b"content 0"
    assert not (root / "q:1").exists()
    assert (root / "dir:*?" / "k?").read_bytes() == b"content 1"
    assert (root / "k\uff1f").read_bytes() == b"content 2"

    # Names made on disk show on the mount as they are.
    (root / "made:on?disk").write_bytes(b"disk")
    assert sh('cat "$1"', str(mnt / "made:on?disk"))[1] == b"disk"

    # The accounts hold UTF-8 names only: another name fails clearly and leaves nothing.
    before = disk_names(root)
    bad = os.fsencode(str(mnt)) + b"/bad\xffname"
    code, _, err = sh('touch "$1"', bad, check=False)
    assert code != 0
    assert b"Invalid or incomplete multibyte or wide character" in err, err
    code, _, err = sh('mkdir "$1"', bad, check=False)
    assert b"Invalid or incomplete multibyte or wide character" in err, err
    assert disk_names(root) == before

    # Every close above wrote in place: no upload was queued, and no upload error logged.
    assert m.stop() == 0
    log = log_text(m.home)
    assert "add_upload_task error" not in log, log[-3000:]
    assert "localentry is none" not in log


def auth(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def test_links_that_lead_out_of_the_account_are_never_followed(service, qv_home, tmp_path):
    outside = tmp_path / "outside"
    (outside / "secrets").mkdir(parents=True)
    (outside / "secret.txt").write_bytes(b"top secret")
    (outside / "secrets" / "key").write_bytes(b"private key")
    m = service()
    mnt, root = m.mnt, m.root
    (root / "inside").mkdir()
    (root / "inside" / "mine.txt").write_bytes(b"mine")
    links = {
        "abs_out_file": outside / "secret.txt",
        "abs_out_dir": outside / "secrets",
        "rel_out_file": os.path.relpath(outside / "secret.txt", root),
        "rel_in_file": "inside/mine.txt",
        "rel_in_dir": "inside",
        "abs_in_dir": root / "inside",
    }
    for name, target in links.items():
        os.symlink(target, root / name)
    (qv_home / "webdav_config.json").write_text(json.dumps({
        "enabled": True, "quorvalent_account_enabled": False,
        "dav_users": [{"username": "dav", "password": "dav pass", "read_only": False, "root_path": "/",
                       "is_guest": False, "is_enabled": True}]}))
    m.start()
    port = web_ports(qv_home)[0]
    assert wait_until(lambda: port_open(port), timeout=60)
    dav = auth("dav", "dav pass")

    # The mount: links that stay inside are what they lead to; the others are not there.
    assert sorted(os.listdir(mnt)) == ["abs_in_dir", "inside", "rel_in_dir", "rel_in_file"]
    assert sh('test -d "$1" && test -d "$2" && test -f "$3"', str(mnt / "abs_in_dir"), str(mnt / "rel_in_dir"),
              str(mnt / "rel_in_file"))[0] == 0
    assert sh('cat "$1"', str(mnt / "rel_in_dir" / "mine.txt"))[1] == b"mine"
    for name in ["abs_out_file", "abs_out_dir", "rel_out_file"]:
        code, _, err = sh('cat "$1"', str(mnt / name), check=False)
        assert code != 0 and b"No such file or directory" in err, (name, err)
    # Writing by the name of a link that leads out is refused, not written through it.
    code, _, err = sh('printf x > "$1"', str(mnt / "abs_out_file"), check=False)
    assert code != 0 and b"Permission denied" in err, err
    code, _, _ = sh('printf x > "$1"', str(mnt / "abs_out_dir" / "planted"), check=False)
    assert code != 0

    # Streaming: the device token appears once a token has been asked for.
    curl("http://127.0.0.1:%d/static/http/h/false/Cloud/x?token=none" % port)
    token_file = qv_home / "device_token.txt"
    assert wait_until(token_file.exists, timeout=30)
    token = token_file.read_text().strip()

    def stream(path):
        return curl("http://127.0.0.1:%d/static/http/127.0.0.1/false/Cloud/%s?token=%s" % (port, path, token))

    assert stream("rel_in_file")[0] == 200 and stream("rel_in_file")[2] == b"mine"
    for path in ["abs_out_file", "rel_out_file", "abs_out_dir/key"]:
        status, _, body = stream(path)
        assert status >= 400 and b"secret" not in body and b"private" not in body, (path, status, body)

    # WebDAV: neither read nor written through.
    def webdav(method, path, *extra):
        return curl("-X", method, "-H", "Authorization: " + dav, *extra,
                    "http://127.0.0.1:%d/dav/Cloud/%s" % (port, path))

    assert webdav("GET", "rel_in_file")[2] == b"mine"
    for path in ["abs_out_file", "rel_out_file", "abs_out_dir/key"]:
        status, _, body = webdav("GET", path)
        assert status >= 400 and b"secret" not in body and b"private" not in body, (path, status, body)
    assert webdav("PUT", "abs_out_dir/planted", "--data-binary", "x")[0] >= 400
    assert webdav("PUT", "abs_out_file", "--data-binary", "overwritten")[0] >= 400
    status, _, body = webdav("PROPFIND", "", "-H", "Depth: 1")
    assert status == 207 and b"abs_out" not in body and b"rel_out" not in body

    # Nothing outside changed, and the links are where they were.
    assert (outside / "secret.txt").read_bytes() == b"top secret"
    assert sorted(os.listdir(outside / "secrets")) == ["key"]
    assert (outside / "secrets" / "key").read_bytes() == b"private key"
    assert all(os.path.islink(root / name) for name in links)
    assert m.stop() == 0
