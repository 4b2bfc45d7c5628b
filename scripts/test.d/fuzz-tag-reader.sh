#!/usr/bin/env bash
# Bounded libFuzzer run of the tag reader (whole entry, media framework included) under
# AddressSanitizer + UBSan, on a seed corpus of hand-made files written fresh each run.
# TAG_READER_FUZZ_SECONDS sets the budget (default 60).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
# Its own build folder, so that the fuzz suites of other modules do not reconfigure it.
build="$top/build/fuzz-tag-reader"
# libstdc++ 12 hides std::expected unless __cpp_concepts says C++20 concepts; clang 16 implements
# what it needs but still reports the older value.
cmake --preset fuzz -B "$build" -DSONAVEL_ONLY="foundation;tag-reader;fuzz" \
  -DCMAKE_CXX_FLAGS="-O1 -g -U__cpp_concepts -D__cpp_concepts=202002L" >/dev/null
cmake --build "$build" -j "${SONAVEL_JOBS:-$(nproc)}" --target fuzz-tag-reader

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$top/fuzz/tag-reader/make_seeds.py" "$work/seeds"
mkdir -p "$work/corpus" "$build/tag-reader-artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$build/fuzz/tag-reader/fuzz-tag-reader" \
  -max_total_time="${TAG_READER_FUZZ_SECONDS:-60}" -max_len=12000 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/tag-reader-artifacts/" \
  "$work/corpus" "$work/seeds"
