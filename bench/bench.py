"""Runs kestrix and morvane against the tools a user would pick instead and prints a table
of per-pair ratios (ours / peer: lower is better). bench/run.sh builds what this needs and
calls it; it prepares all of its data in a temporary directory that it removes.

Every command pair is timed in alternation by pairtime (bench/pairtime.c): each round runs
ours and then each peer once, so drift of the machine during the run moves both sides of a
round alike. A row reports the median of the per-round ratios and their range. The scoring
module is timed inside one interpreter the same way (module, then the Python loop, per
round), since a process per run would measure the interpreter's start and the making of
the rows, not the scoring.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

PYTHON = "/usr/bin/python3"

# The peers' scripts, each doing what the kestrix operation does and printing one JSON line.
ENV_SCRIPT = (
    "import json,os;k=list(os.environ);"
    "print(json.dumps({'count':len(k),'sample_keys':k[:20]},separators=(',',':'),sort_keys=True))"
)

WALK_SCRIPT = r'''
import json, os, sys
root = sys.argv[1]
entries = []
def walk(directory):
    with os.scandir(directory) as it:
        for e in it:
            st = e.stat(follow_symlinks=False)
            entries.append({"mtime": int(st.st_mtime), "name": e.name, "path": e.path,
                            "size": st.st_size})
            if e.is_dir(follow_symlinks=False):
                walk(e.path)
walk(root)
print(json.dumps({"count": len(entries), "entries": entries, "path": os.path.realpath(root)},
                 ensure_ascii=False, separators=(",", ":"), sort_keys=True))
'''

READ_SCRIPT = r'''
import datetime, json, os, sys
path = sys.argv[1]
with open(path, "rb") as f:
    raw = f.read()
try:
    content, binary = raw.decode("utf-8"), False
except UnicodeDecodeError:
    content, binary = None, True
mtime = datetime.datetime.fromtimestamp(int(os.stat(path).st_mtime), datetime.timezone.utc)
data = {"binary": binary, "content": content, "encoding": "utf-8",
        "path": os.path.realpath(path), "size_bytes": len(raw),
        "source_timestamp": mtime.strftime("%Y-%m-%dT%H:%M:%SZ")}
sys.stdout.write(json.dumps(data, ensure_ascii=False, separators=(",", ":"), sort_keys=True))
sys.stdout.write("\n")
'''

WRITE_SCRIPT = r'''
import hashlib, json, os, sys
params = json.loads(sys.argv[1])
path, content = params["path"], params["content"]
with open(path, "wb") as f:
    f.write(content.encode("utf-8"))
with open(path, "rb") as f:
    back = f.read()
data = {"bytes_written": len(back), "encoding": "utf-8", "exists": os.path.exists(path),
        "path": os.path.realpath(path), "sha256": hashlib.sha256(back).hexdigest(),
        "summary": content[:120].replace("\n", " "), "verified_on_disk": True}
print(json.dumps(data, ensure_ascii=False, separators=(",", ":"), sort_keys=True))
'''

EXEC_SCRIPT = (
    "import json,subprocess,sys;"
    "r=subprocess.run(sys.argv[1],shell=True,capture_output=True,stdin=subprocess.DEVNULL);"
    "print(json.dumps({'command':sys.argv[1],'returncode':r.returncode,"
    "'stderr':r.stderr.decode('utf-8','replace'),'stdout':r.stdout.decode('utf-8','replace')},"
    "separators=(',',':'),sort_keys=True))"
)

PSUTIL_SCRIPT = (
    "import json,psutil;"
    "p=[{'name':q.info['name'],'pid':q.info['pid']} for q in psutil.process_iter(['name','pid'])];"
    "print(json.dumps({'count':len(p),'processes':p[:200]},separators=(',',':'),sort_keys=True))"
)

SCORING_SCRIPT = r'''
import json, random, resource, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import morvane
rounds = int(sys.argv[2])
sizes = [int(n) for n in sys.argv[3].split(",")]
rng = random.Random(8)
maslow = [rng.random() for _ in range(6)]

def loop(maslow, rows):
    scores = []
    for row in rows:
        score = 0.0
        for i in range(6):
            score += maslow[i] * row[i]
        scores.append(score)
    return scores

def unrolled(maslow, rows):
    m0, m1, m2, m3, m4, m5 = maslow
    return [m0 * r[0] + m1 * r[1] + m2 * r[2] + m3 * r[3] + m4 * r[4] + m5 * r[5] for r in rows]

def with_numpy(maslow, rows):
    return (np.asarray(rows, dtype=np.float64) @ np.asarray(maslow, dtype=np.float64)).tolist()

def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

report = {}
for n in sizes:
    rows = [[rng.random() for _ in range(6)] for _ in range(n)]
    candidates = {"morvane": lambda: morvane.compute_all_scores(maslow, rows),
                  "loop": lambda: loop(maslow, rows),
                  "unrolled": lambda: unrolled(maslow, rows)}
    if n >= 1_000_000:
        candidates["numpy"] = lambda: with_numpy(maslow, rows)
    reference = candidates["morvane"]()
    for name, f in candidates.items():
        got = f()
        assert len(got) == len(reference)
        assert max(abs(a - b) for a, b in zip(got, reference)) < 1e-12, name
    # Each timing covers enough calls to last about 2 ms; the result lists live until the
    # timing ends, as a caller's would.
    calls = max(1, 20_000 // n)
    seconds = {name: [] for name in candidates}
    minflt = {name: [] for name in candidates}
    first = {name: {} for name in candidates}
    for r in range(rounds + 1):
        for name, f in candidates.items():
            kept = []
            flt = faults()
            t = time.perf_counter()
            for _ in range(calls):
                kept.append(f())
            elapsed = time.perf_counter() - t
            flt = faults() - flt
            del kept
            if r == 0:
                # The warm-up round touches the memory for the results first; later rounds
                # reuse what the interpreter kept.
                first[name] = {"seconds": elapsed / calls, "minflt": flt / calls}
                continue
            seconds[name].append(elapsed / calls)
            minflt[name].append(flt / calls)
    report[str(n)] = {"seconds": seconds, "minflt": minflt, "first": first}
print(json.dumps(report))
'''


def median(values):
    return statistics.median(values)


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.kestrix = args.kestrix
        self.rows = []
        self.notes = []

    def rounds(self, n):
        """n rounds, or two when only trying the script."""
        return 2 if self.args.quick else n

    def timed(self, name, commands, rounds, warmup=1):
        """Runs the commands (argument lists) in alternation; per command, the lists of
        seconds, peak resident KiB and minor faults over the rounds."""
        rounds = self.rounds(rounds)
        if self.args.quick:
            warmup = min(warmup, 1)
        argv = [self.args.pairtime, str(rounds), str(warmup)]
        for command in commands:
            argv += ["--", *command]
        print(f"== {name}", file=sys.stderr, flush=True)
        report = json.loads(subprocess.run(argv, check=True, capture_output=True).stdout)
        return [
            {key: [round_[c] for round_ in report[key]] for key in report}
            for c in range(len(commands))
        ]

    def row(self, item, pair, ours, peer_name, peer, goal=None, note=""):
        """ours and peer: per-round seconds of the same rounds. goal: the largest median
        ratio ours / peer that meets it, or None for no goal."""
        ratios = [a / b for a, b in zip(ours, peer)]
        ratio = median(ratios)
        met = "" if goal is None else ("yes" if ratio <= goal else "no")
        self.rows.append((item, pair, median(ours), peer_name, median(peer), ratio,
                          min(ratios), max(ratios), goal, met, note))

    # --- checks that each pair produces the same answer before it is timed

    def output(self, argv, env=None):
        proc = subprocess.run(argv, capture_output=True, check=True, env=env,
                              stdin=subprocess.DEVNULL)
        return proc.stdout

    def kx(self, *args, exe=None):
        line = self.output([exe or self.kestrix, *args])
        envelope = json.loads(line)
        assert envelope["status"] == "success", line[:300]
        return envelope["data"]

    def peak_note(self, maxrss_kib, line_bytes, goal):
        """The peak resident size of ours over its output line, as a note."""
        peak = median(maxrss_kib) * 1024 / line_bytes
        verdict = "met" if peak <= goal else "not met"
        return f"peak {peak:.2f}× the line (goal ≤ {goal:g}: {verdict})"

    def startup(self):
        ours, python, true = self.timed(
            "startup",
            [[self.kestrix, "sys", "env"], [PYTHON, "-c", ENV_SCRIPT], ["/bin/true"]],
            rounds=100, warmup=10)
        self.row("", "start-up: `kestrix sys env`", ours["seconds"],
                 "`python3 -c` (environment as JSON)", python["seconds"], 0.1)
        self.row("", "start-up: `kestrix sys env`", ours["seconds"], "`/bin/true`",
                 true["seconds"], 3.0)

    def make_wide_tree(self):
        root = os.path.join(self.work, "tree")
        os.mkdir(root)
        count = 0
        leaves = []
        for a in range(40):
            top = os.path.join(root, f"node_{a:02d}")
            os.mkdir(top)
            count += 1
            for b in range(25):
                leaf = os.path.join(top, f"node_{a:02d}_{b:02d}")
                os.mkdir(leaf)
                count += 1
                leaves.append(leaf)
        per_leaf, extra = divmod(200_000 - count, len(leaves))
        n = 0
        for i, leaf in enumerate(leaves):
            for _ in range(per_leaf + (1 if i < extra else 0)):
                # One name in ten carries the search pattern; every directory carries it.
                name = f"node_{n}.log" if n % 10 == 0 else f"item_{n}.txt"
                fd = os.open(os.path.join(leaf, name), os.O_CREAT | os.O_WRONLY, 0o644)
                if n % 3 == 0:
                    os.write(fd, b"x" * (n % 1000))
                os.close(fd)
                n += 1
                count += 1
        assert count == 200_000
        return root, count

    def make_deep_tree(self):
        """500 nested directories, each holding 100 files: 50,500 entries."""
        root = os.path.join(self.work, "deep")
        os.mkdir(root)
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        count = 0
        for level in range(500):
            for i in range(100):
                f = os.open(f"f{i}", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd)
                os.close(f)
                count += 1
            os.mkdir("d", dir_fd=fd)
            count += 1
            child = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
        os.close(fd)
        return root, count

    def list_rows(self, label, root, count, with_python):
        list_params = json.dumps({"path": root, "recursive": True})
        line = self.output([self.kestrix, "fs", "list", "--params", list_params])
        listed = json.loads(line)["data"]
        assert listed["count"] == count, (listed["count"], count)
        found = self.output(["find", root, "-mindepth", "1"]).decode().splitlines()
        assert sorted(found) == sorted(e["path"] for e in listed["entries"])
        commands = [[self.kestrix, "fs", "list", "--params", list_params],
                    [self.args.walkfloor, root],
                    ["find", root, "-printf", "%p %s %T@\\n"]]
        if with_python:
            walk_py = os.path.join(self.work, "walk.py")
            with open(walk_py, "w") as f:
                f.write(WALK_SCRIPT)
            py = json.loads(self.output([PYTHON, walk_py, root]))
            assert py["count"] == count
            commands.append([PYTHON, walk_py, root])
        results = self.timed(f"walk {label}", commands, rounds=11, warmup=1)
        ours = results[0]
        pair = f"walk: `fs list` recursive, {label}"
        self.row("5", pair, ours["seconds"], "bare walk (`getdents64` + `fstatat`, no output)",
                 results[1]["seconds"], 1.1, self.peak_note(ours["maxrss_kib"], len(line), 1.5))
        self.row("", pair, ours["seconds"], "`find -printf '%p %s %T@'`", results[2]["seconds"],
                 1.0)
        if with_python:
            self.row("", pair, ours["seconds"], "python3 `os.scandir` walk to JSON",
                     results[3]["seconds"], 0.2)

    def walk(self):
        root, count = self.make_wide_tree()
        self.list_rows(f"wide tree, {count:,} entries", root, count, with_python=True)
        search_params = json.dumps({"path": root, "pattern": "node", "max_depth": 100})
        found = self.output(["find", root, "-name", "*node*"]).decode().splitlines()
        searched = self.kx("fs", "search", "--params", search_params)
        assert sorted(searched["matches"]) == sorted(p for p in found if p != root)
        ours, find = self.timed(
            "search",
            [[self.kestrix, "fs", "search", "--params", search_params],
             ["find", root, "-name", "*node*"]],
            rounds=20, warmup=2)
        self.row("", "walk: `fs search` (pattern in every directory, 1 file in 10)",
                 ours["seconds"], "`find -name '*node*'`", find["seconds"], 1.0)
        shutil.rmtree(root)
        root, count = self.make_deep_tree()
        self.list_rows(f"deep tree (500 levels), {count:,} entries", root, count,
                       with_python=False)
        shutil.rmtree(root)

    def read(self):
        path = os.path.join(self.work, "text.txt")
        line = 'Grüße aus Köln, 世界 — "quoted" \\ and a tab\there; line {:07d}\n'
        block = "".join(line.format(i) for i in range(12_000)).encode("utf-8")
        size = 64 * 1024 * 1024
        whole, rest = divmod(size, len(block))
        with open(path, "wb") as f:
            for _ in range(whole):
                f.write(block)
            # The tail ends after a whole line, so no character is cut in two.
            f.write(block[: block.rindex(b"\n", 0, rest) + 1])
        read_py = os.path.join(self.work, "read.py")
        with open(read_py, "w") as f:
            f.write(READ_SCRIPT)
        params = json.dumps({"path": path})
        ours_line = self.output([self.kestrix, "fs", "read", "--params", params])
        peer_line = self.output([PYTHON, read_py, path])
        assert json.loads(ours_line)["data"] == json.loads(peer_line), "read: different data"
        line_bytes = len(ours_line)
        del ours_line, peer_line

        ours, cat, python = self.timed(
            "read",
            [[self.kestrix, "fs", "read", "--params", params], ["cat", path],
             [PYTHON, read_py, path]],
            rounds=15, warmup=2)
        pair = "read: `fs read` of 64 MiB UTF-8 text"
        self.row("3", pair, ours["seconds"], "`cat` of the file to /dev/null", cat["seconds"],
                 3.0, self.peak_note(ours["maxrss_kib"], line_bytes, 1.3))
        self.row("", pair, ours["seconds"], "python3 read + decode + `json.dumps`",
                 python["seconds"], 1 / 3)
        os.remove(path)

    def write(self):
        path = os.path.join(self.work, "written.txt")
        line = "Grüße — line of content with a \"quote\" and a tab\t, number {:06d}\n"
        content = ""
        i = 0
        while len(content.encode("utf-8")) < 100 * 1024:
            content += line.format(i)
            i += 1
        content = content.encode("utf-8")[: 100 * 1024].decode("utf-8", "ignore")
        params = json.dumps({"path": path, "content": content}, ensure_ascii=False)
        # Linux refuses a single argument of 128 KiB or more.
        assert len(params.encode("utf-8")) < 128 * 1024
        write_py = os.path.join(self.work, "write.py")
        with open(write_py, "w") as f:
            f.write(WRITE_SCRIPT)
        ours_data = self.kx("fs", "write", "--params", params)
        peer_data = json.loads(self.output([PYTHON, write_py, params]))
        assert ours_data == peer_data, "write: different data"

        ours, env, python = self.timed(
            "write",
            [[self.kestrix, "fs", "write", "--params", params], [self.kestrix, "sys", "env"],
             [PYTHON, write_py, params]],
            rounds=100, warmup=10)
        pair = "write: `fs write` of 100 KiB"
        self.row("4", pair, ours["seconds"], "`kestrix sys env` (a bare start-up)",
                 env["seconds"], 1.5)
        self.row("", pair, ours["seconds"], "python3 write + read back + `hashlib`",
                 python["seconds"], 0.2)

    def digest(self):
        path = os.path.join(self.work, "digest.bin")
        chunk = os.urandom(1 << 20)
        with open(path, "wb") as f:
            for _ in range(512):
                f.write(chunk)
        ours = self.output(["openssl", "dgst", "-sha256", "-r", path]).decode().split()[0]
        assert self.output(["sha256sum", path]).decode().split()[0] == ours
        ours, peer = self.timed(
            "digest",
            [["openssl", "dgst", "-sha256", path], ["sha256sum", path]],
            rounds=5, warmup=1)
        self.row("", "digest: SHA-256 of a 512 MiB cached file, `openssl dgst -sha256` "
                 "(the library `fs write` uses)", ours["seconds"], "`sha256sum`",
                 peer["seconds"], 1.0)
        os.remove(path)

    def exec_run(self):
        cmd = os.path.join(os.path.dirname(self.kestrix), "cmd")
        params = json.dumps({"command": "true"})
        data = self.kx("exec", "run", "--params", params)
        assert data["returncode"] == 0
        ours, direct, python = self.timed(
            "exec",
            [[self.kestrix, "exec", "run", "--params", params], [cmd, "/C", "true"],
             [PYTHON, "-c", EXEC_SCRIPT, "true"]],
            rounds=100, warmup=10)
        pair = "exec: `exec run` of `true`"
        overhead = (median(ours["seconds"]) - median(direct["seconds"])) * 1000
        self.row("1", pair, ours["seconds"], "`cmd /C true` (the same child, started directly)",
                 direct["seconds"], 1.5, f"{overhead:.1f} ms over the child alone")
        self.row("", pair, ours["seconds"], "python3 `subprocess.run` through `sh -c`",
                 python["seconds"])

    def processes(self):
        # A copy of kestrix beside a scripted tasklist that prints a 4 MiB listing.
        folder = os.path.join(self.work, "listing")
        os.mkdir(folder)
        exe = os.path.join(folder, "kestrix")
        shutil.copy2(self.kestrix, exe)
        shutil.copy2(self.args.scripted_child, os.path.join(folder, "tasklist"))
        listing = os.path.join(folder, "tasklist.stdout")
        with open(listing, "wb") as f:
            i = 0
            while f.tell() < 4 << 20:
                f.write(b'"process_%07d.exe","%d","Console","1","12,345 K"\r\n' % (i, i + 1))
                i += 1
        open(os.path.join(folder, "tasklist.stderr"), "wb").close()
        data = self.kx("proc", "list", exe=exe)
        assert data["count"] == 200 and data["processes"][-1]["pid"] == 200
        ours, cat = self.timed("proc listing", [[exe, "proc", "list"], ["cat", listing]],
                               rounds=60, warmup=5)
        self.row("2", "processes: `proc list` over a 4 MiB `tasklist` listing (stand-in)",
                 ours["seconds"], "`cat` of the same listing", cat["seconds"], 4.0)

        # About 1,000 processes present, started here and reaped before the pair ends.
        children = []
        try:
            for _ in range(max(0, 1000 - sum(1 for p in os.listdir("/proc") if p.isdigit()))):
                children.append(subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL,
                                                 stdout=subprocess.DEVNULL))
            count = sum(1 for p in os.listdir("/proc") if p.isdigit())
            data = self.kx("proc", "list")
            assert data["count"] == 200, data["count"]
            ours, ps, psutil = self.timed(
                "proc",
                [[self.kestrix, "proc", "list"], ["ps", "-e", "-o", "comm=,pid="],
                 [PYTHON, "-c", PSUTIL_SCRIPT]],
                rounds=25, warmup=3)
        finally:
            for child in children:
                child.kill()
            for child in children:
                child.wait()
        pair = f"processes: `proc list` with {count:,} processes present"
        self.row("", pair, ours["seconds"], "`ps -e -o comm=,pid=`", ps["seconds"])
        self.row("", pair, ours["seconds"], "python3 `psutil.process_iter`", psutil["seconds"])

    def scoring(self):
        sizes = [1, 100, 10_000, 1_000_000]
        report = json.loads(self.output(
            [PYTHON, "-c", SCORING_SCRIPT, self.args.morvane_dir, str(self.rounds(15)),
             ",".join(map(str, sizes))]))
        for n in sizes:
            seconds = report[str(n)]["seconds"]
            faults = report[str(n)]["minflt"]

            def per_row(name):
                return f"{median(seconds[name]) / n * 1e9:.0f} ns/row"

            pair = f"scoring: `compute_all_scores`, {n:,} row{'s' if n > 1 else ''} (in-process)"
            note = f"{per_row('morvane')} against {per_row('loop')}"
            if n >= 1_000_000:
                first = report[str(n)]["first"]
                note += "; page faults of the first call (first touch), then per later call: " + \
                    ", ".join(
                        f"{first[name]['minflt']:,.0f} in {first[name]['seconds'] * 1000:.0f} ms, "
                        f"then {median(faults[name]):,.0f} ({label})"
                        for name, label in (("morvane", "module"), ("loop", "loop")))
            # No ratio is set here: the rows are measured and reported.
            self.row("6", pair, seconds["morvane"], "pure-Python loop (a loop over the six "
                     "weights)", seconds["loop"], None, note)
            self.row("", pair, seconds["morvane"], "pure Python, unrolled list comprehension",
                     seconds["unrolled"], None, f"{per_row('unrolled')}")
            if "numpy" in seconds:
                self.row("", pair, seconds["morvane"], "numpy, converting the lists",
                         seconds["numpy"], 1.0, f"{per_row('numpy')}")

    def table(self):
        def ms(s):
            if s < 0.001:
                return f"{s * 1000:.4f}"
            return f"{s * 1000:.1f}" if s < 10 else f"{s * 1000:.0f}"

        lines = ["| item | pair | ours (ms) | peer | peer (ms) | ours / peer, median | range | "
                 "goal | met | notes |",
                 "|---|---|---:|---|---:|---:|---|---|---|---|"]
        for item, pair, ours, peer_name, peer, ratio, low, high, goal, met, note in self.rows:
            if goal is None:
                goal_text = "report"
            elif goal < 1:
                goal_text = f"≤ {goal:.2g} ({1 / goal:.0f}× faster)"
            elif goal == 1:
                goal_text = "≤ 1 (no slower)"
            else:
                goal_text = f"≤ {goal:g}"
            lines.append(f"| {item} | {pair} | {ms(ours)} | {peer_name} | {ms(peer)} | "
                         f"{ratio:.3f} | {low:.3f}–{high:.3f} | {goal_text} | {met} | {note} |")
        return "\n".join(lines)


    def summary(self):
        """The speed goals (rows with an item number), each met or missed."""
        lines = ["Speed goals, item by item:", ""]
        for item, pair, _, peer_name, _, ratio, _, _, goal, verdict, note in self.rows:
            if not item:
                continue
            if goal is None:
                lines.append(f"- {item}: {pair} against {peer_name}: {ratio:.2f} "
                             f"(measured; no goal), {note}")
            else:
                verdict = "met" if verdict == "yes" else "missed"
                lines.append(f"- {item}: {pair} against {peer_name}: {ratio:.2f} "
                             f"(goal ≤ {goal:g}), {verdict}")
            for peak, limit, state in re.findall(
                    r"peak ([0-9.]+)× the line \(goal ≤ ([0-9.]+): (met|not met)\)", note):
                lines.append(f"- {item}: peak memory of {pair}: {peak}× its output line "
                             f"(goal ≤ {limit}), {'met' if state == 'met' else 'missed'}")
        return "\n".join(lines)


BEGIN = "<!-- bench table: begin (bench/run.sh writes from here to the end marker) -->"
END = "<!-- bench table: end -->"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrix", required=True)
    parser.add_argument("--morvane-dir", required=True)
    parser.add_argument("--pairtime", required=True)
    parser.add_argument("--walkfloor", required=True)
    parser.add_argument("--scripted-child", required=True)
    parser.add_argument("--readme", help="README whose table section this run replaces")
    parser.add_argument("--quick", action="store_true", help="few rounds, to try the script")
    parser.add_argument("--only", nargs="*", help="run only these pairs")
    args = parser.parse_args()

    base = os.environ.get("KX_BENCH_TMP") or None
    started = datetime.datetime.now(datetime.timezone.utc)
    with tempfile.TemporaryDirectory(prefix="kestrix-bench-", dir=base) as work:
        bench = Bench(args, work)
        pairs = ["startup", "walk", "read", "write", "digest", "exec_run", "processes",
                 "scoring"]
        loads = []
        for name in pairs:
            if not args.only or name in args.only:
                loads.append(os.getloadavg()[0])
                getattr(bench, name)()
    finished = datetime.datetime.now(datetime.timezone.utc)
    minutes = (finished - started).total_seconds() / 60
    rounds_text = "two rounds of each (--quick)" if args.quick else "the rounds each row names"
    section = [
        BEGIN,
        "",
        f"Run of {started:%Y-%m-%d %H:%M} UTC, {minutes:.1f} minutes; {os.cpu_count()} cores "
        f"(`nproc`); one-minute load average {min(loads):.1f} to {max(loads):.1f} at the "
        f"starts of the pairs; {rounds_text}; "
        f"Python {sys.version.split()[0]}. Item: the number of the speed goal the row measures.",
        "",
        bench.table(),
        "",
        bench.summary(),
        "",
        END,
    ]
    text = "\n".join(section)
    print(text)
    if args.readme:
        with open(args.readme) as f:
            readme = f.read()
        pattern = re.compile(re.escape(BEGIN) + ".*?" + re.escape(END), re.S)
        assert pattern.search(readme), "the README has no table section"
        with open(args.readme, "w") as f:
            f.write(pattern.sub(lambda _: text, readme))


if __name__ == "__main__":
    main()
