#!/bin/sh
# Installs the Debian 12 packages the build, the tests and the server stack need,
# when any of them is missing. Run as root (or through sudo).
set -eu
PACKAGES="build-essential cmake ninja-build pkg-config git
 qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools qt6-qpa-plugins libgl-dev
 libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libminizip-dev zlib1g-dev libpcre2-dev
 libcpp-httplib-dev libboost-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
 clang libclang-rt-14-dev
 media-types ffmpeg imagemagick mariadb-server mariadb-client redis-server apache2
 libsystemd-dev dbus cron
 libmariadb-dev libhiredis-dev libsodium-dev libexpat1-dev libxlsxwriter-dev libdeflate-dev
 chromium xvfb xauth fonts-noto-cjk xdg-utils curl procps iproute2 ufw zip unzip poppler-utils
 lintian librsvg2-bin appstream desktop-file-utils qt6-translations-l10n
 g++-mingw-w64-x86-64-posix wine wine64"
missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    # The stack runs its own server processes; keep the packaged system services from starting.
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    $SUDO apt-get install -y -q --no-install-recommends $missing || { $SUDO rm -f /usr/sbin/policy-rc.d; exit 1; }
    $SUDO rm -f /usr/sbin/policy-rc.d
fi
