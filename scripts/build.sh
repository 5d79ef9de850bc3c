#!/usr/bin/env bash
# Configures DIR with the CMake arguments given and builds it (every target,
# or those named in TARGETS). With ccache installed, compilations go through
# it, keyed by paths relative to the checkout, so that rebuilds and other
# checkouts of the same sources reuse them.
# Usage: [TARGETS="a b"] scripts/build.sh DIR [cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$root
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Ninja where it is installed (scripts/setup.sh installs it): it starts
# compiling sooner than make and finds a built tree up to date at once. A
# folder keeps the generator it was first configured with.
generator=()
if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" \
  >/dev/null
targets=()
for target in ${TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
