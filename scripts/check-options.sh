#!/usr/bin/env bash
# The build options are independent: every combination of TOLVENAR_BUILD_APP,
# _TESTS, _BENCH, _FIRMWARE and TOLVENAR_SANITIZE configures, and the ones that
# leave out what others might lean on also build. One scratch folder is
# configured anew for each, so compilations carry over (and ccache takes the rest).
# They prove that each combination compiles and links, nothing more: without
# optimisation or debugging information that costs less than half of a
# normal build's compiling (the normal build checks the warnings at -O2).
# Usage: scripts/check-options.sh [SCRATCH_DIR (default build-options)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-options}
mkdir -p "$dir"
log=$dir/options.log
started=$SECONDS

options=(TOLVENAR_BUILD_APP TOLVENAR_BUILD_TESTS TOLVENAR_BUILD_BENCH TOLVENAR_BUILD_FIRMWARE
         TOLVENAR_SANITIZE)
# ON/OFF for each option from the bits of a number, first option lowest.
settings() {
  local n=$1 args=() i
  for i in "${!options[@]}"; do
    if (((n >> i) & 1)); then args+=("-D${options[$i]}=ON"); else args+=("-D${options[$i]}=OFF"); fi
  done
  echo "${args[@]}"
}

generator=()
if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
configured=0
for n in $(seq 0 $(((1 << ${#options[@]}) - 1))); do
  # shellcheck disable=SC2046
  if ! cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE= $(settings "$n") \
      >"$log" 2>&1; then
    echo "configure failed with: $(settings "$n") (see $log)" >&2
    exit 1
  fi
  configured=$((configured + 1))
done

# What each combination leaves out: the window, the firmware, the tests (with
# the benchmarks still on), everything but the core and the tools.
built=0
for combination in \
    "-DTOLVENAR_BUILD_APP=OFF -DTOLVENAR_BUILD_TESTS=ON -DTOLVENAR_BUILD_BENCH=ON -DTOLVENAR_BUILD_FIRMWARE=ON -DTOLVENAR_SANITIZE=OFF" \
    "-DTOLVENAR_BUILD_APP=ON -DTOLVENAR_BUILD_TESTS=ON -DTOLVENAR_BUILD_BENCH=OFF -DTOLVENAR_BUILD_FIRMWARE=OFF -DTOLVENAR_SANITIZE=OFF" \
    "-DTOLVENAR_BUILD_APP=ON -DTOLVENAR_BUILD_TESTS=OFF -DTOLVENAR_BUILD_BENCH=ON -DTOLVENAR_BUILD_FIRMWARE=OFF -DTOLVENAR_SANITIZE=OFF" \
    "-DTOLVENAR_BUILD_APP=OFF -DTOLVENAR_BUILD_TESTS=OFF -DTOLVENAR_BUILD_BENCH=OFF -DTOLVENAR_BUILD_FIRMWARE=OFF -DTOLVENAR_SANITIZE=ON"; do
  # shellcheck disable=SC2086
  if ! "$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE= $combination >"$log" 2>&1; then
    echo "build failed with: $combination (see $log)" >&2
    exit 1
  fi
  built=$((built + 1))
done
echo "Build options: $configured combinations configure, $built build ($((SECONDS - started)) s)"
