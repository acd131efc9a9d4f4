#!/usr/bin/env python3
"""Drives velmor-headless for bench/update.sh: a player's first start on an empty game folder, a
check, then the update that fetches every file. Prints one JSON line: the check's and the update's
answer times and the process's resident memory at rest before them and at most.

  drive.py --exe EXE --root DIR

The program runs from a fresh copy in DIR/game/launcher with HOME and the XDG folders under DIR, so
its game folder is DIR/game and it starts without data.
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from headless_env import Program, status_kib  # noqa: E402


# A run of 300,000 files may take long; the benchmark waits for it.
LONG = 6 * 3600


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--root", required=True)
    a = ap.parse_args()
    app = Program(a.exe, a.root)
    out = {"ok": False}
    try:
        app.call("accounts_list")  # started and answering
        out["idleKiB"] = status_kib(app.proc.pid, "VmRSS")
        t0 = time.monotonic()
        plan = app.call("check_updates", {"mode": "normal"}, LONG)
        out["checkSeconds"] = round(time.monotonic() - t0, 3)
        if "ok" not in plan:
            out["error"] = plan
            return 1
        out["files"] = plan["ok"]["files"]
        t0 = time.monotonic()
        done = app.call("start_update", timeout=LONG)
        out["seconds"] = round(time.monotonic() - t0, 3)
        if "ok" not in done:
            out["error"] = done
            return 1
        out["updated"] = done["ok"]["updated"]
        out["peakKiB"] = status_kib(app.proc.pid, "VmHWM")
        out["ok"] = out["updated"] == out["files"]
    finally:
        app.end()
        print(json.dumps(out))
    return 0 if out["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
