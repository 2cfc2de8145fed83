"""The cmd stand-in that Linux builds place beside kestrix."""

import os
import subprocess

import pytest

from conftest import KESTRIX, PLATFORM

pytestmark = pytest.mark.skipif(PLATFORM != "linux", reason="the stand-in is built for Linux only")

CMD = os.path.join(os.path.dirname(KESTRIX), "cmd")


def run_cmd(*args):
    return subprocess.run([CMD, *args], capture_output=True, stdin=subprocess.DEVNULL, timeout=30)


@pytest.mark.parametrize("slash", ["/C", "/c"])
def test_runs_the_command_through_the_shell(slash):
    proc = run_cmd(slash, "echo a; echo b >&2; exit 5")
    assert (proc.returncode, proc.stdout, proc.stderr) == (5, b"a\n", b"b\n")


@pytest.mark.parametrize("command", ["-v; echo hi", "+x; echo hi", "--help; echo hi"])
def test_command_starting_like_an_option_runs_as_a_command(command):
    proc = run_cmd("/C", command)
    assert proc.stdout == b"hi\n", proc.stderr


def test_replaces_itself_with_the_shell():
    proc = subprocess.Popen(
        [CMD, "/C", "echo $$"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL
    )
    out, _ = proc.communicate(timeout=30)
    assert out == f"{proc.pid}\n".encode()


@pytest.mark.parametrize("args", [[], ["/C"], ["/K", "echo x"], ["/C", "echo", "x"], ["echo x"]])
def test_any_other_use_is_refused(args):
    proc = run_cmd(*args)
    assert proc.returncode == 1
    assert proc.stdout == b""
    assert proc.stderr.startswith(b"usage: cmd /C <command>")
