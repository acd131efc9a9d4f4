#!/usr/bin/env bash
# support/own_processes.sh, which every test program runs under: the program sees only what it
# starts (not a process running beside it), ends with its own status, reads its standard input,
# runs in a session of its own, has its orphans reaped, and leaves nothing running; where no
# namespace can be had it still runs, and says so. Skipped (77) where this system allows none.
set -uo pipefail
wrap=$(cd "$(dirname "$0")" && pwd)/support/own_processes.sh
"$wrap" --check || exit 77
tmp=$(mktemp -d)
beside=
trap '[[ -n $beside ]] && kill "$beside"; wait; rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

# A process beside the tests, of the same user (named as no game client is, so that the tests of
# another clone, which may see it, do not take it for the game).
cp /bin/sleep "$tmp/VelmorBesideClient.exe"
"$tmp/VelmorBesideClient.exe" 600 >/dev/null &
beside=$!
list='for e in /proc/[0-9]*/exe; do readlink "$e"; done'
seen=$("$wrap" bash -c "$list" | grep -c '/VelmorBesideClient\.exe$')
[[ $seen == 0 ]] || fail "the program saw the process beside it ($seen)"
seen=$("$wrap" bash -c '"$1" 600 >/dev/null & '"$list" _ "$tmp/VelmorBesideClient.exe" | grep -c '/VelmorBesideClient\.exe$')
[[ $seen == 1 ]] || fail "the program saw $seen processes of its own so named, not 1"

"$wrap" bash -c 'exit 7'
said=$?
[[ $said == 7 ]] || fail "status $said, not the program's 7"
said=$(echo given | "$wrap" cat)
[[ $said == given ]] || fail "the program read '$said' from its standard input, not 'given'"

# The program leads its session: the session id names it (getsid is not 0, as for a session
# whose leader is outside the namespace).
read -r session pid < <("$wrap" bash -c 'read -r -a f < <(cut -d")" -f2 /proc/$$/stat); echo "${f[3]} $$"')
[[ -n $pid && $session == "$pid" ]] || fail "session ${session:-?}, not the program's own ${pid:-?}"

# An orphan that ended is reaped by the namespace's first process (timeout, the program here, reaps
# only its own child); one still running when the program ends ends with it.
cp /bin/sleep "$tmp/left-behind"
reaped=$("$wrap" timeout 60 bash -c '
  pid=$( (true & echo $!) )
  while [[ -e /proc/$pid ]]; do :; done
  echo reaped
  ("$1" 600 >/dev/null &)' _ "$tmp/left-behind")
[[ $reaped == reaped ]] || fail "an orphan that ended stayed a zombie"
for e in /proc/[0-9]*/exe; do
  [[ $(readlink "$e" 2>/dev/null) == "$tmp/left-behind" ]] && fail "a process left in the namespace still runs"
done

# Without unshare the program runs as it is, and says so once.
mkdir "$tmp/bin"
for p in bash realpath head; do ln -s "$(command -v "$p")" "$tmp/bin/$p"; done
said=$(PATH=$tmp/bin "$wrap" bash -c 'exit 5' 2>&1)
code=$?
[[ $code == 5 ]] || fail "without unshare: status $code, not the program's 5"
[[ $said == *"sees every process of the machine (no unshare on the PATH"* ]] || fail "without unshare it said: $said"

((status == 0)) && echo "own_processes.sh: all cases passed"
exit "$status"
