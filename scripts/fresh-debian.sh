#!/usr/bin/env bash
# Runs the README's two set-up commands on a fresh Debian 12 machine: a minimal bookworm root made
# with mmdebstrap, holding only this machine's package-client configuration (apt sources and
# settings, npm settings, certificate authorities, name servers) and a clone of one commit with a
# copy of ../shared beside it. Inside it, as root through chroot, it runs
#   ./scripts/run-app.sh -NoWindow   offscreen, ending once launched (as scripts/test.sh starts it)
#   ./scripts/test.sh
# and prints the last lines of each. It exits non-zero if either failed. For whoever changes the
# package lists (scripts/packages.d) or the build's find calls: a package that the lists miss but
# this machine has fails here. Takes long (every tree built from nothing, every test run).
#
#   scripts/fresh-debian.sh [-j N] [--commit REV] [--root DIR] [--logs DIR] [--keep]
#                           [--ccache DIR]
#   -j N          build and test jobs inside (default: the core count)
#   --commit REV  the commit to clone (default: HEAD); uncommitted changes are not taken
#   --root DIR    where to make the root (must not exist; default: a new folder in /var/tmp)
#   --logs DIR    where the two runs' full output goes (default: a new folder in /var/tmp)
#   --keep        leave the root in place afterwards (default: removed)
#   --ccache DIR  keep the compiler cache of the inside in DIR, for a later run of this script
#                 (default: none, every file is compiled)
#
# Needs root (mmdebstrap, mounts, chroot); installs mmdebstrap with apt-get where missing. The
# inside runs in a mount namespace of its own, so its mounts never reach this machine and go away
# with it; services that packages would start while installing are refused (policy-rc.d), as is
# usual in a chroot: the tests start the daemons they need themselves.
set -euo pipefail
self=$(readlink -f "$0")
top=$(cd "$(dirname "$self")/.." && pwd)

usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$self"; }

# ---- Inside the private mount namespace: mount, run both commands, report -----------------------
if [ "${1:-}" = --inside ]; then
  root=$2 logs=$3 jobs=$4 ccache=$5
  inner_mounts=()
  cleanup_mounts() {
    local i
    for ((i = ${#inner_mounts[@]} - 1; i >= 0; i--)); do
      umount -l "${inner_mounts[i]}" 2>/dev/null || true
    done
  }
  trap cleanup_mounts EXIT
  trap 'exit 143' TERM
  mnt() { # mnt TARGET MOUNT-ARGS...
    local target=$1
    shift
    mount "$@" "$target"
    inner_mounts+=("$target")
  }
  # The root is a mount of its own, as / is on a machine: unshare --mount (the Avahi namespace
  # suites) makes / private, which fails on a folder that is no mount point.
  mnt "$root" --bind "$root"
  mnt "$root/proc" -t proc proc
  mnt "$root/sys" -t sysfs -o ro sysfs
  mnt "$root/dev" --rbind /dev
  mount --make-rprivate "$root/dev"
  mnt "$root/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev shm
  mnt "$root/run" -t tmpfs -o mode=0755,nosuid,nodev run
  mkdir -p "$root/run/lock" && chmod 1777 "$root/run/lock"
  if [ -n "$ccache" ]; then
    mkdir -p "$root/root/.cache/ccache"
    mnt "$root/root/.cache/ccache" --bind "$ccache"
  fi

  # A login's environment: nothing of this shell's but the package clients' settings.
  envs=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8 TERM=dumb
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    SONAVEL_JOBS="$jobs" SONAVEL_TEST_JOBS="$jobs")
  while IFS='=' read -r name _; do
    case "$name" in
      http_proxy | https_proxy | no_proxy | HTTP_PROXY | HTTPS_PROXY | NO_PROXY | NODE_EXTRA_CA_CERTS | npm_config_* | NPM_CONFIG_*)
        envs+=("$name=${!name}") ;;
    esac
  done < <(env)

  inside() { # inside LOG COMMAND...: runs COMMAND in the project's folder inside the root
    local log=$1
    shift
    chroot "$root" /usr/bin/env -i "${envs[@]}" /bin/bash -c 'cd /src/project && exec "$@"' bash "$@" \
      </dev/null >"$log" 2>&1
  }

  status=0
  echo "== fresh root: ./scripts/run-app.sh (log: $logs/run-app.log)"
  app_env=(env XDG_DATA_HOME=/root/app/data XDG_STATE_HOME=/root/app/state
    XDG_CONFIG_HOME=/root/app/config XDG_RUNTIME_DIR=/root/app/run
    QT_QPA_PLATFORM=offscreen SONAVEL_QUIT_AFTER_LAUNCH=1)
  mkdir -p "$root/root/app/data" "$root/root/app/state" "$root/root/app/config" "$root/root/app/run"
  chmod 700 "$root/root/app/run"
  app_status=0
  inside "$logs/run-app.log" "${app_env[@]}" ./scripts/run-app.sh -NoWindow || app_status=$?
  launch_log="$root/root/app/state/sonavel-transfer/log/log.jsonl"
  if [ "$app_status" -eq 0 ] && ! grep -q 'finishing launch' "$launch_log" 2>/dev/null; then
    echo "the application logged no launch line" >>"$logs/run-app.log"
    app_status=1
  fi
  tail -n 15 "$logs/run-app.log"
  echo "== fresh root: ./scripts/run-app.sh exited $app_status"
  [ "$app_status" -eq 0 ] || status=1

  echo "== fresh root: ./scripts/test.sh (log: $logs/test.log)"
  test_status=0
  inside "$logs/test.log" ./scripts/test.sh || test_status=$?
  tail -n 25 "$logs/test.log"
  echo "== fresh root: ./scripts/test.sh exited $test_status"
  [ "$test_status" -eq 0 ] || status=1
  exit "$status"
fi

# ---- Outside: make the root, then run the inside in a mount namespace of its own -----------------
jobs=$(nproc)
commit=HEAD
root=
logs=
keep=0
ccache=
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    -j) jobs=${2:?-j needs a number}; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --commit) commit=${2:?--commit needs a revision}; shift 2 ;;
    --root) root=${2:?--root needs a folder}; shift 2 ;;
    --logs) logs=${2:?--logs needs a folder}; shift 2 ;;
    --keep) keep=1; shift ;;
    --ccache) ccache=${2:?--ccache needs a folder}; shift 2 ;;
    *) echo "fresh-debian.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
case "$jobs" in '' | *[!0-9]* | 0) echo "fresh-debian.sh: -j takes a positive number" >&2; exit 2 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "fresh-debian.sh: needs root (mmdebstrap, mounts, chroot)" >&2; exit 2; }
sha=$(git -C "$top" rev-parse --verify "$commit^{commit}") || { echo "fresh-debian.sh: no commit '$commit'" >&2; exit 2; }
[ -d "$top/../shared" ] || { echo "fresh-debian.sh: no ../shared beside $top" >&2; exit 2; }

if ! command -v mmdebstrap >/dev/null 2>&1; then
  echo "== installing mmdebstrap"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q && apt-get install -y -q --no-install-recommends mmdebstrap
fi

if [ -z "$root" ]; then
  root=$(mktemp -d /var/tmp/sonavel-fresh-root.XXXXXX)
  rmdir "$root" # mmdebstrap makes it
elif [ -e "$root" ]; then
  echo "fresh-debian.sh: $root already exists" >&2
  exit 2
fi
[ -n "$logs" ] || logs=$(mktemp -d /var/tmp/sonavel-fresh-logs.XXXXXX)
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)
if [ -n "$ccache" ]; then mkdir -p "$ccache" && ccache=$(cd "$ccache" && pwd); fi

inner=
# The processes running in the root, by PID.
in_root() { find /proc -mindepth 2 -maxdepth 2 -name root -lname "$root" -printf '%h\n' 2>/dev/null | sed 's|/proc/||'; }
cleanup() {
  local status=$? pid round
  # Stopping early: the inside first (it ends once its command does), then everything running in
  # the root; after a run, what the inside left running (a daemon a test lost).
  if [ -n "$inner" ]; then kill -TERM "$inner" 2>/dev/null || true; fi
  for round in 1 2 3; do
    for pid in $(in_root); do kill -9 "$pid" 2>/dev/null || true; done
    sleep 0.2
  done
  if [ -n "$inner" ]; then wait "$inner" 2>/dev/null || true; fi
  # The mounts live in the inside's namespace; none should be here, but never delete through one.
  if [ -d "$root" ] && findmnt -rn -o TARGET | grep -q "^$root/"; then
    echo "fresh-debian.sh: mounts remain under $root; leaving it in place" >&2
  elif [ "$keep" -eq 0 ] && [ -d "$root" ]; then
    rm -rf --one-file-system "$root"
  fi
  [ "$keep" -eq 1 ] && echo "fresh-debian.sh: the root stays in $root"
  echo "fresh-debian.sh: logs in $logs"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The machine's apt sources: every enabled list (one-line and deb822), as the root's sources.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] && sources+=("$f")
done
aptopts=()
for f in /etc/apt/apt.conf.d/*; do [ -f "$f" ] && aptopts+=("--aptopt=$f"); done

echo "== making a minimal Debian 12 root in $root (mmdebstrap --variant=minbase bookworm)"
mmdebstrap --mode=root --variant=minbase "${aptopts[@]}" bookworm "$root" "${sources[@]}" \
  >"$logs/mmdebstrap.log" 2>&1 || { tail -n 20 "$logs/mmdebstrap.log"; exit 1; }

# This machine's package-client configuration and certificate authorities, nothing else (in
# place of what mmdebstrap wrote from the same files).
rm -f "$root/etc/apt/sources.list" "$root/etc/apt/apt.conf.d/99mmdebstrap"
for d in apt.conf.d auth.conf.d preferences.d sources.list.d trusted.gpg.d keyrings; do
  if [ -d "/etc/apt/$d" ]; then
    mkdir -p "$root/etc/apt/$d"
    cp -a "/etc/apt/$d/." "$root/etc/apt/$d/"
  fi
done
for f in /etc/apt/sources.list /etc/apt/trusted.gpg /etc/npmrc /usr/etc/npmrc; do
  if [ -f "$f" ]; then mkdir -p "$root$(dirname "$f")" && cp -a "$f" "$root$f"; fi
done
[ -f "$HOME/.npmrc" ] && cp -a "$HOME/.npmrc" "$root/root/.npmrc"
if [ -d /usr/local/share/ca-certificates ]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi
if [ -d /etc/ssl/certs ]; then
  mkdir -p "$root/etc/ssl/certs"
  cp -aL /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/" 2>/dev/null || true
fi
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# What an installed machine has that no package writes.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
echo sonavel-fresh >"$root/etc/hostname"
printf '#!/bin/sh\n# a chroot: no package starts a service here\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
chmod 1777 "$root/tmp"

echo "== cloning $sha into $root/src/project, ../shared beside it (read-only)"
mkdir -p "$root/src"
git clone -q --no-checkout --no-hardlinks "$top" "$root/src/project"
git -C "$root/src/project" checkout -q --detach "$sha"
cp -a "$top/../shared" "$root/src/shared"
chmod -R a-w "$root/src/shared"

unshare --mount --propagation private "$self" --inside "$root" "$logs" "$jobs" "$ccache" &
inner=$!
status=0
wait "$inner" || status=$?
inner=
exit "$status"
