#!/usr/bin/env bash
# Builds the Windows installer from a built program with wixl (Debian package wixl):
#   build-msi.sh <ks_hl7socket.exe> <version x.y.z> <output.msi>
set -euo pipefail
exe=${1:?usage: build-msi.sh <ks_hl7socket.exe> <version> <output.msi>}
version=${2:?version}
out=$(realpath -m "${3:?output}")
here=$(cd "$(dirname "$0")" && pwd)
# wixl takes file sources relative to the directory it runs in.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/ks_hl7socket.exe"
(cd "$stage" && wixl --arch x64 -D Version="$version" -o "$out" "$here/ks_hl7socket.wxs")
