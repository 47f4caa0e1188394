#!/usr/bin/env bash
# Builds the song library benchmarks in release mode and runs them: the folder scan against
# find, and the search against grep.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${QUAVER_BENCH_BUILD_DIR:-build-release}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUAVER_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target bench_scan bench_search
"$BUILD_DIR"/bench/bench_scan "$@"
"$BUILD_DIR"/bench/bench_search
