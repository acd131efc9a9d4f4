#!/usr/bin/env python3
"""A second start while the first launcher's single-instance socket is crowded, with two real
velmor-headless processes in a throw-away layout.

  bench/second_start.py [EXE]      (default build/release/velmor-headless; build it with
                                    `scripts/build build/release Release velmor-headless
                                    -DVELMOR_BUILD_GTK=OFF`)

For each case: what the second start did (forwarded: ended with 0; refused: ended with another
code; primary: it served commands as a second launcher), after how long, and how many times the
first launcher brought its window forward. Goal: forwarded within 1 s or refused within 2 s, never
a primary, and one window round per start.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from headless_env import headless_env

SETTLE = float(os.environ.get("SETTLE", "3"))  # seconds to watch for late window rounds


class Launcher:
    def __init__(self, exe, root):
        env = headless_env(root)
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=root, env=env, text=True)
        self.lines = []
        self.focus_times = []
        self.answered = threading.Event()
        self.stderr = ""
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            if '"shell":"focus"' in line:
                self.focus_times.append(time.monotonic())
            if line.startswith('{"id":"ready"'):
                self.answered.set()

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def ask_ready(self):
        try:
            self.proc.stdin.write('{"id":"ready","cmd":"__window","args":{"op":"state"}}\n')
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def focus_rounds(self):
        return sum(1 for line in list(self.lines) if '"shell":"focus"' in line)

    def end(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def hold(path, count, payload=b""):
    """Opens `count` connections the way a stuck peer does: each connect waits for room in the
    listen queue for as long as it takes (a thread each), then sends `payload` and holds."""
    held = []
    lock = threading.Lock()

    def one():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            if payload:
                s.send(payload)
        except OSError:
            s.close()
            return
        with lock:
            held.append(s)
    for _ in range(count):
        threading.Thread(target=one, daemon=True).start()
    deadline = time.monotonic() + 1
    while len(held) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return held


def second_start(exe, root, first):
    """Starts a second launcher; answers (outcome, seconds)."""
    began = time.monotonic()
    first.began = began
    second = Launcher(exe, root)
    second.ask_ready()
    while True:
        if second.proc.poll() is not None:
            took = time.monotonic() - began
            code = second.proc.returncode
            second.end()
            return ("forwarded" if code == 0 else f"refused (exit {code})"), took, second
        if second.answered.is_set():
            took = time.monotonic() - began
            second.end()
            return "primary (a second launcher served commands)", took, second
        if time.monotonic() - began > 30:
            second.proc.kill()
            return "no end within 30 s", 30.0, second
        time.sleep(0.005)


def case(exe, name, silent=0, partial=0, stop_first=False):
    root = tempfile.mkdtemp(prefix="velmor-bench-second-")
    try:
        for d in ("home/.local/share", "home/.config", "run", "game/launcher"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        os.chmod(os.path.join(root, "run"), 0o700)
        shutil.copy(exe, os.path.join(root, "game/launcher"))
        local = os.path.join(root, "game/launcher", os.path.basename(exe))
        first = Launcher(local, root)
        first.ask_ready()
        if not first.answered.wait(30):
            print(f"{name}: the first launcher did not start")
            return
        sock = os.path.join(root, "run/velmor-launcher.sock")
        held = hold(sock, silent) + hold(sock, partial, b'{"cwd":"/')
        connected = len(held)
        if stop_first:
            first.proc.send_signal(signal.SIGSTOP)
        outcome, took, second = second_start(local, root, first)
        if stop_first:
            first.proc.send_signal(signal.SIGCONT)
        time.sleep(SETTLE)
        rounds_held = first.focus_rounds()
        for s in held:
            s.close()
        held.clear()  # connects still waiting go into the list and stay open; close them too
        time.sleep(0.5)
        for s in held:
            s.close()
        time.sleep(SETTLE)
        rounds = first.focus_rounds()
        said = second.stderr.strip().splitlines()
        later = [t for t in first.focus_times if t >= first.began]
        seen = f"{later[0] - first.began:.2f} s" if later else "never"
        print(f"{name} ({connected} connected before the start): second start {outcome} after "
              f"{took:.2f} s; the first's window came forward after {seen}, "
              f"{rounds_held} time(s), {rounds} after the held connections closed"
              + (f"; it said: {said[-1]}" if said else ""))
        first.end()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/velmor-headless")
    case(exe, "(a) nothing held")
    case(exe, "(b) 5 silent connections", silent=5)
    case(exe, "(c) 100 silent connections", silent=100)
    case(exe, "(d) 100 connections with half a report line", partial=100)
    case(exe, "(e) the first launcher stopped (SIGSTOP)", stop_first=True)


if __name__ == "__main__":
    main()
