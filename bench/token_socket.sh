#!/usr/bin/env bash
# The token socket under stuck peers, in one command: builds the benchmark and prints, for 300 silent
# peers, 15 trickling ones and 45 trickling ones replaced as they are closed, and for a launched
# client holding 300 silent or trickling 45 connections, how long another launched client waits for
# its token (goal: within 1 s) and the server's peak memory.
#   bench/token_socket.sh [BUILD_DIR]     (default build/bench; LIMIT=40 seconds per scenario)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}

if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_BENCH=ON \
        -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_GTK=OFF >/dev/null
fi
cmake --build "$build" --target velmor_bench_token_socket >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-bench-token.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/token_socket/velmor_bench_token_socket" "$work" --limit "${LIMIT:-40}"
