#!/usr/bin/env bash
# The new user's journey (welcome, PreBench, selection, the run engine, the cubes game,
# the stress test, the upload, the result page, the run history) on Xvfb at 1280x720
# with Mesa's software renderer, driven as the end-to-end test drives it
# (tests/Journey/Journey.h), with every buffer swap of Tarvoset timestamped from
# outside the program (bench/SwapTimes.c, preloaded). Prints per session state the
# frame rate, the worst frame and the GUI's processor use, and whether each goal is met.
#
# Usage: bench/journey.sh [--fast] [WxH]
#   --fast   the engine in its fast mode, as the test runs it (short CPU and RAM
#            phases); without it the engine runs as the program starts it: a real
#            run's phase lengths (a few minutes; the drive phase writes what the
#            README's drive note says).
set -euo pipefail
cd "$(dirname "$0")/.."
engine=(--full-engine)
size=1280x720
for word in "$@"; do
  case "$word" in
    --fast) engine=() ;;
    *x*) size=$word ;;
    *) echo "usage: bench/journey.sh [--fast] [WxH]" >&2; exit 2 ;;
  esac
done
scripts/build release qrx_programs journey_run journey_figures qrx_swap_times >/dev/null
out=build/release/bench-journey
rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
echo "Journey at $size on the software renderer ($(nproc) threads, load average: $(cut -d' ' -f1-3 /proc/loadavg)," \
     "engine: ${engine[*]:-fast mode})"
build/release/tests/Journey/journey_run --out "$out" --size "$size" "${engine[@]}" \
  --shots "$out/screenshots" \
  --env "LD_PRELOAD=$(realpath build/release/bench/libqrx_swap_times.so)" \
  --env "QRX_SWAP_TIMES=$out/swaps.txt" > "$out/journey.log" 2>&1 || {
  echo "journey_run failed; its output ($out/journey.log):" >&2
  tail -40 "$out/journey.log" >&2
  exit 1
}
echo "Load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
build/release/bench/journey_figures "$out"
echo
echo "(files: $out; screenshots: $out/screenshots)"
