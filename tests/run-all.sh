#!/usr/bin/env bash
# The whole test command: builds the project with GCC (Release, then Debug)
# and with clang under AddressSanitizer and UndefinedBehaviorSanitizer, runs
# the GoogleTest suite in each through CTest, and fuzzes each libFuzzer target
# for a minute (MUSICOUT_FUZZ_SECONDS). Every build treats warnings as errors.
#
# Each phase is announced in one line; the last line counts every test that
# ran, each CTest case of each build and each fuzz target: "N passed, N failed".
# The status is 0 only when nothing failed. Build and test logs stay in
# build*/run-all-*.log; a failure prints the part that tells why.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
passed=0
failed=0

say() { printf '== %s\n' "$*"; }

# --- What the phases need, named before any long phase starts -------------------
missing=()
need_program() {  # need_program PROGRAM PACKAGE
  command -v "$1" >/dev/null 2>&1 || missing+=("$1 (Debian package $2)")
}
need_program cmake cmake
need_program g++ g++
need_program clang++ clang
need_program make make
if [[ ! -f /usr/include/gtest/gtest.h && ! -f /usr/local/include/gtest/gtest.h ]]; then
  missing+=("GoogleTest (Debian package libgtest-dev)")
fi
if command -v clang++ >/dev/null 2>&1; then
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/f.cpp"
  if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/f.cpp" -o "$probe/f" >/dev/null 2>&1; then
    missing+=("clang's fuzzer and sanitizer runtime (Debian package libclang-rt-14-dev)")
  fi
  rm -rf "$probe"
fi
# In CI the interoperability, picture and manual page tests must run, not skip.
if [[ -n ${CI:-} ]]; then
  need_program ffmpeg ffmpeg
  need_program ffprobe ffmpeg
  need_program mpg123 mpg123
  need_program twolame twolame
  need_program rsvg-convert librsvg2-bin
  need_program groff groff-base
fi
if ((${#missing[@]} > 0)); then
  say "missing before the tests can run:"
  printf '   %s\n' "${missing[@]}"
  echo "0 passed, 1 failed"
  exit 1
fi

# --- One build and its suite ----------------------------------------------------------
# build_and_test LABEL FOLDER CMAKE-OPTIONS...
# build_and_test LABEL FOLDER CMAKE-OPTIONS... [-- TARGET...]: with targets,
# only they are built and only their tests run.
build_and_test() {
  local label=$1 folder=$2
  shift 2
  local options=() targets=()
  while (($# > 0)) && [[ $1 != -- ]]; do options+=("$1"); shift; done
  (($# > 0)) && shift
  targets=("$@")
  say "build: $label ($folder)"
  local log="$folder/run-all-build.log"
  mkdir -p "$folder"
  local build_targets=()
  ((${#targets[@]} > 0)) && build_targets=(--target "${targets[@]}")
  if ! { cmake -S . -B "$folder" -DMUSICOUT_WERROR=ON "${options[@]}" &&
    cmake --build "$folder" -j"$jobs" "${build_targets[@]}"; } >"$log" 2>&1; then
    grep -E -A5 'error|Error' "$log" | head -60
    say "build failed: $label (whole log: $log)"
    failed=$((failed + 1))
    return
  fi
  say "tests: $label"
  local junit="$PWD/$folder/run-all-tests.xml"
  local only=()
  # Each test carries the name of its test program as a label.
  ((${#targets[@]} > 0)) && only=(-L "^($(IFS='|'; echo "${targets[*]}"))\$")
  ctest --test-dir "$folder" -j"$jobs" --output-on-failure --output-junit "$junit" "${only[@]}" \
    >"$folder/run-all-tests.log" 2>&1
  local total fails skips
  total=$(grep -c '<testcase ' "$junit" 2>/dev/null || true)
  fails=$(grep -c '<failure' "$junit" 2>/dev/null || true)
  skips=$(grep -c '<skipped' "$junit" 2>/dev/null || true)
  total=${total:-0} fails=${fails:-0} skips=${skips:-0}
  if ((total == 0)); then
    tail -20 "$folder/run-all-tests.log"
    say "tests did not run: $label"
    failed=$((failed + 1))
    return
  fi
  if ((fails > 0)); then
    sed -n '/The following tests FAILED/,$p' "$folder/run-all-tests.log"
    grep -B2 -A30 -E 'Failure|\*\*\*Failed|\*\*\*Exception|Test *#.*(Failed|Exception)' "$folder/run-all-tests.log" | head -200
  fi
  passed=$((passed + total - fails - skips))
  failed=$((failed + fails))
  say "tests: $label: $((total - fails - skips)) passed, $fails failed, $skips skipped"
}

build_and_test "GCC, Release" build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++
build_and_test "GCC, Debug" build-debug -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++

# A sanitizer report aborts the process, so that it shows as a signal and not
# as one of the exit statuses the tests expect.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-abort_on_error=1:print_stacktrace=1}
build_and_test "clang, AddressSanitizer and UndefinedBehaviorSanitizer" build-asan \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DMUSICOUT_SANITIZE=ON
unset ASAN_OPTIONS UBSAN_OPTIONS

# The threaded decoder under ThreadSanitizer, on the end-to-end comparison,
# which runs every stream at 1, 2, 3 and 8 threads, on the edges of a run
# (interruptions, a failed write and the AIFF size limit on several threads)
# and on the terminal (the counter written by the output thread).
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:abort_on_error=1}
build_and_test "clang, ThreadSanitizer, threaded end-to-end tests" build-tsan \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DMUSICOUT_TSAN=ON -- test_exactness test_edges test_console
unset TSAN_OPTIONS

# --- Fuzzing ------------------------------------------------------------------------
seconds=${MUSICOUT_FUZZ_SECONDS:-60}
say "fuzzing: fuzz_decode and fuzz_tables, $seconds s each, side by side"
if bash fuzz/run.sh "$seconds" 2>&1 | tee build-fuzzer-run.log | grep --line-buffered -E '^(fuzz|fuzzing|-----)'; then
  fuzz_status=0
else
  fuzz_status=1
fi
for target in decode tables; do
  if grep -q "^----- fuzz_$target (exit status 0)" build-fuzzer-run.log && ((fuzz_status == 0)); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
((fuzz_status == 0)) || tail -40 build-fuzzer-run.log

echo "$passed passed, $failed failed"
((failed == 0))
