#!/bin/sh
# The test command: installs what is missing, builds everything, runs every test, then
# builds the Qt-free layers with AddressSanitizer + UBSan and runs their tests, then
# cross-builds the Windows side of the platform seam and runs its tests under Wine.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
JOBS=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTH_GUI=ON
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS")

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTH_GUI=OFF -DTH_SANITIZE=ON
cmake --build build-asan -j "$JOBS"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$JOBS" -LE "stack|browser")

# Windows: MinGW-w64 cross build, tests under Wine in a prefix of the build folder's own.
win_start=$(date +%s)
cmake -S windows -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake"
cmake --build build-win -j "$JOBS"
export WINEPREFIX="$PWD/build-win/wineprefix" WINEDEBUG=-all
# A new prefix is set up by its first session; the service manager is only sound once that
# session has ended.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i
    wineserver -w
fi
# One Wine server for every test program (each start of a server costs seconds); one that
# already runs for this prefix serves as well.
wineserver -p 30 || true
# Start the session's own programs (service manager, device services) here, so that they do not
# inherit the output of the first test that needs them and keep ctest waiting on it.
wineboot </dev/null >/dev/null 2>&1
win_rc=0
(cd build-win && ctest --output-on-failure -j "$JOBS") || win_rc=$?
wineserver -k || true
echo "Windows build and tests under Wine: $(($(date +%s) - win_start)) s"
exit $win_rc
