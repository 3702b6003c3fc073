#!/usr/bin/env bash
# The main job: installs what is needed, builds, starts the local service
# tarnd with a demo account (a generated password and token, printed), and
# mounts that account with mount.tarn.
# Usage: scripts/demo.sh [MOUNTPOINT]     (default /mnt/tarn)
# Stop it with: scripts/demo.sh --stop [MOUNTPOINT]
# Runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
stop=0
if [ "${1:-}" = "--stop" ]; then
  stop=1
  shift
fi
mnt=${1:-/mnt/tarn}
state=/var/lib/tarn-demo
data=$state/data

if [ "$stop" = 1 ]; then
  # A mount whose daemon has gone (stale) needs the lazy umount.
  if grep -q " $mnt fuse" /proc/self/mounts; then
    fusermount -u "$mnt" 2>/dev/null || umount -l "$mnt"
    echo "unmounted $mnt"
  fi
  if [ -f "$state/tarnd.pid" ]; then
    kill "$(cat "$state/tarnd.pid")" 2>/dev/null && echo "stopped tarnd" || true
    rm -f "$state/tarnd.pid"
  fi
  exit 0
fi

bash scripts/install-deps.sh
bash scripts/build.sh build

mkdir -p "$state" "$mnt"
chmod 700 "$state"
umask 077

if [ ! -f "$state/password" ]; then
  # A fresh account: a random password, never built in.
  head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$state/password"
  "$top/build/tarnd" adduser --data "$data" demo --quota 10737418240 < "$state/password"
  mkdir -p "$state/welcome"
  printf 'Welcome to tarn.\nThis folder lives in the local service at %s.\n' "$data" > "$state/welcome/README.txt"
  "$top/build/tarnd" import --data "$data" demo "$state/welcome"
fi
token=$("$top/build/tarnd" token --data "$data" demo)

if [ -f "$state/tarnd.pid" ] && kill -0 "$(cat "$state/tarnd.pid")" 2>/dev/null; then
  echo "tarnd already running (pid $(cat "$state/tarnd.pid"))"
else
  "$top/build/tarnd" serve --data "$data" > "$state/tarnd.out" 2> "$state/tarnd.err" &
  echo $! > "$state/tarnd.pid"
  for _ in $(seq 1 100); do
    grep -q '^ready' "$state/tarnd.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '^ready' "$state/tarnd.out" || { echo "tarnd did not start:"; cat "$state/tarnd.err"; exit 1; }
fi

if grep -q " $mnt fuse" /proc/self/mounts; then
  echo "already mounted at $mnt"
else
  "$top/build/mount.tarn" -a "$token" "$mnt"
fi
echo "tarnd serves account 'demo' from $data"
echo "  password: $(cat "$state/password")"
echo "  token:    $token"
echo "mounted at $mnt  (try: ls -l $mnt; cat $mnt/README.txt; ls $mnt/.tarn_settings)"
echo "stop with (as root): bash scripts/demo.sh --stop $mnt"
