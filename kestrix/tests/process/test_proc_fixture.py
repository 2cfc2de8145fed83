"""The proc operations against a scripted tasklist and taskkill placed beside a copy of
kestrix, so that the parsing and the child command lines are checked exactly."""

import os

import pytest

from conftest import (SYSTEM_PROGRAMS_FOUND, kestrix_beside, ok, params, recorded_args, run_kestrix,
                      script)

EXAMPLE = (
    b'"app.exe","4242","Console","1","10,000 K"\r\n'
    b'   "svchost.exe","+12","Services","0","5,120 K"  \r\n'
    b'"bad.exe","12a","Console","1","1 K"\r\n'
    b'"neg.exe","-5"\r\n'
    b'"empty.exe",""\r\n'
    b'"spaced.exe"," 7"\r\n'
    b'"single field"\r\n'
    b"no separator\r\n"
    b"\r\n"
    b'"legacy\x81name.exe","31"\r\n'
    b'"\xc3\xa4pp.exe","55","Console","1","2 K"'
)
EXAMPLE_ENTRIES = [
    {"name": "app.exe", "pid": 4242},
    {"name": "svchost.exe", "pid": 12},
    {"name": "legacy\ufffdname.exe", "pid": 31},
    {"name": "äpp.exe", "pid": 55},
]

MANY = b"".join(b'"p%d.exe","%d","Console","1","1,024 K"\r\n' % (i, i) for i in range(1, 351))
FIRST_200 = [{"name": f"p{i}.exe", "pid": i} for i in range(1, 201)]


@pytest.fixture
def tasklist(tmp_path):
    """A kestrix copy beside a scripted tasklist and taskkill; returns (exe, folder)."""
    return kestrix_beside(str(tmp_path), "tasklist", "taskkill"), tmp_path


def test_list_reads_the_example_lines(tasklist):
    exe, folder = tasklist
    script(folder, "tasklist", EXAMPLE, b"ignored", 1)
    data = ok(run_kestrix("proc", "list", exe=exe))
    assert data == {"count": len(EXAMPLE_ENTRIES), "processes": EXAMPLE_ENTRIES}
    assert list(data["processes"][0]) == ["name", "pid"]
    assert recorded_args(folder, "tasklist") == [["/fo", "csv", "/nh"]]


@pytest.mark.parametrize(
    "op, args, names",
    [
        ("list", {"pattern": "SVC"}, ["svchost.exe"]),
        ("list", {"pattern": "ÄPP"}, ["äpp.exe"]),
        ("list", {"pattern": ".EXE"}, ["app.exe", "svchost.exe", "legacy\ufffdname.exe", "äpp.exe"]),
        ("list", {"pattern": 5}, ["app.exe", "svchost.exe", "legacy\ufffdname.exe", "äpp.exe"]),
        ("list", {"pattern": ""}, ["app.exe", "svchost.exe", "legacy\ufffdname.exe", "äpp.exe"]),
        ("list", {"pattern": "bad"}, []),
        ("search", {"pattern": "PP.EXE"}, ["app.exe", "äpp.exe"]),
        ("search", {"pattern": None}, ["app.exe", "svchost.exe", "legacy\ufffdname.exe", "äpp.exe"]),
        ("search", {"pattern": 5}, ["app.exe", "svchost.exe", "legacy\ufffdname.exe", "äpp.exe"]),
        ("search", {"pattern": "no such process"}, []),
        ("tree", {"pattern": "svc"}, ["app.exe", "svchost.exe", "legacy\ufffdname.exe", "äpp.exe"]),
    ],
)
def test_name_filter(tasklist, op, args, names):
    exe, folder = tasklist
    script(folder, "tasklist", EXAMPLE)
    data = ok(run_kestrix("proc", op, "--params", params(args), exe=exe))
    assert [p["name"] for p in data["processes"]] == names
    assert data["count"] == len(names)


@pytest.mark.parametrize(
    "op, args",
    [("list", {}), ("tree", {}), ("search", {"pattern": ""}), ("search", {"pattern": "P"})],
)
def test_a_long_listing_is_cut_at_200(tasklist, op, args):
    exe, folder = tasklist
    script(folder, "tasklist", MANY)
    assert ok(run_kestrix("proc", op, "--params", params(args), exe=exe)) == {
        "count": 200,
        "processes": FIRST_200,
    }


def test_stats_counts_the_cut_list(tasklist):
    exe, folder = tasklist
    script(folder, "tasklist", MANY)
    run = run_kestrix("proc", "stats", "--params", params({"pattern": "p1"}), exe=exe)
    assert ok(run) == {"count": 200, "note": "process count summary"}
    script(folder, "tasklist", EXAMPLE)
    assert ok(run_kestrix("proc", "stats", exe=exe))["count"] == len(EXAMPLE_ENTRIES)


def test_a_4_mib_listing_is_read_whole(tasklist):
    """Usable lines spread through 4 MiB of lines that parse to nothing, with as much on
    standard error, come back complete and in order."""
    exe, folder = tasklist
    padding = b"".join(b'"pad%06d.exe","x%d"\r\n' % (i, i) for i in range(900))
    blocks, expected = [], []
    for i in range(200):
        name = f"p{i}-\u00e4\u4e16.exe"
        blocks.append(padding + b'"%s","%d"\r\n' % (name.encode(), i + 1))
        expected.append({"name": name, "pid": i + 1})
    listing = b"".join(blocks)
    assert len(listing) >= 4 << 20
    script(folder, "tasklist", listing, b"e" * (4 << 20))
    assert ok(run_kestrix("proc", "list", exe=exe)) == {"count": 200, "processes": expected}


@pytest.mark.parametrize("stdout", [b"", b"\r\n\r\n", b"INFO: No tasks are running.\r\n", b'"Image Name","PID"\r\n'])
def test_a_listing_without_usable_lines_is_empty(tasklist, stdout):
    exe, folder = tasklist
    script(folder, "tasklist", stdout)
    assert ok(run_kestrix("proc", "list", exe=exe)) == {"count": 0, "processes": []}
    assert ok(run_kestrix("proc", "stats", exe=exe)) == {"count": 0, "note": "process count summary"}


@pytest.mark.parametrize(
    "pid, argument",
    [(4242, "PID eq 4242"), (0, "PID eq 0"), (18446744073709551615, "PID eq 18446744073709551615")],
)
def test_detail_asks_for_one_pid(tasklist, pid, argument):
    exe, folder = tasklist
    listing = "\r\nImage Name:   app.exe\r\nPID:          4242\r\n"
    script(folder, "tasklist", listing.encode())
    data = ok(run_kestrix("proc", "detail", "--params", f'{{"pid":{pid}}}', exe=exe))
    assert data == {"pid": pid, "raw": listing}
    assert recorded_args(folder, "tasklist") == [["/fo", "list", "/fi", argument]]


def test_detail_keeps_the_first_1000_characters(tasklist):
    exe, folder = tasklist
    # 1500 characters: multi-byte ones and an ill-formed byte each count as one.
    script(folder, "tasklist", ("é€😀".encode() + b"\x81" + b"x" * 496) * 3)
    data = ok(run_kestrix("proc", "detail", "--params", '{"pid":7}', exe=exe))
    assert data["raw"] == ("é€😀\ufffd" + "x" * 496) * 2
    assert len(data["raw"]) == 1000


def test_detail_passes_any_output_on_unchanged(tasklist):
    exe, folder = tasklist
    script(folder, "tasklist", b"", b"ERROR: something", 1)
    assert ok(run_kestrix("proc", "detail", "--params", '{"pid":1}', exe=exe)) == {"pid": 1, "raw": ""}
    info = b"INFO: No tasks are running which match the specified criteria.\r\n"
    script(folder, "tasklist", info)
    assert ok(run_kestrix("proc", "detail", "--params", '{"pid":1}', exe=exe))["raw"] == info.decode()


@pytest.mark.parametrize("op", ["detail", "kill"])
@pytest.mark.parametrize("pid", ["12.0", '"12"', "-1", "null", "true", "1e2", "18446744073709551616", "-0", "[1]"])
def test_a_pid_that_is_no_unsigned_integer_is_refused(tasklist, op, pid):
    exe, folder = tasklist
    run = run_kestrix("proc", op, "--params", f'{{"pid":{pid}}}', exe=exe)
    assert run.code == 1
    assert run.error == {"code": "INVALID_PARAMS", "message": "pid must be integer", "retryable": False}
    assert recorded_args(folder, "tasklist") == [] and recorded_args(folder, "taskkill") == []


@pytest.mark.parametrize(
    "stdout, stderr, exit_code",
    [
        (b"SUCCESS: The process with PID 4242 has been terminated.\r\n", b"", 0),
        (b"", b'ERROR: The process "4242" not found.\r\n', 128),
        (b"", b"ERROR: Access is denied.\r\n", 1),
    ],
)
def test_kill_reports_killed_whatever_taskkill_says(tasklist, stdout, stderr, exit_code):
    exe, folder = tasklist
    script(folder, "taskkill", stdout, stderr, exit_code)
    data = ok(run_kestrix("proc", "kill", "--params", '{"pid":4242}', exe=exe))
    assert data == {"killed": True, "pid": 4242}
    assert list(data) == ["killed", "pid"]
    assert recorded_args(folder, "taskkill") == [["/PID", "4242", "/F"]]


@pytest.mark.parametrize("signal", ['"TERM"', "15", "null", "false"])
def test_kill_ignores_signal(tasklist, signal):
    exe, folder = tasklist
    script(folder, "taskkill")
    data = ok(run_kestrix("proc", "kill", "--params", f'{{"pid":0,"signal":{signal}}}', exe=exe))
    assert data == {"killed": True, "pid": 0}
    assert recorded_args(folder, "taskkill") == [["/PID", "0", "/F"]]


@SYSTEM_PROGRAMS_FOUND
@pytest.mark.parametrize(
    "op, args",
    [
        ("list", {}),
        ("list", {"pattern": "x"}),
        ("search", {"pattern": "x"}),
        ("tree", {}),
        ("stats", {}),
        ("detail", {"pid": 1}),
        ("kill", {"pid": 1}),
    ],
)
def test_a_missing_program_is_command_failed(tmp_path, op, args):
    alone, empty = tmp_path / "alone", tmp_path / "empty"
    alone.mkdir()
    empty.mkdir()
    exe = kestrix_beside(str(alone))
    env = dict(os.environ, PATH=str(empty))
    run = run_kestrix("proc", op, "--params", params(args), exe=exe, env=env)
    assert run.code == 1
    assert run.error == {"code": "COMMAND_FAILED", "message": "program not found", "retryable": False}
