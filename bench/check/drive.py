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
import shutil
import subprocess
import sys
import threading
import time


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


class Program:
    def __init__(self, exe, root):
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        home, run = os.path.join(root, "home"), os.path.join(root, "run")
        os.makedirs(home, exist_ok=True)
        os.makedirs(run, mode=0o700, exist_ok=True)
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_RUNTIME_DIR=run)
        launcher = os.path.join(root, "game", "launcher")
        os.makedirs(launcher, exist_ok=True)
        copy = os.path.join(launcher, os.path.basename(exe))
        shutil.copy2(exe, copy)
        self.proc = subprocess.Popen([copy], cwd=root, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.cond = threading.Condition()
        self.answers = {}
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if isinstance(msg, dict) and "id" in msg and ("ok" in msg or "err" in msg):
                with self.cond:
                    self.answers[msg["id"]] = msg
                    self.cond.notify_all()

    def call(self, cmd, args=None, timeout=7200):
        with self.cond:
            i = self.next_id
            self.next_id += 1
            self.proc.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args or {}}) + "\n")
            self.proc.stdin.flush()
            deadline = time.monotonic() + timeout
            while i not in self.answers:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no answer to {cmd}")
                self.cond.wait(left)
            return self.answers.pop(i)

    def end(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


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
            r = app.call("check_updates", {"mode": mode})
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
        app.end()
    print(json.dumps(out))


if __name__ == "__main__":
    sys.exit(main())
