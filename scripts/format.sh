#!/usr/bin/env bash
# Formats every C++ file git tracks by the nearest .clang-format (the kit's style at the top, the
# Qt app's in its own folders). With --check it changes nothing and fails on the first file
# that differs.
set -eu
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--check" ]; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
else
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i
fi
