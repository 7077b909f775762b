#!/usr/bin/env bash
# One TCP stream (iperf3, cubic) over three paths measured in the same run, reported as figures and
# as ratios: the plain veth path, wireguard-go <-> wireguard-go, and the engine <-> wireguard-go.
# Needs root, wireguard-go, wg, iperf3. Usage: bench/wireguard/run_throughput.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
secs=${2:-5}
engine_bin="$build/bench/wireguard/wireguard_bench_engine"
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 77; }
[ -x "$engine_bin" ] || { echo "build $engine_bin first" >&2; exit 1; }
id=$$
a=wbA$id; b=wbB$id
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -f /run/wireguard/wba$id.sock /run/wireguard/wbb$id.sock
  rm -rf "$tmp"
}
trap cleanup EXIT

ip netns add "$a"; ip netns add "$b"
ip -n "$a" link set lo up; ip -n "$b" link set lo up
ip link add va$id netns "$a" type veth peer name vb$id netns "$b"
ip -n "$a" addr add 198.51.100.2/24 dev va$id; ip -n "$b" addr add 198.51.100.1/24 dev vb$id
ip -n "$a" link set va$id up; ip -n "$b" link set vb$id up
ip -n "$a" route add default via 198.51.100.1
# cubic gives steadier figures on veth than bbr; some kernels refuse the switch, then the default stays.
cc=()
for ns in "$a" "$b"; do ip netns exec "$ns" sh -c 'echo cubic > /proc/sys/net/ipv4/tcp_congestion_control' 2>/dev/null || true; done
if ip netns exec "$a" sh -c 'grep -qw cubic /proc/sys/net/ipv4/tcp_congestion_control'; then :; else cc=(-C cubic); fi

iperf() {  # iperf() TARGET -> bits per second
  ip netns exec "$b" iperf3 -s -1 -B "$1" >/dev/null 2>&1 & local s=$!
  sleep 0.3
  ip netns exec "$a" iperf3 -c "$1" -t "$secs" "${cc[@]}" -J | python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))'
  wait $s || true
}

umask 077
wg genkey > "$tmp/a.key"; wg pubkey < "$tmp/a.key" > "$tmp/a.pub"
wg genkey > "$tmp/b.key"; wg pubkey < "$tmp/b.key" > "$tmp/b.pub"
start_wg() {  # start_wg NS IFNAME KEY ADDR PEERPUB ALLOWED [EXTRA...]
  local ns=$1 ifn=$2 key=$3 addr=$4 peer=$5 allowed=$6; shift 6
  ip netns exec "$ns" wireguard-go -f "$ifn" >"$tmp/$ifn.log" 2>&1 & pids+=($!)
  for _ in $(seq 100); do [ -S /run/wireguard/$ifn.sock ] && break; sleep 0.05; done
  ip netns exec "$ns" wg set "$ifn" private-key "$key" listen-port 51820 peer "$peer" allowed-ips "$allowed" "$@"
  ip -n "$ns" addr add "$addr" dev "$ifn"; ip -n "$ns" link set "$ifn" up
}

plain=$(iperf 198.51.100.1)

start_wg "$b" wbb$id "$tmp/b.key" 10.88.0.1/24 "$(cat "$tmp/a.pub")" 10.88.0.2/32
start_wg "$a" wba$id "$tmp/a.key" 10.88.0.2/24 "$(cat "$tmp/b.pub")" 10.88.0.0/24 endpoint 198.51.100.1:51820
ip netns exec "$a" ping -q -c 1 -W 2 10.88.0.1 >/dev/null
wggo=$(iperf 10.88.0.1)
kill "${pids[1]}"; wait "${pids[1]}" 2>/dev/null || true; unset 'pids[1]'

mkfifo "$tmp/hold"
ip netns exec "$a" "$engine_bin" "$tmp/a.key" "$(cat "$tmp/b.pub")" 198.51.100.1:51820 10.88.0.2/32 <"$tmp/hold" >"$tmp/engine.out" 2>&1 & pids+=($!)
exec 9>"$tmp/hold"
for _ in $(seq 100); do grep -q up "$tmp/engine.out" 2>/dev/null && break; sleep 0.05; done
ip netns exec "$a" ping -q -c 1 -W 3 10.88.0.1 >/dev/null
engine=$(iperf 10.88.0.1)
exec 9>&-

python3 - "$plain" "$wggo" "$engine" <<'PY'
import sys
plain, wggo, engine = (int(x) for x in sys.argv[1:])
g = lambda v: f"{v/1e9:.2f} Gbit/s"
print(f"plain veth                 {g(plain)}")
print(f"wireguard-go <-> wireguard-go {g(wggo)}")
print(f"engine <-> wireguard-go    {g(engine)}")
print(f"ratio engine / wireguard-go  {engine/wggo:.2f}")
print(f"ratio engine / plain veth    {engine/plain:.3f}")
PY
