#!/usr/bin/env bash
# Metadata benchmark: how fast a mount answers attributes and listings.
# A tree of TREE_TOP x TREE_SUB folders of TREE_FILES files each (20,000
# files by default) is walked with ls -lR (twice: first after the mount,
# then again), find, and stat of every entry; one folder of BIG_FILES
# entries (100,000 by default) is listed with ls -l and ls -f. Each output
# is checked against the source's entry count, so a fast wrong answer shows
# as n/a, not as a figure.
# Usage: bench/meta.sh   (TREE_TOP=20 TREE_SUB=10 TREE_FILES=100 BIG_FILES=100000)
source "$(dirname "$0")/lib.sh"
bench_enter "$0" "$@"

TREE_TOP=${TREE_TOP:-20}
TREE_SUB=${TREE_SUB:-10}
TREE_FILES=${TREE_FILES:-100}
BIG_FILES=${BIG_FILES:-100000}
SRC=$WORK/src-meta
LAST=$WORK/src-meta-last
NFILES=$((TREE_TOP * TREE_SUB * TREE_FILES))
NDIRS=$((TREE_TOP + TREE_TOP * TREE_SUB))

note "meta: making a tree of $NFILES files in $NDIRS folders and a folder of $BIG_FILES files"
scratch "$SRC" "$SRC/tree" "$SRC/big"
(
  cd "$SRC/tree"
  for t in $(seq 1 "$TREE_TOP"); do
    for s in $(seq 1 "$TREE_SUB"); do mkdir -p "d$t/s$s"; done
  done
  for t in $(seq 1 "$TREE_TOP"); do
    for s in $(seq 1 "$TREE_SUB"); do
      for f in $(seq 1 "$TREE_FILES"); do echo "d$t/s$s/file-$f.txt"; done
    done
  done | xargs truncate -s 100
  cd "$SRC/big"
  seq -f "entry-%06g.dat" 1 "$BIG_FILES" | xargs touch
)
# The expected line counts, from the source itself.
want_lsr=$(ls -lR "$SRC/tree" | wc -l)
want_find=$(cd "$SRC/tree" && find . | wc -l)
want_big=$(ls -l "$SRC/big" | wc -l)
(cd "$SRC/tree" && find . -print0) > "$WORK/meta-paths"
# An entry made after the whole tree: once it is visible, so is the tree
# (tarn's mirror fills while the account's history replays).
scratch "$LAST/zz-last"
touch "$LAST/zz-last/marker"

# counted LIMIT WANT CMD...: wall time of CMD when its output has WANT lines.
counted() {
  local limit=$1 want=$2 t0 got secs
  shift 2
  t0=$(date +%s%N)
  timeout -s KILL "$limit" "$@" > "$WORK/meta-out" 2>>"$BENCH_LOG" || { note "failed or timed out: $*"; return 1; }
  secs=$(elapsed "$t0")
  got=$(wc -l < "$WORK/meta-out")
  [ "$got" = "$want" ] || { note "$* gave $got lines, not $want"; return 1; }
  echo "$secs"
}

op_mount="mount to first listing (s)"
op_whole="mount until the whole tree is visible (s)"
op_lsr="ls -lR of $NFILES files, first (s)"
op_find="find of the tree (s)"
op_stat="stat of every entry (s)"
op_lsr2="ls -lR of the tree, again (s)"
op_bigl="ls -l of $BIG_FILES entries (s)"
op_bigf="ls -f of $BIG_FILES entries (s)"
op_bigl2="ls -l of $BIG_FILES entries, again (s)"
for op in "$op_mount" "$op_whole" "$op_lsr" "$op_find" "$op_stat" "$op_lsr2" "$op_bigl" "$op_bigf" "$op_bigl2"; do
  record "$op" time tarn n/a
done

for peer in $BENCH_PEERS; do
  mnt=$WORK/mnt/$peer
  note "meta: $peer"
  # tarn's service holds its copy before the clock starts; the marker
  # comes last in its history.
  if [ "$peer" = tarn ]; then
    tarnd_up "$SRC" "$LAST" || continue
  else
    cp -r "$LAST/zz-last" "$SRC/"
  fi
  t0=$(date +%s%N)
  if ! peer_up "$peer" "$SRC" "$mnt"; then continue; fi
  if timeout -s KILL 120 ls "$mnt" > /dev/null 2>>"$BENCH_LOG"; then
    record "$op_mount" time "$peer" "$(elapsed "$t0")"
  fi
  end=$(( $(date +%s) + 300 ))
  while [ "$(date +%s)" -le "$end" ] && kill -0 "${PEER_PID[$peer]}" 2>/dev/null; do
    if timeout -s KILL 60 stat "$mnt/zz-last/marker" >/dev/null 2>&1; then
      record "$op_whole" time "$peer" "$(elapsed "$t0")"
      break
    fi
    sleep 0.02
  done
  (
    cd "$mnt/tree" || exit 1
    v=$(counted 300 "$want_lsr" ls -lR .) || v=n/a;   echo "$op_lsr=$v"
    v=$(counted 300 "$want_find" find .) || v=n/a;    echo "$op_find=$v"
    v=$(counted 300 "$want_find" xargs -0 -a "$WORK/meta-paths" stat --format=%s) || v=n/a
    echo "$op_stat=$v"
    v=$(counted 300 "$want_lsr" ls -lR .) || v=n/a;   echo "$op_lsr2=$v"
    cd "$mnt/big" || exit 1
    v=$(counted 300 "$want_big" ls -l .) || v=n/a;    echo "$op_bigl=$v"
    v=$(counted 300 $((BIG_FILES + 2)) ls -f .) || v=n/a; echo "$op_bigf=$v"
    v=$(counted 300 "$want_big" ls -l .) || v=n/a;    echo "$op_bigl2=$v"
  ) > "$WORK/meta-figs" || true
  while IFS= read -r line; do
    record "${line%=*}" time "$peer" "${line##*=}"
  done < "$WORK/meta-figs"
  peer_down "$peer" "$mnt"
  [ "$peer" = tarn ] || rm -rf "$SRC/zz-last"
done

print_table "meta: a tree of $NFILES files in $NDIRS folders, and one folder of $BIG_FILES entries"
