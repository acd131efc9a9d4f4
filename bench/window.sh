#!/usr/bin/env bash
# The window's start-up time beside a bare WebKitGTK window, in one command. Builds velmor-launcher
# (release), then on one private display (Xvfb + openbox) starts, in turns, the launcher (each time
# as a first start in a fresh folder) and the peer: the MiniBrowser that ships with WebKitGTK (or,
# without it, bench/window/bare_window.c) on a static page of about the size of the launcher's page
# (bench/window/peer_page.py), also in a fresh home. Each run is timed from the program's start to its
# window mapped with the page painted: the window is viewable and the lower half of its picture (the
# peer's tool bar lies above it) is no longer one flat colour. The order of the two alternates from
# run to run, so both meet the same load. Prints every run, both medians and their ratio, and the
# median profile of the launcher's start from its own marks (VELMOR_START_TRACE).
#   bench/window.sh [BUILD_DIR]     (default build/bench-window; RUNS=10; BUSY=N adds N busy loops)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench-window}
runs=${RUNS:-10}
busy=${BUSY:-0}

if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target velmor-launcher >/dev/null
exe=$PWD/$build/velmor-launcher

. bench/workdir.sh
bench_workdir window

peer=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
peer_name="MiniBrowser"
if [ ! -x "$peer" ]; then
  peer=$work/bare_window
  peer_name="bare WebKitGTK window"
  cc -O2 -o "$peer" bench/window/bare_window.c $(pkg-config --cflags --libs webkit2gtk-4.1)
fi
python3 bench/window/peer_page.py "$build/page-dist" "$work/peer"
page=$(du -sb "$build/page-dist" | cut -f1)
peer_page=$(du -sb "$work/peer" | cut -f1)

# Xvfb picks a free display and writes its number to descriptor 3.
bench_display
# Nothing here tells the web engine how to draw: the launcher chooses that itself, as for a player.
export GDK_BACKEND=x11 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1

for _ in $(seq "$busy"); do
  sh -c 'while :; do :; done' &
  pids+=($!)
done

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# The visible window of a process (the launcher also has a hidden leader window).
window_of() { { xdotool search --onlyvisible --pid "$1" 2>/dev/null || true; } | head -n1; }
# Spread of the grey levels of the lower half of the window's picture: 0 while nothing is drawn there.
spread() {
  import -window "$1" -gravity South -crop 100%x50%+0+0 +repage -colorspace gray \
    -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0
}

# One run: starts the program in a fresh home, waits for its window painted, ends it, prints the ms.
run_one() {  # kind dir
  local kind=$1 dir=$2 pid id="" start ms
  mkdir -p "$dir/home" "$dir/run" "$dir/layout"
  chmod 700 "$dir/run"
  local env=(HOME=$dir/home XDG_RUNTIME_DIR=$dir/run XDG_DATA_HOME=$dir/home/.local/share
             XDG_CONFIG_HOME=$dir/home/.config XDG_CACHE_HOME=$dir/home/.cache)
  if [ "$kind" = launcher ]; then
    cp "$exe" "$dir/layout/velmor-launcher"
    start=$(now_ms)
    env "${env[@]}" VELMOR_START_TRACE=1 "$dir/layout/velmor-launcher" >"$dir/log" 2>&1 &
  else
    start=$(now_ms)
    env "${env[@]}" "$peer" "file://$work/peer/index.html" >"$dir/log" 2>&1 &
  fi
  pid=$!
  pids+=($pid)
  until [ -n "$id" ]; do id=$(window_of "$pid"); done
  until awk -v s="$(spread "$id")" 'BEGIN { exit !(s > 0.02) }'; do :; done
  ms=$(( $(now_ms) - start ))
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$start $ms" >"$dir/time"
  echo "$ms"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); busy loops added: $busy"
echo "page: launcher ${page} B, peer ${peer_page} B; peer: $peer_name"
ours=() theirs=()
for i in $(seq "$runs"); do
  if (( i % 2 )); then order="launcher peer"; else order="peer launcher"; fi
  for kind in $order; do
    ms=$(run_one "$kind" "$work/$kind$i")
    if [ "$kind" = launcher ]; then ours+=("$ms"); else theirs+=("$ms"); fi
  done
  echo "run $i: launcher ${ours[-1]} ms, $peer_name ${theirs[-1]} ms"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
# The launcher says on its error stream how it chose to draw, once at each start.
echo "launcher's way of drawing: $(cat "$work"/launcher*/log | grep -h '^velmor: drawing' | sort | uniq -c | sed 's/^ *//' || echo "not said")"

# The launcher's own marks, each the first of its name, as milliseconds after the process's start;
# the median of each over the runs, in the order of those medians.
echo "launcher start profile (median ms after the process's start):"
python3 - "$work" "$runs" <<'PY'
import statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
marks = {}
for i in range(1, runs + 1):
    start, total = map(float, open(f"{work}/launcher{i}/time").read().split())
    seen = {}
    for line in open(f"{work}/launcher{i}/log", errors="replace"):
        part = line.rstrip("\n").split(" ", 2)
        if len(part) == 3 and part[0] == "velmor-start":
            seen.setdefault(part[2], float(part[1]) - start)
    seen["window painted (seen from outside)"] = total
    for name, ms in seen.items():
        marks.setdefault(name, []).append(ms)
for name, values in sorted(marks.items(), key=lambda kv: statistics.median(kv[1])):
    print(f"  {name:<40} {statistics.median(values):7.0f}")
PY

ours_median=$(printf '%s\n' "${ours[@]}" | median)
theirs_median=$(printf '%s\n' "${theirs[@]}" | median)
ratio=$(awk -v a="$ours_median" -v b="$theirs_median" 'BEGIN { printf "%.2f", a / b }')
echo "start to the window mapped with the page painted, median of $runs runs: launcher ${ours_median} ms, $peer_name ${theirs_median} ms, ratio ${ratio} (goal <= 1.15)"
