#!/usr/bin/env python3
"""Drives velmor-headless for bench/check.sh: checks of the served tree, as a player starts them, in
one process. Prints one JSON line: the answer time of each check and the process's resident memory
after each.

  drive.py --exe EXE --root DIR --checks normal,normal,normal,quick,full

The program runs from a copy in DIR/game/launcher with HOME and the XDG folders under DIR, so that
its game folder is DIR/game; its file cache is what earlier runs left there.
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from headless_env import Program, status_kib  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--checks", default="normal")
    a = ap.parse_args()
    app = Program(a.exe, a.root)
    out = {"ok": True, "checks": []}
    try:
        app.call("accounts_list")  # started and answering
        out["idleKiB"] = status_kib(app.proc.pid, "VmRSS")
        for mode in a.checks.split(","):
            t0 = time.monotonic()
            r = app.call("check_updates", {"mode": mode}, timeout=7200)
            seconds = time.monotonic() - t0
            if "ok" not in r:
                out["ok"] = False
                out["error"] = r
                break
            out["checks"].append({"mode": mode, "seconds": round(seconds, 3),
                                  "files": r["ok"]["files"], "delete": r["ok"]["delete"],
                                  "rssKiB": status_kib(app.proc.pid, "VmRSS")})
        out["peakKiB"] = status_kib(app.proc.pid, "VmHWM")
    finally:
        app.end(30)
    print(json.dumps(out))


if __name__ == "__main__":
    sys.exit(main())
