"""The one stable-ABI build imports into other CPython 3 interpreters found on PATH."""

import json
import os
import re
import subprocess
import sys

import pytest

import morvane

MODULE_DIR = os.path.dirname(morvane.__file__)
INTERPRETER_NAME = re.compile(r"python3(\.\d+)?")

PROBE = (
    "import json, platform, sys;"
    "print(json.dumps([platform.python_implementation(), sys.executable]))"
)

# Run in isolated mode so that no environment variable or site directory decides what is imported.
EXERCISE = """
import json, sys
sys.path.insert(0, sys.argv[1])
import morvane
six = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]
try:
    morvane.compute_all_scores(six, [six, [1.0] * 5])
    failure = None
except ValueError as error:
    failure = str(error)
print(json.dumps({
    "file": morvane.__file__,
    "normalize": [x.hex() for x in morvane.normalize_weights([1.0, 1.0, 2.0, 0.0, 0.0, 0.0])],
    "similarity": morvane.calculate_similarity([1.0, 0.0, 0.0, 0.0, 0.0], [0.0] * 5).hex(),
    "priority": morvane.compute_maslow_priority(six, six).hex(),
    "batch": [x.hex() for x in morvane.compute_all_scores(six, [six, six[::-1]])],
    "failure": failure,
}))
"""


def exercise(interpreter):
    completed = subprocess.run(
        [interpreter, "-I", "-c", EXERCISE, MODULE_DIR],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout)


def candidates_on_path():
    seen = set()
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        for name in names:
            path = os.path.join(folder, name)
            if INTERPRETER_NAME.fullmatch(name) and os.access(path, os.X_OK) and path not in seen:
                seen.add(path)
                yield path


def other_interpreters():
    """CPython 3 interpreters on PATH other than the one running the tests, one per installation."""
    probes = []
    for path in candidates_on_path():
        try:
            probes.append((path, subprocess.Popen(
                [path, "-I", "-c", PROBE],
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
                text=True,
            )))
        except OSError:
            continue
    own = os.path.realpath(sys.executable)
    found = {}
    for path, probe in probes:
        try:
            output, _ = probe.communicate(timeout=30)
            implementation, executable = json.loads(output)
        except (subprocess.SubprocessError, ValueError):
            # Version managers' shims for versions that are not selected print nothing useful.
            probe.kill()
            probe.wait()
            continue
        real = os.path.realpath(executable)
        if probe.returncode == 0 and implementation == "CPython" and real != own:
            found.setdefault(real, path)
    return sorted(found.values())


OTHERS = other_interpreters()


@pytest.mark.parametrize(
    "interpreter",
    OTHERS or [pytest.param(None, marks=pytest.mark.skip(reason="no second CPython 3 on PATH"))],
)
def test_built_module_imports_and_agrees_in_another_interpreter(interpreter):
    theirs = exercise(interpreter)
    assert theirs["file"] == morvane.__file__
    assert theirs == exercise(sys.executable)
