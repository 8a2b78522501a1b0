#!/usr/bin/env bash
# Runs Tarvoset's frame loop headless at each target rate and prints, per rate, the
# achieved rate, the median and 99th-percentile deviation of the frame time from the
# target, and the CPU time used per second of running.
# With "device" the loop draws and presents on the OpenGL device in a window: on the
# display when there is one, else under Xvfb (xvfb-run).
# Usage: bench/frame-pacing.sh [seconds per rate, default 5] [device]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
mode=${2:-}
scripts/build release >/dev/null
bench=build/release/bench/frame_pacing_bench
run=()
kind=headless
if [[ "$mode" == device ]]; then
  kind="OpenGL device"
  if [[ -z "${DISPLAY:-}" ]]; then
    run=(xvfb-run -a -s "-screen 0 1280x720x24")
    kind="OpenGL device under Xvfb"
  fi
fi
echo "Frame pacing, ${kind}, ${seconds} s per rate (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
for rate in 480 10000 60; do
  "${run[@]}" "$bench" "$rate" "$seconds" $mode
done
