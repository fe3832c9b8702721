#!/usr/bin/env bash
# Makes sure a DNS-SD daemon (avahi-daemon) runs, so that a phone finds the receiver by name:
# starts the system message bus and the daemon when none runs (as root), else says what to do.
# Never fails the caller: without the daemon the receiver still runs, only unnamed.
set -u
command -v avahi-daemon >/dev/null || { echo "avahi-daemon is not installed: the phone will not find the receiver by name" >&2; exit 0; }
avahi-daemon --check 2>/dev/null && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "no avahi-daemon runs: the phone will not find the receiver by name (start it as root: avahi-daemon -D)" >&2
  exit 0
fi
if [ ! -S /run/dbus/system_bus_socket ]; then
  mkdir -p /run/dbus
  dbus-daemon --system --fork || echo "the system message bus does not start" >&2
fi
avahi-daemon -D 2>/dev/null || echo "avahi-daemon does not start: the phone will not find the receiver by name" >&2
exit 0
