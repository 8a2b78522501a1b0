#!/usr/bin/env bash
# Honest uploads to the web service on loopback while hostile peers hold connections:
# 2,000 TCP connections that say nothing, slowhttptest's slow heads (-H), slow bodies
# (-B) and slow reads of a 9 MiB result page (-X), 32 loops posting 20,000 messages
# each, and 12 loops fetching the page of a 64 MiB run stored by an earlier version.
# During each, an honest upload starts every second, as Tarvoset makes it (TLS 1.2,
# its session cookie, a real run's document) and under its time-outs (15 s to connect
# and shake hands, 60 s for the reply); each line tells whether it was answered and
# how long it took. Then the honest rate under ab and wrk, and the service's peak
# memory after a 64 MiB document compressed into a request of some 300 KB. Each round
# also gives the service's peak resident memory while it ran.
# The connection rounds then each start a fresh service: the accept storm (200 slow
# readers of a 9 MiB page plus 20,000 TCP connects a second keeping the newest 3,000
# open) and slowhttptest -X on that page, 10 runs each, counting the runs the service
# did not survive; a frame-paced client (bench/web-peers.py, a step every 40 ms and
# every 16 ms) uploading while 300 connections trickle bodies just above the minimum
# rate; bodies of the largest size the service reads on 256 connections at full speed;
# 64 slow readers of the largest page (a run of 349,505 empty components stored by an
# earlier version).
# See bench/README.md.
#
# Usage: bench/web-hostile.sh [QRXWebService binary] [seconds per attack]
#        (default: build/release/bin/WebService/QRXWebService, 60 s)
#        WEB_HOSTILE_ROUNDS="idle H B X messages pages rate bomb storm Xruns frame fullspeed
#        readers" (the default) picks the rounds after the quiet one;
#        WEB_HOSTILE_RUNS (10) the runs of the storm and of -X, each of
#        WEB_HOSTILE_RUN_SECONDS (20).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin/WebService/QRXWebService}
seconds=${2:-60}
if [[ $# -eq 0 ]]; then cmake --build --preset release -j 4 --target QRXWebService >/dev/null; fi
for tool in slowhttptest ab wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "web-hostile: $tool is missing (bench/install-bench-deps)"; exit 2; }
done
rounds_wanted=" ${WEB_HOSTILE_ROUNDS:-idle H B X messages pages rate bomb storm Xruns frame fullspeed readers} "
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

# The service's peak resident memory (VmHWM) from here on (writing 5 to clear_refs
# resets it), and its value.
peak_reset() { echo 5 >"/proc/$service_pid/clear_refs" 2>/dev/null || true; }
peak_mib() { awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$service_pid/status" 2>/dev/null || echo "?"; }
# Whether the service still runs; once it has died, a line says so and a new one starts.
service_survived() {
  if kill -0 "$service_pid" 2>/dev/null; then return 0; fi
  wait "$service_pid" 2>/dev/null
  echo "  THE SERVICE DIED (exit $?); started again"
  tail -3 "$work/service.out" | sed 's/^/  service: /'
  service_pid=
  start_service
  return 1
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
  peak_reset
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
  if kill -0 "$service_pid" 2>/dev/null; then echo "  the service's peak RSS: $(peak_mib) MiB"; else service_survived || true; fi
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

# ---- The connection attacks, each on a fresh service ----
runs=${WEB_HOSTILE_RUNS:-10}
run_seconds=${WEB_HOSTILE_RUN_SECONDS:-20}
gcc -O2 -o "$work/connect-storm" bench/connect-storm.c

# An old run written into the database beside the running service, as an earlier
# version stored it (before any bound on its shape): "big" (19,000 components with a
# score each: a page of some 9 MiB) or "empty" (349,505 empty components: 38 MB). Its
# page is viewed once, so that its rows are stored before the attack. Prints its id.
store_old_run() { # big|empty
  local id
  id=$(python3 - "$work/data/runs.db" "$1" <<'EOF'
import json, sqlite3, sys
if sys.argv[2] == "big":
    document = {"systemInfo": {"osName": "big page"}, "components": [{"benchmarks": {"a": "1"}}] * 19000}
else:
    document = {"components": [{}] * 349505}
db = sqlite3.connect(sys.argv[1], timeout=30)
cursor = db.execute("INSERT INTO runs(kind, received, session, document) VALUES('full', 0, 'old', ?)",
                    (json.dumps(document),))
db.commit()
print(cursor.lastrowid)
EOF
)
  curl -s --cacert "$ca" --http1.0 --max-time 300 -o /dev/null "$url/UserRun/$id" || true
  echo "$id"
}
fresh_service() {
  stop_service
  rm -rf "$work/data"
  start_service
}
page_bytes() { curl -s --cacert "$ca" --http1.0 --max-time 300 -o /dev/null -w '%{size_download}' "$url/UserRun/$1"; }
# Honest uploads, one a second for `count` seconds, into `file` (as honest_round makes
# them).
honest_quietly() { # count file
  local pids=()
  : >"$2"
  for _ in $(seq "$1"); do
    honest_upload >>"$2" &
    pids+=($!)
    sleep 1
  done
  wait "${pids[@]}" 2>/dev/null || true
}
answered() { awk '{ n++; if ($1 == "ok") ok++ } END { printf "%d of %d", ok, n }' "$1"; }
# One run's line; counts survivals, peaks and honest uploads for the summary.
run_result() { # line honest-file
  if kill -0 "$service_pid" 2>/dev/null; then
    survived=$((survived + 1))
    peaks+=("$(peak_mib)")
    echo "$1; honest uploads $(answered "$2") answered in time; survived, peak RSS $(peak_mib) MiB"
  else
    echo "$1; honest uploads $(answered "$2") answered in time; THE SERVICE DIED"
    tail -2 "$work/service.out" | sed 's/^/    service: /'
    service_pid=
  fi
  read -r ok all < <(awk '{ n++; if ($1 == "ok") ok++ } END { print ok + 0, n + 0 }' "$2")
  honest_ok=$((honest_ok + ok)) honest_all=$((honest_all + all))
}
runs_summary() { # name
  echo "$1: survived $survived of $runs runs; honest uploads $honest_ok of $honest_all answered in time;" \
    "peak RSS at most $(printf '%s\n' "${peaks[@]:-?}" | sort -n | tail -1) MiB"
}

# The accept storm: 200 clients reading a 9 MiB page at 4 KiB/s, and 20,000 TCP
# connects a second (8 processes) keeping the newest 3,000 open.
if want storm; then
  survived=0 peaks=() honest_ok=0 honest_all=0
  for run in $(seq "$runs"); do
    fresh_service
    big_run=$(store_old_run big)
    python3 bench/web-peers.py "$port" "$ca" readers "/UserRun/$big_run" --count 200 \
      --seconds $((run_seconds + 10)) >"$work/readers.out" 2>&1 &
    readers=$!
    sleep 5
    peak_reset
    storms=()
    : >"$work/storm.out"
    for _ in 1 2 3 4 5 6 7 8; do
      "$work/connect-storm" 127.0.0.1 "$port" 2500 375 "$run_seconds" >>"$work/storm.out" &
      storms+=($!)
    done
    honest_quietly "$run_seconds" "$work/honest-storm"
    wait "${storms[@]}" 2>/dev/null || true
    wait "$readers" 2>/dev/null || true
    rate=$(awk '{ n += $2; s += $5 } END { printf "%.0f", n / (s / NR) }' "$work/storm.out")
    run_result "  storm run $run: $rate connects/s" "$work/honest-storm"
  done
  runs_summary "accept storm"
fi

# slowhttptest -X on the 9 MiB page, as in the round above, on a fresh service each run.
if want Xruns; then
  survived=0 peaks=() honest_ok=0 honest_all=0
  for run in $(seq "$runs"); do
    fresh_service
    big_run=$(store_old_run big)
    peak_reset
    slowhttptest -X -c 12000 -r 100 -u "$url/UserRun/$big_run" -k 1 -n 5 -w 512 -y 1024 -z 32 -l "$seconds" -p 5 \
      >"$work/slow-Xrun.out" 2>&1 &
    attack_pid=$!
    sleep 5
    honest_quietly $((seconds - 10)) "$work/honest-Xrun"
    wait "$attack_pid" 2>/dev/null || true
    run_result "  -X run $run" "$work/honest-Xrun"
  done
  runs_summary "slowhttptest -X"
fi

# A client that moves one step a frame, as Tarvoset does, while 300 connections trickle
# bodies just above the minimum rate (4,608 bytes a second in pieces every 10 ms: each
# looks busier than the frame-paced client).
if want frame; then
  fresh_service
  bound=$(python3 bench/web-peers.py "$port" "$ca" bound)
  python3 bench/web-peers.py "$port" "$ca" trickle --count 300 --length "$bound" --seconds "$seconds" \
    >"$work/trickle.out" 2>&1 &
  attack_pid=$!
  sleep 8
  peak_reset
  for interval in 0.04 0.016; do
    python3 bench/web-peers.py "$port" "$ca" frame "$work/upload.body" --interval "$interval" --count 10 \
      --cookie "$session" >"$work/frame.out" 2>&1 || true
    tail -1 "$work/frame.out" | sed 's/$/ while 300 connections trickle bodies/'
    grep FAILED "$work/frame.out" | head -3 | sed 's/^/  failed: /' || true
  done
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/trickle.out"
  service_survived && echo "  the service's peak RSS: $(peak_mib) MiB"
fi

# Bodies of the largest size the service reads, on 256 connections at full speed.
if want fullspeed; then
  fresh_service
  bound=$(python3 bench/web-peers.py "$port" "$ca" bound)
  python3 bench/web-peers.py "$port" "$ca" bodies --count 256 --length "$bound" --seconds "$seconds" \
    >"$work/bodies.out" 2>&1 &
  attack_pid=$!
  sleep 3
  honest_round "256 bodies of $((bound / 1024)) KiB" "$rounds"
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/bodies.out"
  service_survived || true
fi

# 64 slow readers (4 KiB/s) of the largest page.
if want readers; then
  fresh_service
  largest_run=$(store_old_run empty)
  echo "  the largest page: $(page_bytes "$largest_run") bytes"
  python3 bench/web-peers.py "$port" "$ca" readers "/UserRun/$largest_run" --count 64 --seconds "$seconds" \
    >"$work/readers.out" 2>&1 &
  attack_pid=$!
  sleep 5
  honest_round "64 slow page readers" "$rounds"
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/readers.out"
  service_survived || true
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
