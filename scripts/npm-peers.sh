#!/usr/bin/env bash
# Installs the outside peers that the realtime-database tests run under Node.js, each in a folder
# of its own under CACHE (outside the clone): "firebase-server" (a server, with the client package
# it loads) and "firebase-js" (the official JavaScript client). A no-op once installed, so the
# tests stay offline after the first run. Usage: npm-peers.sh CACHE [PEER...]
set -eu
cache=$1; shift
peers=${*:-firebase-server firebase-js}
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
for peer in $peers; do
  case $peer in
    firebase-server) packages="firebase-server@1.1.0 firebase@8.10.1" ;;
    firebase-js) packages="firebase@12.19.0" ;;
    *) echo "unknown peer: $peer" >&2; exit 2 ;;
  esac
  dir="$cache/$peer"
  stamp="$dir/.installed"
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$packages" ] && continue
  tmp=$(mktemp -d "$cache/.$peer.XXXXXX")
  echo '{"private":true}' > "$tmp/package.json"
  if ! (cd "$tmp" && npm install --no-audit --no-fund --loglevel=error --save-exact $packages >&2); then
    rm -rf "$tmp"; echo "npm could not install $packages" >&2; exit 1
  fi
  echo "$packages" > "$tmp/.installed"
  rm -rf "$dir"; mv "$tmp" "$dir"
done
