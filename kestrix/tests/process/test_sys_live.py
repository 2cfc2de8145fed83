"""sys against this machine, through the stand-in powershell and the system's hostname, and
the powershell stand-in itself."""

import os
import re
import socket
import subprocess

import pytest

import conftest
from conftest import KESTRIX, PLATFORM, params, run_kestrix

pytestmark = pytest.mark.skipif(
    PLATFORM != "linux", reason="checked against the Linux kernel's figures through the stand-ins"
)

POWERSHELL = os.path.join(os.path.dirname(KESTRIX), "powershell")
PREFIX = "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; "
CPU = "(Get-CimInstance Win32_Processor).LoadPercentage"
UPTIME = (
    "(New-TimeSpan -Start (Get-CimInstance Win32_OperatingSystem).LastBootUpTime -End "
    "(Get-Date)).TotalSeconds"
)


def ok(*args):
    """The data of the sys operation that args name, which must succeed."""
    return conftest.ok(run_kestrix("sys", *args))


def meminfo_bytes(key):
    with open("/proc/meminfo") as f:
        for line in f:
            name, rest = line.split(":", 1)
            if name == key:
                return int(rest.split()[0]) * 1024
    raise KeyError(key)


def test_mem_matches_proc_meminfo():
    data = ok("mem")
    assert data["total_bytes"] == meminfo_bytes("MemTotal")
    # What is available moves while the test runs; a tenth of the memory is ample slack.
    assert abs(data["available_bytes"] - meminfo_bytes("MemAvailable")) < data["total_bytes"] // 10
    assert data["used_bytes"] == data["total_bytes"] - data["available_bytes"]
    assert data["percent_used"] == round(data["used_bytes"] / data["total_bytes"] * 1000) / 10


@pytest.mark.parametrize("path", ["", "C:\\", "c:", "/home", None])
def test_disk_of_drive_c_is_the_root_file_system(path):
    data = ok("disk", "--params", params({"path": path}))
    fs = os.statvfs("/")
    assert data["path"] == (path or "")
    assert data["total_bytes"] == fs.f_blocks * fs.f_frsize
    # Others write to the same disk meanwhile; a gibibyte or a twentieth is slack enough.
    slack = max(1 << 30, data["total_bytes"] // 20)
    assert abs(data["free_bytes"] - fs.f_bavail * fs.f_frsize) < slack
    assert data["used_bytes"] == data["total_bytes"] - data["free_bytes"]


@pytest.mark.parametrize("path", ["D:", "z:\\data"])
def test_disk_of_another_drive_finds_none(path):
    run = run_kestrix("sys", "disk", "--params", params({"path": path}))
    assert run.code == 1
    assert run.error == {
        "code": "COMMAND_FAILED",
        "message": "EOF while parsing a value at line 1 column 0",
        "retryable": False,
    }


def test_uptime_matches_proc_uptime():
    data = ok("uptime")
    with open("/proc/uptime") as f:
        now = float(f.read().split()[0])
    assert 0 <= now - data["seconds"] < 30
    assert abs(data["days"] - data["seconds"] / 86400) <= 0.005 + 1e-12


def test_cpu_is_a_whole_percentage():
    data = ok("cpu")
    assert data["platform"] == "linux"
    assert isinstance(data["load_percent"], int) and 0 <= data["load_percent"] <= 100


def system_host_name():
    return subprocess.run(["hostname"], capture_output=True, check=True).stdout.decode().strip()


def first_address(name):
    try:
        return socket.getaddrinfo(name, 0, type=socket.SOCK_STREAM)[0][4][0]
    except socket.gaierror:
        return None


def test_net_reports_the_host_name_and_its_first_address():
    data = ok("net")
    assert data["hostname"] == system_host_name()
    assert data["ip"] == first_address(data["hostname"])


def test_all_holds_the_seven_entries():
    data = ok("all")
    assert list(data) == ["cpu", "disk", "mem", "net", "platform", "uptime", "vers"]
    assert data["platform"] == "linux" and data["vers"] == "1.0.0"
    assert data["cpu"]["platform"] == "linux"
    assert data["disk"]["path"] == ""
    assert data["mem"]["total_bytes"] == meminfo_bytes("MemTotal")
    assert data["net"]["hostname"] == system_host_name()


def powershell(*args):
    return subprocess.run([POWERSHELL, *args], capture_output=True, timeout=30)


@pytest.mark.parametrize("prefixes", [0, 1, 2, 5])
def test_standin_answers_after_any_number_of_encoding_prefixes(prefixes):
    answer = powershell("-NoProfile", "-Command", PREFIX * prefixes + CPU)
    assert answer.returncode == 0 and answer.stderr == b""
    assert re.fullmatch(rb"\d{1,3}\r\n", answer.stdout)
    answer = powershell("-NoProfile", "-Command", PREFIX * prefixes + UPTIME)
    assert re.fullmatch(rb"\d+(\.\d+)?\r\n", answer.stdout)


@pytest.mark.parametrize(
    "args",
    [
        ["-NoProfile", "-Command", "Get-Process"],
        ["-NoProfile", "-Command", PREFIX + CPU + "; Remove-Item C:\\"],
        ["-NoProfile", "-Command", PREFIX + " " + CPU],
        ["-Command", PREFIX + CPU],
        ["-NoProfile", "-Command"],
        [],
    ],
)
def test_standin_refuses_any_other_command(args):
    answer = powershell(*args)
    assert answer.returncode == 1
    assert answer.stdout == b""
    assert answer.stderr.strip()


def test_standin_disk_query_of_another_drive_prints_nothing():
    script = (
        PREFIX + "(Get-CimInstance Win32_LogicalDisk -Filter \"DeviceID='E:'\" | "
        "Select-Object Size,FreeSpace | ConvertTo-Json -Compress)"
    )
    answer = powershell("-NoProfile", "-Command", script)
    assert (answer.returncode, answer.stdout, answer.stderr) == (0, b"", b"")
    answer = powershell("-NoProfile", "-Command", script.replace("E:", "C:"))
    assert re.fullmatch(rb'\{"Size":\d+,"FreeSpace":\d+\}\r\n', answer.stdout)
