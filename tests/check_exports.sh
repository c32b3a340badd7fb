#!/bin/sh
# Compares the library's defined dynamic function symbols with the functions the public
# header declares (each export is declared on one line starting with QV_API).
set -eu
lib=$1
header=$2
exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }' | sort)
declared=$(sed -n 's/^QV_API[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort)
if [ "$exported" != "$declared" ]; then
  echo "exported and declared functions differ:"
  echo "$exported" > /tmp/qv_exported.$$
  echo "$declared" > /tmp/qv_declared.$$
  diff /tmp/qv_exported.$$ /tmp/qv_declared.$$ || true
  rm -f /tmp/qv_exported.$$ /tmp/qv_declared.$$
  exit 1
fi
others=$(nm -D --defined-only "$lib" | awk '$2 != "T" { print $3 }')
if [ -n "$others" ]; then
  echo "unexpected non-function exports: $others"
  exit 1
fi
echo "exports match the header: $(echo "$exported" | wc -l) functions"
