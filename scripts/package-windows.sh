#!/usr/bin/env bash
# Cross-builds the tool for 64-bit Windows and makes what a Windows user
# downloads, in build-mingw/packages/:
#   avr-tolvenar-VERSION-windows-x64.zip        the program's folder, to unpack anywhere
#   avr-tolvenar-VERSION-windows-x64-setup.exe  the installer (current user or all users)
# Qt for Windows comes from this machine's cache (scripts/qt-windows.sh), which
# the first run builds. The build tools that run during the cross build come
# from the build for this machine, HOST_BUILD_DIR.
# Usage: scripts/package-windows.sh [HOST_BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

host=${1:-build}
out=build-mingw
mingw=x86_64-w64-mingw32

qt=$(scripts/qt-windows.sh)
TARGETS="tolvenar_embed_pictures tolvenar_make_ico" scripts/build.sh "$host"
# Qt's own toolchain file finds the Windows Qt and the host's tools (moc, rcc),
# and loads the project's mingw-w64 toolchain. CMake reads a toolchain only
# when it first configures a folder, so a folder set up with another one (an
# older Qt, or none) is configured afresh; its Wine prefix stays.
toolchain=$qt/lib/cmake/Qt6/qt.toolchain.cmake
if [ -f "$out/CMakeCache.txt" ] &&
   [ "$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$out/CMakeCache.txt")" != "$toolchain" ]; then
  rm -rf "$out/CMakeCache.txt" "$out/CMakeFiles"
fi
scripts/build.sh "$out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DQT_CHAINLOAD_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DTOLVENAR_HOST_BUILD="$root/$host" -DTOLVENAR_BUILD_APP=ON -DTOLVENAR_BUILD_TESTS=ON \
  -DTOLVENAR_BUILD_BENCH=OFF

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/CMakeCache.txt")
name=avr-tolvenar-$version-windows-x64
packages=$out/packages
stage=$packages/$name
rm -rf "$packages"
mkdir -p "$packages"
cmake --install "$out" --prefix "$stage" >/dev/null
# Qt is built without debugging information; the compiler's runtime is not
# (libstdc++-6.dll: 24 MB, 2 MB stripped).
find "$stage" -type f \( -name '*.exe' -o -name '*.dll' \) -exec $mingw-strip --strip-unneeded {} +

# The licences of what ships besides the program: Qt (LGPL 3, with the
# notices of the code it bundles) and the compiler's runtime, from the
# Debian packages whose sources built them.
licenses=$stage/licenses
mkdir -p "$licenses"
cp /usr/share/doc/libqt6core6/copyright "$licenses/qt6-base.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$licenses/gcc-runtime.txt"
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$licenses/mingw-w64-winpthreads.txt"
cp /usr/share/common-licenses/LGPL-3 "$licenses/LGPL-3.txt"
cp /usr/share/common-licenses/GPL-3 "$licenses/GPL-3.txt"
# The LGPL asks for the changes made to the library: the one patch.
cp "$root/scripts/qt-windows-no-settings.patch" "$licenses/"
qt_version=$(dpkg-query -W -f='${Version}' qt6-base-dev)
cat >"$licenses/README.txt" <<EOF
AVR Tolvenar $version for Windows ships these libraries beside the program:

- Qt $qt_version (Qt6Core.dll, Qt6Gui.dll, Qt6Widgets.dll, platforms/, styles/),
  under the GNU Lesser General Public License version 3 (LGPL-3.txt, GPL-3.txt),
  built from Debian's qt6-base source package $qt_version
  (https://sources.debian.org/src/qt6-base/$qt_version/) with one change, the
  patch qt-windows-no-settings.patch beside this file (Qt's settings left out,
  so that the program writes nothing into the registry); the notices of Qt and
  of the code it bundles are in qt6-base.txt. You may replace these DLLs with
  a Qt 6.4 of your own build.
- The GNU C++ runtime (libstdc++-6.dll, libgcc_s_seh-1.dll), under the GCC
  Runtime Library Exception (gcc-runtime.txt), and the mingw-w64 POSIX threads
  library (libwinpthread-1.dll, mingw-w64-winpthreads.txt).
EOF
sed -i 's/$/\r/' "$licenses/README.txt"

# The installer installs every file of the folder and its uninstaller deletes
# exactly those; both lists are made from the folder itself.
files=$packages/install-files.nsh
remove=$packages/remove-files.nsh
: >"$files"
: >"$remove"
(cd "$stage" && find . -type d | sort) | while read -r dir; do
  windows_dir=${dir#.}
  windows_dir=${windows_dir//\//\\}
  printf 'SetOutPath "$INSTDIR%s"\n' "$windows_dir" >>"$files"
  (cd "$stage/$dir" && find . -maxdepth 1 -type f | sort) | while read -r file; do
    printf 'File "%s"\n' "$root/$stage/$dir/${file#./}" >>"$files"
    printf 'Delete "$INSTDIR%s\\%s"\n' "$windows_dir" "${file#./}" >>"$remove"
  done
done
# Folders deepest first, each only if empty.
(cd "$stage" && find . -mindepth 1 -type d | sort -r) | while read -r dir; do
  windows_dir=${dir#.}
  printf 'RMDir "$INSTDIR%s"\n' "${windows_dir//\//\\}" >>"$remove"
done

installer=$packages/$name-setup.exe
makensis -V2 -DVERSION="$version" -DSTAGE="$root/$stage" -DFILES="$root/$files" \
  -DREMOVE="$root/$remove" -DICON="$root/$out/src/app/icons/avr-tolvenar.ico" \
  -DSIZE_KB="$(du -sk "$stage" | cut -f1)" -DOUTFILE="$root/$installer" \
  packaging/windows/avr-tolvenar.nsi
(cd "$packages" && rm -f "$name.zip" && zip -q -r -9 -X "$name.zip" "$name")

echo "Windows packages ($(du -sh "$stage" | cut -f1) installed):"
ls -l "$packages/$name.zip" "$installer" | awk '{printf "  %s  %.1f MB\n", $NF, $5 / 1e6}'
