#!/bin/sh
# Makes the README's pictures again, by hand, when the card or the menu changes: photographs
# the player window and its tray menu under xfce4-panel on a private virtual display into
# docs/player.png and docs/tray-menu.png.
#
#   sh scripts/make-screenshots.sh
#
# The player is built in build/screenshots with the station's real website (the menu shows
# its domain) and the local station's stream and now-playing endpoint, which the script
# starts on 127.0.0.1:47880 (that port must be free).
set -eu
cd "$(dirname "$0")/.."
# The Node install-deps may have brought: /usr/local/bin first.
PATH="/usr/local/bin:$PATH"
station=http://127.0.0.1:47880
cmake --preset linux -B build/screenshots -DBUILD_TESTING=OFF -DSONVELLA_API_BASE=$station \
  -DSONVELLA_STATION_CODE=demo -DSONVELLA_STREAM_URL=$station/stream/live.mp3 >/dev/null
cmake --build build/screenshots --target SonvellaRarodo
SONVELLA_EXE="$(pwd)/build/screenshots/host/SonvellaRarodo" node scripts/make-screenshots.mjs docs
