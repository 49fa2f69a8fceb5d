#!/bin/sh
# Builds the two Debian packages, tessarhost and vrauploadmedia, into OUT (default: dist/).
# Uses the build folder BUILD (default: build, the test command's), configured with the Qt
# programs; only the packaged programs and the package files are built.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
OUT=${OUT:-$PWD/dist}
JOBS=${JOBS:-$(nproc)}
[ -f "$BUILD/CMakeCache.txt" ] ||
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTH_GUI=ON
cmake -S . -B "$BUILD" -DTH_GUI=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tessarhost vrauploadmedia winsvs vrauploadmedia_english \
    package_data
mkdir -p "$OUT"
for pkg in tessarhost vrauploadmedia; do
    # One run a package: each has its own program folder as its installation prefix.
    work="$BUILD/_CPack_$pkg"
    rm -rf "$work"
    (cd "$BUILD" && cpack -G DEB -B "$PWD/_CPack_$pkg" -D CPACK_COMPONENTS_ALL=$pkg)
    find "$work" -maxdepth 1 -name "${pkg}_*.deb" -exec cp {} "$OUT/" \;
done
ls -l "$OUT"/*.deb
