#!/usr/bin/env bash
# Sets up, builds and runs every test: once in a normal build, then the Windows
# build and its packages under Wine (tests/wine/run-wine-tests.sh), then once
# under AddressSanitizer and UndefinedBehaviorSanitizer; last, the other
# combinations of build options (scripts/check-options.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
export QT_QPA_PLATFORM=offscreen

scripts/build.sh build -DTOLVENAR_BUILD_TESTS=ON -DTOLVENAR_BUILD_BENCH=ON
(cd build && ctest --output-on-failure -j2)

# The Windows build runs on Qt for Windows, built from Debian's source once per
# machine into a cache (scripts/qt-windows.sh); later runs reuse it.
if ! scripts/qt-windows.sh --check >/dev/null 2>&1; then
  echo "Qt for Windows is not built on this machine yet: this run builds it first, some" \
    "20 minutes on two idle cores. To build it ahead of a time-limited run: scripts/qt-windows.sh"
fi
tests/wine/run-wine-tests.sh build

scripts/build.sh build-sanitize -DTOLVENAR_SANITIZE=ON -DTOLVENAR_BUILD_TESTS=ON -DTOLVENAR_BUILD_BENCH=OFF
# Qt's own libraries keep allocations until exit that LeakSanitizer would list.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-sanitize && ctest --output-on-failure -j2)

# Last, when both builds have filled the compiler cache.
scripts/check-options.sh build-options
