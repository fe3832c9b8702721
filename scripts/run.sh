#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the main job: the recording
# driver, recording what a phone mirrors into lumacap-<date>.mp4 in the current folder until
# Ctrl-C. Arguments go to the driver (lumacap-record --help lists them), e.g. --mic none.
set -eu
here=$(pwd)
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/avahi.sh  # the phone finds the receiver by name through it
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMACAP_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target lumacap-record mirror-sender
exec build/release/tools/lumacap-record/lumacap-record "$@" "$here/lumacap-$(date +%Y%m%d-%H%M%S).mp4"
