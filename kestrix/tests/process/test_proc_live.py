"""proc against processes of this machine through the tasklist and taskkill stand-ins, and
the stand-ins themselves."""

import os
import re
import secrets
import shutil
import signal
import subprocess

import pytest

import conftest
from conftest import KESTRIX, PLATFORM, params, run_kestrix

pytestmark = pytest.mark.skipif(
    PLATFORM != "linux", reason="checked against /proc through the Linux stand-ins"
)

BIN = os.path.dirname(KESTRIX)
CSV_LINE = re.compile(r'^"[^"\r\n]*","(\d+)","(Console|Services)","\d+","\d{1,3}(,\d{3})* K"$')
NO_TASKS = "INFO: No tasks are running which match the specified criteria.\r\n"
NO_SUCH_PID = 4194305  # above the largest pid_max Linux allows


@pytest.fixture
def sleeper(tmp_path):
    """A process with a name of its own, longer than the kernel's 15-character command name."""
    name = "kxsleeper_" + secrets.token_hex(6)
    program = tmp_path / name
    shutil.copy2(shutil.which("sleep"), program)
    proc = subprocess.Popen([str(program), "300"])
    yield name, proc
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def ok(*args):
    """The data of the proc operation that args name, which must succeed."""
    return conftest.ok(run_kestrix("proc", *args))


def test_list_search_detail_and_kill_of_a_started_process(sleeper):
    name, proc = sleeper
    entry = {"name": name, "pid": proc.pid}
    assert ok("list", "--params", params({"pattern": name.upper()})) == {"count": 1, "processes": [entry]}
    assert ok("search", "--params", params({"pattern": name[2:12]})) == {"count": 1, "processes": [entry]}

    raw = ok("detail", "--params", params({"pid": proc.pid}))["raw"]
    assert f"Image Name:   {name}\r\n" in raw
    assert f"PID:          {proc.pid}\r\n" in raw
    assert re.search(r"Mem Usage:    \d{1,3}(,\d{3})* K\r\n", raw)

    assert ok("kill", "--params", params({"pid": proc.pid})) == {"killed": True, "pid": proc.pid}
    assert proc.wait(timeout=10) == -signal.SIGKILL
    assert ok("list", "--params", params({"pattern": name})) == {"count": 0, "processes": []}
    assert ok("detail", "--params", params({"pid": proc.pid}))["raw"] == NO_TASKS


def test_stats_tree_and_list_agree_on_the_shape():
    stats = ok("stats")
    assert stats["note"] == "process count summary"
    assert 1 <= stats["count"] <= 200
    for op in ["tree", "list"]:
        data = ok(op)
        assert data["count"] == len(data["processes"]) <= 200
        assert all(list(p) == ["name", "pid"] and isinstance(p["pid"], int) for p in data["processes"])


def test_detail_and_kill_of_a_pid_no_process_has():
    assert ok("detail", "--params", params({"pid": NO_SUCH_PID})) == {"pid": NO_SUCH_PID, "raw": NO_TASKS}
    assert ok("kill", "--params", params({"pid": NO_SUCH_PID})) == {"killed": True, "pid": NO_SUCH_PID}


def standin(name, *args, **kwargs):
    # A session of its own: whatever the stand-in signals, it cannot be the test's group.
    return subprocess.run([os.path.join(BIN, name), *args], capture_output=True, timeout=30,
                          start_new_session=True, **kwargs)


def test_tasklist_csv_has_one_quoted_line_per_process(sleeper):
    name, proc = sleeper
    out = standin("tasklist", "/fo", "csv", "/nh")
    assert out.returncode == 0 and out.stderr == b""
    lines = out.stdout.decode("utf-8", "replace").split("\r\n")
    assert lines[-1] == ""
    pids = []
    for line in lines[:-1]:
        match = CSV_LINE.match(line)
        assert match, line
        pids.append(int(match.group(1)))
    assert pids == sorted(set(pids))
    assert any(line.startswith(f'"{name}","{proc.pid}",') for line in lines)


@pytest.mark.parametrize("words", ["PID eq {}", "pid EQ {}", "PID  eq   {}"])
def test_tasklist_list_view_of_one_process(sleeper, words):
    name, proc = sleeper
    out = standin("tasklist", "/FO", "LIST", "/FI", words.format(proc.pid))
    assert out.returncode == 0
    assert out.stdout.decode().startswith(f"\r\nImage Name:   {name}\r\nPID:          {proc.pid}\r\n")


@pytest.mark.parametrize(
    "args",
    [
        ["/fo", "csv"],
        ["/fo", "table", "/nh"],
        ["/fo", "list", "/fi", "IMAGENAME eq sleep"],
        ["/fo", "list", "/fi", "PID eq 1x"],
        ["/fo", "list", "/fi", "PID gt 1"],
        ["/x"],
    ],
)
def test_tasklist_refuses_other_arguments(args):
    out = standin("tasklist", *args)
    assert out.returncode == 1 and out.stdout == b"" and out.stderr.startswith(b"ERROR: ")


def test_taskkill_ends_a_process(sleeper):
    name, proc = sleeper
    out = standin("taskkill", "/PID", str(proc.pid), "/F")
    assert out.returncode == 0
    assert out.stdout == f"SUCCESS: The process with PID {proc.pid} has been terminated.\r\n".encode()
    assert proc.wait(timeout=10) == -signal.SIGKILL


def test_taskkill_without_force_asks_the_process_to_end(sleeper):
    name, proc = sleeper
    out = standin("taskkill", "/pid", str(proc.pid))
    assert out.returncode == 0
    assert proc.wait(timeout=10) == -signal.SIGTERM


# 0 and ids that do not fit a process id would make kill() signal whole process groups.
@pytest.mark.parametrize("pid", [str(NO_SUCH_PID), "0", "-1", "2147483648", "4294967295", "18446744073709551615", "abc", ""])
def test_taskkill_of_no_such_process_exits_128(pid):
    out = standin("taskkill", "/PID", pid, "/F")
    assert out.returncode == 128
    assert out.stdout == b""
    assert out.stderr == f'ERROR: The process "{pid}" not found.\r\n'.encode()


@pytest.mark.parametrize("args", [[], ["/F"], ["/PID"], ["/PID", "1", "/T"], ["/IM", "sleep"]])
def test_taskkill_refuses_other_arguments(args):
    out = standin("taskkill", *args)
    assert out.returncode == 1 and out.stderr.startswith(b"ERROR: Invalid syntax.")
