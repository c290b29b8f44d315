#!/bin/sh
# The demo on a fresh Debian machine: installs what is missing, builds the demo build,
# starts the local station and the player against it.
#
#   sh scripts/run-demo.sh [--keep-running]
#
# With no display ($DISPLAY empty) it runs on a virtual display with its own session
# bus, writes a screenshot of the player window to build/linux-demo/screenshots/player.png
# once the radio plays, and stops about 15 s after the start unless --keep-running is given;
# it exits non-zero when the radio never played.
# Without a sound server it brings a private one with a silent output.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

keep=0
for arg in "$@"; do
  case "$arg" in
    --keep-running) keep=1 ;;
    *) echo "usage: $0 [--keep-running]" >&2; exit 2 ;;
  esac
done

# With no display, the whole demo runs again on a private virtual display.
headless=${SONVELLA_DEMO_HEADLESS:-0}
unset SONVELLA_DEMO_HEADLESS
[ "$headless" -eq 1 ] || sh scripts/install-deps.sh
if [ -z "${DISPLAY:-}" ]; then
  SONVELLA_DEMO_HEADLESS=1 exec sh scripts/with-xvfb.sh sh scripts/run-demo.sh "$@"
fi
# The Node install-deps checked: /usr/local/bin first, where it may have brought a newer one.
PATH="/usr/local/bin:$PATH"
cmake --preset linux-demo
cmake --build --preset linux-demo --target SonvellaRarodo
build="$root/build/linux-demo"
player="$build/host/SonvellaRarodo"

work=$(mktemp -d)
station_pid="" pulse_pid="" bus_pid="" player_pid=""
cleanup() {
  for pid in $player_pid $station_pid $pulse_pid $bus_pid; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  tries=$1; shift
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# The local station, unless one already answers on its port.
if curl -fs http://127.0.0.1:47880/control/state >/dev/null 2>&1; then
  echo "run-demo: using the station already running on 127.0.0.1:47880"
else
  node station/server.mjs >"$work/station.log" 2>&1 &
  station_pid=$!
  wait_for 100 grep -q "station listening on" "$work/station.log" ||
    { echo "run-demo: the station did not start:" >&2; cat "$work/station.log" >&2; exit 1; }
  echo "run-demo: $(head -n 1 "$work/station.log")"
fi

# Sound: a private server with a null sink when none answers.
if ! pactl info >/dev/null 2>&1; then
  mkdir -m 700 "$work/pulse"
  XDG_RUNTIME_DIR="$work/pulse" HOME="$work/pulse" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --load="module-null-sink sink_name=null" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native" \
    >"$work/pulse.log" 2>&1 &
  pulse_pid=$!
  export PULSE_SERVER="unix:$work/pulse/native"
  wait_for 100 pactl info || { echo "run-demo: no sound server:" >&2; cat "$work/pulse.log" >&2; exit 1; }
  echo "run-demo: private sound server with a silent output"
fi

[ "$headless" -eq 0 ] || echo "run-demo: no display, using the virtual display $DISPLAY"

# A session bus of our own when there is none (the tray talks over it).
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus" 2>"$work/bus.log" &
  bus_pid=$!
  wait_for 100 test -s "$work/bus" || { echo "run-demo: no session bus" >&2; exit 1; }
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
  export DBUS_SESSION_BUS_ADDRESS
fi

if [ "$headless" -eq 0 ]; then
  "$player" &
  player_pid=$!
  wait "$player_pid" || true
  player_pid=""
  exit 0
fi

start=$(date +%s)
"$player" &
player_pid=$!

# The screenshot once the page plays: the station has a listener (and, with our own
# sound server, the sound reaches it), then a moment for the card to show the track.
playing() {
  curl -fs http://127.0.0.1:47880/control/state | grep -Eq '"streamsOpen":[1-9]' || return 1
  [ -z "$pulse_pid" ] || [ -n "$(pactl list short sink-inputs 2>/dev/null)" ]
}
shots="$build/screenshots"
mkdir -p "$shots"
if wait_for 300 playing; then
  sleep 2
  window=$(xdotool search --onlyvisible --name '^Sonvella Rarodo$' 2>/dev/null | head -n 1 || true)
  if [ -n "$window" ]; then
    import -window "$window" "$shots/player.png"
  else
    import -window root "$shots/player.png"
  fi
  echo "run-demo: the player plays; screenshot in $shots/player.png"
  played=1
else
  echo "run-demo: the player did not start playing within 30 s" >&2
  import -window root "$shots/player.png" || true
  played=0
fi

if [ "$keep" -eq 1 ]; then
  echo "run-demo: running on $DISPLAY until the player exits (Ctrl+C ends it)"
  wait "$player_pid" || true
else
  while kill -0 "$player_pid" 2>/dev/null && [ $(($(date +%s) - start)) -lt 15 ]; do sleep 0.5; done
fi
# A demo that never played failed, whatever its screenshot shows.
[ "$played" -eq 1 ]
