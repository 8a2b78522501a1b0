#!/usr/bin/env bash
# The explosion as a GPU load on this machine's renderer: one fluid step at 32, 64 and
# 128 cells a side (GPU beside the plain C++ step on 8 threads, ns per cell), then the
# stress scene drawn off-screen at 1280x720 for 10 s at levels 0 and 1, its frame
# times through CFrametimeStats. Compare with bench/gpu-glmark2.sh's refract scene.
#
# Usage: bench/gpu-explosion.sh [seconds]   (needs a release build: cmake --build build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
bin=$PWD/build/release/bin
bench=$PWD/build/release/bench/explosion_bench
[[ -x "$bench" ]] || { echo "build explosion_bench first" >&2; exit 1; }
cd "$bin" # the shaders under App/
"$bench" step
"$bench" stress 0 "$seconds"
"$bench" stress 1 "$seconds"
