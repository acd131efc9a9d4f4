#!/usr/bin/env bash
# The update-check benchmark in one command: builds a release build with the benchmarks, generates a
# tree of 2,000+ files and about 1 GiB (half in files of 64 MiB), and prints the check's times next
# to parallel sha256sum and a find walk.
#   bench/check.sh [BUILD_DIR]     (default build/bench; HASH_JOBS=4, REPEAT=3, TREE=<temp folder>)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
jobs=${HASH_JOBS:-4}
repeat=${REPEAT:-3}

if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_BENCH=ON \
        -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_GTK=OFF >/dev/null
fi
cmake --build "$build" --target velmor_bench_check >/dev/null

tree=${TREE:-$(mktemp -d "${TMPDIR:-/tmp}/velmor-bench-check.XXXXXX")}
cleanup() { [ -n "${TREE:-}" ] || rm -rf "$tree"; }
trap cleanup EXIT
if [ ! -f "$tree/www/client/manifest.json" ]; then
  python3 tests/fixtures/gen_tree.py --keygen "$tree/key"
  cat > "$tree/layout.json" <<'JSON'
{"version": "bench",
 "files": [
   {"path": "element/elementclient.exe", "size": 4194304},
   {"path": "element/data/big0.pck", "size": 67108864, "chunk": 1048576},
   {"path": "element/data/big1.pck", "size": 67108864, "chunk": 1048576},
   {"path": "element/data/big2.pck", "size": 67108864, "chunk": 1048576},
   {"path": "element/data/big3.pck", "size": 67108864, "chunk": 1048576},
   {"path": "element/data/big4.pck", "size": 67108864, "chunk": 1048576},
   {"path": "element/data/big5.pck", "size": 67108864, "chunk": 1048576},
   {"path": "element/data/big6.pck", "size": 67108864, "chunk": 1048576},
   {"path": "element/data/big7.pck", "size": 67108864, "chunk": 1048576}],
 "bulk": {"count": 2000, "size": 266240, "folder": "element/small"}}
JSON
  python3 tests/fixtures/gen_tree.py --layout "$tree/layout.json" --www "$tree/www" \
          --key "$tree/key/key.pem" --game "$tree/game" >/dev/null
fi
"$build/bench/check/velmor_bench_check" "$tree" --jobs "$jobs" --repeat "$repeat"
