"""Runs the built kestrix as a caller does and reads its one envelope line.

KESTRIX names the binary; KESTRIX_WRAPPER, when set, is a program (and its arguments) that
runs it, such as wine; KESTRIX_PLATFORM ("linux" or "windows") selects the expectations
that differ by platform.
"""

import json
import os
import re
import shlex
import subprocess
from dataclasses import dataclass

import pytest

KESTRIX = os.environ.get("KESTRIX", "")
WRAPPER = shlex.split(os.environ.get("KESTRIX_WRAPPER", ""))
PLATFORM = os.environ.get("KESTRIX_PLATFORM", "linux")

TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
GENERATED_TRACE = re.compile(r"^trace_\d{8}_[0-9a-f]{12,16}$")


@dataclass
class Run:
    code: int
    line: str
    envelope: dict
    stderr: bytes

    @property
    def data(self):
        return self.envelope["data"]

    @property
    def error(self):
        return self.envelope["error"]

    def normalized(self):
        """The line with its volatile values (duration, timestamp, generated trace) masked."""
        text = re.sub(r'"duration_seconds":[0-9.e+-]+', '"duration_seconds":D', self.line)
        text = re.sub(r'"timestamp":"[^"]*"', '"timestamp":"T"', text)
        return re.sub(r'"trace_[0-9]{8}_[0-9a-f]{12,16}"', '"TRACE"', text)


def run_kestrix(*args, exe=None, env=None, cwd=None, timeout=120, check_shape=True, **popen):
    """Runs kestrix with args and returns its exit code and parsed envelope line; popen holds
    further arguments for subprocess.run (pass_fds, preexec_fn)."""
    exe = exe or KESTRIX
    if not exe:
        pytest.fail("KESTRIX is not set")
    proc = subprocess.run(
        WRAPPER + [exe, *args],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        env=env,
        cwd=cwd,
        timeout=timeout,
        **popen,
    )
    out = proc.stdout.decode("utf-8")
    assert out.endswith("\n") and out.count("\n") == 1, (
        f"not one line: {out!r} (exit code {proc.returncode}, standard error {proc.stderr[-2000:]!r})"
    )
    line = out[:-1]
    envelope = json.loads(line)
    run = Run(proc.returncode, line, envelope, proc.stderr)
    if check_shape:
        assert_envelope_shape(run)
    return run


def assert_envelope_shape(run):
    env = run.envelope
    assert list(env) == ["data", "error", "metadata", "status", "timestamp", "trace_id"]
    assert list(env["metadata"]) == ["duration_seconds", "trace_id"]
    assert isinstance(env["metadata"]["duration_seconds"], float)
    assert env["metadata"]["trace_id"] == env["trace_id"]
    assert TIMESTAMP.match(env["timestamp"])
    if env["status"] == "success":
        assert env["error"] is None and run.code == 0
    else:
        assert env["status"] == "error" and env["data"] is None
        assert list(env["error"]) == ["code", "message", "retryable"]
        assert env["error"]["retryable"] == (env["error"]["code"] == "EXECUTION_ERROR")
        assert run.code in (1, 2)
    if PLATFORM == "linux":
        assert run.stderr == b""


def params(obj):
    """The --params text of a Python object."""
    return json.dumps(obj, ensure_ascii=False)


def ok(run):
    """The data of a successful run; fails the test with the line otherwise."""
    assert run.code == 0, run.line
    return run.data


def failed(run, code):
    """The message of a run that failed with the error code given (exit code 1)."""
    assert run.code == 1, run.line
    assert run.error["code"] == code, run.line
    return run.error["message"]


def fs(op, cwd=None, **p):
    """Runs fs op with the keyword arguments as its parameters."""
    return run_kestrix("fs", op, "--params", params(p), cwd=cwd)


def kestrix_beside(folder, *programs):
    """Copies kestrix into folder with the scripted_child fixture beside it under each name
    in programs (".exe" added for the Windows build), and returns the copy's path; the
    files <name>.stdout, .stderr, .exit and .sleep written into folder steer each fixture."""
    import shutil

    suffix = ".exe" if KESTRIX.lower().endswith(".exe") else ""
    exe = os.path.join(folder, "kestrix" + suffix)
    shutil.copy2(KESTRIX, exe)
    fixture = os.path.join(os.environ.get("KESTRIX_FIXTURES", ""), "scripted_child" + suffix)
    for name in programs:
        shutil.copy2(fixture, os.path.join(folder, name + suffix))
    return exe


# Marks a case that needs a program to be missing: on Windows the lookup finds the system's own.
SYSTEM_PROGRAMS_FOUND = pytest.mark.skipif(
    PLATFORM == "windows", reason="the Windows system directory, which the lookup searches, holds the program"
)


def script(folder, name, stdout=b"", stderr=b"", exit_code=0):
    """Sets what the scripted_child copy called name in folder prints and exits with."""
    (folder / f"{name}.stdout").write_bytes(stdout)
    (folder / f"{name}.stderr").write_bytes(stderr)
    (folder / f"{name}.exit").write_text(str(exit_code))


def recorded_args(folder, name):
    """The argument lists of every run of the scripted program name, in order."""
    path = folder / f"{name}.args"
    if not path.exists():
        return []
    runs = []
    for line in path.read_bytes().decode("utf-8").split("\n")[:-1]:
        if line == "--":
            runs.append([])
        else:
            runs[-1].append(line)
    return runs


def display_path(path):
    """The form in which kestrix reports an existing path: its real path; under Wine, whose
    drive Z: is the Unix root, the extended-length form of that path on Z:."""
    real = os.path.realpath(path)
    if PLATFORM == "windows":
        return "\\\\?\\Z:" + real.replace("/", "\\")
    return real


_sanitized = {}


def sanitized_build():
    """Whether KESTRIX was built with a sanitizer, which reserves far more address space
    than any memory cap a test can set."""
    if KESTRIX not in _sanitized:
        with open(KESTRIX, "rb") as f:
            binary = f.read()
        _sanitized[KESTRIX] = b"__asan_init" in binary or b"__ubsan_handle" in binary
    return _sanitized[KESTRIX]


def make_chain(root, depth, name, leaf="leaf.txt", content="leaf"):
    """A chain of depth nested directories, each holding the next, built by descriptors so
    that no path text grows past the system's limit; the deepest holds the file leaf."""
    fd = os.open(root, os.O_RDONLY)
    try:
        for _ in range(depth):
            os.mkdir(name, dir_fd=fd)
            child = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = child
        with open(os.open(leaf, os.O_WRONLY | os.O_CREAT, dir_fd=fd), "w") as f:
            f.write(content)
    finally:
        os.close(fd)


def names_at(root, depth, name):
    """The entries (name to lstat result) of the directory depth levels of name below root,
    reached by descriptors; FileNotFoundError when the chain ends before it."""
    fd = os.open(root, os.O_RDONLY)
    try:
        for _ in range(depth):
            child = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = child
        return {n: os.stat(n, dir_fd=fd, follow_symlinks=False) for n in os.listdir(fd)}
    finally:
        os.close(fd)


OLD_BYTES = bytes(range(256)) * 12 + b"old tail" * 16  # 3,200 bytes


@pytest.fixture
def full_tmpfs(tmp_path):
    """A 1 MiB tmpfs holding the 3,200-byte file out (OLD_BYTES) and the empty file empty,
    with every other block taken; mounted for the test, so it needs root."""
    if os.geteuid() != 0:
        pytest.skip("mounts a file system of its own")
    mount = tmp_path / "full"
    mount.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount)],
                      capture_output=True).returncode != 0:
        pytest.skip("no tmpfs can be mounted here")
    try:
        (mount / "out").write_bytes(OLD_BYTES)
        (mount / "empty").write_bytes(b"")
        filler = os.open(mount / "filler", os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(filler, b"f" * 4096):
                pass
        except OSError:
            pass
        finally:
            os.close(filler)
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=True)
