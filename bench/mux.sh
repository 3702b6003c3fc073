#!/usr/bin/env bash
# Multiplexer benchmark: "nop" round trips per second through tarn's request
# multiplexer (waiting commands from 1, 4 and 16 threads, callback commands
# kept in flight) against an in-process tarnd, beside a plain blocking
# request/answer loop on a connection of its own in the same run. No peer
# has a multiplexer, so the table has one column and the ratio to the
# blocking loop. The figures come from build/bench/mux_bench.
# Usage: bench/mux.sh   (MUX_COUNT=20000)
source "$(dirname "$0")/lib.sh"
bench_enter "$0" "$@"

MUX_COUNT=${MUX_COUNT:-20000}
echo
echo "mux: $MUX_COUNT nop round trips per figure, one connection to tarnd"
if [ ! -x "$BUILD/bench/mux_bench" ]; then
  echo "n/a: $BUILD/bench/mux_bench is not built"
  exit 0
fi
if ! out=$(timeout -s KILL 300 "$BUILD/bench/mux_bench" "$MUX_COUNT" 2>>"$BENCH_LOG"); then
  echo "n/a: mux_bench failed (see $BENCH_LOG)"
  exit 0
fi
base=$(echo "$out" | sed -n 's/^blocking_loop_per_s=//p')
printf "%-36s %12s %14s\n" operation "per second" "x blocking"
echo "$out" | while IFS='=' read -r key value; do
  case $key in
    blocking_loop_per_s) op="blocking loop, own connection" ;;
    waiting_*_threads_per_s) op="waiting nops, $(echo "$key" | sed -E 's/waiting_([0-9]+)_threads_per_s/\1/') threads" ;;
    callbacks_*_in_flight_per_s) op="callback nops, $(echo "$key" | sed -E 's/callbacks_([0-9]+)_in_flight_per_s/\1/') in flight" ;;
    *) op=$key ;;
  esac
  printf "%-36s %12s %14s\n" "$op" "$value" "$(speed_ratio rate "$value" "$base")"
done
