#!/usr/bin/env bash
# The main job: installs what is needed, builds, starts the local service
# tarnd with a demo account (a generated password and token, printed), and
# mounts that account with mount.tarn.
# Usage: scripts/demo.sh [MOUNTPOINT]     (default /mnt/tarn)
# Stop it with: scripts/demo.sh --stop [MOUNTPOINT]
# Runs as root.
# TARN_DEMO_BUILD=DIR runs the programs of that build directory and neither
# installs packages nor builds (the tests give it); TARN_DEMO_STATE=DIR keeps
# the demo's account and service elsewhere than /var/lib/tarn-demo.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bin=${TARN_DEMO_BUILD:-$top/build}
stop=0
if [ "${1:-}" = "--stop" ]; then
  stop=1
  shift
fi
mnt=${1:-/mnt/tarn}
state=${TARN_DEMO_STATE:-/var/lib/tarn-demo}
data=$state/data

# Whether pid $1 is a live process running program $2 (its name in
# /proc/PID/comm). A zombie counts as ended: under an init that does not
# reap, an ended process keeps its entry. A pid from a file may since have
# gone to another program.
runs() {
  local st
  st=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null || true)
  [ -n "$st" ] && [ "$st" != Z ] && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]
}

# Whether pid $1 is still a process (a zombie is not). Waits look at this
# alone: a process that is ending may no longer show its program's name
# (a sanitizer's exit work, for one), and it has not ended until it is gone.
alive() {
  local st
  st=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null || true)
  [ -n "$st" ] && [ "$st" != Z ]
}

# Waits up to $3 seconds for pid $1 (program $2, signalled by the caller) to
# end.
wait_end() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    alive "$1" || return 0
    sleep 0.1
  done
  ! alive "$1"
}

# Ends pid $1 (program $2) with SIGTERM, and with SIGKILL if it still runs
# $bound seconds later; says what it did.
terminate() {
  kill -TERM "$1" 2>/dev/null || true
  if wait_end "$1" "$2" "$bound"; then
    echo "$2 (pid $1) ended after SIGTERM"
    return 0
  fi
  kill -KILL "$1" 2>/dev/null || true
  if wait_end "$1" "$2" 5; then
    echo "$2 (pid $1) did not end within ${bound} s of SIGTERM: killed it (SIGKILL)"
    return 0
  fi
  echo "$2 (pid $1) still runs, even after SIGKILL" >&2
  return 1
}

# The processes with a file, their working folder or their root in the mount.
users_of_mount() {
  find /proc/[0-9]*/cwd /proc/[0-9]*/root /proc/[0-9]*/exe /proc/[0-9]*/fd/ -maxdepth 1 \
    \( -lname "$mnt" -o -lname "$mnt/*" \) 2>/dev/null | cut -d/ -f3 | sort -un |
    while read -r p; do echo "  pid $p ($(cat "/proc/$p/comm" 2>/dev/null))"; done || true
}

if [ "$stop" = 1 ]; then
  # How long each program is given to end on its own, then after SIGTERM.
  bound=10
  status=0
  busy=0
  # The daemon goes first: stopped after the service, it would retry the
  # service until it was told to end, and its last requests (a file's
  # close after the unmount) would find no one to answer.
  if grep -q " $mnt fuse" /proc/self/mounts; then
    # The daemon's pid: from its status view, or as recorded at the start
    # when the view does not answer.
    daemon=$(timeout -s KILL 5 sed -n 's/^pid: //p' "$mnt/.tarn_settings/status" 2>/dev/null || true)
    if [ -z "$daemon" ] && [ -f "$state/mount.pid" ]; then daemon=$(cat "$state/mount.pid"); fi
    if [ -n "$daemon" ] && ! runs "$daemon" mount.tarn; then daemon=; fi
    if [ -z "$daemon" ]; then
      umount -l "$mnt"
      echo "$mnt had no daemon (it was killed or ended): removed the stale mount (umount -l)"
    elif umount "$mnt" 2>/dev/null; then
      echo "unmounted $mnt"
    else
      echo "$mnt is busy; in use by:"
      users_of_mount
      umount -l "$mnt"
      echo "unmounted $mnt lazily (umount -l): it is gone from $mnt, but the processes above still use it"
      busy=1
    fi
    if [ -n "$daemon" ]; then
      if wait_end "$daemon" mount.tarn "$bound"; then
        echo "mount.tarn (pid $daemon) ended"
      else
        echo "mount.tarn (pid $daemon) still runs ${bound} s after the unmount: sending SIGTERM"
        terminate "$daemon" mount.tarn || status=1
        if [ "$busy" = 1 ]; then
          echo "the processes that were inside $mnt now get \"Transport endpoint is not connected\" there"
        fi
      fi
    fi
  else
    echo "nothing mounted at $mnt"
  fi
  rm -f "$state/mount.pid"
  tarnd=
  if [ -f "$state/tarnd.pid" ]; then tarnd=$(cat "$state/tarnd.pid"); fi
  if [ -n "$tarnd" ] && runs "$tarnd" tarnd; then
    kill -TERM "$tarnd" 2>/dev/null || true
    if wait_end "$tarnd" tarnd "$bound"; then
      echo "stopped tarnd (pid $tarnd)"
    else
      echo "tarnd (pid $tarnd) still runs ${bound} s after SIGTERM: sending SIGKILL"
      kill -KILL "$tarnd" 2>/dev/null || true
      if wait_end "$tarnd" tarnd 5; then echo "stopped tarnd (pid $tarnd)"; else echo "tarnd (pid $tarnd) still runs" >&2; status=1; fi
    fi
  else
    echo "tarnd is not running"
  fi
  rm -f "$state/tarnd.pid"
  exit "$status"
fi

if [ -z "${TARN_DEMO_BUILD:-}" ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh build
fi

mkdir -p "$state" "$mnt"
chmod 700 "$state"
umask 077

if [ ! -f "$state/password" ]; then
  # A fresh account: a random password, never built in.
  head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$state/password"
  "$bin/tarnd" adduser --data "$data" demo --quota 10737418240 < "$state/password"
  mkdir -p "$state/welcome"
  printf 'Welcome to tarn.\nThis folder lives in the local service at %s.\n' "$data" > "$state/welcome/README.txt"
  "$bin/tarnd" import --data "$data" demo "$state/welcome"
fi
token=$("$bin/tarnd" token --data "$data" demo)

if [ -f "$state/tarnd.pid" ] && runs "$(cat "$state/tarnd.pid")" tarnd; then
  echo "tarnd already running (pid $(cat "$state/tarnd.pid"))"
else
  "$bin/tarnd" serve --data "$data" > "$state/tarnd.out" 2> "$state/tarnd.err" &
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
  "$bin/mount.tarn" -a "$token" "$mnt"
  # For --stop when the status view does not answer.
  sed -n 's/^pid: //p' "$mnt/.tarn_settings/status" > "$state/mount.pid" || true
fi
echo "tarnd serves account 'demo' from $data"
echo "  password: $(cat "$state/password")"
echo "  token:    $token"
echo "mounted at $mnt  (try: ls -l $mnt; cat $mnt/README.txt; ls $mnt/.tarn_settings)"
echo "stop with (as root): bash scripts/demo.sh --stop $mnt"
