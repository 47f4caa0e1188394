#!/usr/bin/env bash
# A small internet in network namespaces, and the tests of a client behind a home router in it.
#
#   tests/netlab/netlab.sh [--build-dir DIR] [--keep] [CASE...]
#
# Namespaces (all closed: no link to the machine's own interfaces, no default route out of them):
#   home      10.77.0.2/24, default route to the router: the client under test
#   router    10.77.0.1/24 inside, 11.5.0.1/24 outside; nftables masquerade and miniupnpd
#             (UPnP IGD and NAT-PMP, each switchable). The outer side needs an ordinary unicast
#             address: the daemon refuses to map behind a private or documentation one. It is
#             reachable only from the namespaces below.
#   internet  11.5.0.2 the directory server, 11.5.0.3 a peer
# Runs as root; exits 77 with a message where namespaces cannot be made. Everything is torn
# down on exit, also after a failure or an interrupt.
set -uo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
SRC="$(cd "$HERE/../.." && pwd)"
BUILD="$SRC/build"
KEEP=0
CASES=()
while [ $# -gt 0 ]; do
    case "$1" in
    --build-dir) BUILD="$(cd "$2" && pwd)"; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h | --help) sed -n 2,14p "$0"; exit 0 ;;
    *) CASES+=("$1"); shift ;;
    esac
done
[ ${#CASES[@]} -gt 0 ] || CASES=(mapped off norouter natpmp upnp restart)

skip() { echo "netlab: SKIP: $*" >&2; exit 77; }
fail() { echo "netlab: FAIL: $*" >&2; FAILED=$((FAILED + 1)); }
note() { echo "netlab: $*" >&2; }

[ "$(id -u)" -eq 0 ] || skip "needs root to make network namespaces"
for tool in ip nft miniupnpd lame cmp; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps)"
done
QUAVER="$BUILD/src/quaver"
DIRECTORY="$BUILD/server/quaver-directory"
[ -x "$QUAVER" ] && [ -x "$DIRECTORY" ] || { echo "netlab: build first ($QUAVER)" >&2; exit 1; }

# Names of this run only, so that a run beside it (or a dead one) is not touched.
TAG="qnl$$"
HOME_NS="$TAG-home"
ROUTER_NS="$TAG-rtr"
NET_NS="$TAG-net"
WORK="$(mktemp -d /tmp/netlab.XXXXXX)"
FAILED=0
PIDS=()

teardown() {
    local pid
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    for ns in "$HOME_NS" "$ROUTER_NS" "$NET_NS"; do ip netns del "$ns" 2>/dev/null; done
    if [ "$KEEP" -eq 1 ]; then note "kept $WORK"; else rm -rf "$WORK"; fi
}
trap teardown EXIT
trap 'exit 130' INT TERM

# Background programs are started with ip netns exec itself, so that their PID is the program's.
in_ns() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

# --- the namespaces ------------------------------------------------------------------------------
ip netns add "$HOME_NS" 2>/dev/null || skip "cannot make network namespaces here"
ip netns add "$ROUTER_NS" && ip netns add "$NET_NS" || skip "cannot make network namespaces here"
for ns in "$HOME_NS" "$ROUTER_NS" "$NET_NS"; do in_ns "$ns" ip link set lo up; done
ip link add "${TAG}h" type veth peer name "${TAG}ri" || skip "cannot make veth pairs here"
ip link add "${TAG}ro" type veth peer name "${TAG}n"
ip link set "${TAG}h" netns "$HOME_NS" && ip link set "${TAG}ri" netns "$ROUTER_NS"
ip link set "${TAG}ro" netns "$ROUTER_NS" && ip link set "${TAG}n" netns "$NET_NS"
in_ns "$HOME_NS" ip addr add 10.77.0.2/24 dev "${TAG}h"
in_ns "$HOME_NS" ip link set "${TAG}h" up
in_ns "$HOME_NS" ip route add default via 10.77.0.1
in_ns "$ROUTER_NS" ip addr add 10.77.0.1/24 dev "${TAG}ri"
in_ns "$ROUTER_NS" ip addr add 11.5.0.1/24 dev "${TAG}ro"
in_ns "$ROUTER_NS" ip link set "${TAG}ri" up
in_ns "$ROUTER_NS" ip link set "${TAG}ro" up
in_ns "$ROUTER_NS" sysctl -qw net.ipv4.ip_forward=1
in_ns "$NET_NS" ip addr add 11.5.0.2/24 dev "${TAG}n"
in_ns "$NET_NS" ip addr add 11.5.0.3/24 dev "${TAG}n"
in_ns "$NET_NS" ip link set "${TAG}n" up

# Closed: the router and the internet have no default route, the home's goes to the router, and
# no namespace holds a link but its own veth and lo.
[ -z "$(in_ns "$ROUTER_NS" ip route show default)" ] || { echo "router has a default route" >&2; exit 1; }
[ -z "$(in_ns "$NET_NS" ip route show default)" ] || { echo "internet has a default route" >&2; exit 1; }
[ "$(in_ns "$HOME_NS" ip route show default)" = "default via 10.77.0.1 dev ${TAG}h " ] ||
    [ "$(in_ns "$HOME_NS" ip route show default)" = "default via 10.77.0.1 dev ${TAG}h" ] ||
    { echo "home's default route is not the router" >&2; exit 1; }
for ns in "$HOME_NS" "$ROUTER_NS" "$NET_NS"; do
    extra="$(in_ns "$ns" ip -o link show | awk -F': ' '{print $2}' | sed 's/@.*//' |
        grep -v -e '^lo$' -e "^${TAG}")"
    [ -z "$extra" ] || { echo "namespace $ns holds a foreign link: $extra" >&2; exit 1; }
done

# The router: masquerade on the outer side, and the chains miniupnpd fills.
in_ns "$ROUTER_NS" nft -f - <<EOF || skip "nftables does not work in a namespace here"
table inet filter {
    chain miniupnpd { }
    chain prerouting_miniupnpd { }
    chain postrouting_miniupnpd { }
    chain forward {
        type filter hook forward priority 0; policy accept;
        jump miniupnpd
    }
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        oifname "${TAG}ro" jump postrouting_miniupnpd
        oifname "${TAG}ro" masquerade
    }
}
EOF

ROUTER_PID=""
# start_router UPNP NATPMP (yes|no each)
start_router() {
    stop_router
    cat >"$WORK/miniupnpd.conf" <<EOF
ext_ifname=${TAG}ro
listening_ip=${TAG}ri
http_port=0
enable_upnp=$1
enable_natpmp=$2
secure_mode=yes
system_uptime=yes
notify_interval=60
clean_ruleset_interval=600
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 10.77.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
    ip netns exec "$ROUTER_NS" miniupnpd -d -f "$WORK/miniupnpd.conf" -P "$WORK/miniupnpd.pid" \
        >>"$WORK/miniupnpd.log" 2>&1 &
    ROUTER_PID=$!
    PIDS+=("$ROUTER_PID")
    sleep 0.3
}
stop_router() {
    [ -n "$ROUTER_PID" ] || return 0
    kill "$ROUTER_PID" 2>/dev/null
    wait "$ROUTER_PID" 2>/dev/null
    ROUTER_PID=""
}
# The dnat rules miniupnpd holds for the home client.
router_rules() { in_ns "$ROUTER_NS" nft list chain inet filter prerouting_miniupnpd | grep -c dnat; }

# --- programs ----------------------------------------------------------------------------------
ip netns exec "$NET_NS" "$DIRECTORY" --listen 11.5.0.2:8040 --data "$WORK/directory" --expire 20 \
    --reach-checks 1000 \
    >"$WORK/directory.log" 2>&1 &
PIDS+=($!)

# A client: NAME NAMESPACE BIND(or -) [extra ini lines]. Its console reads $WORK/NAME.in (a fifo
# held open) and writes $WORK/NAME.out.
declare -A CLIENT_PID
start_client() {
    local name="$1" ns="$2" bind="$3" extra="${4:-}"
    local home="$WORK/$name-home" shared="$WORK/$name-songs"
    mkdir -p "$home" "$shared"
    perl "$SRC/tools/make-quaver-dat" -o "$home/Quaver.dat" "http://11.5.0.2:8040" >/dev/null
    printf '[Options]\r\nNickName=%s\r\nNickNamePwd=pw\r\nConnectionType=7\r\nBaseDir=%s/\r\nFirstTime=0\r\nAcceptTerms=1\r\nKeepAliveInterval=1000\r\nSearchBatchInterval=200\r\n%s' \
        "$name" "$shared" "$extra" >"$home/Quaver.ini"
    printf '[timer]\r\nn0=EFnet: nothing hereSERVER:11.5.0.2:9GROUP:EFnet\r\n' >"$home/servers.ini"
    rm -f "$WORK/$name.in"
    mkfifo "$WORK/$name.in"
    : >"$WORK/$name.out"
    local args=(--headless --home "$home")
    [ "$bind" = "-" ] || args+=(--bind "$bind")
    ip netns exec "$ns" "$QUAVER" "${args[@]}" <"$WORK/$name.in" >"$WORK/$name.out" 2>"$WORK/$name.err" &
    CLIENT_PID[$name]=$!
    PIDS+=($!)
    # Held open for writing, so that the console does not see the end of its input.
    exec {fd}>"$WORK/$name.in"
    eval "FD_$name=$fd"
}
send() { local fd; eval "fd=\$FD_$1"; printf '%s\n' "$2" >&"$fd"; }
# waitfor NAME REGEX [SECONDS]: the first output line matching REGEX (extended, tabs as \t).
waitfor() {
    local name="$1" re="$2" limit="${3:-20}" line
    local end=$((SECONDS + limit))
    while [ $SECONDS -le $end ]; do
        line="$(grep -P -m1 -- "$re" "$WORK/$name.out")" && { printf '%s\n' "$line"; return 0; }
        sleep 0.1
    done
    return 1
}
stop_client() {
    local name="$1" pid="${CLIENT_PID[$1]:-}"
    [ -n "$pid" ] || return 0
    send "$name" quit
    local end=$((SECONDS + 15))
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -le $end ]; do sleep 0.1; done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    local fd
    eval "fd=\$FD_$name"
    exec {fd}>&-
    unset "CLIENT_PID[$name]"
}

# A song only the home client has.
head -c 400000 /dev/urandom | lame --quiet -r -s 44.1 --bitwidth 16 -b 128 - \
    "$WORK/home-songs-src.mp3" 2>/dev/null || skip "lame cannot make a song"
mkdir -p "$WORK/home-songs" "$WORK/peer-songs"
cp "$WORK/home-songs-src.mp3" "$WORK/home-songs/netlab tune.mp3"
head -c 200000 /dev/urandom | lame --quiet -r -s 44.1 --bitwidth 16 -b 128 - \
    "$WORK/peer-songs/other.mp3" 2>/dev/null

start_client peer "$NET_NS" 11.5.0.3
waitfor peer $'^online\t' 20 >/dev/null || { fail "the peer did not log in"; exit 1; }

# --- cases ---------------------------------------------------------------------------------------

# Mapping on: found by a UDP search across the router, downloaded byte-identical, listed at the
# router's outer address and mapped port, reachable both ways; the mappings go at exit.
case_mapped() {
    start_router yes yes
    local began
    began=$(date +%s%N)
    start_client home "$HOME_NS" - $'PortMapLease=3600\r\n'
    local tcp udp
    tcp="$(waitfor home $'^portmap\ttcp\t\\d+\t11\\.5\\.0\\.1:\\d+\t(natpmp|upnp)\t' 15)" ||
        { fail "mapped: no TCP mapping"; cat "$WORK/home.out" >&2; return; }
    udp="$(waitfor home $'^portmap\tudp\t3593\t11\\.5\\.0\\.1:3593\t' 15)" ||
        { fail "mapped: no UDP mapping of 3593"; return; }
    local external="${tcp#*11.5.0.1:}"
    external="${external%%$'\t'*}"
    waitfor home $'^reach\ttcp\t'"$external"$'\tyes' 20 >/dev/null || fail "mapped: reach tcp is not yes"
    waitfor home $'^reach\tudp\t3593\tyes' 5 >/dev/null || fail "mapped: reach udp is not yes"
    # The figure: from start to mapped and reachable (both answers in).
    note "mapped: start to mapped and reachable in $((($(date +%s%N) - began) / 1000000)) ms"
    # Listed at the outer address with the port the router forwards.
    local end=$((SECONDS + 10)) listed=""
    while [ $SECONDS -le $end ]; do
        : >"$WORK/peer.mark"
        send peer users
        sleep 0.5
        listed="$(grep -P $'^user\thome\t' "$WORK/peer.out" | tail -1)"
        [ "$(cut -f3,4 <<<"$listed")" = "11.5.0.1"$'\t'"$external" ] && break
    done
    [ "$(cut -f3,4 <<<"$listed")" = "11.5.0.1"$'\t'"$external" ] ||
        fail "mapped: the directory lists home as '$(cut -f3,4 <<<"$listed")', not 11.5.0.1 $external"
    send peer $'search\tnetlab tune'
    waitfor peer $'^result\t1\thome\t' 20 >/dev/null || { fail "mapped: the UDP search did not find home"; return; }
    send peer $'download\t1\t'"$WORK/got.mp3"
    waitfor peer $'^download\tdone\t' 30 >/dev/null || { fail "mapped: the download did not finish"; return; }
    cmp -s "$WORK/got.mp3" "$WORK/home-songs-src.mp3" || fail "mapped: the downloaded song differs"
    send peer $'browse\thome'
    waitfor peer $'^files\thome\t1' 20 >/dev/null || fail "mapped: browsing home's files failed"
    [ "$(router_rules)" -ge 2 ] || fail "mapped: the router holds no mapping"
    stop_client home
    [ "$(router_rules)" -eq 0 ] || fail "mapped: the mappings stayed on the router after exit"
}

# Mapping off: nothing is opened, the check says no, the console says what to open, and the
# client's own connections still work (search and download from the peer).
case_off() {
    start_router yes yes
    start_client home "$HOME_NS" - $'PortMapping=0\r\n'
    waitfor home $'^portmap\ttcp\t\\d+\t-\tnone\tport mapping is off' 15 >/dev/null ||
        fail "off: no portmap line says mapping is off"
    waitfor home $'^reach\ttcp\t\\d+\tno' 20 >/dev/null || fail "off: reach tcp is not no"
    waitfor home $'^reach\tudp\t3593\tno' 5 >/dev/null || fail "off: reach udp is not no"
    waitfor home $'^tell\tUpload port \\d+ cannot be reached.*open TCP \\d+ and UDP 3593' 5 >/dev/null ||
        fail "off: the console does not say what to open"
    [ "$(router_rules)" -eq 0 ] || fail "off: something was mapped"
    # A search's answers come back to UDP 3593 of the router, which forwards nothing now; the
    # file list and the song come over connections home opens itself.
    send home $'browse\tpeer'
    waitfor home $'^files\tpeer\t1' 20 >/dev/null || fail "off: home could not browse the peer"
    send home $'getfile\tpeer\t1\t'"$WORK/got-off.mp3"
    waitfor home $'^download\tdone\t' 30 >/dev/null || fail "off: home's own download failed"
    cmp -s "$WORK/got-off.mp3" "$WORK/peer-songs/other.mp3" || fail "off: the song differs"
    # Turned on from the console: the router maps at once and the check follows.
    send home $'portmapping\ton'
    waitfor home $'^portmap\ttcp\t\\d+\t11\\.5\\.0\\.1:' 15 >/dev/null || fail "off: portmapping on mapped nothing"
    waitfor home $'^reach\ttcp\t\\d+\tyes' 20 >/dev/null || fail "off: reach after portmapping on is not yes"
    stop_client home
}

# A router without UPnP and NAT-PMP: the client says no router answered, and reach is no.
case_norouter() {
    start_router no no
    start_client home "$HOME_NS" -
    waitfor home $'^portmap\ttcp\t\\d+\t-\tnone\tno router answered' 15 >/dev/null ||
        fail "norouter: no portmap line says no router answered"
    waitfor home $'^reach\ttcp\t\\d+\tno' 20 >/dev/null || fail "norouter: reach tcp is not no"
    stop_client home
}

# One protocol at a time.
case_natpmp() {
    start_router no yes
    start_client home "$HOME_NS" -
    waitfor home $'^portmap\ttcp\t\\d+\t11\\.5\\.0\\.1:\\d+\tnatpmp' 15 >/dev/null || fail "natpmp: not mapped by NAT-PMP"
    waitfor home $'^reach\ttcp\t\\d+\tyes' 20 >/dev/null || fail "natpmp: reach tcp is not yes"
    stop_client home
    [ "$(router_rules)" -eq 0 ] || fail "natpmp: the mappings stayed after exit"
}
case_upnp() {
    start_router yes no
    start_client home "$HOME_NS" -
    waitfor home $'^portmap\ttcp\t\\d+\t11\\.5\\.0\\.1:\\d+\tupnp' 15 >/dev/null || fail "upnp: not mapped by UPnP"
    waitfor home $'^reach\ttcp\t\\d+\tyes' 20 >/dev/null || fail "upnp: reach tcp is not yes"
    stop_client home
    [ "$(router_rules)" -eq 0 ] || fail "upnp: the mappings stayed after exit"
}

# The router restarts and forgets: the next check (a lease of 6 s checks every 3 s) maps again.
case_restart() {
    start_router yes yes
    start_client home "$HOME_NS" - $'PortMapLease=6\r\n'
    waitfor home $'^portmap\ttcp\t\\d+\t11\\.5\\.0\\.1:' 15 >/dev/null || { fail "restart: not mapped"; return; }
    stop_router
    in_ns "$ROUTER_NS" nft flush chain inet filter prerouting_miniupnpd
    in_ns "$ROUTER_NS" nft flush chain inet filter miniupnpd
    start_router yes yes
    local end=$((SECONDS + 12))
    while [ $SECONDS -le $end ] && [ "$(router_rules)" -lt 2 ]; do sleep 0.2; done
    [ "$(router_rules)" -ge 2 ] || fail "restart: the mappings were not made again"
    stop_client home
}

for c in "${CASES[@]}"; do
    note "case $c"
    start=$SECONDS
    "case_$c"
    note "case $c took $((SECONDS - start)) s"
done
stop_client peer
if [ "$FAILED" -gt 0 ]; then
    note "$FAILED check(s) failed; logs in $WORK"
    KEEP=1
    exit 1
fi
note "all cases passed"
exit 0
