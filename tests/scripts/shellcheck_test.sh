#!/usr/bin/env bash
# Runs shellcheck on every shell script of the source tree (scripts/, .ci/, the
# tests' and packaging's), found at test time by name (*.sh) or by their
# first line, so a new script is checked without being listed. Every
# severity counts, style included; a finding that stays is disabled in the
# script itself, with the reason beside it.
#
#   tests/scripts/shellcheck_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
scripts=()
while IFS= read -r -d '' file; do
  case "$file" in
    *.sh) scripts+=("$file") ;;
    *) if head -n1 -- "$file" | grep -qE '^#!(/usr)?/bin/(env )?(ba)?sh( |$)'; then scripts+=("$file"); fi ;;
  esac
done < <(find . \( -name .git -o -path "./build*" \) -prune -o -type f -print0 | sort -z)
[ ${#scripts[@]} -gt 0 ] || { echo "FAIL: no shell scripts found under $1"; exit 1; }
echo "shellcheck $(shellcheck --version | sed -n 's/^version: //p') on ${#scripts[@]} scripts:"
printf '  %s\n' "${scripts[@]}"
# -x: also what they source (scripts/lib/xvfb.sh, named from the root).
shellcheck -x "${scripts[@]}"
echo "shellcheck: no findings"
