#!/bin/bash
# Runs a Windows program under Wine for ctest. The prefix lives in the build
# folder and is made once, headless: the "null" graphics driver is chosen
# before any Wine process runs with the prefix, because a wineserver that
# started without a display keeps failing to create windows.
set -euo pipefail
program=$1
shift
build_dir=$(cd "$(dirname "$program")" && while [ ! -f CMakeCache.txt ] && [ "$PWD" != / ]; do cd ..; done; pwd)
export WINEPREFIX=${KEMVO_WINEPREFIX:-$build_dir/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

(
  flock 9
  if [ ! -f "$WINEPREFIX/.kemvo-ready" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    DISPLAY= wineboot -i >/dev/null 2>&1 || true
    DISPLAY= wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.kemvo-ready"
  fi
) 9>"$build_dir/.wineprefix.lock"

exec wine "$program" "$@"
