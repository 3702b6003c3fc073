#!/usr/bin/env bash
# tarnd at scale: import, start, memory, a first replay and a rename storm
# for an account of TREE_DIRS folders of DIR_FILES empty files (1,001,000
# entries by default), measured by build/bench/scale_bench. With
# TARND_BASELINE set to another tarnd binary (one built from an older
# revision), its figures are printed beside this build's.
# Usage: bench/scale.sh   (TREE_DIRS=1000 DIR_FILES=1000 RENAME_SECS=30 TARND_BASELINE=)
source "$(dirname "$0")/lib.sh"
bench_enter "$0" "$@"

TREE_DIRS=${TREE_DIRS:-1000}
DIR_FILES=${DIR_FILES:-1000}
RENAME_SECS=${RENAME_SECS:-30}
if [ ! -x "$BUILD/bench/scale_bench" ] || [ ! -x "$BUILD/tarnd" ]; then
  echo "n/a: $BUILD/bench/scale_bench or $BUILD/tarnd is not built"
  exit 0
fi
bins=()
if [ -n "${TARND_BASELINE:-}" ]; then bins+=("$TARND_BASELINE"); fi
bins+=("$BUILD/tarnd")
echo
timeout -s KILL 1800 "$BUILD/bench/scale_bench" --folders "$TREE_DIRS" --files "$DIR_FILES" \
  --rename-secs "$RENAME_SECS" "${bins[@]}" 2>>"$BENCH_LOG" || echo "n/a: scale_bench failed (see $BENCH_LOG)"
