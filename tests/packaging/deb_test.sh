#!/usr/bin/env bash
# Checks the Debian package build_deb.sh made: its name, its files, its
# control fields (Depends names the package of every library the program
# links), the program's hardening, the udev rule's name and lines
# (docs/device-access.md shows the same rule), the desktop entry and its icon,
# the AppStream metadata, the manual page, the changelog and the copyright
# file. lintian and appstreamcli have tests of their own; installing and
# running the package on a fresh machine is scripts/test-package's part.
#
#   deb_test.sh OUT_DIR SOURCE_DIR VERSION UDEV_DIR [ARCH]
#
# ARCH: the package's Debian architecture, when it is not this machine's (a
# cross build's).
set -euo pipefail
export LC_ALL=C  # names sort as udev sorts them, byte by byte
out=$1 source=$2 version=$3 udevdir=$4 arch=${5:-$(dpkg --print-architecture)}
status=0
fail() { echo "FAIL: $*"; status=1; }

deb="$out/corvalis_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "FAIL: no $(basename "$deb"); there is: $(cd "$out" && ls -- *.deb 2>/dev/null)"; exit 1; }
root="$out/root"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The files, their owners and modes.
rule_name=61-corvalis-kinect.rules
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $NF }' | sort -k3)"
metainfo_files=("$root"/usr/share/metainfo/*.metainfo.xml)
if [ ${#metainfo_files[@]} -ne 1 ] || [ ! -f "${metainfo_files[0]}" ]; then fail "not one AppStream file in /usr/share/metainfo"; fi
metainfo="${metainfo_files[0]}"
multiarch="$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null)"
expected="$(sort -k3 <<EOF
-rw-r--r-- root/root .$udevdir/rules.d/$rule_name
-rwxr-xr-x root/root ./usr/bin/corvalis
-rwxr-xr-x root/root ./usr/bin/corvalis-record
-rw-r--r-- root/root ./usr/lib/$multiarch/corvalis/libcorvalis-record-usb.so
-rw-r--r-- root/root ./usr/share/applications/corvalis.desktop
-rw-r--r-- root/root ./usr/share/doc/corvalis/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/corvalis/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/corvalis.svg
-rw-r--r-- root/root ./usr/share/man/man1/corvalis-record.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/corvalis.1.gz
-rw-r--r-- root/root ./usr/share/metainfo/$(basename "$metainfo")
EOF
)"
[ "$files" = "$expected" ] || fail "the package's files are
$files
expected
$expected"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = corvalis ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), expected $arch"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "Maintainer is no 'Name <address>': $(field Maintainer)"
[[ "$(field Homepage)" =~ ^https:// ]] || fail "Homepage: '$(field Homepage)'"
depends=",$(field Depends | tr -d ' '),"
# The package of each library the program links (readelf: its own NEEDED
# entries; ldd: where each is found, or for another architecture's program,
# which ldd cannot run, that architecture's multiarch folders), by name in
# Depends.
# owner PATH: the package that has PATH as written, under /usr (merged /usr)
# or with its links resolved. dpkg -S names diversions too (Debian 13:
# "diversion by libc6 from: /lib64/ld-linux-x86-64.so.2"), which own nothing.
owner() {
  local p
  for p in "$1" "/usr$1" "$(realpath "$1")"; do
    dpkg -S "$p" 2>/dev/null | grep -v '^diversion by ' | head -n1 | cut -d: -f1 | grep . && return 0
  done
  return 1
}
# The program, corvalis-record and the library it preloads into the program.
for program in "$root/usr/bin/corvalis" "$root/usr/bin/corvalis-record" \
  "$root/usr/lib/$multiarch/corvalis/libcorvalis-record-usb.so"; do
  name="$(basename "$program")"
  [ -f "$program" ] || continue  # the file list above has failed already
  ldd_out=""
  if [ "$arch" = "$(dpkg --print-architecture)" ]; then ldd_out="$(ldd "$program")"; fi
  needed="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
  [ -n "$needed" ] || fail "readelf found no libraries $name links"
  for soname in $needed; do
    if [ -n "$ldd_out" ]; then
      path="$(awk -v n="$soname" '$1 == n && $2 == "=>" { print $3 } $1 ~ "/" n "$" { print $1 }' <<<"$ldd_out" | head -n1)"
      [ -n "$path" ] || { fail "ldd does not find $soname ($name)"; continue; }
    else
      path=""
      for candidate in "/lib/$multiarch/$soname" "/usr/lib/$multiarch/$soname"; do
        if [ -e "$candidate" ] || [ -L "$candidate" ]; then path=$candidate; break; fi
      done
      [ -n "$path" ] || { fail "$soname ($name) is in no $multiarch folder"; continue; }
    fi
    pkg="$(owner "$path" || true)"
    [ -n "$pkg" ] || { fail "$path ($soname) belongs to no package"; continue; }
    case "$depends" in *",$pkg,"* | *",$pkg("*) ;; *) fail "Depends lacks $pkg (for $soname, $name): $(field Depends)" ;; esac
  done

  # Built as Debian builds its own: full RELRO with immediate binding,
  # fortified C library calls, a stack protector, no compiler comments left.
  dynamic="$(readelf -d "$program")" headers="$(readelf -lW "$program")" sections="$(readelf -SW "$program")"
  symbols="$(readelf --dyn-syms -W "$program")"
  grep -q 'GNU_RELRO' <<<"$headers" || fail "$name has no RELRO segment"
  grep -Eq 'BIND_NOW|\(FLAGS_1\).*Flags:.*\bNOW\b' <<<"$dynamic" || fail "$name is not bound at load (-z now)"
  # (The library is built so too, but has no call a checked variant covers:
  # its copies go to shared memory of a size the compiler cannot know.)
  case "$name" in *.so) ;; *) grep -q '__[a-z]*_chk@' <<<"$symbols" || fail "$name calls no fortified functions (_FORTIFY_SOURCE)" ;; esac
  grep -q '__stack_chk_fail@' <<<"$symbols" || fail "$name has no stack protector"
  if grep -Eq '\] \.(comment|note) ' <<<"$sections"; then fail "$name keeps its .comment or .note section"; fi
  if grep -q '\.symtab' <<<"$sections"; then fail "$name is not stripped"; fi
done
# Debian 13 names libfreenect's library package libfreenect0.5t64 (64-bit time_t).
for pkg in libfreenect0.5 libglfw3; do
  case "$depends" in *",$pkg("* | *",$pkg,"* | *",${pkg}t64("* | *",${pkg}t64,"*) ;;
    *) fail "Depends lacks $pkg: $(field Depends)" ;;
  esac
done

# The udev rule. Its name sorts after Debian's own rule for libfreenect
# (whose MODE="0666" would otherwise be the last word for three of the ids)
# and before 73-seat-late.rules (which acts on the uaccess tag).
rules="$root$udevdir/rules.d/$rule_name"
libfreenect_rules="$(dpkg -L "libfreenect0.5:$arch" "libfreenect0.5t64:$arch" 2>/dev/null | grep '/rules\.d/.*\.rules$' | xargs -r -n1 basename || true)"
[ -n "$libfreenect_rules" ] || fail "the installed libfreenect has no udev rule to sort after"
for before in 60-libfreenect0.5.rules 60-libfreenect0.5t64.rules $libfreenect_rules; do
  [[ "$before" < "$rule_name" ]] || fail "$rule_name sorts before $before"
done
[[ "$rule_name" < 73-seat-late.rules ]] || fail "$rule_name sorts after 73-seat-late.rules"
# Every line a comment or a list of KEY[{attr}]OP"value" pairs; udev ignores
# a whole line with anything else on it, a trailing comment included. One
# line per Kinect v1 device, each giving group plugdev and the logged-in user
# access.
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
                    inside { block = block $0 "\n" }' "$source/docs/device-access.md")"
[ "$readme_rule" = "$(cat "$rules")" ] || fail "docs/device-access.md's udev rule differs from packaging/$rule_name"
grep -qF "/etc/udev/rules.d/$rule_name" "$source/docs/device-access.md" ||
  fail "docs/device-access.md does not save its rule as /etc/udev/rules.d/$rule_name"

# The desktop entry: valid, named for the window's class, with the icon.
desktop="$root/usr/share/applications/corvalis.desktop"
report="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"
grep -qx 'Exec=corvalis' "$desktop" || fail "the desktop entry does not start /usr/bin/corvalis"
grep -qx 'StartupWMClass=corvalis' "$desktop" || fail "the desktop entry's StartupWMClass is not its name, corvalis"
grep -qx 'Icon=corvalis' "$desktop" || fail "the desktop entry's Icon is not corvalis"
icon="$root/usr/share/icons/hicolor/scalable/apps/corvalis.svg"
grep -q '<svg ' "$icon" || fail "the icon is no SVG"
cmp -s "$icon" "$source/packaging/corvalis.svg" || fail "the icon differs from packaging/corvalis.svg"

# AppStream: a modalias for every device of the udev rule, the desktop entry
# as what it launches, this version as its release.
want_aliases="$(sed -n 's/.*ATTRS{idProduct}=="\([0-9a-f]*\)".*/\1/p' "$rules" | tr a-f A-F | sed 's/.*/usb:v045Ep&d*/' | sort)"
aliases="$(sed -n 's:.*<modalias>\(.*\)</modalias>.*:\1:p' "$metainfo" | sort)"
[ "$aliases" = "$want_aliases" ] || fail "AppStream modaliases
$aliases
expected
$want_aliases"
grep -q '<launchable type="desktop-id">corvalis.desktop</launchable>' "$metainfo" || fail "AppStream does not launch corvalis.desktop"
release_date="$(sed -n "s:.*<release version=\"$version\" date=\"\([0-9-]*\)\".*:\1:p" "$metainfo")"
[ -n "$release_date" ] || fail "AppStream has no release $version"

# The changelog: Debian's format, compressed as Debian compresses it, this
# version on top, signed by the Maintainer, dated as AppStream's release.
gzip -t "$root/usr/share/doc/corvalis/changelog.gz" || fail "changelog.gz is no gzip file"
gzip -dc "$root/usr/share/doc/corvalis/changelog.gz" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
  fail "the changelog's first entry is $(dpkg-parsechangelog -l "$work/changelog" -S Version), not $version"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Maintainer)" = "$(field Maintainer)" ] ||
  fail "the changelog is signed by $(dpkg-parsechangelog -l "$work/changelog" -S Maintainer), not the Maintainer"
changelog_date="$(date -u -d "@$(dpkg-parsechangelog -l "$work/changelog" -S Timestamp)" +%F)"
[ "$changelog_date" = "$release_date" ] || fail "the changelog dates $version $changelog_date, AppStream $release_date"

# The manual page: groff reads it without a warning; it has what a user
# looks for, and names the rule where the package puts it.
man_warnings="$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$root/usr/share/man/man1/corvalis.1.gz" 2>&1 >/dev/null || true)"
[ -z "$man_warnings" ] || fail "groff on the manual page: $man_warnings"
gzip -dc "$root/usr/share/man/man1/corvalis.1.gz" >"$work/corvalis.1"
for section in NAME SYNOPSIS DESCRIPTION KEYS FILES "DEVICE ACCESS" "EXIT STATUS" "TRYING IT WITHOUT A KINECT"; do
  grep -qx "\.SH \"\?$section\"\?" "$work/corvalis.1" || fail "the manual page has no section $section"
done
# shellcheck disable=SC2088 # the page's own words, tilde and all
for text in "$udevdir/rules.d/$rule_name" "~/.libfreenect/audios.bin" /usr/local/share/libfreenect/audios.bin \
  /usr/share/libfreenect/audios.bin plugdev uaccess LD_LIBRARY_PATH=build/sim/usb; do
  grep -qF -- "$text" "$work/corvalis.1" || fail "the manual page does not mention $text"
done

# corvalis-record's manual page: groff reads it without a warning; it says
# what the file holds.
man_warnings="$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$root/usr/share/man/man1/corvalis-record.1.gz" 2>&1 >/dev/null || true)"
[ -z "$man_warnings" ] || fail "groff on corvalis-record's manual page: $man_warnings"
gzip -dc "$root/usr/share/man/man1/corvalis-record.1.gz" >"$work/corvalis-record.1"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS"; do
  grep -qx "\.SH \"\?$section\"\?" "$work/corvalis-record.1" || fail "corvalis-record's manual page has no section $section"
done
for text in LINKTYPE_USB_LINUX_MMAPPED "infrared and depth images" LD_PRELOAD; do
  grep -qF -- "$text" "$work/corvalis-record.1" || fail "corvalis-record's manual page does not mention $text"
done

# The copyright file: the project's licence, and the embedded font's own
# notice and licence word for word as console-setup-linux (whose font the
# build reads) gives them.
copyright="$root/usr/share/doc/corvalis/copyright"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" || fail "the copyright file is not DEP-5"
grep -qx 'License: Apache-2.0' "$copyright" || fail "the copyright file does not name Apache-2.0"
fonts=/usr/share/doc/console-setup-linux/copyright.fonts.gz
words() { tr -s ' \t\n' '   ' | sed 's/^ //; s/ $//'; }
# DEP-5 continuation lines: the leading space dropped, " ." an empty line.
dep5_text="$(sed -n 's/^ \(.*\)$/\1/p' "$copyright" | grep -vx '\.' | words)"
terminus="$(gzip -dc "$fonts" | awk '/^Terminus Font is licensed/ { on = 1 } on && /^== / { exit } on')"
[ -n "$terminus" ] || fail "no Terminus Font section in $fonts"
notice="$(awk '/^---/ { exit } { print }' <<<"$terminus" | words)"
licence="$(awk '/^---/ { on = 1 } on' <<<"$terminus" | words)"
case "$dep5_text" in *"$notice"*) ;; *) fail "the copyright file lacks the Terminus Font notice of $fonts" ;; esac
case "$dep5_text" in *"$licence"*) ;; *) fail "the copyright file lacks the SIL Open Font License text of $fonts" ;; esac

[ "$status" -eq 0 ] && echo "package: $(basename "$deb"), Depends: $(field Depends)"
exit "$status"
