#!/usr/bin/env bash
# Every benchmark in one command, and one table of their figures: measure, peer, our figure, the
# peer's, the ratio, the goal and the load average when the benchmark started. Each benchmark's own
# output is kept in build/bench-all/<name>.log.
#   bench/all.sh        (ONLY="check update latency window idle token_socket" runs a subset)
# The check and update benchmarks run once for each of SIZES (default "today 2000 100000 300000"):
# "today" is each one's own tree, a number N a tree of N small files of 10 KiB on average (4 to 16
# KiB), passed on as `bench/check.sh "" N BYTES` and `bench/update.sh "" N BYTES` (an empty build
# folder is each one's default); their logs are <name>-<size>.log. The large sizes take long: a
# tree of 300,000 files is generated, served and fetched several times over.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/bench-all
mkdir -p "$out"
sizes=${SIZES:-today 2000 100000 300000}
run() {  # run LOG SCRIPT ARGS...
  local log=$1
  shift
  echo "== $* ($(cut -d' ' -f1-3 /proc/loadavg))" >&2
  if ! "$@" > "$out/$log.log" 2>&1; then
    echo "$1 failed; see $out/$log.log" >&2
    tail -n 5 "$out/$log.log" >&2
  fi
}
logs=()
for name in ${ONLY:-check update latency window idle token_socket}; do
  case $name in
    check | update)
      for size in $sizes; do
        if [ "$size" = today ]; then
          run "$name-today" "bench/$name.sh"
        else
          run "$name-$size" "bench/$name.sh" "" "$size" "$((size * 10240))"
        fi
        logs+=("$name-$size")
      done ;;
    *)
      run "$name" "bench/$name.sh"
      logs+=("$name") ;;
  esac
done

python3 - "$out" "${logs[@]}" <<'PY'
import os, re, sys

out, names = sys.argv[1], sys.argv[2:]
rows = []  # (measure, peer, ours, theirs, ratio, goal, load)

def log(name):
    path = os.path.join(out, name + ".log")
    return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""

def ratio(a, b):
    return f"{a / b:.2f}" if b else "-"

def load_of(text):
    m = re.search(r"load(?: average)? before: ([\d.]+)", text)
    return m[1] if m else "-"

def size_of(log_name):
    size = log_name.split("-", 1)[1]
    return "today's tree" if size == "today" else f"{int(size):,} files"

def mib(text):
    return f"{float(text):.1f} MiB"

for name in names:
    if not name.startswith("check-"):
        continue
    text, size = log(name), size_of(name)
    load = load_of(text)
    # A figure beside its peer: "(x) what  OURS s   peer  PEERS s   ratio R (goal G)", in either
    # layout the check benchmark has printed.
    for m in re.finditer(r"^(?:\((\w)\))?[ \t]*(.+?)[ \t]+([\d.]+) s[ \t]+(.+?)[ \t]+([\d.]+) s[ \t]+ratio[ \t]+([\d.]+)[ \t]*(?:\(goal ([^)]+)\))?", text, re.M):
        rows.append((f"{m[2].strip()} ({size})", m[4].strip(), f"{m[3]} s", f"{m[5]} s", m[6], m[7] or "-", load))
    m = re.search(r"RSS after 3 normal checks\s+([\d.]+) MiB\s+after the first\s+([\d.]+) MiB\s+ratio\s+([\d.]+)\s*\(goal ([^)]+)\).*?peak ([\d.]+) MiB", text)
    if m:
        rows.append((f"RSS after 3 checks ({size}); peak {mib(m[5])}", "after the first", mib(m[1]), mib(m[2]), m[3], m[4], load))
    m = re.search(r"its peak memory\s+([\d.]+) MiB\s+(.+?)\s+([\d.]+) MiB\s+ratio\s+([\d.]+)\s*\(goal ([^)]+)\)", text)
    if m:
        rows.append((f"manifest read, peak memory ({size})", m[2].strip(), mib(m[1]), mib(m[3]), m[4], m[5], load))
    m = re.search(r"Cache::save, (\d+) entries\s+([\d.]+) s", text)
    if m:
        rows.append((f"Cache::save of {int(m[1]):,} entries", "-", f"{m[2]} s", "-", "-", "< 1 s at 300,000", load))

for name in names:
    if not name.startswith("update-"):
        continue
    text = log(name)
    load = load_of(text)
    for m in re.finditer(r"\((a|b)\) ([^:]+): launcher ([\d.]+) s, curl ([\d.]+) s, aria2c ([\d.]+|-) s;.*?\n\s+peak RSS: launcher ([\d.]+) MiB \(([\d.]+) MiB above idle, goal < (\d+)\), curl ([\d.]+) MiB, aria2c ([\d.]+) MiB", text):
        v, c = float(m[3]), float(m[4])
        rows.append((f"download, {m[2]}", "curl --parallel", f"{v:.2f} s", f"{c:.2f} s", ratio(v, c), "<= 1.10", load))
        if m[5] != "-":
            a = float(m[5])
            rows.append((f"download, {m[2]}", "aria2c", f"{v:.2f} s", f"{a:.2f} s", ratio(v, a), "-", load))
        rows.append((f"peak memory, {m[2]}", "curl --parallel", f"{m[6]} MiB ({m[7]} above idle)", f"{m[9]} MiB",
                     ratio(float(m[6]), float(m[9])), f"< {m[8]} MiB above idle", load))
    for m in re.finditer(r"\(e\) the program, ([^:]+): program ([\d.]+) s \(its check ([\d.]+) s before\), curl ([\d.]+) s;.*?\n\s+peak RSS: program ([\d.]+) MiB \(([\d.]+) MiB at rest before\), curl ([\d.]+) MiB", text):
        v, c = float(m[2]), float(m[4])
        rows.append((f"the program's update, {m[1]} (check {m[3]} s)", "curl --parallel", f"{v:.2f} s", f"{c:.2f} s", ratio(v, c), "<= 1.10", load))
        rows.append((f"the program's peak memory, {m[1]}", "curl --parallel", f"{m[5]} MiB ({m[6]} at rest)", f"{m[7]} MiB",
                     ratio(float(m[5]), float(m[7])), "-", load))
    for m in re.finditer(r"\(c\) speed limit (\d+) KiB/s, (\d+) downloads: ([\d.]+) KiB/s over ([\d.]+) s", text):
        limit, rate = float(m[1]), float(m[3])
        rows.append((f"speed limit, {m[2]} downloads", "the limit", f"{rate:.1f} KiB/s", f"{limit:.0f} KiB/s", ratio(rate, limit), "within 5 %", load))
    m = re.search(r"\(d\) repair .*?launcher ([\d.]+) MiB of bodies in (\d+) requests.*?rsync ([\d.]+) MiB", text)
    if m:
        rows.append(("repair of 3 damaged 1 MiB chunks", "rsync", f"{m[1]} MiB", f"{m[3]} MiB", ratio(float(m[1]), float(m[3])), "<= 3 MiB", load))

text = log("latency") if "latency" in names else ""
for m in re.finditer(r"^(accounts_list|fetch_content)\s+(\d+)\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)", text, re.M):
    rows.append((f"{m[1]} answer p99 under load", "-", f"{m[4]} ms (p50 {m[3]})", "-", "-", "<= 50 ms", load_of(text)))

text = log("window") if "window" in names else ""
m = re.search(r"median of (\d+) runs: launcher ([\d.]+) ms, (.+?) ([\d.]+) ms, ratio ([\d.]+) \(goal (<= [\d.]+)\)", text)
if m:
    measure = "window shown with the page painted"
    rows.append((measure, f"bare WebKitGTK ({m[3]})", f"{m[2]} ms (median of {m[1]})", f"{m[4]} ms", m[5], m[6], load_of(text)))

text = log("idle") if "idle" in names else ""
m = re.search(r"\(a\) at rest, median of (\d+): main screen with the news ([\d.]+) %, with reduceMotion ([\d.]+) %, bare WebKitGTK window ([\d.]+) %", text)
if m:
    rows.append(("CPU at rest, main screen with the news", "bare WebKitGTK window", f"{m[2]} % of a core", f"{m[4]} %", "-", "<= 15 %", load_of(text)))
    rows.append(("CPU at rest, with reduceMotion", "bare WebKitGTK window", f"{m[3]} % of a core", f"{m[4]} %", "-", "-", load_of(text)))
m = re.search(r"\(b\) web engine memory: after round 2 ([\d.]+) MiB, after round (\d+) ([\d.]+) MiB, ([-+\d.]+) %", text)
if m:
    rows.append((f"web engine memory, round {m[2]} against round 2", "round 2", f"{m[3]} MiB", f"{m[1]} MiB", f"{float(m[3]) / float(m[1]):.2f}", "<= 1.10", load_of(text)))
m = re.search(r"\(c\) first picture of the shown window drawn: (\d+) of (\d+) starts", text)
if m:
    rows.append(("first picture of the shown window drawn", "-", f"{m[1]} of {m[2]} starts", "-", "-", "every start", load_of(text)))

text = log("token_socket") if "token_socket" in names else ""
for m in re.finditer(r"^\((a|b|c)\) ([^:]+): (?:token after ([\d.]+) s \(\w+\)|no answer within ([\d.]+) s); peak RSS ([\d.]+) MiB", text, re.M):
    ours = f"{float(m[3]) * 1000:.0f} ms" if m[3] else f"none within {m[4]} s"
    rows.append((f"token for a launched client, {m[2]}", "-", f"{ours} (peak RSS {m[5]} MiB)", "-", "-", "<= 1 s", load_of(text)))

head = ("measure", "peer", "ours", "peer's", "ratio", "goal", "load")
widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
print(line(head))
print("  ".join("-" * w for w in widths))
for r in rows:
    print(line(r))
if not rows:
    print("(no figures: see the logs in " + out + ")")
PY
