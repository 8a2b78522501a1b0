#!/usr/bin/env bash
# Compares our RAM kernels, our raw memory latency and the repeatability of our CPU
# scores with reference tools, side by side on this machine. See bench/README.md.
#
# Usage: bench/ram-cpu.sh [ROUNDS] [CPU_RUNS]     (defaults 3 and 5)
#
# Every round runs ours and theirs interleaved; the summary gives the median of
# the rounds and the ratio ours / best reference. Bandwidth is in GiB/s of bytes
# moved: a copy counts what it reads plus what it writes, for every tool.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
cpu_runs=${2:-5}

bench/install-bench-deps
scripts/build release >/dev/null
probe=build/release/bench/ram_cpu_probe
cpu_bench=build/release/bin/App/RunEngine/QRXCPUBench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -O2 -o "$work/reference-chase" bench/reference-chase.c
results=$work/results
: >"$results"

threads=$(nproc)
# Reference buffers far beyond any last-level cache: sysbench 1 GiB in all per
# run, mbw two arrays of 1 GiB, stress-ng three arrays of 128 MiB per instance
# (it sizes its arrays from the cache size it is given, shared among instances).
big_mib=1024
stream_l3_per_instance_mib=32

record() { echo "$1 $2" >>"$results"; }
mib_to_gib() { awk -v v="$1" -v f="${2:-1}" 'BEGIN { printf "%.2f", v * f / 1024 }'; }

ours_throughput() { # threads
  local out
  out=$("$probe" throughput "$1")
  record "ours.read.$1" "$(sed -n 's/.* Read total throughput: //p' <<<"$out")"
  record "ours.write.$1" "$(sed -n 's/.* Write total throughput: //p' <<<"$out")"
  record "ours.copy.$1" "$(sed -n 's/.* Mixed total throughput: //p' <<<"$out")"
}

sysbench_rate() { # threads oper block_mib
  local out
  out=$(sysbench memory --threads="$1" --memory-oper="$2" --memory-block-size="$3M" --memory-scope=local \
    --memory-access-mode=seq --memory-total-size=100000G --time=3 run)
  mib_to_gib "$(sed -n 's/.*transferred (\([0-9.]*\) MiB\/sec).*/\1/p' <<<"$out")"
}

sysbench_runs() { # threads
  local n=$1
  record "sysbench.read.$n" "$(sysbench_rate "$n" read $((big_mib / n)))"
  record "sysbench.write.$n" "$(sysbench_rate "$n" write $((big_mib / n)))"
  # 1 MiB blocks: each thread passes over its own block, which stays in the caches.
  record "sysbench1m.read.$n" "$(sysbench_rate "$n" read 1)"
  record "sysbench1m.write.$n" "$(sysbench_rate "$n" write 1)"
}

stress_stream() { # instances
  local out read write
  out=$(stress-ng --stream "$1" --stream-l3-size "$((stream_l3_per_instance_mib * $1))m" -t 10s --metrics-brief 2>&1)
  read=$(sed -n 's/.* \([0-9.]*\) memory read rate.*/\1/p' <<<"$out")
  write=$(sed -n 's/.* \([0-9.]*\) memory write rate.*/\1/p' <<<"$out")
  # The per-instance rates are geometric means; the machine's total is n times that.
  [[ -n "$read" && -n "$write" ]] && record "stress-ng.copy.$1" "$(awk -v r="$read" -v w="$write" -v n="$1" \
    'BEGIN { printf "%.2f", (r + w) * n / 1024 }')"
}

mbw_copy() {
  local out
  out=$(mbw -q -n 3 -t0 "$big_mib")
  # mbw counts the copied bytes once; read plus write is twice that.
  record "mbw.copy.1" "$(mib_to_gib "$(sed -n 's/^AVG.*Copy: \([0-9.]*\) MiB\/s.*/\1/p' <<<"$out")" 2)"
}

latency() {
  record "ours.latency" "$("$probe" latency | awk '{ print $2 }')"
  record "reference.latency" "$("$work/reference-chase" 134217728 2000000)"
}

echo "ram-cpu: $rounds rounds on $threads threads (load now: $(cut -d' ' -f1-3 /proc/loadavg))"
for ((round = 1; round <= rounds; round++)); do
  echo "ram-cpu: round $round"
  for n in 1 "$threads"; do
    ours_throughput "$n"
    sysbench_runs "$n"
    ours_throughput "$n"
    stress_stream "$n"
  done
  mbw_copy
  latency
  latency
done

echo "ram-cpu: $cpu_runs full QRXCPUBench runs"
for ((run = 1; run <= cpu_runs; run++)); do
  printf '{"CPU_RUNFAST_DEV":false}' | "$cpu_bench" | sed -n 's/^R: //p' >>"$work/cpu-replies"
done
echo "ram-cpu: load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { # metric
  awk -v m="$1" '$1 == m { print $2 }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.0f%%", 100 * a / b }'; }
best() { printf '%s\n' "$@" | grep -v '^-$' | sort -g | tail -1; }

echo
echo "Bandwidth, GiB/s (median of $rounds rounds; our runs twice per round)"
printf '%-8s %-6s %8s %10s %10s %10s %8s %10s   %s\n' threads op ours sysbench stress-ng mbw ratio sysb-1MiB "(ratio = ours / best reference beyond the caches)"
for n in 1 "$threads"; do
  for op in read write copy; do
    o=$(median "ours.$op.$n")
    s=$(median "sysbench.$op.$n")
    t=$(median "stress-ng.$op.$n")
    m=$(median "mbw.$op.$n")
    b=$(best "$s" "$t" "$m")
    printf '%-8s %-6s %8s %10s %10s %10s %8s %10s\n' "$n" "$op" "$o" "$s" "$t" "$m" "$(ratio "$o" "${b:--}")" \
      "$(median "sysbench1m.$op.$n")"
  done
done

echo
echo "All samples:"
awk '{ v[$1] = v[$1] " " $2 } END { for (m in v) printf "  %-20s%s\n", m, v[m] }' "$results" | sort

echo
o=$(median ours.latency)
r=$(median reference.latency)
echo "Raw 128 MiB latency, ns (median): ours $o, reference chase $r, ratio $(ratio "$o" "$r")"

echo
echo "QRXCPUBench scores over $cpu_runs runs: mean, coefficient of variation"
python3 - "$work/cpu-replies" <<'PY'
import json, statistics, sys
runs = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
keys = [k for e in runs[0]["benchmarks"] for k in e]
worst = 0
for k in keys:
    values = [next(e[k] for e in r["benchmarks"] if k in e) for r in runs]
    mean = statistics.mean(values)
    cv = statistics.stdev(values) / mean * 100 if len(values) > 1 and mean else 0
    worst = max(worst, cv)
    print(f"  {k:24s} {mean:10.1f}  CV {cv:5.1f}%   {values}")
print(f"  worst CV {worst:.1f}%")
PY
