#!/usr/bin/env python3
"""CPU and memory of a process with all its descendants (a launcher and its web engine processes).

  cpu.py cpu PID SECONDS    prints the CPU used over SECONDS as a percentage of one core
  cpu.py rss PID NAME       prints the resident memory in MiB of the descendants of PID whose
                            program name is NAME (e.g. WebKitWebProcess), summed
"""
import os
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    name = text[text.index("(") + 1:text.rindex(")")]
    rest = text[text.rindex(")") + 2:].split()
    # rest[1] is the parent, rest[11] and rest[12] the user and system ticks.
    return name, int(rest[1]), int(rest[11]) + int(rest[12])


def tree(root):
    """{pid: (name, ticks)} of root and every descendant alive now."""
    procs = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                procs[int(entry)] = stat(entry)
            except (OSError, ValueError):
                pass
    out, todo = {}, [root]
    while todo:
        pid = todo.pop()
        if pid in procs and pid not in out:
            out[pid] = (procs[pid][0], procs[pid][2])
            todo.extend(p for p, (_, parent, _) in procs.items() if parent == pid)
    return out


def cpu(root, seconds):
    before = tree(root)
    t0 = time.monotonic()
    time.sleep(seconds)
    after = tree(root)
    elapsed = time.monotonic() - t0
    used = sum(ticks - before.get(pid, (None, 0))[1] for pid, (_, ticks) in after.items())
    return 100.0 * used / TICK / elapsed


def rss(root, name):
    total = 0
    for pid, (n, _) in tree(root).items():
        if n != name[:15]:
            continue
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


if __name__ == "__main__":
    if sys.argv[1] == "cpu":
        print(f"{cpu(int(sys.argv[2]), float(sys.argv[3])):.1f}")
    else:
        print(f"{rss(int(sys.argv[2]), sys.argv[3]):.0f}")
