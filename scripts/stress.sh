#!/usr/bin/env bash
# Runs the test suite of a build folder round after round while two busy loops
# hold both cores and a disk writer keeps the disk busy, as on a loaded desktop
# or a shared CI runner. With --compile a parallel build (-j2, no ccache) of the
# project runs beside them over and over, as another job on the runner would.
# Prints one line per round and the failed tests, and exits non-zero if any
# round failed. The load ends with the script.
# Usage: scripts/stress.sh [--compile] [BUILD_DIR (default build)] [ROUNDS (default 10)]
set -euo pipefail
cd "$(dirname "$0")/.."
compile=false
if [ "${1:-}" = --compile ]; then
  compile=true
  shift
fi
build=${1:-build}
rounds=${2:-10}
[ -f "$build/CTestTestfile.cmake" ] || { echo "no tests configured in $build" >&2; exit 2; }

scratch=$(mktemp -d)
# Each load runs in a process group of its own, ended as a whole with the script.
load=()
start_load() {
  setsid sh -c "$1" &
  load+=($!)
}
stop_load() {
  for group in "${load[@]}"; do kill -- "-$group" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap stop_load EXIT
start_load 'while :; do :; done'
start_load 'while :; do :; done'
start_load "while :; do dd if=/dev/urandom of=$scratch/io bs=1M count=200 conv=fsync 2>/dev/null; done"
if $compile; then
  # A configured scratch build, rebuilt from clean each time round.
  cmake -S . -B "$scratch/compile" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVENAR_BUILD_TESTS=ON \
    -DTOLVENAR_BUILD_BENCH=ON -DTOLVENAR_BUILD_FIRMWARE=OFF >/dev/null
  start_load "while :; do CCACHE_DISABLE=1 cmake --build $scratch/compile -j2 --clean-first >/dev/null 2>&1; done"
fi

export QT_QPA_PLATFORM=offscreen
failed_rounds=0
for round in $(seq "$rounds"); do
  start=$(date +%s)
  if out=$(cd "$build" && ctest -j2 --timeout 600 --output-on-failure 2>&1); then
    echo "round $round: passed ($(( $(date +%s) - start )) s)"
  else
    failed_rounds=$((failed_rounds + 1))
    echo "round $round: FAILED ($(( $(date +%s) - start )) s), output in $build/stress-round-$round.log"
    grep -E '^\s+[0-9]+ - ' <<<"$out" || true
    echo "$out" >"$build/stress-round-$round.log"
  fi
done
echo "$failed_rounds of $rounds rounds failed"
[ "$failed_rounds" -eq 0 ]
