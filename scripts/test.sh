#!/bin/sh
# The test command: installs what is missing on a fresh Debian machine, builds the
# Linux demo build and the Windows cross build, and runs every test (Windows ones under Wine);
# then the host and its Linux tests again under AddressSanitizer and UndefinedBehaviorSanitizer
# (sanitizers), and the fuzzers of the host's input handling over their seeds (fuzzers).
#
#   scripts/test.sh [linux] [windows] [sanitizers] [fuzzers]     (all unless some are named)
#
# Each part runs even when another failed; the last lines say what passed and what
# failed in each, and the exit status is non-zero when anything failed.
set -eu
cd "$(dirname "$0")/.."
halves=${*:-linux windows sanitizers fuzzers}
for half in $halves; do
  case "$half" in
    linux|windows|sanitizers|fuzzers) ;;
    *) echo "usage: $0 [linux] [windows] [sanitizers] [fuzzers]" >&2; exit 2 ;;
  esac
done

sh scripts/install-deps.sh
# The Node install-deps checked: /usr/local/bin first, where it may have brought a newer one.
PATH="/usr/local/bin:$PATH"
# From the cache where it holds the locked versions (a machine without the registry then still
# runs the tests), else from the registry.
npm ci --engine-strict --prefer-offline --no-audit --no-fund --loglevel=error

summary=""
failed=0
# Configures, builds and tests one preset; notes one summary line for it.
run_half() {
  name=$1 preset=$2
  log="build/$preset/ctest.log"
  line=""
  if ! cmake --preset "$preset"; then
    line="configure failed"
  elif ! cmake --build --preset "$preset"; then
    line="build failed"
  else
    { rc=0; ctest --preset "$preset" -j "${SONVELLA_TEST_JOBS:-4}" || rc=$?; echo "$rc" >"$log.status"; } 2>&1 |
      tee "$log"
    # ctest's own tally, and the names of the tests that failed
    tally=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
    failures=$(sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \([^ ]*\).*/\1/p' "$log" | tr '\n' ' ')
    if [ "$(cat "$log.status")" -eq 0 ]; then
      line="passed (${tally:-no tests ran})"
    else
      line="FAILED (${tally:-ctest did not finish}); failed: ${failures:-see above}"
    fi
  fi
  case "$line" in passed*) ;; *) failed=1 ;; esac
  summary="$summary
test.sh: $name: $line"
}

for half in $halves; do
  case "$half" in
    linux) run_half Linux linux-demo ;;
    windows) run_half Windows windows ;;
    sanitizers) run_half Sanitizers linux-asan ;;
    fuzzers) run_half Fuzzers linux-fuzz ;;
  esac
done
echo "$summary" | sed '1d'
exit "$failed"
