"""Backups over the real binary: a local-folder source and two local-folder accounts as
destinations, driven through the gRPC methods with Python's grpcio. The housekeeper's next
pass walks a new backup; both destinations end byte-identical to the source."""
import json
import os
import random
import shutil
import signal
import tempfile
from pathlib import Path

import grpc
import pytest
from google.protobuf import wrappers_pb2

from conftest import port_open, wait_until, web_ports, write_web_config
from test_grpc import DEVICE_TOKEN, pb  # noqa: F401  (the generated message classes)
from test_grpc_confinement import all_permissions
from test_grpc_files import Client
from test_grpc_walk import add, client  # noqa: F401  (the service with the device token)
from test_mount import driver  # noqa: F401  (the accounts fixture)


def tree(root):
    """Every folder (as "dir/") and file (with its bytes) below root."""
    out = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for d in dirs:
            out[os.path.normpath(os.path.join(rel, d)) + "/"] = b""
        for f in files:
            try:
                with open(os.path.join(folder, f), "rb") as fh:
                    out[os.path.normpath(os.path.join(rel, f))] = fh.read()
            except FileNotFoundError:
                pass  # an upload's temporary file, renamed meanwhile
    return out


def visible(t):
    return {k: v for k, v in t.items() if not k.endswith((".vrlntmp", ".vrlntmp.progress"))}


@pytest.fixture
def folders(client, tmp_path):  # noqa: F811
    roots = {name: tmp_path / name for name in ("Src", "D1", "D2")}
    for root in roots.values():
        root.mkdir()
    src = roots["Src"]
    (src / "empty" / "inner").mkdir(parents=True)
    (src / "sub" / "deep").mkdir(parents=True)
    (src / "a.txt").write_bytes(b"alpha")
    (src / "sub" / "b.bin").write_bytes(os.urandom(70000))
    (src / "sub" / "deep" / "c.txt").write_bytes(b"gamma")
    (src / "sub" / "half.vrlntmp").write_bytes(b"an upload under way")
    for root in roots.values():
        add(client, root)
    return roots


def backup_message(pb, source, dests, **fields):
    b = pb.Backup(source_path=source, is_enabled=True, **fields)
    for d in dests:
        b.destinations.add(destination_path=d, is_enabled=True)
    return b


def test_new_backup_is_walked_into_both_destinations(client, folders):  # noqa: F811
    pb = client.pb
    (folders["D2"] / "stale.txt").write_bytes(b"not in the source")
    client.unary("BackupAdd", backup_message(pb, "/Src", ["/D1", "/D2"], sync_delete_from_dest=True), pb.Empty)
    want = visible(tree(folders["Src"]))

    def done():
        return all(tree(folders[d]) == want for d in ("D1", "D2"))
    assert wait_until(done, timeout=60), (tree(folders["D1"]), tree(folders["D2"]))

    status = client.unary("BackupGetStatus", wrappers_pb2.StringValue(value="/Src"), pb.BackupStatusInfo)
    assert [d.destination_path for d in status.backup.destinations] == ["/D1", "/D2"]
    assert all(d.HasField("last_finish_time") for d in status.backup.destinations)

    # Climbing paths, and destinations that overlap their source (copies of copies without end,
    # or a source that sync delete removes), are refused.
    overlapping = pb.BackupModifyRequest(source_path="/Src")
    overlapping.destinations.add(destination_path="/Src/sub/copy", is_enabled=True)
    for method, request in (("BackupAdd", backup_message(pb, "/Src/../D1", ["/D2"])),
                            ("BackupAdd", backup_message(pb, "/D1/new", ["/D2", "/D1/new/copy"])),
                            ("BackupAdd", backup_message(pb, "/D1/new", ["/D1"])),
                            ("BackupAddDestination", overlapping)):
        with pytest.raises(grpc.RpcError) as info:
            client.unary(method, request, pb.Empty)
        assert info.value.code() == grpc.StatusCode.INVALID_ARGUMENT, (method, request)

    # The service has listed the source; a file then appears on disk, and its copies are
    # already in the destinations. Walked again with sync delete, they stay.
    client.sub_files("/Src")
    for root in ("Src", "D1", "D2"):
        (folders[root] / "late.txt").write_bytes(b"new since the listing")
    before = [d.last_finish_time.ToNanoseconds() for d in status.backup.destinations]
    client.unary("BackupRestartWalkingThrough", wrappers_pb2.StringValue(value="/Src"), pb.Empty)

    def walked_again():
        now = client.unary("BackupGetStatus", wrappers_pb2.StringValue(value="/Src"), pb.BackupStatusInfo)
        return all(d.HasField("last_finish_time") and d.last_finish_time.ToNanoseconds() > b
                   for d, b in zip(now.backup.destinations, before))
    assert wait_until(walked_again, timeout=60)
    for d in ("D1", "D2"):
        assert tree(folders[d]) == visible(tree(folders["Src"])), d


@pytest.fixture
def restartable(start_qv, qv_home, pb, driver):  # noqa: F811
    """start() runs the service on one data folder (both transfer limits at 1,000) and gives the
    process and a client; the caller ends it."""
    driver(qv_home, "login", "user@example.com", "e2e backup password")
    settings = qv_home / "systemsettings.json"
    first = start_qv(["Start-Service", "1"])
    assert wait_until(settings.exists)
    first.signal(signal.SIGINT)
    assert first.finish()[0] == 0
    values = json.loads(settings.read_text())
    values.update(max_preprocess_tasks=1000, max_process_tasks=1000)
    settings.write_text(json.dumps(values))
    (qv_home / "device_token.txt").write_text(DEVICE_TOKEN)
    channels = []

    def start():
        proc = start_qv(["Start-Service", "1"])
        port = web_ports(qv_home)[0]
        assert wait_until(lambda: port_open(port), timeout=60), proc.lines
        channel = grpc.insecure_channel("127.0.0.1:%d" % port)
        channels.append(channel)
        return proc, Client(channel, DEVICE_TOKEN, pb)

    yield start
    for channel in channels:
        channel.close()


def killed(proc):
    proc.signal(signal.SIGKILL)
    proc.finish()


def file_count(root):
    return sum(1 for k in visible(tree(root)) if not k.endswith("/"))


@pytest.mark.parametrize("seed", [38])
def test_kill_during_first_backup_and_backup_add(restartable, tmp_path, qv_home, seed):
    rng = random.Random(seed)
    roots = {name: tmp_path / name for name in ("Src", "Other", "D1", "D2")}
    for root in roots.values():
        root.mkdir()
    for i in range(1000):
        folder = roots["Src"] / ("f%02d" % (i % 20))
        folder.mkdir(exist_ok=True)
        (folder / ("n%04d.bin" % i)).write_bytes(rng.randbytes(rng.randrange(1, 4096)))
    (roots["Other"] / "o.txt").write_bytes(b"other")
    want = visible(tree(roots["Src"]))

    proc, client = restartable()
    pb = client.pb
    for root in roots.values():
        add(client, root)
    client.unary("BackupAdd", backup_message(pb, "/Src", ["/D1", "/D2"], file_replace_rule=2,
                                             sync_delete_from_dest=True), pb.Empty)
    # Killed once a seeded share of the copies has arrived, so the kill lands part-way.
    target = rng.randrange(50, 1500)
    assert wait_until(lambda: file_count(roots["D1"]) + file_count(roots["D2"]) >= target, timeout=240)
    # A second backup is being added at the moment of the kill.
    call = client.channel.unary_unary(
        "/quorvalent.QuorvalentFileSrv/BackupAdd", request_serializer=lambda m: m.SerializeToString(),
        response_deserializer=pb.Empty.FromString)
    pending = call.future(backup_message(pb, "/Other", ["/D1/other"]), metadata=client.metadata, timeout=30)
    killed(proc)
    pending.cancel()

    for name in ("backup_config.json", "backup_status.json"):
        json.loads((qv_home / name).read_text())
    proc, client = restartable()

    # The first backup's destinations hold only the source's files; D1's other folder is the
    # second backup's, when its add got through.
    d1_only = lambda: {k: v for k, v in tree(roots["D1"]).items() if not k.startswith("other")}  # noqa: E731
    assert wait_until(lambda: d1_only() == want and tree(roots["D2"]) == want, timeout=240), \
        [sorted(set(t) ^ set(want)) for t in (d1_only(), tree(roots["D2"]))]
    listed = client.unary("BackupGetAll", pb.Empty(), pb.BackupGetAllResult)
    sources = [b.backup.source_path for b in listed.backups]
    assert "/Src" in sources
    assert not any(".vrln_history" in k for k in tree(roots["D2"]))
    for name in ("backup_config.json", "backup_status.json"):
        json.loads((qv_home / name).read_text())
    proc.signal(signal.SIGINT)
    assert proc.finish()[0] == 0


def test_token_rooted_at_a_folder_keeps_its_backups_inside(client, tmp_path):  # noqa: F811
    pb = client.pb
    top = tmp_path / "A"
    (top / "src" / "sub").mkdir(parents=True)
    (top / "d").mkdir()
    (top / "src" / "sub" / "x.txt").write_bytes(b"inside")
    outside = tmp_path / "B"
    outside.mkdir()
    for root in (top, outside):
        add(client, root)
    made = client.unary("CreateToken", pb.CreateTokenRequest(root_dir="/A", permissions=all_permissions(pb),
                                                             friendly_name="rooted"), pb.TokenInfo)
    rooted = Client(client.channel, made.token, pb)

    for source, dest in (("/../B", "/d"), ("/src", "/../B"), ("/src/../../B", "/d"), ("..\\B", "/d")):
        with pytest.raises(grpc.RpcError) as info:
            rooted.unary("BackupAdd", backup_message(pb, source, [dest]), pb.Empty)
        assert info.value.code() == grpc.StatusCode.INVALID_ARGUMENT, (source, dest)
    client.unary("BackupAdd", backup_message(pb, "/B", ["/A/d/from-b"]), pb.Empty)
    rooted.unary("BackupAdd", backup_message(pb, "/src", ["/d"]), pb.Empty)
    assert wait_until(lambda: tree(top / "d").get("sub/x.txt") == b"inside", timeout=60), tree(top / "d")
    assert not (outside / "d").exists() and not (outside / "src").exists()

    mine = rooted.unary("BackupGetAll", pb.Empty(), pb.BackupGetAllResult)
    assert [(b.backup.source_path, [d.destination_path for d in b.backup.destinations]) for b in mine.backups] == \
        [("/src", ["/d"])]
    everything = client.unary("BackupGetAll", pb.Empty(), pb.BackupGetAllResult)
    assert sorted(b.backup.source_path for b in everything.backups) == ["/A/src", "/B"]
    with pytest.raises(grpc.RpcError) as info:
        rooted.unary("BackupRemove", wrappers_pb2.StringValue(value="/../B"), pb.Empty)
    assert info.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    with pytest.raises(grpc.RpcError) as info:
        rooted.unary("BackupRemove", wrappers_pb2.StringValue(value="/B"), pb.Empty)
    assert info.value.code() == grpc.StatusCode.NOT_FOUND


NOBODY = 65534


def chown_tree(root, uid):
    os.chown(root, uid, uid)
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            os.chown(os.path.join(folder, name), uid, uid)


class Unprivileged:
    """The test's folders under top, handed to the service's user by hand_over()."""

    def __init__(self, top, uid):
        self.top, self.uid = top, uid

    def hand_over(self):
        if self.uid is not None:
            chown_tree(self.top, self.uid)


@pytest.fixture
def unprivileged(start_qv, pb, driver):  # noqa: F811
    """A service for which file modes count: started by root it runs as nobody, on a data folder
    and test folders handed over to it; otherwise as the caller. Yields (client, folders)."""
    top = Path(tempfile.mkdtemp(prefix="qv-backup-"))
    top.chmod(0o755)
    home = top / "home"
    home.mkdir()
    write_web_config(home)
    driver(home, "login", "user@example.com", "e2e backup password")
    (home / "device_token.txt").write_text(DEVICE_TOKEN)
    env = dict(os.environ, QUORVALENT_HOME=str(home), HOME=str(home))
    env.pop("FORCED_VERSION", None)
    demote = None
    if os.geteuid() == 0:
        def demote():
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
    folders = Unprivileged(top, NOBODY if demote else None)
    folders.hand_over()
    proc = start_qv(["Start-Service", "1"], env=env, preexec_fn=demote)
    port = web_ports(home)[0]
    channel = grpc.insecure_channel("127.0.0.1:%d" % port)
    try:
        assert wait_until(lambda: port_open(port), timeout=60), proc.lines
        yield Client(channel, DEVICE_TOKEN, pb), folders
    finally:
        channel.close()
        proc.signal(signal.SIGINT)
        code, _, err = proc.finish()
        for folder, dirs, _ in os.walk(top):
            for d in dirs:
                os.chmod(os.path.join(folder, d), 0o755)
        shutil.rmtree(top, ignore_errors=True)
    assert code == 0, err[-4000:]


def test_sync_delete_keeps_what_it_cannot_prove_gone(unprivileged):
    """Rule Delete with sync delete: an unreadable source folder, a read-only destination and a
    cached source listing that missed a file never cost a copy the source still has, while a
    copy the source really lacks goes."""
    client, folders = unprivileged
    pb, top = client.pb, folders.top
    src, d1, d2 = top / "Src", top / "D1", top / "D2"
    layout = {
        src: {"a.txt": b"new alpha", "keep/x.txt": b"x", "locked/hidden.txt": b"hidden"},
        d1: {"a.txt": b"old", "stale.txt": b"gone from the source", "keep/x.txt": b"x",
             "locked/hidden.txt": b"hidden", "locked/extra.txt": b"unknown to the walk"},
        d2: {"a.txt": b"old", "stale.txt": b"gone from the source", "keep/x.txt": b"x",
             "locked/hidden.txt": b"hidden"},
    }
    for root, files in layout.items():
        write_tree(root, files, OLD)
    os.utime(src / "a.txt")  # newer than both old copies
    folders.hand_over()
    for root in (src, d1, d2):
        add(client, root)
    # The service's listing of keep/ is cached before late.txt appears there and in D1.
    assert set(client.sub_files("/Src/keep")) == {"x.txt"}
    for root in (src, d1):
        (root / "keep" / "late.txt").write_bytes(b"late")
    folders.hand_over()
    (src / "locked").chmod(0)
    for folder, dirs, _ in os.walk(d2):
        for d in dirs:
            os.chmod(os.path.join(folder, d), 0o555)
    d2.chmod(0o555)
    d2_before = tree(d2)
    src_before = tree(src)

    client.unary("BackupAdd", backup_message(pb, "/Src", ["/D1", "/D2"], file_replace_rule=1, file_delete_rule=0,
                                             sync_delete_from_dest=True), pb.Empty)

    def status():
        return client.unary("BackupGetStatus", wrappers_pb2.StringValue(value="/Src"), pb.BackupStatusInfo)
    # The walk could not list locked/: it ends Failed and stamps no destination as finished.
    assert wait_until(lambda: status().status == 2, timeout=60), status()
    ended = status()
    texts = [m.message for m in ended.messages]
    assert any(t.startswith('walk_through get_subfiles "/Src/locked" failed') for t in texts), texts
    assert any("D2/stale.txt" in t for t in texts), texts  # tried, refused by the folder's mode
    assert not any(d.HasField("last_finish_time") for d in ended.backup.destinations)

    want_d1 = {"a.txt": b"new alpha", "keep/": b"", "keep/x.txt": b"x", "keep/late.txt": b"late",
               "locked/": b"", "locked/hidden.txt": b"hidden", "locked/extra.txt": b"unknown to the walk"}

    def d1_done():
        return {k: v for k, v in visible(tree(d1)).items() if ".vrln_history" not in k} == want_d1
    assert wait_until(d1_done, timeout=60), tree(d1)
    assert tree(d2) == d2_before
    assert tree(src) == src_before


def versioned(t):
    """The tree with each kept version's time text replaced by "V"."""
    import re
    return {re.sub(r"(\.vrln_history/[^/]+/)\d{17}", r"\1V", k): v for k, v in t.items()}


OLD = 1_000_000_000  # a write time older than anything the test writes now

# name, Backup fields, source files, destination files before, source after, destination after.
# Files of the destination before are written with an old time; "dir/" entries are folders.
RULE_CASES = [
    ("replace-skip", dict(file_replace_rule=0),
     {"f.txt": b"new content"}, {"f.txt": b"old!"},
     None, {"f.txt": b"old!"}),
    ("replace-overwrite", dict(file_replace_rule=1),
     {"f.txt": b"new content"}, {"f.txt": b"old!"},
     None, {"f.txt": b"new content"}),
    ("replace-version", dict(file_replace_rule=2),
     {"f.txt": b"new content"}, {"f.txt": b"old!"},
     None, {"f.txt": b"new content", ".vrln_history/": b"", ".vrln_history/f.txt/": b"",
            ".vrln_history/f.txt/V.txt": b"old!"}),
    ("delete-delete", dict(sync_delete_from_dest=True, file_delete_rule=0),
     {"a.txt": b"a"}, {"stale.txt": b"s", "old/": b"", "old/o.txt": b"o"},
     None, {"a.txt": b"a"}),
    ("delete-keep", dict(sync_delete_from_dest=True, file_delete_rule=2),
     {"a.txt": b"a"}, {"stale.txt": b"s"},
     None, {"a.txt": b"a", "stale.txt": b"s"}),
    ("delete-version", dict(sync_delete_from_dest=True, file_delete_rule=3),
     {"a.txt": b"a"}, {"stale.txt": b"s"},
     None, {"a.txt": b"a", ".vrln_history/": b"", ".vrln_history/stale.txt/": b"",
            ".vrln_history/stale.txt/V.txt": b"s"}),
    ("delete-recycle", dict(sync_delete_from_dest=True, file_delete_rule=1),  # local folders have no bin
     {"a.txt": b"a"}, {"stale.txt": b"s"},
     None, {"a.txt": b"a"}),
    ("delete-off", dict(sync_delete_from_dest=False, file_delete_rule=0),
     {"a.txt": b"a"}, {"stale.txt": b"s"},
     None, {"a.txt": b"a", "stale.txt": b"s"}),
    ("complete-source", dict(file_completion_rule=1),
     {"x/": b"", "x/f.txt": b"f", "g.txt": b"g"}, {},
     {"x/": b""}, {"x/": b"", "x/f.txt": b"f", "g.txt": b"g"}),
    ("complete-folders", dict(file_completion_rule=2),
     {"x/": b"", "x/y/": b"", "x/y/f.txt": b"f", "x/skip.tmp": b"left out, so x stays"}, {},
     {"x/": b"", "x/skip.tmp": b"left out, so x stays"}, {"x/": b"", "x/y/": b"", "x/y/f.txt": b"f"}),
    ("names", dict(),
     {"keep.txt": b"k", "a.tmp": b"t", "~lock.txt": b"l", "cache/": b"", "cache/c.txt": b"c",
      "sub/": b"", "sub/cache": b"named like the folder, but a file", "sub/b.TMP": b"t"}, {},
     None, {"keep.txt": b"k", "sub/": b"", "sub/cache": b"named like the folder, but a file"}),
]


def name_rules(pb):
    """Leaves out files ending in .tmp (any case) or starting with "~", and folders named cache."""
    return [pb.FileBackupRule(extensions="tmp", is_enabled=True, is_black_list=True, apply_to_file=True),
            pb.FileBackupRule(file_name_regex="^~", is_enabled=True, is_black_list=True, apply_to_file=True),
            pb.FileBackupRule(file_name="cache", is_enabled=True, is_black_list=True, apply_to_folder=True,
                              apply_to_file=False)]


def write_tree(root, files, when=None):
    for rel, data in files.items():
        path = root / rel
        if rel.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        if when is not None:
            os.utime(path, (when, when))


def test_rules_and_reactions_on_disk(client, tmp_path):  # noqa: F811
    """One service, one backup per case; each case's folders are checked on disk."""
    pb = client.pb
    src, dst = tmp_path / "S", tmp_path / "D"
    for name, fields, source, dest, _, _ in RULE_CASES:
        (src / name).mkdir(parents=True)
        (dst / name).mkdir(parents=True)
        write_tree(src / name, source)
        write_tree(dst / name, dest, OLD)
    # Watched and photo: never walked (no scan after adding), so only the reactions can bring
    # the changes made once the backups exist.
    write_tree(src / "watch", {"old.txt": b"o", "r.txt": b"renamed"})
    write_tree(dst / "watch", {"old.txt": b"o", "r.txt": b"renamed"}, OLD)
    # A disabled destination takes part in no reaction: no copy, deletion or rename.
    unreached = {"watch-off": {"old.txt": b"o", "r.txt": b"renamed"}, "photo-off": {}}
    write_tree(dst / "watch-off", unreached["watch-off"], OLD)
    write_tree(src / "photo", {"new.jpg": b"a new photo", "kept.jpg": b"k"})
    write_tree(dst / "photo", {"gone.jpg": b"deleted photo", "kept.jpg": b"k"}, OLD)
    for root in (src, dst):
        add(client, root)

    for name, fields, _, _, _, _ in RULE_CASES:
        rules = name_rules(pb) if name in ("names", "complete-folders") else []
        client.unary("BackupAdd", backup_message(pb, "/S/" + name, ["/D/" + name], file_backup_rules=rules,
                                                 **fields), pb.Empty)
    for name in ("watch", "photo"):
        message = backup_message(pb, "/S/" + name, ["/D/" + name], file_system_watch_enabled=True,
                                 dont_start_scan_after_add=True)
        message.destinations.add(destination_path="/D/%s-off" % name, is_enabled=False)
        client.unary("BackupAdd", message, pb.Empty)

    (src / "watch" / "new.txt").write_bytes(b"created")
    (src / "watch" / "old.txt").unlink()
    (src / "watch" / "r.txt").rename(src / "watch" / "r2.txt")
    # A folder moved in whole: made outside first, so no file of it can slip past the walk.
    write_tree(tmp_path / "outside", {"dir/": b"", "dir/in.txt": b"in a new folder"})
    (tmp_path / "outside" / "dir").rename(src / "watch" / "dir")
    changes = [pb.PhotoLibraryChange(change_type=pb.Added, local_file_path="new.jpg"),
               pb.PhotoLibraryChange(change_type=pb.Deleted, local_file_path="/S/photo/gone.jpg"),
               pb.PhotoLibraryChange(change_type=7, local_file_path="kept.jpg")]
    client.unary("NotifyPhotoLibraryChanges",
                 pb.PhotoLibraryChangeList(changes=changes, backup_source_path="/S/photo"), pb.Empty)
    reacted = {
        "watch": {"new.txt": b"created", "r2.txt": b"renamed", "dir/": b"", "dir/in.txt": b"in a new folder"},
        "photo": {"new.jpg": b"a new photo", "kept.jpg": b"k"},
    }

    def settled():
        return all(versioned(visible(tree(dst / name))) == want_dest and
                   visible(tree(src / name)) == (source if want_src is None else want_src)
                   for name, _, source, _, want_src, want_dest in RULE_CASES) and \
            all(visible(tree(dst / name)) == want for name, want in reacted.items())
    assert wait_until(settled, timeout=90), \
        {name: (tree(src / name), tree(dst / name)) for name in [c[0] for c in RULE_CASES] + list(reacted)}
    assert {name: tree(dst / name) if (dst / name).exists() else {} for name in unreached} == unreached

    # A walked backup reports finished; the watcher's state follows file_system_watch_enabled.
    for name, want in (("replace-skip", (5, "Backup finished", 3, "Backup watcher is disabled")),
                       ("watch", (None, None, 1, ""))):
        got = client.unary("BackupGetStatus", wrappers_pb2.StringValue(value="/S/" + name), pb.BackupStatusInfo)
        seen = (got.status, got.status_message, got.watcher_status, got.watcher_status_message)
        assert all(w is None or w == g for w, g in zip(want, seen)), (name, seen)
