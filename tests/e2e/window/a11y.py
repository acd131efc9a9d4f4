#!/usr/bin/python3
"""Reads a running program's window through the accessibility bus, as a screen reader does.

  a11y.py APP_NAME
  a11y.py APP_NAME --lines PART

Prints one JSON array: every accessible object of the first application named APP_NAME, depth
first, as {"role", "name", "text", "x", "y", "w", "h", "showing", "focused", "enabled"}: the role's
name, the accessible name, the text the object holds (its Text interface, "" without one), its
extents on the screen and whether it takes input now (enabled and sensitive: a disabled button is
not). An empty array when no such application is on the bus. Needs Debian's python3-gi and
gir1.2-atspi-2.0, and a session bus (DBUS_SESSION_BUS_ADDRESS) with at-spi2-core.

With --lines, prints instead the lines (a JSON array of texts, as the page has laid them out) of
the innermost object on screen whose text holds PART; an empty array when none does.

Exits with status 3 when an object could not be read (it went away, or its program did not answer
in time): such a tree lacks objects that are on screen, so it must not be taken for what is shown.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_DEPTH = 64
INCOMPLETE = 3
# How long one call may wait for the program's answer. The library's default (under a second) is
# shorter than a busy machine's web process takes to answer, and a call that gives up loses its
# object from the tree.
CALL_TIMEOUT_MS = 30000


class Incomplete(Exception):
    pass


def describe(node):
    role = node.get_role_name()
    text = ""
    t = node.get_text_iface()
    if t is not None:
        text = t.get_text(0, t.get_character_count()).replace("\ufffc", "")
    # Only an object with a place on the screen is asked for it (the application is not one).
    box = None
    if node.get_component_iface() is not None:
        box = node.get_extents(Atspi.CoordType.SCREEN)
    states = node.get_state_set()
    return {
        "role": role, "name": node.get_name() or "", "text": text,
        "x": box.x if box else -1, "y": box.y if box else -1,
        "w": box.width if box else -1, "h": box.height if box else -1,
        "showing": states.contains(Atspi.StateType.SHOWING),
        "focused": states.contains(Atspi.StateType.FOCUSED),
        "enabled": states.contains(Atspi.StateType.ENABLED) and states.contains(Atspi.StateType.SENSITIVE),
    }


def walk(node, depth, out):
    try:
        out.append(describe(node))
        count = node.get_child_count()
    except gi.repository.GLib.Error as e:
        raise Incomplete() from e
    if depth >= MAX_DEPTH:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except gi.repository.GLib.Error as e:
            raise Incomplete() from e
        if child is not None:
            walk(child, depth + 1, out)


def lines_of(node):
    t = node.get_text_iface()
    count = t.get_character_count()
    out, at = [], 0
    while at < count:
        line = t.get_string_at_offset(at, Atspi.TextGranularity.LINE)
        # At the first offset of a line the engine may answer the line that ends there.
        if line.end_offset <= at:
            line = t.get_string_at_offset(at + 1, Atspi.TextGranularity.LINE)
            if line.end_offset <= at:
                break
        out.append(t.get_text(at, line.end_offset).replace("\ufffc", ""))
        at = line.end_offset
    return out


def find_text(node, part, depth):
    """The innermost object on screen under `node` whose text holds `part`."""
    if depth >= MAX_DEPTH:
        return None
    try:
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            found = child is not None and find_text(child, part, depth + 1)
            if found:
                return found
        t = node.get_text_iface()
        shown = node.get_state_set().contains(Atspi.StateType.SHOWING)
        if t is not None and shown and part in t.get_text(0, t.get_character_count()):
            return node
    except gi.repository.GLib.Error as e:
        raise Incomplete() from e
    return None


def main():
    wanted = sys.argv[1]
    part = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--lines" else None
    Atspi.set_timeout(CALL_TIMEOUT_MS, CALL_TIMEOUT_MS)
    desktop = Atspi.get_desktop(0)
    out = []
    try:
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == wanted:
                if part is None:
                    walk(app, 0, out)
                else:
                    found = find_text(app, part, 0)
                    out = lines_of(found) if found else []
                break
    except (Incomplete, gi.repository.GLib.Error):
        sys.exit(INCOMPLETE)
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
