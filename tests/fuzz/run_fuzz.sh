#!/bin/sh
# Runs one fuzzer for a fixed number of inputs from its seeds; new inputs go to a scratch folder.
set -eu
fuzzer=$1
seeds=$2
runs=$3
timeout=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$seeds"
cd "$scratch"
exec "$fuzzer" -runs="$runs" -timeout="$timeout" -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$scratch/" "$scratch" "$seeds"
