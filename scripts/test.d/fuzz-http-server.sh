#!/usr/bin/env bash
# Bounded libFuzzer run over what clients send the HTTP server (multipart bodies whole and in
# pieces, header values, media types, request targets, credentials, dates) under
# AddressSanitizer + UBSan. HTTP_SERVER_FUZZ_SECONDS sets the budget (default 45).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
build="$top/build/fuzz-http-server"
# libstdc++ 12 hides std::expected unless __cpp_concepts says C++20 concepts; clang 16 implements
# what it needs but still reports the older value.
cmake --preset fuzz -B "$build" -DSONAVEL_ONLY="foundation;http-server;fuzz" \
  -DCMAKE_CXX_FLAGS="-O1 -g -U__cpp_concepts -D__cpp_concepts=202002L" >/dev/null
cmake --build "$build" -j "${SONAVEL_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}" --target fuzz-http-server

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/seeds" "$work/corpus" "$build/http-server-artifacts"
printf '\000b\n--b\r\nContent-Disposition: form-data; name="a"\r\n\r\nhello\r\n--b\r\nContent-Disposition: form-data; name=f; filename="x.bin"\r\n\r\nfile\r\n--b--\r\n' > "$work/seeds/multipart"
printf '\001form-data; name="file"; filename="a b.txt"' > "$work/seeds/header-value"
printf '\002multipart/form-data; boundary=xyz' > "$work/seeds/media-type"
printf '\003/a%%20b/c?x=1&y' > "$work/seeds/target"
printf '\004Basic dXNlcjpwYXNz' > "$work/seeds/basic"
printf '\005Thu, 01 Jan 1970 00:00:00 GMT' > "$work/seeds/date"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TMPDIR="$work"
"$build/fuzz/http-server/fuzz-http-server" \
  -max_total_time="${HTTP_SERVER_FUZZ_SECONDS:-45}" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/http-server-artifacts/" \
  "$work/corpus" "$work/seeds"
