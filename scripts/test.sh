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
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i
# One Wine server for every test program (each start of a server costs seconds).
wineserver -p 30
win_rc=0
(cd build-win && ctest --output-on-failure -j "$JOBS") || win_rc=$?
wineserver -k || true
echo "Windows build and tests under Wine: $(($(date +%s) - win_start)) s"
exit $win_rc
