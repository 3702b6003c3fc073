#!/usr/bin/env bash
# Shared pieces of the mount benchmarks: start the peers that serve one local
# folder (tarn through tarnd, sshfs over a local sshd, rclone mount over sftp,
# and the in-memory FUSE file system as the limit of the FUSE path), and
# print figures side by side. Sourced by the bench/*.sh scripts, which run
# inside tests/ns_run so that ports, mounts and /tmp are their own.
set -euo pipefail

BENCH_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD:-$BENCH_TOP/build}
WORK=${WORK:-/tmp/bench}
mkdir -p "$WORK"

have() { command -v "$1" >/dev/null 2>&1; }

wait_mount() {  # MOUNTPOINT
  for _ in $(seq 1 300); do
    grep -q " $1 fuse" /proc/self/mounts && return 0
    sleep 0.1
  done
  echo "mount at $1 did not appear" >&2
  return 1
}

unmount_all() {
  for m in $(awk '$3 ~ /^fuse/ {print $2}' /proc/self/mounts); do
    fusermount -u "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
}

# ---- tarn -----------------------------------------------------------------
TARND_PID=
start_tarnd() {  # SRC_DIR: a service whose account "bench" holds SRC_DIR
  local data=$WORK/tarnd-data
  rm -rf "$data"
  echo "bench-password" | "$BUILD/tarnd" adduser --data "$data" bench --quota 1099511627776 >/dev/null
  "$BUILD/tarnd" import --data "$data" bench "$1" >/dev/null
  "$BUILD/tarnd" serve --data "$data" > "$WORK/tarnd.out" 2> "$WORK/tarnd.err" &
  TARND_PID=$!
  for _ in $(seq 1 200); do grep -q '^ready' "$WORK/tarnd.out" 2>/dev/null && break; sleep 0.05; done
  TARN_TOKEN=$("$BUILD/tarnd" token --data "$data" bench)
}

mount_tarn() {  # SRC_DIR MOUNTPOINT [extra mount.tarn args]
  local src=$1 mnt=$2
  shift 2
  [ -n "$TARND_PID" ] || start_tarnd "$src"
  mkdir -p "$mnt"
  "$BUILD/mount.tarn" -a "$TARN_TOKEN" "$@" "$mnt"
  wait_mount "$mnt"
  # The mount answers while its mirror is still replaying the account's
  # history; the scripts wait for an entry imported last before timing.
  ls "$mnt" > /dev/null
}

# ---- in-memory limit ------------------------------------------------------
mount_memfs() {  # SRC_DIR MOUNTPOINT
  mkdir -p "$2"
  "$BUILD/bench/memfs" --import "$1" "$2"
  wait_mount "$2"
}

# ---- sshfs over a local sshd ---------------------------------------------
SSHD_PORT=2222
start_sshd() {
  [ -f "$WORK/ssh/sshd_config" ] && return 0
  mkdir -p "$WORK/ssh"
  chmod 700 "$WORK/ssh"
  ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/client_key"
  cp "$WORK/ssh/client_key.pub" "$WORK/ssh/authorized_keys"
  cat > "$WORK/ssh/sshd_config" <<EOF
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $WORK/ssh/host_key
AuthorizedKeysFile $WORK/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
StrictModes no
UsePAM no
Subsystem sftp internal-sftp
PidFile $WORK/ssh/sshd.pid
EOF
  mkdir -p /run/sshd
  /usr/sbin/sshd -f "$WORK/ssh/sshd_config"
  for _ in $(seq 1 50); do [ -f "$WORK/ssh/sshd.pid" ] && break; sleep 0.1; done
}

mount_sshfs() {  # SRC_DIR MOUNTPOINT
  start_sshd
  mkdir -p "$2"
  sshfs -p "$SSHD_PORT" -o IdentityFile="$WORK/ssh/client_key" -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "root@127.0.0.1:$1" "$2"
  wait_mount "$2"
}

mount_rclone() {  # SRC_DIR MOUNTPOINT [extra rclone args]
  start_sshd
  local src=$1 mnt=$2
  shift 2
  mkdir -p "$mnt"
  cat > "$WORK/rclone.conf" <<EOF
[local]
type = sftp
host = 127.0.0.1
port = $SSHD_PORT
user = root
key_file = $WORK/ssh/client_key
EOF
  rclone --config "$WORK/rclone.conf" mount "local:$src" "$mnt" --daemon "$@" \
    --log-file "$WORK/rclone.log"
  wait_mount "$mnt"
}

# ---- figures --------------------------------------------------------------
# dd_mbps FILE BS: reads FILE with dd and prints MB/s.
dd_mbps() {
  local out
  out=$(dd if="$1" of=/dev/null bs="$2" 2>&1 | tail -1)
  # bytes / seconds from dd's summary line
  local bytes secs
  bytes=$(echo "$out" | awk '{print $1}')
  secs=$(echo "$out" | sed -E 's/.*copied, ([0-9.e+-]+) s.*/\1/')
  awk -v b="$bytes" -v s="$secs" 'BEGIN{ printf "%.0f", b / s / 1e6 }'
}

drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

# ---- peers for the benchmark scripts ---------------------------------------
# The scripts bring one peer up at a time, run their workloads on it and take
# it down again, so no other FUSE daemon competes for the CPU. Each daemon
# runs in the foreground (-f) as our own child, so its process id is known:
# teardown ends exactly the processes a script started. A peer that is
# missing or does not come up is skipped; its figures read "n/a".

BENCH_PEERS=${BENCH_PEERS:-"tarn sshfs rclone memfs"}
# stderr of the daemons and of failed workloads; outside /tmp, so that it
# outlives the namespace of the run
BENCH_LOG=${BENCH_LOG:-$BUILD/bench.log}
declare -A PEER_PID=()

note() { echo "$*" >&2; }

# wait_peer MOUNTPOINT PID SECONDS: the mount appeared while PID still runs.
wait_peer() {
  local end=$(( $(date +%s) + $3 ))
  while [ "$(date +%s)" -le "$end" ]; do
    grep -q " $1 fuse" /proc/self/mounts && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# The service of the tarn peer, started on first use: one account holding a
# copy of SRC (then of each MORE folder, imported after it, so their entries
# come last in the account's history). Every step is checked, since a
# failure here must only skip the tarn column.
tarnd_up() {  # SRC [MORE...]
  [ -n "$TARND_PID" ] && kill -0 "$TARND_PID" 2>/dev/null && return 0
  [ -x "$BUILD/tarnd" ] && [ -x "$BUILD/mount.tarn" ] || { note "tarn: $BUILD/tarnd or mount.tarn not built"; return 1; }
  local data=$WORK/tarnd-data t0
  rm -rf "$data"
  echo "bench-password" | "$BUILD/tarnd" adduser --data "$data" bench --quota 1099511627776 \
    >/dev/null 2>>"$BENCH_LOG" || { note "tarn: tarnd adduser failed"; return 1; }
  t0=$(date +%s%N)
  local dir
  for dir in "$@"; do
    "$BUILD/tarnd" import --data "$data" bench "$dir" >/dev/null 2>>"$BENCH_LOG" \
      || { note "tarn: tarnd import of $dir failed"; return 1; }
  done
  note "tarn: imported $* into tarnd in $(elapsed "$t0") s"
  "$BUILD/tarnd" serve --data "$data" > "$WORK/tarnd.out" 2>> "$BENCH_LOG" &
  TARND_PID=$!
  for _ in $(seq 1 200); do
    grep -q '^ready' "$WORK/tarnd.out" 2>/dev/null && break
    kill -0 "$TARND_PID" 2>/dev/null || break
    sleep 0.05
  done
  grep -q '^ready' "$WORK/tarnd.out" 2>/dev/null || { note "tarn: tarnd serve did not get ready"; tarnd_down; return 1; }
  TARN_TOKEN=$("$BUILD/tarnd" token --data "$data" bench 2>>"$BENCH_LOG") || TARN_TOKEN=
  [ -n "$TARN_TOKEN" ] || { note "tarn: no token"; tarnd_down; return 1; }
}

tarnd_down() {
  [ -n "$TARND_PID" ] || return 0
  kill "$TARND_PID" 2>/dev/null || true
  wait "$TARND_PID" 2>/dev/null || true
  TARND_PID=
}

sshd_down() {
  [ -f "$WORK/ssh/sshd.pid" ] && kill "$(cat "$WORK/ssh/sshd.pid")" 2>/dev/null || true
  rm -rf "$WORK/ssh"
}

# peer_up NAME SRC MOUNTPOINT: mounts peer NAME serving the local folder SRC.
peer_up() {
  local name=$1 src=$2 mnt=$3
  mkdir -p "$mnt"
  case $name in
    tarn)
      tarnd_up "$src" || return 1
      "$BUILD/mount.tarn" -a "$TARN_TOKEN" -f "$mnt" 2>>"$BENCH_LOG" &
      ;;
    sshfs)
      have sshfs && [ -x /usr/sbin/sshd ] || { note "sshfs: not installed"; return 1; }
      start_sshd >/dev/null 2>>"$BENCH_LOG" || { note "sshfs: sshd did not start"; return 1; }
      sshfs -f -p "$SSHD_PORT" -o IdentityFile="$WORK/ssh/client_key" -o StrictHostKeyChecking=no \
        -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "root@127.0.0.1:$src" "$mnt" 2>>"$BENCH_LOG" &
      ;;
    rclone)
      have rclone && [ -x /usr/sbin/sshd ] || { note "rclone: not installed"; return 1; }
      start_sshd >/dev/null 2>>"$BENCH_LOG" || { note "rclone: sshd did not start"; return 1; }
      cat > "$WORK/rclone.conf" <<EOC
[local]
type = sftp
host = 127.0.0.1
port = $SSHD_PORT
user = root
key_file = $WORK/ssh/client_key
disable_hashcheck = true
EOC
      rclone --config "$WORK/rclone.conf" mount "local:$src" "$mnt" --log-file "$WORK/rclone.log" \
        2>>"$BENCH_LOG" &
      ;;
    memfs)
      [ -x "$BUILD/bench/memfs" ] || { note "memfs: $BUILD/bench/memfs not built"; return 1; }
      "$BUILD/bench/memfs" --import "$src" -f "$mnt" 2>>"$BENCH_LOG" &
      ;;
    *) note "unknown peer $name"; return 1 ;;
  esac
  PEER_PID[$name]=$!
  if ! wait_peer "$mnt" "${PEER_PID[$name]}" 120; then
    note "$name: mount at $mnt did not appear (see $BENCH_LOG)"
    peer_down "$name" "$mnt"
    return 1
  fi
}

# peer_down NAME MOUNTPOINT: unmounts and ends that peer's daemon; a daemon
# that hangs is killed after a few seconds.
peer_down() {
  local name=$1 mnt=$2 pid=${PEER_PID[$1]:-}
  if grep -q " $mnt fuse" /proc/self/mounts; then
    fusermount -u "$mnt" 2>/dev/null || fusermount -uz "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  fi
  if [ -n "$pid" ]; then
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill "$pid" 2>/dev/null && sleep 0.5 || true
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  unset "PEER_PID[$name]"
}

# Folders a script made for its data, removed by the cleanup (/tmp is a
# tmpfs inside tests/ns_run, so what stays takes memory from the next run).
SCRATCH=()
scratch() { SCRATCH+=("$@"); mkdir -p "$@"; }

# Ends everything a script started: its mounts, daemons, tarnd and sshd.
bench_cleanup() {
  local name
  for name in "${!PEER_PID[@]}"; do peer_down "$name" "$WORK/mnt/$name"; done
  tarnd_down
  sshd_down
  rm -rf "${SCRATCH[@]}" "$WORK/tarnd-data"
}

# ---- measuring --------------------------------------------------------------

elapsed() {  # T0 from date +%s%N: seconds since, 3 decimals
  awk -v a="$1" -v b="$(date +%s%N)" 'BEGIN{ printf "%.3f", (b - a) / 1e9 }'
}

# time_cmd LIMIT CMD...: runs CMD (output discarded) and prints its wall time
# in seconds; fails when CMD fails or runs longer than LIMIT seconds.
time_cmd() {
  local limit=$1 t0
  shift
  t0=$(date +%s%N)
  timeout -s KILL "$limit" "$@" >/dev/null 2>>"$BENCH_LOG" || { note "failed or timed out: $*"; return 1; }
  elapsed "$t0"
}

# dd_rate LIMIT EXPECTED_BYTES dd-ARGS...: runs dd and prints MB/s; fails when
# dd fails, runs longer than LIMIT seconds or moves a different byte count.
dd_rate() {
  local limit=$1 want=$2 out bytes secs
  shift 2
  out=$(LC_ALL=C timeout -s KILL "$limit" dd "$@" 2>&1) || { note "dd failed: $* ($(echo "$out" | tail -1))"; return 1; }
  out=$(echo "$out" | grep 'copied' | tail -1)
  bytes=$(echo "$out" | awk '{print $1}')
  secs=$(echo "$out" | sed -E 's/.*copied, ([0-9.e+-]+) s.*/\1/')
  [ "$bytes" = "$want" ] || { note "dd moved $bytes bytes, not $want: $*"; return 1; }
  awk -v b="$bytes" -v s="$secs" 'BEGIN{ printf "%.0f", b / s / 1e6 }'
}

# ---- the table --------------------------------------------------------------
# record OP KIND PEER VALUE: KIND is "rate" (higher is better) or "time"
# (seconds, lower is better). The ratio columns give tarn's speed over the
# peer's, so above 1 means tarn is faster for either kind.

declare -A FIG=() OP_KIND=()
OPS=()

record() {
  local op=$1 kind=$2 peer=$3 value=$4
  if [ -z "${OP_KIND[$op]:-}" ]; then
    OPS+=("$op")
    OP_KIND[$op]=$kind
  fi
  FIG["$op|$peer"]=$value
}

speed_ratio() {  # KIND TARN PEER
  awk -v k="$1" -v a="$2" -v b="$3" 'BEGIN{
    if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || a + 0 <= 0 || b + 0 <= 0) { printf "n/a"; exit }
    if (k == "time") printf "%.2f", b / a; else printf "%.2f", a / b }'
}

print_table() {  # TITLE
  local op w=10 f
  for op in "${OPS[@]}"; do [ "${#op}" -gt "$w" ] && w=${#op}; done
  echo
  echo "$1"
  printf "%-${w}s %9s %9s %9s %9s %11s %11s %11s\n" operation tarn sshfs rclone memfs \
    tarn/sshfs tarn/rclone tarn/memfs
  for op in "${OPS[@]}"; do
    local t=${FIG["$op|tarn"]:-n/a} s=${FIG["$op|sshfs"]:-n/a} r=${FIG["$op|rclone"]:-n/a} m=${FIG["$op|memfs"]:-n/a}
    local k=${OP_KIND[$op]}
    printf "%-${w}s %9s %9s %9s %9s %11s %11s %11s\n" "$op" "$t" "$s" "$r" "$m" \
      "$(speed_ratio "$k" "$t" "$s")" "$(speed_ratio "$k" "$t" "$r")" "$(speed_ratio "$k" "$t" "$m")"
  done
  echo "(ratios: tarn's speed over the peer's; above 1 tarn is faster. MB/s, IOPS and per second: higher is better; s, MiB and bytes: lower is better)"
}

# bench_enter: re-runs the calling script inside tests/ns_run unless it is
# already there, and arranges the cleanup. Call as: bench_enter "$0" "$@".
bench_enter() {
  if [ "${TARN_IN_NS:-}" != "1" ]; then
    exec "$BENCH_TOP/tests/ns_run" bash "$@"
  fi
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  mkdir -p "$WORK/mnt" "$(dirname "$BENCH_LOG")"
  echo "---- $(date -u '+%F %T') $*" >> "$BENCH_LOG"
}
