#!/usr/bin/env python3
"""Drives velmor-headless for bench/latency.sh and prints one JSON line of answer times.

  drive.py --exe EXE --root DIR --hold FILE [--accounts 8] [--interval 0.02] [--rounds 3]

The program runs from a copy in DIR/game/launcher with HOME and the XDG folders under DIR. It signs
in --accounts accounts, sends a sign-out for each (the account service holds them until FILE exists),
then runs --rounds times a full check and an update of the served tree (before each round after the
first, every third file of the game folder is deleted again); all the while it times a quick
synchronous command (accounts_list) and a quick task (fetch_content) every --interval seconds.
"""
import argparse
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from headless_env import Program  # noqa: E402


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * (len(ordered) - 1)))))
    return ordered[k]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--hold", required=True)
    ap.add_argument("--accounts", type=int, default=8)
    ap.add_argument("--interval", type=float, default=0.02)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()

    app = Program(a.exe, a.root, COMPUTERNAME="BENCH")
    ids = []
    for n in range(a.accounts):
        r = app.call("account_save", {"account": {"login": f"bench{n}", "password": "pw"}})
        if "ok" not in r:
            sys.exit(f"sign-in failed: {r}")
        ids.append(r["ok"]["accounts"][-1]["id"])
    held = [app.send("account_sign_out", {"id": i})[0] for i in ids]
    # Each sign-out first drops the token and saves the account file; the requests then hang at the
    # service. The timing starts once every save is done.
    while any(v["signedIn"] for v in app.call("accounts_list")["ok"]):
        time.sleep(0.05)

    samples = {"accounts_list": [], "fetch_content": []}
    stop = threading.Event()

    def probe():
        while not stop.is_set():
            for cmd in samples:
                samples[cmd].append(app.timed(cmd))
            stop.wait(a.interval)

    t = threading.Thread(target=probe)
    t.start()
    started = time.monotonic()
    game = os.path.join(a.root, "game", "element")
    for round_ in range(a.rounds):
        if round_ > 0:
            files = sorted(os.path.join(d, f) for d, _, fs in os.walk(game) for f in fs)
            for f in files[2::3]:
                os.remove(f)
        check = app.call("check_updates", {"mode": "full"})
        run = app.call("start_update") if "ok" in check else check
        if "ok" not in run:
            break
    elapsed = time.monotonic() - started
    stop.set()
    t.join()
    open(a.hold, "w").close()
    for i in held:
        app.wait(i, 60)
    app.end()

    out = {"ok": "ok" in check and "ok" in run, "seconds": round(elapsed, 2),
           "check": check.get("err", "ok"), "update": run.get("err", "ok")}
    for cmd, values in samples.items():
        out[cmd] = {"count": len(values), "p50": round(percentile(values, 50), 2),
                    "p99": round(percentile(values, 99), 2), "max": round(max(values), 2),
                    "mean": round(statistics.fmean(values), 2)}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
