#!/usr/bin/env bash
# Wall time of describing this machine: inxi -F and lshw as reference tools against
# the run engine's own description. The engine runs from a folder of its own that
# holds no benchmark program: "start0000" is the description alone (with the result
# file written), "start0010" adds drive discovery and target selection (the drive
# program is missing, so nothing is measured on the drives).
#
# Then the growth with the number of disks: description and drive discovery of a
# generated machine with 1 to 32 data disks (bench/DescriptionScaleBench.cpp),
# which should stay linear (a flat time per disk).
#
# Usage: bench/system-description.sh [rounds]      (default 5; the median is shown)
set -euo pipefail
cd "$(dirname "$0")/.."

bench/install-bench-deps
scripts/build release >/dev/null
rounds=${1:-5}

engine_folder=$(mktemp -d)
trap 'rm -rf "$engine_folder"' EXIT
cp build/release/bin/App/RunEngine/TarvosetRunEngine "$engine_folder/"
engine=$engine_folder/TarvosetRunEngine

# Seconds of one run of the command, output discarded.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "system description: $rounds interleaved rounds (load now: $(cut -d' ' -f1-3 /proc/loadavg))"
declare -A times
for ((round = 1; round <= rounds; round++)); do
  times[inxi]="${times[inxi]:-} $(seconds inxi -F -c 0)"
  times[lshw]="${times[lshw]:-} $(seconds lshw)"
  times[engine]="${times[engine]:-} $(seconds "$engine" start0000)"
  times[drives]="${times[drives]:-} $(seconds "$engine" start0010)"
done

inxi_s=$(median <<<"${times[inxi]}")
lshw_s=$(median <<<"${times[lshw]}")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "system description wall time, median of ${rounds} run(s), seconds; ratio = engine / tool"
printf '%-34s %8s\n' "inxi -F" "$inxi_s"
printf '%-34s %8s\n' "lshw" "$lshw_s"
for kind in engine drives; do
  label="run engine start0000 (description)"
  [[ $kind == drives ]] && label="run engine start0010 (+ drives)"
  s=$(median <<<"${times[$kind]}")
  printf '%-34s %8s   vs inxi %s   vs lshw %s\n' "$label" "$s" "$(ratio "$s" "$inxi_s")" "$(ratio "$s" "$lshw_s")"
done
echo "target: start0000 below lshw (ratio vs lshw under 1)"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "description and drive discovery against the number of disks (generated machine):"
build/release/bench/description_scale_bench "$((rounds * 2 + 1))"
