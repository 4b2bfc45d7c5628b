#!/usr/bin/env bash
# The transfer engine's suites (queues, operations, run-loop queue, tasks, manager and groups
# against a scripted phone) under ThreadSanitizer. Shares the client suites' build folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="$top/build/tsan-sonavel-connect"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
  -DSONAVEL_SANITIZE=thread -DSONAVEL_ONLY="foundation;logging;connect-models;noise;sonavel-connect;testing" >/dev/null
cmake --build "$build" --target transfer_tests \
  -j "${SONAVEL_BUILD_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
"$build/sonavel-connect/tests/transfer/transfer_tests" --gtest_brief=1
