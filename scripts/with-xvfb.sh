#!/bin/sh
# Runs a command on a private virtual X display (Xvfb picks a free display number itself)
# and stops the display when the command ends or this script is told to stop:
#
#   scripts/with-xvfb.sh COMMAND [ARGS...]
#
# Gives up with the Xvfb log after 10 s when no display number comes, or when Xvfb dies at
# start three times.
set -u
dir=$(mktemp -d)
xvfb="" child=""
trap 'kill $child $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$dir"' EXIT
trap 'kill -TERM $child 2>/dev/null; exit 143' TERM HUP
trap 'kill -INT $child 2>/dev/null; exit 130' INT
# Several displays starting at once (parallel tests) now and then make one Xvfb die at start
# (its keymap not compiled): a display that died so is started again, three times at most.
attempt=1
while :; do
  Xvfb -displayfd 3 -screen 0 "${SONVELLA_XVFB_SCREEN:-1280x1024x24}" -nolisten tcp \
    3>"$dir/display" >"$dir/log" 2>&1 &
  xvfb=$!
  i=0
  while [ ! -s "$dir/display" ] && [ "$i" -le 200 ] && kill -0 "$xvfb" 2>/dev/null; do
    i=$((i + 1))
    sleep 0.05
  done
  [ ! -s "$dir/display" ] || break
  if [ "$i" -gt 200 ] || [ "$attempt" -ge 3 ]; then
    echo "with-xvfb: Xvfb did not start:" >&2; cat "$dir/log" >&2; exit 1
  fi
  wait "$xvfb" 2>/dev/null
  attempt=$((attempt + 1))
done
DISPLAY=":$(cat "$dir/display")"
export DISPLAY
# No accessibility bus on a bare virtual display.
export NO_AT_BRIDGE=1 GTK_A11Y=none
# In the background, so that a signal to this script is handled at once, keeping our stdin
# (which a background command would otherwise lose).
exec 4<&0
"$@" 0<&4 4<&- &
child=$!
wait "$child"
status=$?
child=""
exit "$status"
