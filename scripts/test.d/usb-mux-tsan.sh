#!/usr/bin/env bash
# The USB listener and tunnel suites (I/O thread, serial queue, published list, scripted daemon)
# under ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="$top/build/tsan-usb-mux"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
  -DSONAVEL_SANITIZE=thread -DSONAVEL_BUILD_APP=OFF -DSONAVEL_ONLY="foundation;usb-mux;testing" >/dev/null
cmake --build "$build" --target usb_mux_tests -j "${SONAVEL_BUILD_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
"$build/usb-mux/tests/usb_mux_tests" --gtest_brief=1 \
  --gtest_filter='DeviceListener*:DeviceConnection*:FakeUSBMuxdTool*' --gtest_repeat=2
