#!/usr/bin/env bash
# Installs what the tests need, builds under AddressSanitizer + UBSan and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" dev
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=${SONAVEL_TEST_JOBS:-$(nproc)}
ctest --preset dev -j "$jobs"
# Extra suites that need their own build (fuzzing for a bounded time) hook in here.
for extra in "$top"/scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $(basename "$extra")"
  bash "$extra"
done
