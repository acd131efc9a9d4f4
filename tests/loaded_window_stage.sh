#!/usr/bin/env bash
# The window stage on a busy machine: runs `ctest -L '^window$'` RUNS times in a row with 2 x nproc
# busy loops at nice 10 beside it, as when other builds take every core.
#
#   tests/loaded_window_stage.sh [BUILD_DIR [RUNS [JOBS]]]    # defaults: build/test 3 8
#
# Needs velmor_window_tests built in BUILD_DIR. Prints, for each run, its ctest summary and the
# load average seen meanwhile (one-minute figure, sampled every 10 s), then the passes and failures
# of each test over all runs. ctest's output of each run stays in BUILD_DIR/loaded-window-stage/.
# The busy loops stop whatever happens (also on Ctrl+C). The status is 0 when every run passed.
set -uo pipefail
dir=$(realpath -m -- "${1:-build/test}")
runs=${2:-3}
jobs=${3:-8}
out=$dir/loaded-window-stage
mkdir -p "$out"
rm -f "$out"/run-*.log
: >"$out/load.txt"

pids=()
stop() {
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null
  ((${#pids[@]})) && wait "${pids[@]}" 2>/dev/null
  pids=()
}
trap stop EXIT
trap 'exit 130' INT TERM

loops=$((2 * $(nproc)))
for ((i = 0; i < loops; i++)); do
  nice -n 10 sh -c 'while :; do :; done' &
  pids+=($!)
done
# The load average, every 10 s, for as long as the runs last.
(while :; do cut -d' ' -f1 /proc/loadavg >>"$out/load.txt"; sleep 10; done) &
pids+=($!)
echo "$loops busy loops at nice 10 beside ctest -j $jobs, $runs runs"

failed=0
for ((run = 1; run <= runs; run++)); do
  before=$(wc -l <"$out/load.txt" 2>/dev/null || echo 0)
  start=$(date +%s)
  ctest --test-dir "$dir" -L '^window$' -j "$jobs" --output-on-failure >"$out/run-$run.log" 2>&1
  status=$?
  ((status == 0)) || failed=1
  load=$(tail -n +"$((before + 1))" "$out/load.txt" |
    awk '{s += $1; if ($1 > m) m = $1; n++} END {if (n) printf "mean %.1f, max %.1f", s / n, m}')
  echo "run $run: $(grep -E 'tests passed|tests failed' "$out/run-$run.log" | tail -1) in $(($(date +%s) - start)) s; load average $load"
done

echo "per test (passed/failed over $runs runs):"
cat "$out"/run-*.log |
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.*[^A-Za-z]*(Passed|Failed|Timeout|Exception|Not Run).*/\1 \2/p' |
  awk '{if ($2 == "Passed") p[$1]++; else f[$1]++; t[$1] = 1}
       END {for (k in t) printf "  %-80s %d/%d\n", k, p[k], f[k]}' | sort
exit "$failed"
