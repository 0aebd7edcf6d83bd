"""The extension module exports its init function and nothing else: no other
library of the process can take over a function the module calls.

Python loads the module with dlopen; a name the module exported would stay
open to interposition by any library in the global scope (one loaded with
RTLD_GLOBAL, or preloaded), which wins over the module's own definition
wherever the module calls it through its PLT."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import zunt_core

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULE = zunt_core.__file__


def defined_dynamic_symbols(path, demangle=True):
    """The names of the symbols a shared object defines in its dynamic symbol
    table (what the dynamic linker can bind to)."""
    nm = shutil.which("nm")
    assert nm, "nm (binutils) is needed to read the dynamic symbols of a shared object"
    listing = subprocess.run([nm, "-D", "--defined-only", *(["--demangle"] if demangle else []), str(path)],
                             capture_output=True, text=True, check=True).stdout
    # "address type name"; a demangled name may hold spaces.
    return sorted({line.split(maxsplit=2)[2] for line in listing.splitlines() if line.strip()})


def test_the_module_exports_its_init_function_alone():
    assert defined_dynamic_symbols(MODULE) == ["PyInit_zunt_core"]


# A library that defines a function the module calls, with the declaration the
# module is built with (a definition that no longer matches it fails to compile).
STAND_IN = """
#include "zunt/camel_case.hpp"

std::string zunt::text::camel_to_snake_ascii(std::string_view) { return "taken over"; }
"""

PROGRAM = """
import ctypes, sys
ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
# The stand-in is what a look-up in the global scope now finds.
assert hasattr(ctypes.CDLL(None), sys.argv[2])
from zunt_core.helpers.json import camel_to_snake_case, convert_keys_to_snake_case
print(camel_to_snake_case("userId"), convert_keys_to_snake_case({"userId": 1, "profile": {"firstName": "Ada"}}))
"""


def compiler():
    found = (shutil.which(name) for name in (os.environ.get("CXX"), "g++", "c++", "clang++") if name)
    return next((path for path in found if path), None)


def test_a_library_in_the_global_scope_does_not_take_over_the_module_s_functions(tmp_path):
    cxx = compiler()
    if cxx is None:
        pytest.skip("no C++ compiler found (CXX, g++, c++, clang++) to build the stand-in library")
    (tmp_path / "stand_in.cpp").write_text(STAND_IN)
    library = tmp_path / "libstand_in.so"
    # The compiler runs without the libraries a sanitizer run preloads.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    build = subprocess.run([cxx, "-std=c++20", "-shared", "-fPIC", f"-I{ROOT / 'src' / 'native'}",
                            str(tmp_path / "stand_in.cpp"), "-o", str(library)],
                           capture_output=True, text=True, env=env)
    assert build.returncode == 0, build.stderr
    [name] = [s for s in defined_dynamic_symbols(library, demangle=False) if "camel_to_snake_ascii" in s]

    out = subprocess.run([sys.executable, "-c", PROGRAM, str(library), name],
                         capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "user_id {'user_id': 1, 'profile': {'first_name': 'Ada'}}\n"
