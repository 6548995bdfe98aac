#!/bin/sh
# Fails when a Windows executable imports a mingw runtime DLL (it must be linked statically).
exe=${1:?usage: check-static.sh <exe>}
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p')
echo "$imports"
if echo "$imports" | grep -qiE '^lib|mingw'; then
  echo "mingw runtime DLL imported by $exe" >&2
  exit 1
fi
