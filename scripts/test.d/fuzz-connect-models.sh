#!/usr/bin/env bash
# Bounded libFuzzer run over what peers send to the wire models (tokens, JSON answers) and the
# property-list layer, under AddressSanitizer + UBSan, from seeds written by PyJWT and plistlib.
# CONNECT_MODELS_FUZZ_SECONDS sets the budget (default 45).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
build="$top/build/fuzz-connect-models"
# libstdc++ 12 hides std::expected unless __cpp_concepts says C++20 concepts; clang 16 implements
# what it needs but still reports the older value.
cmake --preset fuzz -B "$build" -DSONAVEL_ONLY="foundation;connect-models;fuzz" \
  -DCMAKE_CXX_FLAGS="-O1 -g -U__cpp_concepts -D__cpp_concepts=202002L" >/dev/null
cmake --build "$build" -j "${SONAVEL_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}" --target fuzz-connect-models

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$top/fuzz/connect-models/make_seeds.py" "$work/seeds"
mkdir -p "$work/corpus" "$build/connect-models-artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$build/fuzz/connect-models/fuzz-connect-models" \
  -max_total_time="${CONNECT_MODELS_FUZZ_SECONDS:-45}" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/connect-models-artifacts/" \
  "$work/corpus" "$work/seeds"
