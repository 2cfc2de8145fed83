"""exec run: what the command's child writes and how it ends, through the real cmd."""

import json
import os
import resource
import shutil
import signal
import subprocess
import time

import pytest

from conftest import KESTRIX, PLATFORM, Run, assert_envelope_shape, params, run_kestrix

FIXTURES = os.environ.get("KESTRIX_FIXTURES", "")
EXE = ".exe" if PLATFORM == "windows" else ""


def exec_run(obj, *extra, **kwargs):
    return run_kestrix("exec", "run", "--params", params(obj), *extra, **kwargs)


# How a command names a program's path: quoted for the shell on Linux; bare for cmd, which
# would receive each double quote with a backslash before it (the paths hold no space).
PROGRAM = {"linux": '"{}"', "windows": "{}"}[PLATFORM]


def host_path(path):
    """path as the child's shell names it."""
    path = str(path)
    if PLATFORM == "windows":
        return "Z:" + path.replace("/", "\\")
    return path


def scripted(folder, name, stdout=b"", stderr=b"", exit=None, sleep=None):
    """A scripted child under name in folder, set up as told; the command that runs it."""
    program = folder / (name + EXE)
    shutil.copyfile(os.path.join(FIXTURES, "scripted_child" + EXE), program)
    program.chmod(0o755)
    (folder / (name + ".stdout")).write_bytes(stdout)
    (folder / (name + ".stderr")).write_bytes(stderr)
    if exit is not None:
        (folder / (name + ".exit")).write_text(str(exit))
    if sleep is not None:
        (folder / (name + ".sleep")).write_text(str(sleep))
    return PROGRAM.format(host_path(program))


def flood(out_bytes, err_bytes, code=None):
    program = host_path(os.path.join(FIXTURES, "flood" + EXE))
    return PROGRAM.format(program) + f" {out_bytes} {err_bytes}" + (
        "" if code is None else f" {code}")


def test_exit_code_is_data_and_both_outputs_are_kept(tmp_path):
    command = scripted(tmp_path, "child", b"out line\n", b"err line\n", exit=3)
    run = exec_run({"command": command})
    assert run.code == 0
    assert run.data == {
        "command": command,
        "returncode": 3,
        "stderr": "err line\n",
        "stdout": "out line\n",
        "timeout": 60,
    }


@pytest.mark.parametrize(
    "code, returncode",
    # A code with all 32 bits set reads as -1 on Windows; a POSIX exit status keeps 8 bits.
    [(0, 0), (1, 1), (255, 255), (-1, {"linux": 255, "windows": -1})],
)
def test_exit_codes(tmp_path, code, returncode):
    if isinstance(returncode, dict):
        returncode = returncode[PLATFORM]
    run = exec_run({"command": scripted(tmp_path, "child", exit=code)})
    assert run.data["returncode"] == returncode


@pytest.mark.skipif(PLATFORM != "linux", reason="POSIX signals")
def test_child_ended_by_signal_reports_minus_signal_number():
    run = exec_run({"command": "kill -9 $$"})
    assert run.code == 0
    assert run.data["returncode"] == -9


@pytest.mark.skipif(PLATFORM != "linux", reason="POSIX signals")
def test_exit_status_read_when_the_caller_ignores_sigchld():
    # An ignored SIGCHLD is inherited through exec; left so, the kernel would reap cmd.
    proc = subprocess.run(
        [KESTRIX, "exec", "run", "--params", params({"command": "echo hi; exit 3"})],
        capture_output=True, stdin=subprocess.DEVNULL, timeout=60,
        preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    envelope = json.loads(proc.stdout)
    assert proc.returncode == 0, envelope
    assert envelope["data"]["returncode"] == 3
    assert envelope["data"]["stdout"] == "hi\n"


def test_output_kept_byte_for_byte(tmp_path):
    run = exec_run(
        {"command": scripted(tmp_path, "child", b"a\xffb\r\nline \x81two\n\n", b"e\xc3\xa9\xe2\x82\n")}
    )
    assert run.data["stdout"] == "a\ufffdb\r\nline \ufffdtwo\n\n"
    assert run.data["stderr"] == "e\u00e9\ufffd\n"


def test_nothing_written(tmp_path):
    run = exec_run({"command": scripted(tmp_path, "child")})
    assert run.data["stdout"] == "" and run.data["stderr"] == ""


def test_both_pipes_filling_at_once_do_not_stall():
    run = exec_run({"command": flood(6_000_000, 5_000_000, 4), "timeout": 100})
    assert run.code == 0, run.line[:300]
    assert run.data["returncode"] == 4
    assert run.data["stdout"] == "o" * 6_000_000
    assert run.data["stderr"] == "e" * 5_000_000


def test_timeout_zero_ends_a_running_command(tmp_path):
    run = exec_run({"command": scripted(tmp_path, "child", sleep=20), "timeout": 0})
    assert run.code == 1
    assert run.error == {
        "code": "COMMAND_TIMEOUT",
        "message": "command exceeded 0s",
        "retryable": False,
    }


def test_command_ending_before_its_deadline_is_reported_as_ended(tmp_path):
    # The wait between polls ends with the child; the child's end, not the deadline that
    # follows it, decides the answer.
    command = scripted(tmp_path, "child", b"done\n", exit=4, sleep=0.5)
    run = exec_run({"command": command, "timeout": 2})
    assert run.code == 0, run.line
    assert (run.data["returncode"], run.data["stdout"]) == (4, "done\n")


SEQUENCE = {"linux": "{0}; echo after", "windows": "{0} & echo after"}
BACKGROUND = {"linux": "{0} & echo started", "windows": 'start /b "" {0} & echo started'}


@pytest.mark.parametrize("shape", ["{0}", SEQUENCE[PLATFORM]])
def test_command_outliving_its_deadline(tmp_path, shape):
    # Whether cmd runs the program itself or waits for it, the call ends at the deadline
    # and reports no output, although the program may keep running.
    command = shape.format(scripted(tmp_path, "child", b"early\n", sleep=30))
    started = time.monotonic()
    run = exec_run({"command": command, "timeout": 2})
    elapsed = time.monotonic() - started
    assert run.code == 1
    assert run.error["code"] == "COMMAND_TIMEOUT"
    assert run.error["message"] == "command exceeded 2s"
    assert 2 <= elapsed < 20


def test_background_program_holding_the_pipes(tmp_path):
    command = BACKGROUND[PLATFORM].format(scripted(tmp_path, "child", sleep=30))
    started = time.monotonic()
    run = exec_run({"command": command, "timeout": 3})
    elapsed = time.monotonic() - started
    # cmd exits at once, but the pipes stay open until the deadline: the readers are left
    # behind there and the call reports the timeout.
    assert elapsed < 20
    assert run.code == 1
    assert run.error["message"] == "command exceeded 3s"


def test_background_program_with_its_outputs_redirected(tmp_path):
    if PLATFORM == "linux":
        command = scripted(tmp_path, "child", sleep=30) + " >/dev/null 2>&1 & echo started"
    else:
        command = 'start /b "" ' + scripted(tmp_path, "child", sleep=30) + " >NUL 2>&1 & echo started"
    run = exec_run({"command": command, "timeout": 20})
    assert run.code == 0
    assert run.data["stdout"].rstrip("\r\n") == "started"


@pytest.mark.parametrize(
    "cwd, message",
    [
        ("/no/such/dir", {"linux": "No such file or directory (os error 2)", "windows": None}),
        ("", {"linux": "No such file or directory (os error 2)", "windows": None}),
    ],
)
def test_working_directory_that_does_not_exist(cwd, message):
    run = exec_run({"command": "echo x", "cwd": cwd})
    assert run.code == 1
    assert run.error["code"] == "COMMAND_FAILED"
    if message[PLATFORM] is not None:
        assert run.error["message"] == message[PLATFORM]


@pytest.mark.skipif(PLATFORM != "linux", reason="reads the POSIX working directory")
def test_working_directory(tmp_path):
    (tmp_path / "sub").mkdir()
    run = exec_run({"command": "pwd", "cwd": str(tmp_path / "sub")}, cwd=tmp_path)
    assert run.data["stdout"] == f"{tmp_path / 'sub'}\n"
    # A cwd that is no string is ignored: the child starts where kestrix runs.
    run = exec_run({"command": "pwd", "cwd": 5}, cwd=tmp_path)
    assert run.data["stdout"] == f"{tmp_path}\n"
    run = exec_run({"command": "pwd", "cwd": "sub"}, cwd=tmp_path)
    assert run.data["stdout"] == f"{tmp_path / 'sub'}\n"


@pytest.mark.parametrize("where", ["command", "cwd"])
def test_nul_in_command_or_cwd(where):
    obj = {"command": "echo a", "cwd": "."}
    obj[where] = obj[where] + "\u0000b"
    run = exec_run(obj)
    assert run.code == 1
    assert run.error == {
        "code": "COMMAND_FAILED",
        "message": "nul byte found in provided data",
        "retryable": False,
    }


def test_environment_reaches_the_command():
    env = dict(os.environ, KX_PROBE="probe value")
    command = {"linux": 'echo "$KX_PROBE"', "windows": "echo %KX_PROBE%"}[PLATFORM]
    run = exec_run({"command": command}, env=env)
    assert run.data["stdout"].rstrip("\r\n") == "probe value"


@pytest.mark.parametrize(
    "command, stdout",
    [
        # Quotes and shell characters reach cmd as the caller wrote them.
        ('echo "a  b" \'c\'', {"linux": "a  b c\n", "windows": None}),
        ("echo a&&echo b", {"linux": "a\nb\n", "windows": "a\r\nb\r\n"}),
        ("echo a | sort", {"linux": "a\n", "windows": None}),
        ("echo x\\", {"linux": "x\\\n", "windows": None}),
        ("echo a > /dev/null; echo b", {"linux": "b\n", "windows": None}),
    ],
)
def test_command_text_reaches_cmd_unchanged(command, stdout):
    run = exec_run({"command": command})
    assert run.code == 0
    if stdout[PLATFORM] is not None:
        assert run.data["stdout"] == stdout[PLATFORM]


@pytest.mark.skipif(PLATFORM != "linux", reason="copies the Linux binary alone")
def test_missing_cmd(tmp_path):
    (tmp_path / "lonely").mkdir()
    (tmp_path / "empty").mkdir()
    lonely = tmp_path / "lonely" / "kestrix"
    shutil.copyfile(KESTRIX, lonely)
    lonely.chmod(0o755)
    # A cmd in the current directory is not searched, nor are PATH's empty entries.
    (tmp_path / "cmd").write_text("#!/bin/sh\necho wrong cmd\n")
    (tmp_path / "cmd").chmod(0o755)
    env = dict(os.environ, PATH=str(tmp_path / "empty") + "::")
    # The lookup comes before the check for U+0000.
    for command in ["echo x", "a\u0000b"]:
        run = exec_run({"command": command}, exe=str(lonely), env=env, cwd=tmp_path)
        assert run.code == 1
        assert run.error == {
            "code": "COMMAND_FAILED",
            "message": "program not found",
            "retryable": False,
        }


def sanitized():
    with open(KESTRIX, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary


@pytest.mark.skipif(PLATFORM != "linux", reason="limits the Linux process's address space")
def test_output_too_large_for_memory_is_an_error_envelope():
    if sanitized():
        pytest.skip("a sanitizer reserves more address space than the cap")
    limit = 400 * 1024 * 1024

    def cap_memory():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    proc = subprocess.run(
        [KESTRIX, "exec", "run", "--params", params({"command": flood(2_000_000_000, 0)})],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        preexec_fn=cap_memory,
        timeout=120,
    )
    out = proc.stdout.decode()
    assert out.endswith("\n") and out.count("\n") == 1, out[:300]
    run = Run(proc.returncode, out[:-1], json.loads(out), proc.stderr)
    assert_envelope_shape(run)
    assert run.code == 1
    assert run.error == {
        "code": "EXECUTION_ERROR",
        "message": "out of memory: out of memory",
        "retryable": True,
    }
