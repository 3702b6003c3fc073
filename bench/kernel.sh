#!/usr/bin/env bash
# What the kernel can keep: the rows that a FUSE daemon wins when the kernel
# keeps names, attributes, misses, listings and pages, and when requests are
# large. For each peer, on a fresh mount per round: ls -lR of a tree of
# TREE_TOP x TREE_SUB x TREE_FILES files (10,000 by default) right after
# the mount, stat of every file of it again KERNEL_PAUSE seconds later (2,
# past the 1-second timeouts libfuse gives by default), find of it, KERNEL_MISS_ROUNDS
# passes of stat over KERNEL_MISSES missing names (1,000 stats of 100
# names), a cold read of a KERNEL_MB file (1 GiB) and a write of as much
# with fsync. Every cell is the median of REPEAT rounds; rounds go peer
# after peer. Then, unless KERNEL_COUNT=0, one more mount per tarn and memfs
# peer with -d counts the requests each row sent to the daemon.
# The peers: tarn (MOUNT_TARN, this build's mount.tarn by default),
# tarn-old (MOUNT_TARN_OLD, when set: another mount.tarn against the same
# tarnd), memfs (libfuse 2, high-level), memfs_ll (libfuse 3, low-level),
# and sshfs and rclone when installed.
# Usage: bench/kernel.sh   (TREE_TOP=10 TREE_SUB=10 TREE_FILES=100
#        KERNEL_MB=1024 KERNEL_MISSES=100 KERNEL_MISS_ROUNDS=10 KERNEL_PAUSE=2 REPEAT=3
#        KERNEL_COUNT=1 MOUNT_TARN=build/mount.tarn MOUNT_TARN_OLD=
#        BENCH_PEERS="tarn-old tarn memfs memfs_ll sshfs rclone")
# A quick look (under two minutes):
#        TREE_FILES=20 KERNEL_MB=64 bash bench/kernel.sh
if [ -z "${BENCH_PEERS:-}" ]; then
  # The default peers: tarn-old when a binary is named, sshfs and rclone
  # when installed.
  BENCH_PEERS="tarn memfs memfs_ll"
  [ -n "${MOUNT_TARN_OLD:-}" ] && BENCH_PEERS="tarn-old $BENCH_PEERS"
  command -v sshfs >/dev/null 2>&1 && BENCH_PEERS+=" sshfs"
  command -v rclone >/dev/null 2>&1 && BENCH_PEERS+=" rclone"
fi
source "$(dirname "$0")/lib.sh"
bench_enter "$0" "$@"

TREE_TOP=${TREE_TOP:-10}
TREE_SUB=${TREE_SUB:-10}
TREE_FILES=${TREE_FILES:-100}
KERNEL_MB=${KERNEL_MB:-1024}
KERNEL_MISSES=${KERNEL_MISSES:-100}
KERNEL_MISS_ROUNDS=${KERNEL_MISS_ROUNDS:-10}
KERNEL_COUNT=${KERNEL_COUNT:-1}
KERNEL_PAUSE=${KERNEL_PAUSE:-2}
REPEAT=${REPEAT:-3}

# The columns: the peers measured, in BENCH_PEERS' order; the ratios give
# the new tarn against today's, against both limits, the new limit against
# the old, and tarn against the peers people use.
TABLE_COLS=$BENCH_PEERS
TABLE_RATIOS=
in_peers() { case " $BENCH_PEERS " in *" $1 "*) return 0 ;; esac; return 1; }
for pair in tarn/tarn-old tarn/memfs tarn/memfs_ll tarn-old/memfs_ll memfs_ll/memfs tarn/sshfs tarn/rclone; do
  in_peers "${pair%/*}" && in_peers "${pair#*/}" && TABLE_RATIOS+="$pair "
done

SRC=$WORK/src-kernel
LAST=$WORK/src-kernel-last
BYTES=$((KERNEL_MB * 1048576))
NFILES=$((TREE_TOP * TREE_SUB * TREE_FILES))
NDIRS=$((TREE_TOP + TREE_TOP * TREE_SUB))
MISSES=$((KERNEL_MISSES * KERNEL_MISS_ROUNDS))

note "kernel: making a tree of $NFILES files in $NDIRS folders and a $KERNEL_MB MiB file in $SRC"
scratch "$SRC" "$SRC/tree" "$LAST/zz-last"
head -c "$BYTES" /dev/urandom > "$SRC/big.bin"
(
  cd "$SRC/tree"
  for t in $(seq 1 "$TREE_TOP"); do
    for s in $(seq 1 "$TREE_SUB"); do
      mkdir -p "d$t/s$s"
      for f in $(seq 1 "$TREE_FILES"); do echo "d$t/s$s/file-$f.txt"; done
    done
  done | xargs truncate -s 100
)
# The expected line counts and the files to stat, from the source itself.
want_lsr=$(cd "$SRC/tree" && ls -lR . | wc -l)
want_find=$(cd "$SRC/tree" && find . | wc -l)
(cd "$SRC/tree" && find . -type f -print0) > "$WORK/kernel-files"
# tarn's mirror fills while the account's history replays: the marker is
# imported last, so once it answers the whole tree is there.
touch "$LAST/zz-last/marker"

op_lsr="ls -lR of $NFILES files, cold (s)"
op_stat="stat of the $NFILES files again, ${KERNEL_PAUSE} s later (s)"
op_find="find of the tree (s)"
op_miss="$MISSES stats of $KERNEL_MISSES missing names (s)"
op_write="write $KERNEL_MB MiB + fsync (MB/s)"
op_read="cold read $KERNEL_MB MiB, dd bs=1M (MB/s)"
for op in "$op_lsr" "$op_stat" "$op_find" "$op_miss"; do record "$op" time "${BENCH_PEERS%% *}" n/a; done
for op in "$op_write" "$op_read"; do record "$op" rate "${BENCH_PEERS%% *}" n/a; done

is_tarn() { case $1 in tarn|tarn-*) return 0 ;; esac; return 1; }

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

# lines LIMIT WANT CMD...: wall time of CMD when its output has WANT lines.
lines() {
  local limit=$1 want=$2 t0 got secs
  shift 2
  t0=$(date +%s%N)
  timeout -s KILL "$limit" "$@" > "$WORK/kernel-out" 2>>"$BENCH_LOG" || { note "failed or timed out: $*"; return 1; }
  secs=$(elapsed "$t0")
  got=$(wc -l < "$WORK/kernel-out")
  [ "$got" = "$want" ] || { note "$* gave $got lines, not $want"; return 1; }
  echo "$secs"
}

# misses DIR: KERNEL_MISS_ROUNDS passes of stat(2) (bash's test -e) over
# KERNEL_MISSES names that DIR does not hold, timed inside one shell so
# that no process start is counted; fails if any name is found.
misses() {
  LC_ALL=C timeout -s KILL 120 bash -c '
    d=$1 n=$2 rounds=$3
    t0=$EPOCHREALTIME
    for ((r = 0; r < rounds; r++)); do
      for ((i = 0; i < n; i++)); do [ -e "$d/missing-$i" ] && exit 1; done
    done
    t1=$EPOCHREALTIME
    awk -v a="$t0" -v b="$t1" "BEGIN{ printf \"%.4f\", b - a }"' _ "$1" "$KERNEL_MISSES" "$KERNEL_MISS_ROUNDS" \
    2>>"$BENCH_LOG" || { note "misses in $1 failed or found a name"; return 1; }
}

# The rows on a mounted peer, in order; after each, ROW_DONE OP VALUE
# (sample_row by default) takes its figure.
ROW_DONE=sample_row
sample_row() { sample "$1" "${OP_KIND[$1]}" "$ROW_PEER" "$2"; }
rows() {  # NAME MNT ROUND
  local peer=$1 mnt=$2 r=$3 v
  ROW_PEER=$peer
  v=$(cd "$mnt/tree" && lines 300 "$want_lsr" ls -lR .) || v=n/a
  $ROW_DONE "$op_lsr" "$v"
  # What the kernel still holds once short timeouts have run out.
  sleep "$KERNEL_PAUSE"
  v=$(cd "$mnt/tree" && lines 300 "$NFILES" xargs -0 -a "$WORK/kernel-files" stat --format=%s) || v=n/a
  $ROW_DONE "$op_stat" "$v"
  v=$(cd "$mnt/tree" && lines 300 "$want_find" find .) || v=n/a
  $ROW_DONE "$op_find" "$v"
  v=$(misses "$mnt/tree/d1") || v=n/a
  $ROW_DONE "$op_miss" "$v"
  # The big file has not been touched since the mount.
  v=$(dd_rate 300 "$BYTES" if="$mnt/big.bin" of=/dev/null bs=1M) || v=n/a
  $ROW_DONE "$op_read" "$v"
  if mkdir -p "$mnt/w$r" 2>>"$BENCH_LOG"; then
    v=$(dd_rate 300 "$BYTES" if="$SRC/big.bin" of="$mnt/w$r/big.bin" bs=1M conv=fsync) || v=n/a
    if [ "$v" != n/a ] && [ "$(stat -c %s "$mnt/w$r/big.bin" 2>/dev/null)" != "$BYTES" ]; then
      note "$peer: the written file has the wrong size"; v=n/a
    fi
    rm -rf "$mnt/w$r" 2>>"$BENCH_LOG" || true
  else
    v=n/a
  fi
  $ROW_DONE "$op_write" "$v"
}

# mount_fresh NAME MNT: the peer mounted afresh, its whole tree visible.
mount_fresh() {
  local peer=$1 mnt=$2
  if is_tarn "$peer"; then tarnd_up "$SRC" "$LAST" || return 1; fi
  peer_up "$peer" "$SRC" "$mnt" || return 1
  if is_tarn "$peer" && ! until_visible "$mnt"; then peer_down "$peer" "$mnt"; return 1; fi
}

# The source holds the marker too for the peers that serve it directly.
cp -r "$LAST/zz-last" "$SRC/"
round() {  # NAME ROUND
  local peer=$1 r=$2 mnt=$WORK/mnt/$1
  mount_fresh "$peer" "$mnt" || return 1
  rows "$peer" "$mnt" "$r" || true
  peer_down "$peer" "$mnt"
}

for ((r = 1; r <= REPEAT; r++)); do
  for peer in $BENCH_PEERS; do
    note "kernel: round $r of $REPEAT, $peer"
    round "$peer" "$r" || note "$peer: did not come up in round $r"
  done
done
finish_samples

print_table "kernel: a tree of $NFILES files in $NDIRS folders, $MISSES stats of missing names, $KERNEL_MB MiB; medians of $REPEAT, each round on a fresh mount"
print_spread

# ---- requests that reach the daemon ------------------------------------------
# One more mount of each tarn and memfs peer with -d: the FUSE library then
# prints a line "unique: N, opcode: NAME (...)" for every request it
# reads, so the lines a row adds are the requests that row sent to the
# daemon (the library's debug output slows the daemon; these runs are not
# timed). Each row's requests by kind go to the log.
[ "$KERNEL_COUNT" = 1 ] || exit 0
declare -A COUNT=()
count_peers=()
for peer in $BENCH_PEERS; do
  case $peer in tarn|tarn-old|memfs|memfs_ll|memfs_ll-wb) count_peers+=("$peer") ;; esac
done
[ "${#count_peers[@]}" -gt 0 ] || exit 0
# count_row OP VALUE: the request lines the row added to the debug log,
# and their kinds in the log of the run.
count_row() {
  local after
  after=$(grep -c 'opcode:' "$DEBUG_LOG" || true)
  COUNT["$1|$ROW_PEER"]=$((after - COUNT_BEFORE))
  grep 'opcode:' "$DEBUG_LOG" | sed -n "$((COUNT_BEFORE + 1)),${after}p" \
    | sed -E 's/.*opcode: ([A-Z_0-9]+).*/\1/' | sort | uniq -c | sort -rn \
    | awk -v h="requests: $1 | $ROW_PEER:" '{ s = s " " $2 " " $1 } END { print h s }' >> "$BENCH_LOG"
  COUNT_BEFORE=$after
}
for peer in "${count_peers[@]}"; do
  mnt=$WORK/mnt/$peer
  DEBUG_LOG=$WORK/kernel-debug-$peer.log
  note "kernel: counting requests, $peer"
  : > "$DEBUG_LOG"
  PEER_ARGS=-d BENCH_LOG=$DEBUG_LOG mount_fresh "$peer" "$mnt" || { note "$peer: no counting mount"; continue; }
  COUNT_BEFORE=$(grep -c 'opcode:' "$DEBUG_LOG" || true)
  ROW_DONE=count_row rows "$peer" "$mnt" c || true
  peer_down "$peer" "$mnt"
  rm -f "$DEBUG_LOG"
done
echo
echo "requests that reached the daemon per row (one run of each row with -d; by kind in $BENCH_LOG)"
w=10
for op in "${OPS[@]}"; do [ "${#op}" -gt "$w" ] && w=${#op}; done
line=$(printf "%-${w}s" operation)
for c in "${count_peers[@]}"; do line+=$(printf " %11s" "$c"); done
echo "$line"
for op in "${OPS[@]}"; do
  line=$(printf "%-${w}s" "${op% (*}")
  for c in "${count_peers[@]}"; do line+=$(printf " %11s" "${COUNT["$op|$c"]:-n/a}"); done
  echo "$line"
done
