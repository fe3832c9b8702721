#!/usr/bin/env bash
# Installs the Debian packages the build and the tests use; a no-op when all are present.
set -eu
# One list per area (scripts/packages/*.list): package names, '#' starts a comment.
PACKAGES=$(cat "$(dirname "$0")"/packages/*.list | sed 's/#.*//')
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends $missing
