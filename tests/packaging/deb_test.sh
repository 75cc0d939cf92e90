#!/usr/bin/env bash
# Builds the Debian package into a folder of its own and checks it: its name,
# its files, its control fields (Depends names the package of every library
# the program links), the udev rule's lines (the README shows the same rule)
# and the desktop entry. Installing and running it on a fresh machine is
# scripts/test-package's part.
#
#   deb_test.sh BUILD_DIR SOURCE_DIR VERSION [ARCH]
#
# ARCH: the package's Debian architecture, when it is not this machine's (a
# cross build's).
set -euo pipefail
build=$1 source=$2 version=$3 arch=${4:-$(dpkg --print-architecture)}
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

if ! (cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1); then
  cat "$out/cpack.log"
  exit 1
fi
deb="$out/corvalis_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "FAIL: no $(basename "$deb"); cpack made: $(cd "$out" && ls -- *.deb 2>/dev/null)"; exit 1; }
dpkg-deb -x "$deb" "$out/root"

# The files, their owners and modes.
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $NF }' | sort -k3)"
expected="-rw-r--r-- root/root ./lib/udev/rules.d/60-corvalis-kinect.rules
-rwxr-xr-x root/root ./usr/bin/corvalis
-rw-r--r-- root/root ./usr/share/applications/corvalis.desktop"
[ "$files" = "$expected" ] || fail "the package's files are
$files
expected
$expected"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = corvalis ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), expected $arch"
depends=",$(field Depends | tr -d ' '),"
# The package of each library the program links (readelf: its own NEEDED
# entries; ldd: where each is found, or for another architecture's program,
# which ldd cannot run, that architecture's multiarch folders), by name in
# Depends.
program="$out/root/usr/bin/corvalis"
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  ldd_out="$(ldd "$program")"
else
  multiarch="$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null)"
fi
needed="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
[ -n "$needed" ] || fail "readelf found no libraries the program links"
for soname in $needed; do
  if [ -n "${ldd_out:-}" ]; then
    path="$(awk -v n="$soname" '$1 == n && $2 == "=>" { print $3 } $1 ~ "/" n "$" { print $1 }' <<<"$ldd_out" | head -n1)"
    [ -n "$path" ] || { fail "ldd does not find $soname"; continue; }
  else
    path="$(ls -d "/lib/$multiarch/$soname" "/usr/lib/$multiarch/$soname" 2>/dev/null | head -n1 || true)"
    [ -n "$path" ] || { fail "$soname is in no $multiarch folder"; continue; }
  fi
  owner="$(dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null || true)"
  pkg="$(head -n1 <<<"$owner" | cut -d: -f1)"
  [ -n "$pkg" ] || { fail "$path ($soname) belongs to no package"; continue; }
  case "$depends" in *",$pkg,"* | *",$pkg("*) ;; *) fail "Depends lacks $pkg (for $soname): $(field Depends)" ;; esac
done
for pkg in libfreenect0.5 libglfw3; do
  case "$depends" in *",$pkg("* | *",$pkg,"*) ;; *) fail "Depends lacks $pkg: $(field Depends)" ;; esac
done

# The udev rule: every line a comment or a list of KEY[{attr}]OP"value"
# pairs; udev ignores a whole line with anything else on it, a trailing
# comment included. One line per Kinect v1 device, each giving group plugdev
# and the logged-in user access.
rules="$out/root/lib/udev/rules.d/60-corvalis-kinect.rules"
pair='[A-Z_]+(\{[A-Za-z0-9_]+\})?(==|!=|\+=|-=|:=|=)"[^"]*"'
bad="$(grep -vE '^[[:space:]]*(#|$)' "$rules" | grep -vxE "$pair(, $pair)*" || true)"
[ -z "$bad" ] || fail "udev rule lines that do not parse:
$bad"
while IFS= read -r line; do
  for want in 'SUBSYSTEM=="usb"' 'ATTRS{idVendor}=="045e"' 'MODE="0660"' 'GROUP="plugdev"' 'TAG+="uaccess"'; do
    case "$line" in *"$want"*) ;; *) fail "udev rule without $want: $line" ;; esac
  done
done < <(grep -vE '^[[:space:]]*(#|$)' "$rules")
products="$(sed -n 's/.*ATTRS{idProduct}=="\([0-9a-f]*\)".*/\1/p' "$rules" | sort | tr '\n' ' ')"
[ "$products" = "02ad 02ae 02b0 02bb 02be 02bf 02c2 02c3 " ] ||
  fail "udev rule covers products $products, expected the Kinect v1's 02ad 02ae 02b0 02bb 02be 02bf 02c2 02c3"
readme_rule="$(awk '/^```/ { if (block ~ /idVendor/) { printf "%s", block; exit } block = ""; inside = !inside; next }
                    inside { block = block $0 "\n" }' "$source/README.md")"
[ "$readme_rule" = "$(cat "$rules")" ] || fail "the README's udev rule differs from packaging/60-corvalis-kinect.rules"

# The desktop entry.
desktop="$out/root/usr/share/applications/corvalis.desktop"
report="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"
grep -qx 'Exec=corvalis' "$desktop" || fail "the desktop entry does not start /usr/bin/corvalis"

[ "$status" -eq 0 ] && echo "package: $(basename "$deb"), Depends: $(field Depends)"
exit "$status"
