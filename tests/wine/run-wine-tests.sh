#!/usr/bin/env bash
# Cross-builds the tool, its Windows test programs and its Windows packages
# with mingw-w64 (scripts/package-windows.sh) and runs them under Wine against
# the simulated programmer, in a Wine prefix of their own inside the build
# folder (never the user's): first the test programs, then the packages'
# program on a private X server (tests/wine/window). Wine's COM1 and COM12 are
# mapped to the simulator's pseudo-terminal before any test opens a port; the
# simulator and Wine's server are ended afterwards.
# Usage: tests/wine/run-wine-tests.sh [HOST_BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."

host=${1:-build}
out=build-mingw
started=$SECONDS

TARGETS="tolvenar-sim tolvenar_pty_modem_shim tolvenar_wine_window_tests" scripts/build.sh "$host"
scripts/package-windows.sh "$host"

export WINEPREFIX="$PWD/$out/wineprefix"
export WINEDEBUG=-all
# No display, no offers to install Mono or Gecko, no desktop menu entries.
export DISPLAY= WAYLAND_DISPLAY=
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine turns Windows names into the host's file names in the encoding of the
# host's locale: with none set (as under env -i or on a fresh system) it is
# ASCII, and every name beyond it is lost. C.UTF-8 is on every Debian system,
# whatever locales the machine has.
export LC_ALL=C.UTF-8
unset LANGUAGE
log="$PWD/$out/wine.log"  # what Wine and the simulator say, kept out of the test output
: >"$log"

simulator_pid=
finish() {
  if [ -n "$simulator_pid" ]; then
    kill "$simulator_pid" 2>/dev/null || true
    wait "$simulator_pid" 2>/dev/null || true
  fi
  wineserver --kill >>"$log" 2>&1 || true
}
trap finish EXIT

# Made once; a prefix whose making was interrupted is made anew.
if [ ! -f "$WINEPREFIX/.tolvenar-ready" ]; then
  echo "Creating the Wine prefix $WINEPREFIX (first run only)"
  rm -rf "$WINEPREFIX"
  timeout 600 wineboot --init >>"$log" 2>&1
  timeout 120 wineserver --wait
  touch "$WINEPREFIX/.tolvenar-ready"
fi

# Under Wine each byte passes through three processes (the test program, its
# serial thread and Wine's server). On a loaded machine their hops can outlast
# the simulated device's 50 ms of patience for the rest of a page, and it then
# takes the page for frames. The simulator, Wine's server and the test
# programs run ahead of ordinary work where the user may raise them (root).
urgent=()
[ "$(id -u)" -eq 0 ] && urgent=(nice -n -10)

coproc SIMULATOR {
  exec "${urgent[@]}" "$host/tools/tolvenar-sim" --chip Tiny2313 --control 0 2>>"$log"
}
simulator_pid=$SIMULATOR_PID
read -r port <&"${SIMULATOR[0]}" || { echo "the simulator did not start" >&2; exit 1; }
read -r control <&"${SIMULATOR[0]}" || { echo "the simulator has no control port" >&2; exit 1; }

# Wine makes its COM ports from this registry key when its server starts (it
# rewrites any link put into dosdevices by hand); unmapped, COM1 would be the
# machine's own /dev/ttyS0.
wineserver --kill >>"$log" 2>&1 || true
wineserver --wait >>"$log" 2>&1 || true
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n"COM1"="%s"\n"COM12"="%s"\n' \
  "$port" "$port" >"$out/ports.reg"
timeout 300 wine reg import "$(winepath --windows "$out/ports.reg" 2>>"$log")" >>"$log" 2>&1
wineserver --kill >>"$log" 2>&1 || true
wineserver --wait >>"$log" 2>&1 || true
# One server for every test program, and the mapping in place before they start.
"${urgent[@]}" wineserver --persistent >>"$log" 2>&1
timeout 300 wine cmd /c exit >>"$log" 2>&1
for _ in $(seq 300); do
  if [ "$(readlink "$WINEPREFIX/dosdevices/com1")" = "$port" ] &&
     [ "$(readlink "$WINEPREFIX/dosdevices/com12")" = "$port" ]; then
    break
  fi
  sleep 0.1
done
if [ "$(readlink "$WINEPREFIX/dosdevices/com1")" != "$port" ]; then
  echo "Wine did not map COM1 to the simulator's $port (see $log)" >&2
  exit 1
fi

# The modem-line shim makes WaitCommEvent wait for a byte on a pseudo-terminal.
shim="$PWD/$host/tests/wine/shim/tolvenar_pty_modem_shim.so"
status=0
(cd "$out" && LD_PRELOAD="$shim" TOLVENAR_SIM_CONTROL="$control" \
  "${urgent[@]}" ctest --output-on-failure -j2 --timeout 600) || status=$?
grep -h "^read window" "$out/Testing/Temporary/LastTest.log" || true

# The packages' program, window and installer. Its Wine processes need the
# display, which the server started above does not know; they start their own.
wineserver --kill >>"$log" 2>&1 || true
wineserver --wait >>"$log" 2>&1 || true
window_tests="$PWD/$host/tests/wine/window/tolvenar_wine_window_tests"
(cd "$out" && LD_PRELOAD="$shim" TOLVENAR_SIM_CONTROL="$control" \
  TOLVENAR_WINDOWS_PACKAGES="$PWD/packages" "${urgent[@]}" "$window_tests") || status=$?
echo "Windows tests under Wine: $((SECONDS - started)) s, builds included"
exit "$status"
