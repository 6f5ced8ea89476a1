#!/usr/bin/env bash
# The desktop launcher of the packaged Abacor.exe under Wine on a virtual
# display (Xvfb): it opens its window with a stand-in msedge.exe at Edge's
# install path (which must receive the app-mode arguments and reach the
# service), shows the tray icon, refuses a second start with the message,
# opens another window and quits from the tray menu (its first item
# "打开 Abacor", its last "退出"; the labels themselves are the launcher
# tests' on Linux, since no other process can read them under Wine), and a later start replaces the lock the quit left behind.
# The helpers come from `scripts/windows/build.sh tests`.
# Usage: scripts/windows/launcher-wine.sh [PACKAGE_DIR [BUILD_DIR]]
# Ends with a plain "N passed, N failed" line; exit code 1 on any failure.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
PKG="$(cd "${1:-$ROOT/build/windows/package/Abacor}" && pwd)"
BUILD="$(cd "${2:-$ROOT/build/windows}" && pwd)"
WORK="$(mktemp -d /tmp/abacor-launcher.XXXXXX)"
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all
# winemenubuilder off: otherwise Wine writes menu entries into the host $HOME.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export ABACOR_DISABLE_AUTOSCAN=1
passed=0 failed=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then passed=$((passed + 1)); echo "ok   $1"; else failed=$((failed + 1)); echo "FAIL $1"; fi
}
# until SECONDS COMMAND...: true once COMMAND succeeds within SECONDS.
until_within() {
  local end=$(( $(date +%s) + $1 ))
  while [ "$(date +%s)" -le "$end" ]; do "${@:2}" && return 0; sleep 0.25; done
  return 1
}
ended() { ! kill -0 "$1" 2>/dev/null; }
lines() { local n; n="$(grep -c -- "$2" "$1" 2>/dev/null)"; [ "${n:-0}" -ge "$3" ]; }
cleanup() {
  wineserver -k 2>/dev/null
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
# Wine links the prefix's Desktop, Documents and the like to the host's
# home: a home of its own keeps the host's untouched (the installer puts a
# shortcut on the desktop).
export HOME="$WORK/home"
mkdir -p "$HOME"

# A display number nobody uses.
for n in $(seq 90 120); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { DISPLAY_NUMBER=$n; break; }; done
Xvfb ":$DISPLAY_NUMBER" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
export DISPLAY=":$DISPLAY_NUMBER"
until_within 10 test -e "/tmp/.X11-unix/X$DISPLAY_NUMBER" || { echo "Xvfb did not start"; exit 1; }
wineboot -i >/dev/null 2>&1

C="$WINEPREFIX/drive_c"
DATA="$C/users/$(id -un)/AppData/Local/Abacor"
EDGE="$C/Program Files (x86)/Microsoft/Edge/Application"
mkdir -p "$EDGE"
cp "$BUILD/browser_stand_in.exe" "$EDGE/msedge.exe"
cp "$BUILD/desktop_probe.exe" "$C/desktop_probe.exe"
LOG="$DATA/desktop.log"
ARGS="$EDGE/msedge-args.txt"

(cd "$PKG" && exec wine Abacor.exe) >/dev/null 2>&1 &
FIRST=$!
check "the launcher opens its window with msedge.exe" until_within 60 lines "$LOG" "已用 msedge.exe 应用模式打开窗口" 1
check "the tray icon is shown" grep -q "托盘图标：已启动" "$LOG"
check "the stand-in browser got the app-mode arguments" \
  sh -c "grep -q -- '--app=http://127.0.0.1:[0-9]*/' \"\$1\" && grep -q -- '--user-data-dir=C:.*Abacor.browser-profile' \"\$1\" && grep -q -- '--window-size=1440,900' \"\$1\"" _ "$ARGS"
check "the stand-in browser reached the service" until_within 20 grep -q '"status":"ok"' "$EDGE/msedge-health.txt"

(cd "$PKG" && exec wine Abacor.exe) >/dev/null 2>&1 &
SECOND=$!
wine 'C:\desktop_probe.exe' message-box 'C:\probe-box.txt' >/dev/null 2>&1
check "a second start says that Abacor is running" grep -q "Abacor 已在运行（进程" "$C/probe-box.txt"
check "and exits" until_within 15 ended "$SECOND"
check "the first launcher goes on" kill -0 "$FIRST"

wine 'C:\desktop_probe.exe' tray-menu 1 >/dev/null 2>&1
check "打开 Abacor opens another window" until_within 20 lines "$ARGS" "--app=" 2
wine 'C:\desktop_probe.exe' tray-menu -1 >/dev/null 2>&1
check "退出 ends the launcher" until_within 20 ended "$FIRST"
check "the quit left its lock behind" test -s "$DATA/abacor.lock"

(cd "$PKG" && exec wine Abacor.exe) >/dev/null 2>&1 &
THIRD=$!
check "a later start replaces the stale lock and opens the window" \
  until_within 60 lines "$LOG" "已用 msedge.exe 应用模式打开窗口" 2
# (Wine hands out process ids afresh, so the new lock may name the same id.)
check "without taking it for a running copy" sh -c "[ \"\$(grep -c '检测到已有实例在运行' \"\$1\")\" = 1 ]" _ "$LOG"
wine 'C:\desktop_probe.exe' tray-menu -1 >/dev/null 2>&1
until_within 20 ended "$THIRD"

if [ "$failed" -ne 0 ]; then echo "--- desktop.log"; cat "$LOG" 2>/dev/null; fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
