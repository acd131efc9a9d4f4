#!/usr/bin/env bash
# The wine relay under trickling peers, in one command, with the real wine in a private prefix:
# how long a launched Windows client waits for its token while 45 processes beside it in the same
# prefix trickle a byte every 4 s, and while another launched client trickles 45 connections
# (goal: within 1 s each). The first launch boots the prefix (10-30 s), which is not measured.
#   bench/wine_relay.sh [BUILD_DIR]     (default build/bench-wine; PEERS=45; TYPE=Release, the
#                                        build type, so that a test build can serve: TYPE=Debug)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench-wine}

# A test build: its account-service address is the fixture's port.
scripts/build "$build" "${TYPE:-Release}" velmor-headless velmor_wine_game_client >/dev/null
cfg="$build/fixture-config"
port() { python3 -c "import json; print(json.load(open('$cfg/ports.json'))['$1'])"; }
command -v wine >/dev/null || { echo "no wine on the PATH" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-bench-wine.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  WINEPREFIX="$work/wine" wineserver -k 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/scenario.json" <<JSON
{"signin": {"json": {"deviceToken": "DeviceToken-0123456789abcdefghijklmnopqrstu"}},
 "game-token": {"json": {"token": "GameTokenAAAA0123456"}}}
JSON
python3 tests/fixtures/fake_account_service.py --scenario "$work/scenario.json" --log /dev/null \
  --port "$(port auth)" --ready "$work/auth.ready" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -f "$work/auth.ready" ] && break; sleep 0.1; done

WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
  python3 bench/wine_relay/drive.py --exe "$build/velmor-headless" --root "$work/app" \
    --peer "$build/tests/windows/velmor-wine-pipe-peer.exe" --peers "${PEERS:-45}"
