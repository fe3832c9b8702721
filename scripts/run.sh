#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the main job.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMACAP_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
# The recording driver is not there yet: say what was built.
echo "Built:"
find build/release -maxdepth 3 -type f \( -name '*.a' -o -perm -u+x \) ! -name '*.cmake' ! -path '*/CMakeFiles/*' | sort | sed 's/^/  /'
