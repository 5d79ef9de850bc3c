#!/usr/bin/env bash
# Sets up, builds and runs every test: once in a normal build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the other combinations
# of build options (scripts/check-options.sh), last the Windows build and its
# packages under Wine (tests/wine/run-wine-tests.sh).
#
# Qt for Windows is built from Debian's source once per machine into a cache
# (scripts/qt-windows.sh). On a machine that has not built it yet, it builds in
# the background at the lowest priority from the start, beside the Linux
# stages: their links, configures and waiting tests leave a core idle much of
# the time, and the Wine stage, which needs it, comes last. Each stage says how
# long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
times_file=$(mktemp)
stage_started=$SECONDS
# Each stage's wall time, and the CPU time (user, system) of all the commands
# that have ended so far, so that a run on a busy machine still tells what a
# stage costs.
stage() {
  local cpu
  # times reports the children of the shell it runs in: this one, not a
  # command substitution's.
  times >"$times_file"
  cpu=$(tail -1 "$times_file")
  echo "== stage $1: $((SECONDS - stage_started)) s (since the start: $((SECONDS - started)) s;" \
    "CPU time so far: ${cpu/ / user, } system)"
  stage_started=$SECONDS
}

scripts/setup.sh
stage set-up

qt_builder=
qt_log=$PWD/build-qt-windows.log
end_qt_builder() {
  rm -f "$times_file"
  if [ -n "$qt_builder" ] && kill -0 "$qt_builder" 2>/dev/null; then
    kill -- "-$qt_builder" 2>/dev/null || true
  fi
}
trap end_qt_builder EXIT
if ! scripts/qt-windows.sh --check >/dev/null 2>&1; then
  echo "Qt for Windows is not built on this machine yet: it builds in the background now," \
    "some 20 minutes of both cores (log: $qt_log). To build it ahead: scripts/qt-windows.sh"
  # A process group of its own, so that a failed run ends its compilers too.
  setsid nice -n 19 scripts/qt-windows.sh >/dev/null 2>"$qt_log" &
  qt_builder=$!
fi

export QT_QPA_PLATFORM=offscreen
scripts/build.sh build -DTOLVENAR_BUILD_TESTS=ON -DTOLVENAR_BUILD_BENCH=ON
stage "normal build"
(cd build && ctest --output-on-failure -j2)
stage "normal tests"

# -O1 with line tables only: what the sanitizers need for their checks and
# their reports, compiled in half the time that -O2 with full debugging
# information takes under the instrumentation.
scripts/build.sh build-sanitize -DTOLVENAR_SANITIZE=ON -DTOLVENAR_BUILD_TESTS=ON -DTOLVENAR_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1"
stage "sanitizer build"
# Qt's own libraries keep allocations until exit that LeakSanitizer would list.
(
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build-sanitize && ctest --output-on-failure -j2
)
stage "sanitizer tests"

scripts/check-options.sh build-options
stage "build options"

if [ -n "$qt_builder" ]; then
  echo "Waiting for Qt for Windows (log: $qt_log)"
  if ! wait "$qt_builder"; then
    qt_builder=
    echo "Building Qt for Windows failed; the end of its log:" >&2
    tail -20 "$qt_log" >&2
    exit 1
  fi
  qt_builder=
  stage "waiting for Qt for Windows"
fi
tests/wine/run-wine-tests.sh build
stage "Windows build and tests under Wine"
echo "All stages passed in $((SECONDS - started)) s"
