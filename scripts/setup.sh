#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need. Quiet and quick when all are present.
set -euo pipefail
native=(g++ cmake ninja-build googletest libgtest-dev libssl-dev python3 openssl ca-certificates
        libasio-dev rapidjson-dev libcurl4-openssl-dev python3-hl7 dpkg-dev strace
        clang-14 libclang-rt-14-dev)
windows=(g++-mingw-w64-x86-64-posix wine wine64 wixl)
want=("${native[@]}")
if [ "${1:-}" != "--native" ]; then
  want+=("${windows[@]}")
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# libasio-dev's recommends would pull in boost; Wine keeps its recommends (it needs gnutls for TLS).
natives=() ; wines=()
for p in "${missing[@]}"; do
  case " ${windows[*]} " in *" $p "*) wines+=("$p") ;; *) natives+=("$p") ;; esac
done
[ ${#natives[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${natives[@]}" >/dev/null
[ ${#wines[@]} -eq 0 ] || apt-get install -y -qq "${wines[@]}" >/dev/null
