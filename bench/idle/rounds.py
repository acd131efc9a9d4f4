#!/usr/bin/python3
"""One round of use of a running velmor-launcher, driven through the accessibility bus as a screen
reader would: the settings dialog opened and closed, the sign-in dialog opened and closed, the
account signed out and signed in again, a game client started with Play and closed, and the
language switched to English and back. Each step waits for what it opens or closes.

  rounds.py ROUNDS      adds the accounts "demo" and "demo2" (each's password its login, the code
                        123456) when the list lacks them, then runs ROUNDS rounds on "demo";
                        prints "round N" after each, flushed, so the caller can read the web
                        engine's memory between rounds

The launcher talks to an account service that knows that login (scripts/demo/accounts.json), and
its window stays up after Play (ui.afterLaunch "none"). Needs Debian's python3-gi and
gir1.2-atspi-2.0, a session bus, and xdotool (Escape closes a dialog, and the keyboard types).
"""
import re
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


def shown_nodes(node=None, depth=0):
    """(depth, role, name) of every shown node with a name, for a failure's report."""
    node = node or app()
    if node is None or depth > 64:
        return []
    try:
        showing = node.get_state_set().contains(Atspi.StateType.SHOWING)
        text = ""
        if showing and node.get_role_name() in ("entry", "password text", "alert"):
            try:
                text = " [" + node.get_text(0, -1) + "]"
            except (gi.repository.GLib.Error, TypeError, AttributeError):
                pass
        name = (node.get_name() or "") + text
        out = [(depth, node.get_role_name(), name)] if showing and name else []
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                out += shown_nodes(child, depth + 1)
        return out
    except gi.repository.GLib.Error:
        return []


def fail(what):
    """Ends the rounds, saying what failed and what the window showed then."""
    shown = "\n".join(f"{'  ' * d}{role}: {name}" for d, role, name in shown_nodes())
    sys.exit(f"rounds.py: {what}; shown:\n{shown}")


def named(role, *names):
    return lambda n: n.get_role_name() == role and (n.get_name() or "") in names


def wait(cond, what):
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        found = cond()
        if found:
            return found
        time.sleep(0.1)
    fail(f"{what} did not happen")


def find_all(pick, node=None, depth=0):
    """Every shown node that `pick` takes, in the page's order."""
    node = node or app()
    if node is None or depth > 64:
        return []
    try:
        out = [node] if node.get_state_set().contains(Atspi.StateType.SHOWING) and pick(node) else []
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                out += find_all(pick, child, depth + 1)
        return out
    except gi.repository.GLib.Error:
        return []


def press(pick, done, what, last=False):
    """Presses what `pick` finds (the last of them with `last`) until `done` holds."""
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        target = (find_all(pick) or [None])[-1] if last else find(pick)
        if target is not None:
            try:
                target.do_action(0)
            except gi.repository.GLib.Error:
                pass
            for _ in range(30):
                if done():
                    return
                time.sleep(0.1)
        else:
            time.sleep(0.1)
    fail(f"{what} did not take")


def escape_until(done, what):
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        subprocess.run(["xdotool", "key", "Escape"], check=False)
        for _ in range(30):
            if done():
                return
            time.sleep(0.1)
    fail(f"{what} stayed open")


def shown(pick):
    return lambda: find(pick) is not None


def gone(pick):
    return lambda: app() is not None and find(pick) is None


def typed(field):
    try:
        return len(field.get_text(0, -1))
    except gi.repository.GLib.Error:
        return -1


def type_into(pick, text, what, check=True):
    """Gives the focus to the empty entry that `pick` finds and types `text` there. The keys reach
    the page after xdotool is done, so the next step waits until the entry holds them all (unless
    the page moves them on by itself, `check` False)."""
    field = wait(lambda: find(pick), what)
    field.grab_focus()
    wait(lambda: field.get_state_set().contains(Atspi.StateType.FOCUSED), what + " taking the focus")
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)
    if check:
        wait(lambda: typed(field) == len(text), what + " taking the text")


LOGIN = named("entry", "Логин")
PASSWORD = named("password text", "Пароль")
SIGN_IN = named("push button", "Войти")
SAVE = named("push button", "Сохранить")


def add_account(login):
    """The first sign-in of LOGIN (its password is the same): login, password, the code, and the
    character step skipped."""
    press(named("push button", "Добавить"), shown(LOGIN), "opening the sign-in dialog")
    type_into(LOGIN, login, "the login field")
    type_into(PASSWORD, login, "the password field")
    first_cell = named("entry", "Цифра 1")
    press(SIGN_IN, shown(first_cell), "signing in")
    type_into(first_cell, "123456", "the code", check=False)
    skip = named("push button", "Пропустить")
    press(skip, gone(skip), "skipping the character")


def double_click(pick, done, what):
    """Double-clicks the pointer on the left of what `pick` finds until `done` holds."""
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        target = find(pick)
        if target is not None:
            box = target.get_extents(Atspi.CoordType.SCREEN)
            x, y = box.x + box.width // 4, box.y + box.height // 2
            subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "--repeat", "2", "--delay", "80", "1"],
                           check=False)
            for _ in range(30):
                if done():
                    # The pointer rests off the window again, as for the rest of the round.
                    subprocess.run(["xdotool", "mousemove", "0", "0"], check=False)
                    return
                time.sleep(0.1)
        else:
            time.sleep(0.1)
    fail(f"{what} did not take")


# The list's row of an account; its own buttons are part of the row for the accessibility bus, and
# its name runs on from the login without a space ("demoне выбран...", "demo2...").
def row_of(login):
    return lambda n: n.get_role_name() == "list item" and re.match(login + r"(?![A-Za-z0-9_.-])", n.get_name() or "")


ROW, ROW2 = row_of("demo"), row_of("demo2")


def sign_in_again():
    """The account's dialog (a double click on its row): signed out on this computer, signed in
    with the password, saved."""
    double_click(ROW, shown(SAVE), "opening the account")
    press(named("push button", "Выйти из аккаунта на этом компьютере"), shown(PASSWORD), "signing out")
    type_into(PASSWORD, "demo", "the password field")
    press(SIGN_IN, shown(SAVE), "signing in again")
    dialog = lambda n: n.get_role_name() == "dialog"
    press(SAVE, gone(dialog), "saving the account")


def play_and_close():
    """Play starts the account's client; its close button in the list, confirmed, ends it."""
    playing = lambda n: ROW(n) and "в игре" in n.get_name()
    press(named("push button", "Играть"), shown(playing), "starting the game client")
    confirm = named("push button", "Закрыть (1)")
    # The action bar's Close comes after the title bar's, which closes the window.
    press(named("push button", "Закрыть"), shown(confirm), "asking to close the client", last=True)
    press(confirm, gone(playing), "closing the client")


def one_round():
    dialog = lambda n: n.get_role_name() == "dialog"
    press(named("push button", "Настройки"), shown(dialog), "opening the settings")
    escape_until(gone(dialog), "the settings dialog")
    login = named("entry", "Логин")
    press(named("push button", "Добавить"), shown(login), "opening the sign-in dialog")
    escape_until(gone(login), "the sign-in dialog")
    sign_in_again()
    play_and_close()
    for now, then, settings in (("RU", "EN", "Settings"), ("EN", "RU", "Настройки")):
        item = lambda n, then=then: n.get_role_name() == "menu item" and then in (n.get_name() or "")
        # A button that opens a menu is a combo box for the web engine's accessibility.
        button = lambda n, now=now: n.get_role_name() in ("push button", "combo box") and now in (n.get_name() or "")
        press(button, shown(item), "opening the language menu")
        press(item, shown(named("push button", settings)), "switching the language to " + then)


def main():
    Atspi.set_timeout(30000, 30000)
    wait(lambda: find(named("push button", "Настройки")), "the main screen")
    if find(named("push button", "Изменить")) is None:
        add_account("demo")
    # A second account signed in beside it, as a player with two keeps them.
    if find(ROW2) is None:
        add_account("demo2")
    for i in range(1, int(sys.argv[1]) + 1):
        one_round()
        print(f"round {i}", flush=True)
        # The caller reads the memory, then answers with a line.
        sys.stdin.readline()


if __name__ == "__main__":
    main()
