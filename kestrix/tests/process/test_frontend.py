"""The command line, the request checks and the envelope around them."""

import os
import subprocess

import pytest

from conftest import GENERATED_TRACE, KESTRIX, PLATFORM, run_kestrix

USAGE = "usage: kestrix <group> <op> --params <json> [--trace-id <tid>] [--timeout <n>]"


def error_line(code, message, trace="TRACE"):
    trace_text = '"TRACE"' if trace == "TRACE" else f'"{trace}"'
    return (
        f'{{"data":null,"error":{{"code":"{code}","message":"{message}","retryable":false}},'
        f'"metadata":{{"duration_seconds":D,"trace_id":{trace_text}}},"status":"error",'
        f'"timestamp":"T","trace_id":{trace_text}}}'
    )


@pytest.mark.parametrize(
    "args, code, message, trace, exit_code",
    [
        ([], "INVALID_PARAMS", USAGE, "", 2),
        (["--params", "{}"], "INVALID_PARAMS", USAGE, "", 2),
        (["fs"], "INVALID_PARAMS", USAGE, "", 2),
        (["fs", "--trace-id", "t9"], "INVALID_PARAMS", USAGE, "t9", 2),
        (["--trace-id", "", "fs"], "INVALID_PARAMS", USAGE, "", 2),
        (["--params", "{"], "BAD_PARAMS_JSON", "EOF while parsing an object at line 1 column 1", "", 2),
        (["sys", "cpu", "--params", " "], "BAD_PARAMS_JSON", "EOF while parsing a value at line 1 column 1", "", 2),
        (["sys", "cpu", "--params", "{}x"], "BAD_PARAMS_JSON", "trailing characters at line 1 column 3", "", 2),
        (["sys", "cpu", "--params", "[" * 128], "BAD_PARAMS_JSON", "recursion limit exceeded at line 1 column 128", "", 2),
        (["FS", "read"], "UNKNOWN_GROUP", "unknown group: FS", "TRACE", 1),
        (["--foo", "x"], "UNKNOWN_GROUP", "unknown group: --foo", "TRACE", 1),
        (["--params=x", "y"], "UNKNOWN_GROUP", "unknown group: --params=x", "TRACE", 1),
        (["", "x"], "UNKNOWN_GROUP", "unknown group: ", "TRACE", 1),
        (["sys ", "cpu"], "UNKNOWN_GROUP", "unknown group: sys ", "TRACE", 1),
        (["Sys", "cpu", "--params", "[]"], "UNKNOWN_GROUP", "unknown group: Sys", "TRACE", 1),
        (["fs", "Read"], "UNKNOWN_OP", "unknown op: fs.Read", "TRACE", 1),
        (["sys", "reboot", "--trace-id", "t-2"], "UNKNOWN_OP", "unknown op: sys.reboot", "t-2", 1),
        (["fs", "stat", "--params", "[]"], "INVALID_PARAMS", "params must be a JSON object", "TRACE", 1),
        (["sys", "cpu", "--params", "null"], "INVALID_PARAMS", "params must be a JSON object", "TRACE", 1),
        (["sys", "cpu", "--params", "5"], "INVALID_PARAMS", "params must be a JSON object", "TRACE", 1),
        (["sys", "cpu", "--params", '"s"'], "INVALID_PARAMS", "params must be a JSON object", "TRACE", 1),
        (["sys", "cpu", "--params", "[" * 127 + "]" * 127], "INVALID_PARAMS", "params must be a JSON object", "TRACE", 1),
        (["exec", "run"], "INVALID_PARAMS", "missing required params: command", "TRACE", 1),
        (["exec", "run", "--params", ""], "INVALID_PARAMS", "missing required params: command", "TRACE", 1),
        (["fs", "write"], "INVALID_PARAMS", "missing required params: path, content", "TRACE", 1),
        (["fs", "write", "--params", '{"content":1}'], "INVALID_PARAMS", "missing required params: path", "TRACE", 1),
        (["fs", "copy", "--params", '{"Src":1}'], "INVALID_PARAMS", "missing required params: src, dst", "TRACE", 1),
        (["fs", "search", "--params", '{"path":"."}'], "INVALID_PARAMS", "missing required params: pattern", "TRACE", 1),
        (["proc", "kill"], "INVALID_PARAMS", "missing required params: pid", "TRACE", 1),
        (["proc", "search"], "INVALID_PARAMS", "missing required params: pattern", "TRACE", 1),
        # Options take the next argument whatever it is, and the last value counts.
        (["--trace-id", "--params", "fs", "x"], "UNKNOWN_OP", "unknown op: fs.x", "--params", 1),
        (["--params", "[]", "--params", "{}", "fs", "stat"], "INVALID_PARAMS", "missing required params: path", "TRACE", 1),
        (["fs", "stat", "--params"], "INVALID_PARAMS", "missing required params: path", "TRACE", 1),
        (["fs", "stat", "--params", "[]", "--params"], "INVALID_PARAMS", "params must be a JSON object", "TRACE", 1),
    ],
)
def test_request_errors(args, code, message, trace, exit_code):
    run = run_kestrix(*args)
    assert run.code == exit_code
    assert run.normalized() == error_line(code, message, trace)
    if exit_code == 2:
        # Measured from just before the envelope is built: practically zero, though a
        # loaded machine may stretch it past the 50 microseconds that round to 0.0001.
        assert run.envelope["metadata"]["duration_seconds"] < 0.01


def test_generated_trace_id_shape_and_uniqueness():
    ids = {run_kestrix("fs", "nope").envelope["trace_id"] for _ in range(5)}
    assert len(ids) == 5
    assert all(GENERATED_TRACE.match(t) for t in ids)


@pytest.mark.parametrize("trace", ['a "quoted" trace\\ with spaces', "é/\t", "x" * 5000])
def test_given_trace_text_is_used_unchanged(trace):
    run = run_kestrix("fs", "nope", "--trace-id", trace)
    assert run.envelope["trace_id"] == trace
    assert run.envelope["metadata"]["trace_id"] == trace


def test_invalid_utf8_argument_becomes_replacement_character():
    run = run_kestrix(b"fs\xff".decode("utf-8", "surrogateescape"), "read")
    assert run.error["message"] == "unknown group: fs\ufffd"


def test_extra_positionals_and_unknown_options_are_ignored():
    run = run_kestrix("fs", "nope", "extra", "--timeout", "x", "more")
    assert run.error["message"] == "unknown op: fs.nope"


def test_message_escapes():
    run = run_kestrix("fs", 'a"b\\c\nd\x1fé/')
    assert '"message":"unknown op: fs.a\\"b\\\\c\\nd\\u001fé/"' in run.line


def test_null_counts_as_present():
    run = run_kestrix("fs", "stat", "--params", '{"path":null}')
    assert run.code == 1
    assert not run.error["message"].startswith("missing required params")


@pytest.mark.skipif(PLATFORM != "linux", reason="descriptor handling of the Linux build")
def test_closed_stdout_is_no_failure():
    # With standard output closed the line is dropped and the exit code is the run's own.
    proc = subprocess.run(
        f'exec "{KESTRIX}" fs nope >&-', shell=True, capture_output=True, stdin=subprocess.DEVNULL
    )
    assert proc.returncode == 1
    assert proc.stderr == b""


@pytest.mark.skipif(PLATFORM != "linux", reason="descriptor handling of the Linux build")
@pytest.mark.parametrize("args, exit_code", [(["fs", "nope"], 1), ([], 2)])
def test_broken_pipe_ends_quietly(args, exit_code):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run(
            [KESTRIX, *args], stdout=write_end, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL
        )
    finally:
        os.close(write_end)
    assert proc.returncode == exit_code  # not killed by a signal
    assert proc.stderr == b""
