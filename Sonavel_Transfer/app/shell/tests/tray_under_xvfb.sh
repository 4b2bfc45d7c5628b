#!/usr/bin/env bash
# The whole application under a virtual X display with a real tray host (trayer): its icon shows
# in the tray, and a click on it opens the menu with its rows. A screenshot of the open menu goes
# to OUTDIR when one is given.
#
# usage: tray_under_xvfb.sh APP [OUTDIR]
# Exit status 77 (skipped) when Xvfb, trayer or xdotool is missing.
set -euo pipefail
app=$1
out=${2:-}
for tool in Xvfb trayer xdotool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (see scripts/packages.d/app-shell.txt)"
    exit 77
  fi
done

work=$(mktemp -d /tmp/sonavel-tray-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own, chosen by the server.
Xvfb -displayfd 5 -screen 0 800x600x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.txt" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.txt"; exit 1; }
export DISPLAY=":$(tr -d '\n' < "$work/display")"

trayer --edge top --align right --widthtype request --height 32 --SetDockType true --expand false \
  --transparent false --tint 0x303030 >"$work/trayer.txt" 2>&1 &
pids+=($!)
# trayer's panel: of its windows, the one as tall as the panel (the others are helpers).
find_panel() {
  for window in $(xdotool search --class trayer 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$window")"
    if [ "${HEIGHT:-0}" -ge 20 ]; then echo "$window"; return 0; fi
  done
  return 1
}
tray=""
for _ in $(seq 100); do
  tray=$(find_panel || true)
  [ -n "$tray" ] && break
  sleep 0.1
done
[ -n "$tray" ] || { echo "trayer did not start"; cat "$work/trayer.txt"; exit 1; }

home="$work/home"
mkdir -p "$home/run" "$home/state" "$home/config" "$home/data"
chmod 700 "$home/run"
env HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_STATE_HOME="$home/state" XDG_CONFIG_HOME="$home/config" \
  XDG_DATA_HOME="$home/data" XDG_DATA_DIRS="$home/data" QT_QPA_PLATFORM=xcb \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" ASAN_OPTIONS=detect_leaks=0 \
  "$app" -NoWindow >"$work/app.txt" 2>&1 &
pids+=($!)
log="$home/state/sonavel-transfer/log/log.jsonl"
wait_for_log() {
  for _ in $(seq "${2:-600}"); do
    if [ -f "$log" ] && grep -q "$1" "$log"; then return 0; fi
    sleep 0.1
  done
  return 1
}
wait_for_log 'finishing launch' || { echo "the application did not finish launching"; cat "$work/app.txt"; exit 1; }
if grep -q 'no system tray' "$log"; then
  echo "the application found no tray although trayer runs"; exit 1
fi

# The icon is the tray's only one: click the middle of the tray.
clicked=0
for _ in $(seq 20); do
  eval "$(xdotool getwindowgeometry --shell "$tray")"
  if [ "${WIDTH:-0}" -gt 1 ]; then
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
    if wait_for_log 'status menu opened' 30; then clicked=1; break; fi
  fi
  sleep 0.2
done
[ "$clicked" = 1 ] || { echo "clicking the tray icon opened no menu"; cat "$work/app.txt"; exit 1; }

rows=$(grep -o '"message":"status menu opened: [^"]*"' "$log" | tail -1)
echo "$rows"
for row in 'New Transfer...' 'Check for Updates...' 'Open at Login' 'About Sonavel Transfer' 'Report an Issue' \
           'Quit Sonavel Transfer'; do
  case "$rows" in *"$row"*) ;; *) echo "the menu lacks $row"; exit 1 ;; esac
done

if [ -n "$out" ]; then
  mkdir -p "$out"
  sleep 0.3
  if command -v ffmpeg >/dev/null 2>&1; then
    ffmpeg -loglevel error -y -f x11grab -video_size 800x600 -i "$DISPLAY" -frames:v 1 "$out/tray-menu-open.png" ||
      echo "no screenshot: ffmpeg could not grab the display"
  fi
fi
echo "tray icon shown, menu opened"
