"""The seven file operations of the fs group on a real disk: read, write, delete, stat,
mkdir, copy and move."""

import contextlib
import hashlib
import json
import os
import shutil
import stat
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

import pytest

from conftest import (KESTRIX, PLATFORM, display_path, failed, fs, make_chain, names_at, ok,
                      params, run_kestrix, sanitized_build)

# System texts and path rules that differ by platform.
EXPECT = {
    "linux": {
        "not_found": "No such file or directory (os error 2)",
        "empty_path": "No such file or directory (os error 2)",
        "missing_parent": "No such file or directory (os error 2)",
        "birth_time_known": True,
        "nul": "invalid input parameter: file paths cannot contain NUL characters",
        "exists_prefix": "entity already exists: File exists (os error 17)",
    },
    # The texts of Wine's message table, under which the Windows build is tested.
    "windows": {
        "not_found": "File not found. (os error 2)",
        "empty_path": "Path not found. (os error 3)",
        "missing_parent": "Path not found. (os error 3)",
        # Wine reports a file's last write as its creation time.
        "birth_time_known": False,
        "nul": "invalid input parameter: strings passed to WinAPI cannot contain NULs",
        "exists_prefix": "entity already exists: ",
    },
}[PLATFORM]

linux_only = pytest.mark.skipif(PLATFORM != "linux", reason="POSIX file-system behaviour")


def real(path):
    return display_path(path)


# read


@pytest.mark.parametrize(
    "raw, content, binary",
    [
        (b"", "", False),
        (b"plain text\n", "plain text\n", False),
        # A byte-order mark stays, line ends stay as they are.
        (b"\xef\xbb\xbfbom\r\nline", "\ufeffbom\r\nline", False),
        # Control characters and NUL bytes are text as long as the bytes are UTF-8.
        (b"a\x00b\x07\x1b", "a\x00b\x07\x1b", False),
        ("héllo ✓ 😀".encode(), "héllo ✓ 😀", False),
        (b"\xff", None, True),
        (b"ok\xc3", None, True),
        (b"\xed\xa0\x80", None, True),
        (bytes(range(256)), None, True),
    ],
)
def test_read_text_or_binary(tmp_path, raw, content, binary):
    f = tmp_path / "f.bin"
    f.write_bytes(raw)
    data = ok(fs("read", path=str(f)))
    assert list(data) == ["binary", "content", "encoding", "path", "size_bytes", "source_timestamp"]
    assert data["binary"] is binary
    assert data["content"] == content
    assert data["size_bytes"] == len(raw)
    assert data["encoding"] == "utf-8"
    assert data["path"] == real(f)


# Texts long enough to be sent in many pieces, each escape and each kind of character
# falling on every offset within the pieces and within the words they are checked by.
TEXT_UNIT = "a\"b\\c\n\td\x01\x1f\x7f/é€😀\r\b\f\x00 plain ascii run "
LONG_TEXTS = {
    "mixed": TEXT_UNIT * 20000,
    "escapes only": "\x01\"\n\\" * 150000,
    "multibyte only": "é€😀" * 100000,
    "ascii with one escape at the end": "x" * (1024 * 1024 + 3) + "\n",
}


@pytest.mark.parametrize("name", list(LONG_TEXTS))
def test_read_long_text_is_written_exactly(tmp_path, name):
    text = LONG_TEXTS[name]
    f = tmp_path / "long.txt"
    f.write_bytes(text.encode())
    run = fs("read", path=str(f))
    data = ok(run)
    assert data["content"] == text
    assert data["size_bytes"] == len(text.encode())
    # The writer's escapes are those of Python's own writer with non-ASCII kept as it is.
    written = '"content":' + json.dumps(text, ensure_ascii=False) + ',"encoding":"utf-8"'
    assert written in run.line


def invalid_at(offset, bad):
    """About a megabyte of valid multibyte text with bad bytes placed at offset."""
    good = ("é€😀ab" * 100000).encode()
    return good[:offset] + bad + good[offset:]


@pytest.mark.parametrize(
    "raw",
    [
        # Ill-formed sequences at and across the boundaries of the words checked together.
        invalid_at(7, b"\xff"),
        invalid_at(8, b"\xc0\x80"),
        invalid_at(65535, b"\xe0\x80\x80"),
        invalid_at(131071, b"\xed\xa0\x80"),
        invalid_at(131072, b"\xf4\x90\x80\x80"),
        invalid_at(500001, b"\x80"),
        # A sequence cut short by the end of the file, and by a following character.
        ("é€" * 200000).encode() + b"\xf0\x9f\x98",
        ("x" * 300000).encode() + b"\xe2\x82x",
    ],
    ids=["ff@7", "overlong@8", "overlong3@65535", "surrogate@131071", "above-max@131072",
         "continuation@500001", "cut-at-end", "cut-by-ascii"],
)
def test_read_long_invalid_utf8_is_binary(tmp_path, raw):
    f = tmp_path / "long.bin"
    f.write_bytes(raw)
    data = ok(fs("read", path=str(f)))
    assert (data["binary"], data["content"], data["size_bytes"]) == (True, None, len(raw))


@linux_only
def test_read_fifo_takes_all_its_writer_sends(tmp_path):
    # A FIFO reports no size: the bytes arrive in pieces into a block that has to grow.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    text = TEXT_UNIT * 9000
    # Opened for reading and writing, the FIFO has a writer before kestrix opens it, so
    # kestrix waits for the bytes instead of meeting an end at once.
    fd = os.open(fifo, os.O_RDWR)

    def send():
        os.write(fd, text.encode())
        os.close(fd)

    writer = threading.Thread(target=send)
    writer.start()
    try:
        data = ok(fs("read", path=str(fifo)))
    finally:
        writer.join(timeout=60)
    assert data["content"] == text
    assert data["size_bytes"] == len(text.encode())


@pytest.mark.parametrize(
    "extra, encoding",
    [({}, "utf-8"), ({"encoding": "latin-1"}, "latin-1"), ({"encoding": ""}, ""),
     ({"encoding": 5}, "utf-8"), ({"encoding": None}, "utf-8")],
)
def test_read_only_echoes_encoding(tmp_path, extra, encoding):
    f = tmp_path / "f.txt"
    f.write_bytes("é".encode())
    data = ok(fs("read", path=str(f), **extra))
    assert data["encoding"] == encoding
    assert data["content"] == "é"


@pytest.mark.parametrize(
    "mtime, stamp",
    [(1700000000, "2023-11-14T22:13:20Z"), (1700000000.999, "2023-11-14T22:13:20Z"),
     (0, "1970-01-01T00:00:00Z"), (0.5, "1970-01-01T00:00:00Z"), (1, "1970-01-01T00:00:01Z"),
     (-86400 * 400, "1970-01-01T00:00:00Z")],
)
def test_read_source_timestamp(tmp_path, mtime, stamp):
    f = tmp_path / "f.txt"
    f.write_text("x")
    os.utime(f, (mtime, mtime))
    assert ok(fs("read", path=str(f)))["source_timestamp"] == stamp


def test_read_relative_path_reports_display_path(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "f.txt").write_text("hi")
    data = ok(fs("read", path="sub/../sub/./f.txt", cwd=tmp_path))
    assert data["path"] == real(tmp_path / "sub" / "f.txt")


@linux_only
def test_read_through_link_reports_target(tmp_path):
    (tmp_path / "target.txt").write_text("through")
    os.symlink("target.txt", tmp_path / "link.txt")
    data = ok(fs("read", path=str(tmp_path / "link.txt")))
    assert data["content"] == "through"
    assert data["path"] == real(tmp_path / "target.txt")


@pytest.mark.parametrize("op", ["read", "write"])
@pytest.mark.parametrize("path", [None, 5, True, [], {}])
def test_read_write_path_must_be_string(tmp_path, op, path):
    message = failed(fs(op, cwd=tmp_path, path=path, content="x"), "INVALID_PARAMS")
    assert message == "path must be string"
    assert list(tmp_path.iterdir()) == []


def test_read_missing_file(tmp_path):
    message = failed(fs("read", path=str(tmp_path / "nope.txt")), "PATH_NOT_FOUND")
    assert message == EXPECT["not_found"]


@linux_only
def test_read_directory_is_an_execution_error(tmp_path):
    message = failed(fs("read", path=str(tmp_path)), "EXECUTION_ERROR")
    assert message == "is a directory: Is a directory (os error 21)"


# write


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize(
    "content, summary",
    [
        ("", ""),
        ("abc", "abc"),
        ("a\r\nb", "a\r b"),
        ("\n\nx\n", "  x "),
        ("x" * 200, "x" * 120),
        ("x" * 120, "x" * 120),
        ("x" * 121, "x" * 120),
        # Characters, not bytes: 120 two-byte and four-byte characters.
        ("é" * 200, "é" * 120),
        ("😀" * 130, "😀" * 120),
        ("\ufeffbom", "\ufeffbom"),
        ("tab\there\x00nul", "tab\there\x00nul"),
    ],
)
def test_write_data(tmp_path, content, summary):
    f = tmp_path / "out.txt"
    data = ok(fs("write", path=str(f), content=content))
    raw = content.encode()
    assert list(data) == ["bytes_written", "encoding", "exists", "path", "sha256", "summary",
                          "verified_on_disk"]
    assert f.read_bytes() == raw
    assert data["bytes_written"] == len(raw)
    assert data["sha256"] == sha(raw)
    assert data["summary"] == summary
    assert data["exists"] is True
    assert data["verified_on_disk"] is True
    assert data["encoding"] == "utf-8"
    assert data["path"] == real(f)


def test_write_known_digests(tmp_path):
    f = tmp_path / "d.txt"
    assert ok(fs("write", path=str(f), content=""))["sha256"] == (
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
    assert ok(fs("write", path=str(f), content="abc"))["sha256"] == (
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")


def test_write_truncates_longer_file(tmp_path):
    f = tmp_path / "t.txt"
    f.write_bytes(b"0123456789" * 1000)
    data = ok(fs("write", path=str(f), content="short"))
    assert f.read_bytes() == b"short"
    assert data["bytes_written"] == 5


OLD_TIME, OLDER_TIME = 981173106, 949545906  # 2001-02-03, 2000-02-03


@pytest.mark.parametrize("op, before, marked", [
    ("write", b"", "now"),
    ("write", b"old", "now"),
    ("copy", b"", "now" if PLATFORM == "linux" else "source"),
    ("copy", b"old", "now" if PLATFORM == "linux" else "source"),
])
def test_replacing_marks_the_file_modified(tmp_path, op, before, marked):
    # Also when nothing is written (empty onto empty), as a plain write marks it; a copy on
    # Windows takes the source's last-write time, as the system's copy gives it.
    (tmp_path / "f").write_bytes(before)
    (tmp_path / "src").write_bytes(b"")
    os.utime(tmp_path / "f", (OLDER_TIME, OLDER_TIME))
    os.utime(tmp_path / "src", (OLD_TIME, OLD_TIME))
    request = {"path": "f", "content": ""} if op == "write" else {"src": "src", "dst": "f"}
    started = time.time()
    ok(fs(op, cwd=tmp_path, **request))
    assert (tmp_path / "f").read_bytes() == b""
    mtime = (tmp_path / "f").stat().st_mtime
    if marked == "now":
        assert started - 5 <= mtime <= time.time() + 5
    else:
        assert mtime == OLD_TIME


def test_write_echoes_encoding_but_writes_utf8(tmp_path):
    f = tmp_path / "e.txt"
    data = ok(fs("write", path=str(f), content="é", encoding="utf-16"))
    assert data["encoding"] == "utf-16"
    assert f.read_bytes() == b"\xc3\xa9"


def test_write_into_missing_directory(tmp_path):
    message = failed(fs("write", path=str(tmp_path / "no" / "f.txt"), content="x"),
                     "PATH_NOT_FOUND")
    assert message == EXPECT["missing_parent"]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("content", [None, 5, ["x"], {"a": "b"}, False])
def test_write_content_must_be_string(tmp_path, content):
    f = tmp_path / "c.txt"
    message = failed(fs("write", path=str(f), content=content), "INVALID_PARAMS")
    assert message == "content must be string"
    assert not f.exists()


def test_write_relative_path(tmp_path):
    data = ok(fs("write", path="rel.txt", content="r", cwd=tmp_path))
    assert data["path"] == real(tmp_path / "rel.txt")
    assert (tmp_path / "rel.txt").read_text() == "r"


@linux_only
def test_write_onto_directory(tmp_path):
    message = failed(fs("write", path=str(tmp_path), content="x"), "EXECUTION_ERROR")
    assert message == "is a directory: Is a directory (os error 21)"


# delete


def test_delete_tree(tmp_path):
    root = tmp_path / "tree"
    (root / "a" / "b").mkdir(parents=True)
    (root / "a" / "b" / "f.txt").write_text("x")
    (root / "a" / ".hidden").write_text("y")
    (root / "top.txt").write_text("z")
    (root / "empty").mkdir()
    data = ok(fs("delete", path="tree/", cwd=tmp_path))
    assert data == {"deleted": True, "path": "tree/"}
    assert not root.exists()


def test_delete_file(tmp_path):
    f = tmp_path / "f.txt"
    f.write_text("x")
    data = ok(fs("delete", path="./f.txt", cwd=tmp_path))
    assert data == {"deleted": True, "path": "./f.txt"}
    assert not f.exists()


def test_delete_missing(tmp_path):
    message = failed(fs("delete", path=str(tmp_path / "none")), "PATH_NOT_FOUND")
    assert message == EXPECT["not_found"]


@pytest.mark.parametrize("path", [None, 5, ""])
def test_delete_non_string_path_is_empty_text(tmp_path, path):
    failed(fs("delete", path=path, cwd=tmp_path), "PATH_NOT_FOUND")


@linux_only
@pytest.mark.parametrize("suffix", ["", "/", "//"])
def test_delete_link_to_directory_keeps_target(tmp_path, suffix):
    target = tmp_path / "target"
    target.mkdir()
    (target / "keep.txt").write_text("k")
    os.symlink(target, tmp_path / "link")
    data = ok(fs("delete", path=str(tmp_path / "link") + suffix))
    assert data == {"deleted": True, "path": str(tmp_path / "link") + suffix}
    assert not os.path.lexists(tmp_path / "link")
    assert (target / "keep.txt").read_text() == "k"


@linux_only
def test_delete_tree_removes_links_without_following(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("k")
    (tmp_path / "outside.txt").write_text("o")
    root = tmp_path / "tree"
    (root / "sub").mkdir(parents=True)
    os.symlink(outside, root / "sub" / "dirlink")
    os.symlink(tmp_path / "outside.txt", root / "filelink")
    os.symlink(root / "nowhere", root / "dangling")
    os.symlink(root, root / "sub" / "loop")
    ok(fs("delete", path=str(root)))
    assert not root.exists()
    assert (outside / "keep.txt").read_text() == "k"
    assert (tmp_path / "outside.txt").read_text() == "o"


@pytest.mark.parametrize("name", ["tree/.", "tree/sub/..", "tree/sub/../", "./tree/./sub/.."])
def test_delete_tree_named_with_dot_parts(tmp_path, name):
    (tmp_path / "tree" / "sub").mkdir(parents=True)
    (tmp_path / "tree" / "sub" / "f").write_text("f")
    (tmp_path / "tree" / "g").write_text("g")
    (tmp_path / "keep").write_text("k")
    data = ok(fs("delete", path=name, cwd=tmp_path))
    assert data == {"deleted": True, "path": name}
    assert not (tmp_path / "tree").exists()
    assert (tmp_path / "keep").read_text() == "k"


@linux_only
def test_delete_dangling_link(tmp_path):
    os.symlink(tmp_path / "gone", tmp_path / "dangling")
    ok(fs("delete", path=str(tmp_path / "dangling")))
    assert not os.path.lexists(tmp_path / "dangling")


# stat


def test_stat_file(tmp_path):
    f = tmp_path / "s.txt"
    f.write_bytes(b"12345")
    os.utime(f, (1000000000, 1000000000))
    data = ok(fs("stat", path=str(f)))
    assert list(data) == ["ctime", "is_dir", "mtime", "path", "size"]
    assert data["is_dir"] is False
    assert data["size"] == 5
    assert data["mtime"] == "2001-09-09T01:46:40Z"
    assert data["path"] == real(f)
    # The creation time is when the file came to be, not its last write.
    assert data["ctime"] > "2020" or not EXPECT["birth_time_known"]


def test_stat_directory_and_old_times(tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    os.utime(d, (-1000, -1000))
    data = ok(fs("stat", path=str(d)))
    assert data["is_dir"] is True
    assert data["mtime"] == "1970-01-01T00:00:00Z"


@linux_only
def test_stat_follows_links(tmp_path):
    (tmp_path / "d").mkdir()
    os.symlink("d", tmp_path / "dl")
    (tmp_path / "f").write_bytes(b"abc")
    os.symlink("f", tmp_path / "fl")
    assert ok(fs("stat", path=str(tmp_path / "dl")))["is_dir"] is True
    data = ok(fs("stat", path=str(tmp_path / "fl")))
    assert data["size"] == 3 and data["path"] == real(tmp_path / "f")
    os.symlink("missing", tmp_path / "dangling")
    failed(fs("stat", path=str(tmp_path / "dangling")), "PATH_NOT_FOUND")


@pytest.mark.parametrize("path", [None, 7])
def test_stat_non_string_path(tmp_path, path):
    assert failed(fs("stat", path=path, cwd=tmp_path), "PATH_NOT_FOUND") == EXPECT["empty_path"]


# mkdir


def test_mkdir_creates_missing_parents(tmp_path):
    (tmp_path / "a").mkdir()
    data = ok(fs("mkdir", path="a/b/c", cwd=tmp_path))
    assert data == {"created": True, "path": real(tmp_path / "a" / "b" / "c")}
    assert (tmp_path / "a" / "b" / "c").is_dir()


def test_mkdir_deep_from_nothing(tmp_path):
    target = tmp_path / "x" / "y" / "z" / "w"
    ok(fs("mkdir", path=str(target) + "/"))
    assert target.is_dir()


def test_mkdir_without_parents_needs_parent(tmp_path):
    (tmp_path / "a").mkdir()
    message = failed(fs("mkdir", path=str(tmp_path / "a" / "b" / "c"), parents=False),
                     "PATH_NOT_FOUND")
    assert message == EXPECT["missing_parent"]
    assert not (tmp_path / "a" / "b").exists()


def test_mkdir_without_parents_creates_one(tmp_path):
    ok(fs("mkdir", path=str(tmp_path / "one"), parents=False))
    assert (tmp_path / "one").is_dir()


@pytest.mark.parametrize("extra", [{}, {"parents": True}, {"parents": "false"}, {"parents": 0},
                                   {"parents": None}])
def test_mkdir_existing_directory_succeeds(tmp_path, extra):
    data = ok(fs("mkdir", path=str(tmp_path), **extra))
    assert data == {"created": True, "path": real(tmp_path)}


def test_mkdir_existing_directory_without_parents_fails(tmp_path):
    message = failed(fs("mkdir", path=str(tmp_path), parents=False), "EXECUTION_ERROR")
    assert message.startswith(EXPECT["exists_prefix"])


@pytest.mark.parametrize("parents", [True, False])
def test_mkdir_over_file_fails(tmp_path, parents):
    (tmp_path / "f").write_text("x")
    message = failed(fs("mkdir", path=str(tmp_path / "f"), parents=parents), "EXECUTION_ERROR")
    assert message.startswith(EXPECT["exists_prefix"])
    assert (tmp_path / "f").read_text() == "x"


@linux_only
def test_mkdir_below_file_fails(tmp_path):
    # The path through the file is missing, so its parent is tried, which is no directory.
    (tmp_path / "f").write_text("x")
    message = failed(fs("mkdir", path=str(tmp_path / "f" / "sub")), "EXECUTION_ERROR")
    assert message == "entity already exists: File exists (os error 17)"
    assert (tmp_path / "f").read_text() == "x"


@pytest.mark.parametrize("path", [5, None, ""])
def test_mkdir_empty_text_with_parents_does_nothing(tmp_path, path):
    assert ok(fs("mkdir", path=path, cwd=tmp_path)) == {"created": True, "path": ""}
    assert list(tmp_path.iterdir()) == []


def test_mkdir_empty_text_without_parents_fails(tmp_path):
    failed(fs("mkdir", path="", parents=False, cwd=tmp_path), "PATH_NOT_FOUND")


@linux_only
def test_mkdir_root_with_parents(tmp_path):
    assert ok(fs("mkdir", path="/")) == {"created": True, "path": "/"}


@linux_only
def test_mkdir_through_link_to_directory(tmp_path):
    (tmp_path / "real").mkdir()
    os.symlink("real", tmp_path / "link")
    ok(fs("mkdir", path=str(tmp_path / "link" / "new" / "deeper")))
    assert (tmp_path / "real" / "new" / "deeper").is_dir()


# copy


def test_copy_replaces_destination(tmp_path):
    (tmp_path / "src.txt").write_bytes(b"new")
    (tmp_path / "dst.txt").write_bytes(b"old and much longer")
    data = ok(fs("copy", src="src.txt", dst="./dst.txt", cwd=tmp_path))
    assert data == {"done": True, "dst": "./dst.txt", "src": real(tmp_path / "src.txt")}
    assert (tmp_path / "dst.txt").read_bytes() == b"new"
    assert (tmp_path / "src.txt").read_bytes() == b"new"


def test_copy_large_binary(tmp_path):
    blob = os.urandom(3 * 1024 * 1024 + 17)
    (tmp_path / "big").write_bytes(blob)
    ok(fs("copy", src=str(tmp_path / "big"), dst=str(tmp_path / "copy")))
    assert (tmp_path / "copy").read_bytes() == blob


def run_under_umask(mask, *args, cwd=None):
    proc = subprocess.run([KESTRIX, *args], capture_output=True, stdin=subprocess.DEVNULL,
                          cwd=cwd, timeout=60, preexec_fn=lambda: os.umask(mask))
    return proc.returncode, json.loads(proc.stdout)


@linux_only
@pytest.mark.parametrize("mask", [0o077, 0o022, 0o000], ids=["077", "022", "000"])
def test_copy_modes_as_cp_gives_them(tmp_path, mask):
    # A new destination takes the source's permission bits less the umask; an existing one
    # keeps its own.
    src = tmp_path / "tool.sh"
    src.write_text("#!/bin/sh\n")
    src.chmod(0o757)
    existing = tmp_path / "existing"
    existing.write_text("x")
    existing.chmod(0o600)
    for dst in ("existing", "new"):
        code, envelope = run_under_umask(mask, "fs", "copy", "--params",
                                         params({"src": str(src), "dst": dst}), cwd=tmp_path)
        assert code == 0, envelope
        assert (tmp_path / dst).read_text() == "#!/bin/sh\n"
    assert stat.S_IMODE(existing.stat().st_mode) == 0o600
    assert stat.S_IMODE((tmp_path / "new").stat().st_mode) == 0o757 & ~mask


def test_copy_missing_source(tmp_path):
    message = failed(fs("copy", src=str(tmp_path / "none"), dst=str(tmp_path / "d")),
                     "PATH_NOT_FOUND")
    assert message == EXPECT["not_found"]
    assert not (tmp_path / "d").exists()


def test_copy_into_missing_directory(tmp_path):
    (tmp_path / "s").write_text("s")
    failed(fs("copy", src=str(tmp_path / "s"), dst=str(tmp_path / "no" / "d")), "PATH_NOT_FOUND")


@linux_only
@pytest.mark.parametrize("same", ["itself", "hard link", "link"])
def test_copy_onto_itself_keeps_contents(tmp_path, same):
    src = tmp_path / "s.txt"
    src.write_bytes(b"precious")
    dst = {"itself": src, "hard link": tmp_path / "h", "link": tmp_path / "l"}[same]
    if same == "hard link":
        os.link(src, dst)
    if same == "link":
        os.symlink(src, dst)
    message = failed(fs("copy", src=str(src), dst=str(dst)), "EXECUTION_ERROR")
    assert message == "invalid input parameter: source and destination are the same file"
    assert src.read_bytes() == b"precious"


@linux_only
def test_copy_directory_fails(tmp_path):
    (tmp_path / "d").mkdir()
    message = failed(fs("copy", src=str(tmp_path / "d"), dst=str(tmp_path / "e")),
                     "EXECUTION_ERROR")
    assert message == "is a directory: Is a directory (os error 21)"
    assert not (tmp_path / "e").exists()


@linux_only
def test_copy_fifo_is_refused_without_waiting(tmp_path):
    os.mkfifo(tmp_path / "pipe")
    message = failed(fs("copy", src=str(tmp_path / "pipe"), dst=str(tmp_path / "e")),
                     "EXECUTION_ERROR")
    assert message == "invalid input parameter: the source is not a regular file"


@linux_only
@pytest.mark.parametrize("op", ["copy", "write"])
def test_fifo_without_reader_is_an_error_at_once(tmp_path, op):
    os.mkfifo(tmp_path / "pipe")
    (tmp_path / "src").write_text("abc")
    p = {"src": str(tmp_path / "src"), "dst": "pipe"} if op == "copy" else {"path": "pipe",
                                                                            "content": "abc"}
    message = failed(fs(op, cwd=tmp_path, **p), "EXECUTION_ERROR")
    assert message == "uncategorized error: No such device or address (os error 6)"


@linux_only
def test_read_fifo_without_writer_is_empty(tmp_path):
    os.mkfifo(tmp_path / "pipe")
    assert ok(fs("read", path=str(tmp_path / "pipe")))["content"] == ""


@linux_only
def test_copy_onto_fifo_with_reader_leaves_its_mode(tmp_path):
    os.mkfifo(tmp_path / "pipe")
    (tmp_path / "pipe").chmod(0o666)
    (tmp_path / "src").write_bytes(b"through the pipe")
    (tmp_path / "src").chmod(0o400)
    reader = subprocess.Popen(["cat", str(tmp_path / "pipe")], stdout=subprocess.PIPE)
    try:
        # The reader may not have opened its end yet: until it has, the copy is refused.
        for _ in range(100):
            run = fs("copy", src=str(tmp_path / "src"), dst=str(tmp_path / "pipe"))
            if run.code == 0:
                break
            time.sleep(0.05)
        assert run.code == 0, run.line
        assert reader.communicate(timeout=30)[0] == b"through the pipe"
    finally:
        reader.kill()
    assert stat.S_IMODE((tmp_path / "pipe").stat().st_mode) == 0o666


@linux_only
@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0 or not shutil.which("setpriv"),
                    reason="runs the copy as another user")
def test_copy_by_non_owner_replaces_a_writable_destination():
    folder = tempfile.mkdtemp()
    try:
        os.chmod(folder, 0o777)
        dst = os.path.join(folder, "dst")
        with open(dst, "w") as f:
            f.write("original contents")
        os.chmod(dst, 0o666)
        before = os.stat(dst)
        src = os.path.join(folder, "src")
        with open(src, "w") as f:
            f.write("new")
        os.chmod(src, 0o644)
        proc = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KESTRIX, "fs", "copy",
             "--params", params({"src": src, "dst": dst})],
            capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        assert proc.returncode == 0, proc.stdout
        # Replaced as cp replaces it: the same file, with its owner and mode.
        after = os.stat(dst)
        with open(dst) as f:
            assert f.read() == "new"
        assert (after.st_ino, after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == \
            (before.st_ino, 0, 0, 0o666)
    finally:
        shutil.rmtree(folder)


@linux_only
def test_copy_pseudo_file_with_zero_size(tmp_path):
    ok(fs("copy", src="/proc/self/status", dst=str(tmp_path / "status")))
    assert (tmp_path / "status").read_text().startswith("Name:")


# move


def test_move_replaces_destination(tmp_path):
    (tmp_path / "a.txt").write_text("A")
    (tmp_path / "b.txt").write_text("B")
    data = ok(fs("move", src="a.txt", dst="./b.txt", cwd=tmp_path))
    assert data == {"done": True, "dst": "./b.txt", "src": "a.txt"}
    assert not (tmp_path / "a.txt").exists()
    assert (tmp_path / "b.txt").read_text() == "A"


def test_move_directory(tmp_path):
    (tmp_path / "d" / "sub").mkdir(parents=True)
    (tmp_path / "d" / "sub" / "f").write_text("f")
    ok(fs("move", src=str(tmp_path / "d"), dst=str(tmp_path / "e")))
    assert (tmp_path / "e" / "sub" / "f").read_text() == "f"
    assert not (tmp_path / "d").exists()


def test_move_missing_source(tmp_path):
    message = failed(fs("move", src=str(tmp_path / "none"), dst=str(tmp_path / "x")),
                     "PATH_NOT_FOUND")
    assert message == EXPECT["not_found"]


@pytest.mark.parametrize("op", ["copy", "move"])
def test_copy_move_non_string_paths(tmp_path, op):
    failed(fs(op, src=1, dst=None, cwd=tmp_path), "PATH_NOT_FOUND")


@linux_only
def test_move_across_file_systems(tmp_path):
    if os.stat("/dev/shm").st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("no second file system")
    (tmp_path / "m.txt").write_text("m")
    dst = f"/dev/shm/kestrix-move-{os.getpid()}"
    try:
        message = failed(fs("move", src=str(tmp_path / "m.txt"), dst=dst), "EXECUTION_ERROR")
        assert message == "cross-device link or rename: Invalid cross-device link (os error 18)"
        assert (tmp_path / "m.txt").exists()
    finally:
        if os.path.exists(dst):
            os.unlink(dst)


# paths holding U+0000


@pytest.mark.parametrize(
    "op, extra",
    [
        ("read", {"path": "x\u0000y"}),
        ("write", {"path": "x\u0000y", "content": "c"}),
        ("delete", {"path": "x\u0000y"}),
        ("stat", {"path": "\u0000"}),
        ("mkdir", {"path": "x\u0000y"}),
        ("mkdir", {"path": "x\u0000y", "parents": False}),
        ("copy", {"src": "src.txt", "dst": "x\u0000y"}),
        ("copy", {"src": "src\u0000.txt", "dst": "d"}),
        ("move", {"src": "src.txt", "dst": "x\u0000y"}),
        ("move", {"src": "src\u0000.txt", "dst": "d"}),
    ],
)
def test_nul_in_path_is_refused(tmp_path, op, extra):
    (tmp_path / "src.txt").write_text("s")
    assert failed(fs(op, cwd=tmp_path, **extra), "EXECUTION_ERROR") == EXPECT["nul"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["src.txt"]


# refused access


@pytest.fixture
def locked_dir(tmp_path):
    """A directory whose entries cannot be changed: mode 0o500, or immutable for root."""
    d = tmp_path / "locked"
    d.mkdir()
    (d / "f.txt").write_text("x")
    if os.geteuid() != 0:
        d.chmod(0o500)
        yield d
        d.chmod(0o700)
        return
    import subprocess
    if subprocess.run(["chattr", "+i", str(d)], capture_output=True).returncode != 0:
        pytest.skip("cannot lock a directory as root here")
    yield d
    subprocess.run(["chattr", "-i", str(d)], check=True)


@linux_only
@pytest.mark.parametrize(
    "op, extra",
    [("delete", {"path": "f.txt"}), ("write", {"path": "new.txt", "content": "c"}),
     ("mkdir", {"path": "sub"}), ("move", {"src": "f.txt", "dst": "g.txt"})],
)
def test_refused_access(locked_dir, op, extra):
    run = fs(op, cwd=locked_dir, **extra)
    failed(run, "PERMISSION_DENIED")
    assert sorted(p.name for p in locked_dir.iterdir()) == ["f.txt"]


# memory


def run_limited(limit, *args):
    if sanitized_build():
        pytest.skip("a sanitizer reserves more address space than the cap")
    return run_kestrix("--as=%d" % limit, KESTRIX, *args, exe="prlimit")


@linux_only
def test_read_larger_than_memory(tmp_path):
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(512 * 1024 * 1024)
    run = run_limited(128 * 1024 * 1024, "fs", "read", "--params", params({"path": str(big)}))
    assert run.code == 1
    assert run.error == {"code": "EXECUTION_ERROR", "message": "out of memory: out of memory",
                         "retryable": True}


@linux_only
def test_read_whose_line_is_larger_than_memory(tmp_path):
    # The bytes fit, and the line, six times their size, is sent in pieces without ever
    # being held whole.
    f = tmp_path / "text.txt"
    f.write_bytes(b"\x01" * (16 * 1024 * 1024))
    run = run_limited(64 * 1024 * 1024, "fs", "read", "--params", params({"path": str(f)}))
    assert run.code == 0, run.line[:200]
    assert run.data["content"] == "\x01" * (16 * 1024 * 1024)


# a path through a file


@linux_only
@pytest.mark.parametrize("op, extra", [("stat", {}), ("read", {}), ("delete", {}),
                                       ("write", {"content": "x"}), ("mkdir", {"parents": False})])
def test_path_through_a_file_is_not_found(tmp_path, op, extra):
    (tmp_path / "f").write_text("x")
    run = fs(op, path=str(tmp_path / "f" / "x"), **extra)
    assert run.error == {"code": "PATH_NOT_FOUND", "message": "Not a directory (os error 20)",
                         "retryable": False}
    assert (tmp_path / "f").read_text() == "x"


# a name ending in ".." below a link


@linux_only
def test_delete_of_link_dot_dot_removes_what_stat_reports(tmp_path):
    (tmp_path / "proj").mkdir()
    (tmp_path / "proj" / "important").write_text("i")
    (tmp_path / "other" / "inner").mkdir(parents=True)
    (tmp_path / "other" / "f").write_text("f")
    os.symlink("../other/inner", tmp_path / "proj" / "lnk")
    name = "proj/lnk/.."
    assert ok(fs("stat", path=name, cwd=tmp_path))["path"] == real(tmp_path / "other")
    assert ok(fs("delete", path=name, cwd=tmp_path)) == {"deleted": True, "path": name}
    assert not (tmp_path / "other").exists()
    assert (tmp_path / "proj" / "important").read_text() == "i"


# path texts past the system's limit of 4,096 bytes


LONG_NAME = "n" * 60
LONG_DEPTH = 82  # with the temporary folder, about 5,000 bytes


@pytest.fixture
def long_dir(tmp_path):
    """A directory whose absolute path text is about 5,000 bytes long, holding f.txt, and
    a function that opens it for checks by descriptor."""
    make_chain(tmp_path, LONG_DEPTH, LONG_NAME, "f.txt", "hello")
    path = real(tmp_path) + "/" + "/".join([LONG_NAME] * LONG_DEPTH)
    assert 4900 < len(path) < 5200

    yield path, lambda: names_at(tmp_path, LONG_DEPTH, LONG_NAME)
    subprocess.run(["rm", "-rf", str(tmp_path / LONG_NAME)], check=True)


@linux_only
@pytest.mark.parametrize("op, request_of, check", [
    ("stat", lambda d: {"path": d + "/f.txt"},
     lambda d, data, names: data["size"] == 5 and data["path"] == d + "/f.txt"),
    ("read", lambda d: {"path": d + "/f.txt"},
     lambda d, data, names: data["content"] == "hello" and data["path"] == d + "/f.txt"),
    ("write", lambda d: {"path": d + "/w.txt", "content": "new"},
     lambda d, data, names: data["bytes_written"] == 3 and names()["w.txt"].st_size == 3
     and data["path"] == d + "/w.txt"),
    ("list", lambda d: {"path": d},
     lambda d, data, names: [e["path"] for e in data["entries"]] == [d + "/f.txt"]
     and data["path"] == d),
    ("search", lambda d: {"path": d, "pattern": "f."},
     lambda d, data, names: data["matches"] == [d + "/f.txt"] and data["root"] == d),
    ("copy", lambda d: {"src": d + "/f.txt", "dst": d + "/g.txt"},
     lambda d, data, names: data["src"] == d + "/f.txt" and names()["g.txt"].st_size == 5),
    ("move", lambda d: {"src": d + "/f.txt", "dst": d + "/h.txt"},
     lambda d, data, names: sorted(names()) == ["h.txt"]),
    ("mkdir", lambda d: {"path": d + "/a/b"},
     lambda d, data, names: data["path"] == d + "/a/b" and stat.S_ISDIR(names()["a"].st_mode)),
    ("delete", lambda d: {"path": d + "/f.txt"}, lambda d, data, names: names() == {}),
    ("delete", lambda d: {"path": d + "/.."},
     lambda d, data, names: pytest.raises(FileNotFoundError, names) is not None),
])
def test_path_longer_than_the_system_limit(long_dir, op, request_of, check):
    path, names = long_dir
    data = ok(run_kestrix("fs", op, "--params", params(request_of(path))))
    assert check(path, data, names), data


@linux_only
@pytest.mark.parametrize("through", ["self", "pid"])
def test_long_path_through_a_procfs_link(tmp_path, through):
    # The links of procfs state a size of 0 and still lead somewhere: /proc/self/cwd is
    # kestrix's working directory "home", /proc/<pid>/cwd that of a process started there.
    # Below home lies a copy of the victim tree's own absolute path, so that a link read
    # short (as "/") would lead to the victim, which must survive.
    home, victim = tmp_path / "home", tmp_path / "victim"
    inner = real(victim).lstrip("/")
    depth = 75
    for root in (victim, home / inner):
        root.mkdir(parents=True)
        make_chain(root, depth, LONG_NAME)
    sleeper = subprocess.Popen(["sleep", "60"], cwd=home)
    try:
        link = "/proc/self/cwd" if through == "self" else f"/proc/{sleeper.pid}/cwd"
        text = "/".join([link, inner] + [LONG_NAME] * depth + [".."])
        assert len(text) > 4200
        named = "/".join([real(home), inner] + [LONG_NAME] * (depth - 1))
        data = ok(run_kestrix("fs", "stat", "--params", params({"path": text}), cwd=home))
        assert data["path"] == named and data["is_dir"]
        ok(run_kestrix("fs", "delete", "--params", params({"path": text}), cwd=home))
    finally:
        sleeper.kill()
        sleeper.wait()
    assert names_at(home / inner, depth - 2, LONG_NAME) == {}
    assert names_at(victim, depth, LONG_NAME).keys() == {"leaf.txt"}
    subprocess.run(["rm", "-rf", str(home), str(victim)], check=True)


@linux_only
def test_list_recursive_from_a_long_root(long_dir):
    path, _ = long_dir
    parent = path.rsplit("/", 1)[0]
    data = ok(fs("list", path=parent, recursive=True))
    assert [e["path"] for e in data["entries"]] == [path, path + "/f.txt"]


# procfs texts that resolve by their text to a name leading elsewhere


@dataclass
class Place:
    """Where procfs texts lead: each text by key, the arguments that give the run its
    working directory and descriptors, and a check that nothing there was touched."""
    texts: dict
    popen: dict
    untouched: object


@contextlib.contextmanager
def removed_directory(tmp_path):
    # procfs shows the removed directory cw as "cw (deleted)", which names the decoy beside
    # it. The run holds cw as its working directory and as a descriptor.
    decoy = tmp_path / "cw (deleted)"
    decoy.mkdir()
    (decoy / "decoy.txt").write_text("d")
    (tmp_path / "cw").mkdir()
    fd = os.open(tmp_path / "cw", os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.rmdir(tmp_path / "cw")
        yield Place({"cwd": "/proc/self/cwd", "fd": f"/proc/self/fd/{fd}"},
                    {"pass_fds": (fd,), "preexec_fn": lambda: os.fchdir(fd)},
                    lambda: os.listdir(decoy) == ["decoy.txt"])
    finally:
        os.close(fd)


@contextlib.contextmanager
def unmounted_tmpfs(tmp_path):
    # Once lazily unmounted, a tmpfs's root and its directory tmp show as "/" and "/tmp".
    if os.geteuid() != 0:
        pytest.skip("mounts a file system of its own")
    mount = tmp_path / "mnt"
    mount.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(mount)],
                      capture_output=True).returncode != 0:
        pytest.skip("no tmpfs can be mounted here")
    fds = []
    try:
        (mount / "tmp").mkdir()
        (mount / "tmp" / "f").write_text("f")
        fds = [os.open(mount / name, os.O_RDONLY | os.O_DIRECTORY) for name in (".", "tmp")]
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=True)
    root, tmp = fds
    try:
        yield Place({"root": f"/proc/self/fd/{root}", "tmp": f"/proc/self/fd/{tmp}",
                     "tmp/..": f"/proc/self/fd/{tmp}/.."}, {"pass_fds": (root, tmp)},
                    lambda: os.listdir(root) == ["tmp"] and os.listdir(tmp) == ["f"])
    finally:
        for fd in fds:
            os.close(fd)


@contextlib.contextmanager
def other_mount_namespace(tmp_path):
    # A process whose working directory is a tmpfs mounted, in a mount namespace of its
    # own, over a directory that the run sees with other contents.
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare")
    host = tmp_path / "host"
    host.mkdir()
    (host / "host.txt").write_text("h")
    child = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         f"mount -t tmpfs tmpfs '{host}' && cd '{host}' && echo ready && exec sleep 60"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        if child.stdout.readline() != b"ready\n":
            pytest.skip("no mount namespace can be made here")
        yield Place({"cwd": f"/proc/{child.pid}/cwd"}, {},
                    lambda: os.listdir(host) == ["host.txt"])
    finally:
        child.kill()
        child.wait()
        child.stdout.close()


@contextlib.contextmanager
def deep_working_directory(tmp_path):
    # A working directory past the length that procfs can show: glibc's realpath then
    # takes the link /proc/<pid>/cwd itself for the directory before "/." or "/..".
    make_chain(tmp_path, LONG_DEPTH, LONG_NAME)

    def enter():
        os.chdir(tmp_path)
        for _ in range(LONG_DEPTH):
            os.chdir(LONG_NAME)

    try:
        yield Place({"cwd/..": "/proc/self/cwd/..", "cwd/.": "/proc/self/cwd/."},
                    {"preexec_fn": enter},
                    lambda: names_at(tmp_path, LONG_DEPTH, LONG_NAME).keys() == {"leaf.txt"}
                    and names_at(tmp_path, LONG_DEPTH - 1, LONG_NAME).keys() == {LONG_NAME})
    finally:
        subprocess.run(["rm", "-rf", str(tmp_path / LONG_NAME)], check=True)


@linux_only
@pytest.mark.parametrize("place, key, op", [
    (removed_directory, "cwd", "stat"),
    (removed_directory, "cwd", "list"),
    (removed_directory, "fd", "stat"),
    (removed_directory, "fd", "list"),
    (unmounted_tmpfs, "root", "stat"),
    (unmounted_tmpfs, "tmp", "stat"),
    (other_mount_namespace, "cwd", "stat"),
    (deep_working_directory, "cwd/..", "stat"),
    (deep_working_directory, "cwd/.", "stat"),
])
def test_procfs_text_whose_name_leads_elsewhere_is_reported_as_given(tmp_path, place, key, op):
    with place(tmp_path) as at:
        text = at.texts[key]
        data = ok(run_kestrix("fs", op, "--params", params({"path": text}), **at.popen))
        assert data["path"] == text
        if op == "list":
            assert data["entries"] == []
        assert at.untouched()


@linux_only
@pytest.mark.parametrize("place, key", [
    (unmounted_tmpfs, "tmp/.."),
    (deep_working_directory, "cwd/.."),
    (deep_working_directory, "cwd/."),
])
def test_delete_of_a_dot_name_that_no_name_leads_to(tmp_path, place, key):
    with place(tmp_path) as at:
        run = run_kestrix("fs", "delete", "--params", params({"path": at.texts[key]}),
                          **at.popen)
        assert failed(run, "EXECUTION_ERROR") == (
            "other error: no name leads to the entry that the path denotes")
        assert at.untouched()
