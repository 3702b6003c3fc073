#!/usr/bin/env bash
# Read benchmark: sequential reads of a large file, cold (first read after
# the mount) and warm (the same file again), with dd at two block sizes;
# tarn again with several readahead_max and page_size values set through
# its settings folder; 4 KiB random reads with fio (1 and 8 jobs); 8 readers of 8
# different files at once. Every peer serves the same files from a local
# folder, and each is measured alone, mounted afresh (a FUSE mount starts
# with an empty page cache, so "cold" needs no dropping of caches).
# Usage: bench/read.sh   (READ_MB=256 TARN_SETTINGS="readahead_max=1048576 page_size=131072")
source "$(dirname "$0")/lib.sh"
bench_enter "$0" "$@"

READ_MB=${READ_MB:-256}
PAR_MB=${PAR_MB:-64}
# tarn's settings tried for a cold read, NAME=VALUE each, one mount each.
TARN_SETTINGS=${TARN_SETTINGS:-"readahead_max=1048576 readahead_max=4194304 readahead_max=8388608
  readahead_max=33554432 page_size=131072 page_size=262144"}
FIO_SECS=${FIO_SECS:-5}
SRC=$WORK/src-read
BYTES=$((READ_MB * 1048576))

note "read: making $READ_MB MiB test files in $SRC"
scratch "$SRC"
head -c "$BYTES" /dev/urandom > "$SRC/big1.bin"
head -c "$BYTES" /dev/urandom > "$SRC/big2.bin"
for i in 0 1 2 3 4 5 6 7; do head -c $((PAR_MB * 1048576)) /dev/urandom > "$SRC/par$i.bin"; done

op_cold1="cold read ${READ_MB} MiB bs=1M (MB/s)"
op_warm1="warm read ${READ_MB} MiB bs=1M (MB/s)"
op_cold128="cold read ${READ_MB} MiB bs=128k (MB/s)"
op_par="8 readers x ${PAR_MB} MiB, total (MB/s)"
op_rand1="random 4k reads, 1 job (IOPS)"
op_rand8="random 4k reads, 8 jobs (IOPS)"
# Rows in table order, each filled with n/a until measured.
for op in "$op_cold1" "$op_warm1" "$op_cold128"; do record "$op" rate tarn n/a; done
for kv in $TARN_SETTINGS; do record "cold read bs=1M, $kv (MB/s)" rate tarn n/a; done
for op in "$op_par" "$op_rand1" "$op_rand8"; do record "$op" rate tarn n/a; done
op_service="tarn: tarnd alone, file_pread 64k x 32 in flight (MB/s)"
record "$op_service" rate tarn n/a

# par_read MNT: 8 dd readers at once; prints their total bytes over the wall time.
par_read() {
  local t0 pids=() ok=1 secs
  t0=$(date +%s%N)
  for i in 0 1 2 3 4 5 6 7; do
    timeout -s KILL 300 dd if="$1/par$i.bin" of=/dev/null bs=1M status=none 2>>"$BENCH_LOG" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || ok=0; done
  [ "$ok" = 1 ] || { note "a parallel reader failed"; return 1; }
  secs=$(elapsed "$t0")
  awk -v b=$((8 * PAR_MB * 1048576)) -v s="$secs" 'BEGIN{ printf "%.0f", b / s / 1e6 }'
}

# fio_iops FILE JOBS: 4 KiB random reads for FIO_SECS seconds.
fio_iops() {
  have fio || return 1
  local out
  out=$(timeout -s KILL $((FIO_SECS + 60)) fio --name=rand --filename="$1" --readonly --rw=randread \
    --bs=4k --size="${READ_MB}M" --numjobs="$2" --group_reporting --time_based --runtime="$FIO_SECS" \
    --ioengine=psync --output-format=terse --terse-version=3 2>>"$BENCH_LOG") || return 1
  # terse v3: field 8 is the read IOPS of the group
  echo "$out" | tail -1 | awk -F';' '{ printf "%.0f", $8 }'
}

# set_tarn MNT NAME VALUE: writes a value through the settings folder and
# checks that it took.
set_tarn() {
  local f=$1/.tarn_settings/$2
  # A shell redirection opens with O_TRUNC; where the mount refuses that,
  # overwrite in place (the value parses up to its newline).
  { printf '%s\n' "$3" > "$f"; } 2>>"$BENCH_LOG" \
    || printf '%s\n' "$3" | dd of="$f" conv=notrunc status=none 2>>"$BENCH_LOG" || true
  [ "$(cat "$f" 2>/dev/null)" = "$3" ] || { note "tarn: could not set $2 to $3"; return 1; }
}

for peer in $BENCH_PEERS; do
  mnt=$WORK/mnt/$peer
  note "read: $peer"
  if ! peer_up "$peer" "$SRC" "$mnt"; then continue; fi
  v=$(dd_rate 300 "$BYTES" if="$mnt/big1.bin" of=/dev/null bs=1M) || v=n/a
  record "$op_cold1" rate "$peer" "$v"
  v=$(dd_rate 300 "$BYTES" if="$mnt/big1.bin" of=/dev/null bs=1M) || v=n/a
  record "$op_warm1" rate "$peer" "$v"
  v=$(dd_rate 300 "$BYTES" if="$mnt/big2.bin" of=/dev/null bs=128k) || v=n/a
  record "$op_cold128" rate "$peer" "$v"
  v=$(par_read "$mnt") || v=n/a
  record "$op_par" rate "$peer" "$v"
  v=$(fio_iops "$mnt/big1.bin" 1) || v=n/a
  record "$op_rand1" rate "$peer" "$v"
  v=$(fio_iops "$mnt/big1.bin" 8) || v=n/a
  record "$op_rand8" rate "$peer" "$v"
  peer_down "$peer" "$mnt"
  # What the service gives one connection without a mount in the way: the
  # mark for tarn's cold reads, which cannot go faster than this.
  if [ "$peer" = tarn ] && [ -x "$BUILD/bench/rtt_bench" ]; then
    out=$(timeout -s KILL 120 "$BUILD/bench/rtt_bench" --read "$TARN_TOKEN" big1.bin 65536 32 2>>"$BENCH_LOG") || out=
    if [ "$(echo "$out" | sed -n 's/^read_bytes=//p')" = "$BYTES" ]; then
      record "$op_service" rate tarn "$(echo "$out" | sed -n 's/^read_mbps=//p')"
    fi
  fi

  # Peers have no such settings: their column repeats their cold bs=1M
  # figure, so each tarn setting reads against the same marks.
  for kv in $TARN_SETTINGS; do
    op="cold read bs=1M, $kv (MB/s)"
    if [ "$peer" != tarn ]; then
      record "$op" rate "$peer" "${FIG["$op_cold1|$peer"]}"
      continue
    fi
    v=n/a
    # A fresh mount for each value, so every read starts with an empty cache.
    if peer_up tarn "$SRC" "$mnt"; then
      if set_tarn "$mnt" "${kv%%=*}" "${kv#*=}"; then
        v=$(dd_rate 300 "$BYTES" if="$mnt/big1.bin" of=/dev/null bs=1M) || v=n/a
      fi
      peer_down tarn "$mnt"
    fi
    record "$op" rate tarn "$v"
  done
done

print_table "read: ${READ_MB} MiB files, each peer mounted afresh (cold = first read after the mount)"
