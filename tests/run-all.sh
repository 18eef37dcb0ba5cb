#!/usr/bin/env bash
# Builds the project and runs the whole test suite, then fuzzes each libFuzzer
# target for a minute (MUSICOUT_FUZZ_SECONDS), then builds and runs the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

bash fuzz/run.sh "${MUSICOUT_FUZZ_SECONDS:-60}"

# A sanitizer report aborts the process, so that it shows as a signal and not
# as one of the exit statuses the tests expect.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-abort_on_error=1:print_stacktrace=1}
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMUSICOUT_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs"
