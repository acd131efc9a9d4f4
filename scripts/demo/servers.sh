#!/usr/bin/env bash
# Starts the demo's local servers for the build folder BUILD: nginx serving a generated, signed game
# tree and the news document on the update port, and the stand-in account service on the auth port
# (its request log, which would hold the typed passwords, is not kept).
#   scripts/demo/servers.sh BUILD      prints the pids to kill when done
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: servers.sh BUILD}
cfg="$build/fixture-config"
demo="$build/demo"
port() { python3 -c "import json,sys; print(json.load(open('$cfg/ports.json'))['$1'])"; }

if [ ! -f "$demo/www/client/manifest.json" ]; then
  mkdir -p "$demo/www/launcher"
  python3 tests/fixtures/gen_tree.py --layout scripts/demo/layout.json --www "$demo/www" \
    --key "$cfg/manifest-key.pem" >/dev/null
fi
cp scripts/demo/content.json "$demo/www/launcher/content.json"
cp scripts/demo/accounts.json "$demo/accounts-scenario.json"

tests/fixtures/nginx/start.sh "$PWD/$demo/www" "$(port update)" "$PWD/$demo/nginx" \
  >"$demo/nginx.out" 2>&1 &
echo $!
python3 tests/fixtures/fake_account_service.py --scenario "$demo/accounts-scenario.json" \
  --log /dev/null --port "$(port auth)" >"$demo/accounts.out" 2>&1 &
echo $!
