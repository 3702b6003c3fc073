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
  # The mirror is complete once the first listing answers.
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
