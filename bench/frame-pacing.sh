#!/usr/bin/env bash
# Runs Tarvoset's frame loop headless at each target rate and prints, per rate, the
# achieved rate, the median and 99th-percentile deviation of the frame time from the
# target, and the CPU time used per second of running.
# Usage: bench/frame-pacing.sh [seconds per rate, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
scripts/build release >/dev/null
bench=build/release/bench/frame_pacing_bench
echo "Frame pacing, headless, ${seconds} s per rate (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
for rate in 480 10000 60; do
  "$bench" "$rate" "$seconds"
done
