#!/usr/bin/env bash
# QRXDriveBench against fio on the same patterns: sequential 1 MiB writes and reads,
# random 4 KiB reads and writes; one request at a time (psync, queue depth 1), the
# same file size, direct I/O when our program used it (else buffered with the sync
# inside the timed span, as ours does), at most 5 s per pattern.
#
# Usage: bench/drive-fio.sh [folder] [rounds]
#   folder  where both tools put their test file (default: a new folder in /var/tmp);
#           it must be canonical (no symbolic links), as the drive program requires
#   rounds  how often to alternate the two tools (default 1)
# Prints one line per pattern: the median MB/s (10^6 bytes/s) of ours and of fio, their
# ratio, and the median of the rounds' own ratios.
set -euo pipefail
cd "$(dirname "$0")/.."

bench/install-bench-deps
scripts/build release >/dev/null

folder=${1:-}
rounds=${2:-1}
cleanup=""
if [[ -z "$folder" ]]; then
  folder=$(mktemp -d /var/tmp/qrx-drive-bench.XXXXXX)
  cleanup=$folder
fi
folder=$(realpath "$folder")
trap '[[ -n "$cleanup" ]] && rm -rf "$cleanup"' EXIT

program=build/release/bin/App/RunEngine/QRXDriveBench
patterns=(sequentialWrite sequentialRead random4KRead random4KWrite)
declare -A ours fio

# fio's terse output (version 3): field 7 is the read bandwidth, field 48 the write
# bandwidth, both in KiB/s.
fio_mbps() { # rw bs size extra...
  local rw=$1 bs=$2 size=$3
  shift 3
  local field=7
  [[ $rw == write || $rw == randwrite ]] && field=48
  fio --name=qrx --filename="$folder/fio-bench.tmp" --rw="$rw" --bs="$bs" --size="$size" \
      --ioengine=psync --iodepth=1 --runtime=5 "$@" --output-format=terse --terse-version=3 |
    awk -F';' -v f="$field" '{ printf "%.1f", $f * 1024 / 1e6 }'
}

run_ours() {
  reply=$(printf '{"DRIVE_RUNFAST_DEV":false,"DRIVE_TARGETDRIVE":"%s","DRIVE_TESTSUITE":"Core"}' "$folder" |
    "$program" | sed -n 's/^R: //p' | tr -d '\r')
  for p in "${patterns[@]}"; do
    value=$(grep -o "\"$p\":[0-9.e+-]*" <<<"$reply" | cut -d: -f2)
    [[ -n "$value" ]] || { echo "drive program failed: $reply" >&2; exit 1; }
    ours[$p]="${ours[$p]:-} $value"
  done
  mode=$(grep -o '"ioMode":"[a-z]*"' <<<"$reply" | cut -d'"' -f4)
  size_mb=$(grep -o '"testFileMB":"[0-9]*"' <<<"$reply" | cut -d'"' -f4)
}

# Random offsets are drawn with repetition, as ours are (fio's default map would
# visit every block once).
run_fio() {
  local io=(--direct=1)
  [[ $mode == direct ]] || io=(--direct=0 --end_fsync=1 --fsync_on_close=1)
  fio[sequentialWrite]="${fio[sequentialWrite]:-} $(fio_mbps write 1M "${size_mb}M" "${io[@]}")"
  fio[sequentialRead]="${fio[sequentialRead]:-} $(fio_mbps read 1M "${size_mb}M" "${io[@]}" --invalidate=1)"
  fio[random4KRead]="${fio[random4KRead]:-} $(fio_mbps randread 4k "${size_mb}M" "${io[@]}" --time_based \
    --norandommap --invalidate=1)"
  fio[random4KWrite]="${fio[random4KWrite]:-} $(fio_mbps randwrite 4k "${size_mb}M" "${io[@]}" --time_based \
    --norandommap --unlink=1)"
}

# The first run learns the file size and I/O mode; then the order alternates, so
# that neither tool always finds the other's data in a cache.
run_ours
run_fio
for ((round = 2; round <= rounds; round++)); do
  if ((round % 2 == 0)); then run_fio; run_ours; else run_ours; run_fio; fi
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Each round's own ratio as well: on a shared machine the load drifts between rounds,
# and the two tools of one round see about the same load.
echo "drive program vs fio: ${size_mb} MiB file, ${mode} I/O, queue depth 1, ${rounds} round(s), median MB/s"
printf '%-16s %12s %12s %8s %14s\n' pattern ours fio ratio "round ratios"
for p in "${patterns[@]}"; do
  o=$(median <<<"${ours[$p]}")
  f=$(median <<<"${fio[$p]}")
  read -ra os <<<"${ours[$p]}"
  read -ra fs <<<"${fio[$p]}"
  ratios=""
  for i in "${!os[@]}"; do ratios+=" $(awk -v o="${os[$i]}" -v f="${fs[$i]}" 'BEGIN { printf "%.3f", (f > 0) ? o / f : 0 }')"; done
  printf '%-16s %12s %12s %8s %14s\n' "$p" "$o" "$f" "$(awk -v o="$o" -v f="$f" 'BEGIN { printf "%.3f", (f > 0) ? o / f : 0 }')" \
    "$(median <<<"$ratios")"
done
