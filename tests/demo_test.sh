#!/usr/bin/env bash
# The README's main command, start to stop: scripts/demo.sh with the programs
# of a build directory, then scripts/demo.sh --stop on an idle mount, on a
# mount with a shell inside (busy), on a mount whose daemon was killed, and
# with nothing running. --stop must end the daemon before the service (no
# reconnection to a stopped tarnd in the log), leave no process and no mount,
# and say what it did. Runs in private namespaces (tests/ns_run): /tmp, the
# mounts and port 80 are the test's own.
# Usage: tests/demo_test.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ "${TARN_IN_NS:-}" != 1 ]; then
  exec "$here/ns_run" bash "$here/demo_test.sh" "$@"
fi
build=$(cd "$1" && pwd)
demo=$here/../scripts/demo.sh
export TARN_DEMO_BUILD=$build TARN_DEMO_STATE=/tmp/demo-state
mnt=/tmp/demo-mnt
busy_pid=

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

daemon= tarnd=
cleanup() {
  [ -z "$busy_pid" ] || kill "$busy_pid" 2>/dev/null || true
  if grep -q " $mnt fuse" /proc/self/mounts; then umount -l "$mnt" || true; fi
  [ -z "$daemon" ] || kill -KILL "$daemon" 2>/dev/null || true
  [ -z "$tarnd" ] || kill -KILL "$tarnd" 2>/dev/null || true
}
trap cleanup EXIT

# A process that has ended, reaped or not: a zombie whose parent does not
# reap it still has its /proc entry.
ended() {
  local st
  st=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || true
  [ -z "$st" ] || [ "$st" = Z ]
}

mounted() { grep -q " $mnt fuse" /proc/self/mounts; }

start_demo() {
  bash "$demo" "$mnt" >/tmp/start.out 2>&1 || { cat /tmp/start.out >&2; fail "demo.sh did not start"; }
  mounted || { cat /tmp/start.out >&2; fail "demo.sh did not mount $mnt"; }
  for _ in $(seq 1 200); do
    [ -e "$mnt/README.txt" ] && break
    sleep 0.1
  done
  [ -e "$mnt/README.txt" ] || fail "the welcome file is not in the mount"
  daemon=$(sed -n 's/^pid: //p' "$mnt/.tarn_settings/status")
  tarnd=$(cat "$TARN_DEMO_STATE/tarnd.pid")
  [ -n "$daemon" ] && ! ended "$daemon" || fail "no daemon pid in the status view"
  ! ended "$tarnd" || fail "tarnd is not running"
  : >/tmp/tarn.log
}

# --stop, then what must hold whatever the case: both processes gone, the
# daemon first, no mount, nothing retried against the stopped service.
stop_demo() {
  local rc=0
  bash "$demo" --stop "$mnt" >/tmp/stop.out 2>&1 || rc=$?
  sed 's/^/    | /' /tmp/stop.out
  [ "$rc" -eq 0 ] || fail "demo.sh --stop exited $rc"
  ! mounted || fail "$mnt is still mounted"
  ended "$daemon" || fail "mount.tarn (pid $daemon) still runs after --stop"
  ended "$tarnd" || fail "tarnd (pid $tarnd) still runs after --stop"
  [ ! -e "$TARN_DEMO_STATE/tarnd.pid" ] || fail "the pid file of tarnd is left"
  if grep -n 'failed to connect' /tmp/tarn.log >&2; then
    fail "the daemon was still running when tarnd stopped"
  fi
  local d t
  d=$(grep -n "mount.tarn (pid $daemon) ended" /tmp/stop.out | cut -d: -f1 | head -n 1 || true)
  t=$(grep -n "stopped tarnd (pid $tarnd)" /tmp/stop.out | cut -d: -f1 | head -n 1 || true)
  [ -n "$d" ] || fail "--stop did not say that mount.tarn ended"
  [ -n "$t" ] || fail "--stop did not say that tarnd stopped"
  [ "$d" -lt "$t" ] || fail "--stop stopped tarnd before mount.tarn"
}

echo "== the demo starts, and --stop ends an idle mount"
start_demo
echo 'kept across a stop' >"$mnt/kept.txt"
stop_demo
grep -q "^unmounted $mnt$" /tmp/stop.out || fail "--stop did not say that it unmounted"
if grep -q 'SIGTERM\|SIGKILL\|lazily' /tmp/stop.out; then fail "an idle mount needed more than an unmount"; fi

echo "== the demo starts again on the same account"
start_demo
[ "$(cat "$mnt/kept.txt")" = 'kept across a stop' ] || fail "the file written before the stop"

echo "== --stop with a shell inside the mount"
(cd "$mnt" && exec sleep 600) &
busy_pid=$!
for _ in $(seq 1 100); do
  [ "$(readlink "/proc/$busy_pid/cwd")" = "$mnt" ] && break
  sleep 0.1
done
stop_demo
grep -q "$mnt is busy" /tmp/stop.out || fail "--stop did not say that the mount was busy"
grep -q 'lazily (umount -l)' /tmp/stop.out || fail "--stop did not say that it unmounted lazily"
grep -q 'sending SIGTERM' /tmp/stop.out || fail "--stop did not say that it sent SIGTERM"
grep -q "sleep" /tmp/stop.out || fail "--stop did not name the process inside the mount"
ls "/proc/$busy_pid/cwd/" >/tmp/ls.out 2>&1 && fail "the folder of the process inside still answers"
grep -q 'not connected' /tmp/ls.out || { cat /tmp/ls.out >&2; fail "the folder of the process inside"; }
kill "$busy_pid" 2>/dev/null || true
wait "$busy_pid" 2>/dev/null || true
busy_pid=

echo "== --stop on a mount whose daemon was killed"
start_demo
kill -KILL "$daemon"
for _ in $(seq 1 100); do
  ended "$daemon" && break
  sleep 0.1
done
bash "$demo" --stop "$mnt" >/tmp/stop.out 2>&1 || { cat /tmp/stop.out >&2; fail "--stop of a stale mount"; }
sed 's/^/    | /' /tmp/stop.out
! mounted || fail "the stale mount is still there"
ended "$tarnd" || fail "tarnd still runs"
grep -q "no daemon" /tmp/stop.out || fail "--stop did not say that the mount had no daemon"

echo "== --stop with nothing running"
bash "$demo" --stop "$mnt" >/tmp/stop.out 2>&1 || { cat /tmp/stop.out >&2; fail "--stop with nothing to stop"; }
sed 's/^/    | /' /tmp/stop.out
grep -q "nothing mounted at $mnt" /tmp/stop.out || fail "--stop with nothing mounted"
grep -q "tarnd is not running" /tmp/stop.out || fail "--stop with no tarnd"
echo PASS
