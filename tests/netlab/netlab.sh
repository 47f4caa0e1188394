#!/usr/bin/env bash
# A small internet in network namespaces, and the tests of a client behind a home router in it.
#
#   tests/netlab/netlab.sh [--build-dir DIR] [--keep] [CASE...]
#
# Cases: mapped off norouter natpmp upnp restart (the default set, CTest netlab); lossy delay big
# cut outage lease (link faults and leases, CTest netlab_faults); bench (figures, bench/README.md).
#
# Namespaces (all closed: no link to the machine's own interfaces, no default route out of them):
#   home      10.77.0.2/24, default route to the router: the client under test
#   wire      the home's link to the router: two interfaces joined by tc mirred, or by the
#             delaying relay wire.py when a case wants a delay
#   router    10.77.0.1/24 inside, 11.5.0.1/24 outside; nftables masquerade and miniupnpd
#             (UPnP IGD and NAT-PMP, each switchable). The outer side needs an ordinary unicast
#             address: the daemon refuses to map behind a private or documentation one. It is
#             reachable only from the namespaces below.
#   internet  11.5.0.2 the directory server (and the chat server of the outage case), 11.5.0.3 a
#             peer
# Link faults are made on the home side: a tbf qdisc on the home's outgoing link for its upload
# rate, and rules of a table of their own in the router's forward hook for random loss and cuts.
# The kernels this runs on have no netem: a delay is the relay of wire.py on the home's link.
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
    -h | --help) sed -n 2,23p "$0"; exit 0 ;;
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
for c in "${CASES[@]}"; do
    case "$c" in
    lossy | big | cut) need=(tc) ;;
    delay) need=(tc python3) ;;
    bench) need=(tc python3 natpmpc) ;;
    outage) need=(ngircd) ;;
    lease) need=(natpmpc upnpc) ;;
    *) need=() ;;
    esac
    for tool in "${need[@]}"; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps)"
    done
done
QUAVER="$BUILD/src/quaver"
DIRECTORY="$BUILD/server/quaver-directory"
[ -x "$QUAVER" ] && [ -x "$DIRECTORY" ] || { echo "netlab: build first ($QUAVER)" >&2; exit 1; }

# Names of this run only, so that a run beside it (or a dead one) is not touched.
TAG="${NETLAB_TAG:-qnl}$$"
HOME_NS="$TAG-home"
ROUTER_NS="$TAG-rtr"
NET_NS="$TAG-net"
WIRE_NS="$TAG-wire"
WORK="$(mktemp -d /tmp/netlab.XXXXXX)"
FAILED=0
PIDS=()

teardown() {
    local pid
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    for ns in "$HOME_NS" "$ROUTER_NS" "$NET_NS" "$WIRE_NS"; do ip netns del "$ns" 2>/dev/null; done
    if [ "$KEEP" -eq 1 ]; then note "kept $WORK"; else rm -rf "$WORK"; fi
}
trap teardown EXIT
trap 'exit 130' INT TERM

# Background programs are started with ip netns exec itself, so that their PID is the program's.
in_ns() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

# --- the namespaces ------------------------------------------------------------------------------
ip netns add "$HOME_NS" 2>/dev/null || skip "cannot make network namespaces here"
ip netns add "$ROUTER_NS" && ip netns add "$NET_NS" && ip netns add "$WIRE_NS" ||
    skip "cannot make network namespaces here"
for ns in "$HOME_NS" "$ROUTER_NS" "$NET_NS" "$WIRE_NS"; do in_ns "$ns" ip link set lo up; done
ip link add "${TAG}h" type veth peer name "${TAG}wa" || skip "cannot make veth pairs here"
ip link add "${TAG}wb" type veth peer name "${TAG}ri"
ip link add "${TAG}ro" type veth peer name "${TAG}n"
ip link set "${TAG}h" netns "$HOME_NS" && ip link set "${TAG}ri" netns "$ROUTER_NS"
ip link set "${TAG}wa" netns "$WIRE_NS" && ip link set "${TAG}wb" netns "$WIRE_NS"
in_ns "$WIRE_NS" ip link set "${TAG}wa" up
in_ns "$WIRE_NS" ip link set "${TAG}wb" up
# The wire without a delay: whatever arrives on one end leaves by the other, untouched.
wire_plain() {
    local from to
    for from in wa wb; do
        to=$([ "$from" = wa ] && echo wb || echo wa)
        in_ns "$WIRE_NS" tc qdisc add dev "${TAG}$from" ingress &&
            in_ns "$WIRE_NS" tc filter add dev "${TAG}$from" parent ffff: protocol all u32 match u32 0 0 \
                action mirred egress redirect dev "${TAG}$to" || return 1
    done
}
wire_plain || skip "tc cannot join two interfaces (mirred) here"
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
[ -z "$(in_ns "$WIRE_NS" ip route show)" ] || { echo "the wire has a route" >&2; exit 1; }
[ "$(in_ns "$HOME_NS" ip route show default)" = "default via 10.77.0.1 dev ${TAG}h " ] ||
    [ "$(in_ns "$HOME_NS" ip route show default)" = "default via 10.77.0.1 dev ${TAG}h" ] ||
    { echo "home's default route is not the router" >&2; exit 1; }
for ns in "$HOME_NS" "$ROUTER_NS" "$NET_NS" "$WIRE_NS"; do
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
# The chat server named in the servers.ini of the clients started next; port 9 refuses at once.
CHAT_SERVER="11.5.0.2:9"
start_client() {
    local name="$1" ns="$2" bind="$3" extra="${4:-}"
    local home="$WORK/$name-home" shared="${SHARE_DIR:-$WORK/$name-songs}"
    mkdir -p "$home" "$shared"
    perl "$SRC/tools/make-quaver-dat" -o "$home/Quaver.dat" "http://11.5.0.2:8040" >/dev/null
    printf '[Options]\r\nNickName=%s\r\nNickNamePwd=pw\r\nConnectionType=7\r\nBaseDir=%s/\r\nFirstTime=0\r\nAcceptTerms=1\r\nKeepAliveInterval=1000\r\nSearchBatchInterval=200\r\n%s' \
        "$name" "$shared" "$extra" >"$home/Quaver.ini"
    printf '[timer]\r\nn0=EFnet: netlabSERVER:%sGROUP:EFnet\r\n' "$CHAT_SERVER" >"$home/servers.ini"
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
# mark NAME: later waitnew calls look only at the lines NAME prints from now on.
declare -A MARK
mark() { MARK[$1]=$(wc -l <"$WORK/$1.out"); }
since() { tail -n +"$((${MARK[$1]:-0} + 1))" "$WORK/$1.out"; }
# waitnew NAME REGEX [SECONDS]: like waitfor, among the lines printed since the mark.
waitnew() {
    local name="$1" re="$2" limit="${3:-20}" line
    local end=$((SECONDS + limit))
    while [ $SECONDS -le $end ]; do
        line="$(since "$name" | grep -a -P -m1 -- "$re")" && { printf '%s\n' "$line"; return 0; }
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
    peer_search "netlab tune" || { fail "mapped: the UDP search did not find home"; return; }
    send peer $'download\t1\t'"$WORK/got.mp3"
    waitnew peer $'^download\tdone\t\\Q'"$WORK/got.mp3"$'\\E\t' 30 >/dev/null || { fail "mapped: the download did not finish"; return; }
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

# --- link faults ---------------------------------------------------------------------------------
# A table of the faults' own in the router's forward hook, before miniupnpd's chains: random loss
# and cuts hit every packet between the home and the internet, both ways.
in_ns "$ROUTER_NS" nft -f - <<NFT
table inet faults {
    chain forward {
        type filter hook forward priority -10; policy accept;
    }
}
NFT
# Senders hand the link one segment per packet, as a real link carries them: with segmentation
# offload a packet the loss rule drops could be a whole 64 KB burst.
in_ns "$HOME_NS" ip link set dev "${TAG}h" gso_max_segs 1 2>/dev/null
in_ns "$NET_NS" ip link set dev "${TAG}n" gso_max_segs 1 2>/dev/null
# loss PERCENT (0: none)
set_loss() {
    in_ns "$ROUTER_NS" nft flush chain inet faults forward
    [ "$1" -eq 0 ] || in_ns "$ROUTER_NS" nft add rule inet faults forward numgen random mod 100 "<" "$1" counter drop
}
cut_link() {
    in_ns "$ROUTER_NS" nft flush chain inet faults forward
    in_ns "$ROUTER_NS" nft add rule inet faults forward drop
}
# The home's upload rate (tbf on its outgoing link): a tc rate, or "off".
set_upload_rate() {
    in_ns "$HOME_NS" tc qdisc del dev "${TAG}h" root 2>/dev/null
    [ "$1" = off ] && return 0
    in_ns "$HOME_NS" tc qdisc add dev "${TAG}h" root tbf rate "$1" burst 256kbit latency 400ms
}
# The home's link delays every frame by MS each way (0: no delay), by the relay of wire.py.
WIRE_PID=""
set_delay() {
    if [ -n "$WIRE_PID" ]; then
        kill "$WIRE_PID" 2>/dev/null
        wait "$WIRE_PID" 2>/dev/null
        WIRE_PID=""
    fi
    in_ns "$WIRE_NS" tc qdisc del dev "${TAG}wa" ingress 2>/dev/null
    in_ns "$WIRE_NS" tc qdisc del dev "${TAG}wb" ingress 2>/dev/null
    [ "$1" -eq 0 ] && { wire_plain; return; }
    in_ns "$HOME_NS" python3 "$HERE/wire.py" plain-checksums "${TAG}h" &&
        in_ns "$ROUTER_NS" python3 "$HERE/wire.py" plain-checksums "${TAG}ri" || return 1
    : >"$WORK/wire.out"
    ip netns exec "$WIRE_NS" python3 "$HERE/wire.py" relay "${TAG}wa" "${TAG}wb" "$1" \
        >"$WORK/wire.out" 2>"$WORK/wire.err" &
    WIRE_PID=$!
    PIDS+=("$WIRE_PID")
    local end=$((SECONDS + 5))
    while [ $SECONDS -le $end ]; do
        grep -q '^ready' "$WORK/wire.out" && return 0
        sleep 0.05
    done
    return 1
}
clear_faults() { set_loss 0; set_upload_rate off; [ -z "$WIRE_PID" ] || set_delay 0; }
# Packets the loss rule has dropped since it was set.
lost_packets() {
    in_ns "$ROUTER_NS" nft list chain inet faults forward | grep -o -P 'packets \K\d+' | head -1
}

# A song of SIZE bytes: 320 kb/s MPEG frames with random contents, made in a moment where an
# encoder would take minutes.
make_song() {
    perl -e 'open(my $r, "<", "/dev/urandom") or die; binmode STDOUT; my $b;
        for (1 .. int($ARGV[0] / 1044)) { read($r, $b, 1040); print "\xFF\xFB\xE0\x00", $b }' "$1" >"$2"
}
# The percent of the peer's download to PATH as its downloads listing shows it (0 when not listed).
download_percent() {
    mark peer
    send peer downloads
    local line=""
    waitnew peer $'^end\tdownloads' 5 >/dev/null &&
        line="$(since peer | grep -a -F -- $'\t'"$1"$'\t' | tail -1)"
    local pct
    pct="$(cut -f4 <<<"$line" | grep -o -E '^[0-9]+')"
    echo "${pct:-0}"
}
# Waits until the peer's list of users has home with songs at the router's outer address and
# the port its router now forwards (not a home of an earlier case), so that a search and a
# download go to it.
wait_listed() {
    local end=$((SECONDS + 20)) line port
    port="$(grep -a -m1 -o -P $'^portmap\ttcp\t\\d+\t11\\.5\\.0\\.1:\\K\\d+' "$WORK/home.out")" || return 1
    while [ $SECONDS -le $end ]; do
        mark peer
        send peer users
        waitnew peer $'^end\tusers' 5 >/dev/null
        line="$(since peer | grep -a -P $'^user\thome\t11\\.5\\.0\\.1\t'"$port"$'\t[1-9]')" && return 0
        sleep 0.3
    done
    return 1
}
# The peer downloads home's song named QUERY into OUT; waits up to LIMIT seconds for done.
# peer_search QUERY: the peer searches until home's row 1 comes. On a lossy link the one request
# or the one answer may be lost, and a person searches again; peers answer a searcher five times
# in ten seconds, so a search told "ratelimit" is asked again once that window has passed.
peer_search() {
    local query="$1" tries line
    for tries in 1 2 3 4; do
        mark peer
        send peer $'search\t'"$query"
        line="$(waitnew peer $'^(result\t1\thome\t|searchstate\t\\d+\t(finished|nothing|full|ratelimit|stopped)\t)' 20)" || return 1
        [[ "$line" == result* ]] && return 0
        since peer | grep -a -q $'^result\t1\thome\t' && return 0
        note "search for '$query' came back empty ($(cut -f3 <<<"$line")); asking again"
        if [[ "$line" == *$'\tratelimit\t'* ]]; then sleep 11; else sleep 1; fi
    done
    return 1
}
peer_download() {
    local query="$1" out="$2" limit="$3"
    wait_listed || return 1
    peer_search "$query" || return 1
    send peer $'download\t1\t'"$out"
    waitnew peer $'^download\tdone\t\\Q'"$out"$'\\E\t' "$limit" >/dev/null
}

# Loss and a slow upload: 2 % random loss both ways and a 1 Mbit/s upload link. The hit datagrams
# carry no sequence and nobody sends them again, so a search on this link can come back short; it
# must never come back with rows a loss-free search does not have, and the rows lost in one search
# are found by the next. A 1 MB song then crosses the slow lossy link byte-identical.
#   lossy_link CASE DELAY_MS (each way on the home's link, 0: none)
lossy_link() {
    local c="$1" delay="$2"
    start_router yes yes
    local shared="$WORK/$c-songs"
    mkdir -p "$shared"
    make_song 40000 "$WORK/hit.mp3"
    local i
    for i in $(seq -w 1 14); do cp "$WORK/hit.mp3" "$shared/$c hit $i with a long enough name.mp3"; done
    make_song 1000000 "$shared/$c slow song.mp3"
    SHARE_DIR="$shared" start_client home "$HOME_NS" -
    waitfor home $'^reach\tudp\t3593\tyes' 25 >/dev/null || { fail "$c: home is not reachable"; stop_client home; return 1; }
    wait_listed || { fail "$c: the peer does not list home"; stop_client home; return 1; }
    # The reference: the same search on a clean link.
    mark peer
    send peer $'search\t'"$c hit"
    waitnew peer $'^result\t14\thome\t' 10 >/dev/null ||
        { fail "$c: the clean search found $(since peer | grep -c $'^result\t') of 14"; stop_client home; return 1; }
    since peer | grep -a $'^result\t' | cut -f3,4 | sort >"$WORK/$c-clean"
    set_loss 2
    set_upload_rate 1mbit
    if [ "$delay" -gt 0 ]; then
        set_delay "$delay" || { fail "$c: the delaying wire did not start"; clear_faults; stop_client home; return 1; }
        local rtt
        rtt="$(in_ns "$HOME_NS" python3 -c 'import socket, time
t = time.monotonic(); socket.create_connection(("11.5.0.2", 8040), 10).close()
print(int((time.monotonic() - t) * 1000))')"
        note "$c: a connection to the directory takes ${rtt:-?} ms"
        [ "${rtt:-0}" -ge $((2 * delay)) ] || fail "$c: the round trip is ${rtt:-?} ms, not $((2 * delay)) ms or more"
    fi
    # Answers stay within the listener's limits: five requests from one searcher per ten seconds
    # and 8 KB per destination at once; the clean search leaves the window first, then four
    # searches of some 2 KB each follow one another.
    local n found short=0
    : >"$WORK/$c-union"
    sleep 10
    for n in 1 2 3 4; do
        mark peer
        send peer $'search\t'"$c hit"
        # A short answer has nothing that says it is over: the search ends on its own clock.
        waitnew peer $'^searchstate\t\\d+\t(finished|nothing|full|ratelimit|stopped)\t' 20 >/dev/null
        since peer | grep -a $'^result\t' | cut -f3,4 | sort >"$WORK/$c-$n"
        found=$(wc -l <"$WORK/$c-$n")
        [ "$found" -eq 14 ] || short=$((short + 1))
        [ -z "$(comm -13 "$WORK/$c-clean" "$WORK/$c-$n")" ] ||
            fail "$c: search $n has rows a clean search does not: $(comm -13 "$WORK/$c-clean" "$WORK/$c-$n" | head -3)"
        [ "$(sort "$WORK/$c-$n" | uniq -d)" = "" ] || fail "$c: search $n lists a row twice"
        cat "$WORK/$c-$n" >>"$WORK/$c-union"
        note "$c: search $n found $found of 14"
    done
    sort -u "$WORK/$c-union" | cmp -s - "$WORK/$c-clean" ||
        fail "$c: four searches together did not find what one clean search finds"
    note "$c: $short of 4 searches came back short on 2 % loss ($(lost_packets) packets dropped)"
    local began=$SECONDS
    peer_download "$c slow song" "$WORK/got-$c-slow.mp3" 90 ||
        { fail "$c: the 1 MB download did not finish"; clear_faults; stop_client home; return 1; }
    cmp -s "$WORK/got-$c-slow.mp3" "$shared/$c slow song.mp3" || fail "$c: the 1 MB song differs"
    note "$c: 1 MB over 1 Mbit/s and 2 % loss in $((SECONDS - began)) s ($(lost_packets) packets dropped)"
    clear_faults
    return 0
}
case_lossy() { lossy_link lossy 0 && stop_client home; }

# The same with a round trip 150 ms longer (75 ms each way, the relay of wire.py on the home's
# link); then, without the loss, a 20 MB song at 40 Mbit/s up over the long round trip. (Over
# 2 % loss a round trip this long holds TCP to some 80 KB/s, minutes for 20 MB, whatever the
# rate: the case big has 20 MB on the lossy link without the delay.)
case_delay() {
    lossy_link delay 75 || return
    local shared="$WORK/delay-songs"
    make_song 20000000 "$shared/delay big song.mp3"
    send home rescan
    set_upload_rate 40mbit
    set_delay 75 || { fail "delay: the delaying wire did not start"; clear_faults; stop_client home; return; }
    local began=$SECONDS end=$((SECONDS + 20))
    # The rescanned list reaches the directory with the next keep-alive.
    while [ $SECONDS -le $end ]; do
        mark peer
        send peer $'search\tdelay big song'
        waitnew peer $'^searchstate\t\\d+\t(finished|nothing|full|ratelimit|stopped)\t' 10 >/dev/null
        since peer | grep -a -q $'^result\t1\thome\t' && break
        sleep 1
    done
    began=$SECONDS
    peer_download "delay big song" "$WORK/got-delay-big.mp3" 90 ||
        { fail "delay: the 20 MB download did not finish"; clear_faults; stop_client home; return; }
    cmp -s "$WORK/got-delay-big.mp3" "$shared/delay big song.mp3" || fail "delay: the 20 MB song differs"
    note "delay: 20 MB over 40 Mbit/s and a 150 ms longer round trip in $((SECONDS - began)) s"
    clear_faults
    stop_client home
}

# A 20 MB song crosses the router byte-identical on a lossy link (2 %) whose upload is limited
# to 40 Mbit/s: the 1 Mbit/s link would take three minutes for it.
case_big() {
    start_router yes yes
    local shared="$WORK/big-songs"
    mkdir -p "$shared"
    make_song 20000000 "$shared/big song.mp3"
    SHARE_DIR="$shared" start_client home "$HOME_NS" -
    waitfor home $'^reach\tudp\t3593\tyes' 25 >/dev/null || { fail "big: home is not reachable"; return; }
    set_loss 2
    set_upload_rate 40mbit
    local began=$SECONDS
    peer_download "big song" "$WORK/got-big.mp3" 90 || { fail "big: the 20 MB download did not finish"; clear_faults; stop_client home; return; }
    cmp -s "$WORK/got-big.mp3" "$shared/big song.mp3" || fail "big: the 20 MB song differs"
    note "big: 20 MB over 40 Mbit/s and 2 % loss in $((SECONDS - began)) s ($(lost_packets) packets dropped)"
    clear_faults
    stop_client home
}

# The link is cut for 20 s in the middle of a download: it goes on by itself (on its connection
# or, should that end, by the download's own retry) and ends byte-identical.
case_cut() {
    start_router yes yes
    local shared="$WORK/cut-songs"
    mkdir -p "$shared"
    make_song 12000000 "$shared/cut song.mp3"
    SHARE_DIR="$shared" start_client home "$HOME_NS" -
    waitfor home $'^reach\tudp\t3593\tyes' 25 >/dev/null || { fail "cut: home is not reachable"; return; }
    set_upload_rate 16mbit
    wait_listed || { fail "cut: the peer does not list home"; clear_faults; stop_client home; return; }
    peer_search "cut song" || { fail "cut: not found"; clear_faults; stop_client home; return; }
    send peer $'download\t1\t'"$WORK/got-cut.mp3"
    local end=$((SECONDS + 20)) pct=0
    while [ $SECONDS -le $end ]; do
        pct=$(download_percent "$WORK/got-cut.mp3")
        [ "$pct" -ge 20 ] && break
        sleep 0.2
    done
    [ "$pct" -ge 20 ] && [ "$pct" -lt 90 ] || { fail "cut: the download was at $pct % when the cut was due"; clear_faults; stop_client home; return; }
    mark peer
    cut_link
    note "cut: link cut at $pct %"
    sleep 20
    set_loss 0
    local began=$SECONDS
    waitnew peer $'^download\tdone\t\\Q'"$WORK/got-cut.mp3"$'\\E\t' 100 >/dev/null || { fail "cut: the download did not finish after the cut"; clear_faults; stop_client home; return; }
    note "cut: done $((SECONDS - began)) s after the link came back$(since peer | grep -a -q $'^download\twaiting\t' && echo ', by a retry' || echo ', on its connection')"
    cmp -s "$WORK/got-cut.mp3" "$shared/cut song.mp3" || fail "cut: the song differs"
    clear_faults
    stop_client home
}

# A 30 s outage between the home and the internet, longer than the directory keeps a silent user
# (20 s here): the client comes back on the directory's list by itself, and its chat, whose
# server dropped it for not answering its pings, connects and joins again by itself.
case_outage() {
    cat >"$WORK/ngircd.conf" <<NG
[Global]
Name = irc.netlab
Info = netlab chat
Listen = 11.5.0.2
Ports = 6667
MotdPhrase = Hello
[Limits]
MaxPenaltyTime = 0
PingTimeout = 5
PongTimeout = 5
[Options]
PAM = no
DNS = no
Ident = no
NG
    ip netns exec "$NET_NS" ngircd -n -f "$WORK/ngircd.conf" >"$WORK/ngircd.log" 2>&1 &
    local irc=$!
    PIDS+=("$irc")
    start_router yes yes
    CHAT_SERVER="11.5.0.2:6667"
    start_client home "$HOME_NS" -
    CHAT_SERVER="11.5.0.2:9"
    waitfor home $'^chat\t#[^\t]+\t\\*\\*\\* Joined channel' 20 >/dev/null || { fail "outage: the chat never joined"; kill "$irc"; stop_client home; return; }
    waitfor home $'^online\t' 10 >/dev/null || { fail "outage: home never came online"; kill "$irc"; stop_client home; return; }
    local joins
    joins=$(grep -a -c -P $'^chat\t#[^\t]+\t\\*\\*\\* Joined channel' "$WORK/home.out")
    cut_link
    # Halfway through and at its end the directory is asked whether it still lists home.
    local dropped=0 listed=0 began end
    sleep 22
    mark peer
    send peer users
    waitnew peer $'^end\tusers' 5 >/dev/null
    since peer | grep -a -q -P $'^user\thome\t' || dropped=1
    sleep $((30 - 22 - 1))
    set_loss 0
    began=$SECONDS
    end=$((SECONDS + 40))
    while [ $SECONDS -le $end ]; do
        mark peer
        send peer users
        waitnew peer $'^end\tusers' 5 >/dev/null
        if since peer | grep -a -q -P $'^user\thome\t'; then listed=1; break; fi
        sleep 0.5
    done
    if [ "$listed" -eq 1 ]; then
        note "outage: home $([ "$dropped" -eq 1 ] && echo "dropped by the directory, ")listed again $((SECONDS - began)) s after the link came back"
    else
        fail "outage: home did not come back on the directory's list"
    fi
    end=$((SECONDS + 60))
    while [ $SECONDS -le $end ]; do
        [ "$(grep -a -c -P $'^chat\t#[^\t]+\t\\*\\*\\* Joined channel' "$WORK/home.out")" -gt "$joins" ] && break
        sleep 0.2
    done
    [ "$(grep -a -c -P $'^chat\t#[^\t]+\t\\*\\*\\* Joined channel' "$WORK/home.out")" -gt "$joins" ] &&
        note "outage: chat joined again $((SECONDS - began)) s after the link came back" ||
        fail "outage: the chat did not connect again by itself"
    stop_client home
    kill "$irc" 2>/dev/null
    wait "$irc" 2>/dev/null
}

# Leases of six seconds, by NAT-PMP and by UPnP in turn: the client renews its mappings while a
# mapping of the same length that nobody renews (made with natpmpc or upnpc beside it) ends,
# which shows that the router does end leases.
case_lease() {
    local proto upnp natpmp control
    for proto in natpmp upnp; do
        [ "$proto" = natpmp ] && { upnp=no; natpmp=yes; } || { upnp=yes; natpmp=no; }
        start_router "$upnp" "$natpmp"
        start_client home "$HOME_NS" - $'PortMapLease=6\r\n'
        waitfor home $'^portmap\ttcp\t\\d+\t11\\.5\\.0\\.1:\\d+\t'"$proto" 15 >/dev/null ||
            { fail "lease: not mapped by $proto"; stop_client home; continue; }
        waitfor home $'^portmap\tudp\t3593\t11\\.5\\.0\\.1:3593\t'"$proto" 15 >/dev/null ||
            { fail "lease: UDP not mapped by $proto"; stop_client home; continue; }
        if [ "$proto" = natpmp ]; then
            in_ns "$HOME_NS" natpmpc -g 10.77.0.1 -a 40000 40000 tcp 6 >>"$WORK/control.log" 2>&1
        else
            in_ns "$HOME_NS" upnpc -e control -a 10.77.0.2 40000 40000 tcp 6 >>"$WORK/control.log" 2>&1
        fi
        control=$(in_ns "$ROUTER_NS" nft list chain inet filter prerouting_miniupnpd | grep -c 'dport 40000')
        [ "$control" -eq 1 ] || fail "lease: the control mapping by $proto was not made"
        # Three leases long: the control mapping must be gone, the client's still there.
        sleep 18
        control=$(in_ns "$ROUTER_NS" nft list chain inet filter prerouting_miniupnpd | grep -c 'dport 40000')
        [ "$control" -eq 0 ] || fail "lease: the router kept a $proto mapping nobody renewed"
        [ "$(router_rules)" -eq 2 ] ||
            fail "lease: after three leases the router holds $(router_rules) of the client's 2 $proto mappings"
        grep -a -q -P $'^portmap\t(tcp|udp)\t\\d+\t-\t' "$WORK/home.out" &&
            fail "lease: the client lost a $proto mapping on the way"
        stop_client home
        [ "$(router_rules)" -eq 0 ] || fail "lease: the $proto mappings stayed after exit"
    done
}

# --- figures (bench/netlab) ----------------------------------------------------------------------
figure() { printf 'figure\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# bench_profile KEY LABEL RATE LOSS DELAY SONG: the peer downloads SONG from home and bench_rawcopy copies
# the same file the same way (home serves through a port mapped on the router, the peer's
# namespace fetches from the router's outer address), both over the same link.
bench_profile() {
    local key="$1" label="$2" rate="$3" loss="$4" delay="$5" song="$6" name
    name="$(basename "$song" .mp3)"
    set_upload_rate "$rate"
    set_loss "$loss"
    set_delay "$delay" || { fail "bench: the delaying wire did not start"; return; }
    wait_listed || { fail "bench: the peer does not list home"; clear_faults; return; }
    peer_search "$name" || { fail "bench: $name not found"; clear_faults; return; }
    local out="$WORK/bench-got-$key.mp3" t0 t1
    rm -f "$out"
    t0=$(now_ms)
    send peer $'download\t1\t'"$out"
    waitnew peer $'^download\tdone\t\\Q'"$out"$'\\E\t' 300 >/dev/null || { fail "bench: the download over $label did not finish"; clear_faults; return; }
    t1=$(now_ms)
    cmp -s "$out" "$song" || fail "bench: the download over $label differs"
    local quaver_ms=$((t1 - t0))
    # The plain copy: served on home, mapped on the router like the client's own port.
    local raw="$BUILD/bench/bench_rawcopy" port="" end served="$WORK/raw-serve-$key.out"
    : >"$served"
    in_ns "$HOME_NS" "$raw" serve "$song" 10.77.0.2 </dev/null >>"$served" 2>&1 &
    local serve=$!
    PIDS+=("$serve")
    end=$((SECONDS + 5))
    while [ -z "$port" ] && [ $SECONDS -le $end ]; do
        port="$(grep -o -P '^port \K\d+' "$served")"
        sleep 0.05
    done
    local line="" raw_ms
    [ -n "$port" ] && in_ns "$HOME_NS" natpmpc -g 10.77.0.1 -a "$port" "$port" tcp 600 >>"$WORK/control.log" 2>&1 &&
        line="$(in_ns "$NET_NS" "$raw" fetch "$port" "$WORK/raw-got-$key" 11.5.0.1)"
    # The server ends once it has sent the file; one that never saw the fetch is ended here.
    end=$((SECONDS + 5))
    while kill -0 "$serve" 2>/dev/null && [ $SECONDS -le $end ]; do sleep 0.05; done
    kill "$serve" 2>/dev/null
    wait "$serve" 2>/dev/null
    [ -n "$line" ] || { fail "bench: the plain copy over $label did not run (port '${port}')"; clear_faults; return; }
    raw_ms="$(awk '{ printf "%d", $4 * 1000 }' <<<"$line")"
    cmp -s "$WORK/raw-got-$key" "$song" || { fail "bench: the plain copy over $label differs ($line)"; clear_faults; return; }
    local mb
    mb="$(awk -v b="$(stat -c %s "$song")" 'BEGIN { printf "%.3f", b / 1048576 }')"
    note "bench: $label: $mb MiB, download $quaver_ms ms, plain copy $raw_ms ms"
    figure "netlab: download, $label" "$(awk -v m="$mb" -v t="$quaver_ms" 'BEGIN { printf "%.3f", m / (t / 1000) }')" "MiB/s" ""
    figure "netlab: plain TCP copy, $label" "$(awk -v m="$mb" -v t="$raw_ms" 'BEGIN { printf "%.3f", m / (t / 1000) }')" "MiB/s" ""
    figure "netlab: download / plain copy, $label" "$(awk -v q="$quaver_ms" -v r="$raw_ms" 'BEGIN { printf "%.3f", r / q }')" "x" ">=0.9"
    clear_faults
}
case_bench() {
    [ -x "$BUILD/bench/bench_rawcopy" ] || { fail "bench: no $BUILD/bench/bench_rawcopy"; return; }
    command -v natpmpc >/dev/null || { fail "bench: natpmpc is not installed"; return; }
    start_router yes yes
    local shared="$WORK/bench-songs"
    mkdir -p "$shared"
    make_song 1000000 "$shared/bench small.mp3"
    # NETLAB_BENCH_SMOKE=1 (bench_netlab --smoke): the small song over the clean link only.
    [ "${NETLAB_BENCH_SMOKE:-0}" = 1 ] || make_song 20000000 "$shared/bench large.mp3"
    local began
    began=$(now_ms)
    SHARE_DIR="$shared" start_client home "$HOME_NS" -
    waitfor home $'^reach\ttcp\t\\d+\tyes' 20 >/dev/null && waitfor home $'^reach\tudp\t3593\tyes' 10 >/dev/null ||
        { fail "bench: home is not mapped and reachable"; stop_client home; return; }
    figure "netlab: start to mapped and reachable" "$(($(now_ms) - began)).000" "ms" "<3000"
    if [ "${NETLAB_BENCH_SMOKE:-0}" = 1 ]; then
        bench_profile clean "40 Mbit/s up" 40mbit 0 0 "$shared/bench small.mp3"
        stop_client home
        return
    fi
    bench_profile slow "1 Mbit/s up, 2 % loss" 1mbit 2 0 "$shared/bench small.mp3"
    bench_profile lossy "40 Mbit/s up, 2 % loss" 40mbit 2 0 "$shared/bench large.mp3"
    bench_profile clean "40 Mbit/s up" 40mbit 0 0 "$shared/bench large.mp3"
    # 75 ms each way: a round trip 150 ms longer.
    bench_profile slowfar "1 Mbit/s up, 2 % loss, +150 ms" 1mbit 2 75 "$shared/bench small.mp3"
    bench_profile far "40 Mbit/s up, +150 ms" 40mbit 0 75 "$shared/bench large.mp3"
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
