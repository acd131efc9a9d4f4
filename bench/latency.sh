#!/usr/bin/env bash
# Command latency under load, in one command: while 8 account-service requests hang and, three times
# over, a full check and then a download run (the game folder holds two thirds of a generated tree,
# which the check hashes; the update fetches the rest), a quick synchronous command (accounts_list) and a quick task
# (fetch_content, served by nginx) are timed every 20 ms. Prints p50 and p99 of each; the goal is
# p99 <= 50 ms.
#   bench/latency.sh [BUILD_DIR]    (default build/bench-latency; FILES=3000, SIZE=262144, ACCOUNTS=8)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench-latency}
files=${FILES:-3000}
size=${SIZE:-262144}
accounts=${ACCOUNTS:-8}

# A test build: its server addresses are the fixture ports and its manifest key is the fixture's.
scripts/build "$build" Release velmor-headless >/dev/null
cfg="$build/fixture-config"
port() { python3 -c "import json; print(json.load(open('$cfg/ports.json'))['$1'])"; }

. bench/workdir.sh
bench_workdir latency

echo "{\"version\": \"bench\", \"bulk\": {\"count\": $files, \"size\": $size, \"folder\": \"element/data\"}}" \
  > "$work/layout.json"
python3 tests/fixtures/gen_tree.py --layout "$work/layout.json" --www "$work/www" \
  --key "$cfg/manifest-key.pem" --game "$work/app/game" >/dev/null
# A third of the files are missing, for the update to fetch.
find "$work/app/game/element/data" -type f | sort | awk 'NR % 3 == 0' | xargs rm -f
mkdir -p "$work/www/launcher"
cp scripts/demo/content.json "$work/www/launcher/content.json"

tests/fixtures/nginx/start.sh "$work/www" "$(port update)" "$work/nginx" >/dev/null 2>&1 &
pids+=($!)
hold="$work/release"
cat > "$work/scenario.json" <<JSON
{"signin": {"json": {"deviceToken": "DeviceToken-0123456789abcdefghijklmnopqrstu"}},
 "signout": {"until": "$hold", "json": {}}}
JSON
python3 tests/fixtures/fake_account_service.py --scenario "$work/scenario.json" --log /dev/null \
  --port "$(port auth)" --ready "$work/auth.ready" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -f "$work/auth.ready" ] && (exec 3<>"/dev/tcp/127.0.0.1/$(port update)") 2>/dev/null && break
  sleep 0.1
done

line=$(python3 bench/latency/drive.py --exe "$build/velmor-headless" --root "$work/app" --hold "$hold" \
         --accounts "$accounts")
python3 - "$line" "$accounts" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
if not r["ok"]:
    sys.exit(f"the check or the update failed: {r}")
print(f"three full checks and updates: {r['seconds']} s, with {sys.argv[2]} account requests hanging")
print(f"{'command':<16}{'samples':>9}{'p50 ms':>9}{'p99 ms':>9}{'max ms':>9}   goal p99 <= 50 ms")
for cmd in ("accounts_list", "fetch_content"):
    s = r[cmd]
    verdict = "ok" if s["p99"] <= 50 else "MISSED"
    print(f"{cmd:<16}{s['count']:>9}{s['p50']:>9}{s['p99']:>9}{s['max']:>9}   {verdict}")
PY
