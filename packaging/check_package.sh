#!/usr/bin/env bash
# Installs a build into a scratch folder and checks it as a desktop sees it,
# then builds the Debian package from it and checks its contents and its
# dependencies. Usage: packaging/check_package.sh BUILD_DIR APP_ID
set -euo pipefail
build=$1
id=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

root=$scratch/root/usr
cmake --install "$build" --prefix "$root" >/dev/null

expected=(bin/avr-tolvenar bin/tolvenar bin/tolvenar-sim
          "share/applications/$id.desktop" "share/metainfo/$id.metainfo.xml"
          "share/icons/hicolor/scalable/apps/$id.svg")
for size in 16 22 24 32 48 64 128 256; do
  expected+=("share/icons/hicolor/${size}x$size/apps/$id.png")
done
for file in "${expected[@]}"; do
  [ -f "$root/$file" ] || fail "not installed: $file"
done

desktop=$root/share/applications/$id.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate $id.desktop"
appstreamcli validate --no-net "$root/share/metainfo/$id.metainfo.xml" >/dev/null ||
  fail "appstreamcli validate $id.metainfo.xml"
# The menu entry starts the installed program, and shows the installed icon.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ -x "$root/bin/${exec_line%% *}" ] || fail "Exec=$exec_line is not an installed program"
[ "$(sed -n 's/^Icon=//p' "$desktop")" = "$id" ] || fail "Icon= is not $id"

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" >/dev/null)
deb=$(find "$scratch/deb" -maxdepth 1 -name '*.deb' | head -n 1)
if [ -z "$deb" ]; then
  fail "cpack built no .deb"
else
  depends=$(dpkg-deb --field "$deb" Depends)
  # From dpkg-shlibdeps, and the ones named because nothing links them.
  for package in libqt6widgets6 libqt6gui6 libqt6core6 libc6 qt6-qpa-plugins fonts-dejavu-extra; do
    grep -q "\b$package\b" <<<"$depends" || fail "Depends lacks $package: $depends"
  done
  contents=$(dpkg-deb --contents "$deb")
  for file in usr/bin/avr-tolvenar usr/bin/tolvenar usr/bin/tolvenar-sim "usr/share/applications/$id.desktop"; do
    grep -q "\./$file\$" <<<"$contents" || fail "the package lacks /$file"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "0 passed, $failures failed"
  exit 1
fi
echo "install and package checks passed"
