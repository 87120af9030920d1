#!/bin/sh
# LAN discovery, only inside network and mount namespaces this test makes
# itself: a veth pair (10.231.0.1 and 10.231.0.2), a portmapper of its own
# (rpcbind on a private /run), parlanto-instrument-server on it, a D-Bus
# system bus of its own and an avahi daemon on it announcing the server's
# instruments on the veth, and PyVISA with our runtime listing what it finds
# with PARLANTO_VISA_LAN_DISCOVERY off and on. Nothing reaches a real network
# or a bus or daemon of the machine: /run, /etc/avahi/services and
# /etc/avahi/hosts are the test's own in its mount namespace.
#   lan_discovery.sh SERVER DEFINITIONS RUNTIME PYTHON
# Exits 77 (skipped) without root, unshare, ip, rpcbind, dbus-daemon,
# avahi-daemon or PyVISA.
server=$1 definitions=$2 runtime=$3 python=$4
PATH=$PATH:/usr/sbin:/sbin

skip() {
    echo "skipped: $1"
    exit 77
}

if [ -z "$PARLANTO_DISCOVERY_INSIDE" ]; then
    [ "$(id -u)" = 0 ] || skip "a network namespace with a veth pair needs root"
    for tool in unshare ip rpcbind rpcinfo dbus-daemon avahi-daemon; do
        command -v $tool >/dev/null || skip "$tool is not installed"
    done
    [ -d /etc/avahi/services ] && [ -f /etc/avahi/hosts ] || skip "avahi's /etc/avahi is missing"
    "$python" -c "import pyvisa" 2>/dev/null || skip "PyVISA is not installed"
    # Containers may refuse new namespaces even to root.
    unshare --net --mount --propagation private true 2>/dev/null ||
        skip "no network namespace here (unshare refused)"
    exec env PARLANTO_DISCOVERY_INSIDE=1 unshare --net --mount --propagation private \
        sh "$0" "$@"
fi

set -e
# rpcbind, the bus and avahi keep their sockets in /run: this namespace's own.
mount -t tmpfs tmpfs /run
mkdir -p /run/rpcbind /run/dbus
ip link set lo up
ip link add d0 type veth peer name d1
ip addr add 10.231.0.1/24 broadcast 10.231.0.255 dev d0
ip addr add 10.231.0.2/24 broadcast 10.231.0.255 dev d1
ip link set d0 up
ip link set d1 up

work=$(mktemp -d)
rpcbind -f </dev/null >/dev/null 2>&1 &
rpcbind_pid=$!
cleanup() {
    [ -n "$avahi_pid" ] && kill "$avahi_pid" 2>/dev/null && wait "$avahi_pid" 2>/dev/null
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    kill "$rpcbind_pid" 2>/dev/null
    umount /etc/avahi/services /etc/avahi/hosts 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
tries=0
until rpcinfo -p 127.0.0.1 >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ $tries -le 100 ] || { echo "rpcbind did not come up"; exit 1; }
    sleep 0.1
done

mkfifo "$work/ready"
"$server" --listen 0.0.0.0 "$definitions" >"$work/ready" 2>"$work/server.err" &
server_pid=$!
# One ready line per resource before anything is asked.
head -n 4 <"$work/ready" >"$work/lines"
[ "$(wc -l <"$work/lines")" = 4 ] || { cat "$work/server.err"; exit 1; }

# A system bus of the test's own, at the path clients look for it.
cat >"$work/bus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
mkfifo "$work/bus"
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 >"$work/bus" &
bus_pid=$!
# The address is printed once the bus listens.
head -n 1 <"$work/bus" >/dev/null

# The avahi daemon announces on d0 only: the server's instruments as
# services of this host (10.231.0.1) and of a second host name, published
# for 10.231.0.2. The raw socket is announced twice, and one service is of a
# type that is no instrument.
cat >"$work/avahi.conf" <<'EOF'
[server]
host-name=parlanto-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=d0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF
echo "10.231.0.2 instrument-b.local" >"$work/hosts"
mkdir "$work/services"
service() {  # FILE NAME TYPE PORT [HOST]
    {
        echo "<?xml version=\"1.0\" standalone='no'?>"
        echo "<service-group><name>$2</name><service>"
        echo "<type>$3</type><port>$4</port>"
        [ -z "$5" ] || echo "<host-name>$5</host-name>"
        echo "</service></service-group>"
    } >"$work/services/$1.service"
}
service vxi11 "Meter VXI-11" _vxi-11._tcp 111
service hislip "Meter HiSLIP" _hislip._tcp 4880
service hislip-b "Meter B HiSLIP" _hislip._tcp 4881 instrument-b.local
service raw "Meter raw" _scpi-raw._tcp 5025
service raw-again "Meter raw again" _scpi-raw._tcp 5025
service web "Meter web" _http._tcp 80
mount --bind "$work/services" /etc/avahi/services
mount --bind "$work/hosts" /etc/avahi/hosts
avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$work/avahi.conf" \
    >"$work/avahi.log" 2>&1 &
avahi_pid=$!
# Ready once every service and the second host name are established (after
# probing for their names).
tries=0
until [ "$(grep -c '^Service .* successfully established' "$work/avahi.log")" = 6 ] &&
    grep -q '^Static host name .* successfully established' "$work/avahi.log"; do
    tries=$((tries + 1))
    [ $tries -le 300 ] && kill -0 $avahi_pid 2>/dev/null || { cat "$work/avahi.log"; exit 1; }
    sleep 0.1
done

cat >"$work/list.py" <<'EOF'
# list.py RUNTIME EXPECTED...: what PyVISA with our runtime lists in
# 10.231.0.0/24 is EXPECTED, each once, and each answers *IDN?.
import sys
import pyvisa

rm = pyvisa.ResourceManager(sys.argv[1])
try:
    names = rm.list_resources("TCPIP?*")
except pyvisa.errors.VisaIOError:
    names = ()
found = [n for n in names if n.startswith("TCPIP0::10.231.0.")]
assert sorted(found) == sorted(sys.argv[2:]), found
for name in found:
    inst = rm.open_resource(name, read_termination="\n", write_termination="\n")
    inst.timeout = 5000
    assert inst.query("*IDN?") == "Ostvale Instruments,DM-3065,OV000123,1.02", name
    inst.close()
rm.close()
print("found: " + ", ".join(found))
EOF
a=TCPIP0::10.231.0.1 b=TCPIP0::10.231.0.2
# The broadcast finds the portmapper on both addresses.
broadcast="$a::inst0::INSTR $b::inst0::INSTR"
# mDNS adds the HiSLIP and socket instruments; its VXI-11 one is the broadcast's.
mdns="$a::hislip0::INSTR $b::hislip0,4881::INSTR $a::5025::SOCKET"

echo "discovery off:"
env -u PARLANTO_VISA_LAN_DISCOVERY "$python" "$work/list.py" "$runtime"
echo "discovery on:"
PARLANTO_VISA_LAN_DISCOVERY=on "$python" "$work/list.py" "$runtime" $broadcast $mdns
echo "discovery on, without the avahi client library:"
PARLANTO_VISA_LAN_DISCOVERY=on PARLANTO_VISA_LIBAVAHI= "$python" "$work/list.py" "$runtime" $broadcast
echo "discovery on, with a file that is no avahi client library:"
PARLANTO_VISA_LAN_DISCOVERY=on PARLANTO_VISA_LIBAVAHI="$runtime" "$python" "$work/list.py" "$runtime" $broadcast
kill $avahi_pid
wait $avahi_pid || true
avahi_pid=
echo "discovery on, without the avahi daemon:"
PARLANTO_VISA_LAN_DISCOVERY=on "$python" "$work/list.py" "$runtime" $broadcast
kill $bus_pid
wait $bus_pid || true
bus_pid=
echo "discovery on, without a system bus:"
PARLANTO_VISA_LAN_DISCOVERY=on "$python" "$work/list.py" "$runtime" $broadcast
echo "lan discovery: ok"
