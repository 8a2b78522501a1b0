#!/usr/bin/env bash
# QRXDriveBench against fio on the same patterns: sequential 1 MiB writes and reads,
# random 4 KiB reads and writes; one request at a time (psync, queue depth 1), the
# same file size, direct I/O when our program used it (else buffered with the sync
# inside the timed span, as ours does), at most 5 s per pattern.
#
# Usage: bench/drive-fio.sh [folder] [rounds] [cpu]
#   folder  where both tools put their test file (default: a new folder in /var/tmp);
#           it must be canonical (no symbolic links), as the drive program requires
#   rounds  how often to run the two tools, alternating which goes first (default 5)
#   cpu     the processor both tools' requests are issued from (default: the one
#           that takes the disk's completion interrupts; "none": not pinned)
# DRIVE_FIO_TRACE=1 adds, per run, what the disk did in each sequential pattern,
# from the block layer's events (perf): the requests, the span from the first
# issued to the last completed, and the median time a request spent at the disk
# and between one completing and the next being issued.
#
# Three things besides the drive decide these figures on a virtual disk, and the
# script holds them equal for the two tools, the third as near as fio allows (see
# bench/README.md):
#   - the memory a request is read into or written from: each physically separate
#     piece of it costs the host a descriptor. Ours uses huge pages; fio gets them
#     too (--mem=shmhuge), from huge pages this script reserves for the run and
#     gives back at the end.
#   - the processor that issues the requests: one on the processor that takes the
#     disk's interrupts completes without waking another one. Both are pinned to the
#     same processor (taskset for ours, --cpus_allowed for fio's jobs).
#   - how much of the write buffer is rewritten before each write: the host copies
#     freshly written memory more slowly. fio's per-request scramble is off; ours
#     changes 8 bytes in every 4 KiB.
# Prints every run with the load and what the disk itself read and wrote in it, then
# a table for the notes: the median MB/s (10^6 bytes/s) of each tool, the median of
# the rounds' own ratios and its verdict against the goal (within 10 % of fio).
set -euo pipefail
cd "$(dirname "$0")/.."

bench/install-bench-deps
scripts/build release >/dev/null

folder=${1:-}
rounds=${2:-5}
cpu=${3:-auto}
cleanup=""
if [[ -z "$folder" ]]; then
  folder=$(mktemp -d /var/tmp/qrx-drive-bench.XXXXXX)
  cleanup=$folder
fi
folder=$(realpath "$folder")

program=build/release/bin/App/RunEngine/QRXDriveBench
patterns=(sequentialWrite sequentialRead random4KRead random4KWrite)
declare -A ours fio

# The disk under the folder (the whole disk for a partition), for its counters and
# its interrupts.
source=$(findmnt -n -o SOURCE -T "$folder" || true)
disk=$(basename "${source:-none}")
if [[ -e /sys/class/block/$disk/partition ]]; then
  disk=$(basename "$(readlink -f "/sys/class/block/$disk/..")")
fi
[[ -e /sys/class/block/$disk/stat ]] || disk=""

# The processor that took most of the disk's interrupts so far (virtio "virtio1-req.0",
# NVMe "nvme0q3").
irq_cpu() {
  [[ -n "$disk" && -e /sys/class/block/$disk/device ]] || return 0
  local name
  name=$(basename "$(readlink -f "/sys/class/block/$disk/device")")
  awk -v n="$name" '
    NR == 1 { for (i = 1; i <= NF; i++) cpu[i] = substr($i, 4); count = NF; next }
    index($NF, n "-") == 1 || index($NF, n "q") == 1 { for (i = 1; i <= count; i++) sum[i] += $(i + 1) }
    END { best = 0; for (i = 1; i <= count; i++) if (sum[i] > sum[best]) best = i; if (best) print cpu[best] }
  ' /proc/interrupts
}
cpu_note=""
case $cpu in
  none) cpu_note="any processor (not pinned)" ;;
  auto)
    cpu=$(irq_cpu)
    if [[ -n "$cpu" ]]; then
      cpu_note="CPU $cpu (takes the disk's interrupts)"
    else
      cpu=0
      cpu_note="CPU 0 (the disk's interrupts were not found)"
    fi
    ;;
  *) cpu_note="CPU $cpu" ;;
esac
pin_ours=()
pin_fio=()
if [[ $cpu != none ]]; then
  pin_ours=(taskset -c "$cpu")
  pin_fio=(--cpus_allowed="$cpu")
fi

# Huge pages for fio's buffers: two free 2 MiB pages hold its 1 MiB buffer. The
# pool's size is given back on exit.
hugepages_file=/proc/sys/vm/nr_hugepages
hugepages_before=$(cat "$hugepages_file")
restore() {
  if [[ -n "${trace_pid:-}" ]]; then kill -INT "$trace_pid" 2>/dev/null; wait "$trace_pid" 2>/dev/null || true; fi
  [[ -z "${trace_data:-}" ]] || rm -f "$trace_data"
  [[ -n "$cleanup" ]] && rm -rf "$cleanup"
  if [[ "$(cat "$hugepages_file")" != "$hugepages_before" ]]; then
    echo "$hugepages_before" >"$hugepages_file" 2>/dev/null || true
  fi
}
trap restore EXIT
free_hugepages() { awk '/^HugePages_Free:/ { print $2 }' /proc/meminfo; }
fio_mem=(--mem=shmhuge)
fio_mem_note="huge pages"
if (($(free_hugepages) < 2)); then
  echo $((hugepages_before + 2 - $(free_hugepages))) >"$hugepages_file" 2>/dev/null || true
  if (($(free_hugepages) < 2)); then
    fio_mem=()
    fio_mem_note="ordinary pages: no huge pages could be reserved, NOT like for like"
  fi
fi
thp=$(sed -n 's/.*\[\(.*\)\].*/\1/p' /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || true)
ours_mem_note="huge pages (transparent huge pages: ${thp:-none})"
[[ -n "$thp" && $thp != never ]] || ours_mem_note="ordinary pages: transparent huge pages are off, NOT like for like"

# The disk's "major,minor" as the block layer's events name it.
disk_number=""
[[ -n "$disk" ]] && disk_number=$(tr ':' ',' <"/sys/class/block/$disk/dev")
trace=${DRIVE_FIO_TRACE:-0}
if [[ $trace == 1 && ( -z "$disk_number" || -z "$(command -v perf)" ) ]]; then
  echo "drive-fio: DRIVE_FIO_TRACE needs perf (linux-perf) and a known disk; not tracing" >&2
  trace=0
fi
trace_data=""
trace_pid=""
trace_start() {
  [[ $trace == 1 ]] || return 0
  trace_data=$(mktemp /tmp/qrx-drive-trace.XXXXXX)
  # Started before the settle, so that it records from the tool's first request.
  perf record -q -a -e block:block_rq_issue -e block:block_rq_complete -o "$trace_data" 2>/dev/null &
  trace_pid=$!
}
# The issuing program's sequential requests (64 KiB or more; those of the usual
# size timed, others counted), paired with their completions by sector: one request
# at a time, so the pause before a request is the time from the previous one's
# completion.
trace_stop() { # program name as the events give it
  [[ $trace == 1 ]] || return 0
  kill -INT "$trace_pid" 2>/dev/null || true
  wait "$trace_pid" || true
  trace_pid=""
  perf script -i "$trace_data" -F comm,time,event,trace 2>/dev/null | python3 -c '
import statistics, sys
device, program = sys.argv[1], sys.argv[2]
issued, done = {}, {"W": [], "R": []}
for line in sys.stdin:
    f = line.split()
    i = next((k for k, x in enumerate(f) if x.startswith("block:block_rq_")), None)
    if i is None or i + 2 >= len(f) or f[i + 1] != device or "()" not in f[i:]:
        continue
    j = f.index("()", i)
    t, sector, sectors, kind = float(f[i - 1].rstrip(":")), f[j + 1], int(f[j + 3]), f[i + 2][0]
    if f[i].endswith("issue:"):
        if f[0] == program and kind in done and sectors >= 128:
            issued[sector] = (t, sectors, kind)
    elif sector in issued:
        start, sectors, kind = issued.pop(sector)
        done[kind].append((start, t, sectors))
parts = []
for kind, name in (("W", "sequential write"), ("R", "sequential read")):
    if not done[kind]:
        continue
    sizes = [s for _, _, s in done[kind]]
    size = max(set(sizes), key=sizes.count)
    r = sorted(x for x in done[kind] if x[2] == size)
    others = len(sizes) - len(r)
    span = max(r[-1][1] - r[0][0], 1e-9)
    at_disk = statistics.median((b - a) * 1e6 for a, b, _ in r)
    between = statistics.median((r[k + 1][0] - r[k][1]) * 1e6 for k in range(len(r) - 1)) if len(r) > 1 else 0
    extra = f" (+{others} of other sizes)" if others else ""
    parts.append(f"{name} {len(r)} x {size // 2} KiB in {span * 1e3:.1f} ms ({len(r) * size * 512 / 1e6 / span:.0f} MB/s)"
                 f"{extra}, {at_disk:.0f} us at the disk + {between:.0f} us between")
print("    disk: " + ("; ".join(parts) if parts else "no sequential requests seen"))
' "$disk_number" "$1"
  rm -f "$trace_data"
}

disk_counters() { # read and written sectors so far
  if [[ -n "$disk" ]]; then awk '{ print $3, $7 }' "/sys/class/block/$disk/stat"; else echo "0 0"; fi
}
disk_delta() { # before after: "read X MB, written Y MB"
  local r0 w0 r1 w1
  read -r r0 w0 <<<"$1"
  read -r r1 w1 <<<"$2"
  awk -v r=$((r1 - r0)) -v w=$((w1 - w0)) 'BEGIN { printf "disk read %.0f MB, written %.0f MB", r * 512 / 1e6, w * 512 / 1e6 }'
}
load() { cut -d' ' -f1 /proc/loadavg; }

# Before each run: the previous run's file is gone (its blocks freed and, on a volume
# mounted with discard, discarded) and the disk's write cache may still be draining;
# the next run should not pay for that.
settle() { sync -f "$folder"; sleep "${DRIVE_FIO_SETTLE:-3}"; }

run_ours() {
  local before reply value line="" l
  trace_start
  settle
  l=$(load)
  before=$(disk_counters)
  reply=$(printf '{"DRIVE_RUNFAST_DEV":false,"DRIVE_TARGETDRIVE":"%s","DRIVE_TESTSUITE":"Core"}' "$folder" |
    "${pin_ours[@]}" "$program" | sed -n 's/^R: //p' | tr -d '\r')
  for p in "${patterns[@]}"; do
    value=$(grep -o "\"$p\":[0-9.e+-]*" <<<"$reply" | cut -d: -f2)
    [[ -n "$value" ]] || { echo "drive program failed: $reply" >&2; exit 1; }
    ours[$p]="${ours[$p]:-} $value"
    line+=" $value"
  done
  mode=$(grep -o '"ioMode":"[a-z]*"' <<<"$reply" | cut -d'"' -f4)
  size_mb=$(grep -o '"testFileMB":"[0-9]*"' <<<"$reply" | cut -d'"' -f4)
  echo "  ours:$line  (load $l; $(disk_delta "$before" "$(disk_counters)"))"
  trace_stop QRXDriveBench
}

# Random offsets are drawn with repetition, as ours are (fio's default map would
# visit every block once). fio lays its file out with fallocate, as ours does. Its
# write buffer is not scrambled per request (--scramble_buffers=0): the scramble
# rewrites 16 bytes of every 512, a quarter of the buffer's cache lines, before
# each write, and on a virtual disk whose host copies every request out of the
# guest's memory freshly written lines cost the copy: fio's sequential write lost
# about 15 % to it, ours, stamping one line in every 4 KiB, about 3 %. The four
# patterns run in one fio process one after the other (stonewall), as ours run in
# one process: a read that follows its write at once finds the host's cache as ours
# does (a few seconds later it read up to 7 % slower here).
# fio's terse output (version 3): field 3 is the job, 5 its error, 7 the read
# bandwidth, 48 the write bandwidth, both in KiB/s.
run_fio() {
  local io=(--direct=1) before line="" l out
  [[ $mode == direct ]] || io=(--direct=0 --end_fsync=1 --fsync_on_close=1)
  trace_start
  settle
  l=$(load)
  before=$(disk_counters)
  out=$(fio --filename="$folder/fio-bench.tmp" --size="${size_mb}M" --ioengine=psync --iodepth=1 --runtime=5 \
    --scramble_buffers=0 "${io[@]}" "${fio_mem[@]}" "${pin_fio[@]}" --output-format=terse --terse-version=3 \
    --name=sequentialWrite --rw=write --bs=1M \
    --name=sequentialRead --stonewall --rw=read --bs=1M --invalidate=1 \
    --name=random4KRead --stonewall --rw=randread --bs=4k --time_based --norandommap --invalidate=1 \
    --name=random4KWrite --stonewall --rw=randwrite --bs=4k --time_based --norandommap --unlink=1 \
    2>&1) || true
  for p in "${patterns[@]}"; do
    local field=7 value
    [[ $p == *Write ]] && field=48
    value=$(awk -F';' -v job="$p" -v f="$field" \
      '$1 == 3 && $3 == job && $5 == 0 && $f > 0 { printf "%.1f", $f * 1024 / 1e6 }' <<<"$out")
    [[ -n "$value" ]] || { echo "fio failed ($p): $out" >&2; exit 1; }
    fio[$p]="${fio[$p]:-} $value"
    line+=" $value"
  done
  echo "  fio: $line  (load $l; $(disk_delta "$before" "$(disk_counters)"))"
  trace_stop fio
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "drive-fio: $folder on ${disk:-an unknown disk} ($(findmnt -n -o FSTYPE -T "$folder")), $rounds round(s)," \
  "requests from $cpu_note"
echo "drive-fio: buffers: ours $ours_mem_note; fio $fio_mem_note"
echo "drive-fio: per run, MB/s of ${patterns[*]}"
# The first run learns the file size and I/O mode; then the order alternates, so
# that neither tool always finds the other's data in a cache.
for ((round = 1; round <= rounds; round++)); do
  echo " round $round"
  if ((round == 1 || round % 2)); then run_ours; run_fio; else run_fio; run_ours; fi
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Each round's own ratio: on a shared machine the load drifts between rounds, and
# the two tools of one round see about the same load.
echo
echo "QRXDriveBench against fio: ${size_mb} MiB file, ${mode} I/O, queue depth 1, requests from $cpu_note;" \
  "median of $rounds round(s); load $load_start at the start, $load_end at the end"
echo
echo "| pattern | ours MB/s | fio MB/s | ours / fio | round ratios | within 10 % of fio |"
echo "|---|---|---|---|---|---|"
for p in "${patterns[@]}"; do
  o=$(median <<<"${ours[$p]}")
  f=$(median <<<"${fio[$p]}")
  read -ra os <<<"${ours[$p]}"
  read -ra fs <<<"${fio[$p]}"
  ratios=""
  for i in "${!os[@]}"; do
    ratios+=" $(awk -v o="${os[$i]}" -v f="${fs[$i]}" 'BEGIN { printf "%.2f", (f > 0) ? o / f : 0 }')"
  done
  r=$(median <<<"$ratios")
  verdict=$(awk -v r="$r" 'BEGIN { print (r < 0.9) ? "no: below" : (r > 1.1) ? "no: above, a fault to find" : "yes" }')
  printf '| %s | %s | %s | %.2f | %s | %s |\n' "$p" "$o" "$f" "$r" "${ratios# }" "$verdict"
done
