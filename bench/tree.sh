#!/usr/bin/env bash
# Start-up benchmark: how long a mount of a large account takes until its
# whole tree is visible, and how much memory the daemon holds for it. The
# tree has TREE_DIRS folders of DIR_FILES empty files (1,000,000 entries by
# default). tarn replays the account's whole change history at mount, so
# the time until the entry imported last is visible is its replay time;
# memfs copies the tree into memory before it mounts; sshfs and rclone look
# entries up only when asked, so their figure is the cost of one lookup,
# and their memory does not hold the tree (n/a). Then, on a second mount,
# the time from starting the daemon to the end of the first `find` of the
# whole mount that lists every entry, for tarn and memfs: a `find` that
# starts too early and comes back short is run again.
# Usage: bench/tree.sh   (TREE_DIRS=1000 DIR_FILES=1000)
source "$(dirname "$0")/lib.sh"
bench_enter "$0" "$@"

TREE_DIRS=${TREE_DIRS:-1000}
DIR_FILES=${DIR_FILES:-1000}
SRC=$WORK/src-tree
LAST=$WORK/src-tree-last
ENTRIES=$((TREE_DIRS * DIR_FILES + TREE_DIRS + 1))

note "tree: making $TREE_DIRS folders of $DIR_FILES files"
scratch "$SRC" "$LAST/zz-last"
(
  cd "$SRC"
  for d in $(seq 1 "$TREE_DIRS"); do mkdir "d$d"; done
  for d in $(seq 1 "$TREE_DIRS"); do seq -f "d$d/f%g" 1 "$DIR_FILES"; done | xargs touch
)
touch "$LAST/zz-last/marker"

op_visible="mount until the last entry is visible (s)"
op_rate="entries visible per second"
op_find="mount to a complete find of every entry (s)"
op_finds="find runs until one was complete"
op_rss="daemon peak memory (MiB)"
op_per="daemon bytes per entry"
record "$op_visible" time tarn n/a
record "$op_rate" rate tarn n/a
record "$op_find" time tarn n/a
record "$op_finds" time tarn n/a
record "$op_rss" time tarn n/a
record "$op_per" time tarn n/a

for peer in $BENCH_PEERS; do
  mnt=$WORK/mnt/$peer
  note "tree: $peer"
  if [ "$peer" = tarn ]; then
    # The marker is imported after the tree, so it is the last entry of the
    # history that the mount replays.
    tarnd_up "$SRC" "$LAST" || continue
  else
    cp -r "$LAST/zz-last" "$SRC/"
  fi
  t0=$(date +%s%N)
  if ! peer_up "$peer" "$SRC" "$mnt"; then continue; fi
  secs=
  end=$(( $(date +%s) + 600 ))
  while [ "$(date +%s)" -le "$end" ]; do
    if timeout -s KILL 60 stat "$mnt/zz-last/marker" >/dev/null 2>&1; then secs=$(elapsed "$t0"); break; fi
    kill -0 "${PEER_PID[$peer]}" 2>/dev/null || break
    sleep 0.02
  done
  if [ -n "$secs" ]; then
    record "$op_visible" time "$peer" "$secs"
    # Only a peer that holds the whole tree made every entry visible.
    if [ "$peer" = tarn ] || [ "$peer" = memfs ]; then
      record "$op_rate" rate "$peer" "$(awk -v n="$ENTRIES" -v s="$secs" 'BEGIN{ printf "%.0f", n / s }')"
    fi
  else
    note "$peer: $mnt/zz-last/marker did not appear"
  fi
  if [ "$peer" = tarn ] || [ "$peer" = memfs ]; then
    # A listing of the root proves the tree is answered before memory is read.
    ls "$mnt" > /dev/null 2>&1 || true
    kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/${PEER_PID[$peer]}/status" 2>/dev/null) || kb=
    if [ -n "$kb" ]; then
      record "$op_rss" time "$peer" "$(awk -v k="$kb" 'BEGIN{ printf "%.0f", k / 1024 }')"
      record "$op_per" time "$peer" "$(awk -v k="$kb" -v n="$ENTRIES" 'BEGIN{ printf "%.0f", k * 1024 / n }')"
    fi
  fi
  peer_down "$peer" "$mnt"
  if [ "$peer" = tarn ] || [ "$peer" = memfs ]; then
    # Every entry, the root and the marker's folder and file included.
    want=$((ENTRIES + 2))
    t0=$(date +%s%N)
    if peer_up "$peer" "$SRC" "$mnt"; then
      secs=
      runs=0
      end=$(( $(date +%s) + 600 ))
      while [ "$(date +%s)" -le "$end" ]; do
        runs=$((runs + 1))
        got=$(timeout -s KILL 300 find "$mnt" 2>/dev/null | wc -l) || got=0
        if [ "$got" = "$want" ]; then secs=$(elapsed "$t0"); break; fi
        kill -0 "${PEER_PID[$peer]}" 2>/dev/null || break
      done
      if [ -n "$secs" ]; then
        record "$op_find" time "$peer" "$secs"
        record "$op_finds" time "$peer" "$runs"
      else
        note "$peer: no find of $mnt listed all $want entries"
      fi
      peer_down "$peer" "$mnt"
    fi
  fi
  [ "$peer" = tarn ] || rm -rf "$SRC/zz-last"
done

print_table "tree: mounting an account of $ENTRIES entries ($TREE_DIRS folders of $DIR_FILES files)"
