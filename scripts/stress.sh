#!/usr/bin/env bash
# Runs the test suite of a build folder round after round while two busy loops
# hold both cores and a disk writer keeps the disk busy, as on a loaded desktop
# or a shared CI runner. Prints one line per round and the failed tests, and
# exits non-zero if any round failed. The load ends with the script.
# Usage: scripts/stress.sh [BUILD_DIR (default build)] [ROUNDS (default 10)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-10}
[ -f "$build/CTestTestfile.cmake" ] || { echo "no tests configured in $build" >&2; exit 2; }

scratch=$(mktemp -d)
load=()
stop_load() {
  for pid in "${load[@]}"; do
    pkill -P "$pid" 2>/dev/null || true  # the disk writer's dd
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap stop_load EXIT
for _ in 1 2; do
  sh -c 'while :; do :; done' &
  load+=($!)
done
# exec: the loop's own PID is the one killed, and dd dies with its pipe of work.
sh -c "exec sh -c 'while :; do dd if=/dev/urandom of=$scratch/io bs=1M count=200 conv=fsync 2>/dev/null; done'" &
load+=($!)

export QT_QPA_PLATFORM=offscreen
failed_rounds=0
for round in $(seq "$rounds"); do
  start=$(date +%s)
  if out=$(cd "$build" && ctest -j2 --timeout 600 2>&1); then
    echo "round $round: passed ($(( $(date +%s) - start )) s)"
  else
    failed_rounds=$((failed_rounds + 1))
    echo "round $round: FAILED ($(( $(date +%s) - start )) s)"
    grep -E '^\s+[0-9]+ - ' <<<"$out" || true
  fi
done
echo "$failed_rounds of $rounds rounds failed"
[ "$failed_rounds" -eq 0 ]
