#!/usr/bin/env bash
# Runs a test program so that it sees only the processes it starts itself: in a PID namespace of its
# own, with a /proc of its own. A launcher takes any process of its user with the game's image name
# (elementclient.exe) for the running game, so a game client running beside the tests (the game
# itself, the demo's, another clone's tests) would otherwise count as one of the test's, and the
# processes of tests running side by side (ctest -j) would count as each other's.
#
#   own_processes.sh PROGRAM [ARGS...]   runs PROGRAM so and ends with its status
#   own_processes.sh --check             prints one line saying how the tests run; status 0 when in
#                                        namespaces of their own, 1 when they see every process
#
# As root the namespace is a plain PID namespace (CI runs as root); any other user gets one inside a
# user namespace of its own that maps the user to itself, so that the test keeps its user id and
# its rights (a user namespace that made it root there would let it read files it may not read).
# Where the system allows neither, PROGRAM runs as it is, beside every process of the machine, with
# one line on the error stream saying so; listing a program's tests (--gtest_list_tests, as the
# build does) runs it as it is, quietly, since it starts nothing.
#
# Inside the namespace, the first process (this script again, --init) starts PROGRAM in a session of
# its own, as a player's launcher runs in a session whose leader it sees (getsid names a process of
# its namespace, not 0); it reaps the processes orphaned in there (a launcher that was killed, a
# daemon such as wineserver) as init does on a player's machine, and hands Ctrl+C and a TERM on to
# PROGRAM. When PROGRAM has ended, so has the namespace, and with it every process left in it: an
# X server, a wineserver, a fixture server the test did not stop. Xvfb, dbus-daemon and wine run in
# there too, since each test starts its own (each wine prefix is the test's own, so its wineserver
# is started, and used, inside the same namespace).
set -uo pipefail

if [[ ${1:-} == --init ]]; then
  shift
  setsid -w "$@" <&0 &  # keeps the standard input, which & alone would take away
  child=$!
  trap 'kill -TERM "$child" 2>/dev/null' INT TERM HUP
  # A trapped signal ends the wait early; the wait goes on while PROGRAM runs.
  while wait "$child"; status=$?; ((status > 128)) && kill -0 "$child" 2>/dev/null; do :; done
  exit "$status"
fi

how=(--pid --fork --mount-proc --kill-child)
((EUID == 0)) || how=(--user --map-current-user "${how[@]}")
# Why the namespace cannot be had, or nothing when it can.
refusal() {
  command -v unshare >/dev/null || { echo "no unshare on the PATH (util-linux)"; return; }
  local said
  said=$(unshare "${how[@]}" -- true 2>&1) && return
  echo "unshare ${how[*]}: ${said:-refused}" | head -n 1
}

if [[ ${1:-} == --check ]]; then
  why=$(refusal)
  if [[ -z $why ]]; then
    echo "tests run in PID namespaces of their own: each sees only the processes it starts"
    exit 0
  fi
  echo "tests see every process of the machine ($why): a game client running beside them may fail them"
  exit 1
fi

(($#)) || { echo "usage: own_processes.sh PROGRAM [ARGS...] | --check" >&2; exit 2; }
for arg in "$@"; do [[ $arg == --gtest_list_tests ]] && exec "$@"; done
why=$(refusal)
if [[ -n $why ]]; then
  echo "own_processes.sh: this test sees every process of the machine ($why)" >&2
  exec "$@"
fi
exec unshare "${how[@]}" -- bash "$(realpath -- "${BASH_SOURCE[0]}")" --init "$@"
