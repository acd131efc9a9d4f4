# Sourced by the benchmarks: `bench_workdir NAME` makes a throw-away folder, `$work`, and an empty
# list of started processes, `pids`; when the script ends, those processes are stopped and the
# folder removed.
bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-bench-$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# An X display of its own (Xvfb picks a free one and writes its number to descriptor 3) with a
# window manager, both stopped with the script; exports DISPLAY.
bench_display() {
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 3>"$work/display" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  export DISPLAY=:$(head -n1 "$work/display")
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do sleep 0.05; done
}
