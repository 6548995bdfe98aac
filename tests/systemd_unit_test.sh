#!/usr/bin/env bash
# The systemd unit: `systemd-analyze verify` finds nothing (ExecStart pointed at the built
# program, which verify requires to exist), and the settings operators rely on are there.
#   systemd_unit_test.sh <program> <unit>
set -uo pipefail
program=${1:?usage: systemd_unit_test.sh <program> <unit>}
unit=${2:?unit}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
sed "s|^ExecStart=.*|ExecStart=$program|" "$unit" >"$tmp/ks_hl7socket.service"
if out=$(systemd-analyze verify "$tmp/ks_hl7socket.service" 2>&1) && [ -z "$out" ]; then
  echo "ok: systemd-analyze verify"
else
  echo "FAIL: systemd-analyze verify: $out"
  failures=$((failures + 1))
fi
for line in Restart=on-failure RestartSec=5 LimitNOFILE=65536 User=ks_hl7socket NoNewPrivileges=yes \
  ProtectSystem=strict ReadWritePaths=/opt/ks_hl7socket/mllp ProtectHome=yes PrivateTmp=yes; do
  if grep -qx "$line" "$unit"; then echo "ok: $line"; else echo "FAIL: no $line"; failures=$((failures + 1)); fi
done
exit $((failures != 0))
