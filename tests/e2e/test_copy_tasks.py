"""Copy tasks between two local-folder accounts over the real binary and python3-grpcio: trees
copied and moved and compared with diff -r, the conflict policies, pause, resume, cancel,
restart and removal, and a move killed with SIGKILL at seeded moments that resumes after each
restart and deletes its source only once the destination is complete."""
import json
import os
import random
import shutil
import signal
import subprocess
import threading
from pathlib import Path

import grpc
import pytest

from conftest import port_open, wait_until, write_web_config
from test_cloud_accounts import show_info_lines
from test_grpc import pb  # noqa: F401  (the generated message classes)
from test_grpc_files import Client
from test_mount import driver  # noqa: F401  (the accounts fixture)

PASSWORD = "e2e copy tasks password"
COMPLETED = 3
PAUSED, INQUEUE = 4, 7  # an upload's status


class Service:
    """The service on one data folder, started again after a stop or a kill."""

    def __init__(self, start_qv, home, pb, delay_secs="0"):
        self.start_qv, self.home, self.pb = start_qv, home, pb
        self.env = dict(os.environ, QUORVALENT_HOME=str(home), QUORVALENT_COPY_TASK_DELAY_SEC=delay_secs)
        self.env.pop("FORCED_VERSION", None)
        self.proc = self.channel = None

    def start(self):
        http_port, _ = write_web_config(self.home)
        self.proc = self.start_qv(["Start-Service", "1"], env=self.env)
        while True:
            line = self.proc.read_line(timeout=60)
            assert line is not None, self.proc.lines
            if line.endswith("system initialized!"):
                break
        # The service logs every file it deletes: its output is read on, or a full pipe would
        # stall it.
        self.output = b""
        self.drain = threading.Thread(target=self._drain, args=(self.proc.popen.stdout,), daemon=True)
        self.drain.start()
        assert wait_until(lambda: port_open(http_port)), self.proc.lines
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % http_port)
        stranger = Client(self.channel, "no-such-token", self.pb)
        with pytest.raises(grpc.RpcError):
            stranger.unary("GetMountPoints", self.pb.Empty(), self.pb.GetMountPointsResult)
        assert wait_until(lambda: (self.home / "device_token.txt").exists())
        token = (self.home / "device_token.txt").read_text().strip()
        return Client(self.channel, token, self.pb)

    def _drain(self, out):
        while True:
            chunk = out.read1(65536)
            if not chunk:
                return
            self.output += chunk

    def logged(self, text):
        return text.encode() in self.output

    def alive(self):
        return self.proc.popen.poll() is None

    def stop(self):
        self.channel.close()
        self.proc.signal(signal.SIGINT)
        code = self.proc.popen.wait(timeout=60)
        self.drain.join()
        assert code == 0, self.proc.popen.stderr.read().decode("utf-8", "replace")[-5000:]

    def kill(self):
        self.channel.close()
        self.proc.popen.kill()
        self.proc.popen.wait()
        self.drain.join()

    def failure(self):
        return self.proc.popen.stderr.read().decode("utf-8", "replace")[:20000]


def settings_with(home, **values):
    path = home / "systemsettings.json"
    data = json.loads(path.read_text())
    data.update(values)
    path.write_text(json.dumps(data))


@pytest.fixture
def accounts(start_qv, qv_home, driver, pb, tmp_path):  # noqa: F811
    """A started service with the local folders Src and Dst added as accounts."""
    driver(qv_home, "login", "user@example.com", PASSWORD)
    show_info_lines(start_qv, qv_home)
    # Both slot limits wide: a pass of the dispatcher starts many small files at once.
    settings_with(qv_home, max_preprocess_tasks=256, max_process_tasks=256)
    service = Service(start_qv, qv_home, pb)
    client = service.start()
    roots = {}
    for name in ("Src", "Dst"):
        root = tmp_path / name
        root.mkdir()
        added = client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(root)),
                             pb.AddMountPointResult)
        assert added.success, added.error_message
        roots[name] = root
    service.client = client
    yield service, roots
    if service.alive():
        service.stop()
    elif service.proc.popen.returncode != -signal.SIGKILL:
        pytest.fail("the service ended with %s: %s" % (service.proc.popen.returncode, service.failure()))


def tasks(client):
    return client.unary("GetCopyTasks", client.pb.Empty(), client.pb.GetCopyTasksResult).copy_tasks


def task_of(client, source, dest):
    for t in tasks(client):
        if t.source_path == source and t.dest_path == dest:
            return t
    return None


def wait_completed(client, source, dest, timeout=60):
    def done():
        t = task_of(client, source, dest)
        return t is not None and t.status == COMPLETED
    assert wait_until(done, timeout=timeout), (task_of(client, source, dest), upload_states(client)[:20])
    return task_of(client, source, dest)


def make_tree(root: Path, files=None):
    (root / "nested" / "deeper" / "deepest").mkdir(parents=True)
    (root / "empty" / "inner-empty").mkdir(parents=True)
    (root / "Grüße").mkdir()
    for rel, data in (files or {
        "top.txt": b"top",
        "nested/a.bin": os.urandom(70000),
        "nested/deeper/b.txt": b"b" * 10,
        "nested/deeper/deepest/c": b"",
        "Grüße/ñandú €.txt": "日本語".encode(),
        "Grüße/日本.bin": os.urandom(1000),
    }).items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(data)


def diff_clean(a: Path, b: Path):
    done = subprocess.run(["diff", "-r", str(a), str(b)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def copy_request(pb, source, dest, policy=None, recursive=False):
    r = pb.CopyFileRequest(the_file_paths=[source], dest_path=dest, handle_conflict_recursively=recursive)
    if policy is not None:
        r.conflict_policy = policy
    return r


def move_request(pb, source, dest, policy=None, recursive=False):
    r = pb.MoveFileRequest(the_file_paths=[source], dest_path=dest, move_across_clouds=True,
                           handle_conflict_recursively=recursive)
    if policy is not None:
        r.conflict_policy = policy
    return r


def test_copy_and_move_a_tree_between_accounts(accounts, tmp_path):
    service, roots = accounts
    client, pb = service.client, service.pb
    make_tree(roots["Src"] / "tree")
    reference = tmp_path / "reference"
    shutil.copytree(roots["Src"] / "tree", reference)

    assert client.unary("CopyFile", copy_request(pb, "/Src/tree", "/Dst"), pb.FileOperationResult).success
    done = wait_completed(client, "/Src/tree", "/Dst")
    assert done.uploaded_files == 6 and done.failed_files == 0 and not done.logs
    diff_clean(roots["Src"] / "tree", roots["Dst"] / "tree")

    (roots["Dst"] / "moved").mkdir()
    assert client.unary("MoveFile", move_request(pb, "/Src/tree", "/Dst/moved"), pb.FileOperationResult).success
    wait_completed(client, "/Src/tree", "/Dst/moved")
    diff_clean(reference, roots["Dst"] / "moved" / "tree")
    assert not (roots["Src"] / "tree").exists()


OVERWRITE, RENAME, SKIP = 0, 1, 2
POLICY_NAMES = {None: "none", OVERWRITE: "Overwrite", RENAME: "Rename", SKIP: "Skip"}

# (policy, kind) -> (the call succeeds, a task runs, the destination folder c afterwards, the
# source files that stay after a move). kind: a single file whose name is taken ("file"), a
# folder merged into an existing one, the policy applying to its files ("folder"), a folder whose
# own name is taken ("top").
EXPECTED = {
    (None, "file"): (False, False, {"f.txt": "old f", "B/a.txt": "old a"}, {"f.txt", "B/a.txt", "B/b.txt"}),
    (OVERWRITE, "file"): (True, True, {"f.txt": "new f!", "B/a.txt": "old a"}, {"B/a.txt", "B/b.txt"}),
    (RENAME, "file"): (True, True, {"f.txt": "old f", "f(1).txt": "new f!", "B/a.txt": "old a"},
                       {"B/a.txt", "B/b.txt"}),
    (SKIP, "file"): (True, True, {"f.txt": "old f", "B/a.txt": "old a"}, {"f.txt", "B/a.txt", "B/b.txt"}),
    (None, "folder"): (False, False, {"f.txt": "old f", "B/a.txt": "old a"}, {"f.txt", "B/a.txt", "B/b.txt"}),
    (OVERWRITE, "folder"): (True, True, {"f.txt": "old f", "B/a.txt": "new a!", "B/b.txt": "new b"}, {"f.txt"}),
    (RENAME, "folder"): (True, True, {"f.txt": "old f", "B/a.txt": "old a", "B/a(1).txt": "new a!",
                                      "B/b.txt": "new b"}, {"f.txt"}),
    (SKIP, "folder"): (True, True, {"f.txt": "old f", "B/a.txt": "old a", "B/b.txt": "new b"}, {"f.txt", "B/a.txt"}),
    (None, "top"): (True, False, {"f.txt": "old f", "B/a.txt": "old a"}, {"f.txt", "B/a.txt", "B/b.txt"}),
    (OVERWRITE, "top"): (True, True, {"f.txt": "old f", "B/a.txt": "new a!", "B/b.txt": "new b"}, {"f.txt"}),
    (RENAME, "top"): (True, True, {"f.txt": "old f", "B/a.txt": "old a", "B(1)/a.txt": "new a!",
                                   "B(1)/b.txt": "new b"}, {"f.txt"}),
    (SKIP, "top"): (True, False, {"f.txt": "old f", "B/a.txt": "old a"}, {"f.txt", "B/a.txt", "B/b.txt"}),
}


def files_under(root: Path):
    return {str(p.relative_to(root)): p.read_text() for p in root.rglob("*") if p.is_file()}


def test_conflict_policies_for_files_folders_and_top_folders_by_copy_and_move(accounts):
    service, roots = accounts
    client, pb = service.client, service.pb
    cases = [(policy, kind, mode) for (policy, kind) in EXPECTED for mode in ("Copy", "Move")]
    started = []
    for n, (policy, kind, mode) in enumerate(cases):
        src, dst = roots["Src"] / ("c%d" % n), roots["Dst"] / ("c%d" % n)
        (src / "B").mkdir(parents=True)
        (dst / "B").mkdir(parents=True)
        (src / "f.txt").write_text("new f!")
        (src / "B" / "a.txt").write_text("new a!")
        (src / "B" / "b.txt").write_text("new b")
        (dst / "f.txt").write_text("old f")
        (dst / "B" / "a.txt").write_text("old a")
        source = "/Src/c%d/%s" % (n, "f.txt" if kind == "file" else "B")
        dest = "/Dst/c%d" % n
        build = copy_request if mode == "Copy" else move_request
        request = build(pb, source, dest, policy, recursive=(kind == "folder"))
        method = "CopyFile" if mode == "Copy" else "MoveFile"
        ok, runs, _, _ = EXPECTED[(policy, kind)]
        label = (POLICY_NAMES[policy], kind, mode)
        if ok:
            assert client.unary(method, request, pb.FileOperationResult).success, label
        else:
            with pytest.raises(grpc.RpcError) as info:
                client.unary(method, request, pb.FileOperationResult)
            assert info.value.code() == grpc.StatusCode.ALREADY_EXISTS, label
        started.append((n, policy, kind, mode, source, dest, runs))

    for n, policy, kind, mode, source, dest, runs in started:
        label = (POLICY_NAMES[policy], kind, mode)
        if runs:
            wait_completed(client, source, dest)
        else:
            assert task_of(client, source, dest) is None, label
        _, _, want_dst, want_kept = EXPECTED[(policy, kind)]
        assert files_under(roots["Dst"] / ("c%d" % n)) == want_dst, label
        kept = set(files_under(roots["Src"] / ("c%d" % n)))
        if mode == "Copy":
            assert kept == {"f.txt", "B/a.txt", "B/b.txt"}, label
        else:
            assert kept == want_kept, label


def upload_states(client):
    listed = client.unary("GetUploadFileList", client.pb.GetUploadFileListRequest(get_all=True),
                          client.pb.GetUploadFileListResult)
    return [f.status for f in listed.upload_files]


def test_pause_resume_cancel_restart_and_removal(start_qv, qv_home, driver, pb, tmp_path):  # noqa: F811
    driver(qv_home, "login", "user@example.com", PASSWORD)
    show_info_lines(start_qv, qv_home)
    # Uploads wait three seconds before they may start: time to pause them.
    service = Service(start_qv, qv_home, pb, delay_secs="3")
    client = service.start()
    roots = {}
    for name in ("Src", "Dst"):
        roots[name] = tmp_path / name
        roots[name].mkdir()
        assert client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(roots[name])),
                            pb.AddMountPointResult).success
    for folder in ("p", "c"):
        (roots["Src"] / folder).mkdir()
        for i in range(5):
            (roots["Src"] / folder / ("%d.txt" % i)).write_text(folder * (i + 1))

    # Paused while its uploads wait: every one of them turns paused, and stays so.
    assert client.unary("CopyFile", copy_request(pb, "/Src/p", "/Dst"), pb.FileOperationResult).success
    assert wait_until(lambda: len(upload_states(client)) == 5)
    client.unary("PauseCopyTask", pb.PauseCopyTaskRequest(source_path="/Src/p", dest_path="/Dst", pause=True),
                 pb.Empty)
    assert task_of(client, "/Src/p", "/Dst").paused
    assert upload_states(client) == [PAUSED] * 5
    again = client.unary("PauseCopyTasks", pb.PauseCopyTasksRequest(task_keys=["/Src/p:/Dst", "/x:/y"], pause=True),
                         pb.RemoveAllCopyTasksResult)
    assert again.affected_count == 0
    resumed = client.unary("ResumeCopyTasks", pb.CopyTaskBatchRequest(task_keys=["/Src/p:/Dst", "/x:/y"]),
                           pb.RemoveAllCopyTasksResult)
    assert resumed.affected_count == 1
    assert PAUSED not in upload_states(client)
    wait_completed(client, "/Src/p", "/Dst")
    diff_clean(roots["Src"] / "p", roots["Dst"] / "p")

    # Cancelled: the supervisor removes the task and its uploads go.
    assert client.unary("CopyFile", copy_request(pb, "/Src/c", "/Dst"), pb.FileOperationResult).success
    assert wait_until(lambda: len(upload_states(client)) == 5)
    client.unary("CancelCopyTask", pb.CopyTaskRequest(source_path="/Src/c", dest_path="/Dst"), pb.Empty)
    assert wait_until(lambda: task_of(client, "/Src/c", "/Dst") is None and not upload_states(client))
    assert not (roots["Dst"] / "c").exists() or not any((roots["Dst"] / "c").iterdir())
    with pytest.raises(grpc.RpcError) as info:
        client.unary("CancelCopyTask", pb.CopyTaskRequest(source_path="/Src/c", dest_path="/Dst"), pb.Empty)
    assert info.value.code() == grpc.StatusCode.NOT_FOUND and info.value.details() == "Task not found"

    # Restarted after completion: everything is queued again.
    shutil.rmtree(roots["Dst"] / "p")
    client.unary("RestartCopyTask", pb.CopyTaskRequest(source_path="/Src/p", dest_path="/Dst"), pb.Empty)
    assert task_of(client, "/Src/p", "/Dst").status != COMPLETED
    wait_completed(client, "/Src/p", "/Dst")
    diff_clean(roots["Src"] / "p", roots["Dst"] / "p")

    # Removal takes the task and its file.
    files = list((qv_home / "copy_tasks").glob("*.json"))
    assert any(f.name != "task_manager_config.json" for f in files)
    removed = client.unary("RemoveCopyTasks", pb.CopyTaskBatchRequest(task_keys=["/Src/p:/Dst"]),
                           pb.RemoveAllCopyTasksResult)
    assert removed.affected_count == 1
    assert task_of(client, "/Src/p", "/Dst") is None
    assert [f.name for f in (qv_home / "copy_tasks").glob("*.json")] == ["task_manager_config.json"]
    service.stop()


def test_a_move_killed_at_seeded_moments_resumes_and_deletes_its_source_only_after(accounts, tmp_path):
    service, roots = accounts
    client, pb = service.client, service.pb
    files = {"d%02d/f%04d.txt" % (i % 20, i): ("file %d " % i).encode() * (1 + i % 7) for i in range(2000)}
    make_tree(roots["Src"] / "big", files)
    reference = tmp_path / "reference"
    shutil.copytree(roots["Src"] / "big", reference)
    # A finished small task whose file will be cut short.
    (roots["Src"] / "small").mkdir()
    (roots["Src"] / "small" / "s.txt").write_text("s")
    assert client.unary("CopyFile", copy_request(pb, "/Src/small", "/Dst"), pb.FileOperationResult).success
    wait_completed(client, "/Src/small", "/Dst")
    index = json.loads((service.home / "copy_tasks" / "task_manager_config.json").read_text())
    small_file = service.home / "copy_tasks" / (dict(index)["/Src/small:/Dst"] + ".json")

    (roots["Dst"] / "m").mkdir()
    assert client.unary("MoveFile", move_request(pb, "/Src/big", "/Dst/m"), pb.FileOperationResult).success
    seeded = random.Random(20261219)
    for round_no in range(3):
        # Killed while the move runs, when a seeded number of files has arrived.
        target = seeded.randrange(100, 1800)
        arrived = lambda: sum(1 for p in (roots["Dst"] / "m").rglob("*.txt"))  # noqa: E731
        wait_until(lambda: arrived() >= target or task_of(client, "/Src/big", "/Dst/m").status == COMPLETED,
                   timeout=60)
        service.kill()
        # Nothing left the source without its complete copy.
        for rel, data in files.items():
            if not (roots["Src"] / "big" / rel).exists():
                assert (roots["Dst"] / "m" / "big" / rel).read_bytes() == data, rel
        if round_no == 0:
            text = small_file.read_bytes()
            small_file.write_bytes(text[: len(text) // 2])
        client = service.start()
    wait_completed(client, "/Src/big", "/Dst/m", timeout=120)
    diff_clean(reference, roots["Dst"] / "m" / "big")
    assert not (roots["Src"] / "big").exists()
    # The cut file was set aside; the others loaded.
    assert small_file.with_name(small_file.name + ".bad").exists()
    assert task_of(client, "/Src/small", "/Dst") is None


def test_a_file_rewritten_while_its_upload_is_in_flight_is_uploaded_again(start_qv, qv_home, driver, pb,  # noqa: F811
                                                                          tmp_path):
    driver(qv_home, "login", "user@example.com", PASSWORD)
    show_info_lines(start_qv, qv_home)
    # No transfer slot: a prepared upload waits in line until the test opens one.
    settings_with(qv_home, max_preprocess_tasks=4, max_process_tasks=0)
    service = Service(start_qv, qv_home, pb)
    client = service.start()
    roots = {}
    for name in ("Src", "Dst"):
        roots[name] = tmp_path / name
        roots[name].mkdir()
        assert client.unary("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=str(roots[name])),
                            pb.AddMountPointResult).success
    (roots["Src"] / "w").mkdir()
    source = roots["Src"] / "w" / "data.bin"
    source.write_bytes(os.urandom(300000))
    (roots["Src"] / "w" / "other.bin").write_bytes(b"other")
    assert client.unary("CopyFile", copy_request(pb, "/Src/w", "/Dst"), pb.FileOperationResult).success
    assert wait_until(lambda: upload_states(client) == [INQUEUE, INQUEUE])
    assert service.logged('CopyTask: started filesystem watcher on "/Src/w"')

    rewritten = os.urandom(200000)
    source.write_bytes(rewritten)
    assert wait_until(lambda: service.logged(
        "CopyTask: source file modified during upload, re-added transfer: /Src/w/data.bin"))
    # The upload in line now is the one of the new content.
    sizes = lambda: sorted(f.size for f in client.unary(  # noqa: E731
        "GetUploadFileList", pb.GetUploadFileListRequest(get_all=True), pb.GetUploadFileListResult).upload_files)
    assert wait_until(lambda: sizes() == [5, 200000]), sizes()
    # Slots open after a restart; the uploads come back and finish the task.
    service.stop()
    settings_with(qv_home, max_process_tasks=4)
    client = service.start()
    wait_completed(client, "/Src/w", "/Dst")
    assert (roots["Dst"] / "w" / "data.bin").read_bytes() == rewritten
    assert (roots["Dst"] / "w" / "other.bin").read_bytes() == b"other"
    service.stop()


MERGE_COMPLETED = 2


def test_a_folder_copied_onto_its_namesake_is_listed_as_a_merge_task(accounts):
    """Inside one account the folder is merged item by item: GetMergeTasks lists the merge with
    its counts, CancelMergeTask of the ended merge is no error, and PushTaskChange answers
    UNIMPLEMENTED without an item."""
    service, roots = accounts
    client, pb = service.client, service.pb
    src = roots["Src"]
    (src / "a" / "sub").mkdir(parents=True)
    (src / "a" / "x.txt").write_bytes(b"x")
    (src / "a" / "same.txt").write_bytes(b"new")
    (src / "a" / "sub" / "y.txt").write_bytes(b"y")
    (src / "b" / "a").mkdir(parents=True)
    (src / "b" / "a" / "same.txt").write_bytes(b"old")
    (src / "b" / "a" / "z.txt").write_bytes(b"z")

    assert client.unary("CopyFile", copy_request(pb, "/Src/a", "/Src/b", SKIP, recursive=True),
                        pb.FileOperationResult).success

    def merge():
        listed = client.unary("GetMergeTasks", pb.Empty(), pb.GetMergeTasksResult).merge_tasks
        return next((t for t in listed if t.source_path == "/Src/a" and t.dest_path == "/Src/b/a"), None)
    assert wait_until(lambda: merge() is not None and merge().status == MERGE_COMPLETED), merge()
    done = merge()
    # One file copied (the other skipped) and one folder copied whole; a copy merge, Skip.
    assert (done.processed_count, done.total_count, done.operation, done.conflict_policy) == (1, 1, 1, SKIP), done
    assert done.HasField("start_time") and done.HasField("end_time") and not done.HasField("error_message")
    assert done.end_time.ToNanoseconds() >= done.start_time.ToNanoseconds()
    merged = src / "b" / "a"
    assert sorted(p.relative_to(merged).as_posix() for p in merged.rglob("*")) == [
        "same.txt", "sub", "sub/y.txt", "x.txt", "z.txt"]
    assert (merged / "same.txt").read_bytes() == b"old"
    assert (src / "a" / "x.txt").exists()

    client.unary("CancelMergeTask", pb.CancelMergeTaskRequest(source_path="/Src/a", dest_path="/Src/b/a"), pb.Empty)
    client.unary("CancelMergeTask", pb.CancelMergeTaskRequest(source_path="/none", dest_path="/Src/b"), pb.Empty)
    assert merge().status == MERGE_COMPLETED

    with pytest.raises(grpc.RpcError) as refused:
        client.stream("PushTaskChange", pb.Empty(), pb.GetAllTasksCountResult)
    assert refused.value.code() == grpc.StatusCode.UNIMPLEMENTED
    assert refused.value.details() == "not implemented"
