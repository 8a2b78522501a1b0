#!/usr/bin/env bash
# Upload throughput and latency of the web service on loopback with 1, 8 and 64
# concurrent clients (each a process of its own, each upload one TLS 1.2 connection,
# as Tarvoset makes it), beside `openssl s_time` against the same service for the bare
# handshake cost, and the goals checked against them. See bench/README.md.
#
# Usage: bench/web-upload.sh [UPLOADS_PER_CLIENT_AT_64]   (default 40)
set -euo pipefail
cd "$(dirname "$0")/.."
per64=${1:-40}
scripts/build release >/dev/null
bench=build/release/bench/web_upload_bench
work=$(mktemp -d)
trap 'kill "${service_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

out1=$("$bench" "$work/data1" 1 200)
echo "$out1"
out8=$("$bench" "$work/data8" 8 100)
echo "$out8"
out64=$("$bench" "$work/data64" 64 "$per64")
echo "$out64"

# The handshake alone: openssl's own client against the service, new sessions only.
build/release/bin/WebService/QRXWebService --port 0 --data "$work/data-s" > "$work/service.out" &
service_pid=$!
for _ in $(seq 50); do grep -q listening "$work/service.out" && break; sleep 0.1; done
port=$(grep -o 'localhost:[0-9]*' "$work/service.out" | cut -d: -f2)
start=$(date +%s.%N)
openssl s_time -connect "127.0.0.1:$port" -new -time 5 -CAfile "$work/data-s/ca.pem" > "$work/s_time.out" 2>/dev/null || true
end=$(date +%s.%N)
kill "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
service_pid=
echo "openssl s_time, new TLS 1.2 handshakes for 5 s (reference for the connection cost):"
grep -E "connections in|connections/user" "$work/s_time.out" || true

# The figures beside their goals. s_time's wall-clock rate is the reference for the
# upload rate, which is wall-clock too (its rate per user CPU second counts only the
# client's own processor time).
p50_1=$(sed -n '1s/.* p50 *\([0-9.]*\) ms.*p99.*uploads\/s.*/\1/p' <<<"$out1")
p99_64=$(sed -n '1s/.* p99 *\([0-9.]*\) ms.*uploads\/s.*/\1/p' <<<"$out64")
rate64=$(sed -n '1s/.* \([0-9.]*\) uploads\/s.*/\1/p' <<<"$out64")
handshakes=$(sed -n 's/^\([0-9]*\) connections in [0-9.]*s;.*/\1/p' "$work/s_time.out" | head -1)
cpu_rate=$(sed -n 's/.*; \([0-9.]*\) connections\/user sec.*/\1/p' "$work/s_time.out" | head -1)
wall_rate=$(awk -v n="${handshakes:-0}" -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b > a ? n / (b - a) : 0) }')
stored="yes"
for out in "$out1" "$out8" "$out64"; do grep -q "(= accepted)" <<<"$out" || stored="NO"; done
# Every upload must be answered 200: a refused or broken one is a failure, however
# well the rest went.
failed=0
for out in "$out1" "$out8" "$out64"; do
  failed=$((failed + $(sed -n '1s/.* ok *\([0-9]*\) failed.*/\1/p' <<<"$out" | grep . || echo 1)))
done

verdict() { awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN { ok = (op == "<") ? (v < g) : (v >= g); print (ok ? "met" : "NOT MET") }'; }
ratio=$(awk -v r="${rate64:-0}" -v w="$wall_rate" 'BEGIN { printf "%.2f", (w > 0 ? r / w : 0) }')
echo
echo "Goals (development figures on a shared machine; see bench/README.md):"
printf '  %-34s %14s   %-34s %s\n' "figure" "measured" "goal" "verdict"
printf '  %-34s %11s ms   %-34s %s\n' "one client, p50 per upload" "$p50_1" "< 10 ms" "$(verdict "$p50_1" 10 "<")"
printf '  %-34s %11s ms   %-34s %s\n' "64 clients, p99 per upload" "$p99_64" "< 50 ms" "$(verdict "$p99_64" 50 "<")"
printf '  %-34s %12s/s   %-34s %s\n' "64 clients, uploads per second" "$rate64" \
  ">= 0.5 x s_time ${wall_rate}/s (x$ratio)" "$(verdict "$ratio" 0.5 ">=")"
printf '  %-34s %14s   %-34s %s\n' "stored = accepted (1, 8, 64)" "$stored" "yes" \
  "$([[ $stored == yes ]] && echo met || echo "NOT MET")"
printf '  %-34s %14s   %-34s %s\n' "failed uploads (1, 8, 64)" "$failed" "0" \
  "$([[ $failed == 0 ]] && echo met || echo "NOT MET")"
echo "  (s_time per user CPU second of its client: ${cpu_rate:-?}/s)"
# The 64 clients upload in a closed loop: each waits for its reply before the next
# upload, so the latency is the clients over the rate (Little's law).
echo "  (64 clients in a closed loop: 64 / rate = $(awk -v r="${rate64:-0}" 'BEGIN { printf "%.1f", (r > 0 ? 64000 / r : 0) }') ms)"
