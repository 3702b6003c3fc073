#!/usr/bin/env bash
# Runs the mount benchmarks, all of them or those named, inside one private
# network and mount namespace (tests/ns_run), so the ports, mounts and /tmp
# of the run are its own. Builds what the benchmarks need first (with
# ninja, so nothing stale is measured). The tables also go to
# BUILD/bench-results.txt.
# Usage: bench/run.sh [speed] [read] [meta] [write] [kernel] [tree] [mux] [rtt] [scale] [slowlink]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$top/build}
export BUILD

all="speed read meta write kernel tree mux rtt scale slowlink"
names=${*:-$all}
for n in $names; do
  [ -f "$top/bench/$n.sh" ] || { echo "no benchmark $n (have: $all)" >&2; exit 2; }
done

if [ "${TARN_IN_NS:-}" != "1" ]; then
  # ninja rebuilds only what changed, so the figures are of the sources here.
  [ -f "$BUILD/build.ninja" ] || cmake -S "$top" -B "$BUILD" -G Ninja >/dev/null
  ninja -C "$BUILD" -j2 memfs >/dev/null
  ninja -C "$BUILD" -j2 memfs_ll >/dev/null 2>&1 \
    || echo "note: bench/memfs_ll did not build (libfuse 3 missing?); memfs_ll shows n/a" >&2
  ninja -C "$BUILD" -j2 mount.tarn tarnd rtt_bench mux_bench scale_bench >/dev/null 2>&1 \
    || echo "note: mount.tarn, tarnd, rtt_bench, mux_bench or scale_bench did not build; tarn shows n/a" >&2
  ninja -C "$BUILD" -j2 slowproxy >/dev/null 2>&1 \
    || echo "note: bench/slowproxy did not build; slowlink has no slow link" >&2
  exec "$top/tests/ns_run" bash "$0" "$@"
fi

out=$BUILD/bench-results.txt
: > "$out"
: > "$BUILD/bench.log"
{
  echo "tarn benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(uname -r)"
  echo "peers: ${BENCH_PEERS:-the columns of each table}"
} | tee -a "$out"
for n in $names; do
  start=$(date +%s)
  # Each benchmark cleans up after itself, so the next starts from nothing.
  bash "$top/bench/$n.sh" | tee -a "$out" || echo "$n: failed (exit $?)" | tee -a "$out"
  echo "($n took $(( $(date +%s) - start )) s)" | tee -a "$out"
done
