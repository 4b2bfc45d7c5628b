#!/usr/bin/env bash
# Bounded libFuzzer runs of every fuzz target of the fuzz tree (build/fuzz, built by
# `cmake --build --preset fuzz`), under AddressSanitizer + UBSan, each from a seed corpus written
# fresh for the run. Findings go to build/fuzz/artifacts/<target>/.
#   scripts/fuzz.sh [target...]     (default: every target of the table)
# FUZZ_SECONDS_SCALE (a percentage, default 100) scales every budget; <NAME>_FUZZ_SECONDS sets one.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/fuzz"

# target | seconds | budget variable | max input length | seed maker
table="
fuzz-tag-reader     | 60 | TAG_READER_FUZZ_SECONDS     | 12000 | python:fuzz/tag-reader/make_seeds.py
fuzz-connect-models | 45 | CONNECT_MODELS_FUZZ_SECONDS | 65536 | python:fuzz/connect-models/make_seeds.py
fuzz-http-server    | 45 | HTTP_SERVER_FUZZ_SECONDS    | 16384 | http-server-seeds
fuzz-usb-mux        | 30 | USB_MUX_FUZZ_SECONDS        | 16384 | python:fuzz/usb-mux/make_seeds.py
"

# The HTTP server target takes one selector byte, then the input of that parser.
http_server_seeds() {
  local dir=$1
  mkdir -p "$dir"
  printf '\000b\n--b\r\nContent-Disposition: form-data; name="a"\r\n\r\nhello\r\n--b\r\nContent-Disposition: form-data; name=f; filename="x.bin"\r\n\r\nfile\r\n--b--\r\n' > "$dir/multipart"
  printf '\001form-data; name="file"; filename="a b.txt"' > "$dir/header-value"
  printf '\002multipart/form-data; boundary=xyz' > "$dir/media-type"
  printf '\003/a%%20b/c?x=1&y' > "$dir/target"
  printf '\004Basic dXNlcjpwYXNz' > "$dir/basic"
  printf '\005Thu, 01 Jan 1970 00:00:00 GMT' > "$dir/date"
  # Whole requests; "\0 n c" stands for (n + 1) KiB of c.
  printf '\006POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n0\r\nX-T: 1\r\n\r\n' > "$dir/chunked"
  printf '\006POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;\000\377e\r\nabc\r\n0\r\n\r\n' > "$dir/chunk-extension"
  printf '\006POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Big: \000\100t\r\n\r\n' > "$dir/trailers"
  printf '\006POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n\000\077d\r\n0\r\n\r\n' > "$dir/large-chunk"
  printf '\006POST /echo HTTP/1.1\r\nContent-Length: 262144\r\n\r\n\000\377x' > "$dir/large-body"
  printf '\006POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n56\r\n--b\r\nContent-Disposition: form-data; name="f"; filename="x.bin"\r\n\r\nfile-bytes\r\n--b--\r\n\r\n0\r\n\r\n' > "$dir/chunked-upload"
  printf '\006POST /early HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n' > "$dir/expect"
  printf '\006GET / HTTP/1.1\r\nX-Long: \000\001h\r\n\r\n' > "$dir/long-head"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
scale=${FUZZ_SECONDS_SCALE:-100}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ran=0
failed=()
while IFS='|' read -r target seconds variable maxlen seeds; do
  target=$(echo "$target" | xargs)
  [ -n "$target" ] || continue
  if [ $# -gt 0 ] && [[ " $* " != *" $target "* ]]; then continue; fi
  seconds=$(echo "$seconds" | xargs); variable=$(echo "$variable" | xargs)
  maxlen=$(echo "$maxlen" | xargs); seeds=$(echo "$seeds" | xargs)
  budget=${!variable:-$(( seconds * scale / 100 ))}
  [ "$budget" -ge 1 ] || budget=1
  exe=$(find "$build/fuzz" -type f -name "$target" -perm -u+x 2>/dev/null | head -n 1)
  echo "== $target: ${budget} s"
  ran=$((ran + 1))
  if [ -z "$exe" ]; then
    echo "$target is not built (cmake --build --preset fuzz)"
    failed+=("$target")
    continue
  fi
  dir="$work/$target"
  mkdir -p "$dir/corpus" "$build/artifacts/$target"
  case "$seeds" in
    python:*) /usr/bin/python3 "$top/${seeds#python:}" "$dir/seeds" ;;
    http-server-seeds) http_server_seeds "$dir/seeds" ;;
  esac
  # Files the targets write (the HTTP server's uploads) stay inside the run's folder.
  if ! TMPDIR="$dir" "$exe" -max_total_time="$budget" -max_len="$maxlen" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" "$dir/corpus" "$dir/seeds"; then
    failed+=("$target")
  fi
done <<< "$table"

echo "fuzz: $((ran - ${#failed[@]})) passed, ${#failed[@]} failed${failed:+ (${failed[*]})}"
[ "${#failed[@]}" -eq 0 ]
