#!/bin/sh
# Runs a Windows program under Wine and exits with its status:
#   scripts/wine-run.sh PROGRAM.exe [ARGS...]
#   scripts/wine-run.sh --fresh    (a new prefix, booted)
#   scripts/wine-run.sh --kill     (ends the prefix's processes)
# WINEPREFIX names the prefix (booted on first use); unset, each build folder gets
# its own, next to the program, so that parallel builds never share a wineserver.
# Without a DISPLAY a private Xvfb serves for this run, and the prefix's processes
# end with it; when Xvfb does not start, the run fails at once with its log.
set -u
if [ -z "${WINEPREFIX:-}" ]; then
  case "${1:-}" in
    --*|"") WINEPREFIX="${TMPDIR:-/tmp}/sonvella-wine-$(id -u)" ;;
    *) WINEPREFIX="$(cd "$(dirname "$1")" && pwd)/wine-prefix" ;;
  esac
fi
export WINEPREFIX
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
# Wine leaves a folder of its own in TMPDIR each time it starts: keep those next to the prefix.
# Debian's Wine 10 aborts at start ("free(): invalid pointer") whenever TMPDIR is set, so with
# it they stay in /tmp.
wine_tmp="$WINEPREFIX.tmp"
case "$("$wine" --version 2>/dev/null)" in
  wine-[0-9].*) TMPDIR=$wine_tmp; mkdir -p "$TMPDIR"; export TMPDIR ;;
  *) unset TMPDIR ;;
esac
export WINEDEBUG="${WINEDEBUG:--all}"
# Wine makes Windows file names into this machine's through the locale's character set; a bare
# environment (a fresh machine's CI, a chroot) has none, and names such as "è" could not be made.
case "$(locale charmap 2>/dev/null)" in
  UTF-8) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
# no prompts for the .NET and HTML engines wineboot would offer to install
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Ends the prefix's processes and waits for its wineserver to be gone: a program started while
# a killed server is still going away would be killed with it, silently.
end_prefix() {
  wineserver -k 2>/dev/null
  timeout 30 wineserver -w 2>/dev/null
}

if [ "${1:-}" = "--kill" ]; then
  end_prefix
  exit 0
fi

# Without a display, this script runs again on a private one (scripts/with-xvfb.sh), and the
# prefix's processes end before that display does.
own_display=${SONVELLA_WINE_OWN_DISPLAY:-}
unset SONVELLA_WINE_OWN_DISPLAY
if [ -z "${DISPLAY:-}" ]; then
  SONVELLA_WINE_OWN_DISPLAY=1 exec sh "$(dirname "$0")/with-xvfb.sh" sh "$0" "$@"
fi

boot() {
  "$wine" wineboot -i >/dev/null 2>&1
  wineserver -w
}

if [ "${1:-}" = "--fresh" ]; then
  end_prefix
  rm -rf "$WINEPREFIX" "$wine_tmp"
  mkdir -p "$WINEPREFIX"
  [ -z "${TMPDIR:-}" ] || mkdir -p "$TMPDIR"
  boot
  [ -f "$WINEPREFIX/system.reg" ]
  status=$?
else
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    ( flock 9; [ -f "$WINEPREFIX/system.reg" ] || boot ) 9>"$WINEPREFIX.lock"
  fi
  "$wine" "$@"
  status=$?
fi

[ -z "$own_display" ] || end_prefix
exit $status
