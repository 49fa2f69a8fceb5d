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

# CPack lists every parent folder in the package's data, so dpkg would count /opt and /etc/opt
# as the package's own and take them away on purge (or warn that they are not empty). They are
# the system's: the entries go, and the preinst makes the folders when they are missing.
drop_system_folders() {
    deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    tmp=$(mktemp -d)
    (
        cd "$tmp"
        ar x "$deb"
        xz -d data.tar.xz
        for dir in ./opt/ ./etc/opt/; do
            if tar -tf data.tar | grep -qx "$dir"; then
                tar --delete --no-recursion -f data.tar "$dir"
            fi
        done
        xz -T1 data.tar
        rm -f "$deb"
        ar rc "$deb" debian-binary control.tar.* data.tar.xz
    )
    rm -rf "$tmp"
}
for pkg in tessarhost vrauploadmedia; do
    # One run a package: each has its own program folder as its installation prefix.
    work="$BUILD/_CPack_$pkg"
    rm -rf "$work"
    (cd "$BUILD" && cpack -G DEB -B "$PWD/_CPack_$pkg" -D CPACK_COMPONENTS_ALL=$pkg)
    find "$work" -maxdepth 1 -name "${pkg}_*.deb" -exec cp {} "$OUT/" \;
    for deb in "$OUT/${pkg}"_*.deb; do
        drop_system_folders "$deb"
    done
done
ls -l "$OUT"/*.deb
