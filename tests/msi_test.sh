#!/usr/bin/env bash
# The Windows installer in the test run's Wine prefix: a quiet install starts the service and its
# port answers; with a message queued and settings written, a quiet upgrade to a second package
# (another version) keeps both and restarts the service; a quiet uninstall removes service,
# program and event source and leaves mllp\ for the administrator.
#   msi_test.sh <ks_hl7socket.exe> <version> <runner...>     (runner: the Wine wrapper)
# Run it under scripts/wine-ctest.sh, whose persistent wineserver keeps the service alive.
set -uo pipefail
program=${1:?usage: msi_test.sh <ks_hl7socket.exe> <version> <runner...>}
version=${2:?version}
shift 2
runner=("$@")
[ ${#runner[@]} -gt 0 ] || runner=(wine)
here=$(cd "$(dirname "$0")" && pwd)
name=ks_hl7socket
event_key="HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\$name"

w() { "${runner[@]}" "$@" </dev/null 2>/dev/null | tr -d '\r'; }
"${runner[@]}" cmd /c exit </dev/null >/dev/null 2>&1

tmp=$(mktemp -d)
. "$here/testlib.sh"
expect_eq() {  # <what> <got> <want>
  if [ "$2" = "$3" ]; then pass "$1: $3"; else fail "$1: got '$2', want '$3'"; fi
}
state() { w sc query "$name" | sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p'; }
port_open() { (exec 3<>/dev/tcp/127.0.0.1/5932) 2>/dev/null; }
wait_port() {  # <want: open|closed>
  for _ in $(seq 1 300); do
    if port_open; then [ "$1" = open ] && return 0; else [ "$1" = closed ] && return 0; fi
    sleep 0.2
  done
  return 1
}

# Program Files of the prefix, as a Unix path.
install_dir=$(w winepath -u 'C:\Program Files\ks_hl7socket')
install_dir=${install_dir%/}
[ -n "$install_dir" ] || { echo "FAIL: no Program Files in the prefix"; exit 1; }

installed=0
cleanup() {
  if [ $installed = 1 ]; then
    w msiexec /x "$(w winepath -w "$tmp/v2.msi")" /qn >/dev/null
    w msiexec /x "$(w winepath -w "$tmp/v1.msi")" /qn >/dev/null
  fi
  rm -rf "$tmp" "$install_dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

if [ -n "$(state)" ] || port_open; then
  echo "FAIL: a $name service or port 5932 is there before the test; cannot test"
  exit 1
fi

# A second package of the next patch version.
IFS=. read -r major minor patch <<<"$version"
next="$major.$minor.$((patch + 1))"
bash "$here/../packaging/msi/build-msi.sh" "$program" "$version" "$tmp/v1.msi" 2>/dev/null &&
  bash "$here/../packaging/msi/build-msi.sh" "$program" "$next" "$tmp/v2.msi" 2>/dev/null &&
  pass "packages $version and $next built" || { fail "packages not built"; exit 1; }
msi() {  # </i or /x> <package>: sets status like run
  "${runner[@]}" msiexec "$1" "$(w winepath -w "$2")" /qn </dev/null >/dev/null 2>&1
  status=$?
}
versions() {
  w reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
    sed -n 's/^ *DisplayVersion *REG_SZ *\(.*\)$/\1/p' | sort | tr '\n' ' '
}

# --- quiet install
installed=1
msi /i "$tmp/v1.msi"
expect_status "quiet install" 0
[ -f "$install_dir/$name.exe" ] && pass "program under Program Files" || fail "no $install_dir/$name.exe"
expect_eq "service running after install" "$(state)" 4
wait_port open && pass "the installed service answers on port 5932" || fail "port 5932 never opened"
source=$(w reg query "$event_key")
printf '%s\n' "$source" | grep -q 'TypesSupported.*0x7' && pass "event-log source registered" ||
  fail "no event source: $source"
# The started service gave itself the restart actions of `install`, which the package cannot set.
# Wine's service manager also restarts a service that stopped cleanly (Windows does not):
# "take no action" keeps the upgrade and uninstall below as they are on Windows.
no_recovery() { w sc failure "$name" reset= 0 actions= none/0 >/dev/null; }
no_recovery

# --- a queued message and settings written by the administrator
mllp="$install_dir/mllp"
# Port 9 on loopback refuses: every upload check fails and the message stays queued.
printf '{"user":"u","pwd":"p","domain":"d","host":"127.0.0.1","port":"9","useTls":false}' >"$mllp/conninfo.json"
python3 - <<'PY'
import socket
s = socket.create_connection(("127.0.0.1", 5932), timeout=30)
s.sendall(b"\x0bMSH|^~\\&|LAB|A|KS|B|20240101120000||ORU^R01|MSG1|P|2.5\r\x1c\r")
reply = b""
while b"\x1c" not in reply:
    chunk = s.recv(4096)
    if not chunk:
        break
    reply += chunk
s.close()
assert b"MSA|AA|MSG1" in reply, reply
PY
expect_status "message acknowledged" 0
queued=$(find "$mllp" -path '*/files/batch*/msg*' -type f | sort)
[ -n "$queued" ] && pass "message queued" || fail "no queued message under $mllp"
exe="$install_dir/$name.exe"
run status
expect_status "status of the running service" 0
printf '%s\n' "$out" | grep -qx "relay: running (service running)" && pass "status sees the service" ||
  fail "status: $out"

# --- quiet upgrade in place
msi /i "$tmp/v2.msi"
expect_status "quiet upgrade" 0
expect_eq "installed versions after the upgrade" "$(versions)" "$next "
expect_eq "service running after the upgrade" "$(state)" 4
wait_port open && pass "port answers after the upgrade" || fail "port closed after the upgrade"
expect_eq "queued message kept" "$(find "$mllp" -path '*/files/batch*/msg*' -type f | sort)" "$queued"
grep -Eq '"host": *"127.0.0.1"' "$mllp/conninfo.json" 2>/dev/null && pass "settings kept" ||
  fail "settings lost: $(cat "$mllp/conninfo.json" 2>&1)"

# --- quiet uninstall
no_recovery
msi /x "$tmp/v2.msi"
expect_status "quiet uninstall" 0
expect_eq "no service after uninstall" "$(state)" ""
wait_port closed && pass "port closed after uninstall" ||
  fail "port 5932 still open after uninstall: $(ps -eo pid,args | grep -i "[k]s_hl7socket")"
[ ! -e "$install_dir/$name.exe" ] && pass "program removed" || fail "program left after uninstall"
left=$(w cmd /c "reg query $event_key >nul 2>&1 & if not errorlevel 1 echo event-key")
expect_eq "event source removed" "$left" ""
[ -f "$mllp/conninfo.json" ] && [ -n "$(find "$mllp" -path '*/files/batch*/msg*' -type f)" ] &&
  pass "mllp\\ with settings and queue left for the administrator" || fail "mllp\\ not left intact"
expect_eq "nothing installed" "$(versions)" ""
installed=0

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
