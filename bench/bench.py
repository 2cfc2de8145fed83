"""Runs kestrix and morvane against the tools a user would pick instead and prints a table
of medians and ratios (ours / peer: lower is better). bench/run.sh builds what this needs
and calls it; it prepares all of its data in a temporary directory that it removes.

Every command pair runs under hyperfine (warm-up runs first, then several timed runs; the
median counts). The scoring module is timed inside one interpreter instead, since a
process per run would measure the interpreter's start and the making of a million rows,
not the scoring.
"""

import argparse
import datetime
import json
import os
import shlex
import shutil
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
import json, random, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import morvane
runs = int(sys.argv[2])
rng = random.Random(8)
maslow = [rng.random() for _ in range(6)]
rows = [[rng.random() for _ in range(6)] for _ in range(1_000_000)]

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

candidates = {"morvane": lambda: morvane.compute_all_scores(maslow, rows),
              "loop": lambda: loop(maslow, rows),
              "unrolled": lambda: unrolled(maslow, rows),
              "numpy": lambda: with_numpy(maslow, rows)}
reference = candidates["morvane"]()
for name, f in candidates.items():
    got = f()
    assert len(got) == len(reference)
    assert max(abs(a - b) for a, b in zip(got, reference)) < 1e-12, name
medians = {}
for name, f in candidates.items():
    f()  # warm-up
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    times.sort()
    medians[name] = times[len(times) // 2]
print(json.dumps(medians))
'''


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.kestrix = args.kestrix
        self.rows = []

    def runs(self, n):
        """n runs, or two when only trying the script."""
        return 2 if self.args.quick else n

    def hyperfine(self, name, commands, runs, warmup):
        """Median seconds of each command (a list of argument lists), in order."""
        out = os.path.join(self.work, name + ".json")
        if self.args.quick:
            warmup = 1
        cmd = ["hyperfine", "-N", "--style", "basic", "--warmup", str(warmup), "--runs",
               str(runs), "--export-json", out]
        for argv in commands:
            cmd.append(shlex.join(argv))
        print(f"== {name}", flush=True)
        subprocess.run(cmd, check=True, stdout=sys.stderr)
        with open(out) as f:
            results = json.load(f)["results"]
        return [r["median"] for r in results]

    def row(self, pair, ours, peer_name, peer, goal=None):
        """goal: the largest ratio ours / peer that meets it, or None for no goal."""
        ratio = ours / peer
        met = "" if goal is None else ("yes" if ratio <= goal else "no")
        self.rows.append((pair, ours, peer_name, peer, ratio, goal, met))

    # --- checks that each pair produces the same answer before it is timed

    def output(self, argv, env=None):
        proc = subprocess.run(argv, capture_output=True, check=True, env=env,
                              stdin=subprocess.DEVNULL)
        return proc.stdout

    def kx(self, *args):
        line = self.output([self.kestrix, *args])
        envelope = json.loads(line)
        assert envelope["status"] == "success", line[:300]
        return envelope["data"]

    def startup(self):
        ours, peer, true = self.hyperfine(
            "startup",
            [[self.kestrix, "sys", "env"], [PYTHON, "-c", ENV_SCRIPT], ["/bin/true"]],
            runs=self.runs(100), warmup=20)
        self.row("start-up: `kestrix sys env`", ours, "`python3 -c` (environment as JSON)",
                 peer, 0.1)
        self.row("start-up: `kestrix sys env`", ours, "`/bin/true`", true, 3.0)

    def make_tree(self):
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
        return root

    def walk(self):
        root = self.make_tree()
        list_params = json.dumps({"path": root, "recursive": True})
        search_params = json.dumps({"path": root, "pattern": "node", "max_depth": 100})
        walk_py = os.path.join(self.work, "walk.py")
        with open(walk_py, "w") as f:
            f.write(WALK_SCRIPT)

        listed = self.kx("fs", "list", "--params", list_params)
        assert listed["count"] == 200_000
        py = json.loads(self.output([PYTHON, walk_py, root]))
        assert py["count"] == 200_000
        assert sorted(e["path"] for e in py["entries"]) == sorted(
            e["path"] for e in listed["entries"])
        found = self.output(["find", root, "-name", "*node*"]).decode().splitlines()
        searched = self.kx("fs", "search", "--params", search_params)
        assert sorted(searched["matches"]) == sorted(p for p in found if p != root)

        ours, find, python = self.hyperfine(
            "walk",
            [[self.kestrix, "fs", "list", "--params", list_params],
             ["find", root, "-printf", "%p %s %T@\\n"],
             [PYTHON, walk_py, root]],
            runs=self.runs(5), warmup=2)
        self.row("walk: `fs list` recursive, 200,000 entries", ours,
                 "`find -printf '%p %s %T@'`", find, 1.0)
        self.row("walk: `fs list` recursive, 200,000 entries", ours,
                 "python3 `os.scandir` walk to JSON", python, 0.2)
        ours, find = self.hyperfine(
            "search",
            [[self.kestrix, "fs", "search", "--params", search_params],
             ["find", root, "-name", "*node*"]],
            runs=self.runs(10), warmup=2)
        self.row("walk: `fs search` (pattern in every directory, 1 file in 10)", ours,
                 "`find -name '*node*'`", find, 1.0)
        shutil.rmtree(root)

    def read(self):
        path = os.path.join(self.work, "text.txt")
        line = 'Grüße aus Köln, 世界 — "quoted" \\ and a tab\there; line {:07d}\n'
        block = "".join(line.format(i) for i in range(12_000)).encode("utf-8")
        size = 256 * 1024 * 1024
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
        ours_data = json.loads(ours_line)["data"]
        assert ours_data == json.loads(peer_line), "read: different data"
        del ours_line, peer_line, ours_data

        ours, peer = self.hyperfine(
            "read",
            [[self.kestrix, "fs", "read", "--params", params], [PYTHON, read_py, path]],
            runs=self.runs(5), warmup=2)
        self.row("read: `fs read` of 256 MiB UTF-8 text", ours,
                 "python3 read + decode + `json.dumps`", peer, 1 / 3)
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

        ours, peer = self.hyperfine(
            "write",
            [[self.kestrix, "fs", "write", "--params", params], [PYTHON, write_py, params]],
            runs=self.runs(50), warmup=10)
        self.row("write: `fs write` of 100 KiB", ours,
                 "python3 write + read back + `hashlib`", peer, 0.2)

    def digest(self):
        path = os.path.join(self.work, "digest.bin")
        subprocess.run([self.args.digest_bench, f"--write-input={path}"], check=True)
        report = json.loads(self.output(
            [self.args.digest_bench, "--benchmark_format=json",
             f"--benchmark_repetitions={self.runs(5)}",
             "--benchmark_report_aggregates_only=true"]))
        median = next(b for b in report["benchmarks"] if b.get("aggregate_name") == "median")
        assert median["time_unit"] == "ms"
        ours = median["real_time"] / 1000
        expected = median["label"]
        assert self.output(["sha256sum", path]).decode().split()[0] == expected
        (peer,) = self.hyperfine("digest", [["sha256sum", path]],
                                 runs=self.runs(5), warmup=1)
        self.row("digest: SHA-256 of 1 GiB (Google Benchmark, in memory)", ours,
                 "`sha256sum` of the same bytes (cached file)", peer, 1.0)
        os.remove(path)

    def exec_run(self):
        cmd = os.path.join(os.path.dirname(self.kestrix), "cmd")
        params = json.dumps({"command": "true"})
        data = self.kx("exec", "run", "--params", params)
        assert data["returncode"] == 0
        ours, peer, direct, sh = self.hyperfine(
            "exec",
            [[self.kestrix, "exec", "run", "--params", params],
             [PYTHON, "-c", EXEC_SCRIPT, "true"],
             [cmd, "/C", "true"],
             ["/bin/sh", "-c", "true"]],
            runs=self.runs(50), warmup=5)
        self.exec_overhead = (ours - direct, direct, sh)
        self.row("exec: `exec run` of `true`", ours, "python3 `subprocess.run` through `sh -c`",
                 peer)
        self.row("exec: `exec run` of `true`", ours, "`cmd /C true` (the same child, started "
                 "directly)", direct)

    def processes(self):
        data = self.kx("proc", "list")
        assert data["count"] > 0
        ours, ps, psutil = self.hyperfine(
            "proc",
            [[self.kestrix, "proc", "list"], ["ps", "-e", "-o", "comm=,pid="],
             [PYTHON, "-c", PSUTIL_SCRIPT]],
            runs=self.runs(30), warmup=5)
        self.row("processes: `proc list`", ours, "`ps -e -o comm=,pid=`", ps)
        self.row("processes: `proc list`", ours, "python3 `psutil.process_iter`", psutil)

    def scoring(self):
        medians = json.loads(self.output(
            [PYTHON, "-c", SCORING_SCRIPT, self.args.morvane_dir, str(self.runs(7))]))
        pair = "scoring: `compute_all_scores`, 1,000,000 rows (in-process)"
        self.row(pair, medians["morvane"], "pure-Python loop (a loop over the six weights)",
                 medians["loop"], 0.1)
        self.row(pair, medians["morvane"], "pure Python, unrolled list comprehension",
                 medians["unrolled"])
        self.row(pair, medians["morvane"], "numpy, converting the lists", medians["numpy"], 1.0)

    def table(self):
        def ms(s):
            return f"{s * 1000:.1f}" if s < 10 else f"{s * 1000:.0f}"

        lines = ["| pair | ours (ms) | peer | peer (ms) | ours / peer | goal | met |",
                 "|---|---:|---|---:|---:|---|---|"]
        for pair, ours, peer_name, peer, ratio, goal, met in self.rows:
            if goal is None:
                goal_text = "report"
            elif goal < 1:
                goal_text = f"≤ {goal:.2g} ({1 / goal:.0f}× faster)"
            elif goal == 1:
                goal_text = "≤ 1 (no slower)"
            else:
                goal_text = f"≤ {goal:g}"
            lines.append(f"| {pair} | {ms(ours)} | {peer_name} | {ms(peer)} | {ratio:.3f} | "
                         f"{goal_text} | {met} |")
        return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrix", required=True)
    parser.add_argument("--morvane-dir", required=True)
    parser.add_argument("--digest-bench", required=True)
    parser.add_argument("--quick", action="store_true", help="few runs, to try the script")
    parser.add_argument("--only", nargs="*", help="run only these pairs")
    args = parser.parse_args()

    base = os.environ.get("KX_BENCH_TMP") or None
    with tempfile.TemporaryDirectory(prefix="kestrix-bench-", dir=base) as work:
        bench = Bench(args, work)
        pairs = ["startup", "walk", "read", "write", "digest", "exec_run", "processes",
                 "scoring"]
        for name in pairs:
            if not args.only or name in args.only:
                getattr(bench, name)()
        load = os.getloadavg()
        print()
        print(f"Date: {datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %Z}; "
              f"{os.cpu_count()} cores; load average before the last pair "
              f"{load[0]:.1f}, {load[1]:.1f}, {load[2]:.1f}")
        print()
        print(bench.table())
        if hasattr(bench, "exec_overhead"):
            overhead, direct, sh = bench.exec_overhead
            print()
            print(f"exec run overhead over starting the same child directly: "
                  f"{overhead * 1000:.1f} ms (cmd /C true alone {direct * 1000:.1f} ms, "
                  f"sh -c true alone {sh * 1000:.1f} ms)")


if __name__ == "__main__":
    main()
