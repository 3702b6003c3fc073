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
# (WORK is made by bench_enter, inside the private /tmp of the run)

have() { command -v "$1" >/dev/null 2>&1; }

# ---- the local sshd of sshfs and rclone --------------------------------------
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
TARND_PID=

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

# The daemon of the tarn peer, and of a second, older tarn ("tarn-old",
# when MOUNT_TARN_OLD names its binary): both mount the same tarnd.
MOUNT_TARN=${MOUNT_TARN:-$BUILD/mount.tarn}
MOUNT_TARN_OLD=${MOUNT_TARN_OLD:-}

# The service of the tarn peer, started on first use: one account holding a
# copy of SRC (then of each MORE folder, imported after it, so their entries
# come last in the account's history). Every step is checked, since a
# failure here must only skip the tarn column.
tarnd_up() {  # SRC [MORE...]
  [ -n "$TARND_PID" ] && kill -0 "$TARND_PID" 2>/dev/null && return 0
  [ -x "$BUILD/tarnd" ] || { note "tarn: $BUILD/tarnd not built"; return 1; }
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
  # A TLS listener too, with a certificate made here for the API host; a
  # TLS mount trusts it through SSL_CERT_FILE (see peer_up tarn-tls).
  local tls=()
  if have openssl && make_tls_cert; then
    tls=(--tls-cert "$WORK/tls/cert.pem" --tls-key "$WORK/tls/key.pem")
  fi
  "$BUILD/tarnd" serve --data "$data" "${tls[@]}" > "$WORK/tarnd.out" 2>> "$BENCH_LOG" &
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

# A self-signed certificate for "localhost" (the API host of the build),
# made once per run in the run's private /tmp.
make_tls_cert() {
  [ -f "$WORK/tls/cert.pem" ] && return 0
  mkdir -p "$WORK/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$WORK/tls/key.pem" \
    -out "$WORK/tls/cert.pem" >/dev/null 2>&1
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

# rclone's remote: the local sshd over sftp, without the md5sum over ssh
# after every upload (which would measure the shell, not the transfer).
# PEER_SSH_PORT: the port sshfs and rclone connect to instead of the sshd's
# own (a proxy in front of it).
write_rclone_conf() {
  cat > "$WORK/rclone.conf" <<EOC
[local]
type = sftp
host = 127.0.0.1
port = ${PEER_SSH_PORT:-$SSHD_PORT}
user = root
key_file = $WORK/ssh/client_key
disable_hashcheck = true
EOC
}

# rclone-full's flags: the whole-file cache, a large read-ahead on top of a
# 64 MiB buffer, 255 KiB sftp packets (the most OpenSSH's server takes) with
# 64 of them in flight, and 1 MiB of kernel readahead.
RCLONE_FULL_ARGS=${RCLONE_FULL_ARGS:-"--vfs-cache-mode full --buffer-size 64M --vfs-read-ahead 256M
  --vfs-read-chunk-size 32M --sftp-chunk-size 255k --sftp-concurrency 64 --max-read-ahead 1M"}

# peer_up NAME SRC MOUNTPOINT: mounts peer NAME serving the local folder SRC
# (tarn, tarn-old, tarn-tls, sshfs, rclone, rclone-full, memfs or memfs_ll).
# PEER_ARGS: more arguments for the daemons of tarn and memfs (split), such
# as -d.
peer_up() {
  local name=$1 src=$2 mnt=$3
  mkdir -p "$mnt"
  case $name in
    tarn)
      [ -x "$MOUNT_TARN" ] || { note "tarn: $MOUNT_TARN not built"; return 1; }
      tarnd_up "$src" || return 1
      # shellcheck disable=SC2086 # TARN_OPTS: more mount.tarn arguments, split
      "$MOUNT_TARN" -a "$TARN_TOKEN" ${TARN_OPTS:-} ${PEER_ARGS:-} -f "$mnt" 2>>"$BENCH_LOG" &
      ;;
    tarn-old)
      [ -n "$MOUNT_TARN_OLD" ] && [ -x "$MOUNT_TARN_OLD" ] || { note "tarn-old: MOUNT_TARN_OLD names no binary"; return 1; }
      tarnd_up "$src" || return 1
      # shellcheck disable=SC2086
      "$MOUNT_TARN_OLD" -a "$TARN_TOKEN" ${TARN_OPTS:-} ${PEER_ARGS:-} -f "$mnt" 2>>"$BENCH_LOG" &
      ;;
    tarn-tls)
      # The same service over TLS (-s, port 443), trusting the run's own
      # certificate the way a user's system trusts the real service's.
      [ -x "$MOUNT_TARN" ] || { note "tarn-tls: $MOUNT_TARN not built"; return 1; }
      tarnd_up "$src" || return 1
      [ -f "$WORK/tls/cert.pem" ] || { note "tarn-tls: no TLS listener (openssl missing?)"; return 1; }
      # shellcheck disable=SC2086
      SSL_CERT_FILE=$WORK/tls/cert.pem "$MOUNT_TARN" -s -a "$TARN_TOKEN" ${TARN_OPTS:-} ${PEER_ARGS:-} -f "$mnt" 2>>"$BENCH_LOG" &
      ;;
    sshfs)
      have sshfs && [ -x /usr/sbin/sshd ] || { note "sshfs: not installed"; return 1; }
      start_sshd >/dev/null 2>>"$BENCH_LOG" || { note "sshfs: sshd did not start"; return 1; }
      sshfs -f -p "${PEER_SSH_PORT:-$SSHD_PORT}" -o IdentityFile="$WORK/ssh/client_key" -o StrictHostKeyChecking=no \
        -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "root@127.0.0.1:$src" "$mnt" 2>>"$BENCH_LOG" &
      ;;
    rclone)
      have rclone && [ -x /usr/sbin/sshd ] || { note "rclone: not installed"; return 1; }
      start_sshd >/dev/null 2>>"$BENCH_LOG" || { note "rclone: sshd did not start"; return 1; }
      write_rclone_conf
      rclone --config "$WORK/rclone.conf" mount "local:$src" "$mnt" --log-file "$WORK/rclone.log" \
        2>>"$BENCH_LOG" &
      ;;
    rclone-full)
      # rclone with its whole-file cache and read-ahead: what its users run
      # for speed. The flags are RCLONE_FULL_ARGS (defaults above).
      have rclone && [ -x /usr/sbin/sshd ] || { note "rclone: not installed"; return 1; }
      start_sshd >/dev/null 2>>"$BENCH_LOG" || { note "rclone: sshd did not start"; return 1; }
      write_rclone_conf
      # RCLONE_KEEP_CACHE=1: mount on the cache of the last mount (a remount)
      [ "${RCLONE_KEEP_CACHE:-}" = 1 ] || rm -rf "$WORK/rclone-cache"
      # shellcheck disable=SC2086
      rclone --config "$WORK/rclone.conf" mount "local:$src" "$mnt" --log-file "$WORK/rclone.log" \
        --cache-dir "$WORK/rclone-cache" $RCLONE_FULL_ARGS 2>>"$BENCH_LOG" &
      ;;
    memfs)
      [ -x "$BUILD/bench/memfs" ] || { note "memfs: $BUILD/bench/memfs not built"; return 1; }
      # shellcheck disable=SC2086
      "$BUILD/bench/memfs" --import "$src" ${PEER_ARGS:-} -f "$mnt" 2>>"$BENCH_LOG" &
      ;;
    memfs_ll|memfs_ll-wb)
      # memfs on libfuse 3's low-level API; memfs_ll-wb with the kernel's
      # write-back cache. MEMFS_LL_ARGS: more memfs_ll arguments for both
      # (--writeback, --no-opendir).
      [ -x "$BUILD/bench/memfs_ll" ] || { note "$name: $BUILD/bench/memfs_ll not built"; return 1; }
      local wb=
      [ "$name" = memfs_ll-wb ] && wb=--writeback
      # shellcheck disable=SC2086
      "$BUILD/bench/memfs_ll" --import "$src" $wb ${MEMFS_LL_ARGS:-} ${PEER_ARGS:-} -f "$mnt" 2>>"$BENCH_LOG" &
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
  rm -rf "${SCRATCH[@]}" "$WORK/tarnd-data" "$WORK/rclone-cache"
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

# The columns of print_table: the peers, then ratios A/B of A's speed over
# B's. A script whose peers differ sets both before printing.
TABLE_COLS=${TABLE_COLS:-"tarn sshfs rclone memfs"}
TABLE_RATIOS=${TABLE_RATIOS:-"tarn/sshfs tarn/rclone tarn/memfs"}

ratio_width() { local w=${#1}; [ "$w" -lt 12 ] && w=12; echo "$w"; }

print_table() {  # TITLE
  local op w=10 c a b line
  for op in "${OPS[@]}"; do [ "${#op}" -gt "$w" ] && w=${#op}; done
  echo
  echo "$1"
  line=$(printf "%-${w}s" operation)
  for c in $TABLE_COLS; do line+=$(printf " %11s" "$c"); done
  for c in $TABLE_RATIOS; do line+=$(printf " %*s" "$(ratio_width "$c")" "$c"); done
  echo "$line"
  for op in "${OPS[@]}"; do
    line=$(printf "%-${w}s" "$op")
    for c in $TABLE_COLS; do line+=$(printf " %11s" "${FIG["$op|$c"]:-n/a}"); done
    for c in $TABLE_RATIOS; do
      a=${c%/*} b=${c#*/}
      line+=$(printf " %*s" "$(ratio_width "$c")" "$(speed_ratio "${OP_KIND[$op]}" "${FIG["$op|$a"]:-n/a}" "${FIG["$op|$b"]:-n/a}")")
    done
    echo "$line"
  done
  echo "(ratios: the first peer's speed over the second's; above 1 the first is faster. MB/s, IOPS and per second: higher is better; s, MiB and bytes: lower is better)"
}

# ---- repeated figures ---------------------------------------------------------
# sample OP KIND PEER VALUE: one measurement of a row that is taken several
# times; finish_samples then records each cell's median (n/a samples are
# left out; a cell without a figure stays n/a) and keeps the spread.
declare -A SAMPLES=()
sample() {
  [ -n "${OP_KIND[$1]:-}" ] || record "$1" "$2" "$3" n/a
  [ "$4" = n/a ] && return 0
  SAMPLES["$1|$3"]+="$4 "
}

# median of the numbers given
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else { m = (v[NR / 2] + v[NR / 2 + 1]) / 2; printf(m >= 100 ? "%.0f\n" : "%.4g\n", m) } }'; }

finish_samples() {
  local key
  for key in "${!SAMPLES[@]}"; do
    # shellcheck disable=SC2086
    FIG[$key]=$(median ${SAMPLES[$key]})
  done
}

# print_spread: the spread of each cell's samples, (max - min) / median in
# percent, in the table's layout, so a reader can tell a real difference
# from the noise of a shared machine; the samples themselves go to the log.
print_spread() {
  local op c v line
  echo "spread of the samples, (max - min) / median:"
  line=$(printf "%-50s" operation)
  for c in $TABLE_COLS; do line+=$(printf " %11s" "$c"); done
  echo "$line"
  for op in "${OPS[@]}"; do
    line=$(printf "%-50.50s" "$op")
    for c in $TABLE_COLS; do
      v=${SAMPLES["$op|$c"]:-}
      [ -z "$v" ] || echo "samples: $op | $c: $v" >> "$BENCH_LOG"
      # shellcheck disable=SC2086
      line+=$(printf " %11s" "$( [ -n "$v" ] && printf '%s\n' $v | sort -g | awk '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        if (m > 0) printf "%.0f%%", (v[NR] - v[1]) / m * 100; else printf "-" }' || echo -)")
    done
    echo "$line"
  done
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

# tarnd alone reading big.bin (BYTES long) on one connection with rtt_bench:
# 64 KiB pages 32 in flight into row op64, runs of 1 MiB 8 in flight into
# row op1m, both in column col; tls is --tls or empty.
service_reads() {  # TLS COL OP64 OP1M
  local tls=$1 col=$2 spec op page window out
  for spec in "$3|65536|32" "$4|1048576|8"; do
    IFS='|' read -r op page window <<< "$spec"
    # shellcheck disable=SC2086 # tls: one argument or none
    out=$(SSL_CERT_FILE=$WORK/tls/cert.pem timeout -s KILL 120 "$BUILD/bench/rtt_bench" --read $tls \
      "$TARN_TOKEN" big.bin "$page" "$window" 2>>"$BENCH_LOG") || out=
    if [ "$(echo "$out" | sed -n 's/^read_bytes=//p')" = "$BYTES" ]; then
      sample "$op" rate "$col" "$(echo "$out" | sed -n 's/^read_mbps=//p')"
    else
      note "rtt_bench --read $tls $page $window failed"
    fi
  done
}
