#!/usr/bin/env bash
# The service alone on one connection of its own (bench/rtt_bench.cc against
# a local tarnd, no mount and no multiplexer): the round trip of a "nop",
# nops one after the other and 32 in flight, and a file read whole with
# "file_pread"s of 64 KiB 32 in flight and of 1 MiB 8 in flight, plain and
# over TLS; then RTT_FILES empty files made as a mount makes them (a
# "file_open" with O_CREAT answered, then its "file_close") and deleted one
# by one: the service's share of a create and a delete. Every cell is the median of REPEAT runs. What the daemon can
# reach at most on one connection; the table has no other peers.
# Usage: bench/rtt.sh   (RTT_COUNT=20000 RTT_MB=256 RTT_FILES=1000 REPEAT=5)
source "$(dirname "$0")/lib.sh"
bench_enter "$0" "$@"

RTT_COUNT=${RTT_COUNT:-20000}
RTT_MB=${RTT_MB:-256}
RTT_FILES=${RTT_FILES:-1000}
REPEAT=${REPEAT:-5}
TABLE_COLS="plain tls"
TABLE_RATIOS="tls/plain"
BYTES=$((RTT_MB * 1048576))
SRC=$WORK/src-rtt

if [ ! -x "$BUILD/bench/rtt_bench" ]; then
  echo "n/a: $BUILD/bench/rtt_bench is not built"
  exit 0
fi
scratch "$SRC"
head -c "$BYTES" /dev/urandom > "$SRC/big.bin"
tarnd_up "$SRC" || { echo "n/a: tarnd did not start (see $BENCH_LOG)"; exit 0; }

op_rtt="round trip of a nop, one after the other (us)"
op_block="nops one after the other (per second)"
op_pipe="nops 32 in flight (per second)"
op_read64="file_pread 64 KiB x 32 in flight (MB/s)"
op_read1m="file_pread 1 MiB x 8 in flight (MB/s)"
op_create="create an empty file: file_open + file_close (us)"
op_delete="deletefile (us)"
op_nop="nop, in the same run as those two (us)"
record "$op_rtt" time plain n/a
for op in "$op_block" "$op_pipe" "$op_read64" "$op_read1m"; do record "$op" rate plain n/a; done
for op in "$op_create" "$op_delete" "$op_nop"; do record "$op" time plain n/a; done

for ((r = 1; r <= REPEAT; r++)); do
  note "rtt: round $r of $REPEAT"
  if out=$(timeout -s KILL 120 "$BUILD/bench/rtt_bench" "$RTT_COUNT" 32 "$TARN_TOKEN" 2>>"$BENCH_LOG"); then
    sample "$op_rtt" time plain "$(echo "$out" | sed -n 's/^rtt_us=//p')"
    sample "$op_block" rate plain "$(echo "$out" | sed -n 's/^blocking_per_s=//p')"
    sample "$op_pipe" rate plain "$(echo "$out" | sed -n 's/^pipelined_per_s=//p')"
  else
    note "rtt_bench nop failed"
  fi
  for col in plain tls; do
    tls=
    if [ "$col" = tls ]; then
      [ -f "$WORK/tls/cert.pem" ] || continue
      tls=--tls
    fi
    service_reads "$tls" "$col" "$op_read64" "$op_read1m"
  done
  if out=$(timeout -s KILL 120 "$BUILD/bench/rtt_bench" --create "$TARN_TOKEN" "$RTT_FILES" 2>>"$BENCH_LOG"); then
    sample "$op_create" time plain "$(echo "$out" | sed -n 's/^create_us=//p')"
    sample "$op_delete" time plain "$(echo "$out" | sed -n 's/^delete_us=//p')"
    sample "$op_nop" time plain "$(echo "$out" | sed -n 's/^nop_us=//p')"
  else
    note "rtt_bench --create failed"
  fi
done
finish_samples

print_table "rtt: tarnd alone on one connection, $RTT_COUNT nops, a $RTT_MB MiB file, $RTT_FILES files; medians of $REPEAT"
print_spread
