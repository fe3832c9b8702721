#!/usr/bin/env bash
# Advertising end to end, inside a private network and mount namespace: its own system bus and
# Avahi daemon on a veth pair that exists only there, so no multicast reaches a real network.
# Two receivers of the same name are published (one is renamed; the first starts before the
# daemon), avahi-browse must list both services of each with the control port and the text
# records, and the mirror-sender must find the receiver by name and complete the control dialogue.
#
# usage: advertising_netns.sh AIR_ADVERTISE MIRROR_SENDER   (as root; exits 77 to skip otherwise)
set -eu
advertise=$1
sender=$2

if [ -z "${LUMACAP_IN_NETNS:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -m -n true 2>/dev/null; then
    echo "skipped: needs root and unshare" >&2
    exit 77
  fi
  exec unshare -m -n --propagation private env LUMACAP_IN_NETNS=1 "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f /run/avahi-daemon/pid ] && kill "$(cat /run/avahi-daemon/pid)" 2>/dev/null || true
  [ -f /run/dbus/pid ] && kill "$(cat /run/dbus/pid)" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A /run of our own: the bus socket, the daemons' pid files.
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 192.0.2.1/24 dev v0
ip addr add 192.0.2.2/24 dev v1
ip link set v0 up
ip link set v1 up

dbus-daemon --system --fork
cat > "$work/avahi-daemon.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=v0,v1
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
name="Lumacap(Phone)"
mkfifo "$work/in1" "$work/in2"
"$advertise" "$name" < "$work/in1" > "$work/out1" 2> "$work/err1" & pids+=($!)
exec 7> "$work/in1"
# The first receiver starts before the Avahi daemon: it says so and publishes once the daemon runs.
for _ in $(seq 100); do grep -q "waits for the avahi daemon" "$work/err1" 2>/dev/null && break; sleep 0.1; done
grep -q "waits for the avahi daemon" "$work/err1" || { cat "$work/err1"; echo "FAIL: no wait for the daemon" >&2; exit 1; }
avahi-daemon -f "$work/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits -D
for _ in $(seq 100); do avahi-daemon --check 2>/dev/null && break; sleep 0.1; done

"$advertise" "$name" < "$work/in2" > "$work/out2" 2> "$work/err2" & pids+=($!)
exec 8> "$work/in2"
for _ in $(seq 100); do grep -q "control port" "$work/out1" "$work/out2" 2>/dev/null && [ -s "$work/out2" ] && break; sleep 0.1; done
port1=$(sed -n 's/control port //p' "$work/out1")
port2=$(sed -n 's/control port //p' "$work/out2")
echo "receivers on ports $port1 and $port2"

found=0
for _ in $(seq 40); do
  avahi-browse -rtpk _airplay._tcp > "$work/airplay" 2>/dev/null || true
  avahi-browse -rtpk _raop._tcp > "$work/raop" 2>/dev/null || true
  # the renamed services ("#2", escaped by avahi-browse) resolved too
  if grep -q '^=;.*\\0352;' "$work/airplay" && grep -q '^=;.*\\0352;' "$work/raop"; then
    found=1; break
  fi
  sleep 0.5
done
cat "$work/airplay" "$work/raop" "$work/err1" "$work/err2"
[ $found -eq 1 ] || { echo "FAIL: services not listed" >&2; exit 1; }
grep -q "renamed to $name #2 after a name collision" "$work/err1" "$work/err2" || { echo "FAIL: rename not logged" >&2; exit 1; }

/usr/bin/python3 - "$work/airplay" "$work/raop" "$name" "$port1" "$port2" <<'CHECK'
import re, sys
airplay_file, raop_file, name, port1, port2 = sys.argv[1:]
def unescape(text):
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), text)
def resolved(path):
    services = {}
    for line in open(path):
        f = line.rstrip("\n").split(";")
        if f[0] == "=" and f[2] == "IPv4":
            txt = set(re.findall(r'"([^"]*)"', ";".join(f[9:])))
            services[(unescape(f[3]), f[4])] = (f[8], txt)
    return services
airplay_txt = {"deviceid=01:02:03:04:05:FE", "features=0x527FFFF7", "model=AppleTV3,1", "pw=0",
               "rmodel=AppleTV3,1", "srcvers=211.3", "rrv=1.01"}
raop_txt = {"txtvers=1", "ch=2", "cn=3", "da=true", "et=3", "md=0,1,2", "pw=false", "sv=false", "sr=44100",
            "ss=16", "tp=UDP", "vn=65537", "vs=211.3", "am=AppleTV3,1", "sf=0x4"}
found = {**resolved(airplay_file), **resolved(raop_file)}
# Each service is renamed on its own, so the sound name that collided may belong to either
# receiver: check that each type lists both receivers' ports under the two names.
for kind, prefix, txt in (("_airplay._tcp", "", airplay_txt), ("_raop._tcp", "0102030405FE@", raop_txt)):
    ports = set()
    for suffix in ("", " #2"):
        service = found.get((prefix + name + suffix, kind))
        assert service, f"no {kind} named {prefix + name + suffix!r}: {sorted(found)}"
        assert service[1] == txt, f"{kind} text record {sorted(service[1])}"
        ports.add(service[0])
    assert ports == {port1, port2}, f"{kind} on ports {ports}, receivers on {port1} {port2}"
print("both receivers advertised on", port1, port2)
CHECK

# A sender finds the receiver by its name and completes the control dialogue.
"$sender" --name "$name" --timeout 20 | tee "$work/sender"
grep -q "^mirror data port [1-9]" "$work/sender"
grep -q "^sound data port [1-9]" "$work/sender"
echo "advertising checked"
