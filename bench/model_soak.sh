#!/usr/bin/env bash
# Long run of the random model test of the write and read paths
# (tests/model_test.cc, e2e_model_test): every configuration (64 KiB and
# 4 KiB pages, the kernel dropping its pages at each open, O_DIRECT readers)
# runs in chunks of CHUNK operations, each chunk with a seed of its own,
# until OPS operations are done or a chunk fails. The configurations run at
# once, each in its own tests/ns_run (so JOBS of them at a time). Prints one
# line per chunk and a table of the operations run and the failures per
# configuration; the output of every chunk stays in OUT.
# Not a benchmark and not part of ctest: a soak run before a release, or
# after a change of the read path, the write path or the caches.
# Usage: bench/model_soak.sh [CONFIG...]
#   OPS=20000000 CHUNK=2000000 JOBS=4 SEED=1 BUILD=build OUT=build/model-soak
#   CONFIG: Page64KiB Page4KiB Page64KiBNoKernelKeep Page64KiBDirectReads Page64KiBDiskCache (default: all)
set -uo pipefail

TOP=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$TOP/build}
OPS=${OPS:-20000000}
CHUNK=${CHUNK:-2000000}
JOBS=${JOBS:-4}
SEED=${SEED:-1}
OUT=${OUT:-$BUILD/model-soak}
BIN=$BUILD/tests/e2e_model_test
[ -x "$BIN" ] || { echo "model_soak: no $BIN (build first: bash scripts/build.sh build)" >&2; exit 2; }
[ "$CHUNK" -gt 0 ] && [ "$OPS" -gt 0 ] || { echo "model_soak: OPS and CHUNK must be above 0" >&2; exit 2; }
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(Page64KiB Page4KiB Page64KiBNoKernelKeep Page64KiBDirectReads Page64KiBDiskCache)
mkdir -p "$OUT"

# One configuration, chunk after chunk; its totals go to $OUT/CONFIG.total
# as "operations failures seconds".
soak_config() {
  local c=$1 done=0 failures=0 chunk=0 start=$SECONDS
  while [ "$done" -lt "$OPS" ] && [ "$failures" -eq 0 ]; do
    local n=$((OPS - done < CHUNK ? OPS - done : CHUNK))
    local seed=$((SEED * 100000 + chunk))
    local log=$OUT/$c.$chunk.log
    TARN_MODEL_OPS=$n TARN_MODEL_SEED=$seed "$TOP/tests/ns_run" "$BIN" \
      --gtest_filter="Configs/Model.*/$c" >"$log" 2>&1
    local rc=$?
    local ran
    ran=$(sed -n "s/^model $c: \([0-9]*\) operations.*/\1/p" "$log" | head -1)
    ran=${ran:-0}
    done=$((done + ran))
    if [ $rc -ne 0 ]; then
      failures=$((failures + 1))
      echo "$c chunk $chunk (seed $seed): FAILED after $ran operations, see $log"
      grep -m 5 -E ': process [0-9]+ step|Failure' "$log" | sed 's/^/    /'
    else
      echo "$c chunk $chunk (seed $seed): $ran operations, clean ($((SECONDS - start)) s so far)"
    fi
    chunk=$((chunk + 1))
  done
  echo "$done $failures $((SECONDS - start))" >"$OUT/$c.total"
}

echo "model soak: ${configs[*]}; $OPS operations each in chunks of $CHUNK, $JOBS at once; output in $OUT"
running=0
for c in "${configs[@]}"; do
  soak_config "$c" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

echo
printf '%-24s %14s %9s %9s\n' configuration operations failures seconds
total=0
bad=0
for c in "${configs[@]}"; do
  read -r ops fails secs <"$OUT/$c.total"
  printf '%-24s %14s %9s %9s\n' "$c" "$ops" "$fails" "$secs"
  total=$((total + ops))
  bad=$((bad + fails))
done
printf '%-24s %14s %9s\n' all "$total" "$bad"
[ "$bad" -eq 0 ]
