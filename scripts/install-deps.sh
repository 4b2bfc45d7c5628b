#!/usr/bin/env bash
# Installs the Debian packages of the given purposes (default: all of them):
#   build   the toolchain and the libraries the program is built with
#   app     what the program needs to run (fonts, the desktop database)
#   tests   the test trees: GoogleTest, benchmarks, clang for fuzzing, the peers and reference
#           tools the suites run, and Node.js with the npm reference parsers
# Idempotent: packages already present are left alone, and nothing is fetched but Debian (and,
# for tests, npm) packages.
#   scripts/install-deps.sh build app     # what ./scripts/run-app.sh needs
#   scripts/install-deps.sh               # everything (./scripts/test.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

purposes=("$@")
if [ "${#purposes[@]}" -eq 0 ]; then purposes=(build app tests); fi
lists=()
with_tests=0
for purpose in "${purposes[@]}"; do
  case "$purpose" in
    build | app | tests) ;;
    *)
      echo "install-deps.sh: unknown purpose '$purpose' (build, app or tests)" >&2
      exit 2
      ;;
  esac
  [ "$purpose" = tests ] && with_tests=1
  for list in "$here/packages.d/$purpose"/*.txt; do
    [ -f "$list" ] && lists+=("$list")
  done
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# The package lists live in scripts/packages.d/<purpose>/*.txt, one name a line, # for comments.
mapfile -t wanted < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "all Debian packages present (${purposes[*]})"
fi

[ "$with_tests" -eq 1 ] || exit 0

# Node.js for the npm reference parsers: Debian's packages unless a node is already there
# (some machines carry a newer build that bundles npm and conflicts with Debian's npm).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends nodejs npm
fi

# npm packages used only as reference parsers in tests, kept in testing/node.
if [ -f "$top/testing/node/package.json" ]; then
  if [ ! -d "$top/testing/node/node_modules" ]; then
    (cd "$top/testing/node" && npm install --no-audit --no-fund --silent)
  fi
fi
