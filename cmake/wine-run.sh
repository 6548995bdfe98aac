#!/bin/sh
# Runs a Windows test program under Wine with the build tree's private prefix.
: "${WINEPREFIX:=$(cd "$(dirname "$0")/.." && pwd)/build/win/wineprefix}"
: "${WINEDEBUG:=-all}"
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
exec wine "$@"
