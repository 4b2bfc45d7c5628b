#!/usr/bin/env bash
# Installs what the application needs, builds it with the release preset, puts its launcher entry
# and icon where the desktop finds them (~/.local/share), and starts it. Arguments go to the
# program ("-NoWindow": no transfer window at launch). A second run while it is running brings
# the running one forward.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"
cmake --preset release
cmake --build build/release -j "${SONAVEL_JOBS:-$(nproc)}" --target sonavel-transfer
app="$top/build/release/Sonavel_Transfer/sonavel-transfer"

# The launcher entry and the icon, for the desktop's application list.
data="${XDG_DATA_HOME:-$HOME/.local/share}"
case "$data" in /*) ;; *) data="$HOME/.local/share" ;; esac
resources="$top/Sonavel_Transfer/app/shell/view/resources"
mkdir -p "$data/applications" "$data/icons/hicolor/64x64/apps"
install -m 0644 "$resources/sonavel-transfer.png" "$data/icons/hicolor/64x64/apps/sonavel-transfer.png"
# The program's path as one Exec word: quoted when it holds a space or a character the format
# reserves, with backslashes doubled as in every value of the file.
exec_word="$app"
if printf '%s' "$app" | grep -q '[[:space:]"'"'"'\\><~|&;$*?#()`%]'; then
  exec_word=$(printf '%s' "$app" | sed -e 's/[\\"`$]/\\&/g' -e 's/^/"/' -e 's/$/"/' -e 's/\\/\\\\/g' -e 's/%/%%/g')
fi
entry="$data/applications/sonavel-transfer.desktop"
sed "s|@EXEC@|$(printf '%s' "$exec_word" | sed -e 's/[&|\\]/\\&/g')|" "$resources/sonavel-transfer.desktop.in" > "$entry.tmp"
mv "$entry.tmp" "$entry"
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$data/applications" || true
fi

exec "$app" "$@"
