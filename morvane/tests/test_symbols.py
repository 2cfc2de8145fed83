"""The built library's dynamic symbols: one export, and imports only from the stable ABI."""

import importlib.machinery
import os
import subprocess

import morvane

MODULE = morvane.__file__
NM = os.environ.get("MORVANE_NM") or "nm"
READELF = os.environ.get("MORVANE_READELF") or "readelf"

STABLE_ABI_IMPORTS = {
    "PyArg_ParseTuple",
    "PyList_Size",
    "PyList_GetItem",
    "PyList_New",
    "PyList_SetItem",
    "PyFloat_AsDouble",
    "PyFloat_FromDouble",
    "PyType_IsSubtype",
    "PyType_GetFlags",
    "PyErr_SetString",
    "PyModule_Create2",
    "_Py_Dealloc",
    "PyList_Type",
    "PyFloat_Type",
    "PyExc_ValueError",
    "PyExc_TypeError",
}

# Versioned symbols of the C and C++ runtimes, and the weak hooks every toolchain leaves behind.
RUNTIME_VERSIONS = ("GLIBC_", "GLIBCXX_", "CXXABI_", "GCC_")
TOOLCHAIN_WEAK = {
    "__gmon_start__",
    "__cxa_finalize",
    "_ITM_registerTMCloneTable",
    "_ITM_deregisterTMCloneTable",
}


def dynamic_symbols(*options):
    """(kind letter, name, version or '') of each dynamic symbol nm lists."""
    output = subprocess.run(
        [NM, "-D", *options, MODULE], check=True, capture_output=True, text=True
    ).stdout
    symbols = []
    for line in output.splitlines():
        fields = line.split()
        if not fields:
            continue
        kind, symbol = fields[-2], fields[-1]
        name, _, version = symbol.partition("@")
        symbols.append((kind, name, version.lstrip("@")))
    return symbols


def test_module_is_the_stable_abi_build():
    assert MODULE.endswith(".abi3.so")
    assert ".abi3.so" in importlib.machinery.EXTENSION_SUFFIXES
    assert os.path.dirname(MODULE) in os.environ.get("PYTHONPATH", "").split(os.pathsep)


def test_only_export_is_the_init_function():
    assert [name for _, name, _ in dynamic_symbols("--defined-only")] == ["PyInit_morvane"]


def test_imports_come_only_from_the_stable_abi_or_the_runtime():
    unexpected = []
    for kind, name, version in dynamic_symbols("--undefined-only"):
        if version.startswith(RUNTIME_VERSIONS) and not name.startswith(("Py", "_Py")):
            continue
        if kind in ("w", "v") and name in TOOLCHAIN_WEAK:
            continue
        if name in STABLE_ABI_IMPORTS and not version:
            continue
        unexpected.append((kind, name, version))
    assert unexpected == []


def test_needs_no_version_specific_python_library():
    output = subprocess.run(
        [READELF, "-d", MODULE], check=True, capture_output=True, text=True
    ).stdout
    needed = [line for line in output.splitlines() if "(NEEDED)" in line]
    assert [line for line in needed if "libpython" in line] == []

