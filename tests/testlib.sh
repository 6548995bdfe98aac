# Shared by the program's shell tests (sourced). The sourcing script sets `runner` (an array, empty
# natively), `exe` (the program) and `tmp` (its scratch directory), and ends with `exit $failures`.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# run <args...>: runs the program with no standard input; sets status, out and err (\r stripped,
# so a message from the system ending in CRLF compares like any other).
run() {
  "${runner[@]}" "$exe" "$@" </dev/null >"$tmp/out" 2>"$tmp/err"
  status=$?
  out=$(tr -d '\r' <"$tmp/out")
  err=$(tr -d '\r' <"$tmp/err")
}

expect_status() {  # <what> <want>
  if [ "$status" -eq "$2" ]; then pass "$1: exit status $2"; else fail "$1: exit status $status, want $2 (stderr: $err)"; fi
}

# A log line's time stamp.
date_re='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
