#!/usr/bin/env bash
# Installs what is missing, builds the release configuration, installs the desktop app for this
# user the freedesktop way (~/.local: bin/lumacap, its desktop entry tv.ravo.lumacap.desktop and
# its icon) and starts it. The app reads the service's keys from ~/.config/lumacap/service.conf
# (see service.conf.example); without that file it starts and says which file to write.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/avahi.sh  # the phone finds the receiver by name through it
prefix="$HOME/.local"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMACAP_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build build/release -j "$(nproc)" --target lumacap
cmake --install build/release --component app >/dev/null
# Let the desktop see the new entry and icon at once where it keeps caches.
command -v update-desktop-database >/dev/null && update-desktop-database -q "$prefix/share/applications" || true
command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q -t "$prefix/share/icons/hicolor" || true
exec "$prefix/bin/lumacap"
