#!/usr/bin/env bash
# Installs what the build needs, builds the release preset and starts the application.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" release
app="$top/build/release/Sonavel_Transfer/sonavel-transfer"
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "The application is not built yet: every library and tool was built under build/release."
