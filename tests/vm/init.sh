#!/bin/busybox sh
# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=dash
# The first process of the test guest (scripts/vm-test.sh): a real mips64el kernel with emulated
# network cards, busybox and Debian 11's C library. It runs the shipped agent through the cases
# and reports on the serial console, one line each, starting with "VMTEST ":
#   BEGIN, END                   the run started and finished
#   STEP NAME                    what runs now (the last one names a case that never ended)
#   PASS NAME / FAIL NAME: WHY   a case decided here; WHY is what the guest saw
#   PROBE PASS|FAIL WHAT: WHY    the test's own probe, which tells a broken check from the agent
#   RAN NAME status=N            an upload case; the host decides it from what its servers got
#   TIME WHAT MS                 boot to init, and each agent run (wall time under emulation,
#                                by the guest's clock), for the record only
#   ABORT WHY                    the machine is not as the host made it; nothing more is run
# The guest powers off at the end, whatever happened. Verdicts never depend on guest time: the
# emulated clock can jump, so every wait is bounded by a count and each agent run by a generous
# time-out.
/bin/busybox mkdir -p /proc /sys /dev /tmp /usr/bin /usr/sbin /sbin
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp

say() { echo "VMTEST $*"; }
pass() { say "PASS $1"; }
fail() { say "FAIL $1: $2"; }
finish() {
    say END
    sync
    poweroff -f
}
abort() {
    say "ABORT $*"
    finish
}

# Milliseconds since the kernel started, from /proc/uptime (hundredths of a second).
uptime_ms() {
    read -r up rest </proc/uptime
    echo "$((${up%.*} * 1000 + 1${up#*.} * 10 - 1000))"
}

say BEGIN
say "TIME boot-to-init $(uptime_ms)"
# shellcheck source=/dev/null # written by scripts/vm-test.sh
. /etc/vm-test.env

# The certificates were made on the host just before the boot; a guest clock behind it would
# take them for not yet valid.
[ "$(date +%s)" -lt "$HOST_EPOCH" ] && date -s "@$HOST_EPOCH" >/dev/null
ip link set lo up

# Every agent run: bounded, its output kept. Anything printed, or a status other than the
# expected one, breaks the silence contract and is collected for the silence case.
NOISE=""
run_agent() { # CASE EXPECTED-STATUS DIR ARGS...
    name=$1 expected=$2 dir=$3
    shift 3
    started=$(uptime_ms)
    timeout 45 "$dir/usage-agent" "$@" </dev/null >/tmp/agent.out 2>&1
    STATUS=$?
    RUN_MS=$(($(uptime_ms) - started))
    EXITED="exit $STATUS"
    [ "$STATUS" = 143 ] && EXITED="stopped by the 45 s bound"
    PRINTED=$(head -c 200 /tmp/agent.out)
    if [ -s /tmp/agent.out ]; then NOISE="$NOISE [$name printed: $PRINTED]"; fi
    if [ "$STATUS" != "$expected" ]; then NOISE="$NOISE [$name $EXITED, expected exit $expected]"; fi
}

# An installation directory of the agent: CASE CUSTOM-SERVER STANDARD-SERVER [LIBRARY].
install_agent() {
    dir=/cases/$1
    mkdir -p "$dir"
    cp /agent/usage-agent "$dir/"
    # With TRUST set, the collector's authority ships beside the agent as each server's CAFile,
    # as a vendor ships it: the guest has no CA bundle of its own.
    trust=""
    if [ -n "${TRUST:-}" ]; then cp "$TRUST" "$dir/collector-ca.pem"; trust="CAFile=collector-ca.pem"; fi
    printf '[Product]\nDistNumber=3\n[Server]\nCustomICServer=%s\n%s\n' "$2" "$trust" >"$dir/oem.ini"
    printf '[Product]\nVersion=2.5.0.1\n[Server]\nICServer=%s\n%s\n' "$3" "$trust" >"$dir/vorncheck.ini"
    if [ -n "${4:-}" ]; then cp "$4" "$dir/duduredaroz.so"; fi
    echo "$dir"
}

adapters_seen() {
    for link in /sys/class/net/*; do printf '%s=%s ' "${link##*/}" "$(cat "$link/address")"; done
}

# -f mac -o FILE; MAC-CASE EXPECTED-TEXT (empty: an empty file).
check_mac() {
    name=$1 want=$2
    say "STEP $name"
    dir=$(install_agent "$name" "" "")
    out=/tmp/$name.mac
    echo stale >"$out"
    run_agent "$name" 0 "$dir" -f mac -o "$out"
    say "TIME $name $RUN_MS"
    encoded="" wanted="an empty file"
    if [ -n "$want" ]; then
        encoded=$(printf %s "$want" | base64)
        wanted="'$encoded', $want in Base64"
    fi
    got=$(cat "$out")
    if [ "$STATUS" = 0 ] && [ "$got" = "$encoded" ] && [ "$(wc -c <"$out")" = "${#encoded}" ]; then
        pass "$name"
    else
        fail "$name" "$EXITED, file holds '$(head -c 60 "$out")' (wanted $wanted), adapters: $(adapters_seen)"
    fi
}

# Upload cases end here with their exit status; the host reads the records its servers got.
run_upload() { # CASE CUSTOM STANDARD [LIBRARY]
    say "STEP $1"
    dir=$(install_agent "$1" "$2" "$3" "${4:-}")
    run_agent "$1" 0 "$dir" -f ic -v 2 -u "$1"
    say "RAN $1 status=$STATUS"
    say "TIME $1 $RUN_MS"
}

# 1. No card yet, only loopback: an empty file. Then a dummy device and a bridge, with MACs
#    smaller than every card's: still virtual, still an empty file.
check_mac mac-loopback-only ""
for module in $MODULES_VIRTUAL; do
    insmod "/modules/$module.ko" || abort "insmod $module failed"
done
ip link add dummy0 type dummy 2>/dev/null || [ -e /sys/class/net/dummy0 ] || abort "no dummy0"
ip link set dummy0 address "$DUMMY_MAC" && ip link set dummy0 up
brctl addbr br0 || abort "no bridge br0"
ip link set br0 address "$BRIDGE_MAC" && ip link set br0 up
check_mac mac-virtual-only ""

# 2. The cards. Drivers load in another order than the cards were plugged in, and names follow
#    the drivers, so each card is found by its MAC.
for module in $MODULES_CARDS; do
    insmod "/modules/$module.ko" || abort "insmod $module failed"
done
card_named() { # MAC -> interface
    for link in /sys/class/net/*; do
        [ "$(cat "$link/address")" = "$1" ] && { echo "${link##*/}"; return 0; }
    done
    return 1
}
for mac in $CARD_MACS; do
    name=$(card_named "$mac") || abort "no card with MAC $mac; adapters: $(adapters_seen)"
    ip link set "$name" up
done
for mac in $CARD_MACS; do
    name=$(card_named "$mac")
    tries=0
    until [ "$(cat "/sys/class/net/$name/carrier" 2>/dev/null)" = 1 ]; do
        tries=$((tries + 1))
        [ "$tries" -gt 200 ] && abort "card $name ($mac) never got carrier"
        sleep 0.1
    done
done
# The host's servers are reached through the card with the smallest MAC.
uplink=$(card_named "$SMALLEST_MAC")
ip addr add 10.0.2.15/24 dev "$uplink"
ip route add default via 10.0.2.2 dev "$uplink"

# 3. The probe: the adapters by the ioctl, and both authorization stand-ins loaded in-process.
/vm/probe adapters >/tmp/probe.out 2>&1
missing=""
for mac in $CARD_MACS $DUMMY_MAC $BRIDGE_MAC; do grep -q " $mac\$" /tmp/probe.out || missing="$missing $mac"; done
if [ -z "$missing" ]; then say "PROBE PASS adapters"; else
    say "PROBE FAIL adapters: missing$missing; saw $(tr '\n' ' ' </tmp/probe.out)"; fi
got=$(/vm/probe library /vm/standin-code.so 2>&1)
if [ "$got" = "code $STANDIN_CODE" ]; then say "PROBE PASS library"; else
    say "PROBE FAIL library: $got"; fi
got=$(/vm/probe library /vm/standin-throws.so 2>&1)
case $got in
    threw*) say "PROBE PASS throwing-library" ;;
    *) say "PROBE FAIL throwing-library: $got" ;;
esac

# 4. The smallest physical card wins over dummy, bridge, loopback and the first card.
check_mac mac-three-cards "$SMALLEST_MAC_TEXT"

# 5. Atomic replacement: a reader never sees a mix of old and new content, and the replaced
#    file's old inode (kept by a hard link) still holds the old content untouched.
say "STEP mac-atomic"
dir=$(install_agent mac-atomic "" "")
old=$(printf 'OLD-CONTENT-%.0s' $(seq 40))
new=$(printf %s "$SMALLEST_MAC_TEXT" | base64)
printf %s "$old" >/tmp/old.mac
cp /tmp/old.mac /tmp/atomic.mac
: >/tmp/reader.log
(
    reads=0
    while [ ! -e /tmp/reader.stop ] && [ "$reads" -lt 100000 ]; do
        seen=$(cat /tmp/atomic.mac)
        [ "$seen" = "$old" ] || [ "$seen" = "$new" ] || echo "$seen" >>/tmp/reader.log
        reads=$((reads + 1))
    done
) &
reader=$!
problems=""
for round in 1 2 3 4 5 6; do
    cp /tmp/old.mac /tmp/atomic.next && mv /tmp/atomic.next /tmp/atomic.mac
    rm -f /tmp/atomic.keep
    ln /tmp/atomic.mac /tmp/atomic.keep
    run_agent mac-atomic 0 "$dir" -f mac -o /tmp/atomic.mac
    [ "$STATUS" = 0 ] || problems="$problems round $round: $EXITED;"
    [ "$(cat /tmp/atomic.mac)" = "$new" ] ||
        problems="$problems round $round: file holds '$(head -c 60 /tmp/atomic.mac)';"
    [ "$(cat /tmp/atomic.keep)" = "$old" ] ||
        problems="$problems round $round: the old file was changed in place to '$(head -c 60 /tmp/atomic.keep)';"
    # A hanging agent would otherwise cost the bound in every round.
    [ "$STATUS" = 143 ] && break
done
touch /tmp/reader.stop
wait "$reader"
[ -s /tmp/reader.log ] && problems="$problems a reader saw '$(head -c 60 /tmp/reader.log)';"
if [ -z "$problems" ]; then pass mac-atomic; else fail mac-atomic "$problems"; fi

say "STEP mac-missing-directory"
run_agent mac-missing-directory 255 "$dir" -f mac -o /no/such/directory/id.mac
if [ "$STATUS" = 255 ]; then pass mac-missing-directory; else
    fail mac-missing-directory "$EXITED, expected exit 255"; fi

# 6. Uploads, each telling itself apart by its user name.
collector=http://collector.test:$COLLECTOR_PORT
refused=http://10.0.2.2:$REFUSED_PORT
run_upload ic-http "$collector" "http://10.0.2.2:$COLLECTOR_PORT"
run_upload ic-fallback "$refused" "$collector"
run_upload ic-library-code "$collector" "$refused" /vm/standin-code.so
run_upload ic-library-throws "$collector" "$refused" /vm/standin-throws.so
TRUST=/vm/collector-ca.pem
run_upload ic-https "https://collector.test:$TLS_PORT" "$refused"
run_upload ic-https-wrong-name "https://collector.test:$TLS_WRONG_NAME_PORT" "$collector"
TRUST=
# Only the proxy knows proxied.test: the record can arrive through it alone.
export http_proxy=http://10.0.2.2:$PROXY_PORT
run_upload ic-proxy "http://proxied.test:$COLLECTOR_PORT" "http://proxied.test:$REFUSED_PORT"
unset http_proxy
# A collector that moved: its 308 sends the same POST to the collector's own port.
run_upload ic-redirect "http://collector.test:$REDIRECT_PORT" "$refused"

if [ -z "$NOISE" ]; then pass silence; else fail silence "$NOISE"; fi
finish
