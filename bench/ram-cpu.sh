#!/usr/bin/env bash
# Compares our RAM kernels, our raw memory latency and the repeatability of our CPU
# scores with reference tools, side by side on this machine. See bench/README.md.
#
# Usage: bench/ram-cpu.sh [ROUNDS] [CPU_RUNS] [LIKWID_ROUNDS]     (defaults 3, 5 and 5; 0 skips a part)
#
# Every round runs ours and theirs interleaved; the summary gives the median of
# the rounds and the ratio ours / best reference. Bandwidth is in GiB/s of bytes
# moved: a copy counts what it reads plus what it writes, for every tool.
#
# The like-for-like comparison is against likwid-bench's kernels that do what ours
# do (load_sse: aligned 16-byte loads; store_mem_sse: non-temporal 16-byte stores;
# copy_mem_sse: both), at the RAM benchmark's thread counts 1, 2 and 16 and its
# working set (256 MiB, 512 MiB for the copy's two buffers). A figure of ours more
# than 10 % above its likwid counterpart is a fault to look for, not a win. The
# program's figure differs from likwid-bench's for two reasons besides the kernel,
# and the summary takes them apart: the read and copy prefetch the next step, which
# likwid-bench's kernels do not; and the program counts what every free-running
# worker moved in a fixed time, while likwid-bench times a fixed amount of work by
# its slowest thread. Where workers run at unequal speeds (16 threads on fewer
# processors, or processors with unequal paths to memory and cache) the program's
# sum is the larger. The like-for-like check is our kernel without the prefetch,
# counted as likwid-bench counts, against likwid-bench.
#
# The CPU scores' repeatability is measured beside sysbench cpu and stress-ng's
# matrixprod at the same thread counts, run for run in the same loop: each score's
# coefficient of variation should stay within 1.5 times the reference's at that
# thread count, and the summary gives the verdict against both. sysbench's prime
# loop waits on the divider and hardly notices a busy neighbour on a shared core,
# while code that keeps the core busy, as ours and matrixprod do, loses up to a
# third of its speed to one: on a shared host matrixprod's CV is the like-for-like
# one.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
cpu_runs=${2:-5}
likwid_rounds=${3:-5}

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

ours_throughput() { # threads [metric prefix]: the benchmark's own runner and buffers
  local out prefix=${2:-ours}
  out=$("$probe" throughput "$1")
  record "$prefix.read.$1" "$(sed -n 's/.* Read total throughput: //p' <<<"$out")"
  record "$prefix.write.$1" "$(sed -n 's/.* Write total throughput: //p' <<<"$out")"
  record "$prefix.copy.$1" "$(sed -n 's/.* Mixed total throughput: //p' <<<"$out")"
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
  # A run that prints no rates (too short, or refused) leaves no figure and no failure.
  if [[ -n "$read" && -n "$write" ]]; then
    record "stress-ng.copy.$1" "$(awk -v r="$read" -v w="$write" -v n="$1" \
      'BEGIN { printf "%.2f", (r + w) * n / 1024 }')"
  fi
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

# likwid-bench: -i passes per thread over the thread's share of the working set;
# the count keeps each run near a second at a few GB/s. Its MByte/s are 10^6 bytes
# per second of bytes loaded plus stored, as ours count them, over the slowest
# thread's time.
likwid_passes=40
likwid_rate() { # kernel threads bytes
  local out
  out=$(likwid-bench -t "$1" -w "S0:${3}B:$2" -i "$likwid_passes" 2>&1)
  awk '/^MByte\/s:/ { printf "%.2f", $2 * 1e6 / 1073741824 }' <<<"$out"
}

ours_fixed() { # threads name [no-prefetch]: our kernels, counted as likwid-bench counts
  local out n=$1
  out=$("$probe" fixed "$n" 256 "$likwid_passes" ${3:-})
  record "part.$2.read.$n" "$(awk '$1 == "Read" { print $2 }' <<<"$out")"
  record "part.$2.write.$n" "$(awk '$1 == "Write" { print $2 }' <<<"$out")"
  record "part.$2.copy.$n" "$(awk '$1 == "Mixed" { print $2 }' <<<"$out")"
}

likwid_part() { # threads
  local n=$1
  record "part.likwid.read.$n" "$(likwid_rate load_sse "$n" 268435456)"
  record "part.likwid.write.$n" "$(likwid_rate store_mem_sse "$n" 268435456)"
  record "part.likwid.copy.$n" "$(likwid_rate copy_mem_sse "$n" 536870912)"
}

ours_all() { ours_throughput "$1" part.ours; ours_fixed "$1" fixed; ours_fixed "$1" nopf no-prefetch; }

echo "ram-cpu: $likwid_rounds interleaved rounds of ours and likwid-bench at 1, 2 and 16 threads" \
  "(load now: $(cut -d' ' -f1-3 /proc/loadavg))"
for ((round = 1; round <= likwid_rounds; round++)); do
  for n in 1 2 16; do
    if ((round % 2)); then ours_all "$n"; likwid_part "$n"; else likwid_part "$n"; ours_all "$n"; fi
  done
done

# sysbench cpu: events per second of its prime-number loop, 3 s per thread count.
sysbench_cpu() { # threads
  sysbench cpu --threads="$1" --time=3 run | awk '/events per second:/ { print $4 }'
}

# stress-ng cpu matrixprod: bogo operations per second of real time.
matrixprod_cpu() { # threads
  stress-ng --cpu "$1" --cpu-method matrixprod -t 3 --metrics-brief 2>&1 | awk '/metrc.* cpu / { print $9 }'
}

echo "ram-cpu: $cpu_runs full QRXCPUBench runs, each followed by sysbench cpu and stress-ng matrixprod" \
  "at 1, 2, 4, 8 and 64 threads"
: >"$work/cpu-replies"
for ((run = 1; run <= cpu_runs; run++)); do
  printf '{"CPU_RUNFAST_DEV":false}' | "$cpu_bench" | sed -n 's/^R: //p' >>"$work/cpu-replies"
  for n in 1 2 4 8 64; do
    record "sysbench.cpu.$n" "$(sysbench_cpu "$n")"
    record "matrixprod.cpu.$n" "$(matrixprod_cpu "$n")"
  done
done
echo "ram-cpu: load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { # metric
  awk -v m="$1" '$1 == m { print $2 }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.0f%%", 100 * a / b }'; }
best() { printf '%s\n' "$@" | { grep -v '^-$' || true; } | sort -g | tail -1; }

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
echo "Ours against likwid-bench, GiB/s (median of $likwid_rounds interleaved rounds)"
echo "  program: the benchmark as it runs (free-running workers, fixed time, every worker's bytes)"
echo "  fixed:   our kernels counted as likwid-bench counts (pinned, $likwid_passes passes each, slowest worker's time)"
echo "  no-pf:   fixed, with the read and copy kernels' prefetch left out (likwid-bench's kernels have none)"
echo "  kernel = no-pf / likwid (like for like: a fault above 110%); prefetch = fixed / no-pf;"
echo "  counting = program / fixed; overall = program / likwid = kernel x prefetch x counting"
printf '%-8s %-6s %8s %8s %8s %8s %8s %9s %9s %8s\n' threads op program fixed no-pf likwid kernel prefetch counting overall
for n in 1 2 16; do
  for op in read write copy; do
    o=$(median "part.ours.$op.$n")
    f=$(median "part.fixed.$op.$n")
    p=$(median "part.nopf.$op.$n")
    l=$(median "part.likwid.$op.$n")
    printf '%-8s %-6s %8s %8s %8s %8s %8s %9s %9s %8s\n' "$n" "$op" "$o" "$f" "$p" "$l" "$(ratio "$p" "$l")" \
      "$(ratio "$f" "$p")" "$(ratio "$o" "$f")" "$(ratio "$o" "$l")"
  done
done

echo
echo "QRXCPUBench scores over $cpu_runs runs beside sysbench cpu and stress-ng matrixprod: mean, coefficient"
echo "of variation (CV), and ours / each reference's CV against the target of at most 1.5 times"
python3 - "$work/cpu-replies" "$results" <<'PY'
import json, statistics, sys
runs = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
if not runs:
    sys.exit(0)
references = {"sysbench": {}, "matrixprod": {}}
for line in open(sys.argv[2]):
    fields = line.split()
    if len(fields) != 2:
        continue
    metric, value = fields
    tool = metric.split(".")[0]
    if tool in references and metric.startswith(tool + ".cpu."):
        references[tool].setdefault(int(metric.rsplit(".", 1)[1]), []).append(float(value))
sysbench, matrixprod = references["sysbench"], references["matrixprod"]

def cv(values):
    # 0 when there is nothing to compare: a reference that printed no figure
    if len(values) < 2 or not statistics.mean(values):
        return 0
    return statistics.stdev(values) / statistics.mean(values) * 100

keys = [k for e in runs[0]["benchmarks"] for k in e]
worst = 0
# The target: each score's CV at most 1.5 times the reference's at the same thread
# count. sysbench's prime loop hardly notices a busy neighbour on a shared core;
# matrixprod keeps the core busy, as ours does, and so meets the same noise.
def verdict(ours, theirs):
    if not theirs:
        return "   -   no reference"
    return f"{ours / theirs:5.2f}x {'ok' if ours <= 1.5 * theirs else 'ABOVE 1.5x'}"

met = {"sysbench": 0, "matrixprod": 0}
scores = 0
for k in keys:
    if not k.split("Core")[0].isdigit():
        continue  # not a CPU score (the run also holds the RAM latency)
    values = [next(e[k] for e in r["benchmarks"] if k in e) for r in runs]
    threads = int(k.split("Core")[0])
    threads = 64 if threads == 32 else threads  # the 64-thread run is keyed 32Core
    ours = cv(values)
    theirs = cv(sysbench.get(threads, []))
    busy = cv(matrixprod.get(threads, []))
    worst = max(worst, ours)
    scores += 1
    met["sysbench"] += bool(theirs) and ours <= 1.5 * theirs
    met["matrixprod"] += bool(busy) and ours <= 1.5 * busy
    print(f"  {k:20s} {statistics.mean(values):8.1f}  CV {ours:5.1f}%   {threads:2d} threads:"
          f"  sysbench CV {theirs:4.1f}% {verdict(ours, theirs):16s}"
          f"  matrixprod CV {busy:4.1f}% {verdict(ours, busy):16s}  {values}")
print(f"  worst CV {worst:.1f}%; within 1.5x of sysbench's CV: {met['sysbench']} of {scores} scores,"
      f" of matrixprod's: {met['matrixprod']} of {scores}")
PY
