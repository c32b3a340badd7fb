#!/usr/bin/env bash
# Usage: check_layers.sh -- <layer archive> <archives of the layers below it>... -- ...
# Every symbol an object of a layer needs must come from its own layer, a layer below it or
# outside the library: a call into any other layer of the library is a dependency in the wrong
# direction.
set -euo pipefail

defined() { nm --defined-only -g "$1" 2>/dev/null | awk 'NF == 3 && $2 !~ /[VvWwU]/ {print $3}' | sort -u; }

groups=()
current=""
for arg in "$@"; do
  if [ "$arg" = "--" ]; then
    [ -n "$current" ] && groups+=("$current")
    current=""
  else
    current="${current:+$current }$arg"
  fi
done
[ -n "$current" ] && groups+=("$current")

all=$(mktemp)
trap 'rm -f "$all" "$all".*' EXIT
for group in "${groups[@]}"; do
  read -r -a archives <<<"$group"
  defined "${archives[0]}" >>"$all"
done
sort -u -o "$all" "$all"

bad=0
for group in "${groups[@]}"; do
  read -r -a archives <<<"$group"
  layer=${archives[0]}
  : >"$all.allowed"
  for a in "${archives[@]}"; do defined "$a" >>"$all.allowed"; done
  sort -u -o "$all.allowed" "$all.allowed"
  nm -u "$layer" 2>/dev/null | awk 'NF >= 2 {print $NF}' | sort -u >"$all.needed"
  # Needed, defined somewhere in the library, but not in this layer or below it.
  comm -12 "$all.needed" "$all" | comm -23 - "$all.allowed" >"$all.wrong"
  while read -r sym; do
    echo "$(basename "$layer") uses $(c++filt "$sym"), which no layer below it defines" >&2
    bad=1
  done <"$all.wrong"
done
exit $bad
