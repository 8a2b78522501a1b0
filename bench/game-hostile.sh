#!/usr/bin/env bash
# The stand-in game server on loopback against hostile peers (bench/game-peers.py):
# a blind forger's tries from forged addresses while its own player sends 2.9 KB
# positions, one address taking slot after slot, logins numbered far ahead, a flood
# of logins while two honest players play, 255 players at once, a sender at a
# player's address answering wrongly, floods of forged logins while new players on a
# slow link prove themselves, a forger guessing while 253 ids are held, forged logins
# sweeping a new player's ports, a crowd of real addresses answering the first probe of
# each login beside new players and beside 253 players, and a newcomer through
# Tarvoset's own client learning the names of 250 players, then on a 300 ms link that
# loses 5% of datagrams each way (bench/lossy-link.c) and behind an 8 KB receive buffer,
# each kept 10 s more to see that the server keeps it, the crowd's round five times
# with newcomers through Tarvoset's client too (logins shed come again), and one valid
# login replayed from 65,534 forged addresses. Each round prints the
# peers' figures and the server's processor time, resident memory (from /proc) and the
# login datagrams it shed. Forged source addresses need raw sockets: run as root. See
# bench/README.md.
#
# Usage: bench/game-hostile.sh [QRXGameServer binary] [seconds of the forger]
#        (default: build/release/bin/GameServer/QRXGameServer, 600 s; the rounds
#        "forger" and "full" take that long)
#        GAME_HOSTILE_ROUNDS="forger hoard high flood crowd address floods full sweep
#        answering crowded names lossy smallbuffer moving flooding again replay" (the
#        default) picks rounds;
#        GAME_HOSTILE_MOVING_SECONDS=30 how long the rounds "moving" and "flooding" run,
#        GAME_HOSTILE_MOVING_PLAYERS="100 253" with how many players;
#        GAME_HOSTILE_JOIN_RATE=0 players logging in a second (0, the default: all at once);
#        GAME_HOSTILE_STAY=10 how long the newcomers of "lossy" and "smallbuffer" are
#        kept once in; GAME_HOSTILE_LINK_SEED the seed of the lossy link's drops
#        (default: a new one each run, printed); GAME_HOSTILE_KEEP=DIR keeps each
#        server's output there (server-1.out, ...), the client log of the newcomers of
#        "lossy" and "smallbuffer" (newcomer-1.log, ...) and the lossy link's trace
#        (link-1.trace, one line a datagram).
#        GAME_HOSTILE_SERVER=127.77.0.1 the server's address; GAME_HOSTILE_SERVER_CPUS=6,7
#        the cores the server is pinned to, GAME_HOSTILE_PEER_CPUS=0-5 those of the peers.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin/GameServer/QRXGameServer}
forger_seconds=${2:-600}
server=${GAME_HOSTILE_SERVER:-127.77.0.1}
if [[ $# -eq 0 ]]; then cmake --build --preset release -j 4 --target QRXGameServer >/dev/null; fi
[[ $EUID -eq 0 ]] || { echo "game-hostile: forged source addresses need root"; exit 2; }
command -v python3 >/dev/null || { echo "game-hostile: python3 is missing"; exit 2; }
rounds_wanted=" ${GAME_HOSTILE_ROUNDS:-forger hoard high flood crowd address floods full sweep answering crowded names lossy smallbuffer moving flooding again replay} "
want() { [[ $rounds_wanted == *" $1 "* ]]; }
server_cpus=${GAME_HOSTILE_SERVER_CPUS:-6,7}
peer_cpus=${GAME_HOSTILE_PEER_CPUS:-0-5}
peers=(taskset -c "$peer_cpus" python3 bench/game-peers.py --server "$server")
work=$(mktemp -d)
pid=
holder=
link=
cleanup() {
  [[ -n $link ]] && kill "$link" 2>/dev/null && wait "$link" 2>/dev/null
  [[ -n $holder ]] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {
  taskset -c "$server_cpus" "$bin" --address "$server" "$@" >"$work/server.out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do grep -q "game server on" "$work/server.out" && break; sleep 0.05; done
  grep -q "game server on" "$work/server.out" || { cat "$work/server.out"; exit 1; }
  ticks0=$(cpu_ticks)
  user0=$(user_ticks)
  t0=$(date +%s.%N)
}
keep=${GAME_HOSTILE_KEEP:-}
kept=0
stop_server() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  kept=$((kept + 1))
  if [[ -n $keep ]]; then cp "$work/server.out" "$keep/server-$kept.out"; fi
}
# The newcomer's client log, kept beside the server's output that follows.
newcomer_log=()
link_trace=()
set_newcomer_log() {
  if [[ -n $keep ]]; then
    newcomer_log=(--log "$keep/newcomer-$((kept + 1)).log")
    link_trace=(--trace "$keep/link-$((kept + 1)).trace")
  fi
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
user_ticks() { awk '{print $14}' "/proc/$pid/stat"; }
memory() { awk '/VmRSS|VmHWM/ {printf "%s %.1f MiB  ", $1, $2 / 1024}' "/proc/$pid/status"; }
# Login datagrams the server shed, from its lines (those written and the counts of
# those held back).
shed() {
  awk '/a login.s datagram not handled/ { n++ }
       /more "login work shed" lines/ { for (i = 1; i <= NF; i++) if ($i == "more") n += $(i - 1) }
       END { print n + 0 }' "$work/server.out"
}
# The server's processor time since it started (its own and the kernel's for it), as
# seconds and a share of the wall time, its memory, the login datagrams it shed and
# the machine's load.
server_figures() {
  local ticks user t
  ticks=$(cpu_ticks)
  user=$(user_ticks)
  t=$(date +%s.%N)
  awk -v d=$((ticks - ticks0)) -v u=$((user - user0)) -v hz="$(getconf CLK_TCK)" -v w="$(echo "$t - $t0" | bc)" \
    -v m="$(memory)" -v s="$(shed)" -v l="$(cut -d' ' -f1-3 /proc/loadavg)" \
    'BEGIN { printf "  server: %.2f s of processor (%.2f s its own) in %.1f s (%.0f%%); %s; %d login datagrams shed; load %s\n",
             d / hz, u / hz, w, 100 * d / hz / w, m, s, l }'
}

echo "game-hostile: $bin on $server"
if want forger; then
  for guess in answer window; do
    seconds=$forger_seconds
    [[ $guess == answer && $seconds -gt 60 ]] && seconds=60
    start_server
    "${peers[@]}" forger --seconds "$seconds" --guess "$guess"
    server_figures
    stop_server
  done
fi
if want hoard; then
  start_server
  "${peers[@]}" hoard --logins 255
  server_figures
  stop_server
fi
if want high; then
  # Logins numbered 16383 (the client numbers its login 1), 2,000 a second for 10 s.
  start_server
  "${peers[@]}" flood --seconds 10 --rate 2000 --number 16383
  server_figures
  stop_server
fi
if want flood; then
  start_server
  "${peers[@]}" flood --seconds 30 --rate 10000
  server_figures
  stop_server
fi
if want crowd; then
  start_server
  echo "  server before: $(memory)"
  "${peers[@]}" crowd --logins 255 --seconds 10
  server_figures
  stop_server
fi
if want address; then
  # A sender at 127.0.0.2 logs in with credentials of its own and answers wrongly every
  # 1.5 s for 40 s, while a new player logs in from 127.0.0.2 and from 127.0.0.3 every
  # 1.5 s (each logs out once it is in).
  start_server
  "${peers[@]}" address --seconds 40
  server_figures
  stop_server
fi
if want floods; then
  # Forged logins from 65,534 addresses at 15,000 and at 30,000 a second for 20 s, while
  # two players play; 10 new players log in one after the other, each on a slow link
  # that shows it everything 300 ms late (so it answers each probe 300 ms after it came).
  for rate in 15000 30000; do
    start_server
    "${peers[@]}" flood --seconds 20 --rate "$rate" --sources 127.1.0.1-127.1.255.254 --newcomers 10 --delay 0.3
    server_figures
    stop_server
  done
fi
if want full; then
  # 252 players from 32 addresses (8 each, 4 on the last) and the forger's own player on
  # the last: 253 ids held. The forger tries 3,000 times a second from 65,534 forged
  # addresses, each try a login and three guesses among the 2 free ids; after each win
  # a holder logs out, so 2 ids are free again.
  start_server
  "${peers[@]}" hold --players 252 --addresses 127.0.0.2-127.0.0.33 --ids-file "$work/ids" &
  holder=$!
  for _ in $(seq 1200); do [[ -f $work/ids ]] && break; sleep 0.05; done
  [[ -f $work/ids ]] || { echo "game-hostile: the holders did not get in"; exit 1; }
  "${peers[@]}" forger --seconds "$forger_seconds" --rate 3000 --victims 127.2.0.1-127.2.255.254 --guesses 3 \
    --own-address 127.0.0.33 --ids-file "$work/ids" --free-on-win "$holder"
  kill -TERM "$holder"
  wait "$holder" || true
  holder=
  server_figures
  stop_server
fi
if want sweep; then
  # Forged logins from 127.0.0.10, the new players' address, from each of its ports
  # 32768-60999 in turn at 30,000 a second (a sweep a second) for 30 s, while two players
  # play; 16 new players log in from 127.0.0.10 one after the other (each logs out once
  # it is in), each on a slow link that shows it everything 300 ms late.
  start_server
  "${peers[@]}" flood --seconds 30 --rate 30000 --sweep 127.0.0.10 --ports 32768-60999 --newcomers 16 --delay 0.3 \
    --newcomers-from 127.0.0.10
  server_figures
  stop_server
fi
if want answering; then
  # A crowd of real addresses, 127.3.0.1-127.3.255.254 (256 networks of 256, 65,534
  # addresses), logs in 22,000 times a second for 30 s, each login sent three times (as
  # the answer of a full server needs), and acknowledges the first probe of each (it
  # reads what the server sends there from a packet socket), while two players play;
  # 16 new players on a slow link (300 ms), then 16 on a fast one, log in one after the
  # other.
  for delay in 0.3 0; do
    start_server
    "${peers[@]}" flood --seconds 30 --rate 22000 --sources 127.3.0.1-127.3.255.254 --copies 3 --answer-first \
      --newcomers 16 --delay "$delay"
    server_figures
    stop_server
  done
fi
if want crowded; then
  # 253 players from 127.0.0.2-127.0.0.33 (8 an address), each sending a position a
  # second (relayed to the 252 others) and a ping every 0.5 s, beside the crowd of the
  # round above for 30 s.
  start_server
  "${peers[@]}" flood --seconds 30 --rate 22000 --sources 127.3.0.1-127.3.255.254 --copies 3 --answer-first \
    --newcomers 0 --players 253 --player-addresses 127.0.0.2-127.0.0.33 --position-rate 1
  server_figures
  stop_server
fi
# Tarvoset's own game-server client (bench/GameNewcomerBench.cpp). GAME_NEWCOMER_BENCH
# names it (default: the release build's).
newcomer_bin=${GAME_NEWCOMER_BENCH:-build/release/bench/game_newcomer_bench}
build_newcomer_bin() {
  if [[ $# -eq 0 || ! -x $newcomer_bin ]]; then cmake --build --preset release -j 4 --target game_newcomer_bench >/dev/null; fi
}
# 250 players from 127.0.0.2-127.0.0.33 (8 an address, 2 on the last) held while the
# command given runs (a newcomer; their ids in $work/held-ids).
with_250_players() {
  rm -f "$work/held-ids"
  start_server
  "${peers[@]}" hold --players 250 --addresses 127.0.0.2-127.0.0.33 --ids-file "$work/held-ids" &
  holder=$!
  for _ in $(seq 1200); do [[ -f $work/held-ids ]] && break; sleep 0.05; done
  [[ -s $work/held-ids ]] || { echo "game-hostile: the holders did not get in"; exit 1; }
  "$@" || true
  kill -TERM "$holder"
  wait "$holder" || true
  holder=
  server_figures
  stop_server
}
# The server's lines about the newcomer whose line is in $work/newcomer.out (its login
# unless the lines of logins were held back, a drop, a logout), at most 10.
newcomer_server_lines() {
  local id
  id=$(grep -o "(pid:[0-9]*)" "$work/newcomer.out" | tr -d "()") || return 0
  awk -v id="$id" '$2 == id && !/ (de)?spawned$/ && n++ < 10 { print "  server: " $0 }' "$work/server.out"
}
if want names; then
  # A newcomer from 127.0.0.1 through Tarvoset's own client among 250 players: how long
  # until it knows the name of every one of them.
  build_newcomer_bin "$@"
  with_250_players taskset -c "$peer_cpus" "$newcomer_bin" --server "$server" --ids-file "$work/held-ids" --seconds 5
fi
stay=${GAME_HOSTILE_STAY:-10}
# The newcomer through a link of bench/lossy-link.c: from 127.78.0.1:1234 to the server,
# each client endpoint from an address of its own from 127.79.0.1 on.
lossy_newcomer() { # delay-ms (each way) loss (each way)
  local seed=${GAME_HOSTILE_LINK_SEED:-$RANDOM} status=0
  set_newcomer_log
  echo "  link: $1 ms each way, $2 of the datagrams lost each way, seed $seed"
  taskset -c "$peer_cpus" "$work/lossy-link" 127.78.0.1 "$server" 1234 --delay-ms "$1" --loss "$2" --seed "$seed" \
    --upstream 127.79.0.1 "${link_trace[@]}" >"$work/link.out" &
  link=$!
  sleep 0.2
  taskset -c "$peer_cpus" "$newcomer_bin" --server 127.78.0.1 --ids-file "$work/held-ids" --seconds 5 --stay "$stay" \
    "${newcomer_log[@]}" | tee "$work/newcomer.out" || status=$?
  kill -TERM "$link"
  wait "$link" || true
  link=
  echo "  $(cat "$work/link.out")"
  newcomer_server_lines
  return "$status"
}
if want lossy; then
  # The newcomer on a 300 ms link (150 ms each way) that drops 5% of the datagrams each
  # way: it must know every name within 5 s and still be answered $stay s later.
  build_newcomer_bin "$@"
  [[ -x $work/lossy-link ]] || gcc -O2 -Wall -Wextra -o "$work/lossy-link" bench/lossy-link.c
  with_250_players lossy_newcomer 150 0.05
fi
# The newcomer from 127.0.0.1 with its socket's receive buffer at 8 KB (SO_RCVBUF 4096,
# doubled by the kernel), less than the burst of 250 spawns the server sends it.
small_buffer_newcomer() {
  local status=0
  set_newcomer_log
  taskset -c "$peer_cpus" "$newcomer_bin" --server "$server" --ids-file "$work/held-ids" --seconds 5 --stay "$stay" \
    --receive-buffer 4096 "${newcomer_log[@]}" | tee "$work/newcomer.out" || status=$?
  newcomer_server_lines
  return "$status"
}
if want smallbuffer; then
  # It must know every name within 5 s and still be answered $stay s later.
  build_newcomer_bin "$@"
  with_250_players small_buffer_newcomer
fi

# Players moving as the client does (bench/game-players.c, built here): N players, each
# from an address of its own, that prove, ping each frame and send positions at 30 a
# second, one of them perhaps flooding instead; once all are in, three newcomers one
# after the other through Tarvoset's own client (bench/GameNewcomerBench.cpp), each
# given 5 s to know every player's name. Prints the players' line (in, dropped, each
# pair's least and median share of the positions sent) and the newcomers that got in.
moving_seconds=${GAME_HOSTILE_MOVING_SECONDS:-30}
moving_players=${GAME_HOSTILE_MOVING_PLAYERS:-100 253}
# Players log in at this rate, as a server fills (0: all at once).
join_rate=${GAME_HOSTILE_JOIN_RATE:-0}
moving_round() { # label players flood-rate flood-size
  local label=$1 count=$2 rate=$3 size=$4 holder_pid in=0
  [[ -x $newcomer_bin ]] || cmake --build --preset release -j 4 --target game_newcomer_bench >/dev/null
  [[ -x $work/game-players ]] || gcc -O2 -pthread -o "$work/game-players" bench/game-players.c -lcrypto
  rm -f "$work/moving-ids"
  start_server
  taskset -c "$peer_cpus" "$work/game-players" "$server" "$count" "$moving_seconds" --flood-rate "$rate" \
    --flood-size "$size" --join-rate "$join_rate" --ids-file "$work/moving-ids" >"$work/moving.out" &
  holder_pid=$!
  for _ in $(seq 600); do [[ -f $work/moving-ids ]] && break; sleep 0.05; done
  if [[ -f $work/moving-ids ]]; then
    for _ in 1 2 3; do
      taskset -c "$peer_cpus" "$newcomer_bin" --server "$server" --ids-file "$work/moving-ids" --seconds 5 \
        >/dev/null 2>&1 && in=$((in + 1))
    done
  fi
  wait "$holder_pid" || true
  echo "$label: $(cat "$work/moving.out"); newcomers in $in of 3"
  server_figures
  stop_server
}
if want moving; then
  for n in $moving_players; do moving_round "moving, $n players" "$n" 0 64; done
fi
if want flooding; then
  for n in $moving_players; do
    moving_round "flooding, $n players, one sending 5,000 positions/s of 64 B" "$n" 5000 64
    moving_round "flooding, $n players, one sending 1,500 positions/s of 2.9 KB" "$n" 1500 2888
  done
fi

# Tarvoset's own client (bench/GameNewcomerBench.cpp) logs in $1 times one after the
# other from 127.0.0.1, from the round's second second on, each with 3 s to get in (in:
# the spawns of the round's two players came); prints how many got in.
client_newcomers() {
  sleep 1.5
  taskset -c "$peer_cpus" "$newcomer_bin" --server "$server" --spawns 2 --times "$1" --seconds 3 \
    | awk '/^newcomers:/ { print "client " $0 } /not in/ { n++ } END { if (n) print "  client newcomers not in: " n }' || true
}
# The crowd of the round "answering" (22,000 logins a second from 65,534 real addresses,
# each acknowledging its first probe), 20 s: 16 new players on a 300 ms link log in,
# and 8 through Tarvoset's own client.
crowd_with_client_newcomers() {
  start_server
  client_newcomers 8 &
  local client=$!
  "${peers[@]}" flood --seconds 20 --rate 22000 --sources 127.3.0.1-127.3.255.254 --copies 3 --answer-first \
    --newcomers 16 --delay 0.3
  wait "$client" || true
  server_figures
  stop_server
}
# One valid login signed once, sent from 127.4.0.1-127.4.255.254 at $1 a second for
# 20 s (no replies read): 16 new players on a 300 ms link, and 8 through Tarvoset's
# own client.
replayed_login() {
  start_server
  client_newcomers 8 &
  local client=$!
  "${peers[@]}" flood --seconds 20 --rate "$1" --sources 127.4.0.1-127.4.255.254 --replay --newcomers 16 --delay 0.3
  wait "$client" || true
  server_figures
  stop_server
}
if want again; then
  build_newcomer_bin "$@"
  for run in 1 2 3 4 5; do
    echo "  run $run"
    crowd_with_client_newcomers
  done
fi
if want replay; then
  build_newcomer_bin "$@"
  for rate in 40000 80000; do
    replayed_login "$rate"
  done
fi
