#!/bin/sh
# postrm_purge.sh <the package's control folder>
# Runs the package's postrm in a private mount namespace whose /etc is an
# empty tmpfs: "remove" keeps the per-machine hive, "purge" removes it with
# its lock and temporary files, and leaves the folder when something else is
# in it. Exits 77 (skipped) where no namespace can be made.
set -u
control=$1
postrm=$control/postrm
[ -x "$postrm" ] || { echo "no executable postrm in $control"; exit 1; }
unshare -rm true 2>/dev/null || { echo "no private mount namespace here"; exit 77; }

exec unshare -rm sh -euc '
    postrm=$1
    mount -t tmpfs none /etc
    mkdir /etc/ostvale
    fail() { echo "FAIL: $*"; ls -la /etc/ostvale 2>&1; exit 1; }
    for f in machine.reg machine.reg.lock machine.reg.tmp-a1B2c3 other.reg; do
        echo x > /etc/ostvale/$f
    done
    for action in remove upgrade; do
        sh "$postrm" $action || fail "postrm $action failed"
        [ -e /etc/ostvale/machine.reg ] || fail "postrm $action removed the hive"
    done
    sh "$postrm" purge || fail "postrm purge failed"
    for f in machine.reg machine.reg.lock machine.reg.tmp-a1B2c3; do
        [ ! -e /etc/ostvale/$f ] || fail "purge left $f"
    done
    [ -e /etc/ostvale/other.reg ] || fail "purge removed a file of someone else"
    rm /etc/ostvale/other.reg
    echo x > /etc/ostvale/machine.reg
    sh "$postrm" purge || fail "second purge failed"
    [ ! -e /etc/ostvale ] || fail "purge left the empty folder"
    sh "$postrm" purge || fail "purge without the folder failed"
    echo "postrm: remove keeps the hive, purge removes it"
' postrm "$postrm"
