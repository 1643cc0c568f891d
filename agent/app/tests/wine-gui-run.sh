#!/bin/bash
# Runs a Windows window test under Wine on a private Xvfb display. Its prefix
# is its own, made with Wine's X11 graphics driver: the shared test prefix
# uses the null driver, which has no Direct3D.
set -euo pipefail
program=$1
shift
build_dir=$(cd "$(dirname "$program")" && while [ ! -f CMakeCache.txt ] && [ "$PWD" != / ]; do cd ..; done; pwd)
export WINEPREFIX=$build_dir/wineprefix-gui
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" &
xvfb=$!
read -r display <"$fifo"
rm -f "$fifo"
export DISPLAY=:$display
trap 'WINEPREFIX=$WINEPREFIX wineserver -k 2>/dev/null || true; kill $xvfb 2>/dev/null || true' EXIT

(
  flock 9
  if [ ! -f "$WINEPREFIX/.kemvo-ready" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    touch "$WINEPREFIX/.kemvo-ready"
  fi
) 9>"$build_dir/.wineprefix-gui.lock"

wine "$program" "$@"
