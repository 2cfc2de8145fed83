"""The sys operations against a scripted powershell and hostname placed beside a copy of
kestrix: the scripts each probe sends, the readings of their answers and the failures."""

import os
import socket

import pytest

from conftest import (PLATFORM, SYSTEM_PROGRAMS_FOUND, failed, kestrix_beside, ok, params,
                      recorded_args, run_kestrix, script)

PREFIX = "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; "
UPTIME = PREFIX + (
    "(New-TimeSpan -Start (Get-CimInstance Win32_OperatingSystem).LastBootUpTime -End "
    "(Get-Date)).TotalSeconds"
)
CPU = PREFIX + "(Get-CimInstance Win32_Processor).LoadPercentage"
MEM = PREFIX + (
    "$o=Get-CimInstance Win32_OperatingSystem; [PSCustomObject]@{total="
    "($o.TotalVisibleMemorySize)*1024; free=($o.FreePhysicalMemory)*1024} | ConvertTo-Json -Compress"
)


def disk_script(drive):
    return (
        PREFIX + "(Get-CimInstance Win32_LogicalDisk -Filter \"DeviceID='" + drive
        + "'\" | Select-Object Size,FreeSpace | ConvertTo-Json -Compress)"
    )


BUILT_FOR = {"linux": "linux", "windows": "windows"}[PLATFORM]
EOF_MESSAGE = "EOF while parsing a value at line 1 column 0"


@pytest.fixture
def host(tmp_path):
    """A kestrix copy beside a scripted powershell and hostname; returns (exe, folder)."""
    return kestrix_beside(str(tmp_path), "powershell", "hostname"), tmp_path


def test_each_probe_sends_its_script_after_the_encoding_prefix(host):
    exe, folder = host
    assert (len(UPTIME), len(CPU), len(MEM), len(disk_script("C:"))) == (161, 104, 217, 173)
    script(folder, "powershell", b"{}")
    for op in ["uptime", "cpu", "mem", "disk"]:
        run_kestrix("sys", op, exe=exe)
    runs = recorded_args(folder, "powershell")
    assert runs == [["-NoProfile", "-Command", PREFIX + s] for s in [UPTIME, CPU, MEM, disk_script("C:")]]


@pytest.mark.parametrize(
    "answer, seconds, days",
    [
        (b"864.5\r\n", 864.5, 0.01),
        (b"129600", 129600.0, 1.5),
        (b"432", 432.0, 0.01),
        (b"2160", 2160.0, 0.03),
        (b"  1e3 \r\n", 1000.0, 0.01),
        (b"", 0.0, 0.0),
        (b"abc", 0.0, 0.0),
        (b"1,5", 0.0, 0.0),
        (b"12\r\n7", 0.0, 0.0),
        (b"NaN", None, None),
        (b"-inf", None, None),
    ],
)
def test_uptime_reads_a_decimal_number(host, answer, seconds, days):
    exe, folder = host
    script(folder, "powershell", answer)
    run = run_kestrix("sys", "uptime", exe=exe)
    assert ok(run) == {"days": days, "seconds": seconds}
    assert run.line.startswith('{"data":{"days":')


@pytest.mark.parametrize(
    "answer, load",
    [
        (b"37", 37),
        (b"+5", 5),
        (b"007", 7),
        (b"  42 \r\n\r\n", 42),
        (b"-1", None),
        (b"", None),
        (b"3.5", None),
        (b"18446744073709551616", None),
        (b"12\r\n7", None),
    ],
)
def test_cpu_reads_an_unsigned_integer(host, answer, load):
    exe, folder = host
    script(folder, "powershell", answer)
    assert ok(run_kestrix("sys", "cpu", exe=exe)) == {"load_percent": load, "platform": BUILT_FOR}


@pytest.mark.parametrize(
    "answer, total, available, used, percent",
    [
        (b'{"total":800,"free":200}\r\n', 800, 200, 600, 75.0),
        (b'{"free":1,"total":3}', 3, 1, 2, 66.7),
        (b'{"total":16,"free":15}', 16, 15, 1, 6.3),
        (b'{"total":2000,"free":1999}', 2000, 1999, 1, 0.1),
        (b"{}", 0, 0, 0, 0.0),
        (b"null", 0, 0, 0, 0.0),
        (b"[1,2]", 0, 0, 0, 0.0),
        (b'{"total":200,"free":800}', 200, 800, 0, 0.0),
        (b'{"total":800.0,"free":200}', 0, 200, 0, 0.0),
        (b'{"total":8e2,"free":200}', 0, 200, 0, 0.0),
    ],
)
def test_mem_reads_the_json_figures(host, answer, total, available, used, percent):
    exe, folder = host
    script(folder, "powershell", answer)
    run = run_kestrix("sys", "mem", exe=exe)
    assert ok(run) == {
        "available_bytes": available,
        "percent_used": percent,
        "total_bytes": total,
        "used_bytes": used,
    }
    assert list(run.data) == ["available_bytes", "percent_used", "total_bytes", "used_bytes"]


@pytest.mark.parametrize("op", ["mem", "disk"])
@pytest.mark.parametrize(
    "answer, message",
    [
        (b"", EOF_MESSAGE),
        (b" \r\n", EOF_MESSAGE),
        (b"boom", "expected value at line 1 column 1"),
        (b'{"total":1}\r\n{"total":2}', "trailing characters at line 2 column 1"),
        (b"{}{}", "trailing characters at line 1 column 3"),
    ],
)
def test_an_answer_that_is_not_one_json_document_fails(host, op, answer, message):
    exe, folder = host
    script(folder, "powershell", answer)
    assert failed(run_kestrix("sys", op, exe=exe), "COMMAND_FAILED") == message


@pytest.mark.parametrize(
    "path, drive",
    [
        ("D:\\data", "D:"),
        ("d:", "d:"),
        ("data", "C:"),
        ("", "C:"),
        ("1:", "C:"),
        ("é:", "C:"),
        ("/", "C:"),
        (None, "C:"),
        (5, "C:"),
    ],
)
def test_disk_asks_for_the_drive_of_the_path(host, path, drive):
    exe, folder = host
    script(folder, "powershell", b'{"Size":1000,"FreeSpace":250}\r\n')
    args = {} if path is None else {"path": path}
    data = ok(run_kestrix("sys", "disk", "--params", params(args), exe=exe))
    assert data == {
        "free_bytes": 250,
        "path": path if isinstance(path, str) else "",
        "percent_used": 75.0,
        "total_bytes": 1000,
        "used_bytes": 750,
    }
    assert recorded_args(folder, "powershell") == [["-NoProfile", "-Command", PREFIX + disk_script(drive)]]


@pytest.mark.parametrize(
    "answer, free, total, used, percent",
    [
        (b'{"Size":null,"FreeSpace":null}', 0, 0, 0, 0.0),
        (b'{"Size":100,"FreeSpace":300}', 300, 100, 0, 0.0),
        (b'{"size":100,"freespace":30}', 0, 0, 0, 0.0),
    ],
)
def test_disk_figures(host, answer, free, total, used, percent):
    exe, folder = host
    script(folder, "powershell", answer)
    data = ok(run_kestrix("sys", "disk", "--params", '{"path":"x"}', exe=exe))
    assert data == {"free_bytes": free, "path": "x", "percent_used": percent, "total_bytes": total, "used_bytes": used}


@pytest.mark.parametrize("op", ["uptime", "cpu", "mem", "disk", "all"])
@pytest.mark.parametrize(
    "stdout, stderr, message",
    [
        (b"\r\n", b"boom", "powershell failed: boom"),
        ("\u00a0".encode(), b"boom\r\n", "powershell failed: boom\r\n"),
        (b"", b"", "powershell failed: "),
    ],
)
def test_powershell_failing_with_blank_output(host, op, stdout, stderr, message):
    exe, folder = host
    script(folder, "powershell", stdout, stderr, 1)
    assert failed(run_kestrix("sys", op, exe=exe), "COMMAND_FAILED") == message
    assert recorded_args(folder, "hostname") == []


def test_a_non_zero_exit_with_output_still_answers(host):
    exe, folder = host
    script(folder, "powershell", b"42\r\n", b"warning", 1)
    assert ok(run_kestrix("sys", "cpu", exe=exe))["load_percent"] == 42


def native(path):
    """path as this build's kestrix names it: under Wine, on drive Z:."""
    if PLATFORM == "windows":
        return "Z:" + os.path.realpath(path).replace("/", "\\")
    return str(path)


def run_with_path(exe, path, *args, cwd=None):
    """Runs the kestrix copy exe with PATH set to the text path alone. Wine takes PATH from
    its registry, so there a launcher sets it inside the Windows process."""
    if PLATFORM == "windows":
        env = dict(os.environ, KX_LAUNCH_PATH=path)
        launcher = os.path.join(os.environ.get("KESTRIX_FIXTURES", ""), "env_launcher.exe")
        return run_kestrix(native(exe), *args, exe=launcher, env=env, cwd=cwd)
    return run_kestrix(*args, exe=exe, env=dict(os.environ, PATH=path), cwd=cwd)


# Under Wine, powershell is found through PATH alone, not in the system or Windows directory.
@pytest.mark.parametrize("op", ["uptime", "cpu", "mem", "disk", "all"])
def test_without_powershell_every_probe_fails(tmp_path, op):
    exe = kestrix_beside(str(tmp_path), "hostname")
    empty = tmp_path / "empty"
    empty.mkdir()
    run = run_with_path(exe, native(empty), "sys", op)
    assert failed(run, "COMMAND_FAILED") == "program not found"
    assert recorded_args(tmp_path, "hostname") == []


def test_relative_path_entry_is_resolved_against_the_current_directory(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    exe = kestrix_beside(str(home))
    work = tmp_path / "work"
    work.mkdir()
    kestrix_beside(str(work), "powershell")
    script(work, "powershell", b"17\r\n")
    assert ok(run_with_path(exe, ".", "sys", "cpu", cwd=str(work)))["load_percent"] == 17
    # Without the entry, the current directory is not searched.
    run = run_with_path(exe, native(home), "sys", "cpu", cwd=str(work))
    assert failed(run, "COMMAND_FAILED") == "program not found"


def first_address(name):
    try:
        return socket.getaddrinfo(name, 0, type=socket.SOCK_STREAM)[0][4][0]
    except socket.gaierror:
        return None


@pytest.mark.parametrize(
    "stdout, hostname, ip",
    [
        (b"localhost\r\n", "localhost", first_address("localhost")),
        (b"  127.0.0.1 \n", "127.0.0.1", "127.0.0.1"),
        (b"::1\n", "::1", "::1"),
        (b"[::1]", "[::1]", "::1"),
        (b"[fe80::1%7]", "[fe80::1%7]", "fe80::1"),  # the zone is not part of the address
        (b"[fe80::1%x7]", "[fe80::1%x7]", None),
        (b"::ffff:127.0.0.1", "::ffff:127.0.0.1", "::ffff:127.0.0.1"),
        (b"no-such-host.invalid\r\n", "no-such-host.invalid", None),
        (b"127.0.0.1:80", "127.0.0.1:80", None),
    ],
)
def test_net_resolves_the_trimmed_host_name(host, stdout, hostname, ip):
    exe, folder = host
    script(folder, "hostname", stdout, b"ignored", 3)
    run = run_kestrix("sys", "net", exe=exe)
    assert ok(run) == {"hostname": hostname, "ip": ip}
    assert recorded_args(folder, "hostname") == [[]]


@SYSTEM_PROGRAMS_FOUND
def test_net_without_hostname_resolves_the_empty_name(tmp_path):
    exe = kestrix_beside(str(tmp_path))
    empty = tmp_path / "empty"
    empty.mkdir()
    data = ok(run_kestrix("sys", "net", exe=exe, env=dict(os.environ, PATH=str(empty))))
    # The text ":0" is looked up with the empty host name, which resolves to nothing.
    assert data == {"hostname": "", "ip": None}


def test_all_gathers_the_five_parts_in_order(host):
    exe, folder = host
    # One answer serves every probe: no integer for cpu, no number for uptime.
    script(folder, "powershell", b'{"total":800,"free":200,"Size":1000,"FreeSpace":250}\r\n')
    script(folder, "hostname", b"127.0.0.1\r\n")
    run = run_kestrix("sys", "all", "--params", '{"path":"D:"}', exe=exe)
    assert ok(run) == {
        "cpu": {"load_percent": None, "platform": BUILT_FOR},
        "disk": {"free_bytes": 250, "path": "", "percent_used": 75.0, "total_bytes": 1000, "used_bytes": 750},
        "mem": {"available_bytes": 200, "percent_used": 75.0, "total_bytes": 800, "used_bytes": 600},
        "net": {"hostname": "127.0.0.1", "ip": "127.0.0.1"},
        "platform": BUILT_FOR,
        "uptime": {"days": 0.0, "seconds": 0.0},
        "vers": "1.0.0",
    }
    assert recorded_args(folder, "powershell") == [
        ["-NoProfile", "-Command", PREFIX + s] for s in [CPU, MEM, disk_script("C:"), UPTIME]
    ]
    assert recorded_args(folder, "hostname") == [[]]


def test_all_stops_at_the_first_failing_part(host):
    exe, folder = host
    script(folder, "powershell", b"oops")
    assert failed(run_kestrix("sys", "all", exe=exe), "COMMAND_FAILED") == "expected value at line 1 column 1"
    # cpu reads "oops" as no integer; mem fails, and nothing after it runs.
    assert recorded_args(folder, "powershell") == [["-NoProfile", "-Command", PREFIX + s] for s in [CPU, MEM]]
    assert recorded_args(folder, "hostname") == []
