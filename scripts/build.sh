#!/usr/bin/env bash
# Configures and builds one preset (default: dev, with AddressSanitizer + UBSan).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-dev}
cd "$top"
cmake --preset "$preset"
jobs=${SONAVEL_JOBS:-$(nproc)}
cmake --build --preset "$preset" -j "$jobs"
