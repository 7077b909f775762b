#!/usr/bin/env bash
# The demo's little world in network namespaces, shared by scripts/demo.sh, scripts/bench.sh and
# the road system test. Root only. Nothing leaves the namespaces it makes; every name carries an id
# reserved in a registry of worlds (ROAD_REGISTRY, default /run/tarvelo-road), so several worlds
# exist side by side and no two ever share a name.
#
#   client    10.77.1.2/24     the service in console mode; own resolver file and hosts file
#   router    10.77.1.1/24     the client's default gateway, and 203.0.113.1 on the "public" bridge
#   corvanta  203.0.113.10     corvanta-test-gateway on 8443, probe endpoint on 65080
#   wireguard 203.0.113.20     wireguard-go on 51820 (tunnel 10.66.0.1/24), probe endpoint on 65080
#   internet  203.0.113.80     HTTP file server (:80), TCP/UDP echo, the backend (HTTPS :443,
#             203.0.113.53     control on 127.0.0.1:8080), and DNS for files.road.test
#
# The client reaches the backend as api.tarvelo.invalid (its hosts file) and the file server as
# files.road.test (DNS). Both gateways forward to the internet namespace; the Corvanta gateway
# resolves names with the same DNS server.
#
# Sourced, it defines road_* functions working on the variables of ROAD_DIR/road.env. Run directly:
#   road.sh up DIR               builds the world into DIR (new or empty, else refused); writes
#                                DIR/road.env and the world's marker DIR/.road-world
#   road.sh start-service DIR    starts the service in the client namespace, waits for its pipe
#   road.sh stop-service DIR     Ctrl+C to the service, waits for it to end
#   road.sh restart-service DIR  service mode: the manager's stop and at once its start, then as
#                                start-service
#   road.sh spawn-services DIR NAME...   more console instances at once, each under its name
#   road.sh run-service DIR ARGS...      the service program with ARGS (a verb), in the foreground
#   road.sh ipc DIR JSON         one command over the pipe; prints the reply
#   road.sh control DIR PATH     one request to the backend's control endpoint (fault/5xx, ...)
#   road.sh stop-corvanta DIR    kills the Corvanta gateway; start-corvanta DIR brings it back
#   road.sh down DIR             stops everything and removes every trace, DIR included; refuses a
#                                folder without the world's marker
#
# What a world made is recorded as it is made (its registry entry lists the namespaces and /etc/netns
# folders it created), and `down` removes only that: a failed start never touches a name it did not
# make. ROAD_OWNER=PID names the process the world belongs to: a world whose owner has ended without
# taking it down (a test killed at its time limit) is taken down by the next `up`.
#
# Programs (from ROAD_BUILD, default build/): tarvelo-service, tarvelo-ipc-client,
# corvanta-test-gateway, tarvelo-demo-backend; override each with ROAD_SERVICE_EXE,
# ROAD_IPC_CLIENT, ROAD_GATEWAY_EXE, ROAD_BACKEND_EXE. ROAD_FILE_MB sets the size of the file
# served (default 100). The service's log filter and its grace period after a connect can be set
# with ROAD_SERVICE_LOG and ROAD_RECONNECT_GRACE_MS; ROAD_DEFAULT_RESOLV leaves it the resolver file
# that `ip netns exec` mounts; ROAD_SERVICE_MODE=1 runs it in service mode through the service
# manager's stand-in instead of console mode; ROAD_SERVICE_CPUS=N makes it see N online CPUs (a
# mount namespace of its own where the system's list of online CPUs names the first N only);
# ROAD_SERVICE_PIN=CPU runs it on that one CPU (taskset), and every program it starts as well.
# Needs ip, wireguard-go, wg, python3, curl.

road_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

road_log() { printf '%s\n' "$*" >&2; }
road_die() { road_log "road: $*"; return 1; }

# Waits up to $1 whole seconds for the command after it to succeed.
road_wait() {
  local tries=$(( $1 * 20 )); shift
  until "$@" 2>/dev/null; do
    (( tries-- > 0 )) || return 1
    sleep 0.05
  done
}

road_env_set() {  # road_env_set KEY VALUE: exported now and recorded in road.env
  printf -v "$1" '%s' "$2"
  export "${1?}"
  printf '%s=%s\n' "$1" "$2" >>"$ROAD_DIR/road.env"
}

road_load() {  # road_load DIR
  ROAD_DIR=$1
  [ -f "$ROAD_DIR/road.env" ] || road_die "no world in $ROAD_DIR" || return 1
  local line
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    printf -v "${line%%=*}" '%s' "${line#*=}"
    export "${line%%=*}"
  done <"$ROAD_DIR/road.env"
}

# Starts a program in a namespace, in a session of its own (so Ctrl+C at the terminal reaches only
# the script, which stops everything in order), with its output in DIR/logs/NAME.log.
road_spawn() {  # road_spawn NAME NAMESPACE PROGRAM ARGS...
  local name=$1 ns=$2; shift 2
  rm -f "$ROAD_DIR/logs/$name.log"
  setsid ip netns exec "$ns" "$@" </dev/null >"$ROAD_DIR/logs/$name.log" 2>&1 &
  road_record "$name" "$!"
}

# The start time of a process (clock ticks since boot), which tells it from a later one that got
# the same id; empty when it is gone.
road_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  set -- $stat
  printf '%s' "${20}"
}

road_record() {  # road_record NAME PID
  printf '%s %s %s\n' "$1" "$2" "$(road_start_time "$2")" >>"$ROAD_DIR/pids"
}

# Whether a recorded process still runs (a zombie waiting for its parent counts as ended).
road_running() {  # road_running PID START
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ] && [ "$(road_start_time "$1")" = "$2" ]
}

road_pid() {  # road_pid NAME: the pid of the last program started under NAME while it runs, else empty
  [ -f "$ROAD_DIR/pids" ] || return 0
  local n p t found=
  while read -r n p t; do
    if [ "$n" = "$1" ]; then
      if road_running "$p" "$t"; then found=$p; else found=; fi
    fi
  done <"$ROAD_DIR/pids"
  printf '%s' "$found"
}

road_alive() { [ -n "$(road_pid "$1")" ]; }

road_log_has() { grep -q -- "$2" "$ROAD_DIR/logs/$1.log" 2>/dev/null; }

road_stop_pids() {  # road_stop_pids SIGNAL SECONDS PID...: signal all, wait, then SIGKILL
  local sig=$1 secs=$2 pid left i; shift 2
  local -A start
  for pid in "$@"; do start[$pid]=$(road_start_time "$pid"); kill "-$sig" "$pid" 2>/dev/null || true; done
  for (( i = 0; i <= secs * 20; i++ )); do
    left=()
    for pid in "$@"; do road_running "$pid" "${start[$pid]}" && left+=("$pid"); done
    [ ${#left[@]} -gt 0 ] || return 0
    sleep 0.05
  done
  for pid in "${left[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for (( i = 0; i < 40; i++ )); do
    for pid in "${left[@]}"; do road_running "$pid" "${start[$pid]}" && { sleep 0.05; continue 2; }; done
    return 0
  done
}

road_programs() {
  local build=${ROAD_BUILD:-$road_repo/build}
  : "${ROAD_SERVICE_EXE:=$build/src/service/tarvelo-service}"
  : "${ROAD_IPC_CLIENT:=$build/tools/ipc_client/tarvelo-ipc-client}"
  : "${ROAD_GATEWAY_EXE:=$build/tests/support/corvanta_gateway/corvanta-test-gateway}"
  : "${ROAD_BACKEND_EXE:=$build/tests/support/demo_backend/tarvelo-demo-backend}"
  local p
  for p in "$ROAD_SERVICE_EXE" "$ROAD_IPC_CLIENT" "$ROAD_GATEWAY_EXE" "$ROAD_BACKEND_EXE"; do
    [ -x "$p" ] || road_die "$p is missing: build it first (cmake --build --preset default)" || return 1
  done
  for p in ip wg wireguard-go python3 curl setsid; do
    command -v "$p" >/dev/null || road_die "$p is not installed (scripts/setup.sh installs it)" || return 1
  done
}

road_registry() { printf '%s' "${ROAD_REGISTRY:-/run/tarvelo-road}"; }

# Takes down the worlds whose owner has ended (see ROAD_OWNER above). Each is first renamed out of
# the registry, so that of several starts at once only one takes it down.
road_reap_stale() {
  local reg entry id owner pid start claimed
  reg=$(road_registry)
  [ -d "$reg" ] || return 0
  for entry in "$reg"/*/; do
    entry=${entry%/}
    id=${entry##*/}
    [ -f "$entry/owner" ] || continue
    read -r pid start <"$entry/owner" || true
    [ -n "${pid:-}" ] || continue
    road_running "$pid" "$start" && continue
    claimed="$reg/.stale-$id"
    mv -T "$entry" "$claimed" 2>/dev/null || continue
    road_log "road: taking down world $id, whose owner (process $pid) has ended"
    ( road_down_entry "$claimed" ) || true
  done
}

# Reserves a new world id: a random number whose registry entry this call makes (mkdir either
# makes it or fails), which no other world can get while this one exists (its entry goes last,
# with the world). ROAD_ID asks for a given id.
road_reserve_id() {
  local reg id tries
  reg=$(road_registry)
  mkdir -p "$reg" && chmod 0700 "$reg" || return 1
  if [ -n "${ROAD_ID:-}" ]; then
    [[ $ROAD_ID =~ ^[0-9]{1,8}$ ]] || road_die "ROAD_ID must be 1 to 8 digits" || return 1
    mkdir "$reg/$ROAD_ID" 2>/dev/null || road_die "world id $ROAD_ID is taken" || return 1
    printf '%s' "$reg/$ROAD_ID"
    return 0
  fi
  for (( tries = 0; tries < 100; tries++ )); do
    id=$(( $(od -An -N4 -tu4 /dev/urandom) % 100000000 ))
    if mkdir "$reg/$id" 2>/dev/null; then printf '%s' "$reg/$id"; return 0; fi
  done
  road_die "no free world id in $reg"
}

# Records what the world made, right after it made it.
road_made() {  # road_made KIND NAME
  printf '%s %s\n' "$1" "$2" >>"$ROAD_ENTRY/created"
}

road_up() {  # road_up DIR
  [ "$(id -u)" -eq 0 ] || road_die "needs root (network namespaces, TUN devices)" || return 1
  road_programs || return 1
  ROAD_DIR=$1
  [ -n "$ROAD_DIR" ] || road_die "no folder given" || return 1
  ROAD_DIR=$(realpath -m -- "$ROAD_DIR") || return 1
  # A folder of its own: made here, or given empty. Never one that holds anything else.
  if [ -e "$ROAD_DIR" ] || [ -L "$ROAD_DIR" ]; then
    [ -d "$ROAD_DIR" ] && [ ! -L "$ROAD_DIR" ] || road_die "$ROAD_DIR is not a folder" || return 1
    [ -z "$(ls -A -- "$ROAD_DIR")" ] || road_die "$ROAD_DIR is not empty: a world needs a new or empty folder" || return 1
  else
    mkdir -m 0700 -- "$ROAD_DIR" || return 1
  fi
  chmod 0700 "$ROAD_DIR" || return 1
  road_reap_stale
  ROAD_ENTRY=$(road_reserve_id) || return 1
  local id=${ROAD_ENTRY##*/}
  printf '%s\n' "$ROAD_DIR" >"$ROAD_ENTRY/dir"
  : >"$ROAD_ENTRY/created"
  printf '%s\n' "$id" >"$ROAD_DIR/.road-world"
  ROAD_CREATED=1
  # Sourced by a script, the world belongs to that script's shell unless told otherwise.
  local owner=${ROAD_OWNER:-} owner_start
  [ -n "$owner" ] || [ -n "${road_as_command:-}" ] || owner=$$
  if [ -n "$owner" ]; then
    owner_start=$(road_start_time "$owner")
    [ -n "$owner_start" ] || road_die "owner process $owner does not run" || return 1
    printf '%s %s\n' "$owner" "$owner_start" >"$ROAD_ENTRY/owner"
  fi
  mkdir -p "$ROAD_DIR/logs" "$ROAD_DIR/keys" "$ROAD_DIR/www" "$ROAD_DIR/mailbox" "$ROAD_DIR/service"
  : >"$ROAD_DIR/road.env"
  : >"$ROAD_DIR/pids"
  # Names first, so that road_down finds whatever exists if a later step fails.
  road_env_set ROAD_DIR "$ROAD_DIR"
  road_env_set ROAD_ENTRY "$ROAD_ENTRY"
  road_env_set ROAD_ID "$id"
  road_env_set ROAD_SERVICE_EXE "$ROAD_SERVICE_EXE"
  road_env_set ROAD_IPC_CLIENT "$ROAD_IPC_CLIENT"
  road_env_set ROAD_NS_C "road-c-$id"
  road_env_set ROAD_NS_R "road-r-$id"
  road_env_set ROAD_NS_CV "road-cv-$id"
  road_env_set ROAD_NS_WG "road-wg-$id"
  road_env_set ROAD_NS_I "road-i-$id"
  road_env_set ROAD_WG_IF "rwg$id"
  road_env_set ROAD_CLIENT_IF "rc$id"
  road_env_set ROAD_CLIENT_IP 10.77.1.2
  road_env_set ROAD_ROUTER_LAN_IP 10.77.1.1
  road_env_set ROAD_ROUTER_IP 203.0.113.1
  road_env_set ROAD_CV_IP 203.0.113.10
  road_env_set ROAD_CV_PORT 8443
  road_env_set ROAD_WG_IP 203.0.113.20
  road_env_set ROAD_WG_PORT 51820
  road_env_set ROAD_WG_GW_TUN 10.66.0.1
  road_env_set ROAD_WG_CLIENT_TUN 10.66.0.2
  road_env_set ROAD_INTERNET_IP 203.0.113.80
  road_env_set ROAD_DNS_IP 203.0.113.53
  road_env_set ROAD_FILE_HOST files.road.test
  road_env_set ROAD_FILE_URL "http://files.road.test/big.bin"
  road_env_set ROAD_API_HOST api.tarvelo.invalid
  road_env_set ROAD_API_URL "https://api.tarvelo.invalid/api/v1/"
  road_env_set ROAD_CA_FILE "$ROAD_DIR/ca.pem"
  road_env_set ROAD_CODE_FILE "$ROAD_DIR/mailbox/otp"
  road_env_set ROAD_CONTROL_PORT 8080
  road_env_set ROAD_PIPE_DIR "$ROAD_DIR/run"
  road_env_set ROAD_RESOLV "/etc/netns/road-c-$id/resolv.conf"
  road_env_set ROAD_CV_NAME Frankfurt
  road_env_set ROAD_WG_NAME Amsterdam
  road_env_set ROAD_CV_ID "$(cat /proc/sys/kernel/random/uuid)"
  road_env_set ROAD_WG_ID "$(cat /proc/sys/kernel/random/uuid)"

  road_topology && road_peers
}

road_topology() {
  local id=$ROAD_ID ns
  for ns in "$ROAD_NS_C" "$ROAD_NS_R" "$ROAD_NS_CV" "$ROAD_NS_WG" "$ROAD_NS_I"; do
    ip netns add "$ns" || return 1
    road_made netns "$ns"
    ip -n "$ns" link set lo up || return 1
    # IPv4 only; cubic where the namespace allows it (otherwise each measurement sets it per socket).
    ip netns exec "$ns" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6; echo cubic > /proc/sys/net/ipv4/tcp_congestion_control' 2>/dev/null || true
  done
  local r=$ROAD_NS_R
  ip -n "$r" link add "rb$id" type bridge && ip -n "$r" link set "rb$id" up &&
    ip -n "$r" addr add "$ROAD_ROUTER_IP/24" dev "rb$id" || return 1
  # client <-> router
  ip link add "$ROAD_CLIENT_IF" netns "$ROAD_NS_C" type veth peer name "rl$id" netns "$r" &&
    ip -n "$ROAD_NS_C" addr add "$ROAD_CLIENT_IP/24" dev "$ROAD_CLIENT_IF" &&
    ip -n "$r" addr add "$ROAD_ROUTER_LAN_IP/24" dev "rl$id" &&
    ip -n "$ROAD_NS_C" link set "$ROAD_CLIENT_IF" up && ip -n "$r" link set "rl$id" up &&
    ip -n "$ROAD_NS_C" route add default via "$ROAD_ROUTER_LAN_IP" || return 1
  # the public segment: both gateways and the internet on the router's bridge
  local spec name addr
  for spec in "1:$ROAD_NS_CV:$ROAD_CV_IP" "2:$ROAD_NS_WG:$ROAD_WG_IP" "i:$ROAD_NS_I:$ROAD_INTERNET_IP"; do
    IFS=: read -r name ns addr <<<"$spec"
    ip link add "s$name$id" netns "$ns" type veth peer name "r$name$id" netns "$r" &&
      ip -n "$r" link set "r$name$id" master "rb$id" && ip -n "$r" link set "r$name$id" up &&
      ip -n "$ns" addr add "$addr/24" dev "s$name$id" && ip -n "$ns" link set "s$name$id" up &&
      ip -n "$ns" route add default via "$ROAD_ROUTER_IP" || return 1
  done
  ip -n "$ROAD_NS_I" addr add "$ROAD_DNS_IP/24" dev "si$id" || return 1
  # The WireGuard gateway forwards its tunnel to the internet, which routes the answers back.
  ip -n "$ROAD_NS_I" route add 10.66.0.0/24 via "$ROAD_WG_IP" || return 1
  ip netns exec "$r" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward' || return 1
  ip netns exec "$ROAD_NS_WG" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward' || return 1

  # Resolver and hosts files of the namespaces (ip netns exec mounts them over /etc/...).
  mkdir -p /etc/netns || return 1
  for ns in "$ROAD_NS_C" "$ROAD_NS_CV"; do
    mkdir "/etc/netns/$ns" || return 1
    road_made netns-etc "$ns"
  done
  printf 'nameserver %s\n' "$ROAD_DNS_IP" >"/etc/netns/$ROAD_NS_C/resolv.conf"
  printf '127.0.0.1\tlocalhost\n%s\t%s\n' "$ROAD_INTERNET_IP" "$ROAD_API_HOST" >"/etc/netns/$ROAD_NS_C/hosts"
  printf 'nameserver %s\n' "$ROAD_DNS_IP" >"/etc/netns/$ROAD_NS_CV/resolv.conf"
}

road_peers() {
  local id=$ROAD_ID k=$ROAD_DIR/keys
  ( umask 077
    wg genkey >"$k/wg-gateway.key" && wg pubkey <"$k/wg-gateway.key" >"$k/wg-gateway.pub" &&
    wg genkey >"$k/wg-client.key" && wg pubkey <"$k/wg-client.key" >"$k/wg-client.pub" &&
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$k/corvanta.password" && echo >>"$k/corvanta.password" ) || return 1
  road_env_set ROAD_CV_UUID "$(cat /proc/sys/kernel/random/uuid)"
  road_env_set ROAD_WG_GATEWAY_PUB "$(cat "$k/wg-gateway.pub")"
  road_env_set ROAD_WG_CLIENT_PUB "$(cat "$k/wg-client.pub")"

  # The file, named by DNS, and the internet's other servers.
  head -c "$(( ${ROAD_FILE_MB:-100} * 1048576 ))" /dev/urandom >"$ROAD_DIR/www/big.bin" || return 1
  road_env_set ROAD_FILE_BYTES "$(stat -c %s "$ROAD_DIR/www/big.bin")"
  road_env_set ROAD_FILE_SHA256 "$(sha256sum "$ROAD_DIR/www/big.bin" | cut -d' ' -f1)"
  road_spawn http "$ROAD_NS_I" python3 -m http.server 80 --bind "$ROAD_INTERNET_IP" --directory "$ROAD_DIR/www"
  road_spawn dns "$ROAD_NS_I" "$ROAD_BACKEND_EXE" dns "$ROAD_DNS_IP" \
    "$ROAD_FILE_HOST=$ROAD_INTERNET_IP" "$ROAD_API_HOST=$ROAD_INTERNET_IP"
  road_spawn echo "$ROAD_NS_I" "$ROAD_BACKEND_EXE" echo "$ROAD_INTERNET_IP"

  # The backend, with both gateways' settings.
  cat >"$ROAD_DIR/backend.toml" <<EOF
[api]
listen = "$ROAD_INTERNET_IP"
port = 443
ca_file = "$ROAD_CA_FILE"
code_file = "$ROAD_CODE_FILE"
control_listen = "127.0.0.1"
control_port = $ROAD_CONTROL_PORT
dns_servers = ["$ROAD_DNS_IP"]
mtu = 1420

[[gateway]]
id = "$ROAD_CV_ID"
name = "$ROAD_CV_NAME"
type = "combo"
public_ip = "$ROAD_CV_IP"
port = $ROAD_CV_PORT
country = "Germany"
city = "Frankfurt"
corvanta_uuid = "$ROAD_CV_UUID"
corvanta_password_file = "$k/corvanta.password"

[[gateway]]
id = "$ROAD_WG_ID"
name = "$ROAD_WG_NAME"
type = "wireguard"
public_ip = "$ROAD_WG_IP"
port = $ROAD_WG_PORT
country = "Netherlands"
city = "Amsterdam"
wg_private_key_file = "$k/wg-client.key"
wg_public_key = "$ROAD_WG_GATEWAY_PUB"
wg_address = "$ROAD_WG_CLIENT_TUN/32"
wg_allowed_ips = ["0.0.0.0/0"]
wg_keepalive = 25
EOF
  road_spawn backend "$ROAD_NS_I" "$ROAD_BACKEND_EXE" api "$ROAD_DIR/backend.toml"

  # The Corvanta gateway and its probe.
  road_env_set ROAD_GATEWAY_EXE "$ROAD_GATEWAY_EXE"
  road_start_corvanta || return 1
  road_spawn probe-cv "$ROAD_NS_CV" "$ROAD_BACKEND_EXE" probe "$ROAD_CV_IP" \
    --test "$ROAD_FILE_HOST=3.2" --test "$ROAD_DNS_IP=0.6"

  # The WireGuard gateway and its probe.
  road_spawn wireguard "$ROAD_NS_WG" env LOG_LEVEL=verbose wireguard-go -f "$ROAD_WG_IF"
  road_spawn probe-wg "$ROAD_NS_WG" "$ROAD_BACKEND_EXE" probe "$ROAD_WG_IP" \
    --test "$ROAD_FILE_HOST=7.6" --test "$ROAD_DNS_IP=1.1"
  road_wait 5 test -S "/run/wireguard/$ROAD_WG_IF.sock" || road_die "wireguard-go did not start" || return 1
  ip netns exec "$ROAD_NS_WG" wg set "$ROAD_WG_IF" private-key "$k/wg-gateway.key" listen-port "$ROAD_WG_PORT" \
    peer "$ROAD_WG_CLIENT_PUB" allowed-ips "$ROAD_WG_CLIENT_TUN/32" &&
    ip -n "$ROAD_NS_WG" addr add "$ROAD_WG_GW_TUN/24" dev "$ROAD_WG_IF" &&
    ip -n "$ROAD_NS_WG" link set "$ROAD_WG_IF" up || return 1

  local what
  for what in "backend:listening https" "probe-cv:probe listening" "probe-wg:probe listening" \
              "dns:dns listening" "echo:echo tcp"; do
    road_wait 10 road_log_has "${what%%:*}" "${what#*:}" ||
      road_die "${what%%:*} did not start: $(tail -3 "$ROAD_DIR/logs/${what%%:*}.log" 2>/dev/null)" || return 1
  done
  road_env_set ROAD_ECHO_TCP_PORT "$(awk '/^echo tcp/ { print $3 }' "$ROAD_DIR/logs/echo.log")"
  road_env_set ROAD_ECHO_UDP_PORT "$(awk '/^echo tcp/ { print $5 }' "$ROAD_DIR/logs/echo.log")"
  road_wait 10 ip netns exec "$ROAD_NS_I" curl -sf -o /dev/null -r 0-0 "http://$ROAD_INTERNET_IP/big.bin" ||
    road_die "the file server did not start: $(tail -3 "$ROAD_DIR/logs/http.log")" || return 1
}

# The Corvanta gateway, with its standard input held open (it ends when that closes); waits until
# it listens. Also used to bring it back after road_stop_corvanta.
road_start_corvanta() {
  [ -p "$ROAD_DIR/corvanta.hold" ] || mkfifo "$ROAD_DIR/corvanta.hold" || return 1
  rm -f "$ROAD_DIR/logs/corvanta.log"
  setsid ip netns exec "$ROAD_NS_CV" "$ROAD_GATEWAY_EXE" --uuid "$ROAD_CV_UUID" \
    --password-file "$ROAD_DIR/keys/corvanta.password" --listen "$ROAD_CV_IP" --port "$ROAD_CV_PORT" \
    --allow-any-target 0<>"$ROAD_DIR/corvanta.hold" >"$ROAD_DIR/logs/corvanta.log" 2>&1 &
  road_record corvanta "$!"
  road_wait 10 road_log_has corvanta listening ||
    road_die "the Corvanta gateway did not start: $(tail -3 "$ROAD_DIR/logs/corvanta.log")"
}

# Kills the Corvanta gateway at once (SIGKILL: every connection through it breaks).
road_stop_corvanta() {
  local pid
  pid=$(road_pid corvanta)
  [ -n "$pid" ] && road_stop_pids KILL 5 "$pid"
}

road_ipc() {  # road_ipc JSON [TIMEOUT_SECONDS]: the reply on standard output
  TARVELO_PIPE_DIR=$ROAD_PIPE_DIR "$ROAD_IPC_CLIENT" --timeout "${2:-30}" "$1"
}

road_control() {  # road_control PATH: one request to the backend's control endpoint
  ip netns exec "$ROAD_NS_I" curl -sf -m 10 "http://127.0.0.1:$ROAD_CONTROL_PORT/$1"
}

road_in_client() { ip netns exec "$ROAD_NS_C" "$@"; }

# The service program's command line with its environment (folders, pipe, resolver file, backend),
# into the array road_service_cmd. With ROAD_DEFAULT_RESOLV set the service is given no resolver
# file of its own: it uses /etc/resolv.conf, which `ip netns exec` bind-mounts from the client's
# /etc/netns folder.
road_service_command() {
  local s=$ROAD_DIR/service
  mkdir -p "$s/appdata" "$s/local" "$s/programdata" "$s/state"
  road_service_cmd=()
  if [ -n "${ROAD_SERVICE_PIN:-}" ]; then
    [[ $ROAD_SERVICE_PIN =~ ^[0-9]{1,4}$ ]] || road_die "ROAD_SERVICE_PIN must be the number of a CPU" || return 1
    road_service_cmd=(taskset -c "$ROAD_SERVICE_PIN")
  fi
  if [ -n "${ROAD_SERVICE_CPUS:-}" ]; then
    [[ $ROAD_SERVICE_CPUS =~ ^[1-9][0-9]{0,3}$ ]] || road_die "ROAD_SERVICE_CPUS must be a number of CPUs" || return 1
    # Inside `ip netns exec`, which mounts a sysfs of its own first; every program the service
    # starts (the service manager's `start` launches the service) inherits the mount.
    local online=0
    [ "$ROAD_SERVICE_CPUS" -eq 1 ] || online="0-$((ROAD_SERVICE_CPUS - 1))"
    printf '%s\n' "$online" >"$s/cpus-online"
    # shellcheck disable=SC2016  # expanded by the inner shell
    road_service_cmd+=(unshare --mount --propagation private
      sh -c 'mount --bind "$0" /sys/devices/system/cpu/online && exec "$@"' "$s/cpus-online")
  fi
  road_service_cmd+=(env NO_COLOR=1 HOSTNAME=road-demo
    APPDATA="$s/appdata" LOCALAPPDATA="$s/local" PROGRAMDATA="$s/programdata" TARVELO_STATE_ROOT="$s/state"
    TARVELO_PIPE_DIR="$ROAD_PIPE_DIR" TARVELO_API_BASE_URL="$ROAD_API_URL" TARVELO_API_EXTRA_CA_FILE="$ROAD_CA_FILE")
  [ -n "${ROAD_DEFAULT_RESOLV:-}" ] || road_service_cmd+=(TARVELO_RESOLV_CONF="$ROAD_RESOLV")
  [ -z "${ROAD_SERVICE_LOG:-}" ] || road_service_cmd+=(TARVELO_LOG="$ROAD_SERVICE_LOG")
  [ -z "${ROAD_RECONNECT_GRACE_MS:-}" ] || road_service_cmd+=(TARVELO_RECONNECT_GRACE_MS="$ROAD_RECONNECT_GRACE_MS")
  road_service_cmd+=("$ROAD_SERVICE_EXE")
}

road_start_service() {
  road_service_command || return 1
  if [ -n "${ROAD_SERVICE_MODE:-}" ]; then
    # As the service manager runs it: installed and started through the manager's stand-in (its
    # table under the state root), standard output and error in the service's output.log, which
    # stands in for the console file.
    local table=$ROAD_DIR/service/state/services/tarvelo
    [ -f "$table/config" ] || road_in_client "${road_service_cmd[@]}" install >>"$ROAD_DIR/logs/verbs.log" 2>&1 ||
      road_die "cannot install the service" || return 1
    road_in_client "${road_service_cmd[@]}" start >>"$ROAD_DIR/logs/verbs.log" 2>&1 ||
      road_die "cannot start the service" || return 1
    road_started_by_manager
  else
    road_spawn service "$ROAD_NS_C" "${road_service_cmd[@]}"
  fi
  road_wait_for_service
}

# The service manager's `stop` and at once its `start` (service mode), as an installer's upgrade
# does it: both verbs from one entry into the namespace, the start as soon as the stop returns;
# then as start-service. Fails, with the start's error in logs/verbs.log, when the manager refuses
# the start (the old process still stops).
road_restart_service() {
  [ -n "${ROAD_SERVICE_MODE:-}" ] || road_die "restart-service is for the service mode (ROAD_SERVICE_MODE=1)" || return 1
  road_service_command || return 1
  # shellcheck disable=SC2016  # expanded by the inner shell
  road_in_client sh -c '"$@" stop && exec "$@" start' sh "${road_service_cmd[@]}" >>"$ROAD_DIR/logs/verbs.log" 2>&1 ||
    road_die "cannot stop and start the service" || return 1
  road_started_by_manager
  road_wait_for_service
}

# The process that the manager's `start` launched is the world's service from now on.
road_started_by_manager() {
  local table=$ROAD_DIR/service/state/services/tarvelo
  road_record service "$(sed -n 's/^pid=//p' "$table/status")"
  ln -sfn "$table/output.log" "$ROAD_DIR/logs/service.log"
}

road_wait_for_service() {
  road_wait "${ROAD_SERVICE_START_SECONDS:-30}" road_service_answers ||
    road_die "the service does not answer on its pipe: $(tail -5 "$ROAD_DIR/logs/service.log")" || return 1
}

# More instances of the service in console mode, all started at once, each under its own name
# (output in logs/NAME.log); nothing waits for them.
road_spawn_services() {  # road_spawn_services NAME...
  road_service_command || return 1
  local name
  for name in "$@"; do road_spawn "$name" "$ROAD_NS_C" "${road_service_cmd[@]}"; done
}

# The service program with the given arguments (a verb, or none for console mode) in the client
# namespace, in the foreground: its output and exit status.
road_run_service() {  # road_run_service ARGS...
  road_service_command || return 1
  ip netns exec "$ROAD_NS_C" "${road_service_cmd[@]}" "$@" </dev/null 2>&1
}

road_service_answers() {
  road_alive service || return 1
  road_ipc '{"type":"get_status"}' 2 >/dev/null
}

road_stop_service() {
  local pid sig=INT
  pid=$(road_pid service)
  [ -n "$pid" ] || return 0
  [ -z "${ROAD_SERVICE_MODE:-}" ] || sig=TERM  # the service manager's STOP
  road_stop_pids "$sig" "${1:-15}" "$pid"
}

# Stops the processes of a world's folder (those it recorded, each checked by its start time).
road_stop_world_processes() {
  road_stop_service 15 2>/dev/null || true
  local name pid start others=()
  if [ -f "$ROAD_DIR/pids" ]; then
    while read -r name pid start; do
      [ "$name" != service ] && road_running "$pid" "$start" && others+=("$pid")
    done <"$ROAD_DIR/pids"
    [ ${#others[@]} -eq 0 ] || road_stop_pids TERM 3 "${others[@]}"
  fi
}

# Takes down what a registry entry records: the processes of its world's folder (when that still
# holds the world's marker), the namespaces and /etc/netns folders it created, its WireGuard
# sockets, then the folder and the entry.
road_down_entry() {  # road_down_entry ENTRY
  local entry=$1 id dir='' kind name
  id=${entry##*/}; id=${id#.stale-}
  [ -f "$entry/dir" ] && dir=$(cat "$entry/dir")
  if [ -n "$dir" ] && [ "$(cat "$dir/.road-world" 2>/dev/null)" = "$id" ]; then
    ROAD_DIR=$dir
    if [ -f "$ROAD_DIR/road.env" ]; then road_load "$ROAD_DIR" || true; fi
    road_stop_world_processes
  else
    dir=
  fi
  if [ -f "$entry/created" ]; then
    while read -r kind name; do
      case $kind in
        netns) ip netns del "$name" 2>/dev/null || true ;;
        netns-etc) rm -rf -- "/etc/netns/${name:?}" ;;
      esac
    done <"$entry/created"
  fi
  rm -f "/run/wireguard/rwg$id.sock" "/run/wireguard/rwc$id.sock"
  if [ -n "$dir" ]; then
    if [ -z "${ROAD_KEEP:-}" ]; then rm -rf -- "${dir:?}"; else road_log "road: kept $dir"; fi
  fi
  rm -rf -- "${entry:?}"
}

road_down() {  # road_down [DIR]: idempotent; safe from traps. Only a folder with the world's marker.
  [ -n "${1:-}" ] && ROAD_DIR=$1
  [ -n "${ROAD_DIR:-}" ] && [ -d "$ROAD_DIR" ] || return 0
  local id entry
  id=$(cat "$ROAD_DIR/.road-world" 2>/dev/null) || true
  if ! [[ $id =~ ^[0-9]{1,8}$ ]]; then
    # An empty folder (given to a start that failed before it made anything) goes; nothing else.
    rmdir -- "$ROAD_DIR" 2>/dev/null && return 0
    road_die "$ROAD_DIR holds no world (no marker): nothing removed"
    return 1
  fi
  entry="$(road_registry)/$id"
  if [ ! -d "$entry" ] || [ "$(cat "$entry/dir" 2>/dev/null)" != "$(realpath -m -- "$ROAD_DIR")" ]; then
    # Its entry is gone (taken down as stale, or by another `down`): only the folder is left.
    road_log "road: $ROAD_DIR is no longer registered; removing the folder only"
    if [ -z "${ROAD_KEEP:-}" ]; then rm -rf -- "${ROAD_DIR:?}"; fi
    return 0
  fi
  road_down_entry "$entry"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  road_as_command=1
  cmd=${1:-}; dir=${2:-}
  [ -n "$cmd" ] && [ -n "$dir" ] || { road_log "usage: road.sh up|start-service|stop-service|restart-service|spawn-services|run-service|ipc|control|stop-corvanta|start-corvanta|down DIR [ARG]"; exit 64; }
  case $cmd in
    up) road_up "$dir" || { rc=$?; [ -z "${ROAD_CREATED:-}" ] || road_down "$dir"; exit "$rc"; } ;;
    start-service) road_load "$dir" && road_start_service ;;
    stop-service) road_load "$dir" && road_stop_service ;;
    restart-service) road_load "$dir" && road_restart_service ;;
    spawn-services) road_load "$dir" && road_spawn_services "${@:3}" ;;
    run-service) road_load "$dir" && road_run_service "${@:3}" ;;
    ipc) road_load "$dir" && road_ipc "${3:?JSON}" "${4:-30}" ;;
    control) road_load "$dir" && road_control "${3:?PATH}" ;;
    stop-corvanta) road_load "$dir" && road_stop_corvanta ;;
    start-corvanta) road_load "$dir" && road_start_corvanta ;;
    down) road_down "$dir" ;;
    *) road_log "unknown command $cmd"; exit 64 ;;
  esac
fi
