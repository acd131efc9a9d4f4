#!/usr/bin/env python3
"""Drives velmor-headless for bench/wine_relay.sh and prints one line per scenario.

  drive.py --exe EXE --root DIR --peer PEER_EXE [--peers 45]

Under the real wine (WINEPREFIX and the rest from the environment), with the Windows pipe peer
(tests/fixtures/wine_pipe_peer.c) as every client: two launched clients B and C of one account
wait for a trigger file each; B asks again while --peers processes beside the clients trickle a byte
every 4 s on a connection each (reopened as soon as it is closed), and C while a launched client A
trickles --peers connections. Each figure is the client's own time from its open to its reply.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from headless_env import Program  # noqa: E402


def wait_file(path, timeout):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(f"no {path}")
        time.sleep(0.05)
    with open(path) as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--peers", type=int, default=45)
    a = ap.parse_args()
    root = os.path.abspath(a.root)
    out = os.path.join(root, "out")
    element = os.path.join(root, "game", "element")
    os.makedirs(out, exist_ok=True)
    os.makedirs(element, exist_ok=True)
    exe = os.path.join(element, "VBenchPeer.exe")
    shutil.copy2(a.peer, exe)

    def win(name):
        return "Z:" + os.path.join(out, name)

    def profile(pid, args):
        return {"id": pid, "exe": "element/VBenchPeer.exe", "args": args, "enabled": True}

    profiles = [profile(n, f"--out={win(n + '.txt')} --again={win(n + '.go')} --ask=alice") for n in ("b", "c")]
    profiles.append(profile("a", f"--trickle-loop={a.peers}"))
    data = os.path.join(root, "game", "launcher", "data")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"game": {"dir": os.path.join(root, "game"), "profiles": profiles, "loginArgs": "user:{login}"},
                   "ui": {"afterLaunch": "none"}}, f)

    app = Program(a.exe, root, COMPUTERNAME="BENCH")
    saved = app.call("account_save", {"account": {"login": "alice", "password": "pw", "nick": "Ali"}})
    alice = saved["ok"]["accounts"][0]["id"]

    def launch(pid):
        r = app.call("launch_game", {"request": {"profile": pid, "accounts": [alice]}})
        if "ok" not in r or len(r["ok"]["started"]) != 1:
            sys.exit(f"launch {pid} failed: {r}")

    launch("b")
    launch("c")
    for n in ("b", "c"):
        reply = wait_file(os.path.join(out, n + ".txt"), 300)
        if not reply.startswith("OK "):
            sys.exit(f"client {n} was not answered OK: {reply!r}")

    def timed(n):
        open(os.path.join(out, n + ".go"), "w").close()
        reply = wait_file(os.path.join(out, n + ".txt.2"), 120)
        ms = int(wait_file(os.path.join(out, n + ".txt.2.ms"), 10))
        return ms / 1000.0, reply.split(" ")[0].strip()

    env = dict(os.environ)
    beside = [subprocess.Popen(["wine", exe, f"--trickle-loop=1"], cwd=element, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(a.peers)]
    time.sleep(8)  # every peer has started and trickles
    seconds, word = timed("b")
    print(f"(a) {a.peers} trickling processes beside the clients: token after {seconds:.3f} s ({word})")
    for p in beside:
        p.kill()
    for p in beside:
        p.wait()

    launch("a")
    time.sleep(8)
    seconds, word = timed("c")
    print(f"(b) launched client A trickling {a.peers} connections: token after {seconds:.3f} s ({word})")
    sys.stdout.flush()
    app.end()


if __name__ == "__main__":
    main()
