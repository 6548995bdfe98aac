#!/usr/bin/env bash
# Builds the Debian package from a built program:
#   build-deb.sh <program> <version> <output.deb>
# The package's dependencies are those dpkg-shlibdeps finds for the program (a sanitizer build
# depends on the sanitizer runtimes).
# The program goes to /opt/ks_hl7socket, the unit to /lib/systemd/system; mllp/ is made by the
# postinst, not shipped, so removing the package never takes the queue with it.
set -euo pipefail
exe=${1:?usage: build-deb.sh <program> <version> <output.deb>}
version=${2:?version}
out=${3:?output}
here=$(cd "$(dirname "$0")" && pwd)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg=$stage/pkg
install -d -m 0755 "$pkg/DEBIAN" "$pkg/opt/ks_hl7socket" "$pkg/lib/systemd/system" \
  "$pkg/usr/share/doc/ks-hl7socket"
# Shipped without debugging symbols, as Debian packages are.
install -m 0755 -s --strip-program=strip "$exe" "$pkg/opt/ks_hl7socket/ks_hl7socket"
install -m 0644 "$here/../ks_hl7socket.service" "$pkg/lib/systemd/system/ks_hl7socket.service"
install -m 0644 "$here/copyright" "$pkg/usr/share/doc/ks-hl7socket/copyright"
printf 'ks-hl7socket (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- Kestrane <support@kestrane.example.com>  %s\n' \
  "$version" "$version" "$(date -R -d @"${SOURCE_DATE_EPOCH:-$(date +%s)}")" |
  gzip -9n >"$pkg/usr/share/doc/ks-hl7socket/changelog.gz"
for script in postinst prerm postrm; do
  install -m 0755 "$here/$script" "$pkg/DEBIAN/$script"
done

# The shared libraries the program needs, as dpkg-shlibdeps finds them (it wants a debian/control).
mkdir -p "$stage/debian"
printf 'Source: ks-hl7socket\n\nPackage: ks-hl7socket\nArchitecture: any\n' >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O "pkg/opt/ks_hl7socket/ks_hl7socket" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
size=$(du -k -s "$pkg" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$(dpkg --print-architecture)/" -e "s/@DEPENDS@/$depends/" \
  -e "s/@SIZE@/$size/" "$here/control.in" >"$pkg/DEBIAN/control"
# KS_DEB_COMPRESSION (dpkg-deb's -Z and -z options) lets a test trade size for time.
read -r -a compression <<<"${KS_DEB_COMPRESSION:--Zxz}"
dpkg-deb --root-owner-group "${compression[@]}" --build "$pkg" "$out" >/dev/null
