#!/usr/bin/env bash
# Runs the tests against a build of the extensions with AddressSanitizer and
# UBSan: the package's extension and the runtime test extension, built in
# build/asan/ (incrementally), both loaded in place of the installed ones by
# every Python process of the run (subprocesses included). A sanitizer's
# report ends the process that made it with status 1, which fails its test.
#
#   scripts/sanitize.sh [--python PATH] [PYTEST_ARGS...]      ctest (where GoogleTest is installed),
#                                                             then pytest over tests/
#   scripts/sanitize.sh [--python PATH] --run SCRIPT [ARGS...]  a Python program instead, in the same
#                                                             environment (a benchmark, say)
#
# --python: the interpreter to run under (default: the dev venv's, .venv/bin/python, made by
# scripts/setup.sh when missing). Its environment needs the package's dependencies and its test
# extra (build/test-venvs/3.13/bin/python, which scripts/test.sh makes, runs them on 3.13: the
# build is cp312-abi3).
set -euo pipefail

python=""
if [ "${1:-}" = "--python" ]; then
    python="${2:?usage: scripts/sanitize.sh [--python PATH] [PYTEST_ARGS... | --run SCRIPT ARGS...]}"
    case "$python" in /*) ;; *) python="$PWD/$python" ;; esac  # not resolved: a venv's python is a link
    shift 2
fi
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="$ROOT/build/asan"
PACKAGE_DIR="$BUILD/pkg"

if [ ! -x .venv/bin/python ]; then
    scripts/setup.sh
fi
python="${python:-$ROOT/.venv/bin/python}"
# The venv's cmake and ninja (Debian's cmake may lack the stable-ABI component).
export PATH="$ROOT/.venv/bin:$PATH"

# The sanitizers in every compile and link of C++ code (CMAKE_CXX_FLAGS also
# reaches the extensions' link lines), nanobind's included.
native_tests=OFF
if [ -f /usr/include/gtest/gtest.h ]; then native_tests=ON; fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" \
    -DZUNT_BUILD_TESTS=ON -DZUNT_BUILD_NATIVE_TESTS="$native_tests" \
    -DPython_EXECUTABLE="$ROOT/.venv/bin/python" >/dev/null
cmake --build "$BUILD"

# The sanitizers' runtimes the extension is linked with. The interpreter
# itself is not: ASan's must be loaded first, and libstdc++ with it (the
# interpreter does not load libstdc++, and without it ASan fails at import).
module="$BUILD/__init__.abi3.so"
linked() { ldd "$module" | awk -v lib="$1" 'index($1, lib) == 1 { print $3 }'; }
asan=$(linked libasan.so)
ubsan=$(linked libubsan.so)
libstdcxx=$(linked libstdc++.so)
if [ -z "$asan" ] || [ -z "$ubsan" ] || [ -z "$libstdcxx" ]; then
    echo "sanitize: $module is not linked with libasan, libubsan and libstdc++:" >&2
    ldd "$module" >&2
    exit 1
fi

# The package as installed: the extension with its stubs beside it.
rm -rf "$PACKAGE_DIR"
mkdir -p "$PACKAGE_DIR/zunt_core"
cp -r stubs/zunt_core/. "$module" "$PACKAGE_DIR/zunt_core/"

# Absolute paths: tests run programs from other folders. The tests'
# PostgreSQL commands drop the preload (scripts/pgcluster.py), as does the
# compiler a test runs.
export PYTHONPATH="$PACKAGE_DIR${PYTHONPATH:+:$PYTHONPATH}"
export ZUNT_RUNTIME_TEST_DIR="$BUILD"
# No leak report: the interpreter keeps objects alive until it exits. UBSan
# stops at its first report, with its stack. Options given by the caller
# come after these and win.
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
preload="$asan $libstdcxx"

if [ "${1:-}" = "--run" ]; then
    shift
    exec env LD_PRELOAD="$preload" "$python" "$@"
fi
if [ "$native_tests" = ON ]; then
    ctest --test-dir "$BUILD" --output-on-failure
else
    echo "sanitize: GoogleTest is not installed (apt-get install googletest libgtest-dev): ctest is skipped"
fi
exec env LD_PRELOAD="$preload" "$python" -m pytest tests "$@"
