"""Faults around a run: standard output closed, broken or full; memory running out at
every step; a very large child output; a tree that changes or loops under a walk; many
runs at once. Each case checks the one envelope line, the exit code, and that nothing the
run did was lost or left half done."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import threading

import pytest

from conftest import (GENERATED_TRACE, KESTRIX, OLD_BYTES, PLATFORM, WRAPPER, Run,
                      assert_envelope_shape, params, run_kestrix, sanitized_build)

linux_only = pytest.mark.skipif(PLATFORM != "linux",
                                reason="descriptors, limits and links of the Linux build")
FIXTURES = os.environ.get("KESTRIX_FIXTURES", "")
OUT_OF_MEMORY = {"code": "EXECUTION_ERROR", "message": "out of memory: out of memory",
                 "retryable": True}


def envelope_of(proc):
    """The Run of a finished kestrix process whose output was captured."""
    out = proc.stdout.decode("utf-8")
    assert out.endswith("\n") and out.count("\n") == 1, f"not one line: {out[:300]!r}"
    run = Run(proc.returncode, out[:-1], json.loads(out), proc.stderr)
    assert_envelope_shape(run)
    return run


def flood(out_bytes, err_bytes=0):
    return f'"{os.path.join(FIXTURES, "flood")}" {out_bytes} {err_bytes}'


# standard output closed, broken or full


@linux_only
@pytest.mark.parametrize("redirections", [">&-", "<&- >&- 2>&-"])
def test_closed_output_leaves_the_written_file_exact(tmp_path, redirections):
    # The file opened by the run must not take over the closed descriptor: the envelope
    # would then land in it.
    target = tmp_path / "f.txt"
    request = params({"path": str(target), "content": "exact content\n"})
    proc = subprocess.run(f"exec \"{KESTRIX}\" fs write --params '{request}' {redirections}",
                          shell=True, capture_output=True)
    assert proc.returncode == 0
    assert proc.stderr == b""
    assert target.read_bytes() == b"exact content\n"


def run_into_closed_pipe(args):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        return subprocess.run([KESTRIX, *args], stdout=write_end, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=120)
    finally:
        os.close(write_end)


@linux_only
def test_broken_pipe_after_a_write_keeps_the_file(tmp_path):
    target = tmp_path / "f.txt"
    content = "line\n" * 20000
    proc = run_into_closed_pipe(["fs", "write", "--params",
                                 params({"path": str(target), "content": content})])
    # The caller never got the answer, so the run does not report success.
    assert proc.returncode == 1
    assert proc.stderr == b""
    assert target.read_text() == content


@linux_only
def test_broken_pipe_after_a_command(tmp_path):
    marker = tmp_path / "ran"
    proc = run_into_closed_pipe(["exec", "run", "--params",
                                 params({"command": f"echo done > '{marker}'"})])
    assert proc.returncode == 1
    assert proc.stderr == b""
    assert marker.read_text() == "done\n"


@linux_only
def test_reader_that_hangs_up_mid_line(tmp_path):
    # A line of 16 MiB cannot be written in one piece into a pipe; the reader leaves after
    # the first bytes.
    source = tmp_path / "big.txt"
    source.write_bytes(b"a" * (16 << 20))
    proc = subprocess.Popen([KESTRIX, "fs", "read", "--params", params({"path": str(source)})],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    head = proc.stdout.read(64)
    proc.stdout.close()
    stderr = proc.stderr.read()
    assert proc.wait(timeout=120) == 1  # ended on its own, not by a signal
    assert stderr == b""
    assert head.startswith(b'{"data":{"binary":false,"content":"aaa')
    assert source.stat().st_size == 16 << 20


@linux_only
@pytest.mark.parametrize(
    "args, exit_code",
    [(["sys", "env", "--params", '{"key":"HOME"}'], 1),  # a success the caller never saw
     (["fs", "nope"], 1),
     (["fs", "stat", "--params", "{"], 2)],
)
def test_full_output_device(args, exit_code):
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([KESTRIX, *args], stdout=full, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=60)
    assert proc.returncode == exit_code
    assert proc.stderr == b""


@linux_only
def test_non_blocking_output_still_gets_the_whole_line(tmp_path):
    source = tmp_path / "m.txt"
    source.write_text("x" * 1000000)  # far more than a pipe holds
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    proc = subprocess.Popen([KESTRIX, "fs", "read", "--params", params({"path": str(source)})],
                            stdout=write_end, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    os.close(write_end)
    threading.Event().wait(0.5)  # the pipe fills before anyone reads
    with os.fdopen(read_end, "rb") as reader:
        line = reader.read()
    assert proc.wait(timeout=60) == 0
    assert line.count(b"\n") == 1 and json.loads(line)["data"]["size_bytes"] == 1000000


@linux_only
def test_output_open_for_reading_only_is_not_a_success():
    with open("/dev/null", "rb") as read_only:
        proc = subprocess.run([KESTRIX, "sys", "env", "--params", '{"key":"HOME"}'],
                              stdout=read_only, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              timeout=60)
    assert proc.returncode == 1
    assert proc.stderr == b""


@linux_only
@pytest.mark.parametrize(
    "args",
    [["fs", "copy", "--params", params({"src": "small.txt", "dst": "/dev/stdout"})],
     ["fs", "copy", "--params", params({"src": "small.txt", "dst": "/proc/self/fd/2"})],
     ["fs", "write", "--params", params({"path": "/dev/stdout", "content": "injected\n"})],
     ["fs", "read", "--params", params({"path": "/dev/stdout"})],
     ["fs", "read", "--params", params({"path": "/dev/stdin"})]],
)
def test_paths_naming_the_runs_own_streams_are_refused(tmp_path, args):
    (tmp_path / "small.txt").write_text("abc\n")
    # Written there, bytes would come before the line; read, the pipe would wait on kestrix.
    proc = subprocess.run([KESTRIX, *args], capture_output=True, stdin=subprocess.PIPE,
                          cwd=tmp_path, timeout=60)
    run = envelope_of(proc)
    assert run.code == 1 and run.stderr == b""
    assert run.error["message"] == ("invalid input parameter: "
                                    "the path names a standard stream of this process")


@linux_only
def test_standard_input_that_is_a_file_can_be_read(tmp_path):
    (tmp_path / "in.txt").write_text("given\n")
    with open(tmp_path / "in.txt", "rb") as given:
        proc = subprocess.run([KESTRIX, "fs", "read", "--params", params({"path": "/dev/stdin"})],
                              stdin=given, capture_output=True, timeout=60)
    assert envelope_of(proc).data["content"] == "given\n"


# limits of file size and stack




def replace_request(op, content, dst="out"):
    # "copy unstated" copies a file of procfs that states a size of 0 and holds the run's
    # own environment (see unstated).
    if op == "write":
        return {"path": dst, "content": content}
    if op == "copy unstated":
        return {"src": "/proc/self/environ", "dst": dst}
    return {"src": "src", "dst": dst}


def unstated(value):
    """An environment for kestrix holding value, and its block as /proc/self/environ shows
    it to the run."""
    env = {k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")}
    env["E"] = value
    return env, "".join(f"{k}={v}\0" for k, v in env.items())


@linux_only
@pytest.mark.parametrize("op", ["write", "copy", "copy unstated"])
@pytest.mark.parametrize("existing", [False, True], ids=["new", "existing"])
def test_file_size_limit_leaves_the_destination_as_it_was(tmp_path, op, existing):
    env, content = unstated("a" * 5000)
    (tmp_path / "src").write_text(content)
    out = tmp_path / "out"
    if existing:
        out.write_bytes(OLD_BYTES)
        os.link(out, tmp_path / "other name")
    proc = subprocess.run(["prlimit", "--fsize=1000", KESTRIX, "fs", op.split()[0], "--params",
                           params(replace_request(op, content))], env=env,
                          capture_output=True, stdin=subprocess.DEVNULL, cwd=tmp_path, timeout=60)
    run = envelope_of(proc)
    assert run.code == 1 and run.stderr == b""
    assert run.error == {"code": "EXECUTION_ERROR", "retryable": True,
                         "message": "file too large: File too large (os error 27)"}
    if existing:
        assert out.read_bytes() == OLD_BYTES
        assert (tmp_path / "other name").read_bytes() == OLD_BYTES
    else:
        assert not out.exists()


@linux_only
@pytest.mark.parametrize("source", ["/sys/devices/system/cpu/online",
                                    "/sys/kernel/mm/transparent_hugepage/enabled"])
def test_file_size_limit_counts_what_a_sysfs_file_holds(tmp_path, source):
    # sysfs states 4,096 bytes for every attribute, whatever it holds; the limit is settled
    # on the bytes it really holds.
    if not os.path.exists(source) or os.stat(source).st_size <= 200:
        pytest.skip("no such sysfs file here")
    with open(source, "rb") as f:
        held = f.read()
    assert len(held) < 200
    proc = subprocess.run(["prlimit", "--fsize=200", KESTRIX, "fs", "copy", "--params",
                           params({"src": source, "dst": "copied"})],
                          capture_output=True, stdin=subprocess.DEVNULL, cwd=tmp_path, timeout=60)
    assert envelope_of(proc).code == 0, proc.stdout
    assert (tmp_path / "copied").read_bytes() == held


@linux_only
@pytest.mark.parametrize("op", ["write", "copy", "copy unstated"])
@pytest.mark.parametrize("chain", [["sub/t/made"], ["sub/second", "t/made"]],
                         ids=["absolute", "relative chain"])
def test_failed_replacement_through_a_dangling_link_removes_what_it_made(tmp_path, op, chain):
    # The call made the file at the links' end, so a failure removes it again; the links
    # stay as they were, and lead to the file once a call succeeds.
    (tmp_path / "sub" / "t").mkdir(parents=True)
    at = tmp_path
    for i, target in enumerate(chain):
        os.symlink(str(tmp_path / target) if len(chain) == 1 else target,
                   at / ("link" if i == 0 else os.path.basename(chain[0])))
        at = tmp_path / os.path.dirname(chain[0])
    made = tmp_path / "sub" / "t" / "made"
    env, content = unstated("a" * 100)
    (tmp_path / "src").write_text(content)
    request = ["fs", op.split()[0], "--params", params(replace_request(op, content, "link"))]
    proc = subprocess.run(["prlimit", "--fsize=2", KESTRIX, *request], env=env,
                          capture_output=True, stdin=subprocess.DEVNULL, cwd=tmp_path, timeout=60)
    assert envelope_of(proc).error == {"code": "EXECUTION_ERROR", "retryable": True,
                                       "message": "file too large: File too large (os error 27)"}
    assert not os.path.lexists(made)
    assert os.path.islink(tmp_path / "link")
    proc = subprocess.run([KESTRIX, *request], env=env, capture_output=True,
                          stdin=subprocess.DEVNULL, cwd=tmp_path, timeout=60)
    assert envelope_of(proc).code == 0
    assert made.read_text() == content and os.path.islink(tmp_path / "link")


@linux_only
@pytest.mark.parametrize("op", ["write", "copy", "copy unstated"])
@pytest.mark.parametrize("size, fits", [(125000, False), (3000, True), (0, True)])
def test_replacing_on_a_full_disk(full_tmpfs, tmp_path, op, size, fits):
    # Space is settled before the old contents are touched: what fits in the file's own
    # blocks is written, anything more fails with the old bytes whole.
    if op == "copy unstated" and size == 0:
        pytest.skip("an environment block is never empty")
    env, content = unstated("n" * size) if op == "copy unstated" else (None, "n" * size)
    source = tmp_path / "src"
    source.write_text(content)
    inode = (full_tmpfs / "out").stat().st_ino
    request = replace_request(op, content)
    if op == "copy":
        request["src"] = str(source)
    proc = subprocess.run([KESTRIX, "fs", op.split()[0], "--params", params(request)], env=env,
                          capture_output=True, stdin=subprocess.DEVNULL, cwd=full_tmpfs,
                          timeout=60)
    run = envelope_of(proc)
    if fits:
        assert run.code == 0, run.line
        assert (full_tmpfs / "out").read_bytes() == content.encode()
    else:
        assert run.code == 1
        assert run.error == {"code": "EXECUTION_ERROR", "retryable": True,
                             "message": "no storage space: No space left on device (os error 28)"}
        assert (full_tmpfs / "out").read_bytes() == OLD_BYTES
    assert (full_tmpfs / "out").stat().st_ino == inode


def mounted_image(tmp_path, kind, mkfs, size):
    """Mounts a fresh volume that mkfs (a command taking the image last) makes on an image
    file of size bytes, for the test; it needs root and the command."""
    if PLATFORM != "linux" or os.geteuid() != 0 or not shutil.which(mkfs[0]):
        pytest.skip("mounts a file system of its own")
    image = tmp_path / f"{kind}.img"
    with open(image, "wb") as f:
        f.truncate(size)
    mount = tmp_path / kind
    mount.mkdir()
    made = subprocess.run(mkfs + [str(image)], capture_output=True)
    if made.returncode != 0 or subprocess.run(["mount", "-o", "loop", str(image), str(mount)],
                                              capture_output=True).returncode != 0:
        pytest.skip(f"no {kind} volume can be mounted here")
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True)


@pytest.fixture
def reflink_volume(tmp_path):
    """A small XFS volume that shares blocks between copies."""
    yield from mounted_image(tmp_path, "xfs", ["mkfs.xfs", "-q", "-m", "reflink=1"], 320 << 20)


@pytest.fixture
def ext2_volume(tmp_path):
    """A small ext2 volume, which cannot reserve space (it has no fallocate)."""
    yield from mounted_image(tmp_path, "ext2", ["mkfs.ext2", "-q", "-F", "-m", "0"], 16 << 20)


@pytest.mark.parametrize("before", [None, b"x" * 100, OLD_BYTES * 3000],
                         ids=["new", "shorter", "longer"])
def test_copy_by_reflink_gives_the_same_file(reflink_volume, before):
    blob = os.urandom(5 << 20) + b"unaligned tail"
    (reflink_volume / "src").write_bytes(blob)
    dst = reflink_volume / "dst"
    if before is not None:
        dst.write_bytes(before)
        os.link(dst, reflink_volume / "other name")
    run = run_kestrix("fs", "copy", "--params", params({"src": "src", "dst": "dst"}),
                      cwd=reflink_volume)
    assert run.code == 0, run.line
    assert dst.read_bytes() == blob
    if before is not None:
        assert (reflink_volume / "other name").read_bytes() == blob
    # The copy shares the source's blocks: it takes no room of its own.
    used = shutil.disk_usage(reflink_volume).used
    (reflink_volume / "src").unlink()
    assert shutil.disk_usage(reflink_volume).used == used


def fill_up(volume, leave):
    """Takes the free room of volume but for about leave bytes."""
    filler = volume / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
    try:
        for chunk in (1 << 20, 4096):
            try:
                while os.write(fd, b"f" * chunk):
                    pass
            except OSError:
                pass
        os.fsync(fd)
        os.ftruncate(fd, max(0, os.fstat(fd).st_size - leave))
        os.fsync(fd)
    finally:
        os.close(fd)
    os.sync()


def test_overwriting_shared_blocks_on_a_nearly_full_volume(reflink_volume, tmp_path):
    # A file that shares its blocks with another needs new ones to be overwritten: when the
    # room is not there, the call fails before the first old byte is touched. A copy from
    # the same volume shares blocks anew and needs no room.
    old, other = os.urandom(8 << 20), os.urandom(8 << 20)
    (reflink_volume / "orig").write_bytes(old)
    (reflink_volume / "other").write_bytes(other)
    assert run_kestrix("fs", "copy", "--params", params({"src": "orig", "dst": "twin"}),
                       cwd=reflink_volume).code == 0
    outside = tmp_path / "new"
    outside.write_bytes(os.urandom(8 << 20))
    fill_up(reflink_volume, 32 << 10)
    assert shutil.disk_usage(reflink_volume).free < 100000
    for op in ("copy", "write"):
        request = ({"src": str(outside), "dst": "twin"} if op == "copy" else
                   {"path": "twin", "content": "w" * 100000})
        run = run_kestrix("fs", op, "--params", params(request), cwd=reflink_volume)
        assert run.error == {"code": "EXECUTION_ERROR", "retryable": True,
                             "message": "no storage space: No space left on device (os error 28)"}
        assert (reflink_volume / "twin").read_bytes() == old
    assert (reflink_volume / "orig").read_bytes() == old
    run = run_kestrix("fs", "copy", "--params", params({"src": "other", "dst": "twin"}),
                      cwd=reflink_volume)
    assert run.code == 0, run.line
    assert (reflink_volume / "twin").read_bytes() == other


@pytest.mark.parametrize("op, size, fits", [("write", 100000, False), ("copy", 3 << 20, False),
                                           ("write", 3000, True), ("copy", 3000, True)])
def test_overwriting_on_a_full_volume_that_cannot_reserve(ext2_volume, tmp_path, op, size, fits):
    # Where nothing can be reserved, the part past the old end is written first: running out
    # there cuts the file back with the old bytes whole. Within the old length, the file's
    # own blocks take the new bytes.
    old = os.urandom(4096)
    (ext2_volume / "out").write_bytes(old)
    os.link(ext2_volume / "out", ext2_volume / "other name")
    source = tmp_path / "src"
    source.write_bytes(os.urandom(size) if op == "copy" else b"w" * size)
    fill_up(ext2_volume, 0)
    request = ({"src": str(source), "dst": "out"} if op == "copy" else
               {"path": "out", "content": "w" * size})
    run = run_kestrix("fs", op, "--params", params(request), cwd=ext2_volume)
    if fits:
        assert run.code == 0, run.line
        assert (ext2_volume / "out").read_bytes() == source.read_bytes()
    else:
        assert run.error == {"code": "EXECUTION_ERROR", "retryable": True,
                             "message": "no storage space: No space left on device (os error 28)"}
        assert (ext2_volume / "out").read_bytes() == old
    assert (ext2_volume / "other name").read_bytes() == (ext2_volume / "out").read_bytes()


@linux_only
def test_small_stack_limit(tmp_path):
    for args in (["proc", "list"], ["sys", "net"]):
        proc = subprocess.run(["prlimit", "--stack=65536", KESTRIX, *args], capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=60)
        assert envelope_of(proc).code == 0


def nested(depth, kind):
    """A parameters text of depth arrays, or objects of the one key a, inside one another."""
    if kind == "arrays":
        return "[" * depth + "]" * depth
    return '{"a":' * (depth - 1) + "{}" + "}" * (depth - 1)


@linux_only
@pytest.mark.parametrize(
    "kind, depth, args, code, error",
    [("arrays", 127, ["sys", "cpu"], 1, ("INVALID_PARAMS", "params must be a JSON object")),
     ("arrays", 128, ["sys", "cpu"], 2,
      ("BAD_PARAMS_JSON", "recursion limit exceeded at line 1 column 128")),
     ("objects", 127, ["sys", "env"], 0, None),
     ("objects", 128, ["sys", "env"], 2,
      ("BAD_PARAMS_JSON", "recursion limit exceeded at line 1 column 636"))],
)
def test_deeply_nested_parameters_under_a_small_stack(kind, depth, args, code, error):
    # Arguments and environment share the stack's room (a quarter of its limit at most),
    # so the environment keeps only where a sanitized build reports.
    env = {k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")}
    proc = subprocess.run(["prlimit", "--stack=32768", KESTRIX, *args, "--params",
                           nested(depth, kind)],
                          capture_output=True, stdin=subprocess.DEVNULL, env=env, timeout=60)
    run = envelope_of(proc)
    assert run.code == code
    if error:
        assert (run.error["code"], run.error["message"]) == error
    else:
        assert run.data["count"] == len(env)


# memory running out, at every step


def run_capped(limit, args, may_fail_to_start=False):
    """Runs kestrix with its address space capped at limit bytes. With may_fail_to_start,
    gives None for a process that ended without a word on standard output, as one does
    under a cap too small for the program to be loaded and started at all."""
    proc = subprocess.run(["prlimit", f"--as={limit}", KESTRIX, *args], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=120)
    if may_fail_to_start and proc.stdout == b"" and proc.returncode not in (0, 1, 2):
        return None
    return envelope_of(proc)


def smallest_start(args):
    """The smallest cap, to 64 KiB, under which kestrix answers args at all."""
    low, high = 1 << 20, 256 << 20
    assert run_capped(high, args) is not None
    while high - low > 64 << 10:
        middle = (low + high) // 2
        if run_capped(middle, args, may_fail_to_start=True) is None:
            low = middle
        else:
            high = middle
    return high


def sweep(args, span, step, judge):
    """Runs args under every cap from a little below the smallest one that starts the
    program up through span, and hands each answer to judge (from the smallest cap that
    starts it on, every run must answer); returns the outcomes met, in order."""
    first = smallest_start(args)
    start = first - 4 * step
    outcomes = []
    for limit in range(start, start + span, step):
        run = run_capped(limit, args, may_fail_to_start=limit < first)
        if run is None:
            continue
        outcome = judge(run)
        if not outcomes or outcomes[-1] != outcome:
            outcomes.append(outcome)
    return outcomes


needs_caps = pytest.mark.skipif(
    PLATFORM != "linux" or sanitized_build(),
    reason="caps the Linux address space, which a sanitizer reserves beyond any cap")


@needs_caps
def test_write_under_every_memory_cap(tmp_path):
    target = tmp_path / "w.txt"
    content = "ünïcode and plain text\n" * 4000  # about 100 KiB, one argument
    expected = content.encode("utf-8")
    args = ["fs", "write", "--params", params({"path": str(target), "content": content})]

    def judge(run):
        # The file is either untouched (gone) or whole: never cut short.
        on_disk = target.read_bytes() if target.exists() else None
        assert on_disk in (None, expected)
        if target.exists():
            target.unlink()
        if run.code == 0:
            assert run.data["bytes_written"] == len(expected)
            assert run.data["sha256"] == hashlib.sha256(expected).hexdigest()
            assert on_disk == expected
            return "success"
        assert run.code == 1 and run.error == OUT_OF_MEMORY
        return "out of memory"

    assert sweep(args, 4 << 20, 16 << 10, judge) == ["out of memory", "success"]


@needs_caps
@pytest.mark.parametrize("cap_mib", [24, 28, 32])
@pytest.mark.parametrize("op", ["write", "delete", "list", "search"])
def test_small_operations_under_small_memory_caps(tmp_path, cap_mib, op):
    # The C library's and the digest library's own allocations must fit wherever the
    # operation's data does.
    tree = tmp_path / "tree"
    (tree / "fa" / "fb").mkdir(parents=True)
    names = ["f1", "fa", "fa/f2", "fa/fb", "fa/fb/f3"]
    for name in names[0::2]:
        (tree / name).write_text("x")
    target = tmp_path / "w.txt"
    request = {"write": {"path": str(target), "content": "abc"},
               "delete": {"path": str(tree)},
               "list": {"path": str(tree), "recursive": True},
               "search": {"path": str(tree), "pattern": "f"}}[op]
    run = run_capped(cap_mib << 20, ["fs", op, "--params", params(request)])
    assert run.code == 0, run.line
    if op == "write":
        assert target.read_bytes() == b"abc" and run.data["bytes_written"] == 3
    elif op == "delete":
        assert not tree.exists()
    else:
        paths = ([e["path"] for e in run.data["entries"]] if op == "list"
                 else run.data["matches"])
        assert sorted(os.path.relpath(p, tree) for p in paths) == names


@needs_caps
@pytest.mark.parametrize("op", ["write", "delete"])
def test_small_operations_under_every_memory_cap(tmp_path, op):
    tree = tmp_path / "tree"
    target = tmp_path / "w.txt"

    def prepare():
        (tree / "a" / "b").mkdir(parents=True, exist_ok=True)
        (tree / "a" / "b" / "f").write_text("x")
        if target.exists():
            target.unlink()

    request = ({"path": str(target), "content": "abc"} if op == "write"
               else {"path": str(tree)})
    args = ["fs", op, "--params", params(request)]

    def judge(run):
        if op == "write" and target.exists():
            assert target.read_bytes() == b"abc"  # never cut short
        if run.code == 0:
            assert target.read_bytes() == b"abc" if op == "write" else not tree.exists()
            outcome = "success"
        else:
            assert run.code == 1 and run.error["code"] == "EXECUTION_ERROR"
            assert run.error["message"].startswith("out of memory: "), run.error
            outcome = "out of memory"
        prepare()
        return outcome

    prepare()
    assert sweep(args, 2 << 20, 64 << 10, judge) == ["out of memory", "success"]


@needs_caps
def test_read_under_every_memory_cap(tmp_path):
    source = tmp_path / "r.txt"
    text = "line of text with \"quotes\" and a tab\t\n" * 100000  # about 4 MiB
    source.write_text(text)
    args = ["fs", "read", "--params", params({"path": str(source)})]

    def judge(run):
        if run.code == 0:
            assert run.data["content"] == text and run.data["size_bytes"] == len(text)
            return "success"
        assert run.code == 1 and run.error == OUT_OF_MEMORY
        return "out of memory"

    assert sweep(args, 24 << 20, 256 << 10, judge) == ["out of memory", "success"]
    assert source.read_text() == text


@needs_caps
def test_command_with_large_output_under_every_memory_cap():
    size = 4 << 20
    args = ["exec", "run", "--params", params({"command": flood(size, 4096)})]

    def judge(run):
        if run.code == 0 and run.data["returncode"] != 0:
            # The child inherits the cap: under the smallest ones it cannot load or run
            # itself, and its own failure is reported as it happened.
            out = run.data["stdout"]
            assert out == "o" * len(out) and len(out) < size and run.data["stderr"]
            return "child failed"
        if run.code == 0:
            assert run.data["stdout"] == "o" * size and run.data["stderr"] == "e" * 4096
            return "success"
        assert run.code == 1
        if run.error["code"] == "COMMAND_FAILED":
            # The child or a reader thread could not be started: the system's own text.
            assert re.fullmatch(r".+ \(os error \d+\)", run.error["message"]), run.error
            return "not started"
        assert run.error == OUT_OF_MEMORY
        return "out of memory"

    outcomes = sweep(args, 64 << 20, 512 << 10, judge)
    assert outcomes[-1] == "success"
    assert set(outcomes) <= {"out of memory", "not started", "child failed", "success"}
    assert "out of memory" in outcomes


# a very large child output


@linux_only
def test_one_gibibyte_of_command_output(tmp_path):
    if sanitized_build():
        pytest.skip("the plain build shows this; instrumented, it takes minutes")
    size = 1 << 30
    out_file = tmp_path / "line.json"
    with open(out_file, "wb") as out:
        proc = subprocess.run([KESTRIX, "exec", "run", "--params", params({"command": flood(size)})],
                              stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              timeout=600)
    assert proc.stderr == b""
    total = out_file.stat().st_size
    with open(out_file, "rb") as f:
        head = f.read(4096)
        f.seek(max(0, total - 4096))
        tail = f.read()
    assert tail.endswith(b"}\n")
    if total < 1 << 20:
        # Not enough memory here: then the one answer is the out-of-memory error.
        run = envelope_of(subprocess.CompletedProcess([], proc.returncode, head, b""))
        assert run.code == 1 and run.error == OUT_OF_MEMORY
        return
    assert proc.returncode == 0
    prefix = b'{"data":{"command":' + json.dumps(flood(size)).encode() + \
        b',"returncode":0,"stderr":"","stdout":"'
    assert head.startswith(prefix)
    suffix = tail[tail.rindex(b'","timeout":60},'):]
    ending = json.loads(b'{"data":{"stdout":"' + suffix)
    assert ending["status"] == "success" and ending["error"] is None
    assert GENERATED_TRACE.match(ending["trace_id"])
    assert total == len(prefix) + size + len(suffix)
    # Every byte between holds the child's output, with not one lost or changed.
    with open(out_file, "rb") as f:
        f.seek(len(prefix))
        left = size
        while left:
            chunk = f.read(min(left, 64 << 20))
            assert chunk and chunk.count(b"o") == len(chunk)
            left -= len(chunk)
    assert b"\n" not in head and tail.count(b"\n") == 1


# a tree that changes or loops under a walk


def make_wide_tree(root, dirs, files):
    root.mkdir()
    for d in range(dirs):
        sub = root / f"d{d:03d}"
        sub.mkdir()
        for f in range(files):
            (sub / f"f{f:03d}.txt").write_bytes(b"")


def assert_records_hang_together(root, paths, dirs_seen):
    """Every record lies below root, and its parent is root or a directory recorded before
    it (records come in pre-order, and nothing is reported twice)."""
    assert len(paths) == len(set(paths))
    recorded = set()
    for p in paths:
        parent = os.path.dirname(p)
        assert parent == str(root) or (parent in recorded and parent in dirs_seen), p
        recorded.add(p)


@linux_only
@pytest.mark.parametrize("op", ["list", "search"])
def test_tree_removed_during_the_walk(tmp_path, op):
    for attempt in range(3):
        root = tmp_path / f"tree{attempt}"
        make_wide_tree(root, 150, 100)
        dirs = {str(root / f"d{d:03d}") for d in range(150)}
        request = ({"path": str(root), "recursive": True} if op == "list"
                   else {"path": str(root), "pattern": "", "max_depth": 10})
        proc = subprocess.Popen([KESTRIX, "fs", op, "--params", params(request)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        shutil.rmtree(root)
        out, err = proc.communicate(timeout=120)
        run = envelope_of(subprocess.CompletedProcess([], proc.returncode, out, err))
        assert run.code == 0
        paths = ([e["path"] for e in run.data["entries"]] if op == "list"
                 else run.data["matches"])
        assert run.data["count"] == len(paths)
        assert_records_hang_together(root, paths, dirs)


@linux_only
def test_directories_swapped_for_links_during_the_walk(tmp_path):
    # Directories turn into links to a folder outside the tree while the walk runs: the
    # walk never follows one, so nothing from outside is ever reported.
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "SECRET.txt").write_bytes(b"")
    root = tmp_path / "tree"
    make_wide_tree(root, 150, 100)
    subs = [root / f"d{d:03d}" for d in range(150)]

    def swap():
        for sub in subs:
            moved = sub.with_name(sub.name + ".old")
            os.rename(sub, moved)
            os.symlink(outside, sub)

    proc = subprocess.Popen([KESTRIX, "fs", "list", "--params",
                             params({"path": str(root), "recursive": True})],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    swapper = threading.Thread(target=swap)
    swapper.start()
    out, err = proc.communicate(timeout=120)
    swapper.join()
    run = envelope_of(subprocess.CompletedProcess([], proc.returncode, out, err))
    assert run.code == 0
    names = [e["name"] for e in run.data["entries"]]
    assert "SECRET.txt" not in names
    assert all(e["path"].startswith(str(root) + "/") for e in run.data["entries"])


@pytest.fixture
def link_loops(tmp_path):
    """A tree whose links lead back into it, to themselves and to each other."""
    if PLATFORM != "linux":
        pytest.skip("symbolic links of the Linux build")
    root = tmp_path / "root"
    (root / "a" / "b").mkdir(parents=True)
    (root / "a" / "b" / "f.txt").write_text("f")
    os.symlink("..", root / "a" / "b" / "up")             # to its parent
    os.symlink(root, root / "a" / "to_root")               # to the root itself
    os.symlink("self", root / "self")                      # to itself
    os.symlink("pong", root / "ping")                      # to each other
    os.symlink("ping", root / "pong")
    return root


LOOP_RECORDS = ["a", "a/b", "a/b/f.txt", "a/b/up", "a/to_root", "ping", "pong", "self"]


@pytest.mark.parametrize("op", ["list", "search"])
def test_walk_through_link_loops_records_each_link_once(link_loops, op):
    request = ({"path": str(link_loops), "recursive": True} if op == "list"
               else {"path": str(link_loops), "pattern": "", "max_depth": 1000})
    run = run_kestrix("fs", op, "--params", params(request))
    assert run.code == 0
    paths = ([e["path"] for e in run.data["entries"]] if op == "list"
             else run.data["matches"])
    assert sorted(os.path.relpath(p, link_loops) for p in paths) == LOOP_RECORDS


def test_walk_from_a_link_into_a_loop(link_loops):
    # The root is followed even when it is a link; the links inside still are not.
    run = run_kestrix("fs", "list", "--params",
                      params({"path": str(link_loops / "a" / "b" / "up"), "recursive": True}))
    assert run.code == 0
    names = sorted(e["name"] for e in run.data["entries"])
    assert names == ["b", "f.txt", "to_root", "up"]


LOOP_ERROR = ("EXECUTION_ERROR", "filesystem loop or indirection limit (e.g. symlink loop): "
              "Too many levels of symbolic links (os error 40)")


@pytest.mark.parametrize("name", ["self", "ping"])
@pytest.mark.parametrize(
    "op, request_of",
    [("read", lambda p: {"path": p}),
     ("stat", lambda p: {"path": p}),
     ("write", lambda p: {"path": p, "content": "x"}),
     ("copy", lambda p: {"src": p, "dst": p + ".copy"})],
)
def test_operations_on_a_link_loop(link_loops, name, op, request_of):
    path = str(link_loops / name)
    run = run_kestrix("fs", op, "--params", params(request_of(path)))
    assert run.code == 1
    assert (run.error["code"], run.error["message"]) == LOOP_ERROR
    assert os.readlink(path) in ("self", "pong")  # the link is left as it was
    assert not os.path.lexists(path + ".copy")


def test_delete_of_a_link_loop_removes_the_link(link_loops):
    run = run_kestrix("fs", "delete", "--params", params({"path": str(link_loops / "ping")}))
    assert run.code == 0
    assert not os.path.lexists(link_loops / "ping")
    assert os.readlink(link_loops / "pong") == "ping"


def test_delete_of_a_tree_with_link_loops(link_loops, tmp_path):
    run = run_kestrix("fs", "delete", "--params", params({"path": str(link_loops)}))
    assert run.code == 0
    assert not os.path.lexists(link_loops)
    assert list(tmp_path.iterdir()) == []


# many runs at once


def test_many_concurrent_runs_each_answer_their_own_request(tmp_path):
    # Wine's server cannot bring up two hundred processes at once on a small machine
    # without losing some; a few dozen still runs them side by side there.
    count = 200 if PLATFORM == "linux" else 24
    ops = ["env", "write", "read"] + (["exec"] if PLATFORM == "linux" else [])
    for i in range(count):
        (tmp_path / f"in{i}.txt").write_text(f"input {i}\n")
    procs = []
    for i in range(count):
        op = ops[i % len(ops)]
        if op == "env":
            args = ["sys", "env", "--params", params({"key": "KX_FAULT_REQUEST"})]
        elif op == "write":
            args = ["fs", "write", "--params",
                    params({"path": str(tmp_path / f"out{i}.txt"), "content": f"output {i}\n"})]
        elif op == "read":
            args = ["fs", "read", "--params", params({"path": str(tmp_path / f"in{i}.txt")})]
        else:
            args = ["exec", "run", "--params", params({"command": f"echo {i}"})]
        # Half pass their own identifier, half have one made.
        if i % 2 == 0:
            args += ["--trace-id", f"request-{i}"]
        env = dict(os.environ, KX_FAULT_REQUEST=str(i))
        procs.append((i, op, subprocess.Popen(WRAPPER + [KESTRIX, *args], stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                              env=env)))
    generated = []
    for i, op, proc in procs:
        out, err = proc.communicate(timeout=300)
        run = envelope_of(subprocess.CompletedProcess([], proc.returncode, out, err))
        assert run.code == 0, (i, run.line)
        if i % 2 == 0:
            assert run.envelope["trace_id"] == f"request-{i}"
        else:
            assert GENERATED_TRACE.match(run.envelope["trace_id"])
            generated.append(run.envelope["trace_id"])
        if op == "env":
            assert run.data == {"key": "KX_FAULT_REQUEST", "value": str(i)}
        elif op == "write":
            assert (tmp_path / f"out{i}.txt").read_text() == f"output {i}\n"
            assert run.data["bytes_written"] == len(f"output {i}\n")
        elif op == "read":
            assert run.data["content"] == f"input {i}\n"
        else:
            assert run.data["stdout"] == f"{i}\n"
    assert len(set(generated)) == len(generated)


# a delete whose ancestors are swapped while it runs


def stop_once_open(proc, path):
    """Stops proc with SIGSTOP as soon as it holds a descriptor of path; whether it was
    stopped before it ended."""
    fds = f"/proc/{proc.pid}/fd"
    while proc.poll() is None:
        try:
            links = [os.readlink(os.path.join(fds, n)) for n in os.listdir(fds)]
        except OSError:
            continue
        if str(path) in links:
            os.kill(proc.pid, signal.SIGSTOP)
            with open(f"/proc/{proc.pid}/stat") as f:
                while f.read().split(") ", 1)[1][0] not in "Tt":
                    f.seek(0)
            return True
    return False


@linux_only
def test_delete_keeps_to_its_tree_when_an_ancestor_is_swapped(tmp_path):
    # While /W/p/T is emptied, /W/p moves away and a link to /W/evil takes its name: the
    # removal goes on where it began and leaves /W/evil/T as it is.
    evil_tree = tmp_path / "evil" / "T"
    evil_tree.mkdir(parents=True)
    (evil_tree / "keep.txt").write_text("keep")
    for attempt in range(3):
        parent = tmp_path / f"p{attempt}"
        tree = parent / "T"
        parent.mkdir()
        make_wide_tree(tree, 20, 1000)
        proc = subprocess.Popen([KESTRIX, "fs", "delete", "--params", params({"path": str(tree)})],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        stopped = stop_once_open(proc, tree)
        if stopped and tree.exists():
            os.rename(parent, tmp_path / "moved")
            os.symlink(tmp_path / "evil", parent)
            os.kill(proc.pid, signal.SIGCONT)
        out, err = proc.communicate(timeout=120)
        if stopped and os.path.islink(parent):
            break
        shutil.rmtree(parent, ignore_errors=True)
    else:
        pytest.fail("the delete ended before it could be stopped")
    run = envelope_of(subprocess.CompletedProcess([], proc.returncode, out, err))
    assert run.code == 0, run.line
    assert (evil_tree / "keep.txt").read_text() == "keep"
    assert sorted(os.listdir(tmp_path / "evil")) == ["T"]
    assert os.listdir(tmp_path / "moved") == []


# the walk under every memory cap


@needs_caps
@pytest.mark.parametrize("op", ["list", "search"])
def test_walk_under_every_memory_cap(tmp_path, op):
    # Three levels; every cap gives the whole tree or an error, never some of it.
    leaves = [tmp_path / "t" / f"a{a}" / f"b{b}" for a in range(4) for b in range(4)]
    for d in leaves:
        d.mkdir(parents=True)
        (d / "f.txt").write_bytes(b"")
    request = ({"path": str(tmp_path / "t"), "recursive": True} if op == "list"
               else {"path": str(tmp_path / "t"), "pattern": "", "max_depth": 10})
    args = ["fs", op, "--params", params(request)]

    def judge(run):
        if run.code == 0:
            assert run.data["count"] == 4 + 16 + 16, run.line[:300]
            return "success"
        assert run.code == 1 and run.error["retryable"], run.line
        return "error"

    outcomes = sweep(args, 64 << 20, 1 << 20, judge)
    assert outcomes[-1] == "success"
