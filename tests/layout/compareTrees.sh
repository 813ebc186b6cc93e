#!/usr/bin/env bash
# Runs the layout scenario twice, each time on a fresh root folder of its
# own, and checks that both runs wrote the same files with the same bytes.
#   compareTrees.sh --varying FILE --first PROGRAM --second PROGRAM [--second-prefix "WORDS"]
# --second-prefix: words put before the second program (the emulator of a
# cross build). --varying: glob patterns (one a line, paths relative to the
# root, '#' comments) of files whose bytes legitimately differ between runs
# (logs with times); they must exist in both trees but are not compared.
set -euo pipefail
varying=""; first=""; second=""; prefix=""
while (($#)); do
  case "$1" in
    --varying) varying="$2"; shift 2 ;;
    --first) first="$2"; shift 2 ;;
    --second) second="$2"; shift 2 ;;
    --second-prefix) prefix="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$first" ] && [ -n "$second" ] || { echo "need --first and --second" >&2; exit 2; }
if [ ! -x "$first" ]; then
  echo "SKIP: first scenario program $first is not built" >&2
  exit 77
fi

work="$(mktemp -d /tmp/qx-layout.XXXXXX)"
trap 'rm -rf "$work"' EXIT
a="$work/first"; b="$work/second"

patterns=()
if [ -n "$varying" ]; then
  while IFS= read -r line; do
    line="${line%%#*}"; line="${line//[[:space:]]/}"
    [ -n "$line" ] && patterns+=("$line")
  done <"$varying"
fi
is_varying() {
  local p
  for p in "${patterns[@]}"; do
    # shellcheck disable=SC2053
    [[ "$1" == $p ]] && return 0
  done
  return 1
}

echo "first:  $first"
"$first" "$a"
# shellcheck disable=SC2086
echo "second: $prefix $second"
$prefix "$second" "$b"

list() { (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort); }
list "$a" >"$work/first.lst"
list "$b" >"$work/second.lst"
if ! diff -u --label first --label second "$work/first.lst" "$work/second.lst"; then
  echo "FAIL: the two runs wrote different sets of files" >&2
  exit 1
fi

same=0; skipped=0; bad=0
while IFS= read -r f; do
  if is_varying "$f"; then skipped=$((skipped + 1)); continue; fi
  if cmp -s "$a/$f" "$b/$f"; then
    same=$((same + 1))
  else
    bad=$((bad + 1))
    echo "DIFFERS: $f ($(stat -c %s "$a/$f") vs $(stat -c %s "$b/$f") bytes); first differing bytes (offset, octal first, octal second):"
    cmp -l "$a/$f" "$b/$f" 2>&1 | head -8 | sed 's/^/    /'
  fi
done <"$work/first.lst"

echo "$same identical, $bad different, $skipped not compared (varying)"
if ((same == 0 && bad == 0)); then
  echo "FAIL: the scenario wrote no file to compare" >&2
  exit 1
fi
((bad == 0))
