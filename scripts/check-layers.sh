#!/usr/bin/env bash
# Checks that the sources depend one way: every #include "..." of a file in
# lib/, tarn/ or service/ names a header of its own folder or of a folder
# below it in the order drawn in the README's "Layout" section (the indented
# list there, highest first). service/ includes only lib/ and itself. Unit
# tests beside their sources (*_test.cc, *_testenv.h, *_fuzz.cc) keep their
# folder's place and may also include the helpers in tests/. tests/ and
# bench/ are not checked: they may include anything.
# Usage: scripts/check-layers.sh [SOURCE_DIR]; exit status 1 on a violation.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# The order, lowest first, from the README's drawing.
mapfile -t order < <(awk '
  /^## / { inside = ($0 == "## Layout"); next }
  inside && /^    (lib|tarn)\/[a-z_]+( |$)/ { print $1 }
' README.md | tac)
if [ "${#order[@]}" -eq 0 ]; then
  echo "check-layers: no folder order found in the Layout section of README.md" >&2
  exit 1
fi

declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

is_test_source() {
  case "$1" in
    *_test.cc | *_testenv.h | *_fuzz.cc) return 0 ;;
    *) return 1 ;;
  esac
}

# Whether a file of folder `from` may include a header of folder `to`.
may_include() {
  local file=$1 from=$2 to=$3
  [ "$to" = "$from" ] && return 0
  if [ "$to" = tests ] && is_test_source "$file"; then return 0; fi
  if [ "$from" = service ]; then
    [[ "$to" == lib/* && -n "${rank[$to]+x}" ]]
    return
  fi
  [ -n "${rank[$to]+x}" ] && [ "${rank[$to]}" -le "${rank[$from]}" ]
}

status=0
while IFS= read -r file; do
  from=$(dirname "$file")
  if [ "$from" != service ] && [ -z "${rank[$from]+x}" ]; then
    echo "$file: its folder $from is not in the order of README.md's Layout section"
    status=1
    continue
  fi
  while IFS=: read -r line header; do
    to=$(dirname "$header")
    [ "$to" = . ] && to=$from  # a header named without a folder is a neighbour
    if ! may_include "$file" "$from" "$to"; then
      echo "$file:$line includes $header, which is not below $from"
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
done < <(find lib tarn service -type f \( -name '*.cc' -o -name '*.h' \) | sort)

if [ "$status" -eq 0 ]; then echo "check-layers: every include goes down the order"; fi
exit "$status"
