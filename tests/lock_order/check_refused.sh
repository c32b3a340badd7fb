#!/usr/bin/env bash
# Usage: check_refused.sh <clang++> <snippet> <function count> <include folder>...
# Passes when clang's thread-safety analysis refuses the snippet with one lock-order diagnostic
# per function, and compiles the same snippet in the right order (-DQV_RIGHT_ORDER) cleanly.
set -uo pipefail
clang=$1 snippet=$2 count=$3
shift 3
includes=()
for dir in "$@"; do includes+=(-I "$dir"); done
flags=(-std=c++20 -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror "${includes[@]}")

if ! out=$("$clang" "${flags[@]}" -DQV_RIGHT_ORDER "$snippet" 2>&1); then
  echo "the snippet does not compile with its locks in the right order:"
  echo "$out"
  exit 1
fi
if out=$("$clang" "${flags[@]}" "$snippet" 2>&1); then
  echo "locks taken in the wrong order were accepted"
  exit 1
fi
refused=$(grep -c "must be acquired before" <<<"$out")
if [ "$refused" -ne "$count" ]; then
  echo "expected $count lock-order refusals, got $refused:"
  echo "$out"
  exit 1
fi
echo "refused $refused times, as it must be:"
grep "must be acquired before" <<<"$out"
