#!/usr/bin/env bash
# Installs what the tests need, checks the code's format and that the package lists name all the
# configure step finds (scripts/check-packages.py), then builds and runs the three test trees:
#   dev   AddressSanitizer + UBSan, every test                 (ctest --preset dev)
#   tsan  ThreadSanitizer, the suites labelled "tsan"         (ctest --preset tsan -L tsan)
#   fuzz  clang + libFuzzer, bounded runs of every fuzz target (scripts/fuzz.sh); its libraries
#         are compiled with -Wexit-time-destructors, and scripts/check-exit-time-destructors.py
#         checks the app tree's other sources the same way
# A failing part does not stop the others; the script fails if any part failed. Its last line
# is ctest's count over both ctest runs.
# SONAVEL_JOBS sets the build jobs, SONAVEL_TEST_JOBS the ctest jobs (default: the core count).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh" build app tests || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
build_jobs=${SONAVEL_JOBS:-$(nproc)}
test_jobs=${SONAVEL_TEST_JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=()
passed_total=0
failed_total=0

# The count of one ctest run from its summary line ("97% tests passed, 2 tests failed out of 80").
count() {
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1) || {
    failed_total=$((failed_total + 1))
    return
  }
  local failed total
  failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
  total=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
  passed_total=$((passed_total + total - failed))
  failed_total=$((failed_total + failed))
}

build() {
  local preset=$1
  echo "== build: $preset"
  cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$build_jobs"
}

# The code's style: every C++ file as clang-format writes it with the committed .clang-format.
echo "== format: clang-format"
if ! (cd "$top" && git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format-14 --dry-run --Werror); then
  failures+=("format")
fi

# No folder includes one configured after it, and no files include each other in a loop.
echo "== include layering"
python3 "$top/scripts/check-layering.py" || failures+=("include layering")

# The package lists against what the configure step finds: every tree is configured first (the
# builds below configure again, finding the same), and whatever it found outside the project must
# come from a package its lists name, or a fresh machine fails where this one passes.
echo "== package lists: scripts/check-packages.py"
python3 "$top/scripts/check-packages.py" --prepare
checked=()
for preset in app dev tsan fuzz release; do
  if cmake --preset "$preset" >"$work/configure-$preset" 2>&1; then
    checked+=(--tree "$top/build/$preset")
  else
    echo "the $preset preset does not configure:"
    failures+=("$preset configure")
    tail -n 20 "$work/configure-$preset"
  fi
done
if [ "${#checked[@]}" -gt 0 ]; then
  python3 "$top/scripts/check-packages.py" "${checked[@]}" || failures+=("package lists")
fi
python3 "$top/scripts/check-packages-test.py" || failures+=("package check test")

if build dev; then
  ctest --preset dev -j "$test_jobs" | tee "$work/dev" || failures+=("dev tests")
  count "$work/dev"
else
  failures+=("dev build")
fi

if build tsan; then
  echo "== tests: tsan"
  ctest --preset tsan -L tsan -j "$test_jobs" | tee "$work/tsan" || failures+=("tsan tests")
  count "$work/tsan"
else
  failures+=("tsan build")
fi

# The application as a user starts it (README's run command): the app preset's build, started
# offscreen with folders of its own, ending once it has launched; its launch line must be logged.
echo "== the application: ./scripts/run-app.sh"
app_home="$work/app"
mkdir -p "$app_home/data" "$app_home/state" "$app_home/config" "$app_home/run"
chmod 700 "$app_home/run"
if XDG_DATA_HOME="$app_home/data" XDG_STATE_HOME="$app_home/state" XDG_CONFIG_HOME="$app_home/config" \
   XDG_RUNTIME_DIR="$app_home/run" QT_QPA_PLATFORM=offscreen SONAVEL_QUIT_AFTER_LAUNCH=1 SONAVEL_JOBS="$build_jobs" \
   timeout 3600 "$top/scripts/run-app.sh" -NoWindow; then
  if grep -q 'finishing launch' "$app_home/state/sonavel-transfer/log/log.jsonl" 2>/dev/null; then
    grep 'finishing launch' "$app_home/state/sonavel-transfer/log/log.jsonl" | tail -n 1
  else
    echo "the application logged no launch line"
    failures+=("application launch")
  fi
else
  failures+=("application launch")
fi

if build fuzz; then
  "$top/scripts/fuzz.sh" || failures+=("fuzzing")
else
  failures+=("fuzz build")
fi

# No static of the library and program code is destroyed at exit under threads still running:
# the clang (fuzz) tree compiled what it builds with -Wexit-time-destructors; the app tree's other
# sources (the application, tools) get a syntax-only pass of clang with that warning.
echo "== exit-time destructors: scripts/check-exit-time-destructors.py"
python3 "$top/scripts/check-exit-time-destructors.py" --tree "$top/build/app" --clang-tree "$top/build/fuzz" \
  -j "$build_jobs" || failures+=("exit-time destructors")

# CI shows only the end of a run: repeat here what each failed test printed, and whether it
# passes when run again alone (it still counts as failed).
show_failed() {
  local preset=$1 dir=$2 log=$3 list
  list="$dir/Testing/Temporary/LastTestsFailed.log"
  [ -s "$list" ] || return 0
  while IFS=: read -r _ name; do
    echo "== failed ($preset): $name"
    awk -v name="$name" '
      /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { on = (index($0, " " name " ") > 0 && /\*\*\*/); if (on) print; next }
      /^ *Start +[0-9]+: / { on = 0; next }
      on { print }' "$log" | tail -n 80
    if ctest --preset "$preset" -R "^${name}\$" >/dev/null 2>&1; then
      echo "== $name passes when run again alone"
    else
      echo "== $name fails again when run alone"
    fi
  done <"$list"
}
if [ "${#failures[@]}" -gt 0 ]; then
  for f in "${failures[@]}"; do
    case "$f" in
      "dev tests") show_failed dev "$top/build/dev" "$work/dev" ;;
      "tsan tests") show_failed tsan "$top/build/tsan" "$work/tsan" ;;
    esac
  done
  echo "failed: ${failures[*]}"
fi
# ctest's count again, last, so that the closing line of the run says what was tested.
echo "ctest: $passed_total passed, $failed_total failed"
[ "${#failures[@]}" -eq 0 ]
