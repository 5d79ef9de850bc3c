#!/usr/bin/env bash
# Installs the Debian packages that the build, the tool and the tests need,
# when any of them is missing. Runs apt-get as root, through sudo otherwise.
#   libcli11-dev             the command-line program's argument parser (header-only)
#   fonts-dejavu-extra       the narrow face the window's captions are sized for
#   librsvg2-bin             renders the window's pictures from SVG at build time
#   xvfb, libxcb*-dev        the real-display tests and the start-up benchmark
#   ccache                   compiles each source once per machine, across checkouts
#   desktop-file-utils, appstream, dpkg-dev, file
#                            the install and package checks (validators, dpkg-shlibdeps;
#                            cpack's Debian generator runs file on every binary)
#   dbus-daemon, at-spi2-core
#                            the real-display tests' own session bus and the accessibility
#                            bus it starts, through which they read the window
#   ninja-build, patch, xz-utils
#                            build Qt for Windows from Debian's source (scripts/qt-windows.sh:
#                            unpacking the source, its one patch)
#   nsis, zip, unzip         the Windows installer and zip, and unpacking it in the tests
set -euo pipefail

packages=(cmake make g++ pkg-config ccache qt6-base-dev qt6-qpa-plugins libcli11-dev libgtest-dev libgmock-dev
          fonts-dejavu-core fonts-dejavu-extra librsvg2-bin xvfb libxcb1-dev libxcb-xtest0-dev
          desktop-file-utils appstream dpkg-dev file dbus-daemon at-spi2-core
          # the programmer firmware and its simulation
          gcc-avr avr-libc binutils-avr simavr libsimavr-dev libsimavrparts1 libelf-dev
          # the Windows build and its tests under Wine (tests/wine)
          g++-mingw-w64-x86-64-posix googletest wine wine64 ninja-build patch xz-utils nsis zip unzip)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
# Without dpkg's sync after every file, as Debian's container images install:
# a new machine takes some 350 packages here. A crash in the middle leaves
# apt to be run again.
"${as_root[@]}" apt-get install -y -q --no-install-recommends \
  -o Dpkg::Options::=--force-unsafe-io "${missing[@]}"
