"""velmor-headless for the benchmarks, started as a player starts it in a throw-away layout under
`root`: HOME and the XDG folders pointed inside it, no proxy variables (the benchmarks' servers are on
loopback). `Program` runs it from a copy in ROOT/game/launcher, so its game folder is ROOT/game, and
talks its line protocol; `status_kib` reads a figure of a process's memory."""
import json
import os
import shutil
import subprocess
import threading
import time


def headless_env(root, **extra):
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "home/.local/share"),
               XDG_CONFIG_HOME=os.path.join(root, "home/.config"),
               XDG_RUNTIME_DIR=os.path.join(root, "run"), **extra)
    return env


def status_kib(pid, key):
    """A line of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when it has none."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


class Program:
    """velmor-headless from a fresh copy of `exe` in ROOT/game/launcher, its environment that of
    headless_env(root) plus `extra`. Answers are kept by request id with the time they came."""

    def __init__(self, exe, root, **extra):
        env = headless_env(root, **extra)
        os.makedirs(env["HOME"], exist_ok=True)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        launcher = os.path.join(root, "game", "launcher")
        os.makedirs(launcher, exist_ok=True)
        copy = os.path.join(launcher, os.path.basename(exe))
        shutil.copy2(exe, copy)
        self.proc = subprocess.Popen([copy], cwd=root, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lock = threading.Condition()
        self.answers = {}  # id -> (line, time received)
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            now = time.monotonic()
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if isinstance(msg, dict) and "id" in msg and ("ok" in msg or "err" in msg):
                with self.lock:
                    self.answers[msg["id"]] = (msg, now)
                    self.lock.notify_all()

    def send(self, cmd, args=None):
        """Sends one request; answers its id and when it was sent."""
        with self.lock:
            i = self.next_id
            self.next_id += 1
            line = json.dumps({"id": i, "cmd": cmd, "args": args or {}}) + "\n"
            sent = time.monotonic()
            self.proc.stdin.write(line)
            self.proc.stdin.flush()
        return i, sent

    def wait(self, i, timeout=600):
        """The answer to request `i` and when it came, once it has."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while i not in self.answers:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no answer to request {i}")
                self.lock.wait(left)
            return self.answers.pop(i)

    def call(self, cmd, args=None, timeout=600):
        i, _ = self.send(cmd, args)
        return self.wait(i, timeout)[0]

    def timed(self, cmd):
        """Milliseconds from sending `cmd` to its answer."""
        i, sent = self.send(cmd)
        _, got = self.wait(i, 60)
        return (got - sent) * 1000.0

    def end(self, timeout=60):
        """Closes its input, which ends the program, and waits for it (killed when it has not ended
        within `timeout` seconds)."""
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
