#!/usr/bin/env bash
# Installs every Debian package the build and the tests use. Idempotent: packages already
# present are left alone, and nothing is fetched but Debian (and, for tests, npm) packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# Every package list lives in scripts/packages.d/*.txt, one name a line, # for comments.
mapfile -t wanted < <(cat "$here"/packages.d/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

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
  echo "all Debian packages present"
fi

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
