#!/usr/bin/env bash
# Installs the Debian packages the build and the tests use; a no-op when all are present.
set -eu
# One list per area (scripts/packages/*.list): package names, '#' starts a comment.
PACKAGES=$(cat "$(dirname "$0")"/packages/*.list | sed 's/#.*//')
# A name that an installed package provides counts as there (a newer Node.js ships npm itself,
# and installing Debian's npm beside it would fail).
PROVIDED=$(dpkg-query -W -f='${db:Status-Status} ${Provides}\n' 2>/dev/null | sed -n 's/^installed //p' |
  tr ',' '\n' | sed 's/([^)]*)//; s/^ *//; s/ *$//')
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
  printf '%s\n' "$PROVIDED" | grep -qxF "$p" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends $missing
