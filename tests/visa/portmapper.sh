#!/bin/sh
# The portmapper for the VXI-11 tests, as a CTest fixture:
#   portmapper.sh start STATE   starts rpcbind when nothing answers on port 111
#                               and records its process id in STATE
#   portmapper.sh stop STATE    stops the rpcbind recorded in STATE, nothing else
# A portmapper that already runs is used and left alone. Without rpcbind or
# the right to bind port 111 nothing is started; the tests then skip.
action=$1
state=$2

answers() {
    rpcinfo -p 127.0.0.1 >/dev/null 2>&1
}

case "$action" in
start)
    rm -f "$state"
    PATH=$PATH:/usr/sbin:/sbin
    if answers; then
        echo "portmapper: one runs already"
        exit 0
    fi
    rpcbind=$(command -v rpcbind)
    if [ -z "$rpcbind" ]; then
        echo "portmapper: rpcbind is not installed (Debian: rpcbind); the VXI-11 tests skip"
        exit 0
    fi
    if [ "$(id -u)" != 0 ]; then
        echo "portmapper: none runs and only root may start one; the VXI-11 tests skip"
        exit 0
    fi
    # In the foreground of a session of its own, with no tie to CTest's pipes,
    # so that this test ends while it runs.
    setsid "$rpcbind" -f </dev/null >/dev/null 2>&1 &
    echo $! >"$state"
    tries=0
    while ! answers; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ] || ! kill -0 "$(cat "$state")" 2>/dev/null; then
            # A machine that keeps rpcbind from binding its port: the
            # VXI-11 tests find no portmapper and skip, saying so.
            echo "portmapper: rpcbind did not come up; the VXI-11 tests skip"
            kill "$(cat "$state")" 2>/dev/null
            rm -f "$state"
            exit 0
        fi
        sleep 0.1
    done
    echo "portmapper: started rpcbind (process $(cat "$state"))"
    ;;
stop)
    if [ -f "$state" ]; then
        pid=$(cat "$state")
        kill "$pid" 2>/dev/null
        rm -f "$state"
        echo "portmapper: stopped rpcbind (process $pid)"
    fi
    ;;
*)
    echo "usage: portmapper.sh start|stop STATE" >&2
    exit 2
    ;;
esac
