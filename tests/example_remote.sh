#!/bin/sh
# The two-process example of the README: one program serves the simulated card, another reads it
# through "TCP:". The serving program's port is the one the system chose (printed by it).
set -eu
program=$1
scratch=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$scratch"' EXIT
"$program" -t 5 -s 0 DemoData > "$scratch/served" 2> "$scratch/server.err" &
server=$!
port=""
for _ in $(seq 1 100); do
    port=$(sed -n 's/^serving on port \([0-9]*\)$/\1/p' "$scratch/server.err")
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { echo "the server printed no port"; cat "$scratch/server.err"; exit 1; }
"$program" -t 2.5 "TCP:127.0.0.1:$port" > "$scratch/read"
wait "$server"
# The reader got time stamps of the simulated card, each one the server fetched too.
grep -q '^7015;' "$scratch/read" || { echo "nothing read"; cat "$scratch/read"; exit 1; }
while read -r line; do
    case "$line" in 7015*) grep -qxF "$line" "$scratch/served" || { echo "not served: $line"; exit 1; } ;; esac
done < "$scratch/read"
echo "read $(wc -l < "$scratch/read") lines through TCP:"
