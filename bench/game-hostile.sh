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
# login replayed from 65,534 forged addresses; among 100 moving players, empty datagrams
# and a flood of spawns (or kills and spawns); a newcomer on the lossy link kept 60 s
# beside players of one address sending 2.9 KB positions and beside players at the
# client's pace; and one login overheard on lo and replayed from forged endpoints while
# its client logs in; a player pinging every 0.3 s without acknowledging anything new
# beside movers (what is sent to it again against what is new to it); and the honest rounds (bench/game-honest-rounds.sh): players as
# the project's own client plays, killing and killed, on far and stalling links, many
# on one address, beside floods that overflow the server's socket, on an uplink the
# server saturates. Each round prints
# the peers' figures and the server's processor time, resident memory (from /proc), the
# login datagrams it shed and the datagrams its socket dropped (from /proc/net/udp). Forged source addresses need raw sockets: run as
# root. See bench/README.md.
#
# Usage: bench/game-hostile.sh [QRXGameServer binary] [seconds of the forger]
#        (default: build/release/bin/GameServer/QRXGameServer, 600 s; the rounds
#        "forger" and "full" take that long)
#        GAME_HOSTILE_ROUNDS="forger hoard high flood crowd address floods full sweep
#        answering crowded names lossy smallbuffer moving flooding again replay empty
#        spawns staying overheard pinger honest idflood farforger crowdforger farflood
#        manyflood" (the default) picks rounds (the last five: forged logins beside newcomers,
#        at the end); "honest" stands for the honest rounds, "killer farlink stall hidden
#        relogin household overflow tryagain restart uplink outage stallslot"
#        (bench/game-honest-rounds.sh, which says what each measures and its settings);
#        GAME_HOSTILE_MOVING_SECONDS=30 how long the rounds "moving" and "flooding" run,
#        GAME_HOSTILE_MOVING_PLAYERS="100 253" with how many players;
#        GAME_HOSTILE_JOIN_RATE=0 players logging in a second (0, the default: all at once);
#        GAME_HOSTILE_STAY=10 how long the newcomers of "lossy" and "smallbuffer" are
#        kept once in, GAME_HOSTILE_STAYING=60 those of "staying";
#        GAME_HOSTILE_RUNS=5 how many times the rounds "empty", "spawns", "staying"
#        run each case, and how many newcomers "overheard" logs in a case;
#        GAME_HOSTILE_LINK_SEED the seed of the lossy link's drops (default: a new one
#        each run, printed); GAME_HOSTILE_KEEP=DIR keeps each
#        server's output there (server-1.out, ...), the client log of the newcomers of
#        "lossy" and "smallbuffer" (newcomer-1.log, ...) and the lossy link's trace
#        (link-1.trace, one line a datagram).
#        GAME_HOSTILE_SERVER=127.77.0.1 the server's address; GAME_HOSTILE_SERVER_CPUS=6,7
#        the cores the server is pinned to, GAME_HOSTILE_PEER_CPUS=0-5 those of the peers;
#        GAME_HOSTILE_BUSY=0 busy loops at nice 10 on each of the server's cores while it
#        runs, as other users' builds take them on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin/GameServer/QRXGameServer}
forger_seconds=${2:-600}
server=${GAME_HOSTILE_SERVER:-127.77.0.1}
if [[ $# -eq 0 ]]; then cmake --build --preset release -j 4 --target QRXGameServer >/dev/null; fi
[[ $EUID -eq 0 ]] || { echo "game-hostile: forged source addresses need root"; exit 2; }
command -v python3 >/dev/null || { echo "game-hostile: python3 is missing"; exit 2; }
rounds_wanted=" ${GAME_HOSTILE_ROUNDS:-forger hoard high flood crowd address floods full sweep answering crowded names lossy smallbuffer moving flooding again replay empty spawns staying overheard pinger honest idflood farforger crowdforger farflood manyflood} "
# "honest" stands for the honest rounds (bench/game-honest-rounds.sh).
rounds_wanted=${rounds_wanted/ honest / killer farlink stall hidden relogin household overflow tryagain restart uplink outage stallslot }
want() { [[ $rounds_wanted == *" $1 "* ]]; }
server_cpus=${GAME_HOSTILE_SERVER_CPUS:-6,7}
peer_cpus=${GAME_HOSTILE_PEER_CPUS:-0-5}
peers=(taskset -c "$peer_cpus" python3 bench/game-peers.py --server "$server")
work=$(mktemp -d)
pid=
holder=
link=
busy=()
cleanup() {
  stop_busy
  declare -F stop_honest >/dev/null && stop_honest
  [[ -n $link ]] && kill "$link" 2>/dev/null && wait "$link" 2>/dev/null
  [[ -n $holder ]] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Busy loops on the server's cores (GAME_HOSTILE_BUSY a core), at nice 10.
start_busy() {
  local n
  n=$((${GAME_HOSTILE_BUSY:-0} * $(taskset -c "$server_cpus" nproc)))
  for _ in $(seq "$n"); do
    taskset -c "$server_cpus" nice -n 10 sh -c 'while :; do :; done' &
    busy+=($!)
  done
}
stop_busy() {
  local b
  for b in "${busy[@]}"; do kill "$b" 2>/dev/null && wait "$b" 2>/dev/null || true; done
  busy=()
}
start_server() {
  taskset -c "$server_cpus" "$bin" --address "$server" "$@" >"$work/server.out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do grep -q "game server on" "$work/server.out" && break; sleep 0.05; done
  grep -q "game server on" "$work/server.out" || { cat "$work/server.out"; exit 1; }
  ticks0=$(cpu_ticks)
  user0=$(user_ticks)
  t0=$(date +%s.%N)
  start_busy
}
keep=${GAME_HOSTILE_KEEP:-}
kept=0
stop_server() {
  stop_busy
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
# Datagrams the server's socket dropped (its receive buffer full), from /proc/net/udp:
# the sockets bound to the server's address and port 1234 (hex, as the kernel prints).
socket_drops() {
  local at
  at=$(printf '%02X' $(echo "$server" | tr . ' ' | awk '{ print $4, $3, $2, $1 }')):04D2
  awk -v at="$at" '$2 == at { n += $NF } END { print n + 0 }' /proc/net/udp
}
# The server's processor time since it started (its own and the kernel's for it), as
# seconds and a share of the wall time, its memory, the login datagrams it shed, the
# datagrams its socket dropped and the machine's load.
server_figures() {
  local ticks user t
  ticks=$(cpu_ticks)
  user=$(user_ticks)
  t=$(date +%s.%N)
  awk -v d=$((ticks - ticks0)) -v u=$((user - user0)) -v hz="$(getconf CLK_TCK)" -v w="$(echo "$t - $t0" | bc)" \
    -v m="$(memory)" -v s="$(shed)" -v k="$(socket_drops)" -v l="$(cut -d' ' -f1-3 /proc/loadavg)" \
    'BEGIN { printf "  server: %.2f s of processor (%.2f s its own) in %.1f s (%.0f%%); %s; %d login datagrams shed; %d datagrams dropped at its socket; load %s\n",
             d / hz, u / hz, w, 100 * d / hz / w, m, s, k, l }'
}
# The server's lines about players it dropped: how many (those written and the counts of
# those held back), then the first line of each reason with how many lines gave it; of
# the server's first $1 lines when given.
drop_lines() {
  awk '/ pid:[0-9]+ dropped: | pid:[0-9]+ silent, logged out$/ {
         n++; why = $0; sub(/^.* pid:[0-9]+ /, "", why); gsub(/[0-9][0-9.]*/, "N", why)
         if (!(why in first)) { first[why] = $0; order[++k] = why }
         count[why]++ }
       /more "(dropped|silent, logged out)" lines/ { for (i = 1; i <= NF; i++) if ($i == "more") held += $(i - 1) }
       END { printf "  server: %d players dropped (%d lines written, %d held back)\n", n + held, n, held
             for (i = 1; i <= k; i++) printf "  server: %s (%d lines alike)\n", first[order[i]], count[order[i]] }' \
    <(if [[ -n ${1:-} ]]; then head -n "$1" "$work/server.out"; else cat "$work/server.out"; fi)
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
# unless the lines of logins were held back, a drop, a logout), at most 10; those after
# line $1 of the server's output (written once the newcomer had ended) say so.
newcomer_server_lines() {
  local id
  id=$(grep -o "(pid:[0-9]*)" "$work/newcomer.out" | tr -d "()") || return 0
  awk -v id="$id" -v ended="${1:-0}" '$2 == id && !/ (de)?spawned$/ && n++ < 10 {
      print "  server: " $0 (ended > 0 && NR > ended ? " (once the newcomer had ended)" : "") }' "$work/server.out"
}
if want names; then
  # A newcomer from 127.0.0.1 through Tarvoset's own client among 250 players: how long
  # until it knows the name of every one of them.
  build_newcomer_bin "$@"
  with_250_players taskset -c "$peer_cpus" "$newcomer_bin" --server "$server" --ids-file "$work/held-ids" --seconds 5
fi
stay=${GAME_HOSTILE_STAY:-10}
build_lossy_link() {
  [[ -x $work/lossy-link ]] || gcc -O2 -Wall -Wextra -o "$work/lossy-link" bench/lossy-link.c
}
# The newcomer through a link of bench/lossy-link.c: from 127.78.0.1:1234 to the server,
# each client endpoint from an address of its own from 127.79.0.1 on; it must be in
# within 5 s (know the names of the players of --ids-file F, or have the spawns of
# --spawns N players), then stay as long as asked (0: not).
lossy_newcomer() { # delay-ms (each way) loss (each way) stay --ids-file F | --spawns N
  local seed=${GAME_HOSTILE_LINK_SEED:-$RANDOM} status=0 ended
  set_newcomer_log
  echo "  link: $1 ms each way, $2 of the datagrams lost each way, seed $seed"
  taskset -c "$peer_cpus" "$work/lossy-link" 127.78.0.1 "$server" 1234 --delay-ms "$1" --loss "$2" --seed "$seed" \
    --upstream 127.79.0.1 "${link_trace[@]}" >"$work/link.out" &
  link=$!
  sleep 0.2
  taskset -c "$peer_cpus" "$newcomer_bin" --server 127.78.0.1 "${@:4}" --seconds 5 --stay "$3" \
    "${newcomer_log[@]}" | tee "$work/newcomer.out" || status=$?
  ended=$(wc -l <"$work/server.out")
  sleep "$(echo "$1 * 2 / 1000" | bc -l)" # what is under way (a logout) passes
  kill -TERM "$link"
  wait "$link" || true
  link=
  echo "  $(cat "$work/link.out")"
  newcomer_server_lines "$ended"
  return "$status"
}
if want lossy; then
  # The newcomer on a 300 ms link (150 ms each way) that drops 5% of the datagrams each
  # way: it must know every name within 5 s and still be answered $stay s later.
  build_newcomer_bin "$@"
  build_lossy_link
  with_250_players lossy_newcomer 150 0.05 "$stay" --ids-file "$work/held-ids"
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
# second, one of them perhaps flooding instead, with the options in the array
# moving_options, held for the seconds given while the command given runs once all are
# in (their ids in $work/moving-ids). Prints the round's label, what the command
# printed, the players' line (in, dropped, each pair's least and median share of the
# positions sent, the peer's own stalls and losses), the server's lines about drops and
# its figures.
moving_seconds=${GAME_HOSTILE_MOVING_SECONDS:-30}
moving_players=${GAME_HOSTILE_MOVING_PLAYERS:-100 253}
# Players log in at this rate, as a server fills (0: all at once).
join_rate=${GAME_HOSTILE_JOIN_RATE:-0}
moving_options=()
with_moving_players() { # label players seconds command...
  local label=$1 count=$2 seconds=$3
  shift 3
  [[ -x $newcomer_bin ]] || cmake --build --preset release -j 4 --target game_newcomer_bench >/dev/null
  [[ -x $work/game-players ]] || gcc -O2 -pthread -o "$work/game-players" bench/game-players.c -lcrypto
  rm -f "$work/moving-ids"
  start_server
  echo "$label"
  taskset -c "$peer_cpus" "$work/game-players" "$server" "$count" "$seconds" --join-rate "$join_rate" \
    --ids-file "$work/moving-ids" "${moving_options[@]}" >"$work/moving.out" &
  holder=$!
  for _ in $(seq 600); do [[ -f $work/moving-ids ]] && break; sleep 0.05; done
  if [[ -f $work/moving-ids ]]; then "$@" || true; else echo "  the players were not all in"; fi
  wait "$holder" || true
  holder=
  echo "  players: $(cat "$work/moving.out")"
  drop_lines
  server_figures
  stop_server
}
# Three newcomers one after the other through Tarvoset's own client
# (bench/GameNewcomerBench.cpp), each given 5 s to know every moving player's name and
# to be a player (a spawn came: the answer alone names up to 101 players); each then
# logs out.
three_newcomers() {
  local in=0
  for _ in 1 2 3; do
    taskset -c "$peer_cpus" "$newcomer_bin" --server "$server" --ids-file "$work/moving-ids" --spawns 1 --seconds 5 \
      >/dev/null 2>&1 && in=$((in + 1))
  done
  echo "  newcomers in $in of 3"
}
moving_round() { # label players flood-rate flood-size
  moving_options=(--flood-rate "$3" --flood-size "$4")
  with_moving_players "$1" "$2" "$moving_seconds" three_newcomers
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

runs=${GAME_HOSTILE_RUNS:-5}
# Empty datagrams (game-peers.py empty) at $1 a second from $2 (one address, or forged
# addresses A-B) while the three newcomers come, until the players' round ends.
empty_datagrams_and_newcomers() { # rate source
  local sender from=(--source "$2")
  [[ $2 == *-* ]] && from=(--forged "$2")
  "${peers[@]}" empty --rate "$1" --seconds $((moving_seconds - 3)) "${from[@]}" &
  sender=$!
  three_newcomers
  wait "$sender" || true
}
if want empty; then
  # Among 100 moving players, from the moment all are in: from one endpoint, then from
  # 65,534 forged addresses.
  build_newcomer_bin "$@"
  moving_options=()
  for rate in 10000 50000; do
    for source in 127.6.0.1 127.6.0.1-127.6.255.254; do
      for run in $(seq "$runs"); do
        with_moving_players "empty, $rate empty datagrams/s from $source among 100 players, run $run" 100 \
          "$moving_seconds" empty_datagrams_and_newcomers "$rate" "$source"
      done
    done
  done
fi
if want spawns; then
  # One of 100 moving players sends 3,000 spawn requests a second (with the despawn flag
  # or without), or kills of itself and spawns in turn (3,000 datagrams a second), and
  # logs in again under a new guest name each time it is dropped.
  build_newcomer_bin "$@"
  for kind in spawns despawns kills; do
    moving_options=(--flood-rate 3000 --flood-kind "$kind")
    for run in $(seq "$runs"); do
      with_moving_players "spawns, one of 100 players sending 3,000 $kind/s, run $run" 100 "$moving_seconds" \
        three_newcomers
    done
  done
fi
staying=${GAME_HOSTILE_STAYING:-60}
# The newcomer on the 300 ms link losing 5% each way, beside the moving players, kept
# $staying s once it knows their names.
staying_newcomer() { lossy_newcomer 150 0.05 "$staying" --ids-file "$work/moving-ids"; }
if want staying; then
  # Beside 8 players of one address sending 2.9 KB positions at the 60 a second the
  # server allows, beside 8 and beside 100 players at the client's 30 of 64 B.
  build_newcomer_bin "$@"
  build_lossy_link
  for case in "8 60 2888 8" "8 30 64 1" "100 30 64 1"; do
    read -r count rate size per <<<"$case"
    moving_options=(--rate "$rate" --size "$size" --per-address "$per")
    for run in $(seq "$runs"); do
      with_moving_players "staying, beside $count players sending $rate positions/s of $size B ($per an address), run $run" \
        "$count" $((staying + 15)) staying_newcomer
    done
  done
fi
# $runs newcomers one after the other through Tarvoset's own client, on loopback (delay
# 0) or on a link of $2 ms each way that loses nothing, each with 5 s to be in (the
# server sends it the two players' spawns once it is a player; it then logs out); the
# login of each overheard on lo (game-peers.py overheard) and sent again from forged
# endpoints at $1 a second (0: not at all) from the moment it is seen.
overheard_newcomers() { # rate delay-ms
  local in=0 spy= client=(--client 127.0.0.1)
  [[ $2 != 0 ]] && client=(--client 127.79.0.1-127.79.0.255)
  for _ in $(seq "$runs"); do
    if [[ $1 != 0 ]]; then
      "${peers[@]}" overheard --rate "$1" --seconds 6 "${client[@]}" >"$work/overheard.out" &
      spy=$!
      for _ in $(seq 100); do grep -q ready "$work/overheard.out" && break; sleep 0.05; done
    fi
    if [[ $2 != 0 ]]; then
      lossy_newcomer "$2" 0 0 --spawns 2 && in=$((in + 1))
    else
      taskset -c "$peer_cpus" "$newcomer_bin" --server "$server" --spawns 2 --seconds 5 | tee "$work/newcomer.out" \
        && in=$((in + 1))
      newcomer_server_lines
    fi
    if [[ -n $spy ]]; then
      wait "$spy" || true
      spy=
      grep -v '^ready$' "$work/overheard.out" | sed 's/^/  /'
    fi
  done
  echo "  overheard: $in of $runs newcomers in"
}
if want overheard; then
  # Beside two players moving at the client's pace.
  build_newcomer_bin "$@"
  build_lossy_link
  moving_options=()
  for delay in 150 0; do
    for rate in 0 15 200 1000; do
      with_moving_players "overheard, one login sent again at $rate/s from forged endpoints, $((2 * delay)) ms link" 2 \
        $((runs * 9 + 5)) overheard_newcomers "$rate" "$delay"
    done
  done
fi
if want pinger; then
  # A player pinging every 0.3 s, each ping acknowledging what it had when it began and
  # asking for the next, beside 3 players moving at 30 positions a second: the copies a
  # second the server sends it against the new datagrams, while it stays.
  for run in $(seq "$runs"); do
    start_server
    echo "pinger, run $run: a player pinging every 0.3 s without acknowledging anything new, beside 3 movers"
    "${peers[@]}" pinger --seconds 12 --movers 3 --every 0.3 | sed 's/^/  /'
    server_figures
    stop_server
  done
fi

# The honest rounds.
source bench/game-honest-rounds.sh

# Forged logins beside newcomers: well formed and signed (game-peers.py flood), from
# addresses that never answer a probe. Each of these rounds runs GAME_HOSTILE_FORGER_RUNS
# (10) tries:
#   idflood      20 newcomers through Tarvoset's own client (game_newcomer_bench --spawns 2,
#                8 s each), 10 over a link of 150 ms each way and 10 over one of 500 ms
#                (bench/lossy-link.c, losing nothing), one after the other on each link at
#                once, beside two players and logins forged at 200 a second from 127.6.0.1,
#                which nobody plays from: how many got in;
#   farforger    the client (game_player_bench, 8 s, --give-up watch) over a link of 500 ms
#                each way, beside logins forged at 12 a second from its own address (the
#                link's 127.79.0.1): answered, spawned, and whether its own lag check would
#                have given up;
#   crowdforger  12 clients of 127.0.0.1 logging in together (the round "household") beside
#                logins forged at 12 a second from 127.0.0.1: told they are in, in after
#                10 s, and the refusal each client shows;
#   farflood     9 clients (game_player_bench, 8 s, --give-up watch) logging in at once over
#                a link of 250 ms each way (each from an address of its own), once logins
#                forged at 1,000 a second from 127.6.0.1 have taken every id: in (answered,
#                spawned, kept, its lag check never failing), refused, or told it is in and
#                then lost;
#   manyflood    8 such clients over a link of 150 ms each way, beside logins forged at
#                15,000 a second from the 65,534 addresses 127.1.0.1-127.1.255.254 (the
#                round "floods"): the same counts.
forger_runs=${GAME_HOSTILE_FORGER_RUNS:-10}
forger=
stop_forger() {
  local child
  if [[ -n $forger ]]; then
    # Its sender runs in a process of its own (game-peers.py): it goes too.
    for child in $(pgrep -P "$forger" || true); do kill "$child" 2>/dev/null || true; done
    kill "$forger" 2>/dev/null || true
    wait "$forger" 2>/dev/null || true
    forger=
  fi
}
trap 'stop_forger; cleanup' EXIT
# Logins forged at $1 a second from $2 (A or A-B) for $3 s, with $4 honest players
# beside them, in the background.
start_forger() { # rate sources seconds players
  "${peers[@]}" flood --players "$4" --newcomers 0 --rate "$1" --sources "$2" --seconds "$3" \
    >"$work/forger.out" 2>&1 &
  forger=$!
  sleep 1.5
}
# A lossy link from $1:1234 to the server, $2 ms each way, losing nothing, each client
# from an address of its own from $3 on; its pid is printed.
start_link() { # listen delay-ms upstream
  taskset -c "$peer_cpus" "$work/lossy-link" "$1" "$server" 1234 --delay-ms "$2" --loss 0 --seed 1 \
    --upstream "$3" >"$work/link-$1.out" &
  echo $!
}
if want idflood; then
  build_newcomer_bin "$@"
  build_lossy_link
  idflood_all=0
  for run in $(seq "$forger_runs"); do
    start_server
    start_forger 200 127.6.0.1 120 2
    near=$(start_link 127.78.0.1 150 127.79.0.1)
    far=$(start_link 127.78.0.2 500 127.80.0.1)
    sleep 0.2
    taskset -c "$peer_cpus" "$newcomer_bin" --server 127.78.0.1 --spawns 2 --times 10 --seconds 8 \
      >"$work/idflood-near.out" 2>&1 &
    a=$!
    taskset -c "$peer_cpus" "$newcomer_bin" --server 127.78.0.2 --spawns 2 --times 10 --seconds 8 \
      >"$work/idflood-far.out" 2>&1 &
    b=$!
    wait "$a" || true
    wait "$b" || true
    stop_forger
    kill -TERM "$near" "$far" 2>/dev/null || true
    wait "$near" "$far" 2>/dev/null || true
    n=$(grep -oE '^newcomers: [0-9]+' "$work/idflood-near.out" | grep -oE '[0-9]+$' || echo 0)
    f=$(grep -oE '^newcomers: [0-9]+' "$work/idflood-far.out" | grep -oE '[0-9]+$' || echo 0)
    echo "idflood, try $run: $n of 10 in over 150 ms, $f of 10 over 500 ms, beside logins forged at 200/s from 127.6.0.1"
    grep -h '^newcomer:' "$work/idflood-near.out" "$work/idflood-far.out" | grep -v ' in after ' | head -4 |
      sed 's/^/  /' || true
    grep -hE 'went to another login first|its id went to a new login|no client id is free' "$work/server.out" |
      grep -vE '127\.6\.0\.1' | head -4 | sed 's/^/  server: /' || true
    echo "  $(grep -m1 '^flood: ' "$work/forger.out" || true)"
    [[ $((n + f)) == 20 ]] && idflood_all=$((idflood_all + 1))
    server_figures
    stop_server
  done
  echo "idflood: all 20 in, $idflood_all of $forger_runs tries"
fi
if want farforger; then
  build_player_bin "$@"
  build_lossy_link
  start_server
  start_forger 12 127.79.0.1 $((forger_runs * 2 * 12 + 30)) 0
  farforger_in=0
  for run in $(seq $((2 * forger_runs))); do
    link=$(start_link 127.78.0.1 500 127.79.0.1)
    sleep 0.2
    # shellcheck disable=SC2046
    taskset -c "$peer_cpus" "$player_bin" --server 127.78.0.1 --seconds 8 --give-up watch $(player_log farforger) \
      >"$work/newcomer.out" 2>&1 || true
    sleep 1.2
    kill -TERM "$link" 2>/dev/null || true
    wait "$link" 2>/dev/null || true
    link=
    f=$work/newcomer.out
    echo "farforger, try $run: answer $(field "$f" answer_ms) ms, spawn $(field "$f" spawn_ms) ms; $(ending "$f")"
    [[ $(field "$f" answer_ms) != none && $(field "$f" spawn_ms) != none && $(field "$f" gave_up) == 0 ]] &&
      farforger_in=$((farforger_in + 1))
  done
  stop_forger
  echo "farforger: in (answered, spawned, its lag check never failing) $farforger_in of $((2 * forger_runs)) tries"
  server_figures
  stop_server
fi
if want crowdforger; then
  build_player_bin "$@"
  export GAME_HOSTILE_REFUSED_TEXT=${GAME_HOSTILE_REFUSED_TEXT:-"GS login refused: the server holds"}
  for run in $(seq "$forger_runs"); do
    echo "crowdforger, try $run: logins forged at 12/s from 127.0.0.1 beside the household"
    household_round start_forger 12 127.0.0.1 16 0
    stop_forger
  done
fi

# $2 clients (game_player_bench, 8 s, watching) logging in at once over a link of $1 ms
# each way, losing nothing, once logins forged at $3 a second from $4 have taken every id,
# for each of GAME_HOSTILE_FORGER_RUNS tries: how many were in (answered, spawned, kept,
# the game never giving up), refused before any answer (the reasons shown), told they were
# in and then lost (and why the game gave up), or neither (no answer).
forged_newcomers_round() { # label delay-ms clients rate sources
  local label=$1 delay=$2 count=$3 rate=$4 sources=$5 run i f in refused lost none all=0 lines
  for run in $(seq "$forger_runs"); do
    start_server
    start_forger "$rate" "$sources" 60 2
    # The forger signs its logins first (seconds at these rates): the clients come once its
    # logins have taken every id.
    for _ in $(seq 600); do
      grep -qE 'no client id is free|its id went to a new login|more "login refused: no free' "$work/server.out" && break
      sleep 0.05
    done
    link=$(start_link 127.78.0.1 "$delay" 127.79.0.1)
    sleep 0.2
    for i in $(seq "$count"); do
      # shellcheck disable=SC2046
      taskset -c "$peer_cpus" "$player_bin" --server 127.78.0.1 --seconds 8 --give-up watch \
        --log "$work/newcomer-$i.log" >"$work/newcomer-$i.out" 2>&1 &
      honest_pids+=($!)
    done
    for i in "${honest_pids[@]}"; do wait "$i" || true; done
    honest_pids=()
    stop_forger
    kill -TERM "$link" 2>/dev/null || true
    wait "$link" 2>/dev/null || true
    link=
    [[ -n $keep ]] && for i in $(seq "$count"); do cp "$work/newcomer-$i.log" "$keep/$label-$kept-$i.log"; done
    in=0 refused=0 lost=0 none=0 lines=
    for i in $(seq "$count"); do
      f=$work/newcomer-$i.out
      if [[ $(field "$f" answer_ms) == none ]]; then
        if [[ $(field "$f" refusals) != 0 && -n $(field "$f" refusals) ]]; then refused=$((refused + 1)); else none=$((none + 1)); fi
      elif [[ $(field "$f" spawn_ms) != none && $(field "$f" stayed) == 1 && $(field "$f" gave_up) == 0 ]]; then
        in=$((in + 1))
      else
        lost=$((lost + 1))
        lines+="  told it was in, then: answer $(field "$f" answer_ms) ms, spawn $(field "$f" spawn_ms) ms; $(ending "$f")"$'\n'
      fi
    done
    echo "$label, try $run: $in of $count in, $refused refused before any answer, $lost told they were in and then lost," \
      "$none never answered; beside logins forged at $rate/s from $sources over $delay ms each way"
    printf '%s' "$lines" | head -4
    grep -h -oE 'Continue offline: .*' "$work"/newcomer-*.log 2>/dev/null | sort | uniq -c | sed 's/^ */  shown: /' || true
    grep -hE 'its id went to a new login|no client id is free|went to another login first' "$work/server.out" |
      grep -vE '127\.(6|1)\.' | head -3 | sed 's/^/  server: /' || true
    echo "  $(grep -m1 '^flood: ' "$work/forger.out" || true)"
    [[ $in == "$count" ]] && all=$((all + 1))
    server_figures
    stop_server
  done
  echo "$label: all $count in, $all of $forger_runs tries"
}
if want farflood; then
  build_player_bin "$@"
  build_lossy_link
  forged_newcomers_round farflood 250 9 1000 127.6.0.1
fi
if want manyflood; then
  build_player_bin "$@"
  build_lossy_link
  forged_newcomers_round manyflood 150 8 15000 127.1.0.1-127.1.255.254
fi
