#!/usr/bin/env bash
# shellcheck shell=bash
# The one way the scripts and the end-to-end tests start a virtual X display.
#
# Sourced (scripts/run, test, test-package, soak, bench):
#   xvfb_start WIDTHxHEIGHT   starts one, exports DISPLAY, sets xvfb_pid;
#                             prints why and returns 1 when it does not come up
#   xvfb_stop                 ends it (safe to call when none runs)
# Run, with a descriptor open for writing (the end-to-end harness):
#   scripts/lib/xvfb.sh FD WIDTHxHEIGHT
#                             becomes that Xvfb (same process), which writes
#                             its display number to FD
#
# Xvfb picks a free display number itself (-displayfd): a fixed number would
# collide with other servers on this machine, fresh Debian roots' included,
# which share its abstract X sockets. -noreset: a server that resets when its
# last client leaves can refuse the next client's connection while it does.

xvfb_exec() {
  exec Xvfb -displayfd "$1" -screen 0 "$2x24" -nolisten tcp -noreset
}

xvfb_pid=""

xvfb_start() {
  local numfile
  numfile="$(mktemp)"
  xvfb_exec 3 "$1" 3>"$numfile" >/dev/null 2>&1 &
  xvfb_pid=$!
  # Up to 10 s, and not a moment longer once Xvfb has ended.
  for _ in $(seq 200); do
    [ -s "$numfile" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -s "$numfile" ]; then
    rm -f "$numfile"
    xvfb_stop
    echo "scripts/${0##*/}: Xvfb did not start (is it installed? scripts/setup installs it)" >&2
    return 1
  fi
  DISPLAY=":$(head -n1 "$numfile")"
  export DISPLAY
  rm -f "$numfile"
}

xvfb_stop() {
  [ -n "$xvfb_pid" ] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  [ $# -eq 2 ] || { echo "usage: scripts/lib/xvfb.sh FD WIDTHxHEIGHT" >&2; exit 2; }
  xvfb_exec "$1" "$2"
fi
