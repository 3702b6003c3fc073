#!/usr/bin/env bash
# Slow-link benchmark: what a page cache on disk gives across a remount when
# the service is far away. tarnd and the sshd of sshfs and rclone are
# reached through bench/slowproxy, which holds every byte SLOW_DELAY_MS
# (20 ms) each way, and a tbf qdisc on the proxy's ports of the loopback
# device passes at most SLOW_RATE (200 Mbit/s) each way; the rest of the
# namespace's loopback is not shaped. A check of the link (round trip and
# bulk rate through the proxy) is printed first.
# Slow link, per column (tarn memory-only, tarn with the disk cache, sshfs,
# rclone with its full VFS cache): a cold read of a SLOW_MB file after a
# fresh mount (empty caches), a cold read of a tree of SLOW_FILES small files,
# then unmount, mount again on the same cache folder, and both again.
# Loopback (no proxy): the same cold read and re-read after remount for
# tarn, tarn with the disk cache and memfs_ll (the limit of the FUSE path).
# The kernel's caches are dropped before every timed read. Cells are medians
# of SLOW_REPEAT rounds on the slow link (the re-reads of tarn-disk and
# rclone-full REPEAT times a round, each after its own remount) and of REPEAT
# rounds on loopback, rounds going column after column.
# Usage: bench/slowlink.sh   (SLOW_MB=256 SLOW_FILES=200 SLOW_FILE_KB=64
#        SLOW_DELAY_MS=20 SLOW_RATE=200mbit SLOW_DISK_CACHE=4G SLOW_REPEAT=1 REPEAT=3
#        SLOW_PARTS="slow loop" BENCH_PEERS="tarn tarn-disk sshfs rclone-full memfs_ll"
#        MOUNT_TARN=/path/to/mount.tarn: a binary with --cache-dir)
BENCH_PEERS=${BENCH_PEERS:-"tarn tarn-disk sshfs rclone-full memfs_ll"}
source "$(dirname "$0")/lib.sh"
bench_enter "$0" "$@"

SLOW_MB=${SLOW_MB:-256}
SLOW_FILES=${SLOW_FILES:-200}
SLOW_FILE_KB=${SLOW_FILE_KB:-64}
SLOW_DELAY_MS=${SLOW_DELAY_MS:-20}
SLOW_RATE=${SLOW_RATE:-200mbit}
SLOW_DISK_CACHE=${SLOW_DISK_CACHE:-4G}
SLOW_PARTS=${SLOW_PARTS:-"slow loop"}
# Rounds: what the shaped link sets moves by 1% or less from round to round,
# so one round by default there; the re-reads from the caches on disk and
# the loopback rows, which the machine sets, are taken REPEAT times.
SLOW_REPEAT=${SLOW_REPEAT:-1}
REPEAT=${REPEAT:-3}
# The proxy's ports: to tarnd (80), to the sshd, and to its own test peer.
TARN_PROXY_PORT=8080
SSH_PROXY_PORT=8022
CHECK_PROXY_PORT=8099
CHECK_PORT=8098
PROXY=$BUILD/bench/slowproxy

SRC=$WORK/src-slow
LAST=$WORK/src-slow-last
DISK_DIR=$WORK/tarn-disk-cache
BYTES=$((SLOW_MB * 1048576))
TREE_BYTES=$((SLOW_FILES * SLOW_FILE_KB * 1024))

note "slowlink: making a $SLOW_MB MiB file and $SLOW_FILES files of $SLOW_FILE_KB KiB in $SRC"
scratch "$SRC/small" "$LAST/zz-last"
head -c "$BYTES" /dev/urandom > "$SRC/big.bin"
for i in $(seq 1 "$SLOW_FILES"); do head -c $((SLOW_FILE_KB * 1024)) /dev/urandom > "$SRC/small/f$i"; done
# tarn's mirror fills while the account's history replays: the marker is
# imported last, so once it answers the whole tree is there.
touch "$LAST/zz-last/marker"

# ---- the link ---------------------------------------------------------------
PROXY_PIDS=()
link_down() {
  local p
  for p in "${PROXY_PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  PROXY_PIDS=()
  tc qdisc del dev lo root 2>/dev/null || true
}
trap 'link_down; bench_cleanup' EXIT

# link_up: the proxy on its three ports and the rate limit on their traffic.
# An htb root sends what no filter picks straight through, unshaped; packets
# from a proxy port (toward the mounts: "down") go to one tbf, packets to a
# proxy port ("up") to another, so each direction has the whole rate.
link_up() {
  [ -x "$PROXY" ] || { note "slowlink: $PROXY not built"; return 1; }
  "$PROXY" --serve "$CHECK_PORT" 2>>"$BENCH_LOG" &
  PROXY_PIDS+=($!)
  "$PROXY" -d "$SLOW_DELAY_MS" "$TARN_PROXY_PORT" 127.0.0.1:80 "$SSH_PROXY_PORT" "127.0.0.1:$SSHD_PORT" \
    "$CHECK_PROXY_PORT" "127.0.0.1:$CHECK_PORT" > "$WORK/proxy.out" 2>>"$BENCH_LOG" &
  PROXY_PIDS+=($!)
  for _ in $(seq 1 100); do grep -q '^ready' "$WORK/proxy.out" 2>/dev/null && break; sleep 0.05; done
  grep -q '^ready' "$WORK/proxy.out" || { note "slowlink: the proxy did not start"; return 1; }
  tc qdisc add dev lo root handle 1: htb || return 1
  local c port
  for c in 1 2; do
    tc class add dev lo parent 1: classid 1:$c htb rate 100gbit quantum 200000 || return 1
    tc qdisc add dev lo parent 1:$c handle ${c}0: tbf rate "$SLOW_RATE" burst 256kb latency 100ms || return 1
  done
  for port in "$TARN_PROXY_PORT" "$SSH_PROXY_PORT" "$CHECK_PROXY_PORT"; do
    tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport "$port" 0xffff flowid 1:1 || return 1
    tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport "$port" 0xffff flowid 1:2 || return 1
  done
}

# link_check: one ping-pong round trip (median of 20) and a bulk transfer
# each way through the proxy, against its own test peer.
link_check() {
  local out
  out=$(timeout -s KILL 120 "$PROXY" --check "127.0.0.1:$CHECK_PROXY_PORT" 20 32 2>>"$BENCH_LOG") \
    || { echo "link check: failed (see $BENCH_LOG)"; return 1; }
  echo "$out" | awk -F= -v d="$SLOW_DELAY_MS" -v r="$SLOW_RATE" '{ v[$1] = $2 } END {
    printf "link check (%s ms each way, %s each way): round trip %s ms (median of 20 ping-pongs, %s to %s), %s Mbit/s down and %s up (32 MiB each way, one round trip included)\n",
      d, r, v["rtt_ms"], v["rtt_min_ms"], v["rtt_max_ms"], v["down_mbit"], v["up_mbit"] }'
}

# ---- the columns --------------------------------------------------------------
want() { case " $BENCH_PEERS " in *" $1 "*) return 0 ;; esac; return 1; }

drop_caches() { echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }

# until_visible MNT: waits (at most 300 s) for the marker imported last.
until_visible() {
  local end=$(( $(date +%s) + 300 ))
  while [ "$(date +%s)" -le "$end" ]; do
    stat "$1/zz-last/marker" >/dev/null 2>&1 && return 0
    sleep 0.02
  done
  note "the tree did not become visible at $1"
  return 1
}

# The peer of lib.sh behind each column.
lib_peer() { case $1 in tarn-disk) echo tarn ;; *) echo "$1" ;; esac; }

# col_up COLUMN LINK FRESH: mounts COLUMN, through the proxy (LINK slow) or
# directly (loop). FRESH 1 starts from empty caches (tarn-disk's folder,
# rclone's cache), 0 mounts on what the last mount left.
NO_DISK=0  # 1 once tarn-disk failed to mount: not tried again
col_up() {
  local col=$1 link=$2 fresh=$3 mnt
  mnt=$WORK/mnt/$(lib_peer "$col")
  [ "$col" = tarn-disk ] && [ "$NO_DISK" = 1 ] && return 1
  case $col in
    tarn|tarn-disk)
      local opts=${TARN_OPTS:-}
      [ "$link" = slow ] && opts+=" --server 127.0.0.1:$TARN_PROXY_PORT"
      if [ "$col" = tarn-disk ]; then
        if [ "$fresh" = 1 ]; then rm -rf "$DISK_DIR"; mkdir -m 0700 "$DISK_DIR"; fi
        opts+=" --cache-dir $DISK_DIR --disk-cache $SLOW_DISK_CACHE"
      fi
      tarnd_up "$SRC" "$LAST" || return 1
      TARN_OPTS=$opts peer_up tarn "$SRC" "$mnt" || {
        if [ "$col" = tarn-disk ]; then
          note "tarn-disk: no mount (does $MOUNT_TARN take --cache-dir?); its column reads n/a"
          NO_DISK=1
        fi
        return 1
      }
      until_visible "$mnt" || { peer_down tarn "$mnt"; return 1; }
      ;;
    sshfs|rclone-full)
      local port=$SSHD_PORT keep=1
      [ "$link" = slow ] && port=$SSH_PROXY_PORT
      [ "$fresh" = 1 ] && keep=0
      PEER_SSH_PORT=$port RCLONE_KEEP_CACHE=$keep peer_up "$col" "$SRC" "$mnt" || return 1
      ;;
    memfs_ll) peer_up memfs_ll "$SRC" "$mnt" || return 1 ;;
    *) note "slowlink: no column $col"; return 1 ;;
  esac
}

# col_down COLUMN [LINK]: unmounts. tarn-disk's daemon is given up to 30 s
# to finish its writes to the folder and end by itself, as after a user's
# unmount (the seconds it took go to its status line).
col_down() {
  local p pid t0
  p=$(lib_peer "$1")
  pid=${PEER_PID[$p]:-}
  if [ "$1" = tarn-disk ] && [ -n "$pid" ] && grep -q " $WORK/mnt/$p fuse" /proc/self/mounts; then
    t0=$(date +%s%N)
    fusermount -u "$WORK/mnt/$p" 2>>"$BENCH_LOG" || true
    for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then
      note "tarn-disk: the daemon still runs 30 s after its unmount"
    else
      DISK_STATUS[$2]+="daemon_exit_after_unmount_s: $(elapsed "$t0")"
    fi
  fi
  peer_down "$p" "$WORK/mnt/$p"
}

# read_big MNT: MB/s of one dd of the big file, the kernel's caches dropped.
read_big() {
  drop_caches
  dd_rate 600 "$BYTES" if="$1/big.bin" of=/dev/null bs=1M
}

# read_tree MNT: seconds to list the small files and read each once (one
# cat, one file after the other), byte count checked.
read_tree() {
  local t0 bytes secs
  drop_caches
  t0=$(date +%s%N)
  bytes=$(cd "$1/small" && timeout -s KILL 600 find . -type f -exec cat {} + 2>>"$BENCH_LOG" | wc -c) \
    || { note "reading the small files at $1 failed"; return 1; }
  secs=$(elapsed "$t0")
  [ "$bytes" = "$TREE_BYTES" ] || { note "read $bytes bytes of the small files at $1, not $TREE_BYTES"; return 1; }
  echo "$secs"
}

declare -A DISK_STATUS=()
# The disk cache's own account after a timed read, when the mount's status
# view has one: its index's memory per page, its pages, hits and misses, and
# the pages still being written. Kept per link and read, the last round's.
disk_status() {  # MNT KEY
  DISK_STATUS[$2]=$(grep -iE 'bytes[ _]per[ _]page|^disk_cache_(pages|hits|misses|writing_pages):' \
    "$1/.tarn_settings/status" 2>/dev/null | tr '\n' ' ') || true
}

op_cold="cold read ${SLOW_MB} MiB, dd bs=1M (MB/s)"
op_re="re-read after remount (MB/s)"
op_tcold="cold read of $SLOW_FILES files of $SLOW_FILE_KB KiB, find + cat (s)"
op_tre="re-read of the files after remount (s)"

# round_slow COLUMN: one round on the slow link.
round_slow() {
  local col=$1 mnt v
  mnt=$WORK/mnt/$(lib_peer "$col")
  if col_up "$col" slow 1; then
    v=$(read_big "$mnt") || v=n/a; sample "$op_cold" rate "$col" "$v"
    v=$(read_tree "$mnt") || v=n/a; sample "$op_tcold" time "$col" "$v"
    [ "$col" = tarn-disk ] && disk_status "$mnt" "slow, cold"
    col_down "$col" "slow, cold"
  fi
  # The re-reads of the caches on disk are set by the machine, not the
  # link, and take a second: those go REPEAT times, each after a remount.
  local n=1 k
  case $col in tarn-disk|rclone-full) n=$REPEAT ;; esac
  for ((k = 1; k <= n; k++)); do
    col_up "$col" slow 0 || break
    v=$(read_big "$mnt") || v=n/a; sample "$op_re" rate "$col" "$v"
    v=$(read_tree "$mnt") || v=n/a; sample "$op_tre" time "$col" "$v"
    [ "$col" = tarn-disk ] && disk_status "$mnt" "slow, re-read"
    col_down "$col" "slow, re-read"
  done
}

op_lcold="cold read ${SLOW_MB} MiB on loopback, dd bs=1M (MB/s)"
op_lre="re-read after remount on loopback (tarn-disk: from the disk cache) (MB/s)"

round_loop() {
  local col=$1 mnt v
  mnt=$WORK/mnt/$(lib_peer "$col")
  if col_up "$col" loop 1; then
    v=$(read_big "$mnt") || v=n/a; sample "$op_lcold" rate "$col" "$v"
    [ "$col" = tarn-disk ] && disk_status "$mnt" "loopback, cold"
    col_down "$col" "loopback, cold"
  fi
  if col_up "$col" loop 0; then
    v=$(read_big "$mnt") || v=n/a; sample "$op_lre" rate "$col" "$v"
    [ "$col" = tarn-disk ] && disk_status "$mnt" "loopback, re-read"
    col_down "$col" "loopback, re-read"
  fi
}

# Starts a new table (print_table and print_spread read these).
reset_table() { OPS=(); FIG=(); OP_KIND=(); SAMPLES=(); }

case " $SLOW_PARTS " in *" slow "*)
  if ! link_up; then
    note "slowlink: no slow link (root and tc with htb and tbf needed; see $BENCH_LOG)"
  else
    echo
    link_check || true
    # Rows in table order, n/a until measured.
    record "$op_cold" rate tarn n/a; record "$op_re" rate tarn n/a
    record "$op_tcold" time tarn n/a; record "$op_tre" time tarn n/a
    for ((r = 1; r <= SLOW_REPEAT; r++)); do
      for col in tarn tarn-disk sshfs rclone-full; do
        want "$col" || continue
        note "slowlink: slow link, round $r of $SLOW_REPEAT, $col"
        round_slow "$col"
      done
    done
    finish_samples
    TABLE_COLS="tarn tarn-disk sshfs rclone-full"
    TABLE_RATIOS="tarn-disk/tarn tarn-disk/rclone-full tarn-disk/sshfs tarn/rclone-full"
    print_table "slowlink: ${SLOW_DELAY_MS} ms each way, ${SLOW_RATE}; a $SLOW_MB MiB file and $SLOW_FILES files of $SLOW_FILE_KB KiB; medians of $SLOW_REPEAT round(s), re-reads of the caches on disk $REPEAT a round; each cold read on a fresh mount with empty caches, each re-read after a remount on the same cache"
    print_spread
    link_check || true
  fi
  link_down
  ;;
esac

case " $SLOW_PARTS " in *" loop "*)
  reset_table
  record "$op_lcold" rate tarn n/a; record "$op_lre" rate tarn n/a
  for ((r = 1; r <= REPEAT; r++)); do
    for col in tarn tarn-disk memfs_ll; do
      want "$col" || continue
      note "slowlink: loopback, round $r of $REPEAT, $col"
      round_loop "$col"
    done
  done
  finish_samples
  TABLE_COLS="tarn tarn-disk memfs_ll"
  TABLE_RATIOS="tarn-disk/memfs_ll tarn-disk/tarn"
  print_table "slowlink, loopback (no proxy): the same $SLOW_MB MiB file; medians of $REPEAT"
  print_spread
  ;;
esac

if [ "${#DISK_STATUS[@]}" -gt 0 ]; then
  echo "tarn-disk's status right after the timed reads of its last round:"
  for k in "slow, cold" "slow, re-read" "loopback, cold" "loopback, re-read"; do
    [ -n "${DISK_STATUS[$k]:-}" ] && echo "  $k: ${DISK_STATUS[$k]}"
  done
fi
exit 0
