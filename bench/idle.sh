#!/usr/bin/env bash
# The launcher at rest, in one command, side by side on one private display drawn by software (Xvfb +
# openbox; the web engine draws with Mesa's llvmpipe):
#   (a) the CPU of the launcher with its web engine processes over SECONDS at rest on the main screen
#       with the news (nginx serves it with its pictures and an up-to-date game; the pointer off the
#       window, so that the slides go round), against the same
#       with the player's reduceMotion, against a bare WebKitGTK window on a static page of about the
#       launcher's size (bench/window/bare_window.c), in turns, REPEATS times; and whether the glow
#       still moves there (two pictures of the window 3 s apart differ);
#   (b) the web engine's memory after rounds 2 and 10 of use (bench/idle/rounds.py: two accounts
#       signed in, then in each round the settings and the sign-in dialogs opened and closed, one
#       account signed out and in again, its game client started with Play and closed, the language
#       switched and back), against the stand-in account service with the demo's logins and the
#       tests' stand-in game client; then the CPU at rest after the last round, as in (a);
#   (c) for STARTS first starts, whether the first picture of the shown window is the drawn page (its
#       grey levels spread, not one flat colour).
# Goals: (a) at most 15 % of a core, (b) at most +10 % and at most 15 % of a core, (c) every start.
# Nothing in the environment tells the web engine how to draw: the launcher chooses, as for a player,
# and each part prints its choice.
#   bench/idle.sh [BUILD_DIR]   (default build/bench-idle; SECONDS=30, REPEATS=2, ROUNDS=10, STARTS=10;
#                               PARTS=abc, the parts to run, e.g. PARTS=b for the memory alone)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench-idle}
secs=${SECONDS_AT_REST:-30}
repeats=${REPEATS:-2}
rounds=${ROUNDS:-10}
starts=${STARTS:-10}
parts=${PARTS:-abc}
part() { [[ $parts == *$1* ]]; }

# A test build: its news, manifest and account service addresses are the fixture ports.
scripts/build "$build" Release velmor-launcher velmor_fake_game_client >/dev/null
exe=$PWD/$build/velmor-launcher
cfg=$build/fixture-config
port() { python3 -c "import json; print(json.load(open('$cfg/ports.json'))['$1'])"; }

. bench/workdir.sh
bench_workdir idle

if part a; then
  peer=$work/bare_window
  cc -O2 -o "$peer" bench/window/bare_window.c $(pkg-config --cflags --libs webkit2gtk-4.1)
  python3 bench/window/peer_page.py "$build/page-dist" "$work/peer"
fi

# The served side: an up-to-date game (so the start's check finds nothing to do) and the news. The
# game's client is the tests' stand-in, a Linux program that runs until it is asked to close.
client=$PWD/$build/tests/velmor_fake_game_client
echo '{"version": "bench", "files": [{"path": "element/elementclient.exe", "source": "'"$client"'"}]}' >"$work/layout.json"
python3 tests/fixtures/gen_tree.py --layout "$work/layout.json" --www "$work/www" \
  --key "$cfg/manifest-key.pem" --game "$work/game" >/dev/null
scripts/demo/pictures.sh "$work/www/launcher/news"
python3 - "http://127.0.0.1:$(port update)/launcher/" scripts/demo/content.json "$work/www/launcher/content.json" <<'PY'
import json, sys
base, source, target = sys.argv[1:]
content = json.load(open(source, encoding="utf-8"))
for record in content.get("slides", []) + content.get("tiles", []):
    if record.get("image"):
        record["image"] = base + record["image"]
json.dump(content, open(target, "w", encoding="utf-8"), ensure_ascii=False)
PY
tests/fixtures/nginx/start.sh "$work/www" "$(port update)" "$work/nginx" >/dev/null 2>&1 &
pids+=($!)
until curl -sf -o /dev/null "http://127.0.0.1:$(port update)/launcher/content.json"; do sleep 0.1; done
# The account service knows the demo's logins ("demo" asks for the code 123456 once).
python3 tests/fixtures/fake_account_service.py --scenario scripts/demo/accounts.json --log /dev/null \
  --port "$(port auth)" --ready "$work/accounts.ready" >/dev/null 2>&1 &
pids+=($!)
until [ -s "$work/accounts.ready" ]; do sleep 0.05; done

# The display, its window manager and a session bus for the accessibility bus.
bench_display
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus" >/dev/null 2>&1 &
pids+=($!)
until [ -s "$work/bus" ]; do sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
# Nothing here tells the web engine how to draw: the launcher chooses that itself, as for a player.
export GDK_BACKEND=x11 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1

# A player's layout in DIR: the game, the launcher beside it in game/launcher, and its configuration
# (the built-in one, with reduceMotion as asked, and what the launcher does once a client started:
# by default it minimises its window).
lay_out() {  # dir reduce(true|false) [afterLaunch]
  local dir=$1
  mkdir -p "$dir/home" "$dir/run" "$dir/clients"
  chmod 700 "$dir/run"
  cp -r "$work/game" "$dir/game"
  mkdir -p "$dir/game/launcher/data"
  cp "$exe" "$dir/game/launcher/velmor-launcher"
  python3 - "$2" "${3:-minimize}" "$dir/game/launcher/data/config.json" <<'PY'
import json, re, sys
text = open("src/core/config.cc", encoding="utf-8").read()
config = json.loads(re.search(r'R"velmor_cfg\((.*?)\)velmor_cfg"', text, re.S)[1])
config["ui"]["reduceMotion"] = sys.argv[1] == "true"
config["ui"]["afterLaunch"] = sys.argv[2]
json.dump(config, open(sys.argv[3], "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY
}
# Starts the program of a layout (or the peer), answers its pid.
start() {  # kind dir [extra env...]
  local kind=$1 dir=$2
  shift 2
  local env=(HOME=$dir/home XDG_RUNTIME_DIR=$dir/run XDG_DATA_HOME=$dir/home/.local/share
             XDG_CONFIG_HOME=$dir/home/.config XDG_CACHE_HOME=$dir/home/.cache
             VELMOR_FAKE_CLIENT_DIR=$dir/clients "$@")
  if [ "$kind" = peer ]; then
    env "${env[@]}" "$peer" "file://$work/peer/index.html" >"$dir/log" 2>&1 &
  else
    env "${env[@]}" "$dir/game/launcher/velmor-launcher" >"$dir/log" 2>&1 &
  fi
  echo $!
}
window_of() { { xdotool search --onlyvisible --pid "$1" 2>/dev/null || true; } | head -n1; }
spread() {
  import -window "$1" -colorspace gray -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
# The launcher says on its error stream how it chose to draw, once at each start.
drawing() {  # log...
  echo "launcher's way of drawing: $(cat "$@" | grep -h '^velmor: drawing' | sort | uniq -c | sed 's/^ *//' || echo "not said")"
}
# The CPU at rest of a running launcher, the pointer off its window, and whether its glow still moves.
at_rest() {  # pid dir
  local id=""
  until [ -n "$id" ]; do id=$(window_of "$1"); sleep 0.1; done
  xdotool mousemove 0 0
  rest_cpu=$(python3 bench/idle/cpu.py cpu "$1" "$secs")
  import -window "$id" "$2/a.png"
  sleep 3
  import -window "$id" "$2/b.png"
  rest_moved=$(compare -metric AE "$2/a.png" "$2/b.png" null: 2>&1 || true)
}
load() { cut -d' ' -f1 /proc/loadavg; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

if part a; then
  # (a) CPU at rest, in turns.
  declare -A cpu
  for r in $(seq "$repeats"); do
    for kind in news reduce peer; do
      dir=$work/$kind$r
      mkdir -p "$dir"
      [ "$kind" = peer ] || lay_out "$dir" "$([ "$kind" = reduce ] && echo true || echo false)"
      pid=$(start "$kind" "$dir")
      id=""
      until [ -n "$id" ]; do id=$(window_of "$pid"); sleep 0.1; done
      # The pointer rests off the window, so the slides go round as they do for a player who is
      # elsewhere; the start's check, the news and its pictures settle first.
      xdotool mousemove 0 0
      sleep 15
      at_rest "$pid" "$dir"
      c=$rest_cpu
      moved=-
      [ "$kind" != news ] || moved=$rest_moved
      stop "$pid"
      cpu[$kind]="${cpu[$kind]:-} $c"
      echo "(a) run $r: $kind ${c} % of a core over ${secs} s (load $(load))$([ "$moved" = - ] || echo ", pixels changed in 3 s: $moved")"
    done
  done
  median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  news=$(echo "${cpu[news]}" | median)
  reduce=$(echo "${cpu[reduce]}" | median)
  bare=$(echo "${cpu[peer]}" | median)
  echo "(a) at rest, median of $repeats: main screen with the news ${news} %, with reduceMotion ${reduce} %, bare WebKitGTK window ${bare} % (goal <= 15 %)"
  drawing "$work"/news*/log
fi

if part b; then
  # (b) memory over rounds of use.
  # The window stays up after Play, so that the rounds go on driving it; the pointer rests off it
  # between the steps that need it.
  dir=$work/rounds
  mkdir -p "$dir"
  lay_out "$dir" false none
  pid=$(start launcher "$dir" NO_AT_BRIDGE=0)
  xdotool mousemove 0 0
  declare -a mem
  coproc ROUNDS_PROC { /usr/bin/python3 bench/idle/rounds.py "$rounds" 2>&1; }
  exec {from_rounds}<&"${ROUNDS_PROC[0]}" {to_rounds}>&"${ROUNDS_PROC[1]}"
  while read -r line <&"$from_rounds"; do
    case $line in
      "round "*)
        n=${line#round }
        mem[$n]=$(python3 bench/idle/cpu.py rss "$pid" WebKitWebProcess)
        echo "(b) after round $n: web engine ${mem[$n]} MiB"
        echo >&"$to_rounds"
        ;;
      *) echo "(b) $line" ;;
    esac
  done
  # At rest after the rounds, as a player leaves it beside the game.
  if [ -n "${mem[$rounds]:-}" ]; then
    sleep 5
    at_rest "$pid" "$dir"
    echo "(b) at rest after $rounds rounds of use: ${rest_cpu} % of a core over ${secs} s (load $(load)), pixels changed in 3 s: $rest_moved (goal <= 15 %)"
  fi
  stop "$pid"
  drawing "$dir/log"
  # A client that rounds cut short left running (the stand-in records itself by its pid).
  for record in "$dir"/clients/*.json; do
    [ -e "$record" ] || continue
    client_pid=$(basename "$record" .json)
    if grep -qzx "VELMOR_FAKE_CLIENT_DIR=$dir/clients" "/proc/$client_pid/environ" 2>/dev/null; then
      kill "$client_pid" 2>/dev/null || true
    fi
  done
  if [ -n "${mem[2]:-}" ] && [ -n "${mem[$rounds]:-}" ]; then
    growth=$(awk -v a="${mem[2]}" -v b="${mem[$rounds]}" 'BEGIN { printf "%+.1f", (b - a) * 100 / a }')
    echo "(b) web engine memory: after round 2 ${mem[2]} MiB, after round $rounds ${mem[$rounds]} MiB, ${growth} % (goal <= +10 %)"
  else
    echo "(b) the rounds did not finish"
  fi
fi

if part c; then
  # (c) the first picture of the shown window, for first starts.
  drawn=0
  for i in $(seq "$starts"); do
    dir=$work/start$i
    mkdir -p "$dir"
    lay_out "$dir" false
    pid=$(start launcher "$dir")
    id=""
    until [ -n "$id" ]; do id=$(window_of "$pid"); done
    s=$(spread "$id")
    if awk -v s="$s" 'BEGIN { exit !(s > 0.02) }'; then drawn=$((drawn + 1)); verdict=drawn; else verdict=flat; fi
    echo "(c) start $i: first picture $verdict (spread $s, load $(load))"
    stop "$pid"
  done
  echo "(c) first picture of the shown window drawn: $drawn of $starts starts (goal: every start)"
  drawing "$work"/start*/log
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
