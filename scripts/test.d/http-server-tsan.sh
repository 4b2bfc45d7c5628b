#!/usr/bin/env bash
# The HTTP server's tests under ThreadSanitizer: connections, handler threads and request bodies
# meet across threads. A build of its own (Foundation and the server only).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="$top/build/tsan-http-server"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
  -DSONAVEL_SANITIZE=thread -DSONAVEL_BUILD_APP=OFF -DSONAVEL_ONLY="foundation;http-server" >/dev/null
cmake --build "$build" -j "${SONAVEL_JOBS:-$(nproc)}" --target http_server_tests
TSAN_OPTIONS="halt_on_error=1" "$build/http-server/tests/http_server_tests"
