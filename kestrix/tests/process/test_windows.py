"""Cases of the Windows build alone, run against kestrix.exe under Wine: extended-length
display paths, the drive-designator join, names that end in a dot or a space, the system's
error codes and texts, the command lines that children receive, commands through Wine's
cmd, long paths, the UTF-16 environment, replacing a file when space runs out, when it is
mapped, or from a named pipe, what a copy keeps, and Wine's own hostname and taskkill."""

import contextlib
import hashlib
import os
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from conftest import (KESTRIX, OLD_BYTES, PLATFORM, WRAPPER, failed, fs, kestrix_beside, ok, params,
                      run_kestrix)

pytestmark = pytest.mark.skipif(PLATFORM != "windows", reason="cases of the Windows build")

FIXTURES = os.environ.get("KESTRIX_FIXTURES", "")
WINEPREFIX = os.environ.get("WINEPREFIX", "")


def fixture(name):
    return os.path.join(FIXTURES, name + ".exe")


def z_path(path):
    """The path of a Unix file on Wine's drive Z:, which is the Unix root."""
    return "Z:" + str(path).replace("/", "\\")


@contextlib.contextmanager
def started(name, *args, ready):
    """Runs the fixture program name with args and the path of the Unix file ready last,
    waits until the program has created that file, and kills it on leaving. The program
    runs in a process group of its own, so that the kill reaches Wine's process too and
    not only the wrapper that started it."""
    proc = subprocess.Popen(WRAPPER + [fixture(name), *args, z_path(ready)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            assert proc.poll() is None and time.monotonic() < deadline, name + " did not start"
            time.sleep(0.05)
        yield proc
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)


@pytest.fixture
def cdir():
    """A fresh folder on drive C: (the prefix's drive_c): (Unix path, Windows path)."""
    name = "kx-" + uuid.uuid4().hex[:12]
    unix = os.path.join(WINEPREFIX, "drive_c", name)
    os.mkdir(unix)
    yield unix, "C:\\" + name
    shutil.rmtree(unix, ignore_errors=True)


def make(unix, *entries):
    for entry in entries:
        path = os.path.join(unix, *entry.rstrip("/").split("/"))
        if entry.endswith("/"):
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(entry)


# Display paths: the canonical final path in its extended-length form.


@pytest.mark.parametrize(
    "given, cwd_below, expected_below",
    [
        ("{w}\\f.txt", "", "\\f.txt"),
        ("{w}/sub/../f.txt", "", "\\f.txt"),
        ("sub\\..\\f.txt", "", "\\f.txt"),
        (".", "sub", "\\sub"),
        ("..", "sub", ""),
        ("{w}\\SUB", "", "\\sub"),
    ],
)
def test_display_path_is_extended_length(cdir, given, cwd_below, expected_below):
    unix, win = cdir
    make(unix, "f.txt", "sub/")
    cwd = os.path.join(unix, cwd_below) if cwd_below else unix
    data = ok(fs("stat", path=given.format(w=win), cwd=cwd))
    assert data["path"] == "\\\\?\\" + win + expected_below


def test_display_path_of_every_reporting_op(cdir):
    unix, win = cdir
    make(unix, "d/x")
    prefix = "\\\\?\\" + win
    assert ok(fs("write", path=win + "\\w.txt", content="w"))["path"] == prefix + "\\w.txt"
    assert ok(fs("read", path=win + "\\w.txt"))["path"] == prefix + "\\w.txt"
    assert ok(fs("mkdir", path=win + "\\m\\n"))["path"] == prefix + "\\m\\n"
    assert ok(fs("copy", src=win + "\\w.txt", dst=win + "\\c.txt"))["src"] == prefix + "\\w.txt"
    listed = ok(fs("list", path=win + "\\d"))
    assert listed["path"] == prefix + "\\d"
    assert listed["entries"][0]["path"] == win + "\\d\\x"
    assert ok(fs("search", path=win + "\\d", pattern="x"))["root"] == prefix + "\\d"


def test_display_path_of_a_missing_path_is_the_given_text(cdir):
    _, win = cdir
    for given in [win + "\\missing/./x", "", "C:relative\\nope"]:
        assert ok(fs("list", path=given))["path"] == given


def test_extended_length_paths_are_accepted(cdir):
    unix, win = cdir
    make(unix, "f.txt")
    data = ok(fs("read", path="\\\\?\\" + win + "\\f.txt"))
    assert data["content"] == "f.txt"
    assert data["path"] == "\\\\?\\" + win + "\\f.txt"


# The path join of the walk.


@pytest.mark.parametrize(
    "given, record",
    [
        ("C:", "C:d"),
        ("{w}", "{w}\\d"),
        ("{w}\\", "{w}\\d"),
        ("{w}/", "{w}/d"),
        ("{fw}", "{fw}\\d"),
        (".", ".\\d"),
        (".\\", ".\\d"),
    ],
)
def test_join_keeps_the_callers_text(cdir, given, record):
    unix, win = cdir
    make(unix, "d/")
    forward = win.replace("\\", "/")
    text = given.format(w=win, fw=forward)
    data = ok(fs("list", path=text, cwd=unix))
    assert [e["path"] for e in data["entries"]] == [record.format(w=win, fw=forward)]


@pytest.mark.parametrize("long_root", [False, True])
def test_walk_reads_names_ending_in_dots_and_spaces(cdir, long_root):
    # The classic path rules would read abc for abc. and x for x..: every directory is read
    # through its exact extended-length path, while the records keep the caller's text.
    unix, win = cdir
    if long_root:
        parts = ["long-root-%02d-abcdefghijklmnopqrstuvwxyz" % i for i in range(8)]
        unix = os.path.join(unix, *parts)
        win = win + "\\" + "\\".join(parts)
        os.makedirs(unix)
        assert len(win) > 300
    make(unix, "abc./inner.txt", "abc/other.txt", "x../deep.txt", "sp /s.txt", "sp/t.txt")
    below = ["abc.", "abc.\\inner.txt", "abc", "abc\\other.txt", "x..", "x..\\deep.txt",
             "sp ", "sp \\s.txt", "sp", "sp\\t.txt"]
    expected = sorted(win + "\\" + b for b in below)
    listed = ok(fs("list", path=win, recursive=True))
    assert sorted(e["path"] for e in listed["entries"]) == expected
    sizes = {e["path"]: e["size"] for e in listed["entries"]}
    assert sizes[win + "\\x..\\deep.txt"] == len("x../deep.txt")
    assert sorted(ok(fs("search", path=win, pattern=""))["matches"]) == expected
    found = ok(fs("search", path=win, pattern="."))["matches"]
    assert sorted(found) == sorted(win + "\\" + b for b in below if "." in b.split("\\")[0])


def test_drive_designator_join_through_the_walk(cdir):
    unix, _ = cdir
    make(unix, "a/b/f.txt", "g.txt")
    data = ok(fs("list", path="C:", recursive=True, cwd=unix))
    assert sorted(e["path"] for e in data["entries"]) == ["C:a", "C:a\\b", "C:a\\b\\f.txt", "C:g.txt"]
    data = ok(fs("search", path="C:", pattern="f", cwd=unix))
    assert data["matches"] == []
    data = ok(fs("search", path="C:", pattern="", max_depth=0, cwd=unix))
    assert sorted(data["matches"]) == ["C:a", "C:g.txt"]


# Missing ancestors by the Windows path syntax.


@pytest.mark.parametrize(
    "given, made",
    [
        ("{w}\\a\\b\\c", "a/b/c"),
        ("{w}/a/b/", "a/b"),
        ("C:{n}\\a\\b", "a/b"),
        ("\\\\?\\{w}\\a\\b", "a/b"),
        ("{w}\\a\\\\b", "a/b"),
    ],
)
def test_mkdir_creates_missing_ancestors(cdir, given, made):
    unix, win = cdir
    text = given.format(w=win, n=win[3:])
    data = ok(fs("mkdir", path=text, cwd=os.path.dirname(unix)))
    assert data["created"] is True
    assert os.path.isdir(os.path.join(unix, *made.split("/")))


@pytest.mark.parametrize("root", ["C:\\", "C:", "\\"])
def test_mkdir_of_a_root_creates_nothing(cdir, root):
    unix, _ = cdir
    assert ok(fs("mkdir", path=root, cwd=unix))["created"] is True


# The system's error codes, and their texts as Wine's message table words them.


@pytest.mark.parametrize(
    "op, args, code, message",
    [
        ("stat", {"path": "{w}\\nope.txt"}, "PATH_NOT_FOUND", "File not found. (os error 2)"),
        ("stat", {"path": "{w}\\nope\\f.txt"}, "PATH_NOT_FOUND", "Path not found. (os error 3)"),
        ("write", {"path": "{w}\\no\\f.txt", "content": "x"}, "PATH_NOT_FOUND",
         "Path not found. (os error 3)"),
        ("read", {"path": "{w}\\d"}, "PERMISSION_DENIED", "Access denied. (os error 5)"),
        ("write", {"path": "{w}\\d", "content": "x"}, "PERMISSION_DENIED",
         "Access denied. (os error 5)"),
        ("mkdir", {"path": "{w}\\d", "parents": False}, "EXECUTION_ERROR",
         "entity already exists: File already exists. (os error 183)"),
        ("mkdir", {"path": "{w}\\f.txt"}, "EXECUTION_ERROR",
         "entity already exists: File already exists. (os error 183)"),
        ("write", {"path": "{w}\\a<b", "content": "x"}, "EXECUTION_ERROR",
         "invalid filename: Invalid name. (os error 123)"),
        ("copy", {"src": "{w}\\nope", "dst": "{w}\\x"}, "PATH_NOT_FOUND",
         "File not found. (os error 2)"),
        ("delete", {"path": "{w}\\nope"}, "PATH_NOT_FOUND", "File not found. (os error 2)"),
        # A copy onto the same file is refused by the system before anything is truncated.
        ("copy", {"src": "{w}\\f.txt", "dst": "{w}/./F.TXT"}, "EXECUTION_ERROR",
         "uncategorized error: Sharing violation. (os error 32)"),
        ("copy", {"src": "{w}\\d", "dst": "{w}\\e"}, "PERMISSION_DENIED",
         "Access denied. (os error 5)"),
    ],
)
def test_system_errors(cdir, op, args, code, message):
    unix, win = cdir
    make(unix, "d/", "f.txt")
    args = {k: v.format(w=win) if isinstance(v, str) else v for k, v in args.items()}
    assert failed(fs(op, **args), code) == message
    with open(os.path.join(unix, "f.txt")) as f:
        assert f.read() == "f.txt"


def test_move_to_another_drive(cdir, tmp_path):
    unix, win = cdir
    if os.stat("/dev/shm").st_dev == os.stat(unix).st_dev:
        pytest.skip("no second file system")
    make(unix, "m.txt")
    dst = "Z:\\dev\\shm\\kx-" + uuid.uuid4().hex[:12]
    try:
        message = failed(fs("move", src=win + "\\m.txt", dst=dst), "EXECUTION_ERROR")
        assert message == "cross-device link or rename: Not same device. (os error 17)"
        assert os.path.exists(os.path.join(unix, "m.txt"))
    finally:
        unix_dst = "/" + dst[3:].replace("\\", "/")
        if os.path.exists(unix_dst):
            os.unlink(unix_dst)


def test_tree_removal_of_an_entry_in_use_gives_up(cdir):
    unix, win = cdir
    make(unix, "tree/sub/held.txt", "tree/other.txt")
    held = win + "\\tree\\sub\\held.txt"
    with started("hold_open", held, "30", ready=os.path.join(unix, "ready")):
        message = failed(fs("delete", path=win + "\\tree"), "EXECUTION_ERROR")
    assert message == "uncategorized error: Sharing violation. (os error 32)"
    # Removal stops at the entry in use; what it reached before stays removed.
    assert os.path.exists(os.path.join(unix, "tree", "sub", "held.txt"))


def test_working_directory_errors(cdir):
    unix, win = cdir
    make(unix, "f.txt")
    for cwd in [win + "\\nope", win + "\\f.txt", ""]:
        run = run_kestrix("exec", "run", "--params", params({"command": "cd", "cwd": cwd}))
        assert failed(run, "COMMAND_FAILED") == "Directory name invalid. (os error 267)"


# The command lines that children receive.


def recorded(folder, name):
    with open(os.path.join(folder, name + ".cmdline"), encoding="utf-8") as f:
        return f.read().split("\n")[:-1]


@pytest.fixture
def recording(tmp_path):
    """A kestrix copy with the command_line fixture beside it as cmd, tasklist, taskkill,
    hostname and powershell; returns (exe, folder)."""
    exe = kestrix_beside(str(tmp_path))
    for name in ["cmd", "tasklist", "taskkill", "hostname", "powershell"]:
        shutil.copy2(fixture("command_line"), tmp_path / (name + ".exe"))
    return exe, str(tmp_path)


@pytest.mark.parametrize(
    "command",
    ['echo "a b" c\\', "dir C:\\", 'echo"x"', 'say \\"q\\" & x', "dir", "a\\b\\", "", "echo é ✓ 😀"],
)
def test_command_line_that_cmd_receives(recording, command):
    # cmd takes the rest of its line after /C itself: the command stands there verbatim,
    # inside one pair of double quotes.
    exe, folder = recording
    run = run_kestrix("exec", "run", "--params", params({"command": command}), exe=exe)
    assert ok(run)["returncode"] == 0
    assert recorded(folder, "cmd") == ['"cmd" /C "' + command + '"']


@pytest.mark.parametrize("command", ["echo hello world", "dir", "", "a|b & c>d %x%"])
def test_quote_free_commands_split_back(tmp_path, command):
    # A child that splits its command line by the usual rules gets "/C" and a quote-free
    # command back (the fixture's arguments pass through the ANSI code page, so ASCII only).
    exe = kestrix_beside(str(tmp_path), "cmd")
    ok(run_kestrix("exec", "run", "--params", params({"command": command}), exe=exe))
    with open(tmp_path / "cmd.args", encoding="utf-8") as f:
        assert f.read() == "--\n/C\n" + command + "\n"


@pytest.fixture
def spaced(cdir):
    """A folder whose name holds spaces, with the scripted child in it as prog.exe:
    (Unix path, Windows path)."""
    unix, win = cdir
    folder = os.path.join(unix, "dir with space")
    os.mkdir(folder)
    shutil.copy2(os.path.join(FIXTURES, "scripted_child.exe"), os.path.join(folder, "prog.exe"))
    with open(os.path.join(folder, "prog.stdout"), "w") as f:
        f.write("ran")
    return folder, win + "\\dir with space"


@pytest.mark.parametrize(
    "command, stdout, returncode",
    [
        ('"{w}\\prog.exe" "arg one"', "ran", 0),
        ('echo "hi"', '"hi"\r\n', 0),
        ('cd /d "{w}" && cd', "{w}\r\n", 0),
        ('echo "a & b"', '"a & b"\r\n', 0),
        ("echo x\\", "x\\\r\n", 0),
        ("echo hello world", "hello world\r\n", 0),
        ("exit 5", "", 5),
        ("{w}\\prog.exe", "ran", 0),
    ],
)
def test_commands_through_wines_cmd(spaced, command, stdout, returncode):
    folder, win = spaced
    data = ok(run_kestrix("exec", "run", "--params", params({"command": command.format(w=win)})))
    assert (data["stdout"], data["returncode"]) == (stdout.format(w=win), returncode)
    if "prog.exe" in command:
        with open(os.path.join(folder, "prog.args"), encoding="utf-8") as f:
            assert f.read() == ("--\narg one\n" if "arg one" in command else "--\n")


def test_dir_listing_through_wines_cmd(spaced):
    folder, win = spaced
    data = ok(run_kestrix("exec", "run", "--params", params({"command": "dir /b", "cwd": win})))
    assert sorted(data["stdout"].split("\r\n")[:-1]) == ["prog.exe", "prog.stdout"]


def test_command_lines_of_the_system_programs(recording):
    exe, folder = recording
    run_kestrix("proc", "detail", "--params", params({"pid": 4242}), exe=exe)
    run_kestrix("proc", "kill", "--params", params({"pid": 4242}), exe=exe)
    run_kestrix("sys", "net", exe=exe)
    assert recorded(folder, "tasklist") == ['"tasklist" /fo list /fi "PID eq 4242"']
    assert recorded(folder, "taskkill") == ['"taskkill" /PID 4242 /F']
    assert recorded(folder, "hostname") == ['"hostname"']


def test_powershell_script_quoting(recording):
    exe, folder = recording
    run_kestrix("sys", "disk", "--params", params({"path": "D:\\data"}), exe=exe)
    [line] = recorded(folder, "powershell")
    prefix = '"powershell" -NoProfile -Command "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; '
    assert line.startswith(prefix) and line.endswith('"')
    script = line[len(prefix):-1]
    # Every double quote of the script stands behind one backslash, and only those.
    assert "-Filter \\\"DeviceID='D:'\\\"" in script
    assert script.replace('\\"', "").count('"') == 0


# Both output pipes read together on one thread.


def test_run_capture_drains_both_pipes(tmp_path):
    exe = kestrix_beside(str(tmp_path), "tasklist")
    (tmp_path / "tasklist.stdout").write_bytes(b'"big.exe","7","Console","1","1 K"\r\n' * 20000)
    (tmp_path / "tasklist.stderr").write_bytes(b"e" * 3_000_000)
    data = ok(run_kestrix("proc", "stats", exe=exe))
    assert data["count"] == 200


# Working directories in extended-length form.


def test_working_directory_in_extended_length_form(cdir):
    unix, win = cdir
    make(unix, "sub/")
    made = ok(fs("mkdir", path=win + "\\sub"))["path"]
    assert made == "\\\\?\\" + win + "\\sub"
    run = run_kestrix("exec", "run", "--params", params({"command": "cd", "cwd": made}))
    assert ok(run)["stdout"] == win + "\\sub\r\n"
    # Kept whole when the shorter text is not what the system's full-path form gives.
    run = run_kestrix("exec", "run", "--params",
                      params({"command": "cd", "cwd": made + "\\..\\sub"}))
    failed(run, "COMMAND_FAILED")


# Paths past the classic 260-character limit.


def test_long_paths(cdir):
    unix, win = cdir
    parts = ["segment-%02d-abcdefghijklmnopqrstuvwxyz" % i for i in range(12)]
    deep = win + "\\" + "\\".join(parts)
    assert len(deep) > 400
    ok(fs("mkdir", path=deep))
    written = ok(fs("write", path=deep + "\\f.txt", content="deep"))
    # Wine's final-path query fails past the classic limit, and the display path then falls
    # back to the given text.
    assert written["path"] in ("\\\\?\\" + deep + "\\f.txt", deep + "\\f.txt")
    assert ok(fs("read", path=deep + "\\f.txt"))["content"] == "deep"
    assert ok(fs("stat", path=deep))["is_dir"] is True
    listed = ok(fs("list", path=win, recursive=True))
    assert listed["entries"][-1]["path"] == deep + "\\f.txt"
    assert listed["count"] == len(parts) + 1
    assert ok(fs("search", path=win, pattern="", max_depth=20))["matches"][-1] == deep + "\\f.txt"
    ok(fs("copy", src=deep + "\\f.txt", dst=deep + "\\g.txt"))
    ok(fs("move", src=deep + "\\g.txt", dst=deep + "\\h.txt"))
    ok(fs("delete", path=deep + "\\h.txt"))
    ok(fs("delete", path=win + "\\" + parts[0]))
    assert os.listdir(unix) == []


# The environment block: texts that are not valid UTF-16 read as absent.


def launched(*args):
    """kestrix run by env_launcher, which adds variables that only UTF-16 can hold."""
    kestrix = "Z:" + os.path.realpath(KESTRIX).replace("/", "\\")
    return run_kestrix(kestrix, *args, exe=fixture("env_launcher"))


def test_environment_with_unpaired_surrogates():
    assert ok(launched("sys", "env", "--params", '{"key":"KX_BAD_VALUE"}'))["value"] is None
    assert ok(launched("sys", "env", "--params", '{"key":"KX_GOOD"}'))["value"] == "ok"
    plain = ok(run_kestrix("sys", "env"))["count"]
    # KX_GOOD is counted; the variables with an unpaired surrogate in name or value are not.
    assert ok(launched("sys", "env"))["count"] == plain + 1


# Wine's own programs.


def test_hostname_through_wines_program():
    expected = subprocess.run(WRAPPER + ["hostname"], capture_output=True, stdin=subprocess.DEVNULL,
                              timeout=60).stdout.decode().strip()
    data = ok(run_kestrix("sys", "net"))
    assert data["hostname"] == expected != ""
    assert data["ip"] is None or isinstance(data["ip"], str)


def test_taskkill_through_wines_program(tmp_path):
    sleeper = tmp_path / "sleeper.exe"
    shutil.copy2(fixture("command_line"), sleeper)
    (tmp_path / "sleeper.sleep").write_text("60")
    proc = subprocess.Popen(WRAPPER + [str(sleeper)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        pid_file = tmp_path / "sleeper.pid"
        deadline = time.monotonic() + 30
        while not (pid_file.exists() and pid_file.read_text()):
            assert time.monotonic() < deadline, "the sleeper did not start"
            time.sleep(0.05)
        pid = int(pid_file.read_text())
        data = ok(run_kestrix("proc", "kill", "--params", params({"pid": pid})))
        assert data["killed"] is True and data["pid"] == pid
        # The sleeper would run for a minute; ended, it is gone at once.
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# Replacing a file's contents: space, a cut the system refuses and a source read only in order
# are settled before the old bytes are touched, and a copy keeps what CopyFileW kept.

# Well past the file's own 4 KiB block, yet short enough for a Windows command line.
TOO_BIG = 20000
DISK_FULL = {"code": "EXECUTION_ERROR", "retryable": True,
             "message": "no storage space: Disk full. (os error 112)"}


def replace(op, tmp_path, dst, content, cwd):
    source = tmp_path / "src"
    source.write_text(content)
    request = ({"path": dst, "content": content} if op == "write" else
               {"src": z_path(source), "dst": dst})
    return fs(op, cwd=cwd, **request)


@pytest.mark.parametrize("op", ["write", "copy"])
@pytest.mark.parametrize("size, fits", [(TOO_BIG, False), (3000, True), (0, True)])
def test_replacing_on_a_full_disk(full_tmpfs, tmp_path, op, size, fits):
    # What fits in the file's own blocks is written and the tail cut; anything more fails
    # with the old bytes whole. Wine 8 reserves nothing (FileAllocationInfo answers 120),
    # so this is the part past the old end, written first, running out.
    content = "n" * size
    run = replace(op, tmp_path, "out", content, full_tmpfs)
    if fits:
        assert run.code == 0, run.line
        assert (full_tmpfs / "out").read_bytes() == content.encode()
    else:
        assert run.code == 1 and run.error == DISK_FULL, run.line
        assert (full_tmpfs / "out").read_bytes() == OLD_BYTES


@pytest.mark.parametrize("op", ["write", "copy"])
@pytest.mark.parametrize("target, left", [("new", None), ("empty", b"")])
def test_failed_replacement_on_a_full_disk_leaves_nothing_new(full_tmpfs, tmp_path, op, target,
                                                              left):
    # A file the run created goes again; an existing empty one is empty again. Two blocks
    # are freed, so that the write fails part way rather than at its first byte.
    filler = full_tmpfs / "filler"
    os.truncate(filler, filler.stat().st_size - 8192)
    run = replace(op, tmp_path, target, "n" * TOO_BIG, full_tmpfs)
    assert run.code == 1 and run.error == DISK_FULL, run.line
    if left is None:
        assert sorted(os.listdir(full_tmpfs)) == ["empty", "filler", "out"]
    else:
        assert (full_tmpfs / target).read_bytes() == left


def attributes(win_path):
    """The attribute letters that Wine's attrib shows for one file, such as "AR"."""
    out = subprocess.run(WRAPPER + ["attrib", win_path], capture_output=True,
                         stdin=subprocess.DEVNULL, timeout=60).stdout.decode()
    words = out.split()
    assert words and words[-1].lower() == win_path.lower(), out
    return "".join(sorted("".join(words[:-1])))


def set_attributes(win_path, *changes):
    # attrib applies one change per run.
    for change in changes:
        subprocess.run(WRAPPER + ["attrib", change, win_path], capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60, check=True)


@pytest.mark.parametrize(
    "source_attributes, existing, expected",
    [
        ([], None, "A"),
        (["+r"], None, "AR"),
        (["+h"], None, "AH"),
        (["+r"], "existing and longer", "AR"),
        ([], "existing and much longer", "A"),
    ],
)
def test_copy_keeps_attributes_and_last_write_time(cdir, source_attributes, existing, expected):
    unix, win = cdir
    src, dst = os.path.join(unix, "src"), os.path.join(unix, "dst")
    with open(src, "w") as f:
        f.write("copied")
    if existing is not None:
        with open(dst, "w") as f:
            f.write(existing)
    set_attributes(win + "\\src", *source_attributes)
    written = 981173106  # 2001-02-03T04:05:06Z
    os.utime(src, (written, written))
    ok(fs("copy", src=win + "\\src", dst=win + "\\dst"))
    with open(dst) as f:
        assert f.read() == "copied"
    assert attributes(win + "\\dst") == expected
    assert os.stat(dst).st_mtime_ns == written * 10**9


@pytest.mark.parametrize("change", ["+r", "+h"])
def test_copy_onto_a_read_only_or_hidden_file_is_refused(cdir, change):
    unix, win = cdir
    make(unix, "src", "dst")
    set_attributes(win + "\\dst", change)
    before = attributes(win + "\\dst")
    message = failed(fs("copy", src=win + "\\src", dst=win + "\\dst"), "PERMISSION_DENIED")
    assert message == "Access denied. (os error 5)"
    with open(os.path.join(unix, "dst")) as f:
        assert f.read() == "dst"
    assert attributes(win + "\\dst") == before


def test_write_replaces_a_hidden_file(cdir):
    unix, win = cdir
    make(unix, "h.txt")
    set_attributes(win + "\\h.txt", "+h")
    ok(fs("write", path=win + "\\h.txt", content="new"))
    with open(os.path.join(unix, "h.txt")) as f:
        assert f.read() == "new"
    assert attributes(win + "\\h.txt") == "AH"


def test_copy_reads_past_the_stated_size(cdir):
    # The kernel's pseudo-files state a size of 0; the copy reads on to the end and cuts the
    # longer old contents after it.
    unix, win = cdir
    with open(os.path.join(unix, "dst"), "w") as f:
        f.write("#" * 5000)
    ok(fs("copy", src="Z:\\proc\\self\\status", dst=win + "\\dst"))
    with open(os.path.join(unix, "dst")) as f:
        copied = f.read()
    assert copied.startswith("Name:") and copied.endswith("\n") and "#" not in copied


@pytest.mark.parametrize("op", ["write", "copy"])
def test_shrinking_a_mapped_file_keeps_it_whole(cdir, tmp_path, op):
    # The system refuses to cut a file that another process maps; that refusal must come
    # before the first old byte is overwritten, as it does for a truncating open.
    unix, win = cdir
    old = bytes(range(250)) * 20
    with open(os.path.join(unix, "dst"), "wb") as f:
        f.write(old)
    with started("map_file", win + "\\dst", "30", ready=tmp_path / "ready"):
        run = replace(op, tmp_path, win + "\\dst", "n" * 100, None)
    assert failed(run, "EXECUTION_ERROR") == (
        "uncategorized error: File has a user-mapped section. (os error 1224)")
    with open(os.path.join(unix, "dst"), "rb") as f:
        assert f.read() == old


PIPE_BYTES = 20000


def digest(data):
    return len(data), hashlib.sha256(data).hexdigest()


def pipe_pattern(size):
    """The bytes that pipe_server sends: byte i is i % 251."""
    return bytes(i % 251 for i in range(size))


@pytest.mark.parametrize(
    "mode, disk, old, error",
    [
        pytest.param("close", "full", OLD_BYTES, DISK_FULL, id="full-disk"),
        # The server's disconnect ends the client's next read with code 233.
        pytest.param("disconnect", "free", b"old bytes " * 10000,
                     {"code": "EXECUTION_ERROR", "retryable": True,
                      "message": "uncategorized error: Pipe not connected. (os error 233)"},
                     id="disconnected"),
        pytest.param("close", "free", b"old bytes " * 5000, None, id="replaced"),
    ],
)
def test_copy_from_a_named_pipe(request, tmp_path, mode, disk, old, error):
    # A pipe states no size and reads only in order: it is read whole before the old bytes
    # are touched, so that neither a full disk nor a failed read leaves a mix of old and new.
    if disk == "full":
        folder = request.getfixturevalue("full_tmpfs")
    else:
        folder = request.getfixturevalue("cdir")[0]
        with open(os.path.join(folder, "out"), "wb") as f:
            f.write(old)
    name = "kx-" + uuid.uuid4().hex
    with started("pipe_server", name, str(PIPE_BYTES), mode, ready=tmp_path / "ready"):
        run = fs("copy", src="\\\\.\\pipe\\" + name, dst="out", cwd=folder)
    with open(os.path.join(folder, "out"), "rb") as f:
        left = f.read()
    # Compared by digest: a failing comparison of 100,000 bytes would take pytest minutes to
    # explain.
    if error is None:
        assert ok(run)["done"] is True
        assert digest(left) == digest(pipe_pattern(PIPE_BYTES))
    else:
        assert run.code == 1 and run.error == error, run.line
        assert digest(left) == digest(old)
