#!/usr/bin/env bash
# Bounded libFuzzer run over what the USB multiplexing daemon sends (framing across reads, the
# property lists, the reply parser, the Connect exchange) under AddressSanitizer + UBSan, from
# seeds framed by Python's plistlib and struct. USB_MUX_FUZZ_SECONDS sets the budget (default 30).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
build="$top/build/fuzz-usb-mux"
# libstdc++ 12 hides std::expected unless __cpp_concepts says C++20 concepts; clang 16 implements
# what it needs but still reports the older value.
cmake --preset fuzz -B "$build" -DSONAVEL_ONLY="foundation;usb-mux;fuzz" \
  -DCMAKE_CXX_FLAGS="-O1 -g -U__cpp_concepts -D__cpp_concepts=202002L" >/dev/null
cmake --build "$build" -j "${SONAVEL_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}" --target fuzz-usb-mux

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$top/fuzz/usb-mux/make_seeds.py" "$work/seeds"
mkdir -p "$work/corpus" "$build/usb-mux-artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$build/fuzz/usb-mux/fuzz-usb-mux" \
  -max_total_time="${USB_MUX_FUZZ_SECONDS:-30}" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/usb-mux-artifacts/" \
  "$work/corpus" "$work/seeds"
