#!/usr/bin/env python3
"""Reads a large file, walks a large tree and copies small files in (cp -r) through three
paths in one run: the service's FUSE mount of a local-folder account, libfuse's passthrough_ll
example over the same folder (the plain FUSE ceiling) and the folder itself. Prints the median
times and the ratios, and the cost per copied file with 100, 1,000 and 10,000 files in one
folder (flat when the ratio of the largest to the smallest stays near 1).

Needs root and /dev/fuse. Without --serve the mounts are taken down at the end; with --serve
they stay up until Ctrl-C so the same commands can be timed by other tools."""
import argparse
import os
import resource
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from conftest import wait_until, write_web_config  # noqa: E402

PASSWORD = "mount bench password"
BIG_NAME = "big.bin"
TREE_NAME = "tree"
COPIES_NAME = "copies"
SMALL_FILE = 1024
FOLDER_SIZES = (100, 1000, 10_000)
# Past the kernel's attribute and entry timeouts of both mounts, so every walk asks the servers.
CACHE_EXPIRY = 4.5


def mounted(mnt):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == str(mnt) for line in f)


def prepare(root, size, files, per_dir):
    """The account folder: one file of `size` bytes and a tree of `files` small files."""
    root.mkdir(parents=True, exist_ok=True)
    big = root / BIG_NAME
    if not big.exists() or big.stat().st_size != size:
        chunk = os.urandom(1 << 20)
        with open(big, "wb") as f:
            left = size
            while left > 0:
                f.write(chunk[:min(left, len(chunk))])
                left -= len(chunk)
    tree = root / TREE_NAME
    marker = tree / (".made-%d-%d" % (files, per_dir))
    if not marker.exists():
        subprocess.run(["rm", "-rf", str(tree)], check=True)
        for i in range(files):
            d = tree / ("d%04d" % (i // per_dir))
            if i % per_dir == 0:
                d.mkdir(parents=True)
            (d / ("f%06d.txt" % i)).write_bytes(b"%d\n" % i)
        marker.touch()


def prepare_sources(src, files, per_dir):
    """Outside the account: a tree of `files` small files, `per_dir` to a folder, and one folder
    of each size in FOLDER_SIZES."""
    marker = src / (".made-%d-%d" % (files, per_dir))
    if marker.exists():
        return
    subprocess.run(["rm", "-rf", str(src)], check=True)
    body = os.urandom(SMALL_FILE)

    def fill(folder, count, start=0):
        folder.mkdir(parents=True, exist_ok=True)
        for i in range(start, start + count):
            (folder / ("s%06d.txt" % i)).write_bytes(body)

    for d in range(0, files, per_dir):
        fill(src / "tree" / ("d%04d" % (d // per_dir)), min(per_dir, files - d), d)
    for n in FOLDER_SIZES:
        fill(src / ("flat%d" % n), n)
    marker.touch()


def start_service(args, work, root, mnt):
    home = work / "home"
    subprocess.run(["rm", "-rf", str(home)], check=True)
    home.mkdir(parents=True)
    for call in (["login", "bench@example.com", PASSWORD], ["add", "%s=/Cloud" % root]):
        subprocess.run([args.driver, str(home), *call], check=True, capture_output=True, timeout=120)
    write_web_config(home, extra=(
        "\n[[mount_points]]\nname = \"Bench\"\nsource_path = \"/Cloud\"\n"
        "mount_point = \"%s\"\nread_only = false\nuid = 0\ngid = 0\npermission = \"\"\n"
        "local_mount = false\nauto_mount = true\n" % mnt))
    env = dict(os.environ, QUORVALENT_HOME=str(home))
    env.pop("FORCED_VERSION", None)
    proc = subprocess.Popen([args.qv_bin, "Start-Service", "1"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_until(lambda: mounted(mnt) and (mnt / BIG_NAME).exists(), timeout=60):
        proc.kill()
        sys.exit("the service did not mount %s (see %s/log)" % (mnt, home))
    return proc


def descriptor_limit():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def enough_descriptors():
    # passthrough_ll holds a descriptor for every node the kernel knows.
    hard = descriptor_limit()
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start_passthrough(args, root, mnt):
    proc = subprocess.Popen([args.passthrough, "-f", "-o", "source=%s" % root, str(mnt)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=enough_descriptors)
    if not wait_until(lambda: mounted(mnt), timeout=30):
        proc.kill()
        sys.exit("passthrough_ll did not mount %s" % mnt)
    return proc


def read_file(path):
    with open(path, "rb", buffering=0) as f:
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        total = 0
        while n := f.readinto(view):
            total += n
    return total


def walk(tops):
    """Lists every folder and stats every entry (find prints each size); the number of entries."""
    out = subprocess.run(["find", *map(str, tops), "-printf", "%s\\n"], check=True,
                         capture_output=True).stdout
    return out.count(b"\n")


class Copier:
    """cp -r of a source folder into a new folder under each path; the number of files that
    arrived. Each copy goes to a name of its own (a name removed behind a mount's back may
    still be known to its kernel cache). clean() removes them: passthrough_ll's through its
    mount, since it holds a descriptor for each node until the kernel forgets it."""

    def __init__(self, source, root, passthrough):
        self.source, self.root, self.passthrough = source, root, passthrough
        self.count, self.made = 0, []

    def __call__(self, top):
        self.count += 1
        dest = top / COPIES_NAME / ("c%04d" % self.count)
        subprocess.run(["cp", "-r", str(self.source), str(dest)], check=True)
        self.made.append(dest)
        return sum(len(names) for _, _, names in os.walk(self.root / COPIES_NAME / dest.name))

    def prepare(self, top):
        """Before a copy through passthrough_ll: its earlier copies go, and their descriptors."""
        if top != self.passthrough:
            return
        for dest in [d for d in self.made if d.is_relative_to(self.passthrough)]:
            subprocess.run(["rm", "-rf", str(dest)], check=True)
            self.made.remove(dest)

    def clean(self):
        self.prepare(self.passthrough)
        self.made = []
        # The folder itself stays: a mount that still knows it would go on using the old one
        # (passthrough_ll keeps a descriptor of it) and fail the next copy.
        copies = self.root / COPIES_NAME
        subprocess.run(["rm", "-rf", *[str(c) for c in copies.iterdir()]], check=True)


def timed(fn, arg):
    start = time.perf_counter()
    result = fn(arg)
    return time.perf_counter() - start, result


def measure(label, fn, paths, runs, pause, prepare=None):
    """Runs fn on each path in turn, round after round, so drift hits every path alike;
    prepare(path), when given, runs untimed before each."""
    times = {name: [] for name in paths}
    results = {}
    for r in range(runs + 1):
        for name, path in paths.items():
            if pause:
                time.sleep(pause)
            if prepare:
                prepare(path)
            t, result = timed(fn, path)
            if r > 0:
                times[name].append(t)
            results.setdefault(name, result)
            if results[name] != result:
                sys.exit("%s through %s gave %r, earlier %r" % (label, name, result, results[name]))
    if len(set(results.values())) != 1:
        sys.exit("%s results differ: %r" % (label, results))
    return {name: statistics.median(ts) for name, ts in times.items()}


def report(label, medians, unit_size=None, speed=False):
    print("%s (median):" % label)
    for name, t in medians.items():
        rate = "  %7.0f MiB/s" % (unit_size / t / (1 << 20)) if unit_size else ""
        print("  %-12s %8.3f s%s" % (name, t, rate))
    if speed:
        # Speeds, not times: above 1 the first is faster.
        print("  speed ratio ours/passthrough %.2f, ours/direct %.2f, passthrough/direct %.2f"
              % (medians["passthrough"] / medians["ours"], medians["direct"] / medians["ours"],
                 medians["direct"] / medians["passthrough"]))
        return
    ratios = ["ours/direct %.2f" % (medians["ours"] / medians["direct"])]
    if "passthrough" in medians:
        base = medians["passthrough"]
        ratios = ["ours/passthrough %.2f" % (medians["ours"] / base)] + ratios + [
            "passthrough/direct %.2f" % (base / medians["direct"])]
    print("  ratio " + ", ".join(ratios))


def walk_tree(args, root, paths):
    folders = sorted(p.name for p in (root / TREE_NAME).iterdir() if p.is_dir())
    # passthrough_ll keeps a descriptor open for each node: a tree larger than the process
    # may hold is walked by ours and directly only, and a part of it that fits by all three.
    fits = max(1, min(len(folders), (descriptor_limit() // 2) // args.per_dir))
    whole = {n: [p / TREE_NAME] for n, p in paths.items()
             if n != "passthrough" or fits == len(folders)}
    report("walk of %d files" % args.files,
           measure("walk", walk, whole, args.runs, CACHE_EXPIRY))
    if fits < len(folders):
        print("  (passthrough_ll: %d descriptors at most, too few for the whole tree)"
              % descriptor_limit())
        part = {n: [p / TREE_NAME / f for f in folders[:fits]] for n, p in paths.items()}
        report("walk of %d folders, %d files" % (fits, fits * args.per_dir),
               measure("walk", walk, part, args.runs, CACHE_EXPIRY))


def copy_small_files(args, src, root, paths):
    copier = Copier(src / "tree", root, paths["passthrough"])
    try:
        report("cp -r of %d files of %d bytes" % (args.copy_files, SMALL_FILE),
               measure("copy", copier, paths, args.copy_runs, 0, copier.prepare), speed=True)
        copier.clean()
        per_file = {}
        for n in FOLDER_SIZES:
            copier.source = src / ("flat%d" % n)
            medians = measure("copy", copier, paths, args.copy_runs, 0, copier.prepare)
            per_file[n] = {name: t / n for name, t in medians.items()}
            copier.clean()
        print("cost per copied file, all in one folder (median):")
        print("  %-8s" % "files" + "".join("%14s" % name for name in paths))
        for n, costs in per_file.items():
            print("  %-8d" % n + "".join("%11.1f us" % (costs[name] * 1e6) for name in paths))
        first, last = FOLDER_SIZES[0], FOLDER_SIZES[-1]
        print("  cost ratio %d/%d files: " % (last, first) + ", ".join(
            "%s %.2f" % (name, per_file[last][name] / per_file[first][name]) for name in paths))
        print("  speed ratio at %d files: ours/passthrough %.2f, ours/direct %.2f"
              % (last, per_file[last]["passthrough"] / per_file[last]["ours"],
                 per_file[last]["direct"] / per_file[last]["ours"]))
    finally:
        copier.clean()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--qv-bin", required=True)
    p.add_argument("--driver", required=True, help="the cloud-accounts test driver")
    p.add_argument("--passthrough", required=True, help="the built passthrough_ll example")
    p.add_argument("--work", default="/tmp/qv-mount-bench")
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--files", type=int, default=100_000)
    p.add_argument("--per-dir", type=int, default=1000)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--copy-files", type=int, default=10_000, help="files of the small-file copy")
    p.add_argument("--copy-per-dir", type=int, default=1000)
    p.add_argument("--copy-runs", type=int, default=3)
    p.add_argument("--only", choices=("read", "walk", "copy"), action="append",
                   help="run only these measures (repeatable); all by default")
    p.add_argument("--serve", action="store_true", help="keep the mounts up until Ctrl-C")
    args = p.parse_args()
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        sys.exit("needs root and /dev/fuse")

    work = Path(args.work)
    root, ours, theirs = work / "account", work / "ours", work / "passthrough"
    for m in (ours, theirs):
        if mounted(m):
            subprocess.run(["umount", "-l", str(m)], check=False)
        m.mkdir(parents=True, exist_ok=True)
    print("preparing %s (%d MiB file, %d files)" % (root, args.size_mib, args.files), flush=True)
    prepare(root, args.size_mib << 20, args.files, args.per_dir)
    src = work / "sources"
    prepare_sources(src, args.copy_files, args.copy_per_dir)
    (root / COPIES_NAME).mkdir(exist_ok=True)

    service = start_service(args, work, root, ours)
    passthrough = None
    try:
        passthrough = start_passthrough(args, root, theirs)
        if args.serve:
            print("serving: ours %s, passthrough %s, direct %s; Ctrl-C ends" % (ours, theirs, root))
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
            signal.sigwait({signal.SIGINT, signal.SIGTERM})
            return
        wanted = set(args.only or ("read", "walk", "copy"))
        paths = {"ours": ours, "passthrough": theirs, "direct": root}
        if "read" in wanted:
            size = args.size_mib << 20
            reads = measure("read", read_file, {"ours": ours / BIG_NAME, "passthrough": theirs / BIG_NAME,
                                                "direct": root / BIG_NAME}, args.runs, 0)
            report("read of %d MiB" % args.size_mib, reads, size)
        if "walk" in wanted:
            walk_tree(args, root, paths)
        if "copy" in wanted:
            if "walk" in wanted:
                # A fresh passthrough_ll: the walk left it a descriptor for each node it saw.
                subprocess.run(["umount", str(theirs)], check=True)
                passthrough.wait(timeout=30)
                passthrough = start_passthrough(args, root, theirs)
            copy_small_files(args, src, root, paths)
    finally:
        service.send_signal(signal.SIGTERM)
        service.wait(timeout=60)
        if passthrough is not None:
            if mounted(theirs):
                subprocess.run(["umount", str(theirs)], check=False)
            passthrough.wait(timeout=30)


if __name__ == "__main__":
    main()
