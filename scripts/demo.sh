#!/usr/bin/env bash
# The whole road on one machine, as a new user meets it (root; builds nothing: run it after
# `cmake --build --preset default`).
#
# In network namespaces it starts a small internet (a file server named by DNS, a UDP echo), the
# backend with two gateways, the Corvanta test gateway, a wireguard-go gateway and the service in
# console mode; then, with the bundled pipe client, it logs in by e-mail code, lists the nodes,
# connects "auto" in smart mode, fetches the file by name through the tunnel, shows status and
# statistics, switches to "global" (WireGuard) and fetches again, disconnects, and checks that the
# routes and the resolver file are back as they were. Each step prints one line. Everything it
# makes is removed at the end, also on Ctrl+C or failure.
#
#   scripts/demo.sh                      DEMO_FILE_MB=100 (file size)  ROAD_BUILD=build
#   DEMO_KEEP=1 scripts/demo.sh          keep the working folder (logs) for a look afterwards
#
# Exit status: 0 when every step worked, 3 when the build cannot do a step yet, 1 on a failure.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib/road.sh
source "$here/lib/road.sh"

email=demo@road.test
step_no=0

json_get() {  # json_get JSON EXPRESSION: evaluates a Python expression over the reply `r`
  python3 -c 'import json, sys
r = json.loads(sys.argv[1])
v = eval(sys.argv[2])
print("" if v is None else v)' "$1" "$2" 2>/dev/null
}

step() {  # step NAME TEXT: one line per step
  step_no=$((step_no + 1))
  printf '[%2d] %-10s %s\n' "$step_no" "$1" "$2"
}

stop_here() {  # stop_here NAME WHAT REPLY: the build cannot do this step yet
  step "$1" "STOP: this build cannot $2 yet ($(json_get "$3" 'r.get("code","")'): $(json_get "$3" 'r.get("message","")'))"
  echo "demo stopped at step $step_no; everything it started is being removed."
  exit 3
}

fail() {
  step "$1" "FAILED: $2"
  echo "demo failed at step $step_no; logs: $ROAD_DIR/logs (kept with DEMO_KEEP=1)"
  exit 1
}

unavailable() {  # the pipe's answer for a command this build has not plugged in
  [ "$(json_get "$1" 'r.get("type")')" = error ] && [[ $(json_get "$1" 'r.get("message","")') == *"not available in this build"* ]]
}

cleanup() {
  trap - EXIT
  trap '' INT TERM  # the clean-up runs to its end
  [ -n "${DEMO_KEEP:-}" ] && export ROAD_KEEP=1
  road_down
}
trap cleanup EXIT
trap 'echo; echo "interrupted: removing everything the demo started"; exit 130' INT TERM

call() {  # call VARIABLE STEP JSON: the reply into VARIABLE, or a failed step
  local -n into=$1
  into=$(road_ipc "$3" 60) || fail "$2" "no reply to $3 (service log: $ROAD_DIR/logs/service.log)"
}

gbit() { python3 -c 'import sys; print(f"{float(sys.argv[1]) * 8 / 1e9:.2f}")' "$1"; }

# Fetches the file by name in the client namespace and checks it byte for byte; prints one line.
fetch() {
  local resolved out
  resolved=$(road_in_client getent hosts "$ROAD_FILE_HOST" | awk '{ print $1; exit }')
  out=$(road_in_client curl -s -m 120 -o "$ROAD_DIR/fetched.bin" -w '%{http_code} %{time_total} %{speed_download}' "$ROAD_FILE_URL") || true
  local code secs speed sum
  read -r code secs speed <<<"$out"
  sum=$(sha256sum "$ROAD_DIR/fetched.bin" 2>/dev/null | cut -d' ' -f1)
  rm -f "$ROAD_DIR/fetched.bin"
  if [ "${code:-}" != 200 ] || [ "$sum" != "$ROAD_FILE_SHA256" ]; then
    echo "FAILED http ${code:-none}, sha256 ${sum:-none}"
    return 1
  fi
  printf '%s → %s; %s MB in %.2f s = %s Gbit/s; sha256 matches\n' "$ROAD_FILE_HOST" "${resolved:-?}" \
    "$(( ROAD_FILE_BYTES / 1048576 ))" "$secs" "$(gbit "$speed")"
}

connect_mode() {  # connect_mode MODE STEP: set the mode, connect "auto"; prints the node's name
  local mode=$1 name=$2 reply status node
  call reply "$name" "{\"type\":\"set_mode\",\"mode\":\"$mode\"}"
  [ "$(json_get "$reply" 'r.get("mode")')" = "$mode" ] || fail "$name" "set_mode $mode answered $reply"
  call reply "$name" '{"type":"connect","node_id":"auto"}'
  unavailable "$reply" && stop_here "$name" "connect" "$reply"
  status=$(json_get "$reply" 'r.get("status")')
  [ "$status" = connected ] || fail "$name" "connect auto in $mode mode answered $reply"
  node=$(json_get "$reply" 'r.get("selected_node_id")')
  case $node in
    "$ROAD_CV_ID") node="$ROAD_CV_NAME (Corvanta)" ;;
    "$ROAD_WG_ID") node="$ROAD_WG_NAME (WireGuard)" ;;
    "") node="the best node" ;;
  esac
  step "$name" "set_mode $mode; connect auto: connected to $node"
}

# ---- 1. the world ------------------------------------------------------------------------------
start=$(date +%s%N)
ROAD_DIR=$(mktemp -d /tmp/tarvelo-demo-XXXXXX)
export ROAD_FILE_MB=${DEMO_FILE_MB:-100}
road_up "$ROAD_DIR" || fail world "could not build the namespaces (see above)"
step world "client, router, Corvanta gateway $ROAD_CV_IP, WireGuard gateway $ROAD_WG_IP, internet $ROAD_INTERNET_IP ($ROAD_FILE_HOST, ${ROAD_FILE_MB} MB) up in $(( ($(date +%s%N) - start) / 1000000 )) ms"

# ---- 2. the service ----------------------------------------------------------------------------
routes_before=$(ip -n "$ROAD_NS_C" -4 route show)
resolv_before=$(cat "$ROAD_RESOLV")
road_start_service || fail service "the service did not come up"
step service "console mode in $ROAD_NS_C (pid $(road_pid service)), backend $ROAD_API_URL, answering on its pipe"

# ---- 3. login by e-mail code -------------------------------------------------------------------
call reply login "{\"type\":\"send_otp\",\"email\":\"$email\"}"
[ "$(json_get "$reply" 'r.get("type")')" = ok ] || fail login "send_otp answered $reply"
road_wait 5 test -s "$ROAD_CODE_FILE" || fail login "no code arrived in the mailbox $ROAD_CODE_FILE"
code=$(awk -v e="$email" '$1 == e { print $2 }' "$ROAD_CODE_FILE")
call reply login "{\"type\":\"verify_otp\",\"email\":\"$email\",\"code\":\"$code\"}"
[ "$(json_get "$reply" 'r.get("success")')" = True ] || fail login "verify_otp answered $reply"
step login "code mailed to $email (read from the mailbox file, not shown); verify_otp: logged in as $(json_get "$reply" 'r.get("email")')"

# ---- 4. nodes ----------------------------------------------------------------------------------
call reply nodes '{"type":"get_nodes"}'
unavailable "$reply" && stop_here nodes "list nodes" "$reply"
[ "$(json_get "$reply" 'r.get("type")')" = nodes_updated ] || fail nodes "get_nodes answered $reply"
step nodes "$(json_get "$reply" '", ".join("%s (%s, %s, %s ms)" % (n["name"], n["gateway_type"], n["country_code"], n["latency_ms"]) for n in r["nodes"])')"

# ---- 5-8. smart mode ---------------------------------------------------------------------------
connect_mode smart smart
line=$(fetch) || fail fetch "$line"
step fetch "$line (smart mode)"
sent="road-demo-$$"
echoed=$(road_in_client sh -c "printf '%s' '$sent' | nc -u -w 2 '$ROAD_FILE_HOST' '$ROAD_ECHO_UDP_PORT'" 2>/dev/null | head -c 64)
[ "$echoed" = "$sent" ] || fail udp "UDP echo through the tunnel answered '${echoed}'"
step udp "UDP echo from $ROAD_FILE_HOST:$ROAD_ECHO_UDP_PORT through the tunnel"
call status status '{"type":"get_status"}'
call stats status '{"type":"get_stats"}'
unavailable "$stats" && stop_here status "show statistics" "$stats"
step status "$(json_get "$status" 'r["status"] + ", mode " + r["mode"]'); received $(json_get "$stats" '"%.1f MB, sent %.1f MB" % (r["rx_bytes"] / 1e6, r["tx_bytes"] / 1e6)')"

# ---- 9-10. global mode (WireGuard) -------------------------------------------------------------
connect_mode global global
line=$(fetch) || fail fetch "$line"
step fetch "$line (WireGuard)"

# ---- 11-12. disconnect and the machine as it was -----------------------------------------------
call reply disconnect '{"type":"disconnect"}'
[ "$(json_get "$reply" 'r.get("status")')" = disconnected ] || fail disconnect "disconnect answered $reply"
step disconnect "status disconnected"
restored() {
  [ "$(ip -n "$ROAD_NS_C" -4 route show)" = "$routes_before" ] && [ "$(cat "$ROAD_RESOLV")" = "$resolv_before" ]
}
# The DNS clean-up runs 3 seconds after a disconnect command.
road_wait 10 restored || fail restored "routes or resolver file differ: $(ip -n "$ROAD_NS_C" -4 route show | tr '\n' ';') / $(tr '\n' ';' <"$ROAD_RESOLV")"
step restored "routes and resolver file of $ROAD_NS_C are back as they were"
echo "demo complete; removing everything it started."
