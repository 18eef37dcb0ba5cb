#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer),
# replays the kept regression inputs, then fuzzes each target for a bounded time
# from seed corpora made with mkstream and the table files.
#
#   fuzz/run.sh [SECONDS]     seconds per target, default 60; the two run side by side
#
# Exits non-zero on any crash, sanitizer report, leak, timeout or memory blow-up.
# Inputs that fail are kept in the build folder's fuzz-artifacts/.
# MUSICOUT_FUZZ_BUILD names the build folder (default build-fuzzer); with
# MUSICOUT_FUZZ_WORK set, seeds and grown corpora stay in that folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${MUSICOUT_FUZZ_BUILD:-$root/build-fuzzer}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DMUSICOUT_FUZZ=ON -DMUSICOUT_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_decode fuzz_tables mkstream

export MPEGTABLES="$root/tables"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
if [[ -n ${MUSICOUT_FUZZ_WORK:-} ]]; then
  work=$MUSICOUT_FUZZ_WORK  # seeds and grown corpora kept across runs
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# --- Seed corpora -----------------------------------------------------------
# Decode seeds: one byte of run options (see fuzz_decode.cpp), then a stream.
mkdir -p "$work/seeds/decode" "$work/seeds/tables" "$work/corpus/decode" "$work/corpus/tables"
choices=(00 01 02 03 10 21 7c f1)  # plain, -A, hex, hex -A, -s 4, -A -s 8, -s 31, stdout
n=0
seed() {  # seed NAME MKSTREAM-ARGUMENTS...
  local name=$1
  shift
  "$build/mkstream" -o "$work/stream" "$@" >/dev/null 2>&1
  printf "\\x${choices[n % ${#choices[@]}]}" >"$work/seeds/decode/$name"
  cat "$work/stream" >>"$work/seeds/decode/$name"
  n=$((n + 1))
}
seed l2-stereo --layer 2 --frames 3
seed l2-joint0 --layer 2 --mode joint --mode-ext 0 --frames 2
seed l2-joint3 --layer 2 --mode joint --mode-ext 3 --bitrate 128 --frames 3
seed l2-mono-t0 --layer 2 --mode mono --bitrate 64 --rate 44100 --frames 3
seed l2-mono-t2 --layer 2 --mode mono --bitrate 32 --frames 4
seed l2-t3 --layer 2 --bitrate 96 --rate 32000 --frames 3
seed l2-dual --layer 2 --mode dual --bitrate 256 --frames 2
seed l2-free --layer 2 --free 300 --frames 4
seed l2-crc --layer 2 --crc --frames 3
seed l2-wrong-crc --layer 2 --wrong-crc 0,2 --frames 3
seed l2-loud --layer 2 --loud --frames 2
seed l2-tone --layer 2 --tone --frames 3
seed l2-all-codes --layer 2 --all-codes --bitrate 384 --frames 12
seed l2-junk --layer 2 --junk 7 --frames 3
seed l2-layer3 --layer 2 --layer3-every 1 --frames 3
seed l2-cut --layer 2 --truncate 100 --frames 2
seed l1-stereo --layer 1 --frames 4
seed l1-joint --layer 1 --mode joint --mode-ext 1 --frames 4
seed l1-mono --layer 1 --mode mono --bitrate 64 --rate 32000 --frames 4
seed l1-crc --layer 1 --wrong-crc 1 --frames 4
seed l1-loud --layer 1 --loud --frames 3
seed l1-free --layer 1 --free 201 --frames 5
seed l1-cut --layer 1 --truncate 50 --frames 3
seed l2-hex-text --layer 2 --frames 2 --hex --hex-line 16 --crlf
# Table seeds: one byte choosing the file (alloc_0..3, dewindow), then the file.
for i in 0 1 2 3; do
  printf "\\x0$i" >"$work/seeds/tables/alloc_$i"
  cat "$root/tables/alloc_$i" >>"$work/seeds/tables/alloc_$i"
done
printf '\x04' >"$work/seeds/tables/dewindow"
cat "$root/tables/dewindow" >>"$work/seeds/tables/dewindow"

# --- Regression inputs: every one must pass ------------------------------------
for target in decode tables; do
  shopt -s nullglob
  kept=("$root/fuzz/regressions/$target"/*)
  shopt -u nullglob
  if ((${#kept[@]} > 0)); then
    echo "fuzz_$target: replaying ${#kept[@]} regression inputs"
    "$build/fuzz_$target" -close_fd_mask=3 "${kept[@]}" >"$work/replay-$target.log" 2>&1 ||
      { cat "$work/replay-$target.log"; echo "fuzz_$target: a regression input fails"; exit 1; }
  fi
done

# --- Fuzzing ------------------------------------------------------------------
run_target() {  # run_target NAME DICTIONARY
  local target=$1
  "$build/fuzz_$target" -max_total_time="$seconds" -max_len=20000 -timeout=25 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -dict="$root/fuzz/$target.dict" \
    -artifact_prefix="$artifacts/$target-" "$work/corpus/$target" "$work/seeds/$target"
}
start=$(date +%s)
run_target decode >"$work/decode.log" 2>&1 &
decode_pid=$!
run_target tables >"$work/tables.log" 2>&1 &
tables_pid=$!
# A line every ten seconds while both run, so that a long run shows that it moves.
while kill -0 "$decode_pid" 2>/dev/null || kill -0 "$tables_pid" 2>/dev/null; do
  sleep 1
  elapsed=$(($(date +%s) - start))
  if ((elapsed % 10 == 0)); then
    runs=0
    for log in "$work/decode.log" "$work/tables.log"; do
      last=$(grep -o '^#[0-9]*' "$log" 2>/dev/null | tail -1)
      last=${last#\#}
      runs=$((runs + ${last:-0}))
    done
    echo "fuzzing: $elapsed of $seconds s, $runs inputs so far"
  fi
done
status_decode=0
status_tables=0
wait "$decode_pid" || status_decode=$?
wait "$tables_pid" || status_tables=$?
for target in decode tables; do
  status_name=status_$target
  echo "----- fuzz_$target (exit status ${!status_name})"
  if ((${!status_name} != 0)); then
    cat "$work/$target.log"
  else
    grep -E '^(#[0-9]+ +DONE|Done|stat::number_of_executed_units|stat::peak_rss_mb|INFO: seed corpus)' \
      "$work/$target.log" || tail -5 "$work/$target.log"
  fi
done
echo "fuzzing took $(($(date +%s) - start)) s"
failed=$((status_decode != 0 || status_tables != 0))
if ((failed != 0)); then
  echo "fuzz: a finding; the failing inputs are in $artifacts"
  exit 1
fi
echo "fuzz: no finding"
