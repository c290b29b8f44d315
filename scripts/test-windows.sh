#!/bin/sh
# Cross-builds the Windows executable and its tests in the windows preset's build folder
# (build/windows, the one scripts/test.sh uses), then runs them under Wine.
exec sh "$(dirname "$0")/test.sh" windows
