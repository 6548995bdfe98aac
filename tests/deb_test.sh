#!/usr/bin/env bash
# The Debian package on this machine: build it from the built program, install it, check files,
# account and unit, remove it (the queue stays), install it again (the queue is picked up), purge
# it (mllp/ goes). Needs root and dpkg; skipped (77) otherwise, and when the package is installed
# already, so an operator's installation is never touched.
#   deb_test.sh <program> <version>
set -uo pipefail
program=${1:?usage: deb_test.sh <program> <version>}
version=${2:?version}
here=$(cd "$(dirname "$0")" && pwd)
pkg=ks-hl7socket
root=/opt/ks_hl7socket
unit=/lib/systemd/system/ks_hl7socket.service

if [ "$(id -u)" != 0 ] || ! command -v dpkg-deb >/dev/null; then
  echo "skipped: needs root and dpkg"
  exit 77
fi
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q installed; then
  echo "skipped: $pkg is installed on this machine"
  exit 77
fi

tmp=$(mktemp -d)
cleanup() {
  dpkg --purge "$pkg" >/dev/null 2>&1
  rm -rf "$root" "$tmp"
  if getent passwd ks_hl7socket >/dev/null && [ -n "${made_account:-}" ]; then
    deluser --system --quiet ks_hl7socket >/dev/null 2>&1
    getent group ks_hl7socket >/dev/null && delgroup --system --quiet ks_hl7socket >/dev/null 2>&1
  fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
getent passwd ks_hl7socket >/dev/null || made_account=1

exe="$program"
. "$here/testlib.sh"
runner=()
expect_eq() {  # <what> <got> <want>
  if [ "$2" = "$3" ]; then pass "$1: $3"; else fail "$1: got '$2', want '$3'"; fi
}

deb="$tmp/${pkg}_${version}.deb"
# The test's program is large (sanitizers): fast compression keeps the test short.
if KS_DEB_COMPRESSION="-Zgzip -z1" bash "$here/../packaging/deb/build-deb.sh" "$program" "$version" "$deb"; then
  pass "package built"
else
  fail "package not built"
  exit 1
fi
expect_eq "package version" "$(dpkg-deb -f "$deb" Version)" "$version"

# --- install
install_out=$(dpkg --force-unsafe-io -i "$deb" 2>&1) && pass "dpkg -i" || fail "dpkg -i: $install_out"
[ -x "$root/ks_hl7socket" ] && pass "program in $root" || fail "no $root/ks_hl7socket"
expect_eq "system account" "$(getent passwd ks_hl7socket | cut -d: -f7)" /usr/sbin/nologin
expect_eq "mllp/ owner and mode" "$(stat -c '%U:%G %a' "$root/mllp")" "ks_hl7socket:ks_hl7socket 750"
[ -f "$unit" ] && pass "unit installed" || fail "no $unit"
[ -L /etc/systemd/system/multi-user.target.wants/ks_hl7socket.service ] && pass "unit enabled" ||
  fail "unit not enabled"
printf '%s\n' "$install_out" | grep -q "conninfo.json" && pass "the package tells to write the settings" ||
  fail "no word of conninfo.json: $install_out"
exe="$root/ks_hl7socket"
run version
expect_eq "installed program's version" "$out" "$version"
if command -v systemd-analyze >/dev/null; then
  verify=$(systemd-analyze verify "$unit" 2>&1) && [ -z "$verify" ] && pass "installed unit verifies" ||
    fail "systemd-analyze verify: $verify"
fi

# --- a queued message and settings, as the relay's account would have left them
batch="$root/mllp/port2575/files/batch000000001"
install -d -o ks_hl7socket -g ks_hl7socket "$batch"
printf 'MSH|^~\\&|A|B|C|D|20240101||ADT^A01|1|P|2.5\r' >"$batch/msg000000001"
printf '{"user":"u","pwd":"p","domain":"d","host":"127.0.0.1"}' >"$root/mllp/conninfo.json"
chown -R ks_hl7socket:ks_hl7socket "$root/mllp"
chmod 600 "$root/mllp/conninfo.json"

# --- remove keeps mllp/
dpkg --force-unsafe-io -r "$pkg" >/dev/null 2>&1 && pass "dpkg -r" || fail "dpkg -r"
[ ! -e "$root/ks_hl7socket" ] && pass "program removed" || fail "program left after remove"
[ ! -e "$unit" ] && pass "unit removed" || fail "unit left after remove"
[ -f "$batch/msg000000001" ] && [ -f "$root/mllp/conninfo.json" ] && pass "queue and settings kept" ||
  fail "queue or settings gone after remove"

# --- reinstall picks the queue up
dpkg --force-unsafe-io -i "$deb" >/dev/null 2>&1 && pass "second dpkg -i" || fail "second dpkg -i"
run status
expect_status "status of the installed, stopped relay" 1
printf '%s\n' "$out" | grep -qx "port2575: 1 queued in 1 batches.*" && pass "status sees the kept message" ||
  fail "status: $out"

# --- purge removes mllp/
dpkg --force-unsafe-io --purge "$pkg" >/dev/null 2>&1 && pass "dpkg --purge" || fail "dpkg --purge"
[ ! -e "$root/mllp" ] && pass "mllp/ purged" || fail "mllp/ left after purge"

if command -v lintian >/dev/null; then
  # Findings the README explains: the program lives in /opt, as the relay's files sit beside it.
  findings=$(lintian --suppress-tags dir-or-file-in-opt,no-manual-page "$deb" 2>&1)
  [ -z "$findings" ] && pass "lintian: nothing to report" || fail "lintian: $findings"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
