#!/usr/bin/env bash
# The window stage on a busy machine: runs `ctest -L '^window$'` RUNS times in a row with load beside
# it, as when other work takes every core. With --sanitizer, the sanitizer stage instead: every test
# of the Sanitize build (the unit tests, the end-to-end tests, PageCommandList) as scripts/test runs
# them, `ctest -j JOBS` with its ASAN_OPTIONS and UBSAN_OPTIONS.
#
#   tests/loaded_window_stage.sh [BUILD_DIR [RUNS [JOBS]]]                  # defaults: build/test 3 8
#   tests/loaded_window_stage.sh --sanitizer [BUILD_DIR [RUNS [JOBS]]]      # defaults: build/asan 3 nproc
#   tests/loaded_window_stage.sh --builds CLONE [BUILD_DIR [RUNS [JOBS]]]
#   tests/loaded_window_stage.sh --with-game-clients [--builds CLONE] [BUILD_DIR [RUNS [JOBS]]]
#
# The options go together: --sanitizer --builds CLONE runs the clone's sanitizer stage beside.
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
#   - the clone's own stage (its window stage in CLONE/build/test, or its sanitizer stage in
#     CLONE/build/asan; built first), run beside each run of this one.
#
# With --with-game-clients two game clients run beside the stage for all of its runs, as the demo's
# do (scripts/run): the Windows stand-in client of BUILD_DIR (tests/windows/velmor-wine-game-client.exe)
# as element/elementclient.exe, the game's image name, run through wine by this user, in a wine
# prefix of their own (BUILD_DIR/loaded-<stage>-stage/game-clients/wineprefix, made at the first run
# and kept), started with a player's login arguments and living until the stage stops them. A
# launcher takes them for the running game: the tests, each in a namespace of its own, must not
# see them. Each run's line says whether both still ran at its end; one that did not fails it.
#
# Needs velmor_window_tests built in BUILD_DIR (with --sanitizer: BUILD_DIR built whole, as
# `scripts/build build/asan Sanitize -DVELMOR_BUILD_GTK=OFF` does). Prints, for each run, its ctest
# summary (and the clone's) and the load average seen meanwhile (one-minute figure, sampled every
# 10 s), then the passes and failures of each test over all runs. ctest's output of each run stays in
# BUILD_DIR/loaded-window-stage/ (loaded-sanitizer-stage/ with --sanitizer), with the load builds'
# logs and a line for each build that ended (builds.txt). The load stops whatever happens (also on
# Ctrl+C). The status is 0 when every run passed (the clone's too).
set -uo pipefail
clone=
with_clients=
stage=window
while (($#)); do
  case $1 in
    --builds) clone=$(realpath -m -- "${2:?--builds needs the folder of a second clone}"); shift 2 ;;
    --with-game-clients) with_clients=1; shift ;;
    --sanitizer) stage=sanitizer; shift ;;
    *) break ;;
  esac
done
# The stage: its build folder (here and in the clone), how it is built, how ctest runs it.
if [[ $stage == sanitizer ]]; then
  stage_build=build/asan
  stage_make=(Sanitize -DVELMOR_BUILD_GTK=OFF)
  stage_tests=()
  stage_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1)
  default_jobs=$(nproc)
else
  stage_build=build/test
  stage_make=(Debug velmor_window_tests)
  stage_tests=(-L '^window$')
  stage_env=()
  default_jobs=8
fi
dir=$(realpath -m -- "${1:-$stage_build}")
runs=${2:-3}
jobs=${3:-$default_jobs}
here=$(cd "$(dirname "$0")/.." && pwd)
out=$dir/loaded-$stage-stage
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
  [[ -n $with_clients ]] && stop_game_clients
}
trap stop EXIT
trap 'exit 130' INT TERM

# The game clients beside the stage (--with-game-clients).
game=$out/game-clients
client_prefix=$game/wineprefix
client_env=(WINEPREFIX="$client_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
            VELMOR_WINE_CLIENT_DIR="$game/records" VELMOR_WINE_CLIENT_LIFETIME=86400)
client_jobs=()
# The pids of the processes of the clients' prefix that run elementclient.exe: the last part of
# their first argument, or of the one after wine's loader, as the launcher's scan reads them.
game_clients() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    grep -qzxF "WINEPREFIX=$client_prefix" "$environ" 2>/dev/null || continue
    head -z -n 2 "/proc/$pid/cmdline" 2>/dev/null | tr '\0\\' '\n/' | sed 's|.*/||' |
      grep -qix 'elementclient\.exe' || continue
    [[ $(cut -d')' -f2 "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f2) == Z ]] || echo "$pid"
  done
}
# Ends every process of the clients' prefix and its wineserver.
stop_game_clients() {
  [[ -d $client_prefix ]] || return 0
  WINEPREFIX="$client_prefix" timeout 30 wineserver -k 2>/dev/null
  WINEPREFIX="$client_prefix" timeout 30 wineserver -w 2>/dev/null
  ((${#client_jobs[@]})) && wait "${client_jobs[@]}" 2>/dev/null
  client_jobs=()
}
start_game_clients() {
  local exe=$dir/tests/windows/velmor-wine-game-client.exe login
  [[ -f $exe ]] || { echo "no Windows stand-in client in $dir (it is built with the tests)" >&2; return 1; }
  command -v wine >/dev/null || { echo "no wine on the PATH to run the game clients" >&2; return 1; }
  stop_game_clients  # what a stage that was killed left behind
  rm -rf "$game/element" "$game/records"
  mkdir -p "$game/element" "$game/records"
  cp "$exe" "$game/element/elementclient.exe"
  if [[ ! -f $client_prefix/system.reg ]]; then
    echo "making the game clients' wine prefix, $client_prefix (once; it takes 10-30 s)"
    (cd "$game" && env "${client_env[@]}" timeout 300 wine wineboot --init &&
       env "${client_env[@]}" timeout 60 wineserver -w) >"$game/wineboot.log" 2>&1 &&
      [[ -f $client_prefix/system.reg ]] ||
      { echo "wine could not make the clients' prefix: $game/wineboot.log" >&2; return 1; }
  fi
  # As the launcher starts them: wine, the client's path, the profile's and the login's arguments,
  # in the client's folder.
  for login in demo demo2; do
    (cd "$game/element" && exec env "${client_env[@]}" wine "$game/element/elementclient.exe" \
       startbypatcher "user:$login" "role:Stage-$login") >>"$game/clients.log" 2>&1 &
    client_jobs+=($!)
  done
  # Each records itself once it has asked for its token (no launcher answers it) and then stays.
  local waited
  for ((waited = 0; waited < 300; waited++)); do
    (($(find "$game/records" -name '*.json' | wc -l) >= 2)) && (($(game_clients | wc -l) == 2)) && break
    sleep 1
  done
  (($(game_clients | wc -l) == 2)) ||
    { echo "the two game clients did not come up within 300 s: $game/clients.log" >&2; return 1; }
  echo "two game clients (elementclient.exe) run under wine beside the stage, pids $(game_clients | tr '\n' ' ')(prefix $client_prefix)"
}

# The second clone, its stage built.
prepare_clone() {
  if [[ ! -d $clone ]]; then
    git clone --quiet "$here" "$clone" && git -C "$clone" checkout --quiet --detach "$(git -C "$here" rev-parse HEAD)" ||
      return 1
  fi
  if [[ ! -d $clone/ui/node_modules ]]; then
    [[ -d $here/ui/node_modules ]] || { echo "no ui/node_modules here to copy (scripts/setup installs it)" >&2; return 1; }
    cp -a "$here/ui/node_modules" "$clone/ui/" || return 1
  fi
  echo "second clone $clone at $(git -C "$clone" rev-parse --short HEAD); building its $stage stage"
  "$clone/scripts/build" "$clone/$stage_build" "${stage_make[@]}" >"$out/clone-stage-build.log" 2>&1 ||
    { echo "the clone's $stage stage did not build: $out/clone-stage-build.log" >&2; return 1; }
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
  echo "3 full builds of $clone at normal priority (-j $cores each, started again as each ends) beside the $stage stage (ctest -j $jobs), $runs runs, with the clone's $stage stage"
}

"$here/tests/support/own_processes.sh" --check
[[ -n $with_clients ]] && { start_game_clients || exit 1; }
if [[ -n $clone ]]; then
  prepare_clone || exit 1
  load_builds
else
  loops=$((2 * $(nproc)))
  for ((i = 0; i < loops; i++)); do
    nice -n 10 sh -c 'while :; do :; done' &
    pids+=($!)
  done
  echo "$loops busy loops at nice 10 beside the $stage stage (ctest -j $jobs), $runs runs"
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
    env "${stage_env[@]}" ctest --test-dir "$clone/$stage_build" "${stage_tests[@]}" -j "$jobs" --output-on-failure \
      >"$out/clone-run-$run.log" 2>&1 &
    other=$!
  fi
  env "${stage_env[@]}" ctest --test-dir "$dir" "${stage_tests[@]}" -j "$jobs" --output-on-failure >"$out/run-$run.log" 2>&1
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
  clients_note=
  if [[ -n $with_clients ]]; then
    left=$(game_clients | wc -l)
    clients_note="; game clients beside it: $left of 2 still running"
    ((left == 2)) || failed=1
  fi
  echo "run $run: $(summary "$out/run-$run.log") in $took s$clone_note$clients_note; load average $load"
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
