#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need, then the npm packages of package-lock.json
# (the status page's chart library, embedded by the build, and the browser driver of its test).
# Quiet and quick when all are present.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
native=(g++ cmake ninja-build googletest libgtest-dev libssl-dev python3 openssl ca-certificates
        libasio-dev rapidjson-dev libcurl4-openssl-dev python3-hl7 dpkg-dev strace
        clang-14 libclang-rt-14-dev
        chromium python3-prometheus-client curl)
windows=(g++-mingw-w64-x86-64-posix wine wine64 wixl)
want=("${native[@]}")
if [ "${1:-}" != "--native" ]; then
  want+=("${windows[@]}")
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm ci only when the lockfile changed since the last install; a failure leaves the page with its
# own simple chart and the browser test without its driver, which that test reports.
npm_packages() {
  local stamp="$repo/node_modules/.package-lock.json"
  if [ -f "$stamp" ] && [ "$stamp" -nt "$repo/package-lock.json" ]; then
    return 0
  fi
  # Debian's npm, unless a node.js with its own npm is already there.
  command -v npm >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm >/dev/null
  (cd "$repo" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) ||
    echo "setup: npm ci failed; the status page falls back to its own chart" >&2
}
if [ ${#missing[@]} -eq 0 ]; then
  npm_packages
  exit 0
fi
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
npm_packages
