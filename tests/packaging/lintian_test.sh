#!/usr/bin/env bash
# lintian, Debian's package checker, on the package build_deb.sh made, with
# its pedantic and informational tags as well. An error or a warning fails;
# so does any other tag not in the list below, each of which docs/packaging.md
# explains.
#
#   lintian_test.sh OUT_DIR
set -euo pipefail
out=$1
explained=()  # info or pedantic tags that stay, as "I: tag" or "P: tag"
debs=("$out"/*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no .deb in $out"; exit 1; }
rc=0
report="$(lintian --pedantic --display-info --display-experimental --tag-display-limit 0 \
  --fail-on none "${debs[0]}" 2>&1)" || rc=$?
report="$(grep -v '^running with root privileges is not recommended!$' <<<"$report" || true)"
echo "lintian $(lintian --print-version) on $(basename "${debs[0]}"):"
echo "${report:-(no tags)}"
[ "$rc" -eq 0 ] || { echo "FAIL: lintian itself failed (status $rc)"; exit 1; }
status=0
while IFS= read -r line; do
  [ -n "$line" ] || continue
  if [[ "$line" =~ ^([EWIPX]):\ corvalis[^:]*:\ ([a-z0-9.+-]+) ]]; then
    kind=${BASH_REMATCH[1]} tag=${BASH_REMATCH[2]}
    case "$kind" in
      E | W) echo "FAIL: lintian $kind: $tag"; status=1 ;;
      *) printf '%s\n' "${explained[@]}" | grep -qxF "$kind: $tag" ||
           { echo "FAIL: lintian $kind: $tag is not explained in docs/packaging.md (and listed in $0)"; status=1; } ;;
    esac
  elif [[ "$line" =~ ^N: ]]; then
    continue
  else
    echo "FAIL: a line lintian wrote that is no tag: $line"; status=1
  fi
done <<<"$report"
exit "$status"
