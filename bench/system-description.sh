#!/usr/bin/env bash
# Wall time of describing this machine: inxi -F and lshw as reference tools, and the
# run engine's own description once it is built.
#
# Usage: bench/system-description.sh [rounds]      (default 5; the median is shown)
set -euo pipefail
cd "$(dirname "$0")/.."

bench/install-bench-deps
rounds=${1:-5}

# Seconds of one run of the command, output discarded.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A times
for ((round = 1; round <= rounds; round++)); do
  times[inxi]="${times[inxi]:-} $(seconds inxi -F -c 0)"
  times[lshw]="${times[lshw]:-} $(seconds lshw)"
done

echo "system description wall time, median of ${rounds} run(s), seconds"
printf '%-12s %8s\n' "inxi -F" "$(median <<<"${times[inxi]}")"
printf '%-12s %8s\n' "lshw" "$(median <<<"${times[lshw]}")"

# The run engine's description is timed here, against both tools, once the engine
# can describe the machine on its own.
echo "run engine: not built yet"
