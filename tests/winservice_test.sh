#!/usr/bin/env bash
# The program as a real Windows service in the test run's Wine prefix: install, a second install,
# start while another socket holds port 5932 (start pending until it is free, then the relay serves
# it), pause and continue refused, stop (the relay's connections closed first), remove.
#   winservice_test.sh <program.exe> <runner...>     (runner: the Wine wrapper)
# Every service this script creates is deleted again on every way out: an automatic-start service
# left in the prefix would start with every later Wine process. Run it under scripts/wine-ctest.sh,
# whose persistent wineserver keeps services.exe (and so the service) alive between commands.
# Each Wine start costs from a tenth of a second to seconds, so queries are few and grouped.
set -uo pipefail
src=${1:?usage: winservice_test.sh <program.exe> <runner...>}
shift
runner=("$@")
[ ${#runner[@]} -gt 0 ] || runner=(wine)

name=ks_hl7socket
svc_key="HKLM\\SYSTEM\\CurrentControlSet\\Services\\$name"
event_key="HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\$name"

# w <command...>: a Windows command in the prefix; its output without \r.
w() { "${runner[@]}" "$@" </dev/null 2>/dev/null | tr -d '\r'; }

# Wine's own services start with the first command of a prefix and keep that command's output
# streams: let a throwaway command start them, so no capture below waits on them.
"${runner[@]}" cmd /c exit </dev/null >/dev/null 2>&1

tmp=$(mktemp -d)
# A blank in the directory: the service's command line must quote the program's path.
dir="$tmp/svc dir"
mkdir -p "$dir"
exe="$dir/$name.exe"
cp "$src" "$exe"
winexe="Z:${exe//\//\\}"  # Wine's drive Z: is the Unix root

# The state number from `sc query` output; empty when there is no such service.
state_of() { sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p'; }
state() { w sc query "$name" | state_of; }

# Stops and deletes the service and its event-log key if they are there.
remove_leftovers() {
  local s
  s=$(w cmd /c "reg delete $event_key /f >nul 2>&1 & sc query $name" | state_of)
  [ -n "$s" ] || return 0
  if [ "$s" != 1 ]; then
    w sc stop "$name" >/dev/null
    for _ in $(seq 1 50); do
      s=$(state)
      [ -z "$s" ] || [ "$s" = 1 ] && break
      sleep 0.2
    done
  fi
  w sc delete "$name" >/dev/null
}
# Set from just before the install until the removal has been seen.
maybe_installed=0
holder=
cleanup() {
  if [ -n "$holder" ]; then
    kill "$holder" 2>/dev/null
  fi
  if [ $maybe_installed = 1 ]; then
    remove_leftovers
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP  # so the cleanup runs on those too

. "$(dirname "$0")/testlib.sh"
expect_fatal() {  # <what> <line regex after the time stamp>
  if printf '%s\n' "$err" | grep -Eqx "$date_re $2" && [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ]; then
    pass "$1: fatal line"
  else
    fail "$1: fatal line: $err"
  fi
}
# value <reg query output> <value name>: "TYPE DATA"
value() { printf '%s\n' "$1" | sed -n "s/^ *$2 *\\(REG_[A-Z_]*\\) *\\(.*\\)\$/\\1 \\2/p"; }
expect_eq() {  # <what> <got> <want>
  if [ "$2" = "$3" ]; then pass "$1: $3"; else fail "$1: got '$2', want '$3'"; fi
}
port_open() { (exec 3<>/dev/tcp/127.0.0.1/5932) 2>/dev/null; }

maybe_installed=1
# A service left by an earlier run that was killed would make the install fail.
remove_leftovers
if port_open; then
  fail "port 5932 is in use before the test; cannot test"
  exit 1
fi

# --- install: the service's configuration and the event-log source
run install
expect_status install 0
config=$(w reg query "$svc_key")
expect_eq "service type (own process)" "$(value "$config" Type)" "REG_DWORD 0x10"
expect_eq "start type (automatic)" "$(value "$config" Start)" "REG_DWORD 0x2"
expect_eq "error control (ignore)" "$(value "$config" ErrorControl)" "REG_DWORD 0x0"
# Wine stores the path as REG_SZ where Windows uses REG_EXPAND_SZ: only the text counts.
image=$(value "$config" ImagePath)
expect_eq "binary path (quoted: it holds a blank)" "${image#* }" "\"$winexe\""
expect_eq "display name" "$(value "$config" DisplayName)" "REG_SZ Kestrane HL7 Socket Service"
expect_eq "account (the default, LocalSystem)" "$(value "$config" ObjectName)" "REG_SZ LocalSystem"
source=$(w reg query "$event_key")
expect_eq "event source message file" "$(value "$source" EventMessageFile)" \
  'REG_EXPAND_SZ %SystemRoot%\System32\EventCreate.exe'
expect_eq "event source types" "$(value "$source" TypesSupported)" "REG_DWORD 0x7"

# Wine's service manager applies the recovery actions to a clean stop as well (Windows only to a
# process that ends without reporting "stopped"), which would restart the relay under the stop
# checks below: they run with "take no action", an administrator's choice that the service keeps
# at its start (it gives itself restarts only when it has no actions at all).
w sc failure ks_hl7socket reset= 0 actions= none/0 >/dev/null 2>&1

# --- a second install changes nothing
run INSTALL
expect_status "second install" 1
expect_fatal "second install" "failed to install ks_hl7socket: service ks_hl7socket already exists"

# --- start while another socket holds the port, as the connections of a relay stopped a moment
# ago may: the service stays start-pending while it tries the port again, and runs once it is free.
# The holder lets go when its flag file goes (or after 30 s, so nothing here can wait for ever).
held="$tmp/held"
python3 -c '
import os, socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 5932))
s.listen()
open(sys.argv[1], "w").close()
end = time.monotonic() + 30
while os.path.exists(sys.argv[1]) and time.monotonic() < end:
    time.sleep(0.05)
' "$held" &
holder=$!
for _ in $(seq 1 100); do
  [ -e "$held" ] && break
  sleep 0.1
done
run start
expect_status start 0
for _ in $(seq 1 50); do
  [ "$(state)" = 2 ] && break
  sleep 0.2
done
expect_eq "state while the port is held (start pending)" "$(state)" 2
sleep 3  # a few seconds of retries
expect_eq "state after three seconds with the port held (still start pending, not ended)" "$(state)" 2
rm -f "$held"
wait "$holder"
holder=

# --- the relay runs as the service, beside the program file
for _ in $(seq 1 100); do
  port_open && break
  sleep 0.2
done
if port_open; then pass "the service's relay accepts a connection on port 5932"; else fail "port 5932 never opened"; fi
expect_eq "state after start (running)" "$(state)" 4
[ -d "$dir/mllp/port5932/files" ] && pass "default port directory beside the service's program" ||
  fail "no $dir/mllp/port5932/files"

# --- pause and continue are not accepted; the service goes on
run pause
expect_status pause 1
expect_fatal pause "failed to pause ks_hl7socket: could not send control=2: .+"
run Continue
expect_status continue 1
expect_fatal continue "failed to continue ks_hl7socket: could not send control=3: .+"
port_open && pass "still serving after pause and continue" || fail "port 5932 closed after pause and continue"

# --- stop returns once the service has stopped; the relay has closed its connections before
exec 4<>/dev/tcp/127.0.0.1/5932
run stop
expect_status stop 0
expect_eq "state right after stop returned (stopped)" "$(state)" 1
if [ -z "$(timeout 10 cat <&4)" ]; then pass "a connected sender sees the connection closed"; else fail "bytes after stop"; fi
exec 4<&-
for _ in $(seq 1 25); do
  port_open || break
  sleep 0.2
done
if port_open; then fail "port 5932 still open after stop: the process did not end"; else pass "the service's process ended"; fi
# The log writer flushes every ten seconds and at the process's end.
logs=$(cat "$dir"/mllp/logs/log_*_log.txt 2>/dev/null | tr -d '\r')
printf '%s\n' "$logs" | grep -q "uhfjuf Starting kestrane HL7 socket server" &&
  pass "the relay's log file is beside the service's program" || fail "no relay log in $dir/mllp/logs: $logs"
[ "$(printf '%s\n' "$logs" | grep -c " bndwai port 5932 is in use")" = 1 ] &&
  pass "the held port was logged once" || fail "no single bndwai line: $logs"
printf '%s\n' "$logs" | grep -q " bndfre port 5932 is free again: listening" &&
  pass "the port was served once free" || fail "no bndfre line: $logs"
# The relay itself closed the sender's connection after it began to stop, before it ended.
printf '%s\n' "$logs" | sed -n '/ stpcls Stopping: closing the ports/,$p' | grep -q " iresof Closing socket " &&
  pass "the relay closed the connection while stopping" || fail "no connection closed after stpcls: $logs"

# --- remove of the stopped service takes the service and its event source away
run remove
expect_status remove 0
# (Wine's cmd runs the right side of && whatever the left side's status: errorlevel it is.)
left=$(w cmd /c "reg query $svc_key >nul 2>&1 & if not errorlevel 1 echo service-key" \
  "& reg query $event_key >nul 2>&1 & if not errorlevel 1 echo event-key & sc query $name")
if [ -z "$left" ]; then
  pass "service and event-log key deleted"
  maybe_installed=0
else
  fail "left after remove: $left"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
