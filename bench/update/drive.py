#!/usr/bin/env python3
"""Drives velmor-headless for bench/update.sh: a player's first start on an empty game folder, a
check, then the update that fetches every file. Prints one JSON line: the check's and the update's
answer times and the process's resident memory at rest before them and at most.

  drive.py --exe EXE --root DIR

The program runs from a fresh copy in DIR/game/launcher with HOME and the XDG folders under DIR (as
bench/latency/drive.py starts it), so its game folder is DIR/game and it starts without data.
"""
import argparse
import importlib.util
import json
import os
import sys
import time


def program_class():
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "latency", "drive.py")
    spec = importlib.util.spec_from_file_location("latency_drive", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.Program


# A run of 300,000 files may take long; the benchmark waits for it.
LONG = 6 * 3600


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--root", required=True)
    a = ap.parse_args()
    app = program_class()(a.exe, a.root)
    out = {"ok": False}
    try:
        app.call("accounts_list")  # started and answering
        out["idleKiB"] = status_kib(app.proc.pid, "VmRSS")
        t0 = time.monotonic()
        plan = app.wait(app.send("check_updates", {"mode": "normal"})[0], LONG)[0]
        out["checkSeconds"] = round(time.monotonic() - t0, 3)
        if "ok" not in plan:
            out["error"] = plan
            return 1
        out["files"] = plan["ok"]["files"]
        t0 = time.monotonic()
        done = app.wait(app.send("start_update")[0], LONG)[0]
        out["seconds"] = round(time.monotonic() - t0, 3)
        if "ok" not in done:
            out["error"] = done
            return 1
        out["updated"] = done["ok"]["updated"]
        out["peakKiB"] = status_kib(app.proc.pid, "VmHWM")
        out["ok"] = out["updated"] == out["files"]
    finally:
        app.proc.stdin.close()
        app.proc.wait(60)
        print(json.dumps(out))
    return 0 if out["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
