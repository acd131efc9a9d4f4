#!/usr/bin/env python3
"""Time and peak memory of velmor-headless on hostile local input: odd game settings files and a
news document of millions of empty slides. One fresh program per case, measured by /usr/bin/time -v.

  bench/hostile.py BUILD_DIR     (a test build, e.g. one made by `scripts/build build/release Release
                                  velmor-headless`; its fixture-config gives the news address's port)

Each case prints one line: name, answer (cut short), wall seconds, peak resident MiB. A case that
does not answer within LIMIT seconds (default 60) is reported as such and its program killed.
"""
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from headless_env import headless_env

LIMIT = float(os.environ.get("LIMIT", "60"))


def measure(exe, root, request):
    env = headless_env(root)
    proc = subprocess.Popen(["/usr/bin/time", "-v", exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=root, env=env, text=True)
    answer = [None]
    answered = threading.Event()
    err = []

    def read_out():
        for line in proc.stdout:
            if line.startswith('{"id":1,') and answer[0] is None:
                answer[0] = line.strip()
                answered.set()
    threading.Thread(target=read_out, daemon=True).start()
    threading.Thread(target=lambda: err.append(proc.stderr.read()), daemon=True).start()
    began = time.monotonic()
    proc.stdin.write(json.dumps({"id": 1, "cmd": request}) + "\n")
    proc.stdin.flush()
    answered.wait(LIMIT)
    took = time.monotonic() - began
    if answer[0] is None:
        proc.kill()
        proc.wait()
        return f"no answer within {LIMIT:.0f} s", None, None
    proc.stdin.write(json.dumps({"id": 2, "cmd": "window_close"}) + "\n")
    proc.stdin.close()
    proc.wait(timeout=60)
    time.sleep(0.2)
    err = "".join(err)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    return answer[0], took, int(rss.group(1)) / 1024 if rss else None


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    exe = os.path.join(build, "velmor-headless")
    port = json.load(open(os.path.join(build, "fixture-config/ports.json")))["update"]
    root = tempfile.mkdtemp(prefix="velmor-bench-")
    try:
        for d in ("home/.local/share", "home/.config", "run", "game/launcher", "www/launcher"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        os.chmod(os.path.join(root, "run"), 0o700)
        shutil.copy(exe, os.path.join(root, "game/launcher"))
        exe = os.path.join(root, "game/launcher/velmor-headless")
        ini = os.path.join(root, "game/element/userdata/systemsettings.ini")
        os.makedirs(os.path.dirname(ini))

        www = os.path.join(root, "www")
        handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=www, **k)
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()

        def settings(make):
            if os.path.lexists(ini):
                os.remove(ini)
            make()

        def write(data):
            return lambda: open(ini, "wb").write(data)

        cases = [
            ("settings: 5 MB of line feeds", lambda: settings(write(b"\n" * 5_000_000)), "game_settings_read"),
            ("settings: 1 MiB of line feeds", lambda: settings(write(b"\n" * (1 << 20))), "game_settings_read"),
            ("settings: a FIFO", lambda: settings(lambda: os.mkfifo(ini)), "game_settings_read"),
            ("news: 2.79 million empty slides",
             lambda: open(os.path.join(www, "launcher/content.json"), "w").write(
                 '{"slides":[' + ",".join(["{}"] * 2_790_000) + "]}"), "fetch_content"),
        ]
        for name, make, request in cases:
            make()
            answer, took, rss = measure(exe, root, request)
            figures = f"{took:7.2f} s {rss:9.1f} MiB" if took is not None else ""
            print(f"{name:34} {figures}  {answer[:70]}", flush=True)
        server.shutdown()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
