#!/usr/bin/env bash
# Builds every libFuzzer target (lib/*/*_fuzz.cc) with clang, ASan and UBSan
# into build-fuzz, and runs each one for SECONDS on a small seed corpus that
# this script writes. Exits non-zero when a fuzzer finds a crash, a leak or
# undefined behaviour.
# Usage: scripts/run-fuzz.sh SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:?usage: scripts/run-fuzz.sh SECONDS}
dir=build-fuzz

# The libraries get coverage instrumentation too, so that the fuzzers see
# into the code under test; TARN_FUZZING turns internal consistency checks
# of the decoder into aborts.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTARN_FUZZ=ON -DTARN_SANITIZE=address \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DTARN_FUZZING" >/dev/null

fuzzers=()
for src in lib/*/*_fuzz.cc; do
  [ -e "$src" ] || continue
  fuzzers+=("$(basename "$src" .cc)")
done
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzz targets" >&2
  exit 1
fi
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
ninja -C "$dir" -j "$jobs" "${fuzzers[@]}"

# Seeds: results of the shapes the service sends, and a few edge cases.
seed_decode() {
  local d=$1
  mkdir -p "$d"
  printf '\x10\xff' >"$d/empty_hash"
  printf '\x10\x6aresult\xc8\xff' >"$d/result_0"
  printf '\x10\x65a\x96\xff' >"$d/reference"
  printf '\x10\x6aresult\xc8\x64\x14\x00\x10\x00\x00\x00\x00\x00\x00\xff' >"$d/data"
  printf '\x11\x13\x12\x08\xff\x0a\x01\x02\x03\x0f\xff\xff\xff\xff\xff\xff\xff\xff\xdb\xff' >"$d/scalars"
  printf '\x10\x6aresult\xc8\x6bentries\x11\x10\x69event\x6ecreatefile\x6cmetadata\x10\x66id\xcf\x68name\x00\x05hello\xff\xff\x10\x96\x9a\x98\x10\x99\xd0\xff\xff\xff\x6adiffid\x0a\x01\x02\x03\xff' >"$d/diff"
  printf '\x11\x00\x03abc\x01\x02\x00hi\x04\x00\x05\x01\x00\x06\x00\x00\x00\x07\x01\x00\x00\x00\xff' >"$d/long_forms"
  printf '\x10\xcd\x65v\x11\xff\xc8\x65k\xc9\xff' >"$d/dropped_keys"
}

status=0
for f in "${fuzzers[@]}"; do
  corpus="$dir/corpus/$f"
  rm -rf "$corpus"
  case "$f" in
    decode_fuzz) seed_decode "$corpus" ;;
    *) mkdir -p "$corpus" && printf '\x10\xff' >"$corpus/seed" ;;
  esac
  echo "== $f for ${secs}s"
  mkdir -p "$dir/artifacts/$f"
  if ! "$dir/$f" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/$f/" "$corpus" 2>"$dir/$f.log"; then
    echo "$f: failure (see $dir/$f.log and $dir/artifacts/$f/)" >&2
    tail -n 40 "$dir/$f.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$dir/$f.log" || true
  fi
done
exit $status
