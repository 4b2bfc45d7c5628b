#!/usr/bin/env bash
# Renders every named scene of the application's windows to PNG files in a folder, for review
# without running the application: ./scripts/snapshots.sh [DIR] (default build/snapshots).
# Builds the snapshot tool in the dev tree first; needs no display.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/snapshots}
cd "$top"
[ -f build/dev/build.ninja ] || cmake --preset dev >/dev/null
cmake --build build/dev --target sonavel-ui-snapshots
mkdir -p "$out"
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} \
  build/dev/Sonavel_Transfer/app/sonavel-ui-snapshots --out "$out"
