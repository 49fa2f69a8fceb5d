#!/bin/sh
# The main job: installs what is missing, builds, stages a program folder, provisions it
# ("tessarhost -install -svs"), starts the server stack and prints where the dashboard is and
# how to create the first teacher.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTH_GUI=ON -DTH_TESTS=OFF
cmake --build build-run -j "$(nproc)"
STAGE="${STAGE:-$PWD/stage/TessarHost}"

# Started by root, the web server's workers run as www-data and must reach the site.
if [ "$(id -u)" -eq 0 ] && ! runuser -u www-data -- test -x "$(dirname "$STAGE")" 2>/dev/null &&
    [ -d "$(dirname "$STAGE")" ]; then
    echo "www-data cannot reach $(dirname "$STAGE"); choose another folder, e.g." >&2
    echo "    STAGE=/opt/TessarHost sh scripts/run.sh" >&2
    exit 1
fi

# A stack of an earlier run in this folder stops before its programs are replaced.
if [ -x "$STAGE/tessarhost" ] && "$STAGE/tessarhost" -help 2>/dev/null | grep -q -- '-stop'; then
    "$STAGE/tessarhost" -stop >/dev/null 2>&1 || true
fi
cmake --install build-run --prefix "$STAGE"
echo "Program folder: $STAGE"
"$STAGE/tessarhost" -version
"$STAGE/tessarhost" -install -svs
if ! "$STAGE/tessarhost" -start; then
    # The services' own output says why (a port in use, a missing package, ...).
    logs=${TESSARHOST_SERVICES_DIR:-}
    if [ -z "$logs" ]; then
        if [ "$(id -u)" -eq 0 ]; then
            logs=/var/lib/tessarhost/services
        else
            logs=${XDG_STATE_HOME:-$HOME/.local/state}/tessarhost/services
        fi
    fi
    for f in "$logs"/*.log; do
        [ -f "$f" ] || continue
        echo "---- last lines of $f"
        tail -n 5 "$f"
    done >&2
    exit 1
fi

ip=$(ip -4 -o addr show scope global 2>/dev/null | awk '{ split($4, a, "/"); print a[1]; exit }')
[ -n "$ip" ] || ip=127.0.0.1
echo
echo "The server stack runs. Dashboard:"
echo "    http://$ip:5858/index.php?option=com_exams&task=dashboard.opn&token=c7f05e19ab3d6e82f4a0c95d17be3a6c&firstuse=0"
echo "Dashboard administrator: admin (first password admin; set your own, as below)."
echo "Create the first teacher who may upload (type the password, then Enter):"
echo "    \"$STAGE/bin/winsvs\" -config \"$STAGE/conf/backend.json\" user set teacher1 --rights upload"
echo "The administrator's password:"
echo "    \"$STAGE/bin/winsvs\" -config \"$STAGE/conf/backend.json\" user set admin"
echo "Then import media questions with the uploader, server address $ip:5858:"
echo "    \"$STAGE/vrauploadmedia\"    (or: vrauploadmedia import --server $ip:5858 --user teacher1 ...)"
echo "Control panel window: $STAGE/tessarhost (needs a display)"
echo "Stop the stack: $STAGE/tessarhost -stop    remove its services: $STAGE/tessarhost -uninstall"
