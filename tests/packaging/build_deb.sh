#!/usr/bin/env bash
# Builds the Debian package into a folder of its own, for the package tests
# (the fixture they share): OUT_DIR/*.deb, unpacked in OUT_DIR/root.
#
#   build_deb.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
if ! (cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1); then
  cat "$out/cpack.log"
  exit 1
fi
rm -rf "$out/_CPack_Packages"
debs=("$out"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then echo "FAIL: cpack made no single .deb: $(cd "$out" && ls)"; exit 1; fi
dpkg-deb -x "${debs[0]}" "$out/root"
echo "package: $(basename "${debs[0]}")"
