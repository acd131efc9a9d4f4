#!/usr/bin/env bash
# The update-check benchmark in one command: a release test build, a generated tree served by nginx
# on loopback, and velmor-headless started as a player starts it, checking that tree; each figure is
# printed beside its peer from the same run, with the ratio and the goal.
#   bench/check.sh [BUILD_DIR] [FILES BYTES]
# FILES small files holding BYTES in all (in folders of 100), beside BIG files of 64 MiB (default 4)
# and the game client; without them today's tree: 2,000 files of 260 KiB and 8 of 64 MiB.
# Environment: HASH_JOBS=4 (the peers' parallelism; the launcher uses its default configuration),
# REPEAT=3, TREE=<folder kept between runs> (default: a temporary one), CACHE_ENTRIES=300000,
# BUILT=1 (use BUILD_DIR as it is, e.g. an older build to compare; it must hold velmor-headless and
# bench/check/velmor_bench_manifest), LIBRARY=1 (also the library-level bench/check/velmor_bench_check).
#   (a) full check / `find | xargs -0 -P 4 -n 16 sha256sum`, and / `openssl dgst` the same way plus
#       the `find` walk
#   (b) warm normal check (later checks in one process; and a player's next start, a new process
#       with the file cache on disk), (c) quick check / `find -printf '%s %T@'`
#   (d) first check with no file cache / sha256sum as in (a)
#   (e) RSS after three normal checks in one process / after the first; the check's peak
#   (f) manifest read, Ed25519 check, parse and normalise / python3 json.load; peak memory of both
#   (g) Cache::save of CACHE_ENTRIES entries (goal: under 1 s at 300,000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench-check}
files=${2:-}
bytes=${3:-}
jobs=${HASH_JOBS:-4}
repeat=${REPEAT:-3}
big=${BIG:-4}
cache_entries=${CACHE_ENTRIES:-300000}

if [ -z "${BUILT:-}" ]; then
  scripts/build "$build" Release velmor-headless velmor_bench_manifest velmor_bench_check \
    -DVELMOR_BUILD_BENCH=ON -DVELMOR_BUILD_GTK=OFF -DVELMOR_BUILD_TESTS=OFF >/dev/null
fi
cfg="$build/fixture-config"
port=$(python3 -c "import json; print(json.load(open('$cfg/ports.json'))['update'])")

tree=${TREE:-$(mktemp -d "${TMPDIR:-/tmp}/velmor-bench-check.XXXXXX")}
mkdir -p "$tree"
tree=$(realpath "$tree")
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "${TREE:-}" ] || rm -rf "$tree"
}
trap cleanup EXIT

game="$tree/app/game"
manifest="$tree/www/client/manifest.json"
if [ ! -f "$manifest" ]; then
  python3 - "$tree/layout.json" "$files" "$bytes" "$big" <<'PY'
import json, sys
out, files, total, big = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
layout = {"version": "bench", "files": [{"path": "element/elementclient.exe", "size": 4194304}]}
if files:
    n = int(files)
    layout["files"] += [{"path": f"element/data/big{i}.pck", "size": 64 << 20, "chunk": 1 << 20} for i in range(big)]
    layout["bulk"] = {"count": n, "size": max(1, int(total) // n), "folder": "element/small"}
else:
    layout["files"] += [{"path": f"element/data/big{i}.pck", "size": 64 << 20, "chunk": 1 << 20} for i in range(8)]
    layout["bulk"] = {"count": 2000, "size": 266240, "folder": "element/small"}
json.dump(layout, open(out, "w"))
PY
  python3 tests/fixtures/gen_tree.py --layout "$tree/layout.json" --www "$tree/www" \
          --key "$cfg/manifest-key.pem" --game "$game" >/dev/null
fi

tests/fixtures/nginx/start.sh "$tree/www" "$port" "$tree/nginx" >/dev/null 2>&1 &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

seconds_of() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
# The peers see the tree without the launcher's own folder.
walk_files() { find "$game" -path "$game/launcher" -prune -o -type f -print0; }
sha_peer() { walk_files | xargs -0 -P "$jobs" -n 16 sha256sum; }
openssl_peer() { walk_files | xargs -0 -P "$jobs" -n 16 openssl dgst -sha256 -r; }
find_peer() { find "$game" -printf '%s %T@\n'; }

echo "load before: $(cat /proc/loadavg)"
sha_peer >/dev/null 2>&1  # the page cache holds the tree from here on
results="$tree/results.txt"
: > "$results"
for r in $(seq "$repeat"); do
  rm -rf "$game/launcher"  # a player's first start: no data folder, no file cache
  line=$(python3 bench/check/drive.py --exe "$build/velmor-headless" --root "$tree/app" \
           --checks normal,normal,normal,quick,quick,full)
  echo "launcher $line" >> "$results"
  # A player's next start: a new process, the file cache on disk, the manifest new to it.
  line=$(python3 bench/check/drive.py --exe "$build/velmor-headless" --root "$tree/app" --checks normal)
  echo "restart $line" >> "$results"
  echo "sha $(seconds_of sha_peer)" >> "$results"
  echo "openssl $(seconds_of openssl_peer)" >> "$results"
  echo "find $(seconds_of find_peer)" >> "$results"
  find_peer >/dev/null
  echo "find $(seconds_of find_peer)" >> "$results"
done
"$build/bench/check/velmor_bench_manifest" --manifest "$manifest" --key "$cfg/manifest-key.pub" > "$tree/manifest.txt"
python3 - "$manifest" > "$tree/python.txt" <<'PY'
import json, resource, sys, time
t0 = time.monotonic()
with open(sys.argv[1], "rb") as f:
    json.load(f)
print(json.dumps({"seconds": time.monotonic() - t0, "peakKiB": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
PY
mkdir -p "$tree/cache-save"
"$build/bench/check/velmor_bench_manifest" --cache "$cache_entries" --dir "$tree/cache-save" > "$tree/save.txt"
rm -rf "$tree/cache-save"
echo "load after: $(cat /proc/loadavg)"

python3 - "$results" "$tree/manifest.txt" "$tree/python.txt" "$tree/save.txt" "$cache_entries" "$jobs" <<'PY'
import json, sys
lines = open(sys.argv[1]).read().split("\n")
runs, restarts, peers = [], [], {"sha": [], "openssl": [], "find": []}
for line in filter(None, lines):
    name, rest = line.split(" ", 1)
    if name in ("launcher", "restart"):
        j = json.loads(rest)
        if not j["ok"]:
            sys.exit(f"a check failed: {j}")
        (runs if name == "launcher" else restarts).append(j)
    else:
        peers[name].append(float(rest))
sha, ossl, walk = min(peers["sha"]), min(peers["openssl"]), min(peers["find"])
def best(index):
    return min(r["checks"][index]["seconds"] for r in runs)
first, normal, quick, full = best(0), min(best(1), best(2)), min(best(3), best(4)), best(5)
restart = min(r["checks"][0]["seconds"] for r in restarts)
r0 = runs[-1]["checks"]
rss1, rss3 = r0[0]["rssKiB"], r0[2]["rssKiB"]
peak = max(r["peakKiB"] for r in runs)
m, py, save = (json.loads(open(p).read()) for p in sys.argv[2:5])
n, jobs = int(sys.argv[5]), sys.argv[6]
print(f"tree: {m['files']} files; peers with {jobs} processes; best of {len(runs)}")
def row(name, ours, peer_name, peer, goal=None):
    ratio = ours / peer if peer else float("inf")
    verdict = "" if goal is None else ("ok" if ratio <= goal else "MISSED")
    goal_text = "" if goal is None else f"(goal <= {goal:.2f})"
    print(f"{name:<34}{ours:9.3f} s   {peer_name:<36}{peer:9.3f} s   ratio {ratio:6.2f}  {goal_text} {verdict}")
big = m["files"] >= 100000
row("(a) full check", full, f"sha256sum xargs -P {jobs}", sha, 1.10)
row("(a) full check", full, f"openssl dgst xargs -P {jobs} + find", ossl + walk, 1.5)
row("(b) normal check", normal, "find -printf '%s %T@'", walk, 2.0 if big else 3.0)
row("(b) normal check, next start", restart, "find -printf '%s %T@'", walk, 2.0 if big else 3.0)
row("(c) quick check", quick, "find -printf '%s %T@'", walk, 2.0 if big else 3.0)
row("(d) first check, no file cache", first, f"sha256sum xargs -P {jobs}", sha, 0.25 if big else None)
ratio = rss3 / rss1
print(f"(e) RSS after 3 normal checks      {rss3 / 1024:9.1f} MiB  after the first {rss1 / 1024:9.1f} MiB   ratio {ratio:6.2f} (goal <= 1.2) {'ok' if ratio <= 1.2 else 'MISSED'};"
      f" the checks' peak {peak / 1024:.1f} MiB")
row("(f) manifest read/verify/parse", m["seconds"], "python3 json.load", py["seconds"], 1.0)
ratio = m["peakKiB"] / py["peakKiB"]
print(f"    its peak memory               {m['peakKiB'] / 1024:9.1f} MiB  python3 json.load {py['peakKiB'] / 1024:9.1f} MiB   ratio {ratio:6.2f} (goal <= 1.5) {'ok' if ratio <= 1.5 else 'MISSED'}")
goal = ("   (goal < 1 s) " + ("ok" if save["seconds"] < 1 else "MISSED")) if n >= 300000 else ""
print(f"(g) Cache::save, {n} entries     {save['seconds']:9.3f} s   ({save['bytes'] / 1048576:.1f} MiB){goal}")
PY

if [ -n "${LIBRARY:-}" ]; then
  "$build/bench/check/velmor_bench_check" "$tree" --jobs "$jobs" --repeat 1
fi
