#!/usr/bin/env bash
# Proves the README's two commands on a machine with nothing installed: a
# minimal Debian (debootstrap --variant=minbase, the release of this machine)
# in a scratch folder, into which this checkout is cloned with ../shared beside
# it. Inside, as root, with no locale, no display and no input (env -i, as CI
# runs), it runs
#   1. the test command (.ci/run, which calls scripts/test.sh), timed: the cold
#      path of CI on a new machine, Qt for Windows and every compilation included;
#   2. scripts/run.sh in a second clone: it must build and start the tool with
#      the simulated programmer (offscreen, as there is no display), and the
#      tool is ended once it runs. Both commands install through the one list of
#      scripts/setup.sh, so step 1 has proved the set-up from nothing already.
# Each step's output goes to a log in the scratch folder; the times are printed.
# Needs root (debootstrap, chroot, mounts). It takes most of an hour on two
# cores.
# Usage: scripts/fresh-machine.sh [--keep] [--tests-only] [SCRATCH_DIR]
#   (default /var/tmp/tolvenar-fresh; --keep leaves the system there afterwards,
#   --tests-only skips step 2)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

keep=false
run_tool=true
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=true; shift ;;
    --tests-only) run_tool=false; shift ;;
    -*) echo "usage: scripts/fresh-machine.sh [--keep] [--tests-only] [SCRATCH_DIR]" >&2; exit 2 ;;
    *) break ;;
  esac
done
scratch=${1:-/var/tmp/tolvenar-fresh}
system=$scratch/system
[ "$(id -u)" -eq 0 ] || { echo "fresh-machine: needs root (debootstrap, chroot)" >&2; exit 1; }
[ -d "$root/../shared" ] || { echo "fresh-machine: ../shared is missing beside the checkout" >&2; exit 1; }

if ! command -v debootstrap >/dev/null; then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
fi

mounted=()
finish() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  if ! $keep; then rm -rf "$system"; fi
}
trap finish EXIT

if [ -d "$system" ]; then
  echo "fresh-machine: $system exists from an earlier run; delete it first" >&2
  exit 1
fi
mkdir -p "$scratch"
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
started=$SECONDS
echo "fresh-machine: debootstrap --variant=minbase $codename into $system"
debootstrap --variant=minbase "$codename" "$system" http://deb.debian.org/debian \
  >"$scratch/debootstrap.log" 2>&1
echo "fresh-machine: the minimal system took $((SECONDS - started)) s"

# A clean clone of what is committed, as CI takes it, with shared/ beside it.
mkdir -p "$system/ci"
git clone -q "$root" "$system/ci/main"
cp -a "$root/../shared" "$system/ci/shared"
git clone -q "$root" "$system/ci/run-check"
cp /etc/resolv.conf "$system/etc/resolv.conf"
# As an installed Debian has it: the release with its updates and security fixes.
{
  echo "deb http://deb.debian.org/debian $codename main"
  echo "deb http://deb.debian.org/debian $codename-updates main"
  echo "deb http://deb.debian.org/debian-security $codename-security main"
} >"$system/etc/apt/sources.list"

for mount in proc sys dev dev/pts; do
  case $mount in
    proc) mount -t proc proc "$system/proc" ;;
    sys) mount -t sysfs sys "$system/sys" ;;
    dev) mount --bind /dev "$system/dev" ;;
    dev/pts) mount --bind /dev/pts "$system/dev/pts" ;;
  esac
  mounted+=("$system/$mount")
done

inside() {
  chroot "$system" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root "$@" </dev/null
}

step=$SECONDS
echo "fresh-machine: bash .ci/run (log: $scratch/test.log)"
status=0
inside CI=true bash -c 'cd /ci/main && bash .ci/run' >"$scratch/test.log" 2>&1 || status=$?
minutes=$(((SECONDS - step) / 60))
seconds=$(((SECONDS - step) % 60))
if [ "$status" -ne 0 ]; then
  echo "fresh-machine: .ci/run FAILED (exit $status) after $minutes min $seconds s; the end of its log:" >&2
  tail -40 "$scratch/test.log" >&2
  exit 1
fi
echo "fresh-machine: .ci/run passed in $minutes min $seconds s"
grep -E "^(Total Test time|100% tests passed|Windows tests under Wine|Build options|.*stage )" \
  "$scratch/test.log" || true

if $run_tool; then
  # The tool has no display here: offscreen, it runs as it would on one. It
  # counts as started once its process has run for a few seconds.
  step=$SECONDS
  echo "fresh-machine: scripts/run.sh (log: $scratch/run.log)"
  inside QT_QPA_PLATFORM=offscreen setsid bash /ci/run-check/scripts/run.sh >"$scratch/run.log" 2>&1 &
  runner=$!
  tool_pid=
  while kill -0 "$runner" 2>/dev/null; do
    for exe in /proc/[0-9]*/exe; do
      if [ "$(readlink "$exe" 2>/dev/null)" = "$system/ci/run-check/build/src/app/avr-tolvenar" ]; then
        tool_pid=${exe#/proc/}
        tool_pid=${tool_pid%/exe}
      fi
    done
    [ -n "$tool_pid" ] && break
    sleep 1
  done
  if [ -z "$tool_pid" ]; then
    echo "fresh-machine: scripts/run.sh ended without starting the tool (see $scratch/run.log)" >&2
    exit 1
  fi
  sleep 5
  if ! kill -0 "$tool_pid" 2>/dev/null; then
    echo "fresh-machine: the tool ended by itself (see $scratch/run.log)" >&2
    exit 1
  fi
  kill "$tool_pid"
  wait "$runner" || true
  echo "fresh-machine: scripts/run.sh built and started the tool in $((SECONDS - step)) s"
fi

