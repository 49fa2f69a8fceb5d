#!/bin/sh
# Checks the two Debian packages in OUT (default: dist/) as a user gets them: lintian, then
# installed with apt-get, the stack provisioned, started, backed up, stopped and removed,
# the packages removed and purged, and what remains looked at. Run as root on a computer
# without these packages; the stack's ports (5858, 15858, 58580-58582) must be free.
set -eu
cd "$(dirname "$0")/.."
OUT=${OUT:-$PWD/dist}
[ "$(id -u)" -eq 0 ] || { echo "$0: run as root" >&2; exit 1; }
server=$(ls "$OUT"/tessarhost_*.deb)
uploader=$(ls "$OUT"/vrauploadmedia_*.deb)
# A real installation is never touched.
for p in /opt/tessarhost /etc/opt/tessarhost /var/opt/tessarhost /opt/vrauploadmedia; do
    if [ -e "$p" ]; then
        echo "$0: $p exists already; this check runs only where the packages are not installed" >&2
        exit 1
    fi
done

step() { printf '\n== %s\n' "$*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

step "lintian"
# Errors fail the check; warnings are printed (each is explained in the README or fixed).
lintian --fail-on error --display-info --tag-display-limit 0 "$server" "$uploader"

step "install with apt-get"
export DEBIAN_FRONTEND=noninteractive
# /etc/opt and /opt are the system's: an empty /etc/opt made before must outlive a purge.
mkdir -p /etc/opt /opt
apt-get install -y -q "$server" "$uploader"
for d in /opt /etc/opt; do
    ! dpkg -S "$d" >/dev/null 2>&1 || fail "a package claims $d: $(dpkg -S "$d" 2>&1)"
done
TH=/opt/tessarhost/tessarhost
cleanup() {
    # Whatever happened, nothing of the check keeps running or stays installed.
    [ -x "$TH" ] && { "$TH" -stop >/dev/null 2>&1 || true; "$TH" -autobackup off >/dev/null 2>&1 || true
        "$TH" -uninstall >/dev/null 2>&1 || true; }
    apt-get purge -y -q tessarhost vrauploadmedia >/dev/null 2>&1 || true
    rm -rf /var/opt/tessarhost
    [ -z "${backup:-}" ] || rm -rf "$(dirname "$backup")"
}
trap cleanup EXIT
[ -L /opt/tessarhost/data ] && [ -d /var/opt/tessarhost/data ] || fail "data is not linked to /var/opt"
[ -L /opt/tessarhost/state ] && [ -d /var/opt/tessarhost/state ] || fail "state is not linked to /var/opt"
[ -L /opt/tessarhost/conf ] && [ -f /etc/opt/tessarhost/backend.json ] || fail "conf is not linked to /etc/opt"
getent group tessarhost >/dev/null || fail "installing made no group tessarhost for polkit"
[ -f /usr/share/polkit-1/rules.d/60-tessarhost.rules ] || fail "no polkit rule"
! "$TH" -status >/dev/null 2>&1 || fail "installing started the stack"
tessarhost -version
vrauploadmedia --version
man -w tessarhost vrauploadmedia
desktop-file-validate /usr/share/applications/tessarhost.desktop \
    /usr/share/applications/vrauploadmedia.desktop
appstreamcli validate --no-net /usr/share/metainfo/example.tessar.tessarhost.metainfo.xml \
    /usr/share/metainfo/example.tessar.vrauploadmedia.metainfo.xml
for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256 scalable; do
    ls /usr/share/icons/hicolor/$size/apps/tessarhost.* /usr/share/icons/hicolor/$size/apps/vrauploadmedia.* \
        >/dev/null || fail "an icon of size $size is missing"
done

step "tessarhost -install -svs"
"$TH" -install -svs
[ -f /etc/opt/tessarhost/httpd.conf ] && [ -f /etc/opt/tessarhost/dbpassword ] &&
    [ -f /etc/opt/tessarhost/redispassword ] || fail "no rendered configuration"
[ "$(stat -c '%a %U' /etc/opt/tessarhost/redispassword)" = "600 root" ] ||
    fail "the cache's password file is not root's alone"

step "reinstall keeps changed and rendered configuration"
sed -i 's/"threads": 16/"threads": 12/' /etc/opt/tessarhost/web.json
sums() { md5sum /etc/opt/tessarhost/web.json /etc/opt/tessarhost/backend.json \
    /etc/opt/tessarhost/httpd.conf /etc/opt/tessarhost/data.ini /etc/opt/tessarhost/dbpassword \
    /etc/opt/tessarhost/redispassword; }
before=$(sums)
apt-get install -y -q --reinstall "$server"
[ "$(sums)" = "$before" ] || fail "reinstalling changed the configuration"
! "$TH" -status >/dev/null 2>&1 || fail "reinstalling started the stack"
step "tessarhost -start"
"$TH" -start
step "tessarhost -status"
"$TH" -status
[ -d /var/opt/tessarhost/data/mysql ] || fail "the database files are not under /var/opt"
# The cache answers only with the password of its file.
redis-cli -p 58582 ping 2>&1 | grep -q NOAUTH || fail "the cache answers without a password"
REDISCLI_AUTH=$(cat /etc/opt/tessarhost/redispassword) redis-cli -p 58582 ping | grep -q PONG ||
    fail "the cache refuses its own password"
step "tessarhost -backup"
backup=$(mktemp -d)/site.tshbackup
before=$(mktemp)
"$TH" -backup "$backup"
unzip -l "$backup" | grep -q 'backup.sql' || fail "the backup holds no database dump"
[ -f /var/opt/tessarhost/state/.backup-restore.lock ] || fail "the backup's lock is not under /var/opt"
[ -z "$(find /opt/tessarhost -xdev -newer "$before" -not -type l)" ] ||
    fail "the backup wrote into the program folder: $(find /opt/tessarhost -xdev -newer "$before")"
rm -f "$before"
if command -v crontab >/dev/null 2>&1 && [ ! -d /run/systemd/system ]; then
    step "tessarhost -autobackup (crontab)"
    folder=$(dirname "$backup")
    "$TH" -autobackup 02:30 "$folder" 3
    crontab -l | grep -q "^30 2 \* \* \* '/opt/tessarhost/tessarhost' -autobackup run\$" ||
        fail "no crontab line for the automatic backup: $(crontab -l 2>&1)"
    "$TH" -autobackup run
    ls "$folder"/Backup-of-tessarhost-*.tshbackup >/dev/null || fail "the scheduled run made no backup"
fi
step "tessarhost -stop"
"$TH" -stop
step "tessarhost -uninstall"
"$TH" -uninstall
! crontab -l 2>/dev/null | grep -q "tessarhost automatic backup" ||
    fail "-uninstall left the automatic backup in the crontab"

step "apt-get remove"
rc=0
apt-get remove -y -q tessarhost vrauploadmedia >"$OUT/remove.log" 2>&1 || rc=$?
cat "$OUT/remove.log"
[ "$rc" -eq 0 ] || fail "apt-get remove failed"
! grep -q "not empty so not removed" "$OUT/remove.log" || fail "removing tried to take a folder that is not the packages'"
rm -f "$OUT/remove.log"
[ ! -e /opt/tessarhost ] || fail "/opt/tessarhost remains: $(ls -A /opt/tessarhost)"
[ ! -e /opt/vrauploadmedia ] || fail "/opt/vrauploadmedia remains"
! pgrep -f /opt/tessarhost/ >/dev/null || fail "a process of the stack still runs"
[ -d /var/opt/tessarhost/data/mysql ] || fail "removing lost the data"
[ -f /etc/opt/tessarhost/backend.json ] || fail "removing lost the configuration"
step "apt-get purge"
apt-get purge -y -q tessarhost vrauploadmedia
[ ! -e /etc/opt/tessarhost ] || fail "/etc/opt/tessarhost remains: $(ls -A /etc/opt/tessarhost)"
[ -d /etc/opt ] && [ -d /opt ] || fail "purging took /etc/opt or /opt away"
[ -d /var/opt/tessarhost/data/mysql ] || fail "purging lost the data"
for f in /usr/share/applications/tessarhost.desktop /usr/bin/tessarhost /usr/bin/vrauploadmedia; do
    [ ! -e "$f" ] || fail "$f remains"
done
step "what remains"
ls -la /var/opt/tessarhost
echo "package check passed"
