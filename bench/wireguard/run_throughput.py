#!/usr/bin/env python3
"""Throughput of the WireGuard engine, measured in one run against its baselines.

Two network namespaces (A and B) joined by a veth pair carry, one after the other:
  plain veth                  no tunnel
  wireguard-go <-> wg-go      wireguard-go at both ends
  engine <-> engine           the engine as initiator in A (the service's connect), the engine's
                              adapter and workers as responder in B
  engine <-> wireguard-go     the engine in A, wireguard-go in B
Each path is measured with iperf3 (congestion control set per socket with -C, and printed) with 1
and 8 TCP streams, A to B ("fwd") and, for the engine paths, B to A ("rev"): so the engine is
measured sending and receiving, as initiator and as responder. Every run reports CPU seconds per
gigabyte of the tunnel processes at both ends (together, and each end alone: "A end" is the
initiator's side) and of everything the run started (tunnel and iperf3 processes). Ratios are taken against wireguard-go <-> wireguard-go and plain veth of the
same round. Finally a stream of --verify-bytes crosses each engine path in each direction and is
checked byte for byte.

Needs root, wireguard-go, wg, iperf3 and the two bench programs of the build folder.
Several engine builds can be measured side by side in every round (--engines before=PROG,after=PROG):
the before/after figures of a change then come from the same rounds.

Usage: bench/wireguard/run_throughput.py [--build build] [--seconds 5] [--rounds 1] [--streams 1,8]
         [--engines NAME=PROG,...] [--verify-bytes 1073741824] [--paths plain,wggo,engine,mixed]
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")
ID = os.getpid() % 100000
NS_A, NS_B = f"wbA{ID}", f"wbB{ID}"
WG_A, WG_B = f"wga{ID}", f"wgb{ID}"
RESP_IF = f"wbr{ID}"
A_IP, B_IP = "198.51.100.2", "198.51.100.1"
A_TUN, B_TUN = "10.88.0.2", "10.88.0.1"


def sh(cmd, check=True, capture=False):
    r = subprocess.run(cmd, shell=True, check=False, text=True,
                       stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                       stderr=subprocess.PIPE if capture else subprocess.DEVNULL)
    if check and r.returncode != 0:
        raise RuntimeError(f"failed ({r.returncode}): {cmd}\n{r.stderr if capture else ''}")
    return r.stdout if capture else r.returncode


def cpu_seconds(pid):
    """utime + stime of a running process (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def wait_rusage(proc, timeout=None):
    """Waits for a child (killing it after `timeout` seconds) and returns its CPU seconds."""
    end = None if timeout is None else time.time() + timeout
    while True:
        pid, status, ru = os.wait4(proc.pid, 0 if end is None else os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return ru.ru_utime + ru.ru_stime
        if time.time() > end:
            proc.kill()
            end = None
        else:
            time.sleep(0.02)


class Bed:
    def __init__(self, build, tmp):
        self.build, self.tmp = build, tmp
        self.procs = []  # long-lived processes of the current path
        self.sides = {}  # pid -> "A" or "B": the namespace of a tunnel end

    def setup(self):
        for c in [f"ip netns add {NS_A}", f"ip netns add {NS_B}",
                  f"ip -n {NS_A} link set lo up", f"ip -n {NS_B} link set lo up",
                  f"ip link add va{ID} netns {NS_A} type veth peer name vb{ID} netns {NS_B}",
                  f"ip -n {NS_A} addr add {A_IP}/24 dev va{ID}", f"ip -n {NS_B} addr add {B_IP}/24 dev vb{ID}",
                  f"ip -n {NS_A} link set va{ID} up", f"ip -n {NS_B} link set vb{ID} up",
                  f"ip -n {NS_A} route add default via {B_IP}"]:
            sh(c)
        for ns in (NS_A, NS_B):  # the per-socket setting below is what counts; this is a fallback
            sh(f"ip netns exec {ns} sh -c 'echo cubic > /proc/sys/net/ipv4/tcp_congestion_control'", check=False)
        for name in ("a", "b"):
            key = os.path.join(self.tmp, f"{name}.key")
            old = os.umask(0o077)
            sh(f"wg genkey > {key}")
            os.umask(old)
            sh(f"wg pubkey < {key} > {key}.pub")

    def pub(self, name):
        with open(os.path.join(self.tmp, f"{name}.key.pub")) as f:
            return f.read().strip()

    def key(self, name):
        return os.path.join(self.tmp, f"{name}.key")

    def teardown(self):
        self.stop_path()
        sh(f"ip netns del {NS_A}", check=False)
        sh(f"ip netns del {NS_B}", check=False)
        for ifn in (WG_A, WG_B):
            try:
                os.unlink(f"/run/wireguard/{ifn}.sock")
            except FileNotFoundError:
                pass

    # ---- tunnel ends -------------------------------------------------------------------------

    def start(self, argv, log):
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=open(log, "w"), stderr=subprocess.STDOUT)
        self.procs.append(p)
        self.sides[p.pid] = "A" if NS_A in argv else "B"
        return p

    def wait_for_line(self, log, text, limit=30.0):
        end = time.time() + limit
        while time.time() < end:
            with open(log) as f:
                if text in f.read():
                    return
            time.sleep(0.05)
        with open(log) as f:
            raise RuntimeError(f"'{text}' never appeared in {log}:\n{f.read()[-2000:]}")

    def wireguard_go(self, ns, ifn, key, addr, peer, allowed, extra=""):
        log = os.path.join(self.tmp, f"{ifn}.log")
        self.start(["ip", "netns", "exec", ns, "wireguard-go", "-f", ifn], log)
        end = time.time() + 5
        while not os.path.exists(f"/run/wireguard/{ifn}.sock"):
            if time.time() > end:
                raise RuntimeError("wireguard-go did not start")
            time.sleep(0.05)
        sh(f"ip netns exec {ns} wg set {ifn} private-key {key} listen-port 51820 peer {peer} allowed-ips {allowed} {extra}")
        sh(f"ip -n {ns} addr add {addr} dev {ifn}")
        sh(f"ip -n {ns} link set {ifn} up")

    def engine_initiator(self, exe):
        log = os.path.join(self.tmp, "engine-a.log")
        self.start(["ip", "netns", "exec", NS_A, exe, "initiator", self.key("a"), self.pub("b"),
                    f"{B_IP}:51820", f"{A_TUN}/24"], log)
        self.wait_for_line(log, "up")

    def engine_responder(self, exe):
        log = os.path.join(self.tmp, "engine-b.log")
        self.start(["ip", "netns", "exec", NS_B, exe, "responder", self.key("b"), self.pub("a"), "51820",
                    f"{B_TUN}/24", RESP_IF], log)
        self.wait_for_line(log, "listening")

    def start_path(self, path, exe=None):
        if path == "wggo":
            self.wireguard_go(NS_B, WG_B, self.key("b"), f"{B_TUN}/24", self.pub("a"), f"{A_TUN}/32")
            self.wireguard_go(NS_A, WG_A, self.key("a"), f"{A_TUN}/24", self.pub("b"), f"{B_TUN}/32",
                              f"endpoint {B_IP}:51820")
        elif path == "engine":
            self.engine_responder(exe)
            self.engine_initiator(exe)
        elif path == "mixed":
            self.wireguard_go(NS_B, WG_B, self.key("b"), f"{B_TUN}/24", self.pub("a"), f"{A_TUN}/32")
            self.engine_initiator(exe)
        if path != "plain":
            end = time.time() + 10
            while sh(f"ip netns exec {NS_A} ping -q -c 1 -W 1 {B_TUN}") != 0:
                if time.time() > end:
                    raise RuntimeError(f"path {path} did not come up")

    def stop_path(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    p.stdin.close()
                except Exception:
                    pass
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []
        for ifn in (WG_A, WG_B):
            try:
                os.unlink(f"/run/wireguard/{ifn}.sock")
            except FileNotFoundError:
                pass

    # ---- measurements ------------------------------------------------------------------------

    def iperf(self, target, seconds, streams, reverse):
        server = subprocess.Popen(["ip", "netns", "exec", NS_B, "iperf3", "-s", "-1", "-B", target],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        tunnel_pids = [p.pid for p in self.procs]
        before = {p: cpu_seconds(p) for p in tunnel_pids}
        argv = ["ip", "netns", "exec", NS_A, "iperf3", "-c", target, "-t", str(seconds), "-P", str(streams),
                "-C", "cubic", "-J"]
        if reverse:
            argv.append("-R")
        client = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        out = client.stdout.read()
        client_cpu = wait_rusage(client)
        after = {p: cpu_seconds(p) for p in tunnel_pids}
        server_cpu = wait_rusage(server, timeout=10)
        data = json.loads(out)
        if "error" in data:
            raise RuntimeError(data["error"])
        end = data["end"]
        received = end["sum_received"]
        gbytes = received["bytes"] / 1e9
        per_side = {"A": 0.0, "B": 0.0}
        for p in tunnel_pids:
            per_side[self.sides[p]] += after[p] - before[p]
        tunnel = per_side["A"] + per_side["B"]
        per_gb = lambda x: x / gbytes if gbytes else float("nan")
        return {
            "a_cpu_per_gb": per_gb(per_side["A"]),
            "b_cpu_per_gb": per_gb(per_side["B"]),
            "gbit": received["bits_per_second"] / 1e9,
            "tunnel_cpu_per_gb": tunnel / gbytes if gbytes else float("nan"),
            "all_cpu_per_gb": (tunnel + client_cpu + server_cpu) / gbytes if gbytes else float("nan"),
            "cc": f'{end.get("sender_tcp_congestion", "?")}/{end.get("receiver_tcp_congestion", "?")}',
            "retransmits": end.get("sum_sent", {}).get("retransmits", 0),
        }

    def verify(self, nbytes, reverse):
        """One stream of nbytes, A to B (or B to A), checked byte for byte by the receiver."""
        exe = os.path.join(self.build, "bench/wireguard/wireguard_bench_stream")
        rx_ns, tx_ns, rx_ip = (NS_A, NS_B, A_TUN) if reverse else (NS_B, NS_A, B_TUN)
        rx = subprocess.Popen(["ip", "netns", "exec", rx_ns, exe, "recv", rx_ip, "5301", str(nbytes)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert rx.stdout.readline().strip() == "listening"
        tx = subprocess.run(["ip", "netns", "exec", tx_ns, exe, "send", rx_ip, "5301", str(nbytes)],
                            capture_output=True, text=True, timeout=300)
        result = rx.stdout.read().strip()
        rx.wait()
        return rx.returncode == 0 and tx.returncode == 0, result or tx.stderr.strip()


PATHS = {
    "plain": ("plain veth", B_IP, [("fwd", False)]),
    "wggo": ("wireguard-go <-> wireguard-go", B_TUN, [("fwd", False)]),
    "engine": ("engine <-> engine", B_TUN, [("fwd", False), ("rev", True)]),
    "mixed": ("engine <-> wireguard-go", B_TUN, [("fwd", False), ("rev", True)]),
}
WHO = {
    ("plain", "fwd"): "A sends to B",
    ("wggo", "fwd"): "wireguard-go sends",
    ("engine", "fwd"): "engine initiator sends",
    ("engine", "rev"): "engine responder sends",
    ("mixed", "fwd"): "engine sends",
    ("mixed", "rev"): "engine receives",
}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--engines", default="",
                    help="NAME=PROGRAM,... engine builds measured side by side in every round "
                         "(default: the build folder's wireguard_bench_engine as 'engine')")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--streams", default="1,8")
    ap.add_argument("--paths", default="plain,wggo,engine,mixed")
    ap.add_argument("--verify-bytes", type=int, default=1 << 30,
                    help="checked byte for byte over the last engine's paths in the last round; 0 skips")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("needs root", file=sys.stderr)
        return 77
    for tool in ("wireguard-go", "wg", "iperf3", "ip"):
        if shutil.which(tool) is None:
            print(f"{tool} missing", file=sys.stderr)
            return 77
    build = os.path.abspath(args.build)
    engines = [tuple(e.split("=", 1)) for e in args.engines.split(",") if e] or \
        [("engine", os.path.join(build, "bench/wireguard/wireguard_bench_engine"))]
    engines = [(n, os.path.abspath(p)) for n, p in engines]
    streams = [int(s) for s in args.streams.split(",")]
    runs = []  # (path, engine name or None)
    for path in args.paths.split(","):
        if path in ("engine", "mixed"):
            runs += [(path, name) for name, _ in engines]
        else:
            runs.append((path, None))
    programs = dict(engines)
    last_engine = engines[-1][0]

    tmp = tempfile.mkdtemp(prefix="wgbench-")
    bed = Bed(build, tmp)
    results = {}  # (path, engine, dir, streams) -> list of runs, one per round
    checks = []

    def label(path, engine):
        name = PATHS[path][0]
        return name if engine is None or len(engines) == 1 else f"{name} [{engine}]"

    try:
        bed.setup()
        for rnd in range(args.rounds):
            for path, engine in runs:
                _, target, dirs = PATHS[path]
                bed.start_path(path, programs.get(engine))
                try:
                    for n in streams:
                        for d, reverse in dirs:
                            r = bed.iperf(target, args.seconds, n, reverse)
                            results.setdefault((path, engine, d, n), []).append(r)
                            print(f"round {rnd + 1}  {label(path, engine):36} {d} {n} stream(s): {r['gbit']:6.2f} Gbit/s  "
                                  f"tunnel {r['tunnel_cpu_per_gb']:5.2f} s/GB (A {r['a_cpu_per_gb']:5.2f}, B {r['b_cpu_per_gb']:5.2f})  "
                                  f"all {r['all_cpu_per_gb']:5.2f} s/GB  "
                                  f"cc {r['cc']}  retr {r['retransmits']}", flush=True)
                    if args.verify_bytes and engine == last_engine and rnd == args.rounds - 1:
                        for d, reverse in dirs:
                            ok, text = bed.verify(args.verify_bytes, reverse)
                            checks.append((f"{label(path, engine)} {d} ({WHO[(path, d)]})", ok, text))
                            print(f"check {label(path, engine)} {d}: {'OK' if ok else 'FAILED'}: {text}", flush=True)
                finally:
                    bed.stop_path()
    finally:
        bed.teardown()
        shutil.rmtree(tmp, ignore_errors=True)

    med = lambda xs: statistics.median(xs) if xs else float("nan")
    print()
    print(f"{'path':42} {'dir':3} {'str':>3} {'Gbit/s':>7} {'x wg-go':>8} {'x veth':>7} {'tunnel s/GB':>11} "
          f"{'A end':>6} {'B end':>6} {'all s/GB':>8}  cc   "
          f"(median of {args.rounds} round(s); ratios taken within each round; A end = the end in namespace A)")
    for path, engine in runs:
        _, _, dirs = PATHS[path]
        for n in streams:
            for d, _ in dirs:
                rs = results.get((path, engine, d, n), [])
                if not rs:
                    continue
                base = results.get(("wggo", None, "fwd", n), [])
                veth = results.get(("plain", None, "fwd", n), [])
                x_wg = [r["gbit"] / b["gbit"] for r, b in zip(rs, base)]
                x_veth = [r["gbit"] / b["gbit"] for r, b in zip(rs, veth)]
                print(f"{label(path, engine):42} {d:3} {n:3} {med([r['gbit'] for r in rs]):7.2f} {med(x_wg):8.2f} "
                      f"{med(x_veth):7.3f} {med([r['tunnel_cpu_per_gb'] for r in rs]):11.2f} "
                      f"{med([r['a_cpu_per_gb'] for r in rs]):6.2f} {med([r['b_cpu_per_gb'] for r in rs]):6.2f} "
                      f"{med([r['all_cpu_per_gb'] for r in rs]):8.2f}  {rs[-1]['cc']}  ({WHO[(path, d)]})")
    if len(engines) > 1:
        first = engines[0][0]
        print()
        print(f"ratios of each engine to '{first}' within each round (median):")
        for path in ("engine", "mixed"):
            for n in streams:
                for d, _ in PATHS[path][2]:
                    base = results.get((path, first, d, n), [])
                    if not base:
                        continue
                    parts = []
                    for name, _ in engines[1:]:
                        rs = results.get((path, name, d, n), [])
                        parts.append(f"{name} {med([r['gbit'] / b['gbit'] for r, b in zip(rs, base)]):.2f}x "
                                     f"(CPU/GB {med([r['tunnel_cpu_per_gb'] / b['tunnel_cpu_per_gb'] for r, b in zip(rs, base)]):.2f}x)")
                    print(f"  {PATHS[path][0]:30} {d} {n} stream(s): " + ", ".join(parts))
    if checks:
        print()
        for what, ok, text in checks:
            print(f"byte-for-byte {what}: {'OK' if ok else 'FAILED'} ({text})")
    return 0 if all(ok for _, ok, _ in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
