#!/usr/bin/env bash
# The window stage on a busy machine: runs `ctest -L '^window$'` RUNS times in a row with load beside
# it, as when other work takes every core.
#
#   tests/loaded_window_stage.sh [BUILD_DIR [RUNS [JOBS]]]                  # defaults: build/test 3 8
#   tests/loaded_window_stage.sh --builds CLONE [BUILD_DIR [RUNS [JOBS]]]
#
# Without --builds the load is 2 x nproc busy loops at nice 10. They yield to every process of
# normal priority, so they show less than real work does.
#
# With --builds the load is real work at normal priority, from CLONE, a second clone of the project
# (made from this one at its current commit when CLONE does not exist; its ui/node_modules copied
# from this one's when it has none):
#   - three full builds of the project (CLONE/build/load-1..3, scripts/build with -j nproc each and
#     ccache off, so that each compiles), each cleaned and started again when it ends: a load average
#     of about 3 x nproc;
#   - the clone's own window stage (CLONE/build/test, built first), run beside each run of this one.
#
# Needs velmor_window_tests built in BUILD_DIR. Prints, for each run, its ctest summary (and the
# clone's) and the load average seen meanwhile (one-minute figure, sampled every 10 s), then the
# passes and failures of each test over all runs. ctest's output of each run stays in
# BUILD_DIR/loaded-window-stage/, with the load builds' logs and a line for each build that ended
# (builds.txt). The load stops whatever happens (also on Ctrl+C). The status is 0 when every run
# passed (the clone's too).
set -uo pipefail
clone=
if [[ ${1:-} == --builds ]]; then
  clone=$(realpath -m -- "${2:?--builds needs the folder of a second clone}")
  shift 2
fi
dir=$(realpath -m -- "${1:-build/test}")
runs=${2:-3}
jobs=${3:-8}
here=$(cd "$(dirname "$0")/.." && pwd)
out=$dir/loaded-window-stage
mkdir -p "$out"
rm -f "$out"/run-*.log "$out"/clone-run-*.log "$out"/load-build-*.log
: >"$out/load.txt"
: >"$out/builds.txt"

pids=()    # busy loops and the load sampler
groups=()  # the load builds, each in a process group of its own
stop() {
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null
  ((${#pids[@]} + ${#groups[@]})) && wait "${pids[@]}" "${groups[@]}" 2>/dev/null
  pids=() groups=()
}
trap stop EXIT
trap 'exit 130' INT TERM

# The second clone, its window stage built, and its load builds configured.
prepare_clone() {
  if [[ ! -d $clone ]]; then
    git clone --quiet "$here" "$clone" && git -C "$clone" checkout --quiet --detach "$(git -C "$here" rev-parse HEAD)" ||
      return 1
  fi
  if [[ ! -d $clone/ui/node_modules ]]; then
    [[ -d $here/ui/node_modules ]] || { echo "no ui/node_modules here to copy (scripts/setup installs it)" >&2; return 1; }
    cp -a "$here/ui/node_modules" "$clone/ui/" || return 1
  fi
  echo "second clone $clone at $(git -C "$clone" rev-parse --short HEAD); building its window stage"
  "$clone/scripts/build" "$clone/build/test" Debug velmor_window_tests >"$out/clone-stage-build.log" 2>&1 ||
    { echo "the clone's window stage did not build: $out/clone-stage-build.log" >&2; return 1; }
}

# Builds CLONE/build/load-N from clean, over and over, until it is stopped.
load_builds() {
  local cores
  cores=$(nproc)
  for n in 1 2 3; do
    setsid bash -c '
      clone=$1 build=$2 log=$3 record=$4 cores=$5
      while :; do
        [[ -f $build/build.ninja ]] && cmake --build "$build" --target clean >/dev/null 2>&1
        start=$(date +%s)
        if CCACHE_DISABLE=1 VELMOR_BUILD_JOBS=$cores "$clone/scripts/build" "$build" Debug >"$log" 2>&1
        then result=built; else result=FAILED; fi
        echo "$(basename "$build") $result in $(($(date +%s) - start)) s" >>"$record"
      done' load-build "$clone" "$clone/build/load-$n" "$out/load-build-$n.log" "$out/builds.txt" "$cores" &
    groups+=($!)
  done
  echo "3 full builds of $clone at normal priority (-j $cores each, started again as each ends) beside ctest -j $jobs, $runs runs, with the clone's window stage"
}

if [[ -n $clone ]]; then
  prepare_clone || exit 1
  load_builds
else
  loops=$((2 * $(nproc)))
  for ((i = 0; i < loops; i++)); do
    nice -n 10 sh -c 'while :; do :; done' &
    pids+=($!)
  done
  echo "$loops busy loops at nice 10 beside ctest -j $jobs, $runs runs"
fi
# The load average, every 10 s, for as long as the runs last.
(while :; do cut -d' ' -f1 /proc/loadavg >>"$out/load.txt"; sleep 10; done) &
pids+=($!)

summary() { grep -E 'tests passed|tests failed' "$1" | tail -1; }
failed=0
for ((run = 1; run <= runs; run++)); do
  before=$(wc -l <"$out/load.txt" 2>/dev/null || echo 0)
  start=$(date +%s)
  other=
  if [[ -n $clone ]]; then
    ctest --test-dir "$clone/build/test" -L '^window$' -j "$jobs" --output-on-failure >"$out/clone-run-$run.log" 2>&1 &
    other=$!
  fi
  ctest --test-dir "$dir" -L '^window$' -j "$jobs" --output-on-failure >"$out/run-$run.log" 2>&1
  status=$?
  ((status == 0)) || failed=1
  took=$(($(date +%s) - start))
  clone_note=
  if [[ -n $other ]]; then
    wait "$other" || failed=1
    clone_note="; the clone's: $(summary "$out/clone-run-$run.log") in $(($(date +%s) - start)) s"
  fi
  load=$(tail -n +"$((before + 1))" "$out/load.txt" |
    awk '{s += $1; if ($1 > m) m = $1; n++} END {if (n) printf "mean %.1f, max %.1f", s / n, m}')
  echo "run $run: $(summary "$out/run-$run.log") in $took s$clone_note; load average $load"
done
[[ -n $clone ]] && echo "load builds that ended meanwhile: $(wc -l <"$out/builds.txt") ($(grep -c FAILED "$out/builds.txt") failed)"

per_test() {
  cat "$@" |
    sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.*[^A-Za-z]*(Passed|Failed|Timeout|Exception|Not Run).*/\1 \2/p' |
    awk '{if ($2 == "Passed") p[$1]++; else f[$1]++; t[$1] = 1}
         END {for (k in t) printf "  %-80s %d/%d\n", k, p[k], f[k]}' | sort
}
echo "per test (passed/failed over $runs runs):"
per_test "$out"/run-*.log
if [[ -n $clone ]]; then
  echo "the clone's, per test:"
  per_test "$out"/clone-run-*.log
fi
exit "$failed"
