# The honest rounds of bench/game-hostile.sh (sourced by it, after its own rounds; it
# gives the helpers used here): players as the project's own client plays, at its pace,
# each round on a fresh server. The rounds ("honest" picks them all):
#   killer     20 players: the project's client (bench/GamePlayerBench.cpp) killing others
#              at its full rate (4 guns every 0.475 s, a kill message per hit) and killed
#              every 4-6 s (5 on average) by one of 19 players of bench/game-players.c,
#              which respawn as the client does; its kills confirmed, its respawns
#              answered, offline or not;
#   farlink    the client on a link of 500 ms each way losing 2% (bench/lossy-link.c)
#              beside 20 players moving at the client's pace, kept 60 s or dropped;
#              where the game itself would have given up is noted, and it plays on
#              (game_player_bench --give-up watch), as in the next two rounds;
#   stall      the client on a 300 ms link losing 5% beside 20 movers, its frame loop
#              stalled 1.5 s three times (at 10, 20 and 30 s; GAME_HOSTILE_STALLS of them,
#              0 to compare), kept 40 s or dropped, tried GAME_HOSTILE_RUNS times;
#   hidden     30 clients through one 300 ms link losing 5%, one killing a player a second
#              for 60 s: the kills each heard after the victim's newer spawn, the players
#              each ended up hiding (from the client's own records, bench/GamePlayerView.h);
#   relogin    the client logs in afresh from the same socket 2 s after its first login,
#              as if its logout was lost: answered or not, GAME_HOSTILE_RUNS tries;
#   household  12 clients of one address (127.0.0.1) logging in together: told they are
#              in, still in after 10 s, what the client shows the others;
#   tryagain   the client logs out and in again from its socket 0.1 s after each answer
#              until the server refuses it ("try again in a few seconds"), then tries again
#              as the game does: in again within 10 s or not, GAME_HOSTILE_RUNS tries;
#   restart    8 clients of 127.0.0.1; every 10 s one of them (each in turn) is killed with
#              SIGKILL (no logout) and started again, for GAME_HOSTILE_RESTART_SECONDS
#              (120): when each restart was in (its login answered, from its log), its
#              refusals, and whether it went offline;
#   overflow   20 movers beside four floods of empty datagrams (bench/udp-flood.c, from
#              127.6.0.1 on) that overflow the server's socket for 25 s, then 10 s more:
#              the movers dropped and the server's reasons, the socket's drops;
#   uplink     10 movers and the client near the server, its uplink limited to 2 Mbit/s
#              (a network namespace of its own, tc), 60 s, GAME_HOSTILE_RUNS times: the
#              players dropped and why, each player's share, what the link carried and lost
#              (see the round's block at the end);
#   outage     the client on a link of 30 ms each way losing nothing but in outages: its
#              uplink loses everything for 1 s every 15 s (at 8, 23, 38 and 53 s of the
#              link) and both ways lose everything for 2 s once (at 45 s), beside 20 movers,
#              kept 60 s or dropped, GAME_HOSTILE_RUNS tries;
#   stallslot  8 clients of 127.0.0.1, one of them stalling 1.5 s every 10 s (from 5 s),
#              and a ninth of 127.0.0.1 logging in again and again for 40 s (each run of it
#              trying as the game does until its last refusal); at 45 s another member is
#              killed with SIGKILL and started again at once: whether the staller kept its
#              slot, what each ninth was told, whether the restart was in within its tries;
#              GAME_HOSTILE_RUNS times.
# GAME_PLAYER_BENCH names the client's bench (default: the release build's);
# GAME_HOSTILE_KILLER_SECONDS (60), GAME_HOSTILE_FARLINK_SECONDS (60),
# GAME_HOSTILE_HIDDEN_SECONDS (60), GAME_HOSTILE_OVERFLOW_SECONDS (25) and
# GAME_HOSTILE_OVERFLOW_SENDERS (4) set the rounds' lengths and senders,
# GAME_HOSTILE_OVERFLOW_NICE (0) the senders' niceness; GAME_HOSTILE_LOGIN_TRIES, when
# set, the client's tries of a refused login in the round tryagain (--login-tries; 0: the
# first refusal ends the attempt, as the game did before it tried again);
# GAME_HOSTILE_FEW (1) how many times farlink, hidden, household and overflow run;
# GAME_HOSTILE_REFUSED_TEXT, an extended regular expression, is looked for in the
# household's client logs (a refusal the client shows); GAME_HOSTILE_LINK (127.78.0.1)
# is where the lossy link listens.

player_bin=${GAME_PLAYER_BENCH:-build/release/bench/game_player_bench}
# More options of the lossy link of far_player (its outages).
link_options=()
# Where the lossy link listens for the clients (port 1234).
link_at=${GAME_HOSTILE_LINK:-127.78.0.1}
build_player_bin() {
  if [[ $# -eq 0 || ! -x $player_bin ]]; then cmake --build --preset release -j 4 --target game_player_bench >/dev/null; fi
}
honest_pids=()
stop_honest() {
  local p
  for p in "${honest_pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  honest_pids=()
}
# The client's log for the next server's round, kept with GAME_HOSTILE_KEEP.
player_log() { # name
  if [[ -n $keep ]]; then echo "--log $keep/$1-$((kept + 1)).log"; fi
}
# One field of a player's line (game_player_bench) in file $1: the value of $2, quotes
# taken off.
field() {
  grep -m1 '^player ' "$1" | grep -oE '[a-z_]+=("[^"]*"|[^ ]*)' |
    awk -v k="$2" '{ n = index($0, "="); if (substr($0, 1, n - 1) == k) { v = substr($0, n + 1); gsub(/"/, "", v); print v; exit } }' ||
    true
}
# How the client in file $1 ended: offline (when, why, what the game shows), or kept to
# the end or not answered in its last second, with where the game would have given up
# (--give-up watch).
ending() {
  local note=
  if [[ $(field "$1" gave_up) == 1 ]]; then
    note="$(field "$1" gave_up_at) s ($(field "$1" why); the game shows \"$(field "$1" shows)\")"
    if [[ $(field "$1" offline) == 1 ]]; then
      echo "offline at $note"
      return
    fi
    note="; the game would have given up at $note; each reason first: $(field "$1" reasons)"
  fi
  if [[ $(field "$1" stayed) == 1 ]]; then
    echo "kept to the end$note"
  else
    echo "not answered since $(field "$1" last_heard_at) s of its $(field "$1" seconds) s$note"
  fi
}

# The client through the lossy link (from $link_at:1234, GAME_HOSTILE_LINK, to the
# server, each client endpoint from an address of its own from 127.79.0.1 on), beside the
# players of with_moving_players; its line, the link's, and the server's lines about it.
far_player() { # delay-ms (each way) loss (each way) seconds [game_player_bench options]
  local seed=${GAME_HOSTILE_LINK_SEED:-$RANDOM} ended
  set_newcomer_log
  echo "  link: $1 ms each way, $2 of the datagrams lost each way, seed $seed"
  taskset -c "$peer_cpus" "$work/lossy-link" "$link_at" "$server" 1234 --delay-ms "$1" --loss "$2" --seed "$seed" \
    --upstream 127.79.0.1 "${link_trace[@]}" "${link_options[@]}" >"$work/link.out" &
  link=$!
  sleep 0.2
  # shellcheck disable=SC2046
  taskset -c "$peer_cpus" "$player_bin" --server "$link_at" --seconds "$3" "${@:4}" $(player_log player) \
    >"$work/newcomer.out" || true
  sed 's/^/  /' "$work/newcomer.out"
  echo "  client: $(ending "$work/newcomer.out")"
  ended=$(wc -l <"$work/server.out")
  sleep "$(echo "$1 * 2 / 1000" | bc -l)"
  kill -TERM "$link"
  wait "$link" || true
  link=
  echo "  $(cat "$work/link.out")"
  newcomer_server_lines "$ended"
  # A login that never became a player has no pid in the server's lines.
  grep -E '^. login of .* from 127\.79\.' "$work/server.out" | head -3 | sed 's/^/  server: /' || true
}

killer_seconds=${GAME_HOSTILE_KILLER_SECONDS:-60}
killer_total=(0 0 0 0 0)
# The killer through the client, beside the 19 players; its figures.
killer_client() {
  local out=$work/newcomer.out sent confirmed asked answered pending offline
  # shellcheck disable=SC2046
  taskset -c "$peer_cpus" "$player_bin" --server "$server" --seconds "$killer_seconds" --guns 4 --volley 0.475 \
    $(player_log killer) >"$out" || true
  sed 's/^/  /' "$out"
  sent=$(field "$out" kills_sent) confirmed=$(field "$out" kills_confirmed)
  asked=$(field "$out" respawns_asked) answered=$(field "$out" respawns_answered)
  pending=$(field "$out" spawn_pending) offline=$(field "$out" offline)
  sent=${sent:-0} confirmed=${confirmed:-0} asked=${asked:-0} answered=${answered:-0} pending=${pending:-0}
  # A respawn still awaited when the run ended in time is left out; one that ended it
  # (not answered within the wait) is not.
  [[ ${offline:-1} == 1 ]] && pending=0
  echo "  killer: $confirmed of $sent kills confirmed; $answered of $((asked - pending)) respawns answered" \
    "(and $pending asked for in its last 4 s); $(ending "$out")"
  echo "  server: $(grep -c 'kill of pid:.* not confirmed' "$work/server.out" || true) lines of a kill of one not spawned"
  killer_total=($((killer_total[0] + confirmed)) $((killer_total[1] + sent)) $((killer_total[2] + answered))
    $((killer_total[3] + asked - pending)) $((killer_total[4] + ${offline:-1})))
}
if want killer; then
  build_player_bin "$@"
  moving_options=(--respawn --kill-others-every 5)
  for run in $(seq "$runs"); do
    with_moving_players "killer, run $run: the client killing at 4 guns every 0.475 s among 19 players, killed every 5 s" \
      19 $((killer_seconds + 10)) killer_client
  done
  echo "killer, $runs runs: ${killer_total[0]} of ${killer_total[1]} kills confirmed, ${killer_total[2]} of" \
    "${killer_total[3]} respawns answered, offline in ${killer_total[4]} of $runs"
fi

farlink_seconds=${GAME_HOSTILE_FARLINK_SECONDS:-60}
# How many times the rounds farlink, hidden, household and overflow run.
few=${GAME_HOSTILE_FEW:-1}
if want farlink; then
  build_player_bin "$@"
  build_lossy_link
  moving_options=()
  for run in $(seq "$few"); do
    with_moving_players "farlink, run $run: the client on a link of 500 ms each way losing 2%, beside 20 movers, $farlink_seconds s" \
      20 $((farlink_seconds + 25)) far_player 500 0.02 "$farlink_seconds" --give-up watch
  done
fi

# How many times the client of the round "stall" stalls (0: it does not, to compare).
stalls=${GAME_HOSTILE_STALLS:-3}
if want stall; then
  build_player_bin "$@"
  build_lossy_link
  moving_options=()
  stall_kept=0
  for run in $(seq "$runs"); do
    with_moving_players "stall, try $run: the client on a 300 ms link losing 5%, stalled 1.5 s $stalls times (at 10, 20, 30 s)" \
      20 60 far_player 150 0.05 40 --stall 1.5 --stall-at 10 --stall-every 10 --stalls "$stalls" --give-up watch
    if [[ $(field "$work/newcomer.out" stayed) == 1 ]]; then stall_kept=$((stall_kept + 1)); fi
  done
  echo "stall: kept in $stall_kept of $runs tries"
fi

hidden_seconds=${GAME_HOSTILE_HIDDEN_SECONDS:-60}
hidden_players=30
hidden_round() {
  start_server
  seed=${GAME_HOSTILE_LINK_SEED:-$RANDOM}
  echo "hidden: $hidden_players clients through a 300 ms link losing 5% each way (seed $seed), one killing a" \
    "player a second, $hidden_seconds s"
  taskset -c "$peer_cpus" "$work/lossy-link" "$link_at" "$server" 1234 --delay-ms 150 --loss 0.05 --seed "$seed" \
    --upstream 127.79.0.1 >"$work/link.out" &
  link=$!
  sleep 0.2
  for i in $(seq "$hidden_players"); do
    guns=()
    [[ $i == 1 ]] && guns=(--guns 1 --volley 1)
    # shellcheck disable=SC2046
    taskset -c "$peer_cpus" "$player_bin" --server "$link_at" --seconds "$hidden_seconds" --give-up watch "${guns[@]}" \
      $(player_log "hidden$i") >"$work/hidden-$i.out" 2>&1 &
    honest_pids+=($!)
  done
  # The server's lines until the first client ended (what came later may be of clients
  # gone, their logouts lost on the link).
  wait -n "${honest_pids[@]}" || true
  ended=$(wc -l <"$work/server.out")
  for p in "${honest_pids[@]}"; do wait "$p" || true; done
  honest_pids=()
  sleep 0.3
  kill -TERM "$link"
  wait "$link" || true
  link=
  echo "  $(cat "$work/link.out")"
  echo "  killer: $(field "$work/hidden-1.out" kills_confirmed) of $(field "$work/hidden-1.out" kills_sent) kills confirmed"
  for i in $(seq "$hidden_players"); do
    f=$work/hidden-$i.out
    echo "$(field "$f" kills_heard) $(field "$f" late_kills) $(field "$f" late_logouts) $(field "$f" hides)" \
      "$(field "$f" ever_hidden) $(field "$f" hidden_end) $(field "$f" ignored_positions) $(field "$f" gave_up)" \
      "$(field "$f" stayed) $(field "$f" longest_frame_ms)"
  done | awk -v n="$hidden_players" '{ h += $1; l += $2; lo += $3; hi += $4; e += $5; end += $6; ig += $7; off += $8
      st += $9; if ($10 > frame) frame = $10; if ($2 > 0) late = late " " $2; if ($5 > 0) who++ }
    END { printf "  clients: %d kills heard, %d of them after the victim'"'"'s newer spawn (%.1f%%), %d logouts so; ", h, l, h ? 100 * l / h : 0, lo
          printf "%d times a player went hidden, %d pairs (client, player) ever hidden, in %d of %d clients; %d players hidden at the end; %d positions of hidden players ignored; ", hi, e, who, n, end, ig
          printf "%d kept to the end; the game would have given up in %d; the clients'"'"' longest frame %d ms\n", st, off, frame
          if (late != "") print "  late kills per client that heard any:" late }'
  for i in $(seq "$hidden_players"); do
    if [[ $(field "$work/hidden-$i.out" gave_up) == 1 ]]; then echo "  client $i: $(ending "$work/hidden-$i.out")"; fi
  done | head -8 || true
  echo "  until the first client ended:"
  drop_lines "$ended"
  echo "  in all:"
  drop_lines
  server_figures
  stop_server
}
if want hidden; then
  build_player_bin "$@"
  build_lossy_link
  for run in $(seq "$few"); do hidden_round; done
fi

if want relogin; then
  build_player_bin "$@"
  relogin_answered=0
  for run in $(seq "$runs"); do
    start_server
    echo "relogin, try $run: a fresh login from the same socket 2 s after the first, its logout lost"
    # shellcheck disable=SC2046
    taskset -c "$peer_cpus" "$player_bin" --server "$server" --seconds 6 --relogin-after 2 $(player_log relogin) \
      >"$work/newcomer.out" || true
    sed 's/^/  /' "$work/newcomer.out"
    echo "  client: fresh login $(field "$work/newcomer.out" relogin | tr _ ' '); $(ending "$work/newcomer.out")"
    [[ $(field "$work/newcomer.out" relogin) == answered* ]] && relogin_answered=$((relogin_answered + 1))
    grep -v ' spawned$' "$work/server.out" | sed -n '2,8s/^/  server: /p'
    stop_server
  done
  echo "relogin: answered in $relogin_answered of $runs tries"
fi

household_players=12
# The command given, if any, runs once the server is up, before the clients start.
household_round() { # [command...]
  start_server
  if [[ $# -gt 0 ]]; then "$@"; fi
  echo "household: $household_players clients of 127.0.0.1 logging in together, 10 s each"
  for i in $(seq "$household_players"); do
    taskset -c "$peer_cpus" "$player_bin" --server "$server" --seconds 10 --log "$work/household-$i.log" \
      >"$work/household-$i.out" 2>&1 &
    honest_pids+=($!)
  done
  for p in "${honest_pids[@]}"; do wait "$p" || true; done
  honest_pids=()
  [[ -n $keep ]] && cp "$work"/household-*.log "$keep/" 2>/dev/null
  told=0 spawned=0 stayed=0 refused=0
  for i in $(seq "$household_players"); do
    f=$work/household-$i.out
    [[ $(field "$f" answer_ms) != none ]] && told=$((told + 1))
    [[ $(field "$f" spawn_ms) != none ]] && spawned=$((spawned + 1))
    [[ $(field "$f" stayed) == 1 ]] && stayed=$((stayed + 1))
    # The client's refusal, once it shows one: its text in the client's log.
    if [[ -n ${GAME_HOSTILE_REFUSED_TEXT:-} ]] && grep -qE "$GAME_HOSTILE_REFUSED_TEXT" "$work/household-$i.log"; then
      refused=$((refused + 1))
    fi
  done
  shown="not looked for (GAME_HOSTILE_REFUSED_TEXT)"
  [[ -n ${GAME_HOSTILE_REFUSED_TEXT:-} ]] && shown="$refused of $household_players"
  echo "  clients: $told told they are in (a login answer), $spawned spawned, $stayed still in after 10 s;" \
    "refusal shown: $shown"
  for i in $(seq "$household_players"); do
    [[ $(field "$work/household-$i.out" stayed) == 1 ]] && continue
    echo "  client $i: answer $(field "$work/household-$i.out" answer_ms) ms, spawn $(field "$work/household-$i.out" spawn_ms) ms;" \
      "$(ending "$work/household-$i.out")"
  done
  grep -hE 'refused|holds [0-9]+ slots|dropped' "$work/server.out" | sed 's/^/  server: /' | head -12 || true
  server_figures
  stop_server
}
if want household; then
  build_player_bin "$@"
  for run in $(seq "$few"); do household_round; done
fi

overflow_seconds=${GAME_HOSTILE_OVERFLOW_SECONDS:-25}
overflow_senders=${GAME_HOSTILE_OVERFLOW_SENDERS:-4}
overflow_nice=${GAME_HOSTILE_OVERFLOW_NICE:-0}
# Floods of empty datagrams for $overflow_seconds from the moment the movers are in, at
# GAME_HOSTILE_OVERFLOW_NICE beside them (their own stalls show in their line), then 10 s
# more. Four senders on two cores overflow the socket by far more than two (83% of what
# came dropped where two left 24-58% and kept every mover, on main at 6f4a996).
overflow_floods() {
  local i senders=()
  [[ -x $work/udp-flood ]] || gcc -O2 -Wall -Wextra -o "$work/udp-flood" bench/udp-flood.c
  for i in $(seq "$overflow_senders"); do
    taskset -c "$peer_cpus" nice -n "$overflow_nice" "$work/udp-flood" "127.6.0.$i" "$server" 1234 "$overflow_seconds" \
      >"$work/flood-$i.out" &
    senders+=($!)
  done
  for i in "${senders[@]}"; do wait "$i" || true; done
  sed 's/^/  /' "$work"/flood-*.out
  awk -v dropped="$(socket_drops)" '{ sent += $2 } END { printf "  server: %d datagrams dropped at its socket by the floods'"'"' end, %.0f%% of the %d sent\n", dropped, sent ? 100 * dropped / sent : 0, sent }' \
    "$work"/flood-*.out
  sleep 10
}
if want overflow; then
  moving_options=()
  for run in $(seq "$few"); do
    with_moving_players \
      "overflow, run $run: 20 movers beside $overflow_senders full-speed senders of empty datagrams for $overflow_seconds s, then 10 s more" \
      20 $((overflow_seconds + 15)) overflow_floods
  done
fi

# The client comes and goes from its socket until the server refuses it, then acts as the
# game does; its line, whether it was in again within 10 s of the refusal.
tryagain_answered=0
tryagain_slowest=0
if want tryagain; then
  build_player_bin "$@"
  tries_option=()
  [[ -n ${GAME_HOSTILE_LOGIN_TRIES:-} ]] && tries_option=(--login-tries "$GAME_HOSTILE_LOGIN_TRIES")
  for run in $(seq "$runs"); do
    start_server
    echo "tryagain, try $run: the client logging out and in again from its socket until refused, then as the game"
    # shellcheck disable=SC2046
    taskset -c "$peer_cpus" "$player_bin" --server "$server" --seconds 15 --churn 400 "${tries_option[@]}" \
      $(player_log tryagain) >"$work/newcomer.out" || true
    sed 's/^/  /' "$work/newcomer.out"
    again=$(field "$work/newcomer.out" in_after_refusal_ms)
    echo "  client: came and went $(field "$work/newcomer.out" churned) times; refusals $(field "$work/newcomer.out" refusals)" \
      "(\"$(field "$work/newcomer.out" refused)\"), tries again $(field "$work/newcomer.out" retries);" \
      "in again ${again} ms after the first refusal; $(ending "$work/newcomer.out")"
    if [[ $again != none && $again -le 10000 ]]; then
      tryagain_answered=$((tryagain_answered + 1))
      ((again > tryagain_slowest)) && tryagain_slowest=$again
    fi
    echo "  server: $(grep -c 'refused' "$work/server.out" || true) lines of a refusal; the first:" \
      "$(grep -m1 'refused' "$work/server.out" || true)"
    server_figures
    stop_server
  done
  echo "tryagain: in again within 10 s of the refusal in $tryagain_answered of $runs tries (slowest $tryagain_slowest ms)"
fi

restart_seconds=${GAME_HOSTILE_RESTART_SECONDS:-120}
# When a restarted client was in: the time in its log (seconds from its start) of the
# first spawn it asked for (it asks at its login's answer); "none" when it was not.
restart_in_at() {
  awk '/ I: P0 requesting spawn:/ { print $1; found = 1; exit } END { if (!found) print "none" }' "$1"
}
restart_round() {
  local i k victim members=() in=0 never=0 slowest=0 at refused shows
  start_server
  echo "restart: 8 clients of 127.0.0.1, one of them (each in turn) killed with SIGKILL and started again every" \
    "10 s for $restart_seconds s"
  for i in 1 2 3 4 5 6 7 8; do
    taskset -c "$peer_cpus" "$player_bin" --server "$server" --seconds $((restart_seconds + 60)) \
      --log "$work/member-$i.log" >/dev/null 2>&1 &
    members[i]=$!
  done
  honest_pids=("${members[@]}")
  sleep 10
  for k in $(seq $((restart_seconds / 10))); do
    victim=$(((k - 1) % 8 + 1))
    kill -KILL "${members[victim]}" 2>/dev/null || true
    wait "${members[victim]}" 2>/dev/null || true
    taskset -c "$peer_cpus" "$player_bin" --server "$server" --seconds $((restart_seconds + 60)) \
      --log "$work/restart-$k.log" >/dev/null 2>&1 &
    members[victim]=$!
    honest_pids=("${members[@]}")
    sleep 10
  done
  stop_honest
  [[ -n $keep ]] && cp "$work"/restart-*.log "$keep/" 2>/dev/null
  for k in $(seq $((restart_seconds / 10))); do
    f=$work/restart-$k.log
    at=$(restart_in_at "$f")
    refused=$(grep -c 'W: GS login refused' "$f" || true)
    refused=${refused:-0}
    shows=$(grep -m1 -oE 'C: Continue offline: .*' "$f" | cut -c4- || true)
    if [[ $at == none ]]; then
      never=$((never + 1))
      echo "  restart $k: never in; refused $refused times${shows:+; shows \"$shows\"}"
      continue
    fi
    echo "  restart $k: in at $at s; refused $refused times before"
    if awk -v a="$at" 'BEGIN { exit !(a <= 10) }'; then in=$((in + 1)); fi
    slowest=$(awk -v a="$at" -v s="$slowest" 'BEGIN { print (a > s ? a : s) }')
  done
  echo "  restarts: $in of $((restart_seconds / 10)) in within 10 s of their start (slowest in $slowest s), $never never in"
  echo "  server: $(grep -c 'refused' "$work/server.out" || true) lines of a refusal (the first:" \
    "$(grep -m1 'refused' "$work/server.out" || true)); $(grep -c 'silent, logged out' "$work/server.out" || true)" \
    "players logged out silent"
  server_figures
  stop_server
}
if want restart; then
  build_player_bin "$@"
  for run in $(seq "$few"); do restart_round; done
fi

# The round "uplink": the server's uplink limited to GAME_HOSTILE_UPLINK_RATE (2mbit) under
# GAME_HOSTILE_UPLINK_MOVERS (10) movers and the client near it (no link between them), for
# GAME_HOSTILE_UPLINK_SECONDS (60) from the client's first spawn, GAME_HOSTILE_RUNS times.
# The server, the movers and the client run in a network namespace of the round's own
# (ip netns, its own loopback), whose loopback sends the datagrams from the server's
# address and port through an htb class of that rate (tc, a u32 filter on the source)
# and everything else through a class without a limit: the kernel's queue, not a relay
# of ours, holds what the server sends, so the server's socket fills (sendmmsg: EAGAIN)
# as a real saturated uplink's does, and the class's queue (pfifo of 100,000 packets)
# drops nothing, so that what the link lost is told apart (tc's "dropped"). Other
# sessions' loopback traffic never meets the limit. Prints the movers' line (dropped,
# each pair's least and median share, each player's least and most share of all the
# others' positions), the client's ending, the server's drop lines, what the class sent
# (and dropped: the link's losses) and the server's figures.
uplink_rate=${GAME_HOSTILE_UPLINK_RATE:-2mbit}
uplink_movers=${GAME_HOSTILE_UPLINK_MOVERS:-10}
uplink_seconds=${GAME_HOSTILE_UPLINK_SECONDS:-60}
uplink_ns=
stop_uplink() {
  if [[ -n $uplink_ns ]]; then
    stop_honest
    [[ -n $holder ]] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
    holder=
    [[ -n $pid ]] && stop_server
    ip netns del "$uplink_ns" 2>/dev/null || true
    uplink_ns=
  fi
}
uplink_round() { # run
  local ns_run=(ip netns exec "qrx-uplink-$$") ended
  uplink_ns=qrx-uplink-$$
  ip netns add "$uplink_ns"
  trap 'stop_uplink; cleanup' EXIT
  "${ns_run[@]}" ip link set lo up
  "${ns_run[@]}" tc qdisc add dev lo root handle 1: htb default 10 r2q 1000 2>/dev/null
  "${ns_run[@]}" tc class add dev lo parent 1: classid 1:10 htb rate 10gbit 2>/dev/null
  "${ns_run[@]}" tc class add dev lo parent 1: classid 1:20 htb rate "$uplink_rate" ceil "$uplink_rate" 2>/dev/null
  "${ns_run[@]}" tc qdisc add dev lo parent 1:20 handle 20: pfifo limit 100000
  "${ns_run[@]}" tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip src "$server/32" \
    match ip sport 1234 0xffff flowid 1:20
  "${ns_run[@]}" taskset -c "$server_cpus" "$bin" --address "$server" >"$work/server.out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do grep -q "game server on" "$work/server.out" && break; sleep 0.05; done
  grep -q "game server on" "$work/server.out" || { cat "$work/server.out"; exit 1; }
  ticks0=$(cpu_ticks)
  user0=$(user_ticks)
  t0=$(date +%s.%N)
  echo "uplink, run $1: $uplink_movers movers and the client near the server, its uplink limited to $uplink_rate, $uplink_seconds s"
  rm -f "$work/moving-ids"
  "${ns_run[@]}" taskset -c "$peer_cpus" "$work/game-players" "$server" "$uplink_movers" $((uplink_seconds + 15)) \
    --ids-file "$work/moving-ids" >"$work/moving.out" &
  holder=$!
  for _ in $(seq 600); do [[ -f $work/moving-ids ]] && break; sleep 0.05; done
  # shellcheck disable=SC2046
  "${ns_run[@]}" taskset -c "$peer_cpus" "$player_bin" --server "$server" --seconds "$uplink_seconds" --give-up watch \
    $(player_log uplink) >"$work/newcomer.out" || true
  ended=$(wc -l <"$work/server.out")
  wait "$holder" || true
  holder=
  sed 's/^/  /' "$work/newcomer.out"
  echo "  client: $(ending "$work/newcomer.out")"
  echo "  players: $(cat "$work/moving.out")"
  echo "  until the client ended:"
  drop_lines "$ended"
  echo "  in all:"
  drop_lines
  "${ns_run[@]}" tc -s class show dev lo classid 1:20 |
    awk -v w="$(echo "$(date +%s.%N) - $t0" | bc)" '/Sent/ { printf "  uplink: %d bytes in %d datagrams sent in %.1f s (%.2f Mbit/s), %s dropped on the link\n", $2, $4, w, 8 * $2 / w / 1e6, $7 }' |
    tr -d ','
  echo "  server: $("${ns_run[@]}" awk '$2 ~ /:04D2$/ { n += $NF } END { print n + 0 }' /proc/net/udp) datagrams dropped at its socket"
  server_figures | sed 's/; [0-9]* datagrams dropped at its socket//'
  stop_server
  ip netns del "$uplink_ns"
  uplink_ns=
  trap cleanup EXIT
}
if want uplink; then
  build_player_bin "$@"
  [[ -x $work/game-players ]] || gcc -O2 -pthread -o "$work/game-players" bench/game-players.c -lcrypto
  for run in $(seq "$runs"); do uplink_round "$run"; done
fi

if want outage; then
  build_player_bin "$@"
  build_lossy_link
  moving_options=()
  link_options=(--outage up:8:1:15:4 --outage both:45:2)
  outage_kept=0
  for run in $(seq "$runs"); do
    with_moving_players "outage, try $run: the client on a 30 ms link, its uplink out 1 s every 15 s, both ways out 2 s once" \
      20 75 far_player 30 0 60 --give-up watch
    if [[ $(field "$work/newcomer.out" stayed) == 1 && $(field "$work/newcomer.out" gave_up) == 0 ]]; then
      outage_kept=$((outage_kept + 1))
    fi
  done
  link_options=()
  echo "outage: kept to the end, the game never giving up, in $outage_kept of $runs tries"
fi

# Ninths of 127.0.0.1 one after the other until $1 (date +%s), each trying as the game does
# until its last refusal (three tries again, 2 s apart), or in and playing 8 s; their
# lines in $work/ninth-N.out.
ninths() { # until
  local n=0
  while (($(date +%s) < $1)); do
    n=$((n + 1))
    taskset -c "$peer_cpus" "$player_bin" --server "$server" --seconds 8 --give-up act \
      --log "$work/ninth-$n.log" >"$work/ninth-$n.out" 2>&1 || true
  done
}
stallslot_round() { # run
  local i members=() until ninth_pid told=0 refused=0 lost=0 n=0 at shows f staller_ok restart_ok=0
  start_server
  echo "stallslot, try $1: 8 clients of 127.0.0.1, one stalling 1.5 s every 10 s; a ninth logging in again and" \
    "again for 40 s; another member killed and started again at 45 s"
  rm -f "$work"/ninth-* "$work"/member-*.out
  for i in 1 2 3 4 5 6 7 8; do
    stall=()
    [[ $i == 1 ]] && stall=(--stall 1.5 --stall-at 5 --stall-every 10 --stalls 6)
    taskset -c "$peer_cpus" "$player_bin" --server "$server" --seconds 70 --give-up watch "${stall[@]}" \
      --log "$work/member-$i.log" >"$work/member-$i.out" 2>&1 &
    members[i]=$!
  done
  honest_pids=("${members[@]}")
  sleep 3
  until=$(($(date +%s) + 40))
  ninths "$until" &
  ninth_pid=$!
  honest_pids+=("$ninth_pid")
  wait "$ninth_pid" || true
  # 45 s after the members started: another member's program killed, started again at once.
  sleep 2
  kill -KILL "${members[2]}" 2>/dev/null || true
  wait "${members[2]}" 2>/dev/null || true
  taskset -c "$peer_cpus" "$player_bin" --server "$server" --seconds 10 --give-up watch --log "$work/restart.log" \
    >"$work/restart.out" 2>&1 &
  members[2]=$!
  honest_pids=("${members[@]}")
  for i in 1 2 3 4 5 6 7 8; do wait "${members[i]}" || true; done
  honest_pids=()
  [[ -n $keep ]] && cp "$work"/member-*.log "$work"/ninth-*.log "$work/restart.log" "$keep/" 2>/dev/null
  for f in "$work"/ninth-*.out; do
    [[ -f $f ]] || continue
    n=$((n + 1))
    if [[ $(field "$f" answer_ms) != none ]]; then
      told=$((told + 1))
      [[ $(field "$f" gave_up) == 1 && $(field "$f" why) != login\ refused* ]] && lost=$((lost + 1))
    elif [[ $(field "$f" why) == login\ refused* ]]; then
      refused=$((refused + 1))
    fi
  done
  f=$work/member-1.out
  staller_ok=0
  [[ $(field "$f" stayed) == 1 && $(field "$f" gave_up) == 0 ]] && staller_ok=1
  echo "  staller: stalls $(field "$f" stalls); $(ending "$f")"
  echo "  ninths: $n runs; $refused refused before any answer" \
    "($(grep -h -m1 -oE 'Continue offline: login refused: .*' "$work"/ninth-*.log 2>/dev/null | sort | uniq -c |
      sed 's/^ *//' | tr '\n' ';' | sed 's/;$//')); $told told they were in, $lost of them then lost"
  at=$(restart_in_at "$work/restart.log")
  shows=$(grep -m1 -oE 'C: Continue offline: .*' "$work/restart.log" | cut -c4- || true)
  echo "  restart: in at $at s of its start; refused $(grep -c 'W: GS login refused' "$work/restart.log" || true)" \
    "times${shows:+; shows \"$shows\"}; $(ending "$work/restart.out")"
  [[ $at != none && -z $shows ]] && awk -v a="$at" 'BEGIN { exit !(a <= 6.5) }' && restart_ok=1
  for i in 3 4 5 6 7 8; do
    [[ $(field "$work/member-$i.out" stayed) == 1 ]] || echo "  member $i: $(ending "$work/member-$i.out")"
  done
  grep -hE 'silent, logged out|its slot went|dropped' "$work/server.out" | sed 's/^/  server: /' | head -8 || true
  server_figures
  stop_server
  stallslot_total=($((stallslot_total[0] + staller_ok)) $((stallslot_total[1] + n)) $((stallslot_total[2] + told))
    $((stallslot_total[3] + lost)) $((stallslot_total[4] + restart_ok)))
}
if want stallslot; then
  build_player_bin "$@"
  stallslot_total=(0 0 0 0 0)
  for run in $(seq "$runs"); do stallslot_round "$run"; done
  echo "stallslot, $runs tries: the staller kept in ${stallslot_total[0]}; ${stallslot_total[1]} ninths, ${stallslot_total[2]}" \
    "told they were in, ${stallslot_total[3]} of them then lost; the restart in within its tries in ${stallslot_total[4]}"
fi
