#!/usr/bin/env bash
# Profiles one workload on a tarn mount: mount.tarn and tarnd each sampled
# with perf (call graphs through DWARF unwinding, so libssl, libcrypto and
# libc frames are seen without frame pointers), the CPU time of each of
# their threads, the counts of their system calls, and the FUSE and
# service requests the workload cost. Not a benchmark: perf slows what it
# samples; the figures say where the time goes, not how fast it goes.
# Usage: bench/profile.sh WORKLOAD [tls]
#   WORKLOAD: seq (one cold dd bs=1M of PROF_MB MiB), par (8 cold readers of
#   PROF_MB/8 MiB each), write (dd bs=1M conv=fsync of PROF_MB MiB), create
#   (PROF_FILES empty files from one shell, then find -delete of them)
#   tls: the mount over TLS (-s) instead of plain TCP.
# Output in BUILD/profile/WORKLOAD[-tls]/: report.txt (the summary below),
# perf-*.data and the full perf reports perf-*.txt.
# Variables: PROF_MB=1024 PROF_FILES=1000 PROF_FREQ=2000 (samples a second),
# PROF_PERF=0 to skip perf (thread times and system calls only).
source "$(dirname "$0")/lib.sh"
bench_enter "$0" "$@"

WORKLOAD=${1:?usage: bench/profile.sh seq|par|write|create [tls]}
MODE=${2:-plain}
PROF_MB=${PROF_MB:-1024}
PROF_FILES=${PROF_FILES:-1000}
PROF_FREQ=${PROF_FREQ:-2000}
PROF_PERF=${PROF_PERF:-1}
OUT=$BUILD/profile/$WORKLOAD
[ "$MODE" = tls ] && OUT+=-tls
BYTES=$((PROF_MB * 1048576))
SRC=$WORK/src-prof
rm -rf "$OUT"
mkdir -p "$OUT"
scratch "$SRC"
case $WORKLOAD in
  seq) head -c "$BYTES" /dev/urandom > "$SRC/big.bin" ;;
  par) for i in 0 1 2 3 4 5 6 7; do head -c $((BYTES / 8)) /dev/urandom > "$SRC/par$i.bin"; done ;;
  write) head -c "$BYTES" /dev/urandom > "$WORK/wsrc.bin"; SCRATCH+=("$WORK/wsrc.bin") ;;
  create) ;;
  *) echo "unknown workload $WORKLOAD" >&2; exit 2 ;;
esac
peer=tarn
[ "$MODE" = tls ] && peer=tarn-tls
mnt=$WORK/mnt/$peer
peer_up "$peer" "$SRC" "$mnt" || exit 1
ls "$mnt" > /dev/null
TPID=${PEER_PID[$peer]}

# thread_times PID: "tid name utime+stime" in clock ticks, one line a thread.
thread_times() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" '{ sub(/^[^)]*\) /, ""); print tid, $12 + $13 }' "$t/stat" 2>/dev/null
  done
}
# The system calls counted: those of socket I/O, waits and locks.
SYSCALLS="read write recvfrom sendto readv writev poll ppoll select pselect6 futex epoll_wait"
SC_EVENTS=$(for s in $SYSCALLS; do printf 'syscalls:sys_enter_%s,' "$s"; done)
SC_EVENTS=${SC_EVENTS%,}

workload() {
  case $WORKLOAD in
    seq) dd if="$mnt/big.bin" of=/dev/null bs=1M 2>&1 | tail -1 ;;
    par)
      local i pids=()
      for i in 0 1 2 3 4 5 6 7; do dd if="$mnt/par$i.bin" of=/dev/null bs=1M status=none & pids+=($!); done
      local t0; t0=$(date +%s%N)
      for i in "${pids[@]}"; do wait "$i"; done
      echo "8 readers: $(elapsed "$t0") s"
      ;;
    write) dd if="$WORK/wsrc.bin" of="$mnt/w.bin" bs=1M conv=fsync 2>&1 | tail -1 ;;
    create)
      local t0 i
      mkdir "$mnt/c"
      t0=$(date +%s%N)
      for ((i = 1; i <= PROF_FILES; i++)); do : > "$mnt/c/f$i"; done
      echo "create $PROF_FILES: $(elapsed "$t0") s"
      t0=$(date +%s%N)
      find "$mnt/c" -type f -delete
      echo "delete $PROF_FILES: $(elapsed "$t0") s"
      ;;
  esac
}

proc_secs() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^[^)]*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat"; }
TARN_CPU0=$(proc_secs "$TPID") TARND_CPU0=$(proc_secs "$TARND_PID")
thread_times "$TPID" > "$OUT/threads-tarn.before"
thread_times "$TARND_PID" > "$OUT/threads-tarnd.before"
recs=()
if [ "$PROF_PERF" = 1 ]; then
  perf record -q -F "$PROF_FREQ" --call-graph dwarf,16384 -p "$TPID" -o "$OUT/perf-tarn.data" 2>>"$BENCH_LOG" &
  recs+=($!)
  perf record -q -F "$PROF_FREQ" --call-graph dwarf,16384 -p "$TARND_PID" -o "$OUT/perf-tarnd.data" 2>>"$BENCH_LOG" &
  recs+=($!)
fi
perf stat -x, -e "$SC_EVENTS" -p "$TPID" -o "$OUT/syscalls-tarn.csv" 2>>"$BENCH_LOG" &
recs+=($!)
perf stat -x, -e "$SC_EVENTS" -p "$TARND_PID" -o "$OUT/syscalls-tarnd.csv" 2>>"$BENCH_LOG" &
recs+=($!)
# The pool is faulted in by a thread of its own after the mount; let it
# finish so that it does not stand in the profile of the workload.
sleep "${PROF_SETTLE:-4}"  # (and perf attaches)
workload > "$OUT/workload.txt" 2>&1
for p in "${recs[@]}"; do kill -INT "$p" 2>/dev/null || true; done
for p in "${recs[@]}"; do wait "$p" 2>/dev/null || true; done
TARN_CPU=$(awk -v a="$TARN_CPU0" -v b="$(proc_secs "$TPID")" 'BEGIN{ printf "%.2f", b - a }')
TARND_CPU=$(awk -v a="$TARND_CPU0" -v b="$(proc_secs "$TARND_PID")" 'BEGIN{ printf "%.2f", b - a }')
thread_times "$TPID" > "$OUT/threads-tarn.after"
thread_times "$TARND_PID" > "$OUT/threads-tarnd.after"
peer_down "$peer" "$mnt"

# thread_delta NAME: CPU seconds each thread spent during the workload,
# busiest first, with the function its samples point at most (perf).
thread_delta() {
  local hz; hz=$(getconf CLK_TCK)
  # a thread started during the workload counts from 0
  join -a 2 -e 0 -o 0,1.2,2.2 <(sort "$OUT/threads-$1.before") <(sort "$OUT/threads-$1.after") |
    awk -v hz="$hz" '{ d = ($3 - $2) / hz; if (d > 0.005) printf "%s %.2f\n", $1, d }' | sort -k2 -gr
}

{
  echo "workload $WORKLOAD over $MODE: $(cat "$OUT/workload.txt" | tr '\n' ' ')"
  for who in tarn tarnd; do
    echo
    if [ "$who" = tarn ]; then cpu=$TARN_CPU; else cpu=$TARND_CPU; fi
    echo "== $who: $cpu CPU seconds in all, with threads that ended; per thread still running (tid seconds):"
    thread_delta "$who"
    echo "== $who: system calls (count, call)"
    awk -F, '$1 ~ /^[0-9]+$/ && $1 > 0 { sub(/syscalls:sys_enter_/, "", $3); printf "%10d %s\n", $1, $3 }' \
      "$OUT/syscalls-$who.csv" | sort -gr
    if [ "$PROF_PERF" = 1 ] && [ -s "$OUT/perf-$who.data" ]; then
      perf report -i "$OUT/perf-$who.data" --no-children --sort pid,sym --stdio -g none --percent-limit 1.5 \
        2>/dev/null | grep -v '^#' | grep -v '^$' > "$OUT/perf-$who-self.txt" || true
      perf report -i "$OUT/perf-$who.data" --children --sort sym --stdio -g caller,0.5,callee,function,percent \
        --percent-limit 3 2>/dev/null > "$OUT/perf-$who.txt" || true
      echo "== $who: where the samples fall (self time by thread and function, >= 1.5%)"
      head -40 "$OUT/perf-$who-self.txt"
    fi
  done
} > "$OUT/report.txt"
cat "$OUT/report.txt"
