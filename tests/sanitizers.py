"""Whether the tests run under AddressSanitizer (scripts/sanitize.sh): its
runtime is then loaded in this process, and preloaded into every interpreter
the tests start."""

import pathlib

UNDER_ASAN = "libasan" in pathlib.Path("/proc/self/maps").read_text()
