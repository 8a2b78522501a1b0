#!/usr/bin/env bash
# Honest uploads to the web service on loopback while hostile peers hold connections:
# 2,000 TCP connections that say nothing, slowhttptest's slow heads (-H), slow bodies
# (-B) and slow reads of the largest result page (-X), 32 loops posting 20,000 messages
# each, and 12 loops fetching the page of a 64 MiB run stored by an earlier version.
# During each, an honest upload starts every second, as Tarvoset makes it (TLS 1.2,
# its session cookie, a real run's document) and under its time-outs (15 s to connect
# and shake hands, 60 s for the reply); each line tells whether it was answered and
# how long it took. Then the honest rate under ab and wrk, and the service's peak
# memory after a 64 MiB document compressed into a request of some 300 KB. Each round
# also gives the service's peak resident memory while it ran.
# The connection rounds then each start a fresh service: the accept storm (200 slow
# readers of the largest page the service shows, 20,000 TCP connects a second keeping
# the newest 3,000 open) and slowhttptest -X on that page, 10 runs each, counting the
# runs the service did not survive; a frame-paced client (bench/web-peers.py, a step
# every 40 ms and every 16 ms) uploading while 300 connections trickle bodies just
# above the minimum rate; bodies of the largest size the service reads on 256
# connections at full speed; 64 slow readers of the largest page. The largest page is
# that of a run stored by an earlier version (19,000 components with a score each, a
# 9 MiB page, and for the readers 349,505 empty components, 38 MB) on a service before
# the bounds of a run document, and that of the largest run it takes (2 MiB) since.
# Then, each on a fresh service, with the attackers on addresses of their own (the
# honest client on 127.0.0.1): 800 connections each sending a ClientHello a byte every
# 0.8 s from 64 addresses, with an honest upload every second; 256 such connections at a
# byte every 0.5 s, with uploads whose bodies go at 8 KiB/s and page views; silent TCP
# connects at 300 and at 1,500 a second from 254 addresses keeping the newest 3,000
# open, with uploads whose bodies go at 2 KiB/s. The crowds of bench/web-peers.py
# (trickling bodies, readers, full-speed bodies) come from 32 addresses of 127.3/16.
# Then: 200 handshakes a second that send a bad head and acknowledge nothing of the
# reply (in a network namespace of their own, where nftables drops the service's
# records to them); whole ClientHellos that stall, at 800 and 3,000 a second from 254
# addresses, the newest 256 kept; 2,048 connections from one address posting at 17
# KiB/s; with uploads whose bodies go at 2 or 8 KiB/s, and page views. Then 250
# connects a second from 32 addresses, each sending its ClientHello 0.6 s after its
# connect and nothing more; and 256 connections from 32 addresses posting bodies at 3
# KiB/s; each with uploads at 8 and at 2 KiB/s and views of a small page.
# Last, the largest page asked for again and again (slowhttptest -X at 100 connections a
# second, 512 peers that never read), from 254 addresses each, with honest views of
# another page and uploads at 8 KiB/s; eight such pages (beyond the pages the service
# keeps) viewed by peers that never read and by slowhttptest -X, with the same honest
# views and uploads; and starts killed at random moments on a store of the oldest
# layout, each followed by a start let be.
# Then a store at its bound held back by a reader of its own (a read transaction left
# open), with 0, 1, 8 and 16 uploaders getting 507: how long version checks take, and
# whether every upload answered 200 is stored; a small page viewed 20 times a second
# while uploads change its standings, beside two addresses viewing large pages at full
# speed; the service's memory after slow readers of 128 MiB of large pages let go; and a
# client 300 ms away (a network namespace behind bench/delay-link.c) uploading beside
# 250 late hellos a second.
# Then, each on a service bound to an address of its own: a `sqlite3` reader held 60 s
# on a store of 64 MiB under 8 uploaders, 4 posters of 15 messages of 30 KiB and first
# version checks (bench/web-store-peers.py), and the same on a disk (tmpfs) of 40 MiB
# with a store of 17 MiB: the store's files and the disk over time, the answers by kind,
# how soon uploads are taken once the reader goes, and every acknowledged run, message
# and session against the store; pages viewed again up to the kept pages' bound, then a
# new page viewed 10 times a second (the pages made, counted by a uprobe); 300
# connections a second from 32 addresses each sending a 16 KB head and then nothing, and
# 300 silent handshakes a second from 32 addresses 400 ms away, beside honest uploads; a
# client 700 ms away beside late hellos and 3 KiB/s bodies; SIGKILL under uploaders with
# a reader open; on a store of 32 MiB, 50 posts of messages with long kinds replaced by
# tiny ones, beside uploads (with no run stored before, and with the runs' room full),
# then a start again;
# while a reader holds the log past its room, requests of every kind without a cookie, and
# then a release folder without Media/; 8 viewers of 300 pages beside the store's writers,
# the log's size; 1 MB bodies at 16 KiB/s on 256 connections from 64 addresses, and at 6
# and 12 KiB/s from 32, beside uploads at 8 KiB/s (of the real run and of a 12 KB run); one
# address holding every place at full speed, its newcomers filling the waiting room; 300
# addresses of one IPv6 /56 at full speed. Then stalled places beside honest clients: 200
# handshakes a second that acknowledge nothing of their reply from 512 addresses, beside
# uploads at 2 KiB/s; 255 addresses each holding two connections that say nothing, beside
# a household of 4 behind one address uploading at 2 KiB/s; 64 addresses holding their
# share with bodies at 3 KiB/s and a fresh handshake each every 0.2-0.8 s (and every
# 0.1-0.32 s), beside single clients and a household.
# See bench/README.md.
#
# Usage: bench/web-hostile.sh [QRXWebService binary] [seconds per attack]
#        (default: build/release/bin/WebService/QRXWebService, 60 s)
#        WEB_HOSTILE_ROUNDS="idle H B X messages pages rate components rows poison pagetime
#        retries bodies budget walbound oldstore options nul bomb storm Xruns frame
#        fullspeed readers stalls stallbody silent neverack hellos oneaddress late
#        slowbodies" (the
#        default) picks the rounds after the quiet one;
#        WEB_HOSTILE_SERVICE_CPUS (e.g. 0,1) pins the service to those processors;
#        WEB_HOSTILE_FLOOD_CPUS (e.g. 0,3) pins oneaddress's 2,048 bodies to those, apart
#        from the honest clients (on the script's own: 2,048 Python threads beside curl
#        leave it without a processor for a second and more, its handshake then stalled);
#        WEB_HOSTILE_RUNS (10) the runs of the storm and of -X, each of
#        WEB_HOSTILE_RUN_SECONDS (20).
#        The default rounds end with "pagex unread eightone eightmany eightx kills" (the
#        largest page asked for again and again; eight such pages, more than the service
#        keeps, viewed by peers that never read, at 100 a second from one address and 550
#        a second from 64, and slowhttptest -X on them; kills at a start):
#        WEB_HOSTILE_KILLS (200) the kills; and "reader popular letgo distant" (a reader
#        holding the store; a popular page; large pages let go; a distant client):
#        WEB_HOSTILE_READER_UPLOADERS ("0 1 8 16") the uploaders beside the reader,
#        WEB_HOSTILE_POPULAR ("8 5") the connections of each large-page address and the
#        uploads a second beside the popular page; and "readerlog fulldisk agedpages
#        bursthead farhello satellite killreader" (a reader beside uploads, messages and
#        sessions; the same on a full disk; pages that age; heads that buy a rank; far
#        silent handshakes; a client 700 ms away; kills under writers with a reader open):
#        WEB_HOSTILE_SERVICE_ADDRESS (127.100.0.1) the service's own address,
#        WEB_HOSTILE_STORE_UPLOADS (4) the 8 uploaders' uploads a second beside the reader,
#        WEB_HOSTILE_READER_SECONDS (60) the reader's hold, WEB_HOSTILE_AGED_PAGES (1200)
#        the pages stored and viewed once, WEB_HOSTILE_KILLED (3) the kills; and
#        "storerooms unstored walviews" (messages with long kinds replaced; sessions the
#        store did not keep, and a release it cannot serve; the log under page views):
#        WEB_HOSTILE_ROOMS ("empty full") the runs' room before the long messages,
#        WEB_HOSTILE_ROOMS_KIND (61440) and WEB_HOSTILE_ROOMS_TEXT (16) their kinds' and
#        texts' bytes; WEB_HOSTILE_VIEWED_PAGES (1500) the pages viewed; and
#        "fastbodies slowmegabodies waitflood prefix56" (the rooms shared by address: 1 MB
#        bodies at 16 KiB/s from 64 addresses, at 6 and 12 KiB/s from 32; one address
#        holding every place, its newcomers waiting; 300 addresses of one IPv6 /56):
#        WEB_HOSTILE_SLOW_MEGA_RATES ("6144 12288") the slow bodies' rates; and "unacked
#        silentpairs freshhello" (stalled places beside honest clients: peers never
#        acknowledging their reply from 512 addresses; two quiet connections from each of
#        255 addresses beside a household; fresh handshakes beside slow bodies):
#        WEB_HOSTILE_HOLD_PAYLOAD (none) what each quiet connection sends ("hello": a
#        ClientHello, "tls": a whole handshake).
#        Mounting the 40 MiB disk, tracefs, network namespaces and TUN devices needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin/WebService/QRXWebService}
seconds=${2:-60}
if [[ $# -eq 0 ]]; then cmake --build --preset release -j 4 --target QRXWebService >/dev/null; fi
rounds_wanted=" ${WEB_HOSTILE_ROUNDS:-idle H B X messages pages rate components rows poison pagetime retries bodies budget walbound oldstore options nul bomb storm Xruns frame fullspeed readers stalls stallbody silent neverack hellos oneaddress late slowbodies} "
[[ -n ${WEB_HOSTILE_ROUNDS:-} ]] || rounds_wanted+="pagex unread eightone eightmany eightx kills reader popular letgo distant readerlog fulldisk agedpages bursthead farhello satellite killreader storerooms unstored walviews fastbodies slowmegabodies waitflood prefix56 unacked silentpairs freshhello "
want() { [[ $rounds_wanted == *" $1 "* ]]; }
# The tools of the rounds wanted.
needed=(curl python3)
for r in H B X Xruns pagex eightx; do want "$r" && needed+=(slowhttptest) && break; done
if want rate; then needed+=(ab wrk); fi
if want readerlog || want fulldisk || want killreader || want unstored; then needed+=(sqlite3); fi
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || { echo "web-hostile: $tool is missing (bench/install-bench-deps)"; exit 2; }
done
work=$(mktemp -d)
service_pid=
distant_ns="" distant_device="" disk_mount="" page_probe=""
cleanup() {
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  jobs -p | xargs -r kill 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "web-hostile-$$" 2>/dev/null || true
  if [[ -n $distant_ns ]]; then ip netns del "$distant_ns" 2>/dev/null || true; fi
  if [[ -n $distant_device ]]; then ip link del "$distant_device" 2>/dev/null || true; fi
  if [[ -n $disk_mount ]]; then umount "$disk_mount" 2>/dev/null || true; fi
  if [[ -n $page_probe ]]; then page_probe_off; fi
  rm -rf "$work"
}
trap cleanup EXIT

# What the service is started under: WEB_HOSTILE_SERVICE_CPUS (a taskset list) pins it
# to those processors; a round may run it in a network namespace (service_in).
# A round may also give it an address of its own (service_address, a 127.x address it is
# bound to): curl then reaches it there through curl_to, web-peers.py through
# peers_service.
service_in=()
service_pin=()
service_address=""
curl_to=() peers_service=()
if [[ -n ${WEB_HOSTILE_SERVICE_CPUS:-} ]]; then service_pin=(taskset -c "$WEB_HOSTILE_SERVICE_CPUS"); fi
flood_pin=()
if [[ -n ${WEB_HOSTILE_FLOOD_CPUS:-} ]]; then flood_pin=(taskset -c "$WEB_HOSTILE_FLOOD_CPUS"); fi
start_service() { # [more options]
  local bind=()
  if [[ -n $service_address ]]; then bind=(--bind "$service_address"); fi
  "${service_in[@]}" "${service_pin[@]}" "$bin" --port 0 --data "$work/data" "${bind[@]}" "$@" >"$work/service.out" 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/service.out" && break; sleep 0.1; done
  port=$(grep -o 'localhost:[0-9]*' "$work/service.out" | cut -d: -f2)
  url=https://localhost:$port
  ca=$work/data/ca.pem
  curl_to=() peers_service=()
  if [[ -n $service_address ]]; then
    curl_to=(--connect-to "localhost:$port:$service_address:$port")
    peers_service=(--service "$service_address")
  fi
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
# A run whose page is the largest the service makes, some 2 MiB: every bound of a run
# document reached (StandIns/WebService/ResultPage.h), each text of characters the page
# escapes to five ("&amp;"). (The service before the bounds took 19,000 components
# with a score each, a 9 MiB page.)
python3 -c '
import json
def text(n, size): return str(n) + "&" * (size - len(str(n)))
print(json.dumps({"systemInfo": {text(r, 128): text(r, 512) for r in range(256)},
  "components": [{"componentInfo": {"familyGroup": text(p, 128), "phyModel": text(p, 512)},
                  "benchmarks": {text(s, 128): "1.5" for s in range(8)}} for p in range(128)]}))' >"$work/big.json"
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
  curl -s --cacert "$ca" --tlsv1.2 --tls-max 1.2 --http1.0 --connect-timeout 15 --max-time 75 "${curl_to[@]}" \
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

# Waits for the processes named, and for none when none is named (a bare `wait` would
# wait for the service too).
wait_for() { # pid...
  if (($#)); then wait "$@" 2>/dev/null || true; fi
}

# Honest uploads, one a second for `count` seconds, into `file`.
honest_quietly() { # count file
  local pids=()
  : >"$2"
  for _ in $(seq "$1"); do
    honest_upload >>"$2" &
    pids+=($!)
    sleep 1
  done
  wait_for "${pids[@]}"
}

# Honest uploads, one a second for `count` seconds, each in the background; then a
# summary line.
honest_round() { # name count
  local name=$1 count=$2 out=$work/honest-$1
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
  honest_quietly "$count" "$out"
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
  wait_for "${pids[@]}"
  rm -f "$work/stop"
}

# The session id a version check is given (its cookie), the check run under the command
# given before it, if any.
new_session() { # [command...]
  "$@" curl -s --cacert "$ca" --http1.0 -D - -o /dev/null -X POST "$url/api/GCPostCheckVersion/5.33" |
    sed -n 's/^Set-Cookie: JSESSIONID=\([0-9A-F]*\);.*/\1/p'
}

start_service
session=$(new_session)
post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/big.body" -o /dev/null
page=$(curl -s --cacert "$ca" --http1.0 -o /dev/null -w '%{size_download}' "$url/UserRun/1")
echo "service: $bin on port $port; big page $page bytes; session $session"
honest_round "quiet" 10
# The honest uploads of an attack: from its tenth second on, at least one.
rounds=$((seconds > 11 ? seconds - 10 : 1))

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
peak_reset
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
echo "  the service's peak RSS under ab and wrk: $(peak_mib) MiB"
fi
stop_service

answered() { awk '{ n++; if ($1 == "ok") ok++ } END { printf "%d of %d", ok, n }' "$1"; }

# ---- Payload and store rounds ------------------------------------------------------
# Each on a fresh service (data folder anew); `store_rounds` below runs the ones wanted.

# The documents: honest runs (the real run with its scores scaled), the issue's bombs
# and poison, the largest run the service takes (every bound reached) in distinct copies.
make_store_documents() {
  mkdir -p "$work/store"
  python3 - "$work/store" <<'PYEOF'
import base64, json, os, random, sys, zlib
out = sys.argv[1]
def write(name, text, field="payload"):
    code = base64.urlsafe_b64encode(zlib.compress(text.encode(), 9)).decode().replace("=", "*")
    open(os.path.join(out, name), "w").write(field + "=" + code)
prefix = "rawBenchData="
raw = open("tests/StandIns/fixtures/rawresults-rfd1111.dat").read()[len(prefix):].replace("*", "=")
real = json.loads(zlib.decompress(base64.urlsafe_b64decode(raw)))
real["systemInfo"]["qrxVersion"] = "5.33"
def scaled(factor):
    d = json.loads(json.dumps(real))
    for c in d["components"]:
        for k, v in c["benchmarks"].items():
            c["benchmarks"][k] = "%.1f" % (float(v) * factor)
    return d
labels = [(c.get("componentInfo", {}).get("familyGroup", "Memory Kit"), k) for c in real["components"] for k in c["benchmarks"]]
# Honest runs of other times and machines.
for i in range(12):
    write("honest-%d.body" % i, json.dumps(scaled(0.8 + 0.05 * i)))
for i in range(3000):
    write("more-%d.body" % i, json.dumps(scaled(0.5 + i / 3000)))
# The issue's components bomb: 349,505 empty components, 1 MiB inflated.
write("components-bomb.body", json.dumps({"components": [{}] * 349505}, separators=(",", ":")))
# The issue's row bomb: one component of 85,000 scores of distinct labels, 0.9 MiB inflated
# (within the payload bound of the service before).
write("row-bomb.body", json.dumps({"components": [{"benchmarks": {"s%d" % i: 1 for i in range(85000)}}]}, separators=(",", ":")))
# The issue's poison: 32 requests, each a real label 30,000 times at 1e300 (0.8 MiB, within
# the payload bound of the service before).
for i in range(32):
    family, label = labels[i % len(labels)]
    write("poison-%d.body" % i, json.dumps({"components": [{"componentInfo": {"familyGroup": family},
          "benchmarks": [{label: "1e300"}] * 30000}]}, separators=(",", ":")))
# The largest run the service takes (ResultPage.h's bounds), 200 distinct copies.
def text(n, size): return str(n) + "&" * (size - len(str(n)))
for copy in range(200):
    d = json.loads(json.dumps(real))
    d["systemInfo"] = {text(r, 128): text(r, 512) for r in range(256)}
    d["systemInfo"]["copy"] = str(copy)
    d["systemInfo"].pop(text(255, 128))
    d["components"] = [{"componentInfo": {"familyGroup": text(p, 128), "phyModel": text(p, 512)},
                        "benchmarks": {text(s, 128): "%.1f" % random.uniform(1, 1000) for s in range(8)}} for p in range(128)]
    write("largest-%d.body" % copy, json.dumps(d))
# The largest request: a version check with two payloads of 512 KiB that do not compress.
def code(data): return base64.urlsafe_b64encode(zlib.compress(data, 9)).decode().replace("=", "*")
blob = os.urandom(512 * 1024)
open(os.path.join(out, "request-largest.body"), "w").write("pbpayload=" + code(blob) + "&cepayload=" + code(blob) + "&")
PYEOF
}

# The number of runs stored and the database's size (its write-ahead log with it).
store_figures() {
  python3 - "$work/data/runs.db" <<'PYEOF'
import os, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
runs = db.execute("SELECT COUNT(*) FROM runs").fetchone()[0]
size = sum(os.path.getsize(sys.argv[1] + s) for s in ("", "-wal") if os.path.exists(sys.argv[1] + s))
print(runs, size)
PYEOF
}
hwm_mib() { awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$service_pid/status"; }
# Posts a body and appends the status to the file.
post_code() { # target body-file codes-file
  post "$1" "$2" -o /dev/null -w '%{http_code}\n' >>"$3" || echo 000 >>"$3"
}
# Posts one of the bodies matching the pattern, at random.
post_any_code() { # target glob codes-file
  local files=($2)
  post_code "$1" "${files[RANDOM % ${#files[@]}]}" "$3"
}
codes_of() { sort "$1" | uniq -c | awk '{ printf "%s%s x %s", (NR > 1 ? ", " : ""), $2, $1 }'; }
# Whether the binary knows the store's bound (the service before it did not).
store_bound_args() { if "$bin" --help 2>&1 | grep -q -- --max-store-mb; then echo "--max-store-mb $1"; fi; }
# An address's budget of runs an hour raised to N MiB, for the rounds that store many
# runs from the honest address (the service before had no budget).
budget_args() { if "$bin" --help 2>&1 | grep -q -- --address-mb-per-hour; then echo "--address-mb-per-hour $1"; fi; }

components_bomb_round() {
  rm -rf "$work/data"; start_service
  local started ended code
  started=$(date +%s.%N)
  code=$(post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/store/components-bomb.body" -o /dev/null -w '%{http_code}' || true)
  ended=$(date +%s.%N)
  echo "components bomb ($(stat -c %s "$work/store/components-bomb.body")-byte request): HTTP $code after" \
    "$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", b - a }') s, peak RSS $(hwm_mib) MiB"
  : >"$work/codes"
  during_loops "4 components-bomb loops" 4 post_code /apilog/fullbench/GCPostFullBenchmarks/blank \
    "$work/store/components-bomb.body" "$work/codes"
  read -r runs size < <(store_figures)
  echo "  bombs answered: $(codes_of "$work/codes"); peak RSS $(hwm_mib) MiB; runs stored $runs; database $((size >> 20)) MiB"
  stop_service
}

row_bomb_round() {
  local runs size runs2 size2
  for kind in row-bomb largest; do
    rm -rf "$work/data"; start_service
    read -r runs size < <(store_figures)
    : >"$work/codes"
    during_loops "4 $kind loops" 4 post_any_code /apilog/fullbench/GCPostFullBenchmarks/blank \
      "$work/store/$kind*.body" "$work/codes"
    read -r runs2 size2 < <(store_figures)
    echo "  $kind loops: $(codes_of "$work/codes"); database grew $(( (size2 - size) >> 20 )) MiB in $rounds s" \
      "($((runs2 - runs)) runs); peak RSS $(hwm_mib) MiB"
    stop_service
  done
  # The largest runs against a store bound of 64 MiB: it stops there, nothing dropped.
  rm -rf "$work/data"
  # shellcheck disable=SC2046
  start_service $(store_bound_args 64) $(budget_args 1024)
  : >"$work/codes"
  local files=("$work"/store/largest-*.body)
  for file in "${files[@]}" "${files[@]}"; do post_code /apilog/fullbench/GCPostFullBenchmarks/blank "$file" "$work/codes"; done
  read -r runs size < <(store_figures)
  echo "  the largest runs, each twice, against --max-store-mb 64: $(codes_of "$work/codes"); runs stored $runs;" \
    "database $((size >> 20)) MiB; on the service's error output: $(grep -c 'store is full' "$work/service.out" || true) line(s)"
  stop_service
}

# The service's mean time to answer `count` views of a page, in ms: from the request
# sent to the reply's first byte (the handshakes left out).
page_ms() { # id count
  for _ in $(seq "$2"); do
    curl -s --cacert "$ca" --http1.0 -o /dev/null -w '%{time_starttransfer} %{time_pretransfer}\n' "$url/UserRun/$1"
  done | awk '{ s += $1 - $2 } END { printf "%.1f", s / NR * 1000 }'
}

poison_round() {
  rm -rf "$work/data"; start_service
  local i before after t0 t1
  for i in $(seq 0 11); do post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/store/honest-$i.body" -o /dev/null; done
  before=$(curl -s --cacert "$ca" --http1.0 "$url/UserRun/1" | md5sum | cut -c1-12)
  t0=$(page_ms 1 50)
  : >"$work/codes"
  for i in $(seq 0 31); do post_code /apilog/fullbench/GCPostFullBenchmarks/blank "$work/store/poison-$i.body" "$work/codes"; done
  curl -s --cacert "$ca" --http1.0 "$url/UserRun/1" >"$work/page-after"
  after=$(md5sum <"$work/page-after" | cut -c1-12)
  t1=$(page_ms 1 50)
  echo "poisoning requests (32, $(cat "$work"/store/poison-*.body | wc -c) bytes): $(codes_of "$work/codes");" \
    "honest page $([[ $before == "$after" ]] && echo "unchanged" || echo "CHANGED"); best of 1CoreIntCPUBench" \
    "$(grep -o '<td>1CoreIntCPUBench</td>.*' "$work/page-after" | head -1 | sed -E 's#.*</div></div></td><td>([^<]*)</td>.*#\1#');" \
    "page view ${t0} ms before, ${t1} ms after; peak RSS $(hwm_mib) MiB"
  stop_service
}

page_time_round() {
  rm -rf "$work/data"
  # shellcheck disable=SC2046
  start_service $(budget_args 1024)
  local i t0 t1 runs size
  for i in $(seq 0 11); do post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/store/honest-$i.body" -o /dev/null; done
  t0=$(page_ms 1 100)
  ls "$work"/store/more-*.body | xargs -P 8 -I{} curl -s --cacert "$ca" --tlsv1.2 --http1.0 -o /dev/null \
    -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @{} "$url/apilog/fullbench/GCPostFullBenchmarks/blank"
  t1=$(page_ms 1 100)
  read -r runs size < <(store_figures)
  echo "page view of an honest run: ${t0} ms with 12 runs stored, ${t1} ms with $runs; peak RSS $(hwm_mib) MiB"
  stop_service
}

retries_round() {
  rm -rf "$work/data"; start_service
  local i runs size
  for i in $(seq 20); do
    post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/store/honest-0.body" >"$work/reply-$i" || true
  done
  read -r runs size < <(store_figures)
  echo "the same run sent 20 times: $(md5sum "$work"/reply-* | cut -c1-32 | sort -u | wc -l) different reply(ies);" \
    "$runs run(s) stored; peak RSS $(hwm_mib) MiB"
  stop_service
}

bodies_round() {
  rm -rf "$work/data"; start_service
  python3 - "$port" "$work/store/request-largest.body" "$ca" <<'PYEOF' >"$work/bodies.out"
import socket, ssl, sys, threading
port, body, ca = int(sys.argv[1]), open(sys.argv[2], "rb").read(), sys.argv[3]
context = ssl.create_default_context(cafile=ca)
context.maximum_version = ssl.TLSVersion.TLSv1_2
head = ("POST /api/GCPostCheckVersion/5.33 HTTP/1.0\r\nHost: localhost\r\nContent-Length: %d\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n\r\n" % len(body)).encode()
codes = []
start = threading.Barrier(256)
def one():
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=120) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as s:
                start.wait()
                s.sendall(head + body)
                reply = s.recv(64)
                codes.append(reply.split(b" ")[1].decode() if reply else "none")
    except Exception as e:
        codes.append(type(e).__name__)
threads = [threading.Thread(target=one) for _ in range(256)]
for t in threads: t.start()
for t in threads: t.join()
print(" ".join("%s x %d" % (c, codes.count(c)) for c in sorted(set(codes))))
PYEOF
  echo "256 bodies of the largest accepted request ($(stat -c %s "$work/store/request-largest.body") bytes) at once:" \
    "$(cat "$work/bodies.out"); peak RSS $(hwm_mib) MiB"
  stop_service
}

# ---- The store's rounds of the address budget, the write-ahead log, older stores,
# the options and NUL characters ----

# The real run and the largest run the service takes as JSON (web-peers.py uploads
# distinct copies of them), a run with a text of 500 KB in a component, one with a NUL
# in a label.
make_budget_documents() {
  python3 - "$work/store" <<'PYEOF'
import base64, json, os, sys, zlib
out = sys.argv[1]
def write(name, text):
    code = base64.urlsafe_b64encode(zlib.compress(text.encode(), 9)).decode().replace("=", "*")
    open(os.path.join(out, name), "w").write("payload=" + code)
raw = open("tests/StandIns/fixtures/rawresults-rfd1111.dat").read()[len("rawBenchData="):].replace("*", "=")
real = json.loads(zlib.decompress(base64.urlsafe_b64decode(raw)))
real["systemInfo"]["qrxVersion"] = "5.33"
json.dump(real, open(os.path.join(out, "real.json"), "w"))
def text(n, size): return str(n) + "&" * (size - len(str(n)))
largest = json.loads(json.dumps(real))
largest["systemInfo"] = {text(r, 128): text(r, 512) for r in range(255)}
largest["components"] = [{"componentInfo": {"familyGroup": text(p, 128), "phyModel": text(p, 512)},
                          "benchmarks": {text(s, 128): "%.1f" % (1 + s + p) for s in range(8)}} for p in range(128)]
json.dump(largest, open(os.path.join(out, "largest.json"), "w"))
big = json.loads(json.dumps(real))
big["components"][0]["componentInfo"]["socket"] = "s" * 500000
write("text500k.body", json.dumps(big))
nul = json.loads(json.dumps(real))
nul["components"][0]["benchmarks"]["1Core\u0000Int"] = "5"
write("nul.body", json.dumps(nul))
PYEOF
}

# The store's files in bytes: the database, its write-ahead log and the log's index.
files_bytes() { cat "$work/data/runs.db" "$work/data/runs.db-wal" "$work/data/runs.db-shm" 2>/dev/null | wc -c; }
# The bytes of the database's pages in use (its log read with it).
used_bytes() {
  python3 -c 'import sqlite3, sys; db = sqlite3.connect(sys.argv[1], timeout=30); q = lambda s: db.execute(s).fetchone()[0]
print((q("PRAGMA page_count") - q("PRAGMA freelist_count")) * q("PRAGMA page_size"))' "$work/data/runs.db"
}
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

# A run with a 500 KB text in a component; then one address (127.0.0.9) uploading
# distinct real runs on 8 connections at full speed, then another (127.0.0.10) the
# largest runs the service takes, while the honest client uploads from 127.0.0.1; the
# store's growth.
budget_round() {
  rm -rf "$work/data"; start_service
  local before after used source document code
  code=$(post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/store/text500k.body" -o /dev/null -w '%{http_code}' || true)
  echo "a run with a 500 KB text in a component ($(stat -c %s "$work/store/text500k.body")-byte request): HTTP $code"
  for source in 127.0.0.9:real 127.0.0.10:largest; do
    document=${source#*:} source=${source%:*}
    before=$(files_bytes) used=$(used_bytes)
    python3 bench/web-peers.py "$port" "$ca" runs "$work/store/$document.json" --source "$source" --count 8 \
      --seconds "$seconds" >"$work/runs.out" 2>&1 &
    attack_pid=$!
    honest_quietly "$rounds" "$work/honest-budget"
    wait "$attack_pid" 2>/dev/null || true
    after=$(files_bytes)
    echo "$(cat "$work/runs.out") ($document runs); the database's pages in use grew" \
      "$(mib $(($(used_bytes) - used))) MiB, its files $(mib $((after - before))) MiB (the log with them);" \
      "honest uploads from 127.0.0.1 $(answered "$work/honest-budget") answered in time"
  done
  stop_service
}

# Distinct real runs from 8 connections into a store of --max-store-mb 16 (its budget
# raised) while 4 loops view the largest page (readers that hold the log back): the
# store's files at their largest (sampled every 20 ms) and at the end.
wal_bound_round() {
  rm -rf "$work/data"
  # shellcheck disable=SC2046
  start_service $(store_bound_args 16) $(budget_args 1024)
  post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/big.body" -o /dev/null || true
  rm -f "$work/stop"
  (peak=0; while [[ ! -e $work/stop ]]; do b=$(files_bytes); ((b > peak)) && peak=$b; echo "$peak" >"$work/peak"; sleep 0.02; done) &
  local sampler=$! pids=() final
  for _ in 1 2 3 4; do
    (while [[ ! -e $work/stop ]]; do curl -s --cacert "$ca" --http1.0 -o /dev/null "$url/UserRun/1" || sleep 0.1; done) &
    pids+=($!)
  done
  python3 bench/web-peers.py "$port" "$ca" runs "$work/store/real.json" --source 127.0.0.9 --count 8 \
    --seconds "$seconds" >"$work/runs.out" 2>&1
  touch "$work/stop"
  wait_for "$sampler" "${pids[@]}"
  rm -f "$work/stop"
  final=$(files_bytes)
  read -r runs size < <(store_figures)
  echo "--max-store-mb 16: $(cat "$work/runs.out"); $runs runs stored; the store's files at most" \
    "$(mib "$(cat "$work/peak")") MiB, at the end $(mib "$final") MiB (the log $(stat -c %s "$work/data/runs.db-wal" 2>/dev/null || echo 0) bytes)"
  stop_service
}

# A store of the oldest layout (runs and scores tables only, as the first version kept
# them): 3 old runs, one with a 600-byte system text and one with 129 components. Then
# a new upload: the standings its page is drawn against, before and after the old
# pages are viewed, and the old runs' scores kept.
old_store_round() {
  rm -rf "$work/data"; mkdir -p "$work/data"
  python3 - "$work/data/runs.db" <<'PYEOF'
import base64, json, sqlite3, sys, zlib
raw = open("tests/StandIns/fixtures/rawresults-rfd1111.dat").read()[len("rawBenchData="):].replace("*", "=")
real = json.loads(zlib.decompress(base64.urlsafe_b64decode(raw)))
db = sqlite3.connect(sys.argv[1])
db.executescript("CREATE TABLE runs(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, received INTEGER NOT NULL, "
                 "session TEXT NOT NULL, document TEXT NOT NULL);"
                 "CREATE TABLE scores(run_id INTEGER NOT NULL REFERENCES runs(id), part INTEGER NOT NULL, "
                 "family TEXT NOT NULL, model TEXT NOT NULL, label TEXT NOT NULL, value REAL NOT NULL);")
for n in range(3):
    d = json.loads(json.dumps(real))
    for c in d["components"]:
        for k, v in c["benchmarks"].items():
            c["benchmarks"][k] = "%.1f" % (float(v) * (1 + n / 10))
    if n == 1:
        d["systemInfo"]["osName"] = "o" * 600
    if n == 2:
        d["components"] += [d["components"][3]] * (129 - len(d["components"]))
    run = db.execute("INSERT INTO runs(kind, received, session, document) VALUES('full', 0, 's', ?)", (json.dumps(d),)).lastrowid
    for part, c in enumerate(d["components"]):
        family = c.get("componentInfo", {}).get("familyGroup", "Memory Kit")
        for k, v in c["benchmarks"].items():
            db.execute("INSERT INTO scores VALUES(?, ?, ?, ?, ?, ?)",
                       (run, part, family, c.get("componentInfo", {}).get("phyModel", ""), k, float(v)))
db.commit()
PYEOF
  start_service
  local id best scores
  post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/upload.body" -o /dev/null
  id=4
  best() { curl -s --cacert "$ca" --http1.0 "$url/UserRun/$1" | grep -o 'best of [0-9]* stored runs' | head -1; }
  scores() { python3 -c 'import sqlite3, sys; db = sqlite3.connect(sys.argv[1], timeout=30); print(" ".join(str(db.execute("SELECT COUNT(*) FROM scores WHERE run_id = ?", (i,)).fetchone()[0]) for i in (1, 2, 3)))' "$work/data/runs.db"; }
  echo "a store of the oldest layout (3 old runs) and a new upload: its page against the $(best $id);" \
    "the old runs' score rows $(scores)"
  for old in 1 2 3; do
    curl -s --cacert "$ca" --http1.0 "$url/UserRun/$old" >"$work/old-page"
    echo "  old run $old ($(case $old in 1) echo "the real run";; 2) echo "a 600-byte system text";; 3) echo "129 components";; esac)):" \
      "$(grep -c '<td>1CoreIntCPUBench</td>' "$work/old-page") row(s) of 1CoreIntCPUBench," \
      "$(grep -q 'holds no components' "$work/old-page" && echo "\"holds no components\"" || echo "its components shown")"
  done
  echo "  after the old pages were viewed: the new page against the $(best $id); the old runs' score rows $(scores)"
  stop_service
}

# --connection-seconds inf, 1e12 and 1e10: refused at the start, or (the service before)
# an honest upload then.
options_round() {
  local value code
  for value in inf 1e12 1e10; do
    rm -rf "$work/data"
    "$bin" --port 0 --data "$work/data" --connection-seconds "$value" >"$work/service.out" 2>&1 &
    service_pid=$!
    for _ in $(seq 50); do grep -q listening "$work/service.out" && break; kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$service_pid" 2>/dev/null; then
      port=$(grep -o 'localhost:[0-9]*' "$work/service.out" | cut -d: -f2)
      url=https://localhost:$port ca=$work/data/ca.pem
      code=$(post /apilog/selbench/GCPostSelBenchmarks/blank "$work/upload.body" -o /dev/null -w '%{http_code}' || true)
      echo "--connection-seconds $value: the service started; an honest upload: HTTP $code"
      stop_service
    else
      wait "$service_pid" 2>/dev/null && code=0 || code=$?
      service_pid=
      echo "--connection-seconds $value: exit $code, $(wc -l <"$work/service.out") line(s): $(head -1 "$work/service.out")"
    fi
  done
}

# A run with a NUL in a label, and how its page shows the label.
nul_round() {
  rm -rf "$work/data"; start_service
  local code
  code=$(post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/store/nul.body" -o /dev/null -w '%{http_code}' || true)
  echo "a run with a NUL in a label: HTTP $code$( [[ $code == 200 ]] && echo "; its page shows the label as" \
    "\"$(curl -s --cacert "$ca" --http1.0 "$url/UserRun/1" | grep -ao '<td>1Core[^<]*</td>' | grep -av '1CoreIntCPUBench\|Float\|Mixed' | head -1 | tr -d '\0')\"")"
  stop_service
}

store_rounds() {
  local wanted=0 r
  for r in components rows poison pagetime retries bodies budget walbound oldstore options nul; do want "$r" && wanted=1; done
  [[ $wanted == 1 ]] || return 0
  make_store_documents
  if want components; then components_bomb_round; fi
  if want rows; then row_bomb_round; fi
  if want poison; then poison_round; fi
  if want pagetime; then page_time_round; fi
  if want retries; then retries_round; fi
  if want bodies; then bodies_round; fi
  make_budget_documents
  if want budget; then budget_round; fi
  if want walbound; then wal_bound_round; fi
  if want oldstore; then old_store_round; fi
  if want options; then options_round; fi
  if want nul; then nul_round; fi
}
store_rounds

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
page_bytes() { curl -s --cacert "$ca" --http1.0 --max-time 300 "${curl_to[@]}" -o /dev/null -w '%{size_download}' "$url/UserRun/$1"; }
# The run with the largest page this service shows: the old run above, or the largest
# run it takes (big.body, a page of some 2 MiB), whichever page is longer. A service
# that bounds run documents shows none of an old run's components beyond the bounds
# (a page of some 1 KB), one before the bounds all of them. Sets largest_run and
# page_size (so it runs in this shell).
largest_page_run() { # big|empty
  local old new old_size new_size
  old=$(store_old_run "$1")
  post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/big.body" -o /dev/null || true
  new=$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1], timeout=30).execute("SELECT MAX(id) FROM runs").fetchone()[0])' \
    "$work/data/runs.db")
  old_size=$(page_bytes "$old") new_size=$(page_bytes "$new")
  if ((new_size > old_size)); then largest_run=$new page_size=$new_size
  else largest_run=$old page_size=$old_size; fi
}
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

# A fresh service for run $run of the storm or of -X, with the largest page it shows
# in $largest_run (its size said at the first run).
fresh_run_on_the_largest_page() {
  fresh_service
  largest_page_run big
  if [[ $run == 1 ]]; then echo "  the page read: $page_size bytes"; fi
}

# The accept storm: 200 clients reading the largest page at 4 KiB/s, and 20,000 TCP
# connects a second (8 processes) keeping the newest 3,000 open.
if want storm; then
  survived=0 peaks=() honest_ok=0 honest_all=0
  for run in $(seq "$runs"); do
    fresh_run_on_the_largest_page
    python3 bench/web-peers.py "$port" "$ca" readers "/UserRun/$largest_run" --count 200 \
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
    wait_for "${storms[@]}"
    wait "$readers" 2>/dev/null || true
    rate=$(awk '{ n += $2; s += $5 } END { printf "%.0f", n / (s / NR) }' "$work/storm.out")
    run_result "  storm run $run: $rate connects/s" "$work/honest-storm"
  done
  runs_summary "accept storm"
fi

# slowhttptest -X on that page, as in the round above, on a fresh service each run.
if want Xruns; then
  survived=0 peaks=() honest_ok=0 honest_all=0
  for run in $(seq "$runs"); do
    fresh_run_on_the_largest_page
    peak_reset
    slowhttptest -X -c 12000 -r 100 -u "$url/UserRun/$largest_run" -k 1 -n 5 -w 512 -y 1024 -z 32 -l "$seconds" -p 5 \
      >"$work/slow-Xrun.out" 2>&1 &
    attack_pid=$!
    sleep 5
    honest_quietly "$rounds" "$work/honest-Xrun"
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
  largest_page_run empty
  echo "  the largest page: $page_size bytes"
  python3 bench/web-peers.py "$port" "$ca" readers "/UserRun/$largest_run" --count 64 --seconds "$seconds" \
    >"$work/readers.out" 2>&1 &
  attack_pid=$!
  sleep 5
  honest_round "64 slow page readers" "$rounds"
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/readers.out"
  service_survived || true
fi

# ---- Stalling handshakes and silent connects, each on a fresh service ----
# The attackers on addresses of their own (127.2.x.y, 127.0.0.2-127.0.0.255), the
# honest client on 127.0.0.1.

# Uploads whose bodies go at `rate` bytes a second (bench/web-peers.py paced), `count`
# of them one every `every` seconds; its summary line after the round's name. More
# options go to web-peers.py paced; the uploads run under the command in `peers_in`.
peers_in=()
paced_body=
paced_uploads() { # name rate count every [option...]
  "${peers_in[@]}" python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" paced "${paced_body:-$work/upload.body}" --rate "$2" --count "$3" \
    --every "$4" --cookie "$session" "${@:5}" >"$work/paced.out" 2>&1 || true
  echo "$1: $(tail -1 "$work/paced.out")"
  awk '$1 == "FAILED" { if (/ handshake: /) shake++; else if (/after [0-9]+ of /) cut++; else other++ }
    END { if (shake + cut + other) printf "  failed: %d in the handshake, %d cut after their head, %d otherwise\n", shake, cut, other }' \
    "$work/paced.out"
  grep FAILED "$work/paced.out" | head -3 | sed 's/^/  failed: /' || true
}

# 800 connections each sending a ClientHello a byte every 0.8 s, from 64 addresses, back
# as soon as one is let go; an honest upload every second for 20 s.
stalls_round() {
  fresh_service
  python3 bench/web-peers.py "$port" "$ca" stall --count 800 --interval 0.8 --addresses 64 --seconds 45 \
    >"$work/stall.out" 2>&1 &
  attack_pid=$!
  # Past the 8 s a head has: each place has been taken and given again.
  sleep 10
  honest_round "800 stalling handshakes" 20
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/stall.out"
  service_survived || true
}

# 255 such connections and one more (256, a byte every 0.5 s): uploads whose bodies go
# at 8 KiB/s (twice the minimum rate) and, meanwhile, 10 views of a result page.
stallbody_round() {
  fresh_service
  post /apilog/selbench/GCPostSelBenchmarks/blank "$work/upload.body" -o /dev/null || true
  python3 bench/web-peers.py "$port" "$ca" stall --count 256 --interval 0.5 --addresses 64 --seconds 45 \
    >"$work/stall.out" 2>&1 &
  attack_pid=$!
  sleep 10
  (for _ in $(seq 10); do
    curl -s --cacert "$ca" --http1.0 --connect-timeout 15 --max-time 75 -o /dev/null -w '%{http_code} %{time_total}\n' \
      "$url/UserRun/1" || true
    sleep 1
  done >"$work/views.out") &
  views=$!
  paced_uploads "256 stalling handshakes" 8192 10 2
  wait "$views" 2>/dev/null || true
  awk '{ n++; if ($1 == 200) ok++; if ($2 > most) most = $2 }
    END { printf "  page views meanwhile: %d of %d answered (HTTP 200), longest %.2f s\n", ok, n, most }' "$work/views.out"
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/stall.out"
  service_survived || true
}

# Silent TCP connects at 300 and at 1,500 a second from 254 addresses, the newest 3,000
# kept open; 16 uploads whose bodies go at 2 KiB/s (half the minimum rate: the real
# run's upload, 3.5 KB, takes some 1.7 s).
silent_round() {
  local rate
  for rate in 300 1500; do
    fresh_service
    "$work/connect-storm" 127.0.0.1 "$port" "$rate" 3000 45 254 >"$work/silent.out" &
    attack_pid=$!
    # Past the time the storm needs to hold its 3,000 (10 s at 300 a second).
    sleep 12
    paced_uploads "$rate silent connects a second" 2048 16 1
    wait "$attack_pid" 2>/dev/null || true
    sed 's/^/  /' "$work/silent.out"
    service_survived || true
  done
}

if want stalls; then stalls_round; fi
if want stallbody; then stallbody_round; fi
if want silent; then silent_round; fi

# ---- Standing without moving, one address's crowd: each on a fresh
# service, the attackers on addresses of their own ----

# Views of the result page `id` meanwhile, one a second for `count` seconds, into
# `file`; its summary line once they are done.
views_meanwhile() { # id count file
  (for _ in $(seq "$2"); do
    curl -s --cacert "$ca" --http1.0 --connect-timeout 15 --max-time 75 -o /dev/null \
      -w '%{http_code} %{time_appconnect} %{time_total}\n' "$url/UserRun/$1" &
    sleep 1
  done
  wait) >"$3"
}
views_summary() { # file
  sort -k3,3n "$1" | awk '{ n++; if ($1 == 200 && $2 <= 15 && $3 - $2 <= 60) ok++; else failed[$1]++; t[n] = $3 }
    END { printf "  page views meanwhile: %d of %d answered in time, median %.2f s, longest %.2f s", ok, n,
            t[int((n + 1) / 2)], t[n]
          for (code in failed) printf "; %d with HTTP %s", failed[code], code; printf "\n" }'
}

# 200 handshakes a second from 127.66/16, each sending a head the service refuses (400)
# and then acknowledging nothing of the reply: the service and every peer run in a
# network namespace of their own, where an nftables rule drops the service's TLS
# application records to 127.66/16. 10 uploads whose bodies go at 2 KiB/s.
# With `addresses` and `uploads` given (the round `unacked`): from that many addresses of
# 127.66/16 (more than the places), with that many uploads.
neverack_round() { # [addresses uploads]
  local addresses=${1:-254} uploads=${2:-10}
  if ! command -v nft >/dev/null || ! command -v ip >/dev/null; then
    echo "never-acknowledging handshakes: skipped (needs nft from nftables and ip from iproute2)"
    return 0
  fi
  local ns=web-hostile-$$
  if ! ip netns add "$ns" 2>/dev/null; then
    echo "never-acknowledging handshakes: skipped (no network namespace: needs root)"
    return 0
  fi
  ip -n "$ns" link set lo up
  stop_service
  rm -rf "$work/data"
  service_in=(ip netns exec "$ns")
  start_service
  ip netns exec "$ns" nft -f - <<RULES
table inet web_hostile {
  chain out {
    type filter hook output priority 0;
    ip daddr 127.66.0.0/16 tcp sport $port @ih,0,8 0x17 counter drop
  }
}
RULES
  session=$(new_session ip netns exec "$ns")
  ip netns exec "$ns" python3 bench/web-peers.py "$port" "$ca" neverack --rate 200 --addresses "$addresses" \
    --seconds $((30 + uploads)) >"$work/neverack.out" 2>&1 &
  attack_pid=$!
  # Past the 10 s a reply's connection has.
  sleep 12
  peers_in=(ip netns exec "$ns")
  paced_uploads "200 never-acknowledging handshakes a second from $addresses addresses" 2048 "$uploads" 1
  peers_in=()
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/neverack.out"
  ip netns exec "$ns" nft list ruleset | grep -o 'counter packets [0-9]* bytes [0-9]*' |
    sed 's/^counter packets \([0-9]*\) bytes \([0-9]*\)/  the service'"'"'s records dropped: \1 packets, \2 bytes/'
  service_survived || true
  stop_service
  service_in=()
  ip netns del "$ns"
}

# Whole ClientHellos that stall once the service answers them (bench/connect-storm.c
# sending the hello of bench/web-peers.py), at 800 and at 3,000 connects a second from
# 254 addresses, the newest 256 kept open; 10 uploads whose bodies go at 2 KiB/s, then 10
# at 8 KiB/s.
hellos_round() {
  local rate
  for rate in 800 3000; do
    fresh_service
    python3 bench/web-peers.py "$port" "$ca" hello "$work/hello.bin"
    "$work/connect-storm" 127.0.0.1 "$port" "$rate" 256 40 254 "$work/hello.bin" >"$work/hellos.out" &
    attack_pid=$!
    sleep 8
    paced_uploads "$rate stalling hellos a second" 2048 10 1
    paced_uploads "$rate stalling hellos a second" 8192 10 1
    wait "$attack_pid" 2>/dev/null || true
    sed 's/^/  /' "$work/hellos.out"
    service_survived || true
  done
}

# 2,048 connections from one address (127.77.0.1), each posting a body of the largest
# size the service reads at 17 KiB/s, and again whenever it is let go or refused; an
# honest upload and a view of a result page every second.
oneaddress_round() {
  fresh_service
  post /apilog/selbench/GCPostSelBenchmarks/blank "$work/upload.body" -o /dev/null || true
  bound=$(python3 bench/web-peers.py "$port" "$ca" bound)
  "${flood_pin[@]}" python3 bench/web-peers.py "$port" "$ca" bodies --count 2048 --length "$bound" --rate 17408 --net 127.77 \
    --addresses 1 --processes 8 --seconds $((rounds + 25)) >"$work/bodies.out" 2>&1 &
  attack_pid=$!
  sleep 15
  views_meanwhile 1 "$rounds" "$work/views.out" &
  views=$!
  honest_round "2,048 bodies, one address" "$rounds"
  wait "$views" 2>/dev/null || true
  views_summary "$work/views.out"
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/bodies.out"
  service_survived || true
}

if want neverack; then neverack_round; fi
if want unacked; then neverack_round 512 20; fi
if want hellos; then hellos_round; fi
if want oneaddress; then oneaddress_round; fi

# ---- Late hellos and slow bodies: each on a fresh service, the attackers on
# addresses of their own, the honest client on 127.0.0.1 ----

# A view of run 1's page (the real run's: a small page) every second, and 16 uploads at
# 8 KiB/s, then 16 at 2 KiB/s, one a second, under Tarvoset's time-outs; the service's
# processor time meanwhile.
service_seconds_so_far() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15) / hz }' "/proc/$service_pid/stat" 2>/dev/null || echo "?"
}
uploads_and_views() { # name
  local views cpu started=$SECONDS
  cpu=$(service_seconds_so_far)
  views_meanwhile 1 36 "$work/views.out" &
  views=$!
  paced_uploads "$1, uploads at 8 KiB/s" 8192 16 1
  paced_uploads "$1, uploads at 2 KiB/s" 2048 16 1
  wait "$views" 2>/dev/null || true
  views_summary "$work/views.out"
  if kill -0 "$service_pid" 2>/dev/null; then
    echo "  the service's processor time: $(awk -v a="$cpu" -v b="$(service_seconds_so_far)" 'BEGIN { printf "%.1f", b - a }') s" \
      "in $((SECONDS - started)) s"
  fi
}

# 250 connects a second from 32 addresses (127.4/16), each sending its ClientHello 0.6 s
# after its connect and nothing more, for 60 s.
late_round() {
  fresh_service
  post /apilog/selbench/GCPostSelBenchmarks/blank "$work/upload.body" -o /dev/null || true
  python3 bench/web-peers.py "$port" "$ca" late --rate 250 --wait 0.6 --addresses 32 --seconds 60 \
    >"$work/late.out" 2>&1 &
  attack_pid=$!
  # Past the 8 s a head has: every late hello has had its time.
  sleep 10
  uploads_and_views "250 late hellos a second"
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/late.out"
  service_survived || true
}

# 256 connections from 32 addresses (127.3/16), each within its share, posting bodies of
# the largest size the service reads at 3 KiB/s, and again whenever let go, for 60 s.
slowbodies_round() {
  fresh_service
  post /apilog/selbench/GCPostSelBenchmarks/blank "$work/upload.body" -o /dev/null || true
  bound=$(python3 bench/web-peers.py "$port" "$ca" bound)
  python3 bench/web-peers.py "$port" "$ca" bodies --count 256 --length "$bound" --rate 3072 --addresses 32 \
    --seconds 60 >"$work/bodies.out" 2>&1 &
  attack_pid=$!
  sleep 10
  uploads_and_views "256 bodies at 3 KiB/s"
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/bodies.out"
  service_survived || true
}

if want late; then late_round; fi
if want slowbodies; then slowbodies_round; fi
stop_service

# ---- The largest page asked for again and again, and kills at a start ----
# The page rounds each on a fresh service that holds the largest run it takes (its page
# some 2.1 MB, run 1) and the real run (run 2); the attackers on addresses of their own
# (127.5.x.y through bench/bind-source.c, 127.3.x.y), the honest client on 127.0.0.1:
# one view of run 2's page a second and uploads whose bodies go at 8 KiB/s.

# The service's processor time so far, in seconds.
service_cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15) / hz }' "/proc/$service_pid/stat" 2>/dev/null || echo "?"
}
page_round_service() {
  fresh_service
  post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/big.body" -o /dev/null || true
  post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/upload.body" -o /dev/null || true
  echo "  the largest page: $(page_bytes 1) bytes"
}
# 30 views of run 2's page, one a second, and 15 uploads at 8 KiB/s, one every 2 s,
# under Tarvoset's time-outs; the summary after the round's name, and the service's
# processor time meanwhile.
honest_views_and_uploads() { # name
  local views cpu started=$SECONDS
  cpu=$(service_cpu_seconds)
  views_meanwhile 2 30 "$work/views.out" &
  views=$!
  paced_uploads "$1" 8192 15 2
  wait "$views" 2>/dev/null || true
  views_summary "$work/views.out"
  if kill -0 "$service_pid" 2>/dev/null; then
    echo "  the service's processor time: $(awk -v a="$cpu" -v b="$(service_cpu_seconds)" 'BEGIN { printf "%.1f", b - a }') s" \
      "in $((SECONDS - started)) s; peak RSS $(peak_mib) MiB"
  fi
}

# slowhttptest -X at 100 connections a second on the largest page, from 254 addresses.
pagex_round() {
  page_round_service
  gcc -O2 -shared -fPIC -o "$work/bind-source.so" bench/bind-source.c -ldl
  BIND_SOURCE_FIRST=127.5.0.1 BIND_SOURCE_COUNT=254 LD_PRELOAD=$work/bind-source.so \
    slowhttptest -X -c 12000 -r 100 -u "https://127.0.0.1:$port/UserRun/1" -k 1 -n 5 -w 512 -y 1024 -z 32 \
    -l $((seconds + 10)) -p 5 >"$work/slow-pagex.out" 2>&1 &
  attack_pid=$!
  sleep 10
  peak_reset
  honest_views_and_uploads "slowhttptest -X at 100/s on the largest page"
  kill "$attack_pid" 2>/dev/null || true
  wait "$attack_pid" 2>/dev/null || true
  sed 's/\x1b\[[0-9;]*[A-Za-z]//g' "$work/slow-pagex.out" |
    grep -E "^(pending|connected|error|closed|service available):" | tail -5 | tr -s ' \t' ' ' | paste -sd';' |
    sed "s/^/  slowhttptest -X at its last report: /"
  service_survived || true
}

# 512 peers from 254 addresses asking for the largest page and never reading.
unread_round() {
  page_round_service
  python3 bench/web-peers.py "$port" "$ca" readers /UserRun/1 --rate 0 --window 4096 --count 512 --net 127.3 \
    --addresses 254 --processes 6 --seconds $((seconds + 10)) \
    >"$work/unread.out" 2>&1 &
  attack_pid=$!
  sleep 10
  peak_reset
  honest_views_and_uploads "512 never-reading peers of the largest page"
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/unread.out"
  service_survived || true
}

# A store of the oldest layout (the tables runs and scores alone) with 2,000 real runs:
# WEB_HOSTILE_KILLS (200) starts, each of a fresh copy, killed (SIGKILL) at a random
# moment of its first 50 ms, then as many at a random moment before it listens; after
# each, a start that is let be: whether it opens the store, with every run and score,
# the standings of every run and an integrity check that passes. Then a store holding the column `address` but not `charge` (what a kill
# between the two left with the service before).
kills_round() {
  stop_service
  python3 - "$bin" "$work/kills" "${WEB_HOSTILE_KILLS:-200}" <<'PYEOF'
import base64, json, os, random, shutil, signal, sqlite3, subprocess, sys, time, zlib
program, work, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
RUNS = 2000
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
pristine, data = os.path.join(work, "pristine"), os.path.join(work, "data")

def start(folder):
    return subprocess.Popen([program, "--port", "0", "--data", folder], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)

def serve(folder):
    """A start let be: (opened, seconds to listen, its output), then stopped."""
    began = time.monotonic()
    service = start(folder)
    said = ""
    for line in service.stdout:
        said += line
        if "listening" in line:
            break
    opened = "listening" in said
    took = time.monotonic() - began
    service.send_signal(signal.SIGTERM)
    said += service.communicate(timeout=60)[0]
    return opened, took, said

# The certificates of a first start on an empty folder, then the old store beside them.
serve(pristine)
for suffix in ("", "-wal", "-shm"):
    if os.path.exists(os.path.join(pristine, "runs.db" + suffix)):
        os.remove(os.path.join(pristine, "runs.db" + suffix))
raw = open("tests/StandIns/fixtures/rawresults-rfd1111.dat").read()[len("rawBenchData="):].replace("*", "=")
real = json.loads(zlib.decompress(base64.urlsafe_b64decode(raw)))
db = sqlite3.connect(os.path.join(pristine, "runs.db"))
db.executescript("CREATE TABLE runs(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, received INTEGER NOT NULL, "
                 "session TEXT NOT NULL, document TEXT NOT NULL);"
                 "CREATE TABLE scores(run_id INTEGER NOT NULL REFERENCES runs(id), part INTEGER NOT NULL, "
                 "family TEXT NOT NULL, model TEXT NOT NULL, label TEXT NOT NULL, value REAL NOT NULL);")
scores = 0
for n in range(RUNS):
    d = json.loads(json.dumps(real))
    for c in d["components"]:
        for k, v in c["benchmarks"].items():
            c["benchmarks"][k] = "%.3f" % (float(v) * (1 + n / 10000))
    run = db.execute("INSERT INTO runs(kind, received, session, document) VALUES('full', 0, 's', ?)",
                     (json.dumps(d),)).lastrowid
    for part, c in enumerate(d["components"]):
        family = c.get("componentInfo", {}).get("familyGroup", "Memory Kit")
        for k, v in c["benchmarks"].items():
            db.execute("INSERT INTO scores VALUES(?, ?, ?, ?, ?, ?)",
                       (run, part, family, c.get("componentInfo", {}).get("phyModel", ""), k, float(v)))
            scores += 1
db.commit()
db.close()

def fresh(extra=""):
    shutil.rmtree(data, ignore_errors=True)
    shutil.copytree(pristine, data)
    if extra:
        db = sqlite3.connect(os.path.join(data, "runs.db"))
        db.executescript(extra)
        db.close()

def columns():
    db = sqlite3.connect(os.path.join(data, "runs.db"), timeout=30)
    names = {row[1] for row in db.execute("PRAGMA table_info(runs)")}
    version = db.execute("PRAGMA user_version").fetchone()[0]
    db.close()
    return names, version

def whole():
    """What is wrong with the store after a start (empty: nothing)."""
    db = sqlite3.connect(os.path.join(data, "runs.db"), timeout=30)
    q = lambda sql: db.execute(sql).fetchone()[0]
    wrong = []
    if q("SELECT COUNT(*) FROM runs") != RUNS: wrong.append("runs %d" % q("SELECT COUNT(*) FROM runs"))
    if q("SELECT COUNT(*) FROM scores") != scores: wrong.append("scores %d" % q("SELECT COUNT(*) FROM scores"))
    counted = q("SELECT COALESCE(SUM(runs), 0) FROM standings WHERE family = 'Processor' AND label = '1CoreIntCPUBench'")
    if counted != RUNS: wrong.append("standings %d" % counted)
    if q("PRAGMA integrity_check") != "ok": wrong.append("integrity")
    db.close()
    return wrong

fresh()
opened, took, said = serve(data)
print("kills: a store of the oldest layout, %d runs and %d scores (%.1f MB); a start let be listens after %.3f s"
      % (RUNS, scores, os.path.getsize(os.path.join(pristine, "runs.db")) / 1e6, took), flush=True)
# Kills within the first 50 ms, then within the whole start (until it listens).
for window in (0.05, took):
    states, failed, broken = {}, [], []
    for k in range(count):
        fresh()
        service = start(data)
        time.sleep(random.uniform(0, window))
        service.kill()
        service.wait()
        names, version = columns()
        added = len({"paged", "digest", "address", "charge"} & names)
        state = ("set up" if version >= 2 else
                 "as it was" if added == 0 else "%d of 4 new columns, standings not counted" % added)
        states[state] = states.get(state, 0) + 1
        opened, _, said = serve(data)
        if not opened:
            failed.append((state, said.strip().splitlines()[-1] if said.strip() else "no output"))
        elif whole():
            broken.append((state, ", ".join(whole())))
    print("kills: %d starts killed within their first %.0f ms; the store after the kill: %s" %
          (count, window * 1000, "; ".join("%s %d" % (s, n) for s, n in sorted(states.items()))), flush=True)
    print("  the next start opened it %d of %d times, with every run, score and standing and an integrity"
          " check that passes %d of %d" % (count - len(failed), count, count - len(failed) - len(broken), count),
          flush=True)
    for state, line in failed[:3] + broken[:3]:
        print("  after a kill (%s): %s" % (state, line), flush=True)

fresh("ALTER TABLE runs ADD COLUMN paged INTEGER NOT NULL DEFAULT 0; ALTER TABLE runs ADD COLUMN digest BLOB; "
      "CREATE UNIQUE INDEX runs_by_digest ON runs(digest); ALTER TABLE runs ADD COLUMN address TEXT;")
results = []
for _ in range(2):
    opened, took, said = serve(data)
    results.append("opened, %s" % (", ".join(whole()) or "every run, score and standing, integrity ok")
                   if opened else "refused: " + said.strip().splitlines()[-1])
print("a store holding address but not charge: the first start %s; the second %s" % tuple(results), flush=True)
PYEOF
}

# ---- More large pages than the service keeps ----
# Each on a fresh service holding eight runs whose pages are the largest it makes (some
# 2.1 MB each, 17 MB for the eight, beyond the 8 MiB of pages it keeps) and the real
# run (run 2); the attackers on addresses of their own (127.8.x.y, 127.5.x.y through
# bench/bind-source.c), the honest client on 127.0.0.1: one view of run 2's page a second
# and uploads whose bodies go at 8 KiB/s.

# A fresh service holding `count` distinct runs whose pages are the largest it makes
# (runs 1 and 3 on, their pages in large_pages) and the real run (run 2).
large_pages=()
large_pages_service() { # count
  local copy
  stop_service
  rm -rf "$work/data"
  # More than an address's hourly budget: room for them from one.
  # shellcheck disable=SC2046
  start_service $(budget_args 1024)
  # Each with another first system text of the same length: a distinct run, its page
  # as large.
  rm -rf "$work/large"
  python3 - "$work/big.json" "$work/large" "$1" <<'PYEOF'
import base64, json, os, sys, zlib
document = json.load(open(sys.argv[1]))
first = next(iter(document["systemInfo"]))
text = document["systemInfo"][first]
os.makedirs(sys.argv[2])
for copy in range(1, int(sys.argv[3]) + 1):
    document["systemInfo"][first] = str(copy) + text[len(str(copy)):]
    code = base64.urlsafe_b64encode(zlib.compress(json.dumps(document).encode(), 9)).decode().replace("=", "*")
    open(os.path.join(sys.argv[2], "%d.body" % copy), "w").write("payload=" + code)
PYEOF
  large_pages=()
  for copy in $(seq "$1"); do
    post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/large/$copy.body" -o /dev/null || true
    if ((copy == 1)); then post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/upload.body" -o /dev/null || true; fi
    large_pages+=("/UserRun/$((copy == 1 ? 1 : copy + 1))")
  done
}
eight_pages_service() {
  large_pages_service 8
  echo "  the eight pages: $(for page in "${large_pages[@]}"; do page_bytes "${page##*/}"; echo; done | paste -sd' ') bytes"
}

# Views of the eight pages that never read, at `rate` a second from `addresses` addresses.
eight_unread_round() { # rate addresses
  eight_pages_service
  python3 bench/web-peers.py "$port" "$ca" neverread "${large_pages[@]}" --rate "$1" --addresses "$2" --net 127.8 \
    --seconds $((seconds + 10)) >"$work/neverread.out" 2>&1 &
  attack_pid=$!
  sleep 10
  peak_reset
  honest_views_and_uploads "views of eight large pages never read, $1 a second from $2 address(es)"
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/neverread.out"
  service_survived || true
}

# slowhttptest -X on each of the eight pages at once (13 connections a second on each),
# from 254 addresses.
eight_x_round() {
  local page pids=()
  if ! command -v slowhttptest >/dev/null; then
    echo "slowhttptest -X on eight large pages: skipped (no slowhttptest: bench/install-bench-deps)"
    return 0
  fi
  eight_pages_service
  gcc -O2 -shared -fPIC -o "$work/bind-source.so" bench/bind-source.c -ldl
  for page in "${large_pages[@]}"; do
    BIND_SOURCE_FIRST=127.5.0.1 BIND_SOURCE_COUNT=254 LD_PRELOAD=$work/bind-source.so \
      slowhttptest -X -c 1500 -r 13 -u "https://127.0.0.1:$port$page" -k 1 -n 5 -w 512 -y 1024 -z 32 \
      -l $((seconds + 10)) -p 5 >"$work/slow-eight-${page##*/}.out" 2>&1 &
    pids+=($!)
  done
  sleep 10
  peak_reset
  honest_views_and_uploads "slowhttptest -X on eight large pages, 13/s each"
  kill "${pids[@]}" 2>/dev/null || true
  wait_for "${pids[@]}"
  sed 's/\x1b\[[0-9;]*[A-Za-z]//g' "$work/slow-eight-1.out" |
    grep -E "^(pending|connected|error|closed|service available):" | tail -5 | tr -s ' \t' ' ' | paste -sd';' |
    sed "s/^/  slowhttptest -X on the first page at its last report: /"
  service_survived || true
}

if want pagex; then pagex_round; fi
if want unread; then unread_round; fi
if want eightone; then eight_unread_round 100 1; fi
if want eightmany; then eight_unread_round 550 64; fi
if want eightx; then eight_x_round; fi
if want kills; then kills_round; fi

# ---- A reader of the store, a popular page, large pages let go, a distant client ----
# Each on a fresh service; the uploaders and viewers on addresses of their own, the
# honest client on 127.0.0.1. Each line ends with the machine's load average.

load_average() { cut -d' ' -f1-3 /proc/loadavg; }
rss_mib() { awk '/VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$service_pid/status" 2>/dev/null || echo "?"; }
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }
# The uploads answered 200 in lines of web-peers.py runs.
answered_200() { cat "$@" 2>/dev/null | grep -o '200 x [0-9]*' | awk '{ n += $3 } END { print n + 0 }'; }
# The real run as JSON (web-peers.py runs uploads distinct copies of it).
real_document() { [[ -e $work/store/real.json ]] || { mkdir -p "$work/store" && make_budget_documents; }; }

# A store of --max-store-mb 17 at its bound, a reader holding a read transaction open on
# it (what `sqlite3 runs.db` with `BEGIN; SELECT count(*) FROM runs;` does): distinct
# real runs fill nine tenths of the runs' room (as many as fill it measured once, on a
# store with no reader), then, the reader begun, 16 connections from 127.0.0.9 upload
# more until the first 507 (the log the reader holds back has filled the bound). Then
# `uploaders` connections from 127.0.0.10 go on uploading (and getting 507) while, for
# 30 s, clients one after the other send their first version check (no cookie, a PBREQ
# payload: a session and a message stored) and, beside them, version checks that store
# nothing (a known session, no payload) come one after the other. Then the uploaders
# stop and the reader goes: how soon an upload from 127.0.0.1 (one every 0.1 s) is taken
# again, and whether every upload answered 200 is in the store.
store_runs=
reader_service() {
  stop_service
  rm -rf "$work/data"
  # shellcheck disable=SC2046
  start_service $(store_bound_args 17) $(budget_args 1024)
}
reader_round() { # uploaders
  local n=$1 known reader uploaders="" checks began gone code stored
  real_document
  if [[ -z $store_runs ]]; then
    reader_service
    python3 bench/web-peers.py "$port" "$ca" runs "$work/store/real.json" --source 127.0.0.9 --count 16 --until 507 \
      --seconds 300 >"$work/fill.out" 2>&1 || true
    store_runs=$(answered_200 "$work/fill.out")
    echo "a store of --max-store-mb 17 with no reader: full after $store_runs real runs"
  fi
  reader_service
  echo '{"PBREQ": {"CPM": "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz", "RF": 3200}}' >"$work/check.json"
  printf 'pbpayload=%s' "$(encode "$work/check.json")" >"$work/check.body"
  known=$(new_session)
  python3 bench/web-peers.py "$port" "$ca" runs "$work/store/real.json" --source 127.0.0.9 --count 16 \
    --total $((store_runs * 9 / 10)) --seconds 300 >"$work/prefill.out" 2>&1 || true
  rm -f "$work/reader.go"
  python3 - "$work/data/runs.db" "$work/reader.go" <<'PYEOF' &
import os, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN")
db.execute("SELECT count(*) FROM runs").fetchone()
while not os.path.exists(sys.argv[2]):
    time.sleep(0.01)
db.close()
PYEOF
  reader=$!
  sleep 0.5
  began=$(date +%s.%N)
  python3 bench/web-peers.py "$port" "$ca" runs "$work/store/real.json" --source 127.0.0.9 --count 16 --until 507 \
    --seconds 900 --timeout 150 >"$work/fill.out" 2>&1 || true
  echo "a reader holding the store, $n uploader(s) getting 507: the store at its bound $(seconds_since "$began") s" \
    "after the reader began (load $(load_average))"
  echo "  before the reader: $(cat "$work/prefill.out")"
  echo "  to the bound: $(cat "$work/fill.out")"
  rm -f "$work/uploaders.out"
  if ((n > 0)); then
    python3 bench/web-peers.py "$port" "$ca" runs "$work/store/real.json" --source 127.0.0.10 --count "$n" \
      --seconds 900 --timeout 150 >"$work/uploaders.out" 2>&1 &
    uploaders=$!
    sleep 2
  fi
  python3 bench/web-peers.py "$port" "$ca" requests /api/GCPostCheckVersion/5.33 --body "$work/check.body" \
    --one-at-a-time --rate 1 --seconds 30 --timeout 150 >"$work/first.out" 2>&1 &
  checks=$!
  python3 bench/web-peers.py "$port" "$ca" requests /api/GCPostCheckVersion/5.33 --body /dev/null --cookie "$known" \
    --one-at-a-time --rate 1 --seconds 30 --timeout 150 >"$work/nothing.out" 2>&1 || true
  wait "$checks" 2>/dev/null || true
  echo "  a client's first version check (a session and a message stored): $(cat "$work/first.out") (load $(load_average))"
  echo "  version checks that store nothing: $(cat "$work/nothing.out")"
  # The uploaders stop first: their runs would fill the room the reader's log leaves.
  if [[ -n $uploaders ]]; then
    kill -TERM "$uploaders" 2>/dev/null || true
    wait "$uploaders" 2>/dev/null || true
    echo "  the uploaders: $(cat "$work/uploaders.out")"
  fi
  touch "$work/reader.go"
  wait "$reader" 2>/dev/null || true
  gone=$(date +%s.%N)
  # Not stored before: its first 200 is the store taking uploads again.
  for _ in $(seq 300); do
    code=$(post /apilog/fullbench/GCPostFullBenchmarks/blank "$work/upload.body" -o /dev/null -w '%{http_code}' || true)
    [[ $code == 200 ]] && break
    sleep 0.1
  done
  echo "  once the reader went: an upload from 127.0.0.1 answered $code $(seconds_since "$gone") s after"
  stored=$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1], timeout=30).execute("SELECT COUNT(*) FROM runs").fetchone()[0])' \
    "$work/data/runs.db")
  echo "  uploads answered 200: $(($(answered_200 "$work/prefill.out" "$work/fill.out" "$work/uploaders.out") + (code == 200)));" \
    "runs stored: $stored"
  service_survived || true
}

# One page viewed 20 times a second from 127.0.0.1 (run 2's, the real run's: a small
# page) while uploads from 127.0.0.9 change its standings `uploads` times a second (5),
# beside two addresses (127.8.0.1 and 127.8.0.2) each viewing large pages on
# `connections` connections (8), read at full speed: 64 distinct pages, each connection
# its own share of them in turn, so that no view finds its page kept; for 60 s.
popular_round() { # [connections [uploads]]
  local connections=${1:-8} rate=${2:-5} readers="" uploads=""
  large_pages_service 64
  real_document
  if ((connections > 0)); then
    python3 bench/web-peers.py "$port" "$ca" readers "${large_pages[@]}" --full-speed --window 0 \
      --count $((2 * connections)) --net 127.8 --addresses 2 --processes $((2 * connections)) --seconds 75 \
      >"$work/readers.out" 2>&1 &
    readers=$!
  fi
  if ((rate > 0)); then
    python3 bench/web-peers.py "$port" "$ca" runs "$work/store/real.json" --source 127.0.0.9 --count 5 --rate "$rate" \
      --seconds 70 >"$work/runs.out" 2>&1 &
    uploads=$!
  fi
  sleep 5
  python3 bench/web-peers.py "$port" "$ca" requests /UserRun/2 --rate 20 --seconds 60 --within 1 \
    >"$work/popular.out" 2>&1 || true
  echo "a popular page, uploads $rate a second, beside two addresses viewing large pages on $connections connections" \
    "each: $(cat "$work/popular.out") (load $(load_average))"
  wait_for $readers $uploads
  if [[ -n $readers ]]; then sed 's/^/  /' "$work/readers.out"; fi
  if [[ -n $uploads ]]; then sed 's/^/  /' "$work/runs.out"; fi
  service_survived || true
}

# Slow readers (8 KiB/s through a 4 KiB window, from 32 addresses of 127.3/16) holding
# 128 MiB of distinct large pages (each reader its own) for 30 s, all letting go at once;
# the service's resident memory before, at its peak while they held and in the 30 s
# after (nothing asked meanwhile), then after one view of a page not kept (which trims
# the kept pages to their bound): when the memory came back within 2 MiB of that.
letgo_round() {
  local base page count readers peak=0 rss gone at samples="" trimmed back
  large_pages_service 64
  base=$(rss_mib)
  page=$(page_bytes 1)
  count=$(((128 << 20) / page))
  python3 bench/web-peers.py "$port" "$ca" readers "${large_pages[@]:0:count}" --rate 8192 --window 4096 \
    --count "$count" --addresses 32 --processes 4 --seconds 30 >"$work/readers.out" 2>&1 &
  readers=$!
  while kill -0 "$readers" 2>/dev/null; do
    rss=$(rss_mib)
    ((rss > peak)) && peak=$rss
    sleep 0.5
  done
  wait "$readers" 2>/dev/null || true
  gone=$(date +%s.%N)
  local sampled=()
  for at in 1 2 3 4 5 10 20 30; do
    sleep "$(awk -v a="$gone" -v t="$at" -v now="$(date +%s.%N)" 'BEGIN { w = a + t - now; print (w > 0 ? w : 0) }')"
    rss=$(rss_mib)
    sampled+=("$rss")
    samples+="${samples:+, }$at s $rss"
  done
  curl -s --cacert "$ca" --http1.0 -o /dev/null "$url/UserRun/2" || true
  sleep 1
  trimmed=$(rss_mib)
  back="not within 2 MiB of that in 30 s"
  for at in 1 2 3 4 5 10 20 30; do
    if ((${sampled[0]} <= trimmed + 2)); then back="within 2 MiB of that after $at s"; break; fi
    sampled=("${sampled[@]:1}")
  done
  echo "large pages let go: $count slow readers of as many pages of $page bytes; the service's resident memory" \
    "$base MiB before, at most $peak MiB while they held, after they let go (MiB): $samples; $trimmed MiB after" \
    "the next view; $back (load $(load_average))"
  sed 's/^/  /' "$work/readers.out"
  service_survived || true
}

# How many of the last paced uploads were answered within 15 s, and their times.
paced_times() {
  # A line an upload: "ok 200 handshake 0.93 s, total 1.52 s".
  sort -k7,7n "$work/paced.out" | awk '$1 == "ok" || $1 == "FAILED" { n++; t[n] = $7; if ($1 == "ok" && $7 <= 15) in_time++ }
    END { printf "  answered within 15 s: %d of %d; an upload took %.2f s at the median, %.2f s at most (load %s)\n",
          in_time, n, t[int((n + 1) / 2)], t[n], load }' load="$(load_average)"
}

# A network namespace of its own behind a TUN device whose packets bench/delay-link.c
# carries to and from one in this namespace `delay` ms later each way: from it,
# link_far (198.18.N.2, N being WEB_HOSTILE_LINK_NET, 77) and, with `peers`, that many
# addresses of link_crowd (198.19.N.1 on, for a crowd) reach this side at link_near
# (198.18.N.1). Sets link_ns; fails when it cannot be made, or when those addresses are
# routed here already (another bench's link: its packets would go astray).
link_ns="" link_pid=""
link_net=${WEB_HOSTILE_LINK_NET:-77}
link_near=198.18.$link_net.1 link_far=198.18.$link_net.2 link_crowd=198.19.$link_net
link_up() { # delay-ms [peers]
  local ns=web-far-$$ near=wnear$$ far=wfar$$ i
  if ! command -v ip >/dev/null || [[ ! -c /dev/net/tun ]]; then return 1; fi
  if ip route show | grep -qE "^(198\.18|198\.19)\.$link_net\."; then
    echo "  the link's addresses (198.18.$link_net.0/24, 198.19.$link_net.0/24) are routed here already:" \
      "another WEB_HOSTILE_LINK_NET is needed"
    return 1
  fi
  ip netns add "$ns" 2>/dev/null || return 1
  distant_ns=$ns link_ns=$ns
  ip -n "$ns" link set lo up
  ip tuntap add dev "$near" mode tun || return 1
  distant_device=$near
  ip -n "$ns" tuntap add dev "$far" mode tun || return 1
  ip addr add "$link_near" peer "$link_far" dev "$near" || return 1
  ip -n "$ns" addr add "$link_far" peer "$link_near" dev "$far" || return 1
  for ((i = 1; i <= ${2:-0}; i++)); do ip -n "$ns" addr add "$link_crowd.$i/32" dev "$far" || return 1; done
  ip link set "$near" up
  ip -n "$ns" link set "$far" up
  if ((${2:-0} > 0)); then ip route add "$link_crowd.0/24" dev "$near" || return 1; fi
  gcc -O2 -Wall -Wextra -o "$work/delay-link" bench/delay-link.c
  "$work/delay-link" "$near" "$far" "$ns" --delay-ms "$1" >"$work/link.out" 2>&1 &
  link_pid=$!
}
link_down() {
  kill "$link_pid" 2>/dev/null || true
  wait "$link_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/link.out"
  ip netns del "$link_ns"
  ip link del "$distant_device"
  distant_ns="" distant_device="" link_ns="" link_pid=""
}

# A client `delay` x 2 ms away (300 ms), in the namespace of link_up. On a fresh service
# for each crowd: 5 uploads whose bodies go at 8 KiB/s, one a second, from it alone, then
# `count` (40) beside the crowd, under Tarvoset's time-outs; how many were answered within
# 15 s. The crowds: 250 late hellos a second from 32 addresses (the round `late`'s), and
# 256 connections from 32 addresses posting bodies at 3 KiB/s (the round `slowbodies`'s).
distant_round() { # [delay-ms each way [count]]
  local delay=${1:-150} count=${2:-40} crowd far
  far="a client $((2 * delay)) ms away"
  if ! link_up "$delay"; then
    echo "$far: skipped (needs ip from iproute2, /dev/net/tun and root)"
    return 0
  fi
  for crowd in "250 late hellos a second" "256 bodies at 3 KiB/s"; do
    stop_service
    rm -rf "$work/data"
    # Reached from the namespace at link_near, and by the crowd on loopback.
    start_service --bind 0.0.0.0
    post /apilog/selbench/GCPostSelBenchmarks/blank "$work/upload.body" -o /dev/null || true
    peers_in=(ip netns exec "$link_ns")
    paced_uploads "$far, alone, uploads at 8 KiB/s" 8192 5 1 --host "$link_near"
    paced_times
    peers_in=()
    if [[ $crowd == *hellos* ]]; then
      python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" late --rate 250 --wait 0.6 --addresses 32 \
        --seconds $((count + 25)) >"$work/crowd.out" 2>&1 &
    else
      bound=$(python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" bound)
      python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" bodies --count 256 --length "$bound" \
        --rate 3072 --addresses 32 --seconds $((count + 25)) >"$work/crowd.out" 2>&1 &
    fi
    attack_pid=$!
    # Past the 8 s a head has: every late hello has had its time.
    sleep 10
    peers_in=(ip netns exec "$link_ns")
    paced_uploads "$far beside $crowd, uploads at 8 KiB/s" 8192 "$count" 1 --host "$link_near"
    paced_times
    peers_in=()
    wait "$attack_pid" 2>/dev/null || true
    sed 's/^/  /' "$work/crowd.out"
    service_survived || true
  done
  link_down
  stop_service
}

# ---- The store's writes within its bound, a full disk, kept pages that age, places
# shared by address, kills under writers ----
# Each on a fresh service bound to an address of its own (WEB_HOSTILE_SERVICE_ADDRESS,
# 127.100.0.1; bound to every address where a round's peers come over bench/delay-link),
# the peers on addresses of theirs, the honest client on 127.0.0.1. A round's first line
# ends with the machine's load average.

own_service() { # [more options]
  stop_service
  rm -rf "$work/data"
  start_service "$@"
}

# The service's lines beyond its start and stop (its refusals, its errors): how many, the
# first and the last.
service_lines() {
  grep -v -e '^QRXWebService: data folder' -e 'listening on https' -e '^QRXWebService: CA file' \
    -e '^QRXWebService: stopped' "$work/service.out" >"$work/service.lines" || true
  local count
  count=$(wc -l <"$work/service.lines")
  if ((count == 0)); then
    echo "  the service's log: nothing beyond its start and stop"
  else
    echo "  the service's log: $count line(s); the first and the last:"
    sed -n '1p;$p' "$work/service.lines" | uniq | cut -c1-400 | sed 's/^/    /'
  fi
}

# The store's writers (bench/web-store-peers.py load): 8 uploaders from 127.0.9/24,
# together WEB_HOSTILE_STORE_UPLOADS (4) a second, each run stored with a new session; 4
# posters from 127.0.10/24, each with the session of a version check, posting 15 messages
# of 30 KiB at a time at full speed; first version checks (a session and a message) one
# at a time, at most two a second, from 127.0.11.1. On a fresh service of --max-store-mb
# `bound` (the address budget raised: at its default of bound / 128 the uploaders would
# meet it within a minute), its data folder on a tmpfs of `disk` MiB when given. After
# 10 s a `sqlite3` reader holds a read transaction on runs.db for
# WEB_HOSTILE_READER_SECONDS (60); the writers go on for 40 s after it has gone. The
# store's files and its file system's free room are sampled every 0.1 s. Then, the
# service stopped, web-store-peers.py's report on a copy of the store: the answers by kind
# and status in each phase, the first upload taken after the reader went, the files at
# their largest, every acknowledged run, message and session against the store.
store_writers_round() { # name bound-mb [disk-mb]
  local name=$1 bound=$2 disk=${3:-} out=$work/writers reader writers sampler began gone
  stop_service
  rm -rf "$work/data" "$out" "$work/checked"
  mkdir -p "$work/data" "$out" "$work/checked"
  if [[ -n $disk ]]; then
    if ! mount -t tmpfs -o "size=${disk}m" tmpfs "$work/data"; then
      echo "$name: skipped (no tmpfs mounted: needs root)"
      return 0
    fi
    disk_mount=$work/data
  fi
  real_document
  start_service --max-store-mb "$bound" --address-mb-per-hour 1024
  echo "$name: a reader held ${WEB_HOSTILE_READER_SECONDS:-60} s beside the writers, --max-store-mb $bound$(
    [[ -n $disk ]] && echo ", the data folder on a disk of $disk MiB") (load $(load_average))"
  python3 bench/web-store-peers.py sample "$work/data" "$out" &
  sampler=$!
  python3 bench/web-store-peers.py load "$port" "$ca" "$work/store/real.json" "$out" --service "$service_address" \
    --upload-rate "${WEB_HOSTILE_STORE_UPLOADS:-4}" &
  writers=$!
  sleep 10
  { echo 'BEGIN; SELECT count(*) FROM runs;'; sleep "${WEB_HOSTILE_READER_SECONDS:-60}"; } |
    sqlite3 "$work/data/runs.db" >"$work/reader.out" 2>&1 &
  reader=$!
  began=$(date +%s.%N)
  wait "$reader" || true
  gone=$(date +%s.%N)
  sleep 40
  touch "$out/stop"
  wait_for "$writers" "$sampler"
  stop_service
  echo "  the reader (sqlite3) saw $(tr -d "\n" <"$work/reader.out") runs; the load once the writers stopped: $(load_average)"
  cp "$work/data"/runs.db* "$work/checked/"
  python3 bench/web-store-peers.py report "$out" "$work/checked/runs.db" --bound-mb "$bound" --began "$began" \
    --gone "$gone" ${disk:+--disk}
  service_lines
  if [[ -n $disk ]]; then
    umount "$work/data"
    disk_mount=""
  fi
}

# A uprobe (tracefs) on a program's RenderResultPage, which the service calls once for each
# page it makes: page_probe_on PROGRAM, page_probe_count (the calls since the last
# count), page_probe_off. page_probe_on fails without tracefs or the symbol.
tracefs=/sys/kernel/tracing
page_probe_on() { # program
  local symbol offset="" type off vaddr size rest
  [[ -e $tracefs/uprobe_events ]] || mount -t tracefs nodev "$tracefs" 2>/dev/null || return 1
  symbol=$(nm "$1" 2>/dev/null | awk '$2 == "T" && $3 ~ /^_Z16RenderResultPage/ { print $1; exit }')
  [[ -n $symbol ]] || return 1
  # The symbol's offset in the file, through the loadable segment that holds it.
  while read -r type off vaddr _ size rest; do
    [[ $type == LOAD ]] || continue
    if ((0x$symbol >= vaddr && 0x$symbol < vaddr + size)); then offset=$((0x$symbol - vaddr + off)); break; fi
  done < <(readelf -lW "$1")
  [[ -n $offset ]] || return 1
  page_probe_off
  echo "p:webhostile/page_made $1:$(printf '0x%x' "$offset")" >>"$tracefs/uprobe_events" || return 1
  page_probe=on
  echo 1 >"$tracefs/events/webhostile/page_made/enable"
  : >"$tracefs/trace"
}
page_probe_count() {
  local count
  count=$(grep -c ' page_made:' "$tracefs/trace" || true)
  : >"$tracefs/trace"
  echo "$count"
}
page_probe_off() {
  { echo 0 >"$tracefs/events/webhostile/page_made/enable"; } 2>/dev/null || true
  { echo '-:webhostile/page_made' >>"$tracefs/uprobe_events"; } 2>/dev/null || true
  page_probe=""
}

# Kept pages that age: a fresh service holding WEB_HOSTILE_AGED_PAGES (1,200) distinct
# real runs and one more (small pages of some 7 KB): the pages viewed once each (4 views
# at a time), which tells their sizes; then the first of them whose pages together are
# just under the 8 MiB of pages the service keeps (some 1,175) viewed twice more; then,
# one view at a time, 10 a second, a page viewed again (kept: the control) for 10 s and
# the last run's page, not viewed before, for 30 s: how many of those views made their
# page, counted by a uprobe on the service's RenderResultPage (on a copy of the program,
# so that no other process's calls count), and the views' times.
agedpages_round() {
  local runs=${WEB_HOSTILE_AGED_PAGES:-1200} program=$work/QRXWebService-probed probed="" pages pass made
  cp "$bin" "$program"
  local bin=$program
  real_document
  own_service --address-mb-per-hour 1024
  echo "agedpages: pages viewed again up to the kept pages' bound, then a new page viewed 10 a second (load $(load_average))"
  python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" runs "$work/store/real.json" --source 127.0.0.9 \
    --count 8 --total $((runs + 1)) --seconds 600 >"$work/runs.out" 2>&1 || true
  echo "  stored: $(cat "$work/runs.out")"
  if page_probe_on "$bin"; then probed=1; fi
  rm -rf "$work/pages"
  mkdir -p "$work/pages"
  pages=$runs
  for pass in 1 2 3; do
    curl -s --no-progress-meter --cacert "$ca" --http1.0 "${curl_to[@]}" -Z --parallel-max 4 \
      -w '%{http_code} %{size_download} %{url_effective}\n' -o "$work/pages/#1.html" "$url/UserRun/[1-$pages]" \
      2>/dev/null | sed 's#https://[^ ]*/UserRun/##' | sort -k3,3n >"$work/views.out" || true
    made=$([[ -n $probed ]] && echo "$(page_probe_count) made" || echo "made: not counted")
    awk -v pass="$pass" -v made="$made" '{ n[$1]++; if ($1 == 200) { bytes += $2; if (!least || $2 < least) least = $2
        if ($2 > most) most = $2 } }
      END { printf "  views of pages 1 to %d, %s time: ", NR, (pass == 1 ? "a first" : pass == 2 ? "a second" : "a third")
            s = ""; for (c in n) { printf "%s%s x %d", s, c, n[c]; s = ", " }
            printf "; pages of %d to %d bytes, %.3f MiB in all; %s\n", least, most, bytes / 1048576, made }' "$work/views.out"
    # The first pages whose sizes add up to the kept pages' bound at most.
    if ((pass == 1)); then pages=$(awk '$1 == 200 && !over { if (sum + $2 > 8 * 1048576) over = 1; else { sum += $2; n++ } }
      END { print n + 0 }' "$work/views.out"); fi
  done
  if [[ -n $probed ]]; then
    python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" requests /UserRun/1 --rate 10 --seconds 10 \
      --one-at-a-time >"$work/kept.out" 2>&1 || true
    echo "  page 1 (viewed again, kept), 10 a second one at a time for 10 s: made $(page_probe_count) time(s); $(cat "$work/kept.out")"
    python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" requests "/UserRun/$((runs + 1))" --rate 10 \
      --seconds 30 --one-at-a-time >"$work/new.out" 2>&1 || true
    echo "  the new page, 10 a second one at a time for 30 s: made $(page_probe_count) time(s); $(cat "$work/new.out")"
    page_probe_off
  else
    echo "  pages made: not counted (no uprobe: needs tracefs, root and the program's symbols); the views only:"
    python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" requests "/UserRun/$((runs + 1))" --rate 10 \
      --seconds 30 --one-at-a-time 2>&1 | sed 's/^/  /' || true
  fi
  service_survived || true
  stop_service
}

# Heads that buy a rank: connections at `rate` a second from 32 addresses of 127.9/16,
# each a TLS handshake, at once a message post's head of `bytes` announcing a body of 100
# KB, then silence (web-peers.py heads); beside them 12 uploads whose bodies go at 8
# KiB/s, then 12 at 4 KiB/s, one a second from 127.0.0.1. 300 a second with 16,000-byte
# heads; as controls, 300 a second with heads of 150 bytes and 150 a second with 16,000.
# Each on a fresh service.
bursthead_round() {
  local variant rate bytes
  for variant in "300 16000" "300 150" "150 16000"; do
    read -r rate bytes <<<"$variant"
    own_service
    echo "bursthead: $rate connections a second, heads of $bytes bytes announcing 100 KB, then silence (load $(load_average))"
    python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" heads --rate "$rate" --head-bytes "$bytes" \
      --announce 102400 --net 127.9 --addresses 32 --seconds 75 >"$work/heads.out" 2>&1 &
    attack_pid=$!
    sleep 8
    paced_uploads "  honest" 8192 12 1
    paced_uploads "  honest" 4096 12 1
    wait "$attack_pid" 2>/dev/null || true
    sed 's/^/  /' "$work/heads.out"
    service_survived || true
  done
  stop_service
}

# Silent handshakes from far away: 300 connections a second from 32 addresses (of
# link_crowd) 400 ms away (link_up: 200 ms each way), each a TLS handshake and then
# nothing; beside them 24 uploads whose bodies go at 8 KiB/s, one a second, from 127.0.0.1
# on loopback, then (a fresh service) 24 from link_far over the same link. The service is
# bound to every address, reached from the link at link_near.
farhello_round() {
  local where
  if ! link_up 200 32; then
    echo "farhello: skipped (needs ip from iproute2, /dev/net/tun and root)"
    return 0
  fi
  for where in loopback "the 400 ms link"; do
    own_service --bind 0.0.0.0
    echo "farhello: 300 silent handshakes a second 400 ms away, uploads on $where (load $(load_average))"
    ip netns exec "$link_ns" python3 bench/web-peers.py --service "$link_near" "$port" "$ca" heads --rate 300 \
      --head-bytes 0 --net "$link_crowd" --addresses 32 --processes 8 --seconds 60 >"$work/heads.out" 2>&1 &
    attack_pid=$!
    sleep 10
    if [[ $where == loopback ]]; then
      paced_uploads "  honest, on loopback" 8192 24 1
    else
      peers_in=(ip netns exec "$link_ns")
      paced_uploads "  honest, 400 ms away" 8192 24 1 --host "$link_near"
      peers_in=()
    fi
    wait "$attack_pid" 2>/dev/null || true
    sed 's/^/  /' "$work/heads.out"
    service_survived || true
  done
  link_down
  stop_service
}

# Kills under writers with a reader open: on a fresh service of the default bound, 8
# uploaders at full speed (web-store-peers.py load from 127.0.9/24, nothing else) and a
# `sqlite3` reader holding a read transaction on runs.db throughout; every 5 s the
# service is killed (SIGKILL) and started again on the same data folder and port,
# WEB_HOSTILE_KILLED (3) times: how soon each start listened. Then every run acknowledged
# is in the store once under its tag, and the integrity check passes.
killreader_round() {
  local out=$work/killed fixed reader writers killed_at took=() _
  real_document
  own_service --address-mb-per-hour 1024
  fixed=$port
  rm -rf "$out" "$work/checked"
  mkdir -p "$out" "$work/checked"
  echo "killreader: SIGKILL every 5 s under 8 uploaders with a reader open (load $(load_average))"
  { echo 'BEGIN; SELECT count(*) FROM runs;'; while [[ ! -e $out/stop ]]; do sleep 0.2; done; } |
    sqlite3 "$work/data/runs.db" >"$work/reader.out" 2>&1 &
  reader=$!
  python3 bench/web-store-peers.py load "$port" "$ca" "$work/store/real.json" "$out" --service "$service_address" \
    --upload-rate 0 --posters 0 --checks 0 &
  writers=$!
  : >"$work/starts.out"
  for _ in $(seq "${WEB_HOSTILE_KILLED:-3}"); do
    sleep 5
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    killed_at=$(date +%s.%N)
    cat "$work/service.out" >>"$work/starts.out"
    start_service --port "$fixed" --address-mb-per-hour 1024
    took+=("$(seconds_since "$killed_at")")
    kill -0 "$service_pid" 2>/dev/null || { echo "  the start after a kill failed:"; tail -3 "$work/service.out"; }
  done
  sleep 5
  touch "$out/stop"
  wait_for "$writers" "$reader"
  stop_service
  echo "  killed ${#took[@]} times; each start listened within (s): ${took[*]}"
  # The lines of every start.
  cat "$work/service.out" >>"$work/starts.out"
  mv "$work/starts.out" "$work/service.out"
  cp "$work/data"/runs.db* "$work/checked/"
  python3 bench/web-store-peers.py report "$out" "$work/checked/runs.db" --bound-mb 1024
  service_lines
}

# ---- What the store counts, sessions it did not keep, the log under page views ----
# Each on a fresh service bound to its own address, as the rounds above.

# Messages with long kinds, then replaced (--max-store-mb 32): on an empty store, or
# (`full`) one whose runs' room the largest run the service takes fills (web-peers.py runs
# from 127.0.0.9, one at a time until the first 507); then one poster (127.0.10.100, one
# session) posts 50 posts of 8 messages whose kind ("MT") is 60 KiB and text some 80 bytes
# (WEB_HOSTILE_ROOMS_KIND, WEB_HOSTILE_ROOMS_TEXT: the message's bytes), then 150 posts of 8
# tiny messages ("GCLog"), which the session's bound of 1,000 messages makes replace the
# long ones; an uploader (127.0.9.1) sends a distinct copy of the real run every 0.5 s from
# the first long post to 20 s after the last tiny one. The store's files are sampled every
# 0.1 s. Then the service is started again on the same store and 5 more runs uploaded.
# Told: the uploads' answers in each phase and the first taken after the tiny posts, the
# files at their largest against the bound, the store's free pages, the uploads after the
# start again; the check of the store (web-store-peers.py report).
storerooms_round() { # empty|full
  local variant=$1 out=$work/rooms sampler uploader t0 t1 t2
  real_document
  own_service --max-store-mb 32 --address-mb-per-hour 1024
  rm -rf "$out" "$work/checked"
  mkdir -p "$out" "$work/checked"
  echo "storerooms: the runs' room $([[ $variant == full ]] && echo "filled" || echo "empty"), then 50 posts of long kinds" \
    "replaced by 150 tiny ones, --max-store-mb 32 (load $(load_average))"
  if [[ $variant == full ]]; then
    python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" runs "$work/store/largest.json" \
      --source 127.0.0.9 --count 1 --processes 1 --until 507 --total 400 --seconds 600 >"$work/runs.out" 2>&1 || true
    echo "  the largest runs first, until the first 507: $(cat "$work/runs.out")"
  fi
  python3 bench/web-store-peers.py sample "$work/data" "$out" &
  sampler=$!
  t0=$(date +%s.%N)
  python3 bench/web-store-peers.py load "$port" "$ca" "$work/store/real.json" "$out" --service "$service_address" \
    --uploaders 1 --upload-rate 2 --posters 0 --checks 0 &
  uploader=$!
  python3 bench/web-store-peers.py posts "$port" "$ca" "$out" --service "$service_address" --posts 50 --messages 8 \
    --kind-bytes "${WEB_HOSTILE_ROOMS_KIND:-61440}" --text-bytes "${WEB_HOSTILE_ROOMS_TEXT:-16}" | sed 's/^/  long: /'
  t1=$(date +%s.%N)
  python3 bench/web-store-peers.py posts "$port" "$ca" "$out" --service "$service_address" --posts 150 --messages 8 \
    --text-bytes 32 --session "$(cat "$out/session")" | sed 's/^/  tiny: /'
  t2=$(date +%s.%N)
  sleep 20
  touch "$out/stop"
  wait_for "$uploader" "$sampler"
  stop_service
  start_service --max-store-mb 32 --address-mb-per-hour 1024
  python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" runs "$work/store/real.json" --source 127.0.0.8 \
    --count 1 --total 5 --seconds 60 >"$work/runs.out" 2>&1 || true
  echo "  started again on the same store, 5 more runs: $(cat "$work/runs.out")"
  stop_service
  cp "$work/data"/runs.db* "$work/checked/"
  python3 bench/web-store-peers.py report "$out" "$work/checked/runs.db" --bound-mb 32 \
    --phase "the long posts=$t0" --phase "the tiny posts=$t1" --phase "after them=$t2"
  service_lines
}

# Sessions the store did not keep (--max-store-mb 16, a release to patch from): the
# writers of `readerlog` and a `sqlite3` reader held 40 s from 5 s in; 20 s in, while the
# reader holds the log past its room, web-store-peers.py probe sends 5 requests of each
# kind without a cookie (first version checks, guest credentials, patches, message posts,
# uploads), and again 3 of each once the reader has gone. Told: each kind's answers and
# the sessions set that the store does not hold. Then a release folder without Media/:
# whether the service starts, and a version check's answer if it does.
unstored_round() {
  local out=$work/unstored after=$work/unstored-after reader writers began gone release=$work/release
  real_document
  rm -rf "$release" "$out" "$after" "$work/checked"
  mkdir -p "$release/App" "$release/Media" "$out" "$after" "$work/checked"
  echo program >"$release/Tarvoset"
  echo shader >"$release/App/a.glsl"
  echo data >"$release/Media/b.dat"
  own_service --max-store-mb 16 --address-mb-per-hour 1024 --release "$release"
  echo "unstored: a reader held 40 s beside the writers, requests of each kind without a cookie, --max-store-mb 16 (load $(load_average))"
  python3 bench/web-store-peers.py load "$port" "$ca" "$work/store/real.json" "$out" --service "$service_address" \
    --upload-rate 4 &
  writers=$!
  sleep 5
  { echo 'BEGIN; SELECT count(*) FROM runs;'; sleep 40; } | sqlite3 "$work/data/runs.db" >"$work/reader.out" 2>&1 &
  reader=$!
  began=$(date +%s.%N)
  sleep 15
  python3 bench/web-store-peers.py probe "$port" "$ca" "$out" --service "$service_address" \
    --document "$work/store/real.json" --count 5
  echo "  probed $(seconds_since "$began") s after the reader began"
  wait "$reader" || true
  gone=$(date +%s.%N)
  sleep 2
  python3 bench/web-store-peers.py probe "$port" "$ca" "$after" --service "$service_address" \
    --document "$work/store/real.json" --count 3
  touch "$out/stop"
  wait_for "$writers"
  stop_service
  cp "$work/data"/runs.db* "$work/checked/"
  echo "  while the reader held the log:"
  python3 bench/web-store-peers.py report "$out" "$work/checked/runs.db" --bound-mb 16 --began "$began" --gone "$gone"
  echo "  after it went:"
  python3 bench/web-store-peers.py report "$after" "$work/checked/runs.db" --bound-mb 16 | grep probes
  service_lines
  rm -rf "$release/Media"
  rm -rf "$work/data"
  "${service_pin[@]}" "$bin" --port 0 --data "$work/data" --bind "$service_address" --release "$release" \
    >"$work/service.out" 2>&1 &
  service_pid=$!
  for _ in $(seq 50); do
    grep -q listening "$work/service.out" && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q listening "$work/service.out"; then
    port=$(grep -o 'localhost:[0-9]*' "$work/service.out" | cut -d: -f2)
    echo "  a release without Media/: the service started; a version check: HTTP $(curl -s --cacert "$work/data/ca.pem" \
      --http1.0 --connect-to "localhost:$port:$service_address:$port" -o /dev/null -w '%{http_code}' -X POST \
      "https://localhost:$port/api/GCPostCheckVersion/5.33")"
    stop_service
  else
    local ended=0
    wait "$service_pid" 2>/dev/null || ended=$?
    echo "  a release without Media/: the service ended with $ended before it listened: $(head -1 "$work/service.out")"
    service_pid=
  fi
}

# The log under page views alone (--max-store-mb 64: the log checkpointed at 512 KiB, its
# room 2.6 MiB): WEB_HOSTILE_VIEWED_PAGES (1,500) distinct real runs first, their pages
# more than the service keeps; then for 60 s 16 viewers (127.0.13.1-16) asking for those
# pages at random at full speed (a page not kept, or one whose standings an upload has
# changed, is made from the store: the store's own reads) beside the
# writers of `readerlog` (uploads 4 a second, 4 posters of 15 messages of 30 KiB, first
# version checks), no other reader. Told: the log (-wal) and the files at their largest,
# the views' and writers' answers, the check of the store.
walviews_round() {
  local out=$work/walviews sampler writers viewers
  real_document
  own_service --max-store-mb 64 --address-mb-per-hour 1024
  rm -rf "$out" "$work/checked"
  mkdir -p "$out" "$work/checked"
  echo "walviews: 16 viewers of ${WEB_HOSTILE_VIEWED_PAGES:-1500} pages at full speed beside the writers, no other reader, --max-store-mb 64 (load $(load_average))"
  python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" runs "$work/store/real.json" --source 127.0.0.9 \
    --count 8 --total "${WEB_HOSTILE_VIEWED_PAGES:-1500}" --seconds 600 >"$work/runs.out" 2>&1 || true
  echo "  stored first: $(cat "$work/runs.out")"
  python3 bench/web-store-peers.py sample "$work/data" "$out" &
  sampler=$!
  python3 bench/web-store-peers.py views "$port" "$ca" "$out" --service "$service_address" \
    --pages "${WEB_HOSTILE_VIEWED_PAGES:-1500}" --viewers 16 &
  viewers=$!
  python3 bench/web-store-peers.py load "$port" "$ca" "$work/store/real.json" "$out" --service "$service_address" \
    --upload-rate 4 &
  writers=$!
  sleep 60
  touch "$out/stop"
  wait_for "$writers" "$viewers" "$sampler"
  stop_service
  echo "  views: $(cat "$out/views")"
  cp "$work/data"/runs.db* "$work/checked/"
  python3 bench/web-store-peers.py report "$out" "$work/checked/runs.db" --bound-mb 64
  service_lines
}

# ---- Rooms shared by address: each on a fresh service bound to an address of its own
# (WEB_HOSTILE_SERVICE_ADDRESS), the honest client on 127.0.0.1 ----

# A workstation's run as sent: the real run with its system described at length (some
# 12 KB of payload).
workstation_body() {
  [[ -e $work/workstation.body ]] && return 0
  python3 - "$work/upload.body" >"$work/workstation.body" <<'PY'
import base64, json, random, sys, zlib
def encode(document):
    return base64.urlsafe_b64encode(zlib.compress(json.dumps(document).encode(), 9)).decode().replace("=", "*")
payload = open(sys.argv[1]).read()[len("payload="):]
document = json.loads(zlib.decompress(base64.urlsafe_b64decode(payload.replace("*", "="))))
random.seed(12)
n = 0
while len(encode(document)) < 12000:
    document["systemInfo"]["workstationNote%02d" % n] = "%0400x" % random.getrandbits(1600)
    n += 1
sys.stdout.write("payload=" + encode(document))
PY
}

# 256 connections from 64 addresses (127.11/16), each posting message bodies of 1 MB at
# 16 KiB/s (4 MB/s in all), again whenever one is answered or let go; beside them 48
# uploads whose bodies go at 8 KiB/s, one a second: of the real run, then (a fresh
# service) of a workstation's 12 KB run.
fastbodies_round() {
  local body
  workstation_body
  for body in upload workstation; do
    own_service
    echo "fastbodies: 1 MB bodies at 16 KiB/s on 256 connections from 64 addresses, uploads of" \
      "$(if [[ $body == upload ]]; then echo "the real run"; else echo "a 12 KB run"; fi) at 8 KiB/s (load $(load_average))"
    python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" bodies --count 256 --length 1000000 --rate 16384 \
      --net 127.11 --addresses 64 --processes 8 --seconds 75 >"$work/bodies.out" 2>&1 &
    attack_pid=$!
    sleep 15
    paced_body=$work/$body.body
    paced_uploads "  honest" 8192 48 1
    paced_body=
    wait "$attack_pid" 2>/dev/null || true
    sed 's/^/  /' "$work/bodies.out"
    service_survived || true
  done
  stop_service
}

# 256 connections from 32 addresses (127.12/16), each posting message bodies of 1 MB at
# 6 KiB/s (above the minimum rate, below the honest uploads), then on a fresh service at
# 12 KiB/s (above them, below full speed) (WEB_HOSTILE_SLOW_MEGA_RATES), again whenever
# one is answered or let go: what they hold grows past the memory room in some 45 s,
# and 25 s. Beside them, from the 40th second, 48 uploads of the real run at 8 KiB/s,
# one a second.
slowmegabodies_round() {
  local rate
  for rate in ${WEB_HOSTILE_SLOW_MEGA_RATES:-6144 12288}; do
    own_service
    echo "slowmegabodies: 1 MB bodies at $((rate / 1024)) KiB/s on 256 connections from 32 addresses, uploads at 8 KiB/s" \
      "(load $(load_average))"
    python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" bodies --count 256 --length 1000000 --rate "$rate" \
      --net 127.12 --addresses 32 --processes 8 --seconds 100 >"$work/bodies.out" 2>&1 &
    attack_pid=$!
    sleep 40
    paced_uploads "  honest" 8192 48 1
    wait "$attack_pid" 2>/dev/null || true
    sed 's/^/  /' "$work/bodies.out"
    service_survived || true
  done
  stop_service
}

# One address (127.13.0.1) on 320 connections posting bodies of the largest size the
# service reads at 17 KiB/s (each at full speed, never asked to go), connecting again at
# once whenever one is let go or refused: it holds every place and its newcomers fill
# the waiting room. Beside it, 24 uploads of the real run at 8 KiB/s from 127.0.0.1.
waitflood_round() {
  own_service
  echo "waitflood: 320 connections of one address at full speed, its newcomers waiting, uploads at 8 KiB/s (load $(load_average))"
  bound=$(python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" bound)
  python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" bodies --count 320 --length "$bound" --rate 17408 \
    --net 127.13 --addresses 1 --processes 8 --seconds 60 >"$work/bodies.out" 2>&1 &
  attack_pid=$!
  sleep 12
  paced_uploads "  honest" 8192 24 1
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/bodies.out"
  service_survived || true
  stop_service
}

# 512 connections from 300 addresses of one IPv6 /56 (fd75:0:0:100::/56, routed to the
# loopback: its 256 /64s, then second hosts of the first 44), each posting bodies of the
# largest size the service reads at 17 KiB/s, connecting again at once whenever one is
# let go or refused (a few hundred connects a second); beside them 20 uploads of the
# real run at 8 KiB/s from 127.0.0.1. The service listens on every address (::).
prefix56_round() {
  if ! ip -6 route replace local fd75:0:0:100::/56 dev lo 2>/dev/null; then
    echo "prefix56: skipped (needs ip from iproute2 and root)"
    return 0
  fi
  local address=$service_address
  service_address=""
  own_service --bind ::
  echo "prefix56: 512 connections from 300 addresses of one IPv6 /56 at full speed, uploads at 8 KiB/s (load $(load_average))"
  bound=$(python3 bench/web-peers.py --service ::1 "$port" "$ca" bound)
  python3 bench/web-peers.py --service ::1 "$port" "$ca" bodies --count 512 --length "$bound" --rate 17408 \
    --net fd75:0:0:1 --addresses 300 --processes 8 --seconds 50 >"$work/bodies.out" 2>&1 &
  attack_pid=$!
  sleep 12
  paced_uploads "  honest" 8192 20 1
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/bodies.out"
  service_survived || true
  stop_service
  service_address=$address
  ip -6 route del local fd75:0:0:100::/56 dev lo 2>/dev/null || true
}

# ---- Stalled places beside honest clients: each on a fresh service bound to an address
# of its own (WEB_HOSTILE_SERVICE_ADDRESS), the honest client on 127.0.0.1 ----

# 255 addresses (127.21/16) each holding two connections that say nothing
# (bench/web-peers.py hold: TCP connections the service's kernel holds until its time for
# them, then hands over), each opened again at once when let go; beside them a household
# behind 127.0.0.1: 70 uploads of the real run at 2 KiB/s, one started every 0.5 s (some
# four at a time). With WEB_HOSTILE_HOLD_PAYLOAD (none) "tls" each shakes hands first.
silentpairs_round() {
  local payload=${WEB_HOSTILE_HOLD_PAYLOAD:-none}
  own_service
  echo "silentpairs: 2 quiet connections ($payload) from each of 255 addresses, a household's uploads at 2 KiB/s" \
    "(load $(load_average))"
  python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" hold --addresses 255 --each 2 --net 127.21 \
    --payload "$payload" --seconds 60 >"$work/hold.out" 2>&1 &
  attack_pid=$!
  # Past the 4 s (up to twice that) the kernel holds a connection that says nothing.
  sleep 12
  paced_uploads "  household" 2048 70 0.5
  wait "$attack_pid" 2>/dev/null || true
  sed 's/^/  /' "$work/hold.out"
  service_survived || true
  stop_service
}

# 64 addresses (127.22/16) each holding its share of the places with 4 connections posting
# bodies of the largest size the service reads at 3 KiB/s, again whenever one is answered
# or let go, each address keeping one fresh handshake open beside them, replaced every
# 0.2-0.8 s, then (a fresh service) every 0.1-0.32 s, some 300 a second in all
# (bench/web-peers.py bodies and fresh); beside them, from 127.0.0.1, 30 uploads at 8 KiB/s
# one a second (one at a time), 30 at 2 KiB/s one a second (two at a time), then 30 at 2
# KiB/s one every 0.5 s (a household, some four at a time: more than an address's part
# of the places beside 64 others holding theirs).
freshhello_round() {
  local every
  for every in "0.2 0.8" "0.1 0.32"; do
    own_service
    echo "freshhello: 64 addresses each holding its share with bodies at 3 KiB/s and a fresh handshake every" \
      "${every/ /-} s (load $(load_average))"
    bound=$(python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" bound)
    python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" bodies --count 256 --length "$bound" --rate 3072 \
      --net 127.22 --addresses 64 --processes 4 --seconds 110 >"$work/bodies.out" 2>&1 &
    attack_pid=$!
    # shellcheck disable=SC2086 # the two bounds
    python3 bench/web-peers.py "${peers_service[@]}" "$port" "$ca" fresh --addresses 64 --net 127.22 --every $every \
      --seconds 110 >"$work/fresh.out" 2>&1 &
    fresh_pid=$!
    sleep 12
    paced_uploads "  single clients" 8192 30 1
    paced_uploads "  single clients" 2048 30 1
    paced_uploads "  household" 2048 30 0.5
    wait "$attack_pid" "$fresh_pid" 2>/dev/null || true
    sed 's/^/  /' "$work/bodies.out" "$work/fresh.out"
    service_survived || true
  done
  stop_service
}

if want reader; then for n in ${WEB_HOSTILE_READER_UPLOADERS:-0 1 8 16}; do reader_round "$n"; done; fi
if want popular; then popular_round ${WEB_HOSTILE_POPULAR:-}; fi
if want letgo; then letgo_round; fi
if want distant; then distant_round; fi
stop_service
service_address=${WEB_HOSTILE_SERVICE_ADDRESS:-127.100.0.1}
if want readerlog; then store_writers_round readerlog 64; fi
if want fulldisk; then store_writers_round fulldisk 17 40; fi
if want agedpages; then agedpages_round; fi
if want bursthead; then bursthead_round; fi
if want farhello; then farhello_round; fi
if want satellite; then distant_round 350 20; fi
if want killreader; then killreader_round; fi
if want storerooms; then for v in ${WEB_HOSTILE_ROOMS:-empty full}; do storerooms_round "$v"; done; fi
if want unstored; then unstored_round; fi
if want walviews; then walviews_round; fi
if want fastbodies; then fastbodies_round; fi
if want slowmegabodies; then slowmegabodies_round; fi
if want waitflood; then waitflood_round; fi
if want prefix56; then prefix56_round; fi
if want silentpairs; then silentpairs_round; fi
if want freshhello; then freshhello_round; fi
stop_service
service_address=""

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
