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
