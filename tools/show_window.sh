#!/usr/bin/env bash
# Opens the launcher's window: show_window.sh LAUNCHER SCREENSHOT_DIR
# With a display, the launcher simply runs on it. Without one, it runs on a private Xvfb display with
# openbox until its window is up, a screenshot of the screen is saved in SCREENSHOT_DIR, and the
# window is closed again.
set -euo pipefail
exe=$1
shots=$2

if [ "${1:-}" = "--inside-xvfb" ]; then
  exe=$2
  shot=$3
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  "$exe" &
  app=$!
  id=
  for _ in $(seq 1 120); do
    id=$(xdotool search --onlyvisible --name '^Velmor Launcher$' 2>/dev/null | head -n 1 || true)
    [ -n "$id" ] && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.5
  done
  status=0
  if [ -n "$id" ]; then
    sleep 2  # let the page finish drawing
    import -window root "$shot"
    echo "show_window: the window is up; screenshot saved to $shot"
    xdotool windowactivate --sync "$id" key alt+F4 >/dev/null 2>&1 || true
  else
    echo "show_window: the launcher's window did not appear" >&2
    status=1
  fi
  for _ in $(seq 1 20); do kill -0 "$app" 2>/dev/null || break; sleep 0.5; done
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  kill "$wm" 2>/dev/null || true
  exit $status
fi

if [ -n "${DISPLAY:-}" ]; then
  exec "$exe"
fi
mkdir -p "$shots"
export WEBKIT_DISABLE_DMABUF_RENDERER=1
echo "show_window: no display; running the window under Xvfb"
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" --inside-xvfb "$exe" "$(realpath "$shots")/launcher.png"
