#!/usr/bin/python3
"""One round of use of a running velmor-launcher, driven through the accessibility bus as a screen
reader would: the settings dialog opened and closed, the sign-in dialog opened and closed, and the
language switched to English and back. Each step waits for what it opens or closes.

  rounds.py ROUNDS      runs ROUNDS rounds; prints "round N" after each, flushed, so the caller can
                        read the web engine's memory between rounds

Needs Debian's python3-gi and gir1.2-atspi-2.0, a session bus, and xdotool (Escape closes a dialog).
"""
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

APP = "velmor-launcher"
WAIT_S = 120


def app():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        a = desktop.get_child_at_index(i)
        if a is not None and a.get_name() == APP:
            return a
    return None


def find(pick, node=None, depth=0):
    node = node or app()
    if node is None or depth > 64:
        return None
    try:
        if node.get_state_set().contains(Atspi.StateType.SHOWING) and pick(node):
            return node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            hit = child is not None and find(pick, child, depth + 1)
            if hit:
                return hit
    except gi.repository.GLib.Error:
        return None
    return None


def named(role, *names):
    return lambda n: n.get_role_name() == role and (n.get_name() or "") in names


def wait(cond, what):
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        found = cond()
        if found:
            return found
        time.sleep(0.1)
    sys.exit(f"rounds.py: {what} did not happen")


def press(pick, done, what):
    """Presses what `pick` finds until `done` holds."""
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        target = find(pick)
        if target is not None:
            try:
                target.get_action_iface().do_action(0)
            except gi.repository.GLib.Error:
                pass
            for _ in range(30):
                if done():
                    return
                time.sleep(0.1)
        else:
            time.sleep(0.1)
    sys.exit(f"rounds.py: {what} did not take")


def escape_until(done, what):
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        subprocess.run(["xdotool", "key", "Escape"], check=False)
        for _ in range(30):
            if done():
                return
            time.sleep(0.1)
    sys.exit(f"rounds.py: {what} stayed open")


def shown(pick):
    return lambda: find(pick) is not None


def gone(pick):
    return lambda: app() is not None and find(pick) is None


def one_round():
    dialog = lambda n: n.get_role_name() == "dialog"
    press(named("push button", "Настройки"), shown(dialog), "opening the settings")
    escape_until(gone(dialog), "the settings dialog")
    login = named("entry", "Логин")
    press(named("push button", "Добавить"), shown(login), "opening the sign-in dialog")
    escape_until(gone(login), "the sign-in dialog")
    for now, then, settings in (("RU", "EN", "Settings"), ("EN", "RU", "Настройки")):
        item = lambda n, then=then: n.get_role_name() == "menu item" and then in (n.get_name() or "")
        button = lambda n, now=now: n.get_role_name() == "push button" and now in (n.get_name() or "")
        press(button, shown(item), "opening the language menu")
        press(item, shown(named("push button", settings)), "switching the language to " + then)


def main():
    Atspi.set_timeout(30000, 30000)
    wait(lambda: find(named("push button", "Настройки")), "the main screen")
    for i in range(1, int(sys.argv[1]) + 1):
        one_round()
        print(f"round {i}", flush=True)
        # The caller reads the memory, then answers with a line.
        sys.stdin.readline()


if __name__ == "__main__":
    main()
