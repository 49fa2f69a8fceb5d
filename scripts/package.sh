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
# as the package's own: purge would take an empty /etc/opt away, remove would say /opt is not
# empty. They are the system's: the data archive is written again without those two entries
# (everything else as it was, in its order), and the preinst makes the folders when missing.
drop_system_folders() {
    deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    tmp=$(mktemp -d)
    (
        cd "$tmp"
        ar x "$deb"
        data=$(ls data.tar.*)
        python3 - "$data" <<'PY'
import sys, tarfile
src_name = sys.argv[1]
dropped = {"./opt", "./etc/opt", "opt", "etc/opt"}
with tarfile.open(src_name, "r:*") as src, \
        tarfile.open("data.tar.new", "w:xz", format=src.format) as dst:
    for m in src:
        if m.isdir() and m.name.rstrip("/") in dropped:
            continue
        dst.addfile(m, src.extractfile(m) if m.isreg() else None)
PY
        rm -f "$data"
        mv data.tar.new data.tar.xz
        rm -f "$deb"
        # The members in the order dpkg requires.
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
        if dpkg-deb -c "$deb" | awk '{print $6}' | grep -qx -e './opt/' -e './etc/opt/'; then
            echo "$0: $deb still lists /opt or /etc/opt" >&2
            exit 1
        fi
    done
done
ls -l "$OUT"/*.deb
