#!/usr/bin/env bash
# Every benchmark in one command, and one table of their figures: measure, peer, our figure, the
# peer's, the ratio and the goal. Each benchmark's own output is kept in build/bench-all/<name>.log.
#   bench/all.sh        (ONLY="check update latency window idle token_socket" runs a subset)
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/bench-all
mkdir -p "$out"
for name in ${ONLY:-check update latency window idle token_socket}; do
  echo "== bench/$name.sh" >&2
  if ! "bench/$name.sh" > "$out/$name.log" 2>&1; then
    echo "bench/$name.sh failed; see $out/$name.log" >&2
    tail -n 5 "$out/$name.log" >&2
  fi
done

python3 - "$out" ${ONLY:-check update latency window idle token_socket} <<'PY'
import os, re, sys

out, names = sys.argv[1], sys.argv[2:]
rows = []  # (measure, peer, ours, theirs, ratio, goal)

def log(name):
    path = os.path.join(out, name + ".log")
    return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""

def ratio(a, b):
    return f"{a / b:.2f}" if b else "-"

text = log("check") if "check" in names else ""
for m in re.finditer(r"\((a|b)\) (full|normal) check\s+([\d.]+) s\s+(.+?)\s+([\d.]+) s\s+ratio\s+([\d.]+)\s+\(goal (<= [\d.]+)\)", text):
    rows.append((f"{m[2]} check of the tree", m[4].strip(), f"{m[3]} s", f"{m[5]} s", m[6], m[7]))

text = log("update") if "update" in names else ""
for m in re.finditer(r"\((a|b)\) ([^:]+): launcher ([\d.]+) s, curl ([\d.]+) s, aria2c ([\d.]+) s;.*?\n\s+peak RSS: launcher ([\d.]+) MiB \(([\d.]+) MiB above idle, goal < (\d+)\), curl ([\d.]+) MiB, aria2c ([\d.]+) MiB", text):
    v, c, a = float(m[3]), float(m[4]), float(m[5])
    rows.append((f"download, {m[2]}", "curl --parallel", f"{v:.2f} s", f"{c:.2f} s", ratio(v, c), "<= 1.10"))
    rows.append((f"download, {m[2]}", "aria2c", f"{v:.2f} s", f"{a:.2f} s", ratio(v, a), "-"))
    rows.append((f"peak memory, {m[2]}", "curl --parallel", f"{m[7]} MiB above idle", f"{m[9]} MiB", "-", f"< {m[8]} MiB"))
for m in re.finditer(r"\(c\) speed limit (\d+) KiB/s, (\d+) downloads: ([\d.]+) KiB/s over ([\d.]+) s", text):
    limit, rate = float(m[1]), float(m[3])
    rows.append((f"speed limit, {m[2]} downloads", "the limit", f"{rate:.1f} KiB/s", f"{limit:.0f} KiB/s", ratio(rate, limit), "within 5 %"))
m = re.search(r"\(d\) repair .*?launcher ([\d.]+) MiB of bodies in (\d+) requests.*?rsync ([\d.]+) MiB", text)
if m:
    rows.append(("repair of 3 damaged 1 MiB chunks", "rsync", f"{m[1]} MiB", f"{m[3]} MiB", ratio(float(m[1]), float(m[3])), "<= 3 MiB"))

text = log("latency") if "latency" in names else ""
for m in re.finditer(r"^(accounts_list|fetch_content)\s+(\d+)\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)", text, re.M):
    rows.append((f"{m[1]} answer p99 under load", "-", f"{m[4]} ms (p50 {m[3]})", "-", "-", "<= 50 ms"))

text = log("window") if "window" in names else ""
m = re.search(r"median of (\d+) runs: launcher ([\d.]+) ms, (.+?) ([\d.]+) ms, ratio ([\d.]+) \(goal (<= [\d.]+)\)", text)
if m:
    load = re.search(r"load average before: ([\d.]+)", text)
    measure = "window shown with the page painted" + (f" (load {load[1]})" if load else "")
    rows.append((measure, f"bare WebKitGTK ({m[3]})", f"{m[2]} ms (median of {m[1]})", f"{m[4]} ms", m[5], m[6]))

text = log("idle") if "idle" in names else ""
load = re.search(r"load average before: ([\d.]+)", text)
at = f" (load {load[1]})" if load else ""
m = re.search(r"\(a\) at rest, median of (\d+): main screen with the news ([\d.]+) %, with reduceMotion ([\d.]+) %, bare WebKitGTK window ([\d.]+) %", text)
if m:
    rows.append(("CPU at rest, main screen with the news" + at, "bare WebKitGTK window", f"{m[2]} % of a core", f"{m[4]} %", "-", "<= 15 %"))
    rows.append(("CPU at rest, with reduceMotion" + at, "bare WebKitGTK window", f"{m[3]} % of a core", f"{m[4]} %", "-", "-"))
m = re.search(r"\(b\) web engine memory: after round 2 ([\d.]+) MiB, after round (\d+) ([\d.]+) MiB, ([-+\d.]+) %", text)
if m:
    rows.append((f"web engine memory, round {m[2]} against round 2", "round 2", f"{m[3]} MiB", f"{m[1]} MiB", f"{float(m[3]) / float(m[1]):.2f}", "<= 1.10"))
m = re.search(r"\(c\) first picture of the shown window drawn: (\d+) of (\d+) starts", text)
if m:
    rows.append(("first picture of the shown window drawn", "-", f"{m[1]} of {m[2]} starts", "-", "-", "every start"))

text = log("token_socket") if "token_socket" in names else ""
for m in re.finditer(r"^\((a|b|c)\) ([^:]+): (?:token after ([\d.]+) s \(\w+\)|no answer within ([\d.]+) s); peak RSS ([\d.]+) MiB", text, re.M):
    ours = f"{float(m[3]) * 1000:.0f} ms" if m[3] else f"none within {m[4]} s"
    rows.append((f"token for a launched client, {m[2]}", "-", f"{ours} (peak RSS {m[5]} MiB)", "-", "-", "<= 1 s"))

head = ("measure", "peer", "ours", "peer's", "ratio", "goal")
widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
print(line(head))
print("  ".join("-" * w for w in widths))
for r in rows:
    print(line(r))
if not rows:
    print("(no figures: see the logs in " + out + ")")
PY
