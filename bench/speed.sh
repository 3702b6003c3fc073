#!/usr/bin/env bash
# The headline benchmark: one table of what a user of a mounted cloud folder
# feels, for tarn over plain TCP and over TLS, sshfs, rclone with its full
# cache, and the in-memory FUSE file system (the limit of the FUSE path).
# Rows: a cold sequential read of a large file, a second open and read of
# it, 8 cold readers at once, random 4 KiB O_DIRECT reads with 1 and 8 jobs,
# a large write with fsync, find of a tree, and the creation and removal of
# many empty files; then what the service gives one connection alone, plain
# and over TLS, and memfs with the kernel keeping pages across opens (the
# mark for a second open). Every cell is the median of REPEAT runs, each on a fresh
# mount, and each cell's samples are printed below the table.
# Usage: bench/speed.sh   (SPEED_MB=1024 PAR_MB=128 FIO_SECS=5 TREE_TOP=10
#        TREE_SUB=10 TREE_FILES=100 CREATE_FILES=1000 REPEAT=3
#        BENCH_PEERS="memfs tarn tarn-tls sshfs rclone-full"
#        SPEED_ROWS="find read write create par"
#        TARN_OPTS="--data-connections 8": more mount.tarn arguments)
# SPEED_ROWS picks the rows: find, read (cold, second, random 1 and 8 jobs,
# and the service alone), write, create (create and delete), par (8 readers);
# SPEED_ROWS=create BENCH_PEERS="memfs tarn sshfs" is a quick run of the
# create and delete rows.
BENCH_PEERS=${BENCH_PEERS:-"memfs tarn tarn-tls sshfs rclone-full"}
source "$(dirname "$0")/lib.sh"
bench_enter "$0" "$@"

SPEED_MB=${SPEED_MB:-1024}
PAR_MB=${PAR_MB:-128}
FIO_SECS=${FIO_SECS:-5}
TREE_TOP=${TREE_TOP:-10}
TREE_SUB=${TREE_SUB:-10}
TREE_FILES=${TREE_FILES:-100}
CREATE_FILES=${CREATE_FILES:-1000}
REPEAT=${REPEAT:-3}
SPEED_ROWS=${SPEED_ROWS:-"find read write create par"}
TABLE_COLS="memfs tarn tarn-tls sshfs rclone-full"
TABLE_RATIOS="tarn/memfs tarn-tls/memfs tarn-tls/tarn tarn/sshfs tarn/rclone-full"

SRC=$WORK/src-speed
LAST=$WORK/src-speed-last
BYTES=$((SPEED_MB * 1048576))
PAR_BYTES=$((PAR_MB * 1048576))
NFILES=$((TREE_TOP * TREE_SUB * TREE_FILES))

note "speed: making a $SPEED_MB MiB file, 8 of $PAR_MB MiB and a tree of $NFILES files in $SRC"
scratch "$SRC" "$SRC/tree" "$LAST/zz-last"
head -c "$BYTES" /dev/urandom > "$SRC/big.bin"
for i in 0 1 2 3 4 5 6 7; do head -c "$PAR_BYTES" /dev/urandom > "$SRC/par$i.bin"; done
(
  cd "$SRC/tree"
  for t in $(seq 1 "$TREE_TOP"); do
    for s in $(seq 1 "$TREE_SUB"); do
      mkdir -p "d$t/s$s"
      for f in $(seq 1 "$TREE_FILES"); do echo "d$t/s$s/f$f"; done
    done
  done | xargs truncate -s 100
)
want_find=$(cd "$SRC/tree" && find . | wc -l)
# tarn's mirror fills while the account's history replays: the marker is
# imported last, so once it answers the whole tree is there.
touch "$LAST/zz-last/marker"

op_cold="cold sequential read ${SPEED_MB} MiB, dd bs=1M (MB/s)"
op_second="second read of the same file, new open (MB/s)"
op_par="8 readers at once, ${PAR_MB} MiB each, cold (MB/s total)"
op_r1="random 4 KiB O_DIRECT reads, 1 job (IOPS)"
op_r8="random 4 KiB O_DIRECT reads, 8 jobs (IOPS)"
op_write="write ${SPEED_MB} MiB + fsync (MB/s)"
op_find="find of a tree of $NFILES files (s)"
op_create="create $CREATE_FILES empty files (s)"
op_delete="delete them (s)"
op_kc="second read, kernel keeps pages across opens (memfs -o kernel_cache) (MB/s)"
op_service="tarnd alone: one connection, file_pread 64k x 32 (MB/s)"
op_service_run="tarnd alone: one connection, file_pread 1M x 8 (MB/s)"
for op in "$op_cold" "$op_second" "$op_par" "$op_r1" "$op_r8" "$op_write"; do record "$op" rate memfs n/a; done
for op in "$op_find" "$op_create" "$op_delete"; do record "$op" time memfs n/a; done
record "$op_kc" rate memfs n/a
record "$op_service" rate tarn n/a
record "$op_service_run" rate tarn n/a

row() { case " $SPEED_ROWS " in *" $1 "*) return 0 ;; esac; return 1; }

# par_read MNT: 8 dd readers of 8 different files at once; total MB/s over
# the wall time, n/a when any reader fails or reads short.
par_read() {
  local t0 pids=() ok=1 i
  t0=$(date +%s%N)
  for i in 0 1 2 3 4 5 6 7; do
    dd_rate 300 "$PAR_BYTES" if="$1/par$i.bin" of=/dev/null bs=1M > /dev/null &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || ok=0; done
  [ "$ok" = 1 ] || { note "a parallel reader failed"; return 1; }
  awk -v b=$((8 * PAR_BYTES)) -v s="$(elapsed "$t0")" 'BEGIN{ printf "%.0f", b / s / 1e6 }'
}

# fio_iops FILE JOBS: random 4 KiB O_DIRECT reads for FIO_SECS seconds.
fio_iops() {
  have fio || return 1
  local out
  out=$(timeout -s KILL $((FIO_SECS + 60)) fio --name=rand --filename="$1" --readonly --rw=randread \
    --bs=4k --direct=1 --size="${SPEED_MB}M" --numjobs="$2" --group_reporting --time_based \
    --runtime="$FIO_SECS" --ioengine=psync --output-format=terse --terse-version=3 2>>"$BENCH_LOG") || return 1
  # terse v3: field 8 is the read IOPS of the group
  echo "$out" | tail -1 | awk -F';' '{ printf "%.0f", $8 }'
}

# make_empty DIR N: N empty files made from one shell (an open with O_CREAT
# and a close each, no process per file).
make_empty() {
  local i
  mkdir "$1" || return 1
  for ((i = 1; i <= $2; i++)); do : > "$1/f$i" || return 1; done
}
export -f make_empty

entries_are() {  # WANT DIR: DIR lists WANT entries besides . and ..
  local got
  got=$(timeout -s KILL 120 ls -A "$2" 2>>"$BENCH_LOG" | wc -l)
  [ "$got" = "$1" ] || { note "$2 lists $got entries, not $1"; return 1; }
}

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

# One round on peer NAME: a fresh mount for everything but the parallel
# readers, then another fresh mount for those, so every cold row is cold.
round() {  # NAME ROUND
  local peer=$1 r=$2 mnt=$WORK/mnt/$1 v
  [ "${peer%-*}" = tarn ] && { tarnd_up "$SRC" "$LAST" || return 1; }
  peer_up "$peer" "$SRC" "$mnt" || return 1
  if [ "${peer%-*}" != tarn ] || until_visible "$mnt"; then
    if row find; then
      v=$(cd "$mnt/tree" && time_cmd 120 find .) || v=n/a
      [ "$v" = n/a ] || [ "$(cd "$mnt/tree" && find . | wc -l)" = "$want_find" ] || { note "$peer: find is short"; v=n/a; }
      sample "$op_find" time "$peer" "$v"
    fi
  fi
  row read && read_rows "$peer" "$mnt"
  row write && write_row "$peer" "$mnt" "$r"
  row create && create_rows "$peer" "$mnt" "$r"
  peer_down "$peer" "$mnt"

  if row par; then
    peer_up "$peer" "$SRC" "$mnt" || return 1
    v=n/a
    if [ "${peer%-*}" != tarn ] || until_visible "$mnt"; then v=$(par_read "$mnt") || v=n/a; fi
    sample "$op_par" rate "$peer" "$v"
    peer_down "$peer" "$mnt"
  fi
  [ "$peer" = memfs ] && row read && kernel_cache_mark
  return 0
}

read_rows() {  # NAME MNT
  local peer=$1 mnt=$2 v
  v=$(dd_rate 300 "$BYTES" if="$mnt/big.bin" of=/dev/null bs=1M) || v=n/a
  sample "$op_cold" rate "$peer" "$v"
  v=$(dd_rate 300 "$BYTES" if="$mnt/big.bin" of=/dev/null bs=1M) || v=n/a
  sample "$op_second" rate "$peer" "$v"
  v=$(fio_iops "$mnt/big.bin" 1) || v=n/a
  sample "$op_r1" rate "$peer" "$v"
  v=$(fio_iops "$mnt/big.bin" 8) || v=n/a
  sample "$op_r8" rate "$peer" "$v"
}

write_row() {  # NAME MNT ROUND
  local peer=$1 mnt=$2 r=$3 v
  mkdir -p "$mnt/w$r"
  v=$(dd_rate 300 "$BYTES" if="$SRC/big.bin" of="$mnt/w$r/big.bin" bs=1M conv=fsync) || v=n/a
  if [ "$v" != n/a ] && [ "$(stat -c %s "$mnt/w$r/big.bin" 2>/dev/null)" != "$BYTES" ]; then
    note "$peer: the written file has the wrong size"; v=n/a
  fi
  sample "$op_write" rate "$peer" "$v"
  rm -rf "$mnt/w$r" 2>>"$BENCH_LOG" || true
}

create_rows() {  # NAME MNT ROUND
  local peer=$1 mnt=$2 r=$3 v
  v=$(time_cmd 300 bash -c 'make_empty "$1" "$2"' _ "$mnt/c$r" "$CREATE_FILES") || v=n/a
  [ "$v" = n/a ] || entries_are "$CREATE_FILES" "$mnt/c$r" || v=n/a
  sample "$op_create" time "$peer" "$v"
  v=$(time_cmd 300 find "$mnt/c$r" -type f -delete) || v=n/a
  [ "$v" = n/a ] || entries_are 0 "$mnt/c$r" || v=n/a
  sample "$op_delete" time "$peer" "$v"
  rmdir "$mnt/c$r" 2>>"$BENCH_LOG" || true
}

# The mark for a second open of an unchanged file: memfs with the kernel
# keeping a file's pages across opens (kernel_cache), read twice.
kernel_cache_mark() {
  local mnt=$WORK/mnt/memfs-kc v pid
  mkdir -p "$mnt"
  "$BUILD/bench/memfs" --import "$SRC" -f -o kernel_cache "$mnt" 2>>"$BENCH_LOG" &
  pid=$!
  PEER_PID[memfs-kc]=$pid
  if wait_peer "$mnt" "$pid" 120; then
    dd_rate 300 "$BYTES" if="$mnt/big.bin" of=/dev/null bs=1M > /dev/null || true
    v=$(dd_rate 300 "$BYTES" if="$mnt/big.bin" of=/dev/null bs=1M) || v=n/a
    sample "$op_kc" rate memfs "$v"
  fi
  peer_down memfs-kc "$mnt"
}

# What the service gives one connection with no mount in the way: the
# mark for tarn's cold reads, plain and over TLS.
service_alone() {  # ROUND
  [ -x "$BUILD/bench/rtt_bench" ] && tarnd_up "$SRC" "$LAST" || return 0
  local peer tls
  for peer in tarn tarn-tls; do
    case " $BENCH_PEERS " in *" $peer "*) ;; *) continue ;; esac
    tls=
    [ "$peer" = tarn-tls ] && tls=--tls
    # 64 KiB pages as tarn fetches them today, and runs of 16 pages
    service_reads "$tls" "$peer" "$op_service" "$op_service_run"
  done
}

# Rounds go peer after peer within a round, so a slow spell of the shared
# machine spreads over the peers instead of falling on one.
for ((r = 1; r <= REPEAT; r++)); do
  for peer in $BENCH_PEERS; do
    note "speed: round $r of $REPEAT, $peer"
    round "$peer" "$r" || note "$peer: did not come up in round $r"
  done
  row read && service_alone "$r"
done
finish_samples

print_table "speed: ${SPEED_MB} MiB file, 8 x ${PAR_MB} MiB, $NFILES-file tree, $CREATE_FILES files; medians of $REPEAT, each round on fresh mounts"
print_spread
