#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them (all, or those named as arguments).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMACAP_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)" --target benchmarks
for b in build/bench/bench/*_bench; do
  name=$(basename "$b")
  if [ $# -eq 0 ] || printf '%s\n' "$@" | grep -qx "$name"; then "$b"; fi
done
