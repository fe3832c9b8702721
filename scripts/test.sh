#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test through CTest:
# the whole suite under AddressSanitizer+UBSan, the concurrency tests under ThreadSanitizer,
# and the fuzz targets for a bounded number of runs. The whole suite's summary comes last.
set -u
cd "$(dirname "$0")/.."
./scripts/setup.sh || exit 1
jobs=$(nproc)
status=0

# build DIR [cmake options...] -- [targets...]
build() {
  local dir=$1; shift
  local args=()
  while [ "$1" != "--" ]; do args+=("$1"); shift; done; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >/dev/null || return 1
  if [ $# -gt 0 ]; then cmake --build "$dir" -j "$jobs" --target "$@"; else cmake --build "$dir" -j "$jobs"; fi
}

# Runs one CTest selection; prints its summary, and everything when something failed.
run_ctest() {
  local log; log=$(mktemp)
  if ctest "$@" --no-tests=error --output-on-failure >"$log" 2>&1; then
    grep -E 'tests passed|tests failed' "$log"
  else
    cat "$log"; status=1
  fi
  rm -f "$log"
}

build build/tsan -DLUMACAP_SANITIZE=thread -- tsan_tests || status=1
build build/fuzz -DLUMACAP_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -- fuzz_targets || status=1
build build/asan -DLUMACAP_SANITIZE=address -- || status=1

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/support/tsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
echo "== ThreadSanitizer"; run_ctest --test-dir build/tsan -L tsan -j "$jobs"
echo "== fuzzing"; run_ctest --test-dir build/fuzz -L fuzz
echo "== all tests (AddressSanitizer+UBSan)"
ctest --test-dir build/asan -j "$jobs" --no-tests=error --no-label-summary --output-on-failure || status=1
exit $status
