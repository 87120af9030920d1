#!/bin/sh
# VXI-11 discovery by portmapper broadcast, only inside network and mount
# namespaces this test makes itself: a veth pair (10.231.0.1 and 10.231.0.2),
# a portmapper of its own (rpcbind on a private /run), parlanto-instrument-
# server on it, and PyVISA with our runtime listing what it finds with
# PARLANTO_VISA_LAN_DISCOVERY off and on. Nothing reaches a real network.
#   lan_discovery.sh SERVER DEFINITIONS RUNTIME PYTHON
# Exits 77 (skipped) without root, unshare, ip, rpcbind or PyVISA.
server=$1 definitions=$2 runtime=$3 python=$4
PATH=$PATH:/usr/sbin:/sbin

skip() {
    echo "skipped: $1"
    exit 77
}

if [ -z "$PARLANTO_DISCOVERY_INSIDE" ]; then
    [ "$(id -u)" = 0 ] || skip "a network namespace with a veth pair needs root"
    for tool in unshare ip rpcbind rpcinfo; do
        command -v $tool >/dev/null || skip "$tool is not installed"
    done
    "$python" -c "import pyvisa" 2>/dev/null || skip "PyVISA is not installed"
    exec env PARLANTO_DISCOVERY_INSIDE=1 unshare --net --mount --propagation private \
        sh "$0" "$@"
fi

set -e
# A portmapper of this namespace's own: rpcbind keeps its socket in /run.
mount -t tmpfs tmpfs /run
mkdir -p /run/rpcbind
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
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    kill "$rpcbind_pid" 2>/dev/null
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

"$python" - "$runtime" <<'EOF'
import os, sys
import pyvisa

def vxi11_found():
    rm = pyvisa.ResourceManager(sys.argv[1])
    try:
        names = rm.list_resources("TCPIP?*INSTR")
    except pyvisa.errors.VisaIOError:
        names = ()
    found = [n for n in names if n.startswith("TCPIP0::10.231.0.")]
    return rm, found

os.environ.pop("PARLANTO_VISA_LAN_DISCOVERY", None)
rm, found = vxi11_found()
assert found == [], found
rm.close()

os.environ["PARLANTO_VISA_LAN_DISCOVERY"] = "on"
rm, found = vxi11_found()
assert found, "nothing found"
for name in found:
    assert name.endswith("::inst0::INSTR"), name
    inst = rm.open_resource(name, read_termination="\n", write_termination="\n")
    inst.timeout = 5000
    assert inst.query("*IDN?") == "Ostvale Instruments,DM-3065,OV000123,1.02", name
    inst.close()
rm.close()
print("found " + ", ".join(found))
EOF
echo "lan discovery: ok"
