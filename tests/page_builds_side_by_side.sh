#!/usr/bin/env bash
# Two build folders build the page at the same time, as scripts/test and a benchmark's build do: both
# builds succeed and each gets the whole page.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
build() {
  cmake -DUI_DIR="$here/ui" -DOUT_DIR="$out/$1" -DFALLBACK_DIR="$here/tools/fallback-page" \
    -P "$here/tools/build_page.cmake" >"$out/$1.log" 2>&1
}
build one & first=$!
build two & second=$!
status=0
wait "$first" || { echo "the first build failed:"; cat "$out/one.log"; status=1; }
wait "$second" || { echo "the second build failed:"; cat "$out/two.log"; status=1; }
for dir in one two; do
  [[ -f $out/$dir/index.html ]] || { echo "no page in $dir"; status=1; }
done
exit $status
