# shellcheck shell=bash
# What the tests must leave on the host as they found it, recorded before and compared after:
# the service's default folders (/var/lib/tarvelo, /run/tarvelo), /etc/resolv.conf, the routes and
# policy rules of both families, the network links (each with its kind, whether it is up, and its
# MTU), the network namespaces and /etc/netns. Sourced by scripts/test.sh.
#
#   host_state_record FILE     writes the record of now into FILE
#   host_state_check FILE      compares now with FILE; prints what changed and fails when anything did
#
# Other runs on the same machine may make and remove namespaces and links of their own while this
# one runs: of the links, the namespaces and /etc/netns only what was added counts (another run's
# that ended is no change this run made; on a fresh machine nothing is there before; a link whose
# state or MTU changed shows as added), and an addition is looked at again for up to
# HOST_CHECK_SETTLE_SECONDS (default 30): only what is still there then counts. Whatever this run
# left stays.

host_state_section() {  # host_state_section NAME: one section of the record on standard output
  local p
  case $1 in
    var-lib-tarvelo | run-tarvelo)
      p=/var/lib/tarvelo; [ "$1" = run-tarvelo ] && p=/run/tarvelo
      if [ -e "$p" ]; then
        find "$p" -printf '%p %y %m %s\n' 2>/dev/null | LC_ALL=C sort
        find "$p" -type f -exec sha256sum {} + 2>/dev/null | LC_ALL=C sort -k2
      else
        echo "(absent)"
      fi ;;
    resolv-conf)
      if [ -L /etc/resolv.conf ]; then echo "link to $(readlink /etc/resolv.conf)"; fi
      sha256sum /etc/resolv.conf 2>/dev/null || echo "(absent)" ;;
    # (the remaining lifetime of a route learnt from router advertisements is no change)
    routes) ip -4 route show table all 2>&1 | sed -E 's/ expires [0-9]+sec//' | LC_ALL=C sort ;;
    routes6) ip -6 route show table all 2>&1 | sed -E 's/ expires [0-9]+sec//' | LC_ALL=C sort ;;
    rules) ip -4 rule show 2>&1 ;;
    rules6) ip -6 rule show 2>&1 ;;
    # One line a link: its name, kind ("tun", "veth", ...; the link type for a link of no kind),
    # whether it is up, and its MTU (counters, addresses and the peer's index are no state).
    links)
      ip -o -d link show 2>&1 | awk '{
        name = $2; sub(/:$/, "", name); sub(/@.*/, "", name)
        up = ($3 ~ /[<,]UP[,>]/) ? "up" : "down"
        mtu = "?"; type = "?"; kind = ""
        for (i = 4; i <= NF; i++) {
          if ($i == "mtu" && mtu == "?") mtu = $(i + 1)
          else if ($i ~ /^link\//) type = substr($i, 6)
          else if ($i == "maxmtu" && $(i + 2) == "\\") kind = $(i + 3)
        }
        print name, (kind != "" ? kind : type), up, "mtu", mtu
      }' | LC_ALL=C sort ;;
    netns) ip netns list 2>&1 | awk '{ print $1 }' | LC_ALL=C sort ;;
    # What /etc/netns holds: an empty folder counts as none, as an empty /run/netns does (`ip
    # netns` makes both and leaves them).
    etc-netns) [ ! -d /etc/netns ] || find /etc/netns -mindepth 1 -printf '%p %y\n' 2>/dev/null | LC_ALL=C sort ;;
  esac
}

host_state_sections=(var-lib-tarvelo run-tarvelo resolv-conf routes routes6 rules rules6 links netns etc-netns)

host_state_describe() {  # the words for a section in the message
  case $1 in
    var-lib-tarvelo) echo "/var/lib/tarvelo (the service's default state root)" ;;
    run-tarvelo) echo "/run/tarvelo (the service's default pipe folder)" ;;
    resolv-conf) echo "/etc/resolv.conf (its content)" ;;
    routes) echo "the IPv4 routes (ip route show table all)" ;;
    routes6) echo "the IPv6 routes (ip -6 route show table all)" ;;
    rules) echo "the IPv4 policy rules (ip rule)" ;;
    rules6) echo "the IPv6 policy rules (ip -6 rule)" ;;
    links) echo "the network links (ip link)" ;;
    netns) echo "the network namespaces (ip netns)" ;;
    etc-netns) echo "/etc/netns" ;;
  esac
}

host_state_record() {  # host_state_record FILE
  local s
  for s in "${host_state_sections[@]}"; do
    echo "@@ $s"
    host_state_section "$s"
  done >"$1"
}

host_state_before() {  # host_state_before FILE SECTION: that section of a record
  awk -v want="@@ $2" '/^@@ / { on = ($0 == want); next } on' "$1"
}

# Links, namespaces and /etc/netns entries: only the ones this run added count; another run's that
# come and go while this one looks again do not.
host_state_settles() { [ "$1" = links ] || [ "$1" = netns ] || [ "$1" = etc-netns ]; }

host_state_diff() {  # host_state_diff FILE SECTION: the lines removed (-) and added (+)
  local lines
  lines=$(diff <(host_state_before "$1" "$2") <(host_state_section "$2") | grep '^[<>]' | sed 's/^</-/; s/^>/+/')
  if host_state_settles "$2"; then lines=$(grep '^+' <<<"$lines"); fi
  [ -z "$lines" ] || printf '%s\n' "$lines"
}

host_state_check() {  # host_state_check FILE
  local before=$1 s changed=() settle=${HOST_CHECK_SETTLE_SECONDS:-30} waited=0
  while :; do
    changed=()
    for s in "${host_state_sections[@]}"; do
      [ -z "$(host_state_diff "$before" "$s")" ] || changed+=("$s")
    done
    local only_settling=1
    for s in "${changed[@]}"; do host_state_settles "$s" || only_settling=; done
    [ ${#changed[@]} -gt 0 ] && [ -n "$only_settling" ] && [ "$waited" -lt "$settle" ] || break
    sleep 1
    waited=$((waited + 1))
  done
  if [ ${#changed[@]} -eq 0 ]; then
    echo "host check: the host's state folders, resolver file, routes, rules, links and namespaces are as they were"
    return 0
  fi
  echo "host check FAILED: the tests changed the host's state" >&2
  for s in "${changed[@]}"; do
    echo "  changed: $(host_state_describe "$s") (- before, + after)" >&2
    host_state_diff "$before" "$s" | head -n 40 | sed 's/^/    /' >&2
    if host_state_settles "$s"; then
      echo "    (still there after ${settle}s; on a machine shared with other test runs, one of theirs may show here too)" >&2
    fi
  done
  return 1
}
