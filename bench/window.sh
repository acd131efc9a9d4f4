#!/usr/bin/env bash
# The window's start-up time in one command: builds velmor-launcher (release), then starts it ten
# times on a private display (Xvfb + openbox), each time as a first start in a fresh folder, and
# prints the time from the program's start to its window mapped with the page painted: the window
# is viewable and its picture is no longer one flat colour. Prints every run and the median.
#   bench/window.sh [BUILD_DIR]     (default build/bench-window; RUNS=10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench-window}
runs=${RUNS:-10}

if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target velmor-launcher >/dev/null
exe=$PWD/$build/velmor-launcher

work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-bench-window.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to descriptor 3.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 3>"$work/display" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -n1 "$work/display")
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do sleep 0.05; done
export WEBKIT_DISABLE_DMABUF_RENDERER=1 GDK_BACKEND=x11 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# The visible window of the page (the program also has a hidden leader window of the same name).
window_id() { { xdotool search --onlyvisible --name '^Velmor Launcher$' 2>/dev/null || true; } | head -n1; }
# Spread of the grey levels of the window's picture: 0 while nothing is drawn in it.
spread() { import -window "$1" -colorspace gray -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0; }

times=()
for i in $(seq "$runs"); do
  dir=$work/run$i
  mkdir -p "$dir/home" "$dir/run" "$dir/layout"
  chmod 700 "$dir/run"
  cp "$exe" "$dir/layout/velmor-launcher"
  start=$(now_ms)
  HOME=$dir/home XDG_RUNTIME_DIR=$dir/run XDG_DATA_HOME=$dir/home/.local/share \
    XDG_CONFIG_HOME=$dir/home/.config XDG_CACHE_HOME=$dir/home/.cache \
    "$dir/layout/velmor-launcher" >"$dir/log" 2>&1 &
  launcher=$!
  pids+=($launcher)
  id=""
  until [ -n "$id" ]; do id=$(window_id); done
  until awk -v s="$(spread "$id")" 'BEGIN { exit !(s > 0.02) }'; do :; done
  ms=$(( $(now_ms) - start ))
  times+=("$ms")
  echo "run $i: ${ms} ms"
  kill "$launcher"
  wait "$launcher" 2>/dev/null || true
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "start to the window mapped with the page painted: median ${median} ms of ${runs} runs (goal 500 ms)"
