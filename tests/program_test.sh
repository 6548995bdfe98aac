#!/usr/bin/env bash
# The built program from the outside: command words, usage text, exit statuses, the fatal lines of
# the service commands, and `debug` run in the console and stopped by a console signal. Natively
# also the Linux service detection: the environment systemd gives the process it starts.
#   program_test.sh <program> [runner...]      (runner: the Wine wrapper for the Windows build)
# The program is copied to a directory of its own, because the relay keeps its files beside it.
set -uo pipefail
src=${1:?usage: program_test.sh <program> [runner...]}
shift
runner=("$@")
windows=0
case "$src" in *.exe) windows=1 ;; esac

tmp=$(mktemp -d)
mkdir -p "$tmp/bin"
exe="$tmp/bin/$(basename "$src")"
cp "$src" "$exe"
root="$tmp/bin/mllp"
pids=()
cleanup() {
  # Only what this script started, by its id.
  for p in "${pids[@]}"; do
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP  # so the cleanup runs on those too

. "$(dirname "$0")/testlib.sh"

# --- usage text and exit status 2
run
expect_status "no command" 2
# The program's first command-line element as the program sees it: natively the path given; under
# Wine the Windows form of it (Z:\...), which the usage text shows.
if [ $windows = 1 ]; then
  argv0=$(printf '%s\n' "$err" | sed -n 's/^usage: \(.*\) <command>$/\1/p')
  case "$argv0" in Z:\\*\\bin\\ks_hl7socket.exe) ;; *) fail "usage names the program as invoked: '$argv0'" ;; esac
else
  argv0=$exe
fi
usage_tail=$(printf '\n\nusage: %s <command>\n       where <command> is one of\n       install, remove, debug, start, stop, pause, continue, status [--json], check [--json],\n       find TEXT [--days N] [--json], hold PORT FILE [--json], release PORT FILE|--all [--json] or version.' "$argv0")
[ "$err" = "no command specified$usage_tail" ] && pass "usage text, no command" || fail "usage text: $err"
[ -z "$out" ] && pass "usage writes nothing to stdout" || fail "stdout: $out"

run Frobnicate install
expect_status "unknown command" 2
[ "$err" = "invalid command frobnicate$usage_tail" ] && pass "usage text, invalid command (lower-cased, later arguments ignored)" ||
  fail "usage text: $err"

# --- service commands that fail: one fatal line, exit status 1
expect_fatal() {  # <command word> <lower-cased word> <reason regex>
  run "$1" extra
  expect_status "$1" 1
  if printf '%s\n' "$err" | grep -Eqx "$date_re failed to $2 ks_hl7socket: $3" && [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ]; then
    pass "$1: fatal line"
  else
    fail "$1: fatal line: $err"
  fi
}
if [ $windows = 1 ]; then
  # Nothing here creates a service (that is winservice_test.sh's job, which also covers stop and
  # continue); the service is absent. Each Wine start costs time, so one word per operation.
  expect_fatal Remove remove "service ks_hl7socket is not installed"
  expect_fatal START start "could not access service: .+"
  expect_fatal Pause pause "could not access service: .+"
else
  reason="on this system the service is installed and controlled by the system's service manager: install packaging/ks_hl7socket.service as a systemd unit and use systemctl"
  for word in install INSTALL Remove start stop PAUSE continue; do
    lower=$(printf '%s' "$word" | tr 'A-Z' 'a-z')
    expect_fatal "$word" "$lower" "$reason"
  done
fi

# --- a console run of the relay, stopped by a signal
port_open() { (exec 3<>/dev/tcp/127.0.0.1/5932) 2>/dev/null; }

# start_relay <what> <command...>: starts the command in the background with no standard input;
# waits until port 5932 accepts a connection. Sets pid.
start_relay() {
  local what=$1
  shift
  if port_open; then
    fail "$what: port 5932 is already in use by another program; cannot test"
    return 1
  fi
  "$@" </dev/null >"$tmp/out" 2>"$tmp/err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 150); do
    if port_open; then
      pass "$what: port 5932 accepts a connection"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  fail "$what: port 5932 never opened; stdout: $(tr -d '\r' <"$tmp/out") stderr: $(tr -d '\r' <"$tmp/err")"
  return 1
}

# stop_relay <what> <signal>: sends the signal and waits (at most 20 s) for the exit status.
stop_relay() {
  kill "-$2" "$pid"
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$1: still running 20 s after SIG$2"
    return 1
  fi
  wait "$pid"
  status=$?
  out=$(tr -d '\r' <"$tmp/out")
  err=$(tr -d '\r' <"$tmp/err")
  expect_status "$1 stopped by SIG$2" 0
}

has_line() {  # <what> <text> <fixed string>
  if printf '%s\n' "$2" | grep -Fq -- "$3"; then pass "$1: '$3'"; else fail "$1: no '$3' in: $2"; fi
}

check_relay_files() {  # <what>
  [ -d "$root/port5932/files" ] && pass "$1: default port directory with its files directory" ||
    fail "$1: no $root/port5932/files"
  local logs
  logs=$(cat "$root"/logs/log_*_log.txt 2>/dev/null | tr -d '\r')
  has_line "$1: log file" "$logs" "uhfjuf Starting kestrane HL7 socket server"
  has_line "$1: log file" "$logs" "mfnkiu listening on port 5932"
}

if [ $windows = 1 ]; then
  # Wine turns SIGINT into the console's Ctrl-C event. The event log's text shows only as Wine's
  # debug output: +eventlog traces every ReportEventW on this process's standard error stream.
  if start_relay debug env WINEDEBUG=-all,+eventlog "${runner[@]}" "$exe" debug; then
    sleep 1
    if stop_relay debug INT; then
      has_line "debug: event log" "$err" 'starting ks_hl7socket service'
      has_line "debug: event log" "$err" 'ks_hl7socket service stopped'
      # Wine keeps no access list, so this is the call made and answered, not the list kept.
      has_line "debug: relay root made private" "$err" "rtprv2: the relay root and everything below it were made private"
      has_line "debug: console echo" "$out" "mfnkiu listening on port 5932"
      check_relay_files debug
    fi
  fi
else
  if start_relay debug "$exe" debug; then
    sleep 1
    if stop_relay debug INT; then
      has_line "debug: event log on stderr" "$err" "ks_hl7socket: starting ks_hl7socket service"
      has_line "debug: event log on stderr" "$err" "ks_hl7socket: ks_hl7socket service stopped"
      has_line "debug: console echo" "$out" "mfnkiu listening on port 5932"
      check_relay_files debug
    fi
  fi

  # A CI job in a runner's systemd unit inherits the unit's variables, but it is not the process
  # systemd started: the command line counts (and there is no standard input either).
  run_env() { env INVOCATION_ID=0123456789abcdef SYSTEMD_EXEC_PID=1 "$exe" "$@" </dev/null >"$tmp/out" 2>"$tmp/err"; status=$?; err=$(cat "$tmp/err"); }
  run_env
  expect_status "inside a unit, not started by it" 2
  [ "$err" = "no command specified$usage_tail" ] && pass "inside a unit: usage text" || fail "inside a unit: $err"
  # The same with a systemd too old to set SYSTEMD_EXEC_PID: the parent (this shell) is not systemd.
  env -u SYSTEMD_EXEC_PID INVOCATION_ID=0123456789abcdef "$exe" </dev/null >"$tmp/out" 2>"$tmp/err"
  status=$?
  err=$(cat "$tmp/err")
  expect_status "inside an older unit, not started by it" 2

  # The process systemd started (its pid is SYSTEMD_EXEC_PID): the service, whatever the command
  # line says; SIGTERM, systemd's stop, ends it with status 0.
  if start_relay "as a systemd service" env INVOCATION_ID=0123456789abcdef \
    bash -c 'export SYSTEMD_EXEC_PID=$$; exec "$0" install' "$exe"; then
    sleep 1
    if stop_relay "as a systemd service" TERM; then
      want=$(printf 'ks_hl7socket: starting ks_hl7socket service
ks_hl7socket: service state 2, accepted controls 0
ks_hl7socket: service state 4, accepted controls 5
ks_hl7socket: service state 3, accepted controls 0
ks_hl7socket: service state 1, accepted controls 0
ks_hl7socket: ks_hl7socket service stopped')
      got=$(printf '%s\n' "$err" | grep '^ks_hl7socket: ')
      [ "$got" = "$want" ] && pass "as a systemd service: states and events in order" ||
        fail "as a systemd service: stderr lines: $got"
      if printf '%s\n' "$err" | grep -q "failed to install"; then fail "as a systemd service: the command line was read"; fi
    fi
  fi

  # An older systemd: no SYSTEMD_EXEC_PID, and the parent is systemd (here a shell named so). The
  # shell waits for the program and passes its exit status on.
  cp "$(command -v bash)" "$tmp/systemd"
  if start_relay "as an older systemd's service" env -u SYSTEMD_EXEC_PID INVOCATION_ID=0123456789abcdef \
    "$tmp/systemd" -c '"$0" install; exit $?' "$exe"; then
    shell=$pid
    pid=$(cat "/proc/$shell/task/$shell/children" 2>/dev/null | awk '{print $1}')
    if [ -n "$pid" ]; then
      pids+=("$pid")
      kill -TERM "$pid"
      for _ in $(seq 1 100); do
        kill -0 "$shell" 2>/dev/null || break
        sleep 0.2
      done
      wait "$shell"
      status=$?
      err=$(cat "$tmp/err")
      expect_status "as an older systemd's service stopped by SIGTERM" 0
      has_line "as an older systemd's service" "$err" "ks_hl7socket: service state 4, accepted controls 5"
    else
      fail "as an older systemd's service: no child process"
    fi
  fi
fi

# --- commands run by an account that may not read the settings (as the package leaves them:
# conninfo.json readable by the relay's account only): each loads only what it needs.
if [ $windows = 0 ] && [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  chmod 0755 "$tmp" "$tmp/bin" "$exe"
  mkdir -p "$root"
  chmod 0755 "$root"
  printf '{"user": "relay"}' >"$root/conninfo.json"
  chmod 0600 "$root/conninfo.json"
  as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$exe" "$@" </dev/null >"$tmp/out" 2>"$tmp/err"; status=$?; out=$(cat "$tmp/out"); err=$(cat "$tmp/err"); }
  as_nobody version
  expect_status "version as another account" 0
  [ -n "$out" ] && [ -z "$err" ] && pass "version as another account: the number, nothing else" ||
    fail "version as another account: stdout '$out', stderr '$err'"
  as_nobody status
  expect_status "status as another account" 1
  has_line "status as another account" "$out" "problem: the settings cannot be read (open $root/conninfo.json: Permission denied): run status from an elevated prompt or as the relay's account"
  has_line "status as another account: the queue is still told" "$out" "port5932: 0 queued"
  [ -z "$err" ] && pass "status as another account: no fatal line" || fail "status as another account: stderr '$err'"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
