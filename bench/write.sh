#!/usr/bin/env bash
# Write benchmark: a sequential write of WRITE_MB MiB with dd (bs=1M,
# conv=fsync, so the figure includes getting the data to the service), the
# creation of SMALL_FILES small files of SMALL_BYTES bytes each from one
# process and their removal, and tar x and cp -a of a tree of as many
# files (owners are not kept: the mounts do not map them). Each result is
# checked through the mount (size or entry count), so a fast wrong answer
# shows as n/a.
# Usage: bench/write.sh   (WRITE_MB=256 SMALL_FILES=2000 SMALL_BYTES=1024)
source "$(dirname "$0")/lib.sh"
bench_enter "$0" "$@"

WRITE_MB=${WRITE_MB:-256}
SMALL_FILES=${SMALL_FILES:-2000}
SMALL_BYTES=${SMALL_BYTES:-1024}
BYTES=$((WRITE_MB * 1048576))
DATA=$WORK/write-data

note "write: making the data to write"
scratch "$DATA" "$DATA/tree"
head -c "$BYTES" /dev/urandom > "$DATA/big.bin"
(
  # Written, not truncated: sparse files would have cp -a make holes.
  cd "$DATA/tree"
  chunk=$(head -c "$SMALL_BYTES" /dev/zero | tr '\0' y)
  for d in $(seq 1 20); do mkdir "d$d"; done
  for ((i = 1; i <= SMALL_FILES; i++)); do printf '%s' "$chunk" > "d$((i % 20 + 1))/f$i.txt"; done
)
tar cf "$DATA/tree.tar" -C "$DATA" tree
want_tree=$(cd "$DATA" && find tree | wc -l)

op_seq="sequential write ${WRITE_MB} MiB, fsync (MB/s)"
op_create="create $SMALL_FILES files of $SMALL_BYTES bytes (s)"
op_delete="delete those $SMALL_FILES files (s)"
op_tar="tar x of $SMALL_FILES files (s)"
op_cp="cp -a of $SMALL_FILES files (s)"
record "$op_seq" rate tarn n/a
for op in "$op_create" "$op_delete" "$op_tar" "$op_cp"; do record "$op" time tarn n/a; done
op_rtt="tarn: round trip of a nop to tarnd (us)"
op_bound="tarn: 262144 B in flight / round trip (MB/s)"
record "$op_rtt" time tarn n/a
record "$op_bound" rate tarn n/a

# Creates the small files from this one shell: open, write, close per file
# with no process started per file.
make_small() {  # DIR
  local chunk i
  chunk=$(head -c "$SMALL_BYTES" /dev/zero | tr '\0' x)
  mkdir "$1" || return 1
  for ((i = 1; i <= SMALL_FILES; i++)); do printf '%s' "$chunk" > "$1/s$i.txt" || return 1; done
}

count_is() {  # WANT CMD...: CMD's output has WANT lines
  local want=$1 got
  shift
  got=$(timeout -s KILL 120 "$@" 2>>"$BENCH_LOG" | wc -l)
  [ "$got" = "$want" ] || { note "$* gave $got lines, not $want"; return 1; }
}

for peer in $BENCH_PEERS; do
  mnt=$WORK/mnt/$peer
  src=$WORK/src-write-$peer
  scratch "$src"
  note "write: $peer"
  if ! peer_up "$peer" "$src" "$mnt"; then continue; fi
  v=$(dd_rate 300 "$BYTES" if="$DATA/big.bin" of="$mnt/big.bin" bs=1M conv=fsync) || v=n/a
  if [ "$v" != n/a ] && [ "$(stat -c %s "$mnt/big.bin" 2>/dev/null)" != "$BYTES" ]; then
    note "$peer: written file has the wrong size"; v=n/a
  fi
  record "$op_seq" rate "$peer" "$v"

  export -f make_small
  export SMALL_FILES SMALL_BYTES
  v=$(time_cmd 300 bash -c 'make_small "$1"' _ "$mnt/small") || v=n/a
  [ "$v" = n/a ] || count_is "$SMALL_FILES" ls -f "$mnt/small" -I . -I .. || v=n/a
  record "$op_create" time "$peer" "$v"
  v=$(time_cmd 300 find "$mnt/small" -type f -delete) || v=n/a
  [ "$v" = n/a ] || count_is 0 ls -A "$mnt/small" || v=n/a
  record "$op_delete" time "$peer" "$v"

  mkdir -p "$mnt/untar"
  v=$(time_cmd 300 tar xf "$DATA/tree.tar" --no-same-owner -C "$mnt/untar") || v=n/a
  [ "$v" = n/a ] || count_is "$want_tree" bash -c 'cd "$1" && find tree' _ "$mnt/untar" || v=n/a
  record "$op_tar" time "$peer" "$v"
  mkdir -p "$mnt/copy"
  v=$(time_cmd 300 cp -a --no-preserve=ownership "$DATA/tree" "$mnt/copy/") || v=n/a
  [ "$v" = n/a ] || count_is "$want_tree" bash -c 'cd "$1" && find tree' _ "$mnt/copy" || v=n/a
  record "$op_cp" time "$peer" "$v"
  peer_down "$peer" "$mnt"
  # What bounds tarn's writes: max_unacked_bytes (262144) in flight per
  # round trip to the service, measured on a connection of its own.
  if [ "$peer" = tarn ] && [ -x "$BUILD/bench/rtt_bench" ] && [ -n "$TARND_PID" ]; then
    if rtt=$(timeout -s KILL 60 "$BUILD/bench/rtt_bench" 20000 32 "$TARN_TOKEN" 2>>"$BENCH_LOG"); then
      us=$(echo "$rtt" | sed -n 's/^rtt_us=//p')
      record "$op_rtt" time tarn "$us"
      record "$op_bound" rate tarn "$(awk -v u="$us" 'BEGIN{ printf "%.0f", 262144 / (u / 1e6) / 1e6 }')"
    fi
  fi
done

print_table "write: into an empty folder of each peer"
