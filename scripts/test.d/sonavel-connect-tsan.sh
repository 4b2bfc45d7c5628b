#!/usr/bin/env bash
# The client's connection suites (request limit, cancellation, time-outs, token manager) under
# ThreadSanitizer, against the in-process fake desktop player.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="$top/build/tsan-sonavel-connect"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
  -DSONAVEL_SANITIZE=thread -DSONAVEL_ONLY="foundation;logging;connect-models;noise;sonavel-connect;testing" >/dev/null
cmake --build "$build" --target sonavel_connect_tests sonavel_connect_network_tests \
  -j "${SONAVEL_BUILD_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
"$build/sonavel-connect/tests/sonavel_connect_tests" --gtest_brief=1
# The fake phone is a separate process and not part of this build.
"$build/sonavel-connect/tests/sonavel_connect_network_tests" --gtest_brief=1 --gtest_filter='-FakePhone*' --gtest_repeat=2
