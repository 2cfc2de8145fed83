"""The directory walk of the fs group through its two operations, list and search."""

import os
import subprocess

import pytest

from conftest import (KESTRIX, PLATFORM, display_path, make_chain, params, run_kestrix,
                      sanitized_build)

SEP = {"linux": "/", "windows": "\\"}[PLATFORM]
linux_only = pytest.mark.skipif(PLATFORM != "linux", reason="POSIX file-system behaviour")


def fs(op, cwd=None, **p):
    run = run_kestrix("fs", op, "--params", params(p), cwd=cwd)
    assert run.code == 0, run.line
    return run.data


def join(*parts):
    return SEP.join(parts)


def make_tree(root, spec):
    """Creates files (names without a trailing "/") and directories (with one) below root."""
    for entry in spec:
        path = root / entry
        if entry.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(entry)


def assert_pre_order(paths):
    """Each directory's contents follow it at once, before anything outside it."""
    for i, p in enumerate(paths):
        inside = [j for j, q in enumerate(paths) if q.startswith(p + SEP)]
        assert inside == list(range(i + 1, i + 1 + len(inside))), (p, paths)


# list


def test_list_one_level(tmp_path):
    make_tree(tmp_path, ["a.txt", "sub/", "sub/inner.txt", ".hidden"])
    os.utime(tmp_path / "a.txt", (1600000000, 1600000000))
    data = fs("list", path=str(tmp_path))
    assert list(data) == ["count", "entries", "path"]
    assert data["path"] == display_path(tmp_path)
    entries = {e["name"]: e for e in data["entries"]}
    assert sorted(entries) == [".hidden", "a.txt", "sub"]
    assert data["count"] == 3
    a = entries["a.txt"]
    assert list(a) == ["mtime", "name", "path", "size"]
    assert a == {"mtime": 1600000000, "name": "a.txt", "path": join(str(tmp_path), "a.txt"),
                 "size": 5}


def test_list_keeps_the_callers_text_in_records(tmp_path):
    make_tree(tmp_path, ["d/x"])
    data = fs("list", path="d", cwd=tmp_path)
    assert data["entries"][0]["path"] == join("d", "x")
    assert data["path"] == display_path(tmp_path / "d")
    data = fs("list", path="d" + SEP, cwd=tmp_path)
    assert data["entries"][0]["path"] == join("d", "x")
    data = fs("list", path="./d/../d", cwd=tmp_path)
    assert data["entries"][0]["path"] == join("./d/../d", "x")


def test_list_recursive_pre_order(tmp_path):
    make_tree(tmp_path, ["a/", "a/1", "a/b/", "a/b/2", "a/b/c/", "c", "d/", "d/3", "e/"])
    data = fs("list", path=".", recursive=True, cwd=tmp_path)
    paths = [e["path"] for e in data["entries"]]
    expected = {join(".", *p.split("/"))
                for p in ["a", "a/1", "a/b", "a/b/2", "a/b/c", "c", "d", "d/3", "e"]}
    assert set(paths) == expected
    assert data["count"] == len(paths) == 9
    assert_pre_order(paths)


@pytest.mark.parametrize("recursive", [False, True])
def test_list_missing_directory(tmp_path, recursive):
    path = str(tmp_path / "missing") + "//"
    data = fs("list", path=path, recursive=recursive)
    assert data == {"count": 0, "entries": [], "path": path}


@pytest.mark.parametrize("recursive", [False, True])
def test_list_file_gives_nothing(tmp_path, recursive):
    (tmp_path / "f.txt").write_text("x")
    data = fs("list", path="f.txt", recursive=recursive, cwd=tmp_path)
    assert data == {"count": 0, "entries": [], "path": display_path(tmp_path / "f.txt")}


@pytest.mark.parametrize("path", [5, None, ""])
def test_list_path_not_text(tmp_path, path):
    assert fs("list", path=path, cwd=tmp_path) == {"count": 0, "entries": [], "path": ""}


@pytest.mark.parametrize("pattern", ["", None, 5, ["a"]])
def test_list_without_effective_pattern(tmp_path, pattern):
    make_tree(tmp_path, ["one", "two", "three/"])
    assert fs("list", path=str(tmp_path), pattern=pattern)["count"] == 3


def test_list_pattern_is_byte_exact(tmp_path):
    make_tree(tmp_path, ["foo.txt", "Foo.txt", "xfoox", "bar", "fo"])
    names = sorted(e["name"] for e in fs("list", path=str(tmp_path), pattern="foo")["entries"])
    assert names == ["foo.txt", "xfoox"]
    names = [e["name"] for e in fs("list", path=str(tmp_path), pattern="Foo")["entries"]]
    assert names == ["Foo.txt"]


@pytest.mark.parametrize("recursive", ["true", 1, None, False])
def test_list_recursive_only_when_true(tmp_path, recursive):
    make_tree(tmp_path, ["d/", "d/inner"])
    data = fs("list", path=str(tmp_path), recursive=recursive)
    assert [e["name"] for e in data["entries"]] == ["d"]


def test_list_filtered_descent(tmp_path):
    make_tree(tmp_path, ["logs/", "logs/a.log", "logs/old.txt", "app/", "app/log.txt",
                         "catalog/", "catalog/logbook"])
    data = fs("list", path=".", recursive=True, pattern="log", cwd=tmp_path)
    paths = sorted(e["path"] for e in data["entries"])
    assert paths == sorted(join(".", *p.split("/")) for p in
                           ["logs", "logs/a.log", "catalog", "catalog/logbook"])


@linux_only
def test_list_link_to_directory_recorded_not_entered(tmp_path):
    make_tree(tmp_path, ["real/", "real/inside.txt", "tree/"])
    os.symlink(tmp_path / "real", tmp_path / "tree" / "link")
    os.symlink(tmp_path / "tree", tmp_path / "tree" / "loop")
    os.symlink("nowhere", tmp_path / "tree" / "dangling")
    data = fs("list", path=str(tmp_path / "tree"), recursive=True)
    names = sorted(e["name"] for e in data["entries"])
    assert names == ["dangling", "link", "loop"]
    link = next(e for e in data["entries"] if e["name"] == "link")
    # What the enumeration says of the link itself: its size is its target text's length.
    assert link["size"] == len(str(tmp_path / "real"))


@linux_only
def test_list_root_link_is_followed(tmp_path):
    make_tree(tmp_path, ["real/", "real/inside.txt"])
    os.symlink("real", tmp_path / "link")
    data = fs("list", path="link", recursive=True, cwd=tmp_path)
    assert [e["path"] for e in data["entries"]] == ["link/inside.txt"]
    assert data["path"] == display_path(tmp_path / "real")


@linux_only
def test_list_name_not_valid_utf8(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/bad\xffname"
    os.mkdir(raw)
    with open(raw + b"/in\xfe.txt", "wb") as f:
        f.write(b"abc")
    data = fs("list", path=str(tmp_path), recursive=True)
    assert sorted(e["name"] for e in data["entries"]) == ["bad\ufffdname", "in\ufffd.txt"]
    inner = next(e for e in data["entries"] if e["name"] == "in\ufffd.txt")
    assert inner["path"] == str(tmp_path) + "/bad\ufffdname/in\ufffd.txt"
    assert inner["size"] == 3


@linux_only
def test_list_names_that_need_escapes(tmp_path):
    names = ['quote"d', "back\\slash", "new\nline", "tab\tand\x01", "\u00e9t\u00e9 \U0001F600"]
    for name in names:
        (tmp_path / name).write_text("x")
    data = fs("list", path=str(tmp_path), recursive=True)
    assert sorted(e["name"] for e in data["entries"]) == sorted(names)
    assert sorted(e["path"] for e in data["entries"]) == sorted(
        str(tmp_path / name) for name in names)


@linux_only
def test_list_sizes_and_times_from_the_enumeration(tmp_path):
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(5 * 1024 ** 3 + 7)
    os.utime(big, (-5000, -5000))
    (tmp_path / "later").write_text("x")
    os.utime(tmp_path / "later", (4102444800.75, 4102444800.75))
    entries = {e["name"]: e for e in fs("list", path=str(tmp_path))["entries"]}
    assert entries["big.bin"]["size"] == 5 * 1024 ** 3 + 7
    assert entries["big.bin"]["mtime"] == 0
    assert entries["later"]["mtime"] == 4102444800


@linux_only
def test_list_skips_what_cannot_be_read(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads every directory")
    make_tree(tmp_path, ["open/", "open/a", "shut/", "shut/b"])
    (tmp_path / "shut").chmod(0)
    try:
        paths = sorted(e["name"] for e in fs("list", path=str(tmp_path), recursive=True)["entries"])
    finally:
        (tmp_path / "shut").chmod(0o700)
    assert paths == ["a", "open", "shut"]


@pytest.mark.parametrize("op", ["list", "search"])
def test_walk_nul_in_path_gives_nothing(tmp_path, op):
    data = fs(op, path="a\u0000b", pattern="", cwd=tmp_path)
    assert data["count"] == 0
    assert data["path" if op == "list" else "root"] == "a\u0000b"


# search


def test_search_filtered_descent(tmp_path):
    make_tree(tmp_path, ["a/foo.txt"])
    assert fs("search", path=str(tmp_path), pattern="foo") == {
        "count": 0, "matches": [], "pattern": "foo", "root": display_path(tmp_path)}
    make_tree(tmp_path, ["foo_dir/foo.txt"])
    data = fs("search", path=str(tmp_path), pattern="foo")
    assert data["matches"] == [join(str(tmp_path), "foo_dir"), join(str(tmp_path), "foo_dir",
                                                                      "foo.txt")]
    assert data["count"] == 2


def test_search_is_case_sensitive(tmp_path):
    make_tree(tmp_path, ["foo.txt"])
    assert fs("search", path=str(tmp_path), pattern="Foo")["count"] == 0


CHAIN = ["l0/", "l0/l1/", "l0/l1/l2/", "l0/l1/l2/l3/", "l0/l1/l2/l3/l4/", "l0/l1/l2/l3/l4/l5/",
         "l0/l1/l2/l3/l4/l5/l6/", "l0/l1/l2/l3/l4/l5/l6/l7/"]


@pytest.mark.parametrize(
    "extra, deepest",
    [({"max_depth": 0}, 0), ({"max_depth": 1}, 1), ({"max_depth": 3}, 3), ({}, 5),
     ({"max_depth": 5}, 5), ({"max_depth": -1}, 5), ({"max_depth": 2.5}, 5),
     ({"max_depth": "2"}, 5), ({"max_depth": None}, 5), ({"max_depth": 100}, 7),
     ({"max_depth": 18446744073709551615}, 7)],
)
def test_search_depth(tmp_path, extra, deepest):
    make_tree(tmp_path, CHAIN)
    data = fs("search", path=".", pattern="l", cwd=tmp_path, **extra)
    # Depth limit m reads the directories at depths 0 to m: entries m + 1 levels down.
    assert data["matches"] == [join(".", *[f"l{i}" for i in range(n + 1)])
                               for n in range(deepest + 1)]


def test_search_path_not_text_walks_current_directory(tmp_path):
    make_tree(tmp_path, ["x/", "x/y"])
    data = fs("search", path=None, pattern="", cwd=tmp_path)
    assert data["root"] == display_path(tmp_path)
    assert data["matches"] == [join(".", "x"), join(".", "x", "y")]
    assert data["pattern"] == ""


def test_search_pattern_not_text_matches_all(tmp_path):
    make_tree(tmp_path, ["x"])
    data = fs("search", path=str(tmp_path), pattern=7)
    assert data["pattern"] == "" and data["count"] == 1


def test_search_missing_root(tmp_path):
    root = str(tmp_path / "nope")
    assert fs("search", path=root, pattern="") == {"count": 0, "matches": [], "pattern": "",
                                                    "root": root}


def test_search_root_is_a_file(tmp_path):
    (tmp_path / "f").write_text("x")
    data = fs("search", path="f", pattern="", cwd=tmp_path)
    assert data == {"count": 0, "matches": [], "pattern": "",
                    "root": display_path(tmp_path / "f")}


def test_search_pre_order(tmp_path):
    make_tree(tmp_path, ["m/", "m/m1", "m/mm/", "m/mm/m2", "mx", "my/", "my/m3"])
    matches = fs("search", path=str(tmp_path), pattern="m")["matches"]
    assert len(matches) == 7
    assert_pre_order(matches)


@linux_only
def test_search_unicode_pattern(tmp_path):
    make_tree(tmp_path, ["café.txt", "cafe.txt"])
    assert fs("search", path=str(tmp_path), pattern="é")["matches"] == [
        str(tmp_path) + "/café.txt"]


# deep trees


def remove(path):
    subprocess.run(["rm", "-rf", str(path)], check=True)


@linux_only
def test_deep_tree_on_a_small_stack(tmp_path):
    make_chain(tmp_path, 1500, "d")
    try:
        # The walk keeps its own stack: a 64 KiB call stack is plenty at any depth.
        for op, extra in [("list", {"recursive": True}), ("search", {"max_depth": 100000})]:
            run = run_kestrix("--stack=65536", KESTRIX, "fs", op, "--params",
                              params({"path": ".", "pattern": "", **extra}), exe="prlimit",
                              cwd=tmp_path)
            assert run.code == 0, run.line[:300]
            paths = ([e["path"] for e in run.data["entries"]] if op == "list"
                     else run.data["matches"])
            assert run.data["count"] == len(paths) == 1501
            assert paths[0] == "./d"
            assert paths[1499] == "./" + "/".join(["d"] * 1500)
            assert paths[1500] == paths[1499] + "/leaf.txt"
        assert fs("search", path=".", pattern="", cwd=tmp_path)["count"] == 6
        run = run_kestrix("--stack=65536", KESTRIX, "fs", "delete", "--params",
                          params({"path": "d"}), exe="prlimit", cwd=tmp_path)
        assert run.code == 0, run.line
        assert not (tmp_path / "d").exists()
    finally:
        remove(tmp_path / "d")


@linux_only
def test_tree_deeper_than_the_path_limit(tmp_path):
    name = "n" * 50
    make_chain(tmp_path, 120, name)  # about 6,100 bytes of path, past the 4,096 limit
    try:
        data = fs("list", path=".", recursive=True, cwd=tmp_path)
        assert data["count"] == 121
        assert data["entries"][-1]["path"] == "./" + "/".join([name] * 120) + "/leaf.txt"
        ok = run_kestrix("fs", "delete", "--params", params({"path": name}), cwd=tmp_path)
        assert ok.code == 0, ok.line
        assert not (tmp_path / name).exists()
    finally:
        remove(tmp_path / name)


# descriptor limits


def run_with_descriptors(nofile, op, request, cwd):
    return run_kestrix(f"--nofile={nofile}:{nofile}", KESTRIX, "fs", op, "--params",
                       params(request), exe="prlimit", cwd=cwd)


@linux_only
@pytest.mark.parametrize("nofile", [8, 40])
@pytest.mark.parametrize("op, extra", [("list", {"recursive": True}),
                                       ("search", {"max_depth": 1000})])
def test_deep_chain_under_a_low_descriptor_limit(tmp_path, nofile, op, extra):
    make_chain(tmp_path, 100, "d")
    (tmp_path / "d" / "d" / "side.txt").write_text("s")
    run = run_with_descriptors(nofile, op, {"path": ".", "pattern": "", **extra}, tmp_path)
    assert run.code == 0, run.line[:300]
    paths = [e["path"] for e in run.data["entries"]] if op == "list" else run.data["matches"]
    assert run.data["count"] == len(paths) == 102
    assert paths[-1] == "./" + "/".join(["d"] * 100) + "/leaf.txt"
    assert "./d/d/side.txt" in paths
    assert_pre_order(paths)


@linux_only
@pytest.mark.parametrize("nofile", [8, 40])
def test_delete_deep_chain_under_a_low_descriptor_limit(tmp_path, nofile):
    make_chain(tmp_path, 100, "d")
    (tmp_path / "d" / "d" / "side.txt").write_text("s")
    (tmp_path / "keep.txt").write_text("k")
    run = run_with_descriptors(nofile, "delete", {"path": "d"}, tmp_path)
    assert run.code == 0, run.line
    assert sorted(os.listdir(tmp_path)) == ["keep.txt"]


@linux_only
@pytest.mark.parametrize("op, request_extra, nofile", [
    ("list", {"recursive": True}, 4),
    ("search", {"pattern": ""}, 4),
    ("list", {}, 3),
    ("delete", {}, 4),
])
def test_no_descriptor_left_is_an_error_never_a_skip(tmp_path, op, request_extra, nofile):
    if sanitized_build():
        pytest.skip("the sanitizer runtime needs descriptors of its own to check a run")
    make_tree(tmp_path, ["t/a/b/f.txt", "t/g.txt"])
    run = run_with_descriptors(nofile, op, {"path": "t", **request_extra}, tmp_path)
    assert run.code == 1, run.line
    assert run.error == {"code": "EXECUTION_ERROR", "retryable": True,
                         "message": "uncategorized error: Too many open files (os error 24)"}
    assert (tmp_path / "t" / "a" / "b" / "f.txt").read_text() == "t/a/b/f.txt"


def make_binary_tree(path, depth):
    """Directories two to a level, depth levels deep, each holding a file f."""
    path.mkdir()
    (path / "f").write_text("f")
    if depth > 0:
        for name in ("a", "b"):
            make_binary_tree(path / name, depth - 1)


@linux_only
@pytest.mark.parametrize("op, extra", [("list", {"recursive": True}),
                                       ("search", {"pattern": "", "max_depth": 100}),
                                       ("delete", {})])
def test_wide_and_deep_tree_under_a_low_descriptor_limit(tmp_path, op, extra):
    # Deeper than the levels the walk keeps open, and with siblings at every level, so
    # that levels closed on the way down are reached again for their next subdirectory.
    make_binary_tree(tmp_path / "t", 10)
    expected = sorted(os.path.join(dirpath, name)
                      for dirpath, dirs, files in os.walk(tmp_path / "t")
                      for name in dirs + files)
    run = run_with_descriptors(8, op, {"path": str(tmp_path / "t"), **extra}, tmp_path)
    assert run.code == 0, run.line[:300]
    if op == "delete":
        assert os.listdir(tmp_path) == []
        return
    paths = [e["path"] for e in run.data["entries"]] if op == "list" else run.data["matches"]
    assert sorted(paths) == expected and run.data["count"] == len(expected)
    # Pre-order: each record's parent is the root or one of the directories still open.
    ancestors = [str(tmp_path / "t")]
    for p in paths:
        while ancestors[-1] != os.path.dirname(p):
            ancestors.pop()
        ancestors.append(p)
