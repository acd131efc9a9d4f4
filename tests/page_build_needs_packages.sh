#!/usr/bin/env bash
# A page build without the page's npm packages fails and says how to install them; only the
# explicit placeholder option embeds the placeholder page instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/ui"
cp "$here/ui/package.json" "$work/ui/"
build() {
  cmake -DUI_DIR="$work/ui" -DOUT_DIR="$work/$1" -DFALLBACK_DIR="$here/tools/fallback-page" "${@:2}" \
    -P "$here/tools/build_page.cmake" >"$work/$1.log" 2>&1
}
status=0
if build plain; then echo "a build without node_modules passed"; status=1; fi
tr -s ' \n' ' ' <"$work/plain.log" | grep -q 'Install them with scripts/setup (or `npm ci`' ||
  { echo "no install hint:"; cat "$work/plain.log"; status=1; }
[[ ! -e $work/plain ]] || { echo "a page was left behind"; status=1; }
build placeholder -DPLACEHOLDER=ON || { echo "the placeholder build failed:"; cat "$work/placeholder.log"; status=1; }
cmp -s "$work/placeholder/index.html" "$here/tools/fallback-page/index.html" ||
  { echo "the placeholder page was not embedded"; status=1; }
exit $status
