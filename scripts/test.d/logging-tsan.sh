#!/usr/bin/env bash
# The logger slot read from many threads while it is written, under ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="$top/build/tsan-logging"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
  -DSONAVEL_SANITIZE=thread -DSONAVEL_ONLY="foundation;logging" >/dev/null
cmake --build "$build" --target logging_manager_tests logging_tests -j "${SONAVEL_BUILD_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
"$build/logging/tests/logging_manager_tests" --gtest_brief=1
"$build/logging/tests/logging_tests" --gtest_brief=1
