#!/usr/bin/env bash
# Sets up, builds and starts AVR Tolvenar. With TOLVENAR_COM1 set, the tool
# talks to that device; otherwise a simulated programmer is started on a
# pseudo-terminal with the chip named by --chip (default Mega32) or "none",
# paced like a real 115200-baud line and a real chip.
# Usage: scripts/run.sh [--chip NAME]
set -euo pipefail
cd "$(dirname "$0")/.."

chip=Mega32
while [ $# -gt 0 ]; do
  case "$1" in
    --chip) chip=$2; shift 2 ;;
    *) echo "usage: scripts/run.sh [--chip NAME|none]" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
TARGETS="avr-tolvenar tolvenar-sim" scripts/build.sh build

if [ -n "${TOLVENAR_COM1:-}" ]; then
  exec build/src/app/avr-tolvenar
fi

# The simulator prints its port's path as its first line and ends when its
# standard input (this pipe) closes, that is, when this script ends.
coproc SIMULATOR { exec build/tools/tolvenar-sim --chip "$chip" --baud 115200 --page-time-us 4500; }
read -r port <&"${SIMULATOR[0]}" || { echo "the simulator did not start" >&2; exit 1; }
echo "Simulated programmer with chip '$chip' on $port"
TOLVENAR_COM1=$port build/src/app/avr-tolvenar
