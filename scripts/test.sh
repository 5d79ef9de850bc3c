#!/usr/bin/env bash
# Sets up, builds and runs every test: once in a normal build, then the other
# combinations of build options (scripts/check-options.sh), the Windows build
# under Wine (tests/wine/run-wine-tests.sh), then once under AddressSanitizer
# and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
export QT_QPA_PLATFORM=offscreen

scripts/build.sh build -DTOLVENAR_BUILD_TESTS=ON -DTOLVENAR_BUILD_BENCH=ON
(cd build && ctest --output-on-failure -j2)
scripts/check-options.sh build-options

tests/wine/run-wine-tests.sh build

scripts/build.sh build-sanitize -DTOLVENAR_SANITIZE=ON -DTOLVENAR_BUILD_TESTS=ON -DTOLVENAR_BUILD_BENCH=OFF
# Qt's own libraries keep allocations until exit that LeakSanitizer would list.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-sanitize && ctest --output-on-failure -j2)
