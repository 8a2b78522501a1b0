#!/usr/bin/env bash
# Honest uploads to the web service on loopback while hostile peers hold connections:
# 2,000 TCP connections that say nothing, slowhttptest's slow heads (-H), slow bodies
# (-B) and slow reads of a 9 MiB result page (-X), 32 loops posting 20,000 messages
# each, and 12 loops fetching the page of a 64 MiB run stored by an earlier version.
# During each, an honest upload starts every second, as Tarvoset makes it (TLS 1.2,
# its session cookie, a real run's document) and under its time-outs (15 s to connect
# and shake hands, 60 s for the reply); each line tells whether it was answered and
# how long it took. Then the honest rate under ab and wrk, and the service's peak
# memory after a 64 MiB document compressed into a request of some 300 KB.
# See bench/README.md.
#
# Usage: bench/web-hostile.sh [QRXWebService binary] [seconds per attack]
#        (default: build/release/bin/WebService/QRXWebService, 60 s)
#        WEB_HOSTILE_ROUNDS="idle H B X messages pages rate bomb" (the default) picks
#        the rounds after the quiet one.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin/WebService/QRXWebService}
seconds=${2:-60}
if [[ $# -eq 0 ]]; then cmake --build --preset release -j 4 --target QRXWebService >/dev/null; fi
for tool in slowhttptest ab wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "web-hostile: $tool is missing (bench/install-bench-deps)"; exit 2; }
done
rounds_wanted=" ${WEB_HOSTILE_ROUNDS:-idle H B X messages pages rate bomb} "
want() { [[ $rounds_wanted == *" $1 "* ]]; }
work=$(mktemp -d)
service_pid=
cleanup() {
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  jobs -p | xargs -r kill 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_service() {
  "$bin" --port 0 --data "$work/data" >"$work/service.out" 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/service.out" && break; sleep 0.1; done
  port=$(grep -o 'localhost:[0-9]*' "$work/service.out" | cut -d: -f2)
  url=https://localhost:$port
  ca=$work/data/ca.pem
}
stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}

# The payload codec's text of a file (deflate at level 9, URL-safe base64, "*" fill).
encode() { python3 -c 'import base64,sys,zlib; sys.stdout.write(base64.urlsafe_b64encode(zlib.compress(open(sys.argv[1],"rb").read(),9)).decode().replace("=","*"))' "$1"; }

# The upload: the real run's document of the service's tests, as its result file holds it.
printf 'payload=%s' "$(cut -c14- tests/StandIns/fixtures/rawresults-rfd1111.dat)" >"$work/upload.body"
# A run whose page is some 9 MiB: 19,000 components with a score each (420 KB of JSON).
python3 -c 'import json; print(json.dumps({"systemInfo":{"osName":"big page"},"components":[{"benchmarks":{"a":"1"}}]*19000}))' >"$work/big.json"
printf 'payload=%s' "$(encode "$work/big.json")" >"$work/big.body"
# A message post of 20,000 messages.
python3 -c 'import json; print(json.dumps([{"MT": "GCLog", "LM": "x"}] * 20000))' >"$work/flood.json"
printf 'payload=%s' "$(encode "$work/flood.json")" >"$work/flood.body"
# A document of 64 MiB that compresses to some 300 KB.
python3 -c '
import json
gpu = {"componentInfo": {"familyGroup": "Graphics Card", "phyModel": "GPU"}, "benchmarks": {"dx09Plane": "117.2"}}
one = json.dumps(gpu)
count = (64 * 1024 * 1024) // (len(one) + 2)
print(json.dumps({"systemInfo": {"osName": "bomb"}, "components": [gpu] * count}))' >"$work/bomb.json"
printf 'payload=%s' "$(encode "$work/bomb.json")" >"$work/bomb.body"

post() { # target body-file [extra curl arguments]
  local target=$1 body=$2
  shift 2
  curl -s --cacert "$ca" --tlsv1.2 --tls-max 1.2 --http1.0 --connect-timeout 15 --max-time 75 \
    -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "@$body" "$@" "$url$target"
}

# One honest upload with the session cookie: "ok|FAILED http-code handshake-s total-s reply-s".
honest_upload() {
  local line code connect total
  line=$(post /apilog/selbench/GCPostSelBenchmarks/blank "$work/upload.body" -H "Cookie: JSESSIONID=$session" \
    -o /dev/null -w '%{http_code} %{time_appconnect} %{time_total} %{errormsg}' || true)
  read -r code connect total error <<<"${line:-000 0 0}"
  awk -v c="$code" -v h="$connect" -v t="$total" -v e="$error" 'BEGIN {
    ok = (c == 200 && h <= 15 && t - h <= 60)
    printf "%s %s %.3f %.3f %.3f %s\n", (ok ? "ok" : "FAILED"), c, h, t, t - h, e }'
}

# Honest uploads, one a second for `count` seconds, each in the background; then a
# summary line.
honest_round() { # name count
  local name=$1 count=$2 out=$work/honest-$1 pids=()
  : >"$out"
  # The service's side, once a second: its open connections and the connections the
  # kernel holds for it to accept.
  (while [[ ! -e $work/sampled ]]; do
    open=$(ss -Htn state established "( sport = :$port )" | wc -l)
    queued=$(ss -Hltn "( sport = :$port )" | awk '{ print $2 }')
    echo "$open ${queued:-0}"
    sleep 1
  done >"$out.sampled") &
  sampler=$!
  for _ in $(seq "$count"); do
    honest_upload >>"$out" &
    pids+=($!)
    sleep 1
  done
  wait "${pids[@]}" 2>/dev/null || true
  touch "$work/sampled"
  wait "$sampler" 2>/dev/null || true
  rm -f "$work/sampled"
  sort -k4,4n "$out" | awk -v name="$name" '{ n++; if ($1 == "ok") ok++; if ($3 > hmax) hmax = $3; s[n] = $4 }
    END { printf "%-24s %3d of %3d answered within the client time-outs; upload s: median %.2f, max %.2f (handshake max %.2f)\n",
          name, ok, n, s[int((n + 1) / 2)], s[n], hmax }'
  grep FAILED "$out" | head -5 | sed 's/^/  failed: /' || true
  awk '{ if ($1 > open) open = $1; if ($2 > queued) queued = $2 }
    END { printf "  meanwhile on the service port: at most %d connections established, %d of them waiting to be accepted\n", open, queued }' \
    "$out.sampled"
}

# An honest round while `count` loops run the command over and over.
during_loops() { # name count command...
  local name=$1 count=$2 pids=()
  shift 2
  rm -f "$work/stop"
  for _ in $(seq "$count"); do
    (while [[ ! -e $work/stop ]]; do "$@" >/dev/null 2>&1 || sleep 1; done) &
    pids+=($!)
  done
  sleep 2
  honest_round "$name" "$rounds"
  touch "$work/stop"
  wait "${pids[@]}" 2>/dev/null || true
  rm -f "$work/stop"
}

start_service
session=$(curl -s --cacert "$ca" --http1.0 -D - -o /dev/null -X POST "$url/api/GCPostCheckVersion/5.33" |
  sed -n 's/^Set-Cookie: JSESSIONID=\([0-9A-F]*\);.*/\1/p')
post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/big.body" -o /dev/null
page=$(curl -s --cacert "$ca" --http1.0 -o /dev/null -w '%{size_download}' "$url/UserRun/1")
echo "service: $bin on port $port; big page $page bytes; session $session"
honest_round "quiet" 10
rounds=$((seconds - 10))

# 2,000 TCP connections that send nothing, held for the attack's length.
if want idle; then
python3 - "$port" "$seconds" <<'EOF' &
import socket, sys, time
held = []
for _ in range(2000):
    s = socket.socket()
    s.connect(("127.0.0.1", int(sys.argv[1])))
    held.append(s)
time.sleep(int(sys.argv[2]))
EOF
attack_pid=$!
sleep 2
honest_round "2,000 idle connections" "$rounds"
wait "$attack_pid" 2>/dev/null || true
fi

for mode in H B X; do
  want "$mode" || continue
  case $mode in
  H) args=(-H -c 12000 -r 100 -u "$url/api/GCPostMsg/blank") ;;
  B) args=(-B -c 12000 -r 100 -u "$url/api/GCPostMsg/blank" -s 8192) ;;
  X) args=(-X -c 12000 -r 100 -u "$url/UserRun/1" -k 1 -n 5 -w 512 -y 1024 -z 32) ;;
  esac
  slowhttptest "${args[@]}" -l "$seconds" -p 5 >"$work/slow-$mode.out" 2>&1 &
  attack_pid=$!
  sleep 5
  honest_round "slowhttptest -$mode" "$rounds"
  wait "$attack_pid" 2>/dev/null || true
  # Its last status: the connections it holds, has had closed, and whether its own
  # probe found the service.
  sed 's/\x1b\[[0-9;]*[A-Za-z]//g' "$work/slow-$mode.out" |
    grep -E "^(pending|connected|error|closed|service available):" | tail -5 | tr -s ' \t' ' ' | paste -sd';' |
    sed "s/^/  slowhttptest -$mode at its end: /"
done

# 32 loops posting messages of 20,000 entries each.
if want messages; then
messages=$(post /api/GCPostMsg/blank "$work/flood.body" -o /dev/null -w '%{http_code} %{time_total}' || true)
echo "  one post of 20,000 messages: HTTP ${messages% *} in ${messages#* } s"
during_loops "32 message-post loops" 32 post /api/GCPostMsg/blank "$work/flood.body" -o /dev/null
fi

# 12 loops fetching the page of a 64 MiB run that an earlier version stored (its
# document mostly log lines: a small page that only parsing the document makes dear).
if want pages; then
python3 - "$work/data/runs.db" <<'EOF'
import json, sqlite3, sys
line = "B 473   0.02 INFO: Starting CPU tests with a line of the engine's log\n"
document = json.dumps({"systemInfo": {"osName": "old run"}, "components": [{"benchmarks": {"a": "1"}}],
                       "logs": [line] * (64 * 1024 * 1024 // (len(line) + 4))})
db = sqlite3.connect(sys.argv[1], timeout=30)
db.execute("INSERT INTO runs(kind, received, session, document) VALUES('full', 0, 'old', ?)", (document,))
db.commit()
print(db.execute("SELECT MAX(id) FROM runs").fetchone()[0], file=open(sys.argv[1] + ".old-run", "w"))
EOF
old_run=$(<"$work/data/runs.db.old-run")
during_loops "12 page-view loops" 12 curl -s --cacert "$ca" --http1.0 --max-time 75 -o /dev/null "$url/UserRun/$old_run"
views=$(curl -s --cacert "$ca" --http1.0 -o /dev/null -w '%{http_code} %{time_total}' "$url/UserRun/$old_run")
echo "  the 64 MiB run's page afterwards: HTTP ${views% *} in ${views#* } s"
fi

# The honest rate: ab (one connection per upload) and wrk (the service closes each).
if want rate; then
ab -q -l -n 2000 -c 8 -p "$work/upload.body" -T application/x-www-form-urlencoded -H "Cookie: JSESSIONID=$session" \
  "$url/apilog/selbench/GCPostSelBenchmarks/blank" 2>&1 | grep -E "Requests per second|Failed requests|Non-2xx" |
  sed 's/^/  ab -c 8: /'
cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Cookie"] = "JSESSIONID=$session"
local f = io.open("$work/upload.body", "rb"); wrk.body = f:read("*a"); f:close()
EOF
wrk -t 2 -c 8 -d 10s -s "$work/post.lua" "$url/apilog/selbench/GCPostSelBenchmarks/blank" 2>&1 |
  grep -E "Requests/sec|Non-2xx|Socket errors|requests in" | sed 's/^/  wrk -c 8: /'
fi
stop_service

# The 64 MiB document: the service's peak memory (VmHWM) before and after it.
want bomb || exit 0
rm -rf "$work/data"
start_service
hwm() { awk '/VmHWM/ { print $2 / 1024 " MiB" }' "/proc/$service_pid/status"; }
before=$(hwm)
started=$(date +%s.%N)
code=$(post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/bomb.body" -o /dev/null -w '%{http_code}' || true)
ended=$(date +%s.%N)
echo "64 MiB document in a $(stat -c %s "$work/bomb.body")-byte request: HTTP $code after" \
  "$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", b - a }') s; the service's peak RSS $before before," \
  "$(hwm) after"
stop_service
