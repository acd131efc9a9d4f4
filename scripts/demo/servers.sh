#!/usr/bin/env bash
# Starts the demo's local servers for the build folder BUILD: nginx on the update port serving a
# generated, signed game release and the news with its pictures, and the stand-in account service on
# the auth port (its request log, which would hold the typed passwords, is not kept). Answers once
# both answer requests.
#   scripts/demo/servers.sh BUILD      prints the pids to stop when done, as soon as each server
#                                      is started, to standard output and to BUILD/demo/servers.pids
#
# The release's game client (element/elementclient.exe and elementclient64.exe) is the Windows
# stand-in client of the tests (tests/fixtures/wine_game_client.c, BUILD's target
# velmor_wine_game_client): the launcher runs it through wine, and it asks the launcher's token pipe
# for a token as the game's client does.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: servers.sh BUILD}
cfg="$build/fixture-config"
demo="$build/demo"
port() { python3 -c "import json,sys; print(json.load(open('$cfg/ports.json'))['$1'])"; }
update_port=$(port update)
auth_port=$(port auth)
mkdir -p "$demo"

# The release, made again whenever its layout or its client changed.
client="$PWD/$build/tests/windows/velmor-wine-game-client.exe"
if [ ! -f "$client" ]; then
  echo "demo: no game client in $build (build its target velmor_wine_game_client first)" >&2
  exit 1
fi
sed "s|@CLIENT@|$client|g" scripts/demo/layout.json >"$demo/layout.json.new"
sha256sum "$client" >"$demo/layout.json.new.client"
if [ ! -f "$demo/www/client/manifest.json" ] || ! cmp -s "$demo/layout.json.new" "$demo/layout.json" ||
    ! cmp -s "$demo/layout.json.new.client" "$demo/layout.json.client"; then
  rm -rf "$demo/www/client"
  mkdir -p "$demo/www"
  python3 tests/fixtures/gen_tree.py --layout "$demo/layout.json.new" --www "$demo/www" \
    --key "$cfg/manifest-key.pem" >/dev/null
fi
mv "$demo/layout.json.new" "$demo/layout.json"
mv "$demo/layout.json.new.client" "$demo/layout.json.client"

# The news: the pictures, and the document naming them by their address on this server.
news="$demo/www/launcher"
scripts/demo/pictures.sh "$news/news"
python3 - "http://127.0.0.1:$update_port/launcher/" scripts/demo/content.json "$news/content.json" <<'EOF'
import json, sys
base, source, target = sys.argv[1:]
with open(source, encoding="utf-8") as f:
    content = json.load(f)
for record in content.get("slides", []) + content.get("tiles", []):
    if record.get("image"):
        record["image"] = base + record["image"]
with open(target, "w", encoding="utf-8") as f:
    json.dump(content, f, ensure_ascii=False, indent=1)
EOF
cp scripts/demo/accounts.json "$demo/accounts-scenario.json"

rm -f "$demo/nginx/nginx.pid" "$demo/accounts.ready"
tests/fixtures/nginx/start.sh "$PWD/$demo/www" "$update_port" "$PWD/$demo/nginx" \
  >"$demo/nginx.out" 2>&1 &
nginx=$!
echo "$nginx" >"$demo/servers.pids"
python3 tests/fixtures/fake_account_service.py --scenario "$demo/accounts-scenario.json" \
  --log /dev/null --port "$auth_port" --ready "$demo/accounts.ready" >"$demo/accounts.out" 2>&1 &
accounts=$!
echo "$accounts" >>"$demo/servers.pids"
echo "$nginx $accounts"

# Both must be up, and be these two, not servers left over on the same ports: nginx writes its pid
# file once it listens, the account service its ready file.
for _ in $(seq 1 100); do
  kill -0 "$nginx" 2>/dev/null && kill -0 "$accounts" 2>/dev/null || break
  if [ -f "$demo/accounts.ready" ] && [ "$(cat "$demo/nginx/nginx.pid" 2>/dev/null)" = "$nginx" ] &&
      curl -sf -o /dev/null "http://127.0.0.1:$update_port/launcher/content.json"; then
    exit 0
  fi
  sleep 0.1
done
kill "$nginx" "$accounts" 2>/dev/null || true
echo "demo: the servers did not start (ports $update_port, $auth_port):" >&2
cat "$demo/nginx/error.log" "$demo/accounts.out" >&2 2>/dev/null || true
exit 1
