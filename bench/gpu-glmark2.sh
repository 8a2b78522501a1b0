#!/usr/bin/env bash
# MOXEN beside glmark2 on the same renderer: both run under Xvfb, so both get
# Mesa's software rasteriser through GLX at 1280x720 with vertical sync off.
# Prints each frame rate and the ratio MOXEN / glmark2 for a few glmark2 scenes.
#
# Usage: bench/gpu-glmark2.sh            (builds the release preset when needed)
# Installs glmark2-x11, xvfb and xauth itself: they are needed by this benchmark
# only, not by the build or the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_packages=(glmark2-x11 xvfb xauth)
missing=()
for p in "${bench_packages[@]}"; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

scripts/build release >/dev/null
moxen=$PWD/build/release/bin/App/RunEngine/MOXEN
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

screen=(-s "-screen 0 1280x720x24")
# vblank_mode=0: no vertical sync for glmark2 (MOXEN turns it off itself).
export vblank_mode=0

(cd "$work" && xvfb-run -a "${screen[@]}" "$moxen" -forcehal -width:1280 -height:720 -adapter:0)
moxen_fps=$(head -n 1 "$work/MOXEN.dat" | tr -d '\r')
renderer=$(sed -n 3p "$work/MOXEN.dat" | tr -d '\r')

scenes=("build:use-vbo=true" "texture:texture-filter=linear" "shading:shading=phong" "refract")
args=()
for s in "${scenes[@]}"; do args+=(-b "$s:duration=4.0"); done
xvfb-run -a "${screen[@]}" glmark2 -s 1280x720 "${args[@]}" > "$work/glmark2.txt" 2>&1 || true

echo "renderer: $renderer"
echo "MOXEN (1 cube-map pass + 48 scene passes per frame): $moxen_fps fps"
grep -E '^\[' "$work/glmark2.txt" | while read -r line; do
  fps=$(sed -n 's/.*FPS: \([0-9.]*\).*/\1/p' <<<"$line")
  [[ -n "$fps" ]] || continue
  ratio=$(awk -v a="$moxen_fps" -v b="$fps" 'BEGIN { printf "%.4f", a / b }')
  echo "glmark2 ${line%% FPS*}: $fps fps  ratio MOXEN/glmark2 = $ratio"
done
grep -E 'glmark2 Score' "$work/glmark2.txt" || true
