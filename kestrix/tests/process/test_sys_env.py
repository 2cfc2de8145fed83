"""sys env against the environment that the test gives kestrix."""

import os

import pytest

from conftest import PLATFORM, params, run_kestrix

LINUX_ONLY = pytest.mark.skipif(
    PLATFORM != "linux", reason="the Windows environment block holds variables of its own"
)


def env_data(args, env=None):
    run = run_kestrix("sys", "env", "--params", args if isinstance(args, str) else params(args), env=env)
    assert run.code == 0, run.line
    return run.data


@pytest.mark.parametrize(
    "key, value",
    [
        ("KX_ENV_VALUE", "héllo wörld ✓"),
        ("KX_ENV_EQUALS", "a=b=c"),
        ("KX_ENV_EMPTY", ""),
        ("KX_ENV_MISSING", None),
        ("", None),
        ("KX_ENV_VALUE\u0000", None),
    ],
)
def test_key_form(key, value):
    env = dict(os.environ, KX_ENV_VALUE="héllo wörld ✓", KX_ENV_EQUALS="a=b=c", KX_ENV_EMPTY="")
    data = env_data({"key": key}, env)
    assert data == {"key": key, "value": value}
    assert list(data) == ["key", "value"]


# A variable that the process inherits unchanged (Wine sets a PATH of its own).
INHERITED = {"linux": "PATH", "windows": "KESTRIX_PLATFORM"}[PLATFORM]


def test_key_form_reads_the_process_environment():
    data = env_data({"key": INHERITED})
    assert data == {"key": INHERITED, "value": os.environ[INHERITED]}


def test_the_last_of_two_keys_counts():
    env = dict(os.environ, KX_A="first", KX_B="second")
    assert env_data('{"key":"KX_A","key":"KX_B"}', env) == {"key": "KX_B", "value": "second"}


@pytest.mark.parametrize("args", [{}, {"key": 5}, {"key": None}, {"key": True}, {"key": []}, {"key": {}}])
def test_listing_form_for_a_key_that_is_no_string(args):
    data = env_data(args)
    assert list(data) == ["count", "sample_keys"]
    assert data["count"] >= len(data["sample_keys"])
    assert len(data["sample_keys"]) == min(20, data["count"])


@LINUX_ONLY
@pytest.mark.parametrize("size", [25, 20, 3, 0])
def test_listing_counts_and_names_the_first_20_in_order(size):
    # Names out of alphabetical order show that the environment's own order is kept.
    names = [f"KX_{(i * 7) % size:02d}_{i}" for i in range(size)]
    env = {name: str(i) for i, name in enumerate(names)}
    assert env_data({}, env) == {"count": size, "sample_keys": names[:20]}


@LINUX_ONLY
def test_a_variable_that_is_not_utf8_reads_as_absent():
    env = {b"GOOD": b"1", b"BAD_VALUE": b"\xff\xfe", b"BAD_\xc3NAME": b"x", b"LAST": "é".encode()}
    assert env_data({}, env) == {"count": 2, "sample_keys": ["GOOD", "LAST"]}
    assert env_data({"key": "BAD_VALUE"}, env) == {"key": "BAD_VALUE", "value": None}
    assert env_data({"key": "LAST"}, env) == {"key": "LAST", "value": "é"}


@LINUX_ONLY
def test_a_name_holding_an_equals_sign_names_no_variable():
    # The variable A holds "B=x"; the name "A=B" must not find it.
    env = {"A": "B=x"}
    assert env_data({"key": "A=B"}, env) == {"key": "A=B", "value": None}
    assert env_data({"key": "A"}, env) == {"key": "A", "value": "B=x"}
