#!/usr/bin/env bash
# Upload throughput and latency of the web service on loopback with 1, 8 and 64
# concurrent clients (each upload one TLS 1.2 connection, as Tarvoset makes it),
# beside `openssl s_time` against the same service for the bare handshake cost.
# See bench/README.md.
#
# Usage: bench/web-upload.sh [UPLOADS_PER_CLIENT_AT_64]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
per64=${1:-5}
scripts/build release >/dev/null
bench=build/release/bench/web_upload_bench
work=$(mktemp -d)
trap 'kill "${service_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

"$bench" "$work/data1" 1 200
"$bench" "$work/data8" 8 40
"$bench" "$work/data64" 64 "$per64"

# The handshake alone: openssl's own client against the service, new sessions only.
build/release/bin/WebService/QRXWebService --port 0 --data "$work/data-s" > "$work/service.out" &
service_pid=$!
for _ in $(seq 50); do grep -q listening "$work/service.out" && break; sleep 0.1; done
port=$(grep -o 'localhost:[0-9]*' "$work/service.out" | cut -d: -f2)
echo "openssl s_time, new TLS 1.2 handshakes for 5 s (reference for the connection cost):"
openssl s_time -connect "127.0.0.1:$port" -new -time 5 -CAfile "$work/data-s/ca.pem" 2>/dev/null |
  grep -E "connections in|connections/user" || true
