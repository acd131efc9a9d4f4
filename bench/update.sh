#!/usr/bin/env bash
# The update-run benchmark in one command: builds a release test build with the benchmarks,
# generates two trees (many small files: by default 5,000 of 16 KiB; 4 files of 256 MiB), serves
# them with nginx on loopback and prints, for a fresh download of each, the run's wall time and peak
# memory next to curl --parallel and aria2c with the same parallelism and the load average; then
# speed-limited runs, a chunk repair against rsync, and (e) the program itself, velmor-headless
# started as a player starts it on an empty game folder, checking and then fetching the small tree.
#   bench/update.sh [BUILD_DIR] [FILES BYTES]     (default build/bench-update)
# FILES BYTES size the small-file tree of (a): FILES files holding BYTES in all, each between 0.4 and
# 1.6 times the mean (10 KiB on average gives 4 to 16 KiB); without them today's tree, 5,000 files
# of 16 KiB. Environment: CONCURRENCY=6, REPEAT=3, TREE=<folder kept between runs> (default: a
# temporary one), CASES=abcde, SPEED_LIMITS="64 1024 20480" in KiB/s, SPEED_SECONDS=30, and
# ARIA2_MAX_FILES=5000: aria2c, which takes half a minute for 2,000 small files, runs only
# on trees up to that many.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-build/bench-update}
small_files=${2:-}
small_bytes=${3:-}
n=${CONCURRENCY:-6}
repeat=${REPEAT:-3}
cases=${CASES:-abcde}

# A test build: its server address is the fixture port and its manifest key the fixture's, which
# signs every tree here.
scripts/build "$build" Release velmor-headless velmor_bench_update \
  -DVELMOR_BUILD_BENCH=ON -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_GTK=OFF >/dev/null
bench="$build/bench/update/velmor_bench_update"
cfg="$build/fixture-config"
key="$cfg/manifest-key.pem"

tree=${TREE:-$(mktemp -d "${TMPDIR:-/tmp}/velmor-bench-update.XXXXXX")}
mkdir -p "$tree"
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "${TREE:-}" ] || rm -rf "$tree"
}
trap cleanup EXIT

# The trees, each made when a case first needs it: the small one for (a) and (e), "large" for (b)
# and (d), and "limit" for (c), six files so that six downloads share the limit for the whole run.
# The small tree sits where the program looks for its manifest, "client", with its size beside it.
if [ -z "$small_files" ]; then
  small_files=5000 small_bytes=$((5000 * 16384)) spread=fixed
else
  small_bytes=${small_bytes:-$((small_files * 10240))} spread=spread
fi
small=client
small_size="$small_files $small_bytes $spread"
if [ "$(cat "$tree/www/client/size.txt" 2>/dev/null)" != "$small_size" ]; then rm -rf "$tree/www/client"; fi
python3 - "$small_files" "$small_bytes" "$tree/$small.json" "$small" "$spread" <<'PY'
import json, sys
count, total, out, prefix, spread = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
mean = total // count
if spread == "fixed":
    sizes = [mean] * count  # the tree the benchmark has always used
else:
    # A fixed spread from 0.4 to 1.6 times the mean; the last file takes up the rounding.
    lo, span = mean * 2 // 5, mean * 6 // 5
    sizes = [lo + (i * 7919) % (span + 1) for i in range(count)]
    sizes[-1] = max(0, total - sum(sizes[:-1]))
files = [{"path": f"element/small/{i // 100:04d}/f{i:06d}.bin", "size": s, "seed": i + 1}
         for i, s in enumerate(sizes)]
json.dump({"prefix": prefix, "version": "bench", "baseUrl": "files", "files": files}, open(out, "w"))
PY
echo '{"prefix": "large", "version": "bench", "baseUrl": "files", "files": [
       {"path": "element/data/big0.pck", "size": 268435456, "chunk": 1048576},
       {"path": "element/data/big1.pck", "size": 268435456, "chunk": 1048576},
       {"path": "element/data/big2.pck", "size": 268435456, "chunk": 1048576},
       {"path": "element/data/big3.pck", "size": 268435456, "chunk": 1048576}]}' > "$tree/large.json"
echo '{"prefix": "limit", "version": "bench", "baseUrl": "files",
       "bulk": {"count": 6, "size": 134217728, "folder": "element/limit"}}' > "$tree/limit.json"
need_tree() {
  [ -f "$tree/www/$1/manifest.json" ] ||
    python3 tests/fixtures/gen_tree.py --layout "$tree/$1.json" --www "$tree/www" --key "$key" >/dev/null
}
case $cases in *[ae]*) need_tree "$small" && echo "$small_size" > "$tree/www/client/size.txt" ;; esac
# A kept tree may have been signed for another build's key.
case $cases in *e*) python3 tests/fixtures/gen_tree.py --sign "$tree/www/client/manifest.json" --key "$key" ;; esac
case $cases in *[bd]*) need_tree large ;; esac
case $cases in *c*) need_tree limit ;; esac

port=$(python3 -c "import json; print(json.load(open('$cfg/ports.json'))['update'])")
tests/fixtures/nginx/start.sh "$tree/www" "$port" "$tree/nginx" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
url="http://127.0.0.1:$port"

# Wall seconds and peak RSS (KiB) of a command: "SECONDS KIB".
measure() { /usr/bin/time -f '%e %M' -o "$tree/time.txt" "$@" >/dev/null 2>"$tree/cmd.err" || { cat "$tree/cmd.err" >&2; return 1; }; cat "$tree/time.txt"; }

# Lists "path" of every manifest file, one per line.
paths() { python3 -c 'import json,sys; [print(f["path"]) for f in json.load(open(sys.argv[1]))["files"]]' "$1"; }

compare() {  # compare NAME PREFIX
  local name=$1 prefix=$2 manifest="$tree/www/$2/manifest.json" base="$url/$2/files"
  paths "$manifest" > "$tree/paths.txt"
  awk -v b="$base" -v d="$tree/out" '{print "url = \"" b "/" $0 "\"\noutput = \"" d "/" $0 "\""}' "$tree/paths.txt" > "$tree/curl.cfg"
  awk -v b="$base" '{print b "/" $0 "\n  out=" $0}' "$tree/paths.txt" > "$tree/aria2.txt"
  local best_v=999999 best_c=999999 best_a=999999 rss_v=0 rss_c=0 rss_a=0 idle=0
  local load; load=$(cut -d' ' -f1-3 /proc/loadavg)
  for _ in $(seq "$repeat"); do
    rm -rf "$tree/out" "$tree/data"; sync
    local line t
    line=$("$bench" --manifest "$manifest" --base "$base" --game "$tree/out" --data "$tree/data" --concurrency "$n")
    t=$(python3 -c 'import json,sys; j=json.loads(sys.argv[1]); assert j["ok"]; print(j["seconds"], j["peakKiB"], j["idleKiB"])' "$line")
    read -r tv rv iv <<<"$t"
    if python3 -c "import sys; sys.exit(0 if $tv < $best_v else 1)"; then best_v=$tv; fi
    rss_v=$rv idle=$iv
    rm -rf "$tree/out"; sync
    read -r tc rc <<<"$(measure curl --parallel --parallel-max "$n" --create-dirs -s -f -K "$tree/curl.cfg")"
    if python3 -c "import sys; sys.exit(0 if $tc < $best_c else 1)"; then best_c=$tc; fi
    rss_c=$rc
    # aria2c is slow with thousands of small files; one run of it is enough to compare.
    [ "$best_a" = 999999 ] || continue
    [ "$(wc -l < "$tree/paths.txt")" -le "${ARIA2_MAX_FILES:-5000}" ] || { best_a=0; continue; }
    rm -rf "$tree/out"; sync
    read -r ta ra <<<"$(measure aria2c -q -j "$n" -x 1 --file-allocation=none --allow-overwrite=true \
                          --auto-file-renaming=false --console-log-level=error -d "$tree/out" -i "$tree/aria2.txt")"
    if python3 -c "import sys; sys.exit(0 if $ta < $best_a else 1)"; then best_a=$ta; fi
    rss_a=$ra
  done
  python3 - "$name" "$best_v" "$best_c" "$best_a" "$rss_v" "$idle" "$rss_c" "$rss_a" "$load" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import sys
name, load_before, load_after = sys.argv[1], sys.argv[9], sys.argv[10]
v, c, a, rv, idle, rc, ra = map(float, sys.argv[2:9])
aria = f"aria2c {a:.2f} s" if a else "aria2c - s"
print(f"{name}: launcher {v:.2f} s, curl {c:.2f} s, {aria}; "
      f"launcher/curl {v / c:.2f} (goal <= 1.10), launcher/aria2c {f'{v / a:.2f}' if a else '-'}")
print(f"{'':{len(name)}}  peak RSS: launcher {rv / 1024:.1f} MiB ({(rv - idle) / 1024:.1f} MiB above idle, goal < 64),"
      f" curl {rc / 1024:.1f} MiB, aria2c {ra / 1024:.1f} MiB")
print(f"{'':{len(name)}}  load average before: {load_before}, after: {load_after}")
PY
}

echo "concurrency $n, best of $repeat, nginx on loopback"
small_label=$(python3 -c 'import sys; n, b, s = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
print(f"{n:,} files of {b / n / 1024:.0f} KiB" + (" on average" if s == "spread" else ""))' \
              "$small_files" "$small_bytes" "$spread")
case $cases in *a*) compare "(a) $small_label" "$small" ;; esac
case $cases in *b*) compare "(b) 4 files of 256 MiB" large ;; esac

# (e) the program as a player starts it: velmor-headless from a fresh copy beside an empty game
# folder, without data; a normal check, then the update that fetches the small tree, timed from the
# command to its answer, beside curl fetching the same tree.
program() {
  local label=$1 best_v=999999 best_c=999999 check=0 rss_v=0 idle=0 rss_c=0 load
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  paths "$tree/www/client/manifest.json" |
    awk -v b="$url/client/files" -v d="$tree/out" '{print "url = \"" b "/" $0 "\"\noutput = \"" d "/" $0 "\""}' > "$tree/curl.cfg"
  for _ in $(seq "$repeat"); do
    rm -rf "$tree/app" "$tree/out"; sync
    local line tv cv rv iv
    line=$(python3 bench/update/drive.py --exe "$build/velmor-headless" --root "$tree/app") ||
      { echo "the program's run failed: $line" >&2; return 1; }
    read -r tv cv rv iv <<<"$(python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(j["seconds"], j["checkSeconds"], j["peakKiB"], j["idleKiB"])' "$line")"
    if python3 -c "import sys; sys.exit(0 if $tv < $best_v else 1)"; then best_v=$tv check=$cv; fi
    rss_v=$rv idle=$iv
    rm -rf "$tree/app"; sync
    read -r tc rc <<<"$(measure curl --parallel --parallel-max "$n" --create-dirs -s -f -K "$tree/curl.cfg")"
    if python3 -c "import sys; sys.exit(0 if $tc < $best_c else 1)"; then best_c=$tc; fi
    rss_c=$rc
  done
  rm -rf "$tree/app" "$tree/out"
  python3 - "$label" "$best_v" "$check" "$best_c" "$rss_v" "$idle" "$rss_c" "$load" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import sys
name, load_before, load_after = sys.argv[1], sys.argv[8], sys.argv[9]
v, check, c, rv, idle, rc = map(float, sys.argv[2:8])
print(f"{name}: program {v:.2f} s (its check {check:.2f} s before), curl {c:.2f} s; program/curl {v / c:.2f} (goal <= 1.10)")
print(f"{'':{len(name)}}  peak RSS: program {rv / 1024:.1f} MiB ({idle / 1024:.1f} MiB at rest before), curl {rc / 1024:.1f} MiB")
print(f"{'':{len(name)}}  load average before: {load_before}, after: {load_after}")
PY
}
case $cases in *e*) program "(e) the program, $small_label" ;; esac

# (c) the speed limit: each limit for 30 s, the run stopped through its cancel flag; the rate is the
# bytes received over the run's whole time, start-up included.
speed_run() {  # speed_run KIB
  rm -rf "$tree/out" "$tree/data"
  local line
  line=$("$bench" --manifest "$tree/www/limit/manifest.json" --base "$url/limit/files" --game "$tree/out" \
          --data "$tree/data" --concurrency "$n" --speed "$1" --seconds "${SPEED_SECONDS:-30}")
  python3 - "$line" "$1" "$n" <<'PY'
import json, sys
j, limit, n = json.loads(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rate = j["bytes"] / j["seconds"] / 1024
print(f"(c) speed limit {limit} KiB/s, {min(n, j['files'])} downloads: {rate:.1f} KiB/s over {j['seconds']:.1f} s "
      f"({(rate / limit - 1) * 100:+.1f} %, goal within 5 %)")
PY
}
case $cases in *c*) for limit in ${SPEED_LIMITS:-64 1024 20480}; do speed_run "$limit"; done ;; esac

case $cases in *d*) ;; *) exit 0 ;; esac
# (d) chunk repair: 3 damaged 1 MiB chunks of a 256 MiB file, against rsync between two local copies.
rm -rf "$tree/out" "$tree/data"
big="element/data/big0.pck"
mkdir -p "$tree/out/element/data" "$tree/rsync"
cp "$tree/www/large/files/$big" "$tree/out/$big"
python3 - "$tree/out/$big" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    for chunk in (3, 100, 200):
        f.seek(chunk * 1048576 + 12345)
        f.write(b"\xde\xad\xbe\xef")
PY
cp "$tree/out/$big" "$tree/rsync/damaged.pck"
: > "$tree/nginx/access.log"
line=$("$bench" --manifest "$tree/www/large/manifest.json" --base "$url/large/files" --game "$tree/out" \
        --data "$tree/data" --repair "$big" --chunks 3,100,200 --chunk 1048576)
cmp -s "$tree/out/$big" "$tree/www/large/files/$big" || { echo "repair left a different file" >&2; exit 1; }
sleep 0.2
wire=$(awk '$6 ~ /GET|HEAD/ {n++; b += $10} END {print n, b}' "$tree/nginx/access.log")
stats=$(rsync --stats --no-whole-file --inplace "$tree/www/large/files/$big" "$tree/rsync/damaged.pck")
python3 - "$line" "$wire" "$stats" <<'PY'
import json, re, sys
j = json.loads(sys.argv[1])
requests, body = map(int, sys.argv[2].split())
stats = sys.argv[3]
def num(label):
    m = re.search(label + r": ([\d,]+)", stats)
    return int(m.group(1).replace(",", "")) if m else 0
sent, received = num("Total bytes sent"), num("Total bytes received")
print(f"(d) repair of 3 x 1 MiB in 256 MiB: launcher {body / 1048576:.2f} MiB of bodies in {requests} requests "
      f"(goal <= 3 MiB plus headers); rsync {(sent + received) / 1048576:.2f} MiB "
      f"(sent {sent}, received {received})")
PY
