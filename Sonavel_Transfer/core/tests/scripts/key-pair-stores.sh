#!/usr/bin/env bash
# The key pair's stores checked from outside, with real processes:
#  - gnome-keyring on a private session bus: the first launch stores the item, secret-tool finds
#    the 32 bytes, openssl derives the same public key from them, a second process reads the same
#    key; with the daemon stopped, or the keyring locked, a launch reports an error and makes no
#    key; restarted and unlocked, the same key comes back.
#  - the keyring item deleted on purpose: the next launch makes a new identity and keeps it in the
#    keyring, where the record still points; no key file.
#  - a hung keyring (the daemon stopped by SIGSTOP, alive but not answering): a launch gives up
#    within its bound with a time-out error, on the first launch too, where it neither makes a
#    key file nor records anything; once the daemon goes on, the next launch uses the keyring.
#  - no Secret Service from the first launch: the key file is used, and later launches keep using
#    it even once a keyring answers.
# Usage: key-pair-stores.sh <key-pair-probe> (KEYS_TRACE=1 traces the steps inside the bus).
# Exit 77 (skipped) when a tool is missing or the keyring daemon does not start.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--inside" ]; then
  probe=$1
  for tool in dbus-run-session dbus-send timeout xxd gnome-keyring-daemon secret-tool openssl python3; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIPPED: $tool is not installed"
      exit 77
    fi
  done
  work=$(mktemp -d /tmp/sonavel-keys-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/run" && chmod 700 "$work/run"
  # Everything the daemons and the probe keep goes below the temporary folder.
  export HOME=$work/home XDG_RUNTIME_DIR=$work/run
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  mkdir -p "$HOME"
  set +e
  dbus-run-session --config-file="$here/session-bus.conf" -- bash ${KEYS_TRACE:+-x} "$0" --inside "$probe" "$work"
  status=$?
  set -e
  exit $status
fi

probe=$2
work=$3
keyring_pid=
fail() {
  echo "FAILED: $*"
  exit 1
}
stop_keyring() {
  if [ -n "$keyring_pid" ]; then
    kill -CONT "$keyring_pid" 2>/dev/null || true
    kill "$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
    keyring_pid=
  fi
}
trap stop_keyring EXIT

secrets_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

start_keyring() {
  printf 'sonavel-test-password' |
    gnome-keyring-daemon --unlock --foreground --components=secrets >>"$work/keyring.log" 2>&1 &
  keyring_pid=$!
  for _ in $(seq 100); do
    secrets_owned && return 0
    kill -0 "$keyring_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "SKIPPED: gnome-keyring-daemon did not start:"
  cat "$work/keyring.log"
  exit 77
}

# The folders of one "computer".
use_home() {
  export XDG_DATA_HOME=$work/$1/data XDG_CONFIG_HOME=$work/$1/config XDG_STATE_HOME=$work/$1/state
}

run_probe() { # prints the public key in hex; fails the test on an error
  local out
  out=$("$probe" 2>>"$work/probe.log") || fail "the probe failed: $out"
  echo "${out#public=}"
}

public_of() { # the X25519 public key, in hex, of a 32-byte raw private key file, by openssl
  { printf '302e020100300506032b656e04220420' | xxd -r -p; cat "$1"; } >"$work/key.der"
  openssl pkey -inform DER -in "$work/key.der" -pubout -outform DER | tail -c 32 | xxd -p -c 64
  rm -f "$work/key.der"
}

location() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["keyPairStore"])' \
  "$XDG_CONFIG_HOME/sonavel-transfer/key-location.json"; }

# ---- the Secret Service
use_home keyring
start_keyring
first=$(run_probe)
[ ${#first} -eq 64 ] || fail "no public key: $first"
secret-tool lookup service co.quillstream.sonavel-connect account pk >"$work/stored"
python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); sys.exit(0 if len(d)==32 else 1)' "$work/stored" ||
  fail "the stored item is not 32 bytes"
[ "$(public_of "$work/stored")" = "$first" ] || fail "openssl derives another public key from the stored bytes"
[ "$(location)" = secret-service ] || fail "the first launch did not record the Secret Service"
[ ! -e "$XDG_DATA_HOME/Sonavel/keys/pk" ] || fail "a key file was made although the Secret Service answered"
[ "$(run_probe)" = "$first" ] || fail "a second process read another key"
echo "ok: stored in the Secret Service, read back by a second process, openssl agrees"

stop_keyring
if out=$("$probe" 2>>"$work/probe.log"); then fail "a stopped keyring gave a key: $out"; fi
case $out in error=*) ;; *) fail "no error line: $out" ;; esac
[ ! -e "$XDG_DATA_HOME/Sonavel/keys/pk" ] || fail "a stopped keyring led to a key file"
echo "ok: with the keyring stopped, a launch reports: ${out#error=}"

start_keyring
[ "$(run_probe)" = "$first" ] || fail "the restarted keyring gave another key"
timeout 20 dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null ||
  fail "cannot lock the keyring"
if out=$("$probe" 2>>"$work/probe.log"); then fail "a locked keyring gave a key: $out"; fi
echo "ok: restarted, the same key; locked, a launch reports: ${out#error=}"
stop_keyring

# ---- the keyring item deleted on purpose
start_keyring
secret-tool clear service co.quillstream.sonavel-connect account pk
renewed=$(run_probe)
[ ${#renewed} -eq 64 ] && [ "$renewed" != "$first" ] || fail "no new identity after the item was deleted: $renewed"
secret-tool lookup service co.quillstream.sonavel-connect account pk >"$work/stored"
[ "$(public_of "$work/stored")" = "$renewed" ] || fail "the new identity is not the one in the keyring"
[ "$(location)" = secret-service ] || fail "the record no longer names the Secret Service"
[ ! -e "$XDG_DATA_HOME/Sonavel/keys/pk" ] || fail "the new identity went into a key file"
[ "$(run_probe)" = "$renewed" ] || fail "the next launch read another key"
echo "ok: a deleted item gives a new identity, kept in the keyring"

# ---- a hung keyring: alive, owning its name, answering nothing
kill -STOP "$keyring_pid"
set +e
out=$(timeout 60 "$probe" --timeout-ms 2000 2>>"$work/probe.log")
status=$?
set -e
[ $status -eq 2 ] || fail "a hung keyring: the probe ended with $status: $out"
case $out in error=secretServiceTimedOut:*) ;; *) fail "a hung keyring is not a time-out: $out" ;; esac
echo "ok: a hung keyring is given up as a time-out: ${out%%$'\n'*}"

use_home slowkeyring # a first launch while the keyring hangs
set +e
out=$(timeout 60 "$probe" --timeout-ms 2000 2>>"$work/probe.log")
status=$?
set -e
[ $status -eq 2 ] || fail "a first launch with a hung keyring ended with $status: $out"
case $out in error=secretServiceTimedOut:*) ;; *) fail "a first launch with a hung keyring: $out" ;; esac
[ ! -e "$XDG_DATA_HOME/Sonavel/keys/pk" ] || fail "a hung keyring moved the identity to a key file"
[ ! -e "$XDG_CONFIG_HOME/sonavel-transfer/key-location.json" ] || fail "a hung keyring was recorded"
kill -CONT "$keyring_pid"
slow=$(run_probe)
[ "$(location)" = secret-service ] || fail "once the keyring answered, the key is not recorded in it"
[ ! -e "$XDG_DATA_HOME/Sonavel/keys/pk" ] || fail "once the keyring answered, a key file was made"
secret-tool lookup service co.quillstream.sonavel-connect account pk >"$work/stored"
[ "$(public_of "$work/stored")" = "$slow" ] || fail "the keyring does not hold the key the launch used"
echo "ok: a first launch with a hung keyring makes nothing; the next one uses the keyring"
stop_keyring

# ---- no Secret Service from the first launch
use_home nokeyring
! secrets_owned || fail "a Secret Service is still on the bus"
first=$(run_probe)
key=$XDG_DATA_HOME/Sonavel/keys/pk
python3 - "$key" <<'PY' || fail "the key file is not a private 32-byte file"
import os, stat, sys
path = sys.argv[1]
st, folder = os.lstat(path), os.lstat(os.path.dirname(path))
assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600, oct(st.st_mode)
assert stat.S_IMODE(folder.st_mode) == 0o700, oct(folder.st_mode)
assert st.st_size == 32
PY
[ "$(public_of "$key")" = "$first" ] || fail "openssl derives another public key from the key file"
[ "$(location)" = file ] || fail "the first launch did not record the key file"
grep -q 'key pair is kept in a file of its own' "$work/probe.log" || fail "no log line about the key file"
if grep -q -i "$(xxd -p -c 64 "$key")" "$work/probe.log"; then fail "the private key reached the log"; fi
start_keyring
[ "$(run_probe)" = "$first" ] || fail "a later launch with a keyring did not keep the key file"
if secret-tool lookup service co.quillstream.sonavel-connect account pk >/dev/null 2>&1; then
  fail "a later launch copied the key into the keyring"
fi
stop_keyring
echo "ok: without a Secret Service the key file is used, and later launches keep using it"
