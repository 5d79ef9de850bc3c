#!/usr/bin/env bash
# Qt for the Windows build, cross-compiled once per machine from Debian's own
# qt6-base source and kept in a cache folder outside the checkout:
#   ${XDG_CACHE_HOME:-~/.cache}/avr-tolvenar/qt-windows/<source version>-<options hash>
# Prints that folder (the prefix to give CMake) on standard output; progress
# goes to standard error. A cached build is reused at once; the first build
# compiles for some 20 minutes on two idle cores (2 000 CPU-seconds without
# precompiled headers; fewer with them).
#
# Usage: scripts/qt-windows.sh          build if needed, print the prefix
#        scripts/qt-windows.sh --check  print the prefix if it is built, else fail
#
# Only the Qt that the tool needs is built: Core, Gui, Widgets, the "windows"
# platform plugin and the "windowsvista" style, shared (see below), without
# OpenGL, D-Bus, network, SQL, XML, printing, tests and examples, without the
# widgets and formats the window never shows, and without QSettings, so that
# nothing in Qt can keep anything (see qt-windows-no-settings.patch). The
# host's Qt (qt6-base-dev) provides moc, rcc and uic, so the source must be the
# very version installed.
set -euo pipefail

version=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null) || {
  echo "qt-windows: qt6-base-dev is not installed (scripts/setup.sh installs it)" >&2
  exit 1
}
mingw=x86_64-w64-mingw32

# Shared, not static: Qt is LGPL, and with its DLLs beside the program a user
# can replace them as the licence requires, where a static program would have
# to ship its object files for relinking. The DLLs cost about 0.1 s at start
# and a larger download (about 10 MB zipped), which this tool can afford.
options=(
  -release -shared -opensource -confirm-license
  -xplatform win32-g++ -qt-host-path /usr
  -nomake tests -nomake examples
  # Code size over speed: nothing in this tool is bound by Qt's speed.
  -optimize-size
  # Bundled third-party code, so that no DLL beyond Qt's and the compiler's
  # own is needed; no JPEG, GIF or ICO: the window shows PNGs only.
  -qt-zlib -qt-libpng -qt-pcre -qt-harfbuzz -no-libjpeg -no-gif -no-ico -no-freetype
  -no-fontconfig -no-zstd -no-icu -no-glib -no-opengl -no-dbus
  # Modules the tool does not use.
  -no-feature-network -no-feature-sql -no-feature-testlib -no-feature-printsupport
  -no-feature-xml -no-feature-concurrent -no-feature-vulkan
  # Debian's repackaged source lacks the Wintab files.
  -no-feature-tabletevent
  # The Direct2D platform plugin is not needed. (Turning Direct2D off as a
  # whole breaks the link of qwindows.dll: its DirectWrite font database is
  # built only with Direct2D.)
  -no-feature-direct2d1_1
  -no-feature-androiddeployqt
  # Widgets and dialogs the window and its boxes never show; Qt's own file
  # dialog (tree, list, combo box, completer, splitter, menus) stays.
  -no-feature-graphicsview -no-feature-mdiarea -no-feature-dockwidget
  -no-feature-calendarwidget -no-feature-datetimeedit -no-feature-colordialog
  -no-feature-fontdialog -no-feature-wizard -no-feature-columnview -no-feature-undoview
  -no-feature-keysequenceedit -no-feature-lcdnumber -no-feature-dial -no-feature-fontcombobox
  -no-feature-splashscreen -no-feature-commandlinkbutton -no-feature-toolbox
  -no-feature-errormessage -no-feature-datawidgetmapper -no-feature-tablewidget
  -no-feature-syntaxhighlighter -no-feature-systemtrayicon
  # Documents, formats and calendars no part of the tool reads or writes.
  -no-feature-pdf -no-feature-textodfwriter -no-feature-textmarkdownreader
  -no-feature-textmarkdownwriter -no-feature-movie -no-feature-imageformat_ppm
  -no-feature-imageformat_xbm -no-feature-undocommand -no-feature-undostack
  -no-feature-undogroup -no-feature-sessionmanager -no-feature-jalalicalendar
  -no-feature-islamiccivilcalendar -no-feature-hijricalendar
  # Qt's own widgets keep what they would remember in QSettings, whose native
  # store on Windows is the registry, which no path redirects: the file dialog
  # writes its history under HKCU\Software\QtProject when it is destroyed.
  # Without QSettings there is nothing to write with.
  -no-feature-settings
  --
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  -DCMAKE_C_COMPILER=$mingw-gcc-posix -DCMAKE_CXX_COMPILER=$mingw-g++-posix
  -DCMAKE_RC_COMPILER=$mingw-windres
  -DCMAKE_FIND_ROOT_PATH=/usr/$mingw
  -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
  # Debian's host Qt keeps its CMake files under the multiarch folder.
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
)

# Debian's source with one change: the Windows platform plugin reads a
# display setting through QSettings without asking whether Qt has it.
patch_file=$(cd "$(dirname "$0")" && pwd)/qt-windows-no-settings.patch

hash=$({ printf '%s\n' "${options[@]}"; cat "$patch_file"; } | sha256sum | cut -c1-12)
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/avr-tolvenar/qt-windows
key=$version-$hash
prefix=$cache_root/$key
marker=$prefix/avr-tolvenar-qt.txt

# A prefix counts as built only with its marker, which is written last, and
# the prefix itself appears only by renaming a complete install into place.
if [ -f "$marker" ]; then
  echo "$prefix"
  exit 0
fi
if [ "${1:-}" = --check ]; then
  echo "qt-windows: Qt for Windows is not built yet ($prefix)" >&2
  exit 1
fi

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
if ! flock -n 9; then
  echo "qt-windows: waiting for another build of Qt for Windows to finish" >&2
  flock 9
fi
if [ -f "$marker" ]; then
  echo "$prefix"
  exit 0
fi

for tool in $mingw-g++-posix ninja cmake; do
  command -v "$tool" >/dev/null || {
    echo "qt-windows: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  }
done

work=$cache_root/.work-$key
log=$cache_root/$key.log
start=$(date +%s)
elapsed() {
  local seconds=$(($(date +%s) - start))
  printf '%d min %02d s' $((seconds / 60)) $((seconds % 60))
}
say() { echo "qt-windows [$(elapsed)]: $*" >&2; }

say "building Qt $version for Windows into $prefix"
say "this takes some 20 minutes on two idle cores; the log is $log"
rm -rf "$work"
mkdir -p "$work"
: >"$log"

# The source, through apt with a private source list and private state and
# cache folders: the system's apt configuration is neither read nor changed.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $codename main"
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $codename-updates main"
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $codename-security main"
} >"$apt_dir/sources.list"
apt_options=(-q -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
             -o APT::Sandbox::User=root -o Acquire::Languages=none)
say "fetching Debian's qt6-base $version source"
apt-get "${apt_options[@]}" update >>"$log" 2>&1
(cd "$work" && apt-get "${apt_options[@]}" source "qt6-base=$version" >>"$log" 2>&1) || {
  say "apt-get source qt6-base=$version failed (see $log): the archive must still hold the installed version"
  exit 1
}
source_dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'qt6-base-*')
patch -d "$source_dir" -p1 --forward --quiet <"$patch_file" >>"$log" 2>&1

# Precompiled headers, and so no ccache: Qt's headers weigh more than most of
# its sources, and the header precompiled once per library saves a fifth of
# the compiling; ccache cannot see what a precompiled header holds (with both,
# it served objects built under other options). This build runs once per
# machine and options, where ccache would start cold anyway.
launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)

say "configuring"
mkdir -p "$work/build"
(cd "$work/build" && "$source_dir/configure" -prefix "$prefix" "${options[@]}" -G Ninja "${launcher[@]}" \
  >>"$log" 2>&1) || {
  say "configure failed (see $log)"
  exit 1
}

say "compiling"
# Ninja's status shows "[done/total]"; a line every 5 percent is shown here.
export NINJA_STATUS='[%f/%t] '
shown=-5
set +e
cmake --build "$work/build" --parallel "$(nproc)" 2>&1 | tee -a "$log" | while IFS= read -r line; do
  if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
    percent=$((BASH_REMATCH[1] * 100 / BASH_REMATCH[2]))
    if ((percent >= shown + 5)); then
      shown=$((percent - percent % 5))
      say "$percent% (${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} steps)"
    fi
  fi
done
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  say "the build failed (see $log)"
  exit 1
fi

say "installing"
stage=$work/stage
DESTDIR=$stage cmake --install "$work/build" >>"$log" 2>&1
printf 'Qt %s for Windows (%s), built %s in %s with:\n' "$version" "$mingw" "$(date -u +%FT%TZ)" \
  "$(elapsed)" >"$stage$marker"
printf '%s\n' "${options[@]}" >>"$stage$marker"
rm -rf "$prefix"
mv "$stage$prefix" "$prefix"
rm -rf "$work"
say "done: Qt for Windows is in $prefix ($(du -sh "$prefix" | cut -f1))"
echo "$prefix"
