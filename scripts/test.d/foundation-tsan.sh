#!/usr/bin/env bash
# The Foundation concurrency suites (queues, thread pool, publishers) under ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="$top/build/tsan-foundation"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
  -DSONAVEL_SANITIZE=thread -DSONAVEL_ONLY=foundation >/dev/null
cmake --build "$build" --target foundation_tests -j "${SONAVEL_BUILD_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Death tests fork, which ThreadSanitizer does not like; they run in the main suite.
"$build/foundation/tests/foundation_tests" --gtest_brief=1 \
  --gtest_filter='ManualMainQueue*:AsioMainQueue*:OperationQueue*:ThreadPool*:SerialQueue*:Cancellable*:Published*:Passthrough*:Deferred*:CombineLatest*:-*Death*' \
  --gtest_repeat=3
