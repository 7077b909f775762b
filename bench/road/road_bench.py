#!/usr/bin/env python3
"""The road's benchmark table: every figure measured in one run on one machine, written as one
Markdown file, ratios first.

In the demo's world of network namespaces (scripts/lib/road.sh) it measures, with iperf3 from the
client namespace to the internet namespace through the router, 1 and 64 TCP streams:
  plain veth                     no tunnel (the baseline of "x veth")
  wireguard-go <-> wireguard-go  wireguard-go in the client and in the WireGuard gateway
                                 (the baseline of "x wireguard-go")
  WireGuard mode                 the service connected in "global" mode to the WireGuard gateway
  smart mode                     the service connected in "smart" mode through the Corvanta gateway
each with Gbit/s and CPU seconds per gigabyte; then the service's resident memory and threads:
idle, connected in smart mode, with 500 TCP connections and then 1,000 flows (500 TCP + 500 UDP,
each carrying an echo) open through the tunnel, and after those flows have closed. The project's other benchmarks are called, not repeated:
bench/wireguard (engine <-> wireguard-go, engine <-> engine), bench/lwip (TUN + stack to a local
sink), bench/tun (the TUN inbound) and bench/ipc (pipe round trips); their figures come with
their own baselines, measured in their own runs.

A row whose component this build lacks says "not measured: <reason>"; nothing fails for it.
Figures are noisy on a shared machine: read the ratios, and repeat (--rounds).

Usage (root): bench/road/road_bench.py [--build build] [--seconds 5] [--rounds 2]
                                       [--out bench/road/results.md] [--no-external]
"""
import argparse
import datetime
import json
import os
import platform
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
ROAD = os.path.join(REPO, "scripts", "lib", "road.sh")
TICK = os.sysconf("SC_CLK_TCK")
STREAMS = (1, 64)
FLOWS = 1000
TCP_FLOWS = 500
FLOWS_LABEL = f"smart mode with {FLOWS:,} open flows ({TCP_FLOWS} TCP + {FLOWS - TCP_FLOWS} UDP)"


class NotMeasured(Exception):
    """A figure this build or machine cannot give; the text says why."""


def run(argv, timeout=None, check=True, **kw):
    r = subprocess.run(argv, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({r.returncode}): {r.stdout[-2000:]}")
    return r.stdout


def proc_cpu(pid):
    """User + system seconds of a running process (all threads); 0 when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, IndexError, ValueError):
        return 0.0


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def wait_cpu(proc, timeout):
    """Waits for a child and returns its CPU seconds (killed after `timeout`)."""
    end = time.time() + timeout
    while True:
        pid, status, ru = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return ru.ru_utime + ru.ru_stime
        if time.time() > end:
            proc.kill()
            end = time.time() + 5
        time.sleep(0.02)


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


class World:
    """The demo's world, built and removed through scripts/lib/road.sh."""

    def __init__(self, build, tmp):
        self.dir = os.path.join(tmp, "world")
        self.build = build
        self.env = {}

    def road(self, *args, timeout=120):
        env = dict(os.environ, ROAD_BUILD=self.build, ROAD_FILE_MB="1", ROAD_OWNER=str(os.getpid()))
        return run(["bash", ROAD, *args], timeout=timeout, env=env)

    def up(self):
        self.road("up", self.dir)
        with open(os.path.join(self.dir, "road.env")) as f:
            for line in f:
                k, _, v = line.rstrip("\n").partition("=")
                self.env[k] = v

    def down(self):
        if os.path.isdir(self.dir):
            self.road("down", self.dir, timeout=60)

    def pid(self, name):
        pid = None
        with open(os.path.join(self.dir, "pids")) as f:
            for line in f:
                n, p, *_ = line.split()
                if n == name:
                    pid = int(p)
        return pid

    def ns(self, which):
        return self.env[f"ROAD_NS_{which}"]

    def ipc(self, command, timeout=60):
        try:
            out = run([self.env["ROAD_IPC_CLIENT"], "--timeout", str(timeout), json.dumps(command)],
                      env=dict(os.environ, TARVELO_PIPE_DIR=self.env["ROAD_PIPE_DIR"]), timeout=timeout + 5)
        except RuntimeError as e:
            try:
                with open(os.path.join(self.dir, "logs", "service.log"), errors="replace") as f:
                    tail = "".join(f.readlines()[-15:])
            except OSError:
                tail = "(no service log)"
            raise RuntimeError(f"{e}\nthe service's log ends with:\n{tail}") from None
        return json.loads(out)

    def start_service(self):
        self.road("start-service", self.dir)

    def log_in(self):
        email = "bench@road.test"
        self.ipc({"type": "send_otp", "email": email})
        with open(self.env["ROAD_CODE_FILE"]) as f:
            code = f.read().split()[1]
        reply = self.ipc({"type": "verify_otp", "email": email, "code": code})
        if not reply.get("success"):
            raise RuntimeError(f"login failed: {reply}")


class Bench:
    def __init__(self, args, world, tmp):
        self.args, self.world, self.tmp = args, world, tmp
        self.cc_args = []
        self.rows = {}      # name -> {streams: [result per round]}
        self.skipped = {}   # name -> reason
        self.extra = []     # (title, raw output) of the other benchmarks
        self.external = []  # rows from the other benchmarks: (name, cells..., note)
        self.resources = []  # (state, rss MiB or None, threads or None, note)
        self.ipc_rows = []
        self.load_start = os.getloadavg()
        self.started = time.time()

    # ---- iperf3 through the world ------------------------------------------------------------
    def setup_cc(self):
        ns = self.world.ns("C")
        cur = run(["ip", "netns", "exec", ns, "cat", "/proc/sys/net/ipv4/tcp_congestion_control"]).strip()
        self.cc_args = [] if cur == "cubic" else ["-C", "cubic"]

    def iperf(self, streams, tunnel_pids):
        w = self.world
        target = w.env["ROAD_INTERNET_IP"]
        before = {p: proc_cpu(p) for p in tunnel_pids}
        client = server = None
        try:
            server = subprocess.Popen(["ip", "netns", "exec", w.ns("I"), "iperf3", "-s", "-1", "-B", target, "-p", "5201"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)
            client = subprocess.Popen(["ip", "netns", "exec", w.ns("C"), "iperf3", "-c", target, "-p", "5201", "-J",
                                       "-t", str(self.args.seconds), "-P", str(streams), *self.cc_args],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            out = client.stdout.read()
            client_cpu = wait_cpu(client, self.args.seconds + 60)
            server_cpu = wait_cpu(server, 30)
        finally:  # interrupted: neither outlives the measurement
            for p in (client, server):
                if p is not None and p.returncode is None:
                    p.kill()
                    p.wait()
        tunnel_cpu = sum(proc_cpu(p) - before[p] for p in tunnel_pids)
        j = json.loads(out)
        if "error" in j:
            raise RuntimeError(f"iperf3: {j['error']}")
        end = j["end"]
        received = end["sum_received"]
        gbytes = received["bytes"] / 1e9
        return {"gbit": received["bits_per_second"] / 1e9,
                "cpu_gb": (client_cpu + server_cpu + tunnel_cpu) / gbytes if gbytes else None,
                "cc": end.get("sender_tcp_congestion", "?")}

    def measure(self, name, tunnel_pids, rnd):
        for n in STREAMS:
            r = self.iperf(n, tunnel_pids)
            self.rows.setdefault(name, {}).setdefault(n, {})[rnd] = r
            print(f"round {rnd + 1}  {name:44} {n:2} stream(s) {r['gbit']:7.2f} Gbit/s  "
                  f"{r['cpu_gb']:6.2f} CPU s/GB  cc {r['cc']}", flush=True)

    def wg_client(self):
        """wireguard-go in the client namespace, peer of the WireGuard gateway, carrying only the
        internet's address."""
        w = self.world
        ifname = f"rwc{w.env['ROAD_ID']}"
        ns = w.ns("C")
        with open(os.path.join(self.tmp, "wg-client.log"), "w") as log:
            proc = subprocess.Popen(["setsid", "ip", "netns", "exec", ns, "wireguard-go", "-f", ifname],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        ok = False
        try:
            sock = f"/run/wireguard/{ifname}.sock"
            for _ in range(100):
                if os.path.exists(sock):
                    break
                time.sleep(0.05)
            run(["ip", "netns", "exec", ns, "wg", "set", ifname,
                 "private-key", os.path.join(w.dir, "keys", "wg-client.key"),
                 "peer", w.env["ROAD_WG_GATEWAY_PUB"], "endpoint", f"{w.env['ROAD_WG_IP']}:{w.env['ROAD_WG_PORT']}",
                 "allowed-ips", "0.0.0.0/0"])
            run(["ip", "-n", ns, "addr", "add", f"{w.env['ROAD_WG_CLIENT_TUN']}/32", "dev", ifname])
            run(["ip", "-n", ns, "link", "set", ifname, "up"])
            run(["ip", "-n", ns, "route", "add", f"{w.env['ROAD_INTERNET_IP']}/32", "dev", ifname])
            run(["ip", "netns", "exec", ns, "ping", "-q", "-c", "1", "-W", "3", w.env["ROAD_INTERNET_IP"]])
            ok = True
            return proc
        finally:
            if not ok:
                # A client that could not be set up goes, with its interface.
                self.stop_wg_client(proc)

    def stop_wg_client(self, proc):
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        w = self.world
        run(["ip", "-n", w.ns("C"), "link", "del", f"rwc{w.env['ROAD_ID']}"], check=False)

    def connect(self, mode):
        """Connects the service in `mode` to node "auto"; raises NotMeasured when it cannot."""
        w = self.world
        w.ipc({"type": "set_mode", "mode": mode})
        reply = w.ipc({"type": "connect", "node_id": "auto"})
        if reply.get("type") == "status_changed" and reply.get("status") == "connected":
            return
        raise NotMeasured(f"connect in {mode} mode failed: {reply.get('code')} {reply.get('message')}")

    def disconnect(self):
        """Disconnects and waits until the service says so (it answers "disconnecting" while the
        tunnel still lets go)."""
        reply = self.world.ipc({"type": "disconnect"})
        end = time.time() + 20
        while reply.get("status") != "disconnected" and time.time() < end:
            time.sleep(0.2)
            reply = self.world.ipc({"type": "get_status"})

    def open_flows(self, on_tcp):
        """Holds FLOWS flows from the client to the internet's echo server: TCP_FLOWS TCP
        connections and, for the rest, UDP sockets, each flow with one byte or datagram echoed back. (The
        user-space stack holds at most 512 TCP connections at once, so a thousand TCP connections
        cannot be open together.) `on_tcp` is called once the TCP connections are open, before the
        UDP flows start. Returns the holder process once all are open."""
        w = self.world
        code = ("import resource, socket, sys\n"
                "resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))\n"
                "host, tcp_port, udp_port, n_tcp, n_udp = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])\n"
                "try:\n"
                "    t = [socket.create_connection((host, tcp_port), timeout=20) for _ in range(n_tcp)]\n"
                "    for c in t:\n"
                "        c.sendall(b'x')\n"
                "    for c in t:\n"
                "        if c.recv(1) != b'x': raise RuntimeError('no echo')\n"
                "    print('tcp', len(t), flush=True)\n"
                "    sys.stdin.readline()\n"
                "    u = []\n"
                "    for i in range(n_udp):\n"
                "        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                "        s.settimeout(5)\n"
                "        for attempt in range(3):\n"
                "            s.sendto(b'flow %d' % i, (host, udp_port))\n"
                "            try:\n"
                "                s.recv(64)\n"
                "                break\n"
                "            except socket.timeout:\n"
                "                if attempt == 2: raise\n"
                "        u.append(s)\n"
                "except Exception as e:\n"
                "    print('failed', e, flush=True)\n"
                "    sys.exit(1)\n"
                "print('open', len(t), len(u), flush=True)\n"
                "sys.stdin.read()\n")
        holder = subprocess.Popen(["ip", "netns", "exec", w.ns("C"), "python3", "-c", code,
                                   w.env["ROAD_INTERNET_IP"], w.env["ROAD_ECHO_TCP_PORT"], w.env["ROAD_ECHO_UDP_PORT"],
                                   str(TCP_FLOWS), str(FLOWS - TCP_FLOWS)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = holder.stdout.readline()
        if line.startswith("tcp"):
            on_tcp()
            holder.stdin.write("\n")
            holder.stdin.flush()
            line = holder.stdout.readline()
        if not line.startswith("open"):
            holder.kill()
            holder.wait()
            raise NotMeasured(f"could not open {FLOWS} flows through the tunnel ({line.strip() or 'no answer'})")
        return holder

    def resources_row(self, state, note=""):
        st = proc_status(self.world.pid("service"))
        rss = int(st["VmRSS"].split()[0]) / 1024
        self.resources.append((state, rss, int(st["Threads"]), note))
        print(f"service {state}: {rss:.1f} MiB resident, {st['Threads']} threads", flush=True)

    def run_world(self):
        w = self.world
        self.setup_cc()
        wg_gateway = w.pid("wireguard")
        for rnd in range(self.args.rounds):
            self.measure("plain veth", [], rnd)
            client = self.wg_client()
            try:
                self.measure("wireguard-go <-> wireguard-go", [client.pid, wg_gateway], rnd)
            finally:
                self.stop_wg_client(client)

        w.start_service()
        w.log_in()
        time.sleep(2)
        self.resources_row("idle, logged in, disconnected")
        service, corvanta = w.pid("service"), w.pid("corvanta")

        # Smart mode: the service connected and idle, with a thousand open flows, after they have
        # closed; then the throughput.
        try:
            self.connect("smart")
            try:
                time.sleep(1)
                self.resources_row("smart mode connected, idle")
                holder = self.open_flows(lambda: self.resources_row(f"smart mode with {TCP_FLOWS} open TCP connections"))
                try:
                    time.sleep(1)
                    self.resources_row(FLOWS_LABEL, "the stack holds at most 512 TCP connections at once")
                finally:
                    holder.stdin.close()
                    holder.wait(timeout=30)
                time.sleep(3)
                self.resources_row("smart mode, 3 s after those flows closed",
                                   "a UDP flow's relay session has no idle end in the service; it lasts while its "
                                   "gateway connection does")
            except NotMeasured as e:
                self.resources.append((FLOWS_LABEL, None, None, f"not measured: {e}"))
            for rnd in range(self.args.rounds):
                self.measure("smart mode: service <-> Corvanta gateway", [service, corvanta], rnd)
            self.disconnect()
        except NotMeasured as e:
            self.skipped["smart mode: service <-> Corvanta gateway"] = str(e)
            self.resources.append((FLOWS_LABEL, None, None, f"not measured: {e}"))

        try:
            self.connect("global")
            for rnd in range(self.args.rounds):
                self.measure("WireGuard mode: service <-> wireguard-go", [service, wg_gateway], rnd)
            self.disconnect()
        except NotMeasured as e:
            self.skipped["WireGuard mode: service <-> wireguard-go"] = str(e)

    # ---- the project's other benchmarks -------------------------------------------------------
    def call(self, title, argv, timeout):
        out, rc = self.run_tool(title, argv, timeout)
        return out if rc == 0 else None

    def run_tool(self, title, argv, timeout):
        """Runs one of the other benchmarks; its output goes below the table. Returns the output and
        the exit status ("timeout" when it ran out of time)."""
        print(f"running {title}: {' '.join(argv)}", flush=True)
        try:
            r = subprocess.run(argv, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout,
                               cwd=REPO)
            out, rc = r.stdout, r.returncode
        except subprocess.TimeoutExpired as e:
            out, rc = (e.stdout or b"").decode() if isinstance(e.stdout, bytes) else (e.stdout or ""), "timeout"
        # Log lines of the libraries are left out of the table's file; the figures stay.
        log_line = re.compile(r"^(\[(TRACE|DEBUG|INFO|WARN|ERROR)\]|\d{4}-\d\d-\d\dT\S+Z\s+(TRACE|DEBUG|INFO|WARN|ERROR)\s)")
        kept = [l for l in out.splitlines() if not log_line.match(l)]
        if len(kept) > 80:
            kept = kept[:20] + [f"... {len(kept) - 60} lines left out ..."] + kept[-40:]
        shown = " ".join(os.path.relpath(a, REPO) if a.startswith(REPO) else a for a in argv)
        self.extra.append((title, f"$ {shown}\n" + "\n".join(kept) + f"\n(exit {rc})\n"))
        return out, rc

    def wireguard_bench(self):
        b = self.args.build
        py = os.path.join(REPO, "bench/wireguard/run_throughput.py")
        sh = os.path.join(REPO, "bench/wireguard/run_throughput.sh")
        name_mixed, name_engine = "engine <-> wireguard-go (bench/wireguard)", "engine <-> engine (bench/wireguard)"
        if not os.path.exists(os.path.join(b, "bench/wireguard/wireguard_bench_engine")):
            for n in (name_mixed, name_engine):
                self.external.append((n, None, "not measured: bench/wireguard is not built in this build folder"))
            return
        if os.path.exists(py):
            out = self.call("bench/wireguard", ["python3", py, "--build", b, "--seconds", str(self.args.seconds),
                                                "--rounds", str(self.args.rounds),
                                                "--streams", ",".join(map(str, STREAMS))], 1800)
            # Summary lines: path, dir, streams, then Gbit/s, x wg-go, x veth, the tunnel's CPU
            # figures and, last, CPU s/GB of everything the path ran; then the congestion control.
            pat = re.compile(r"^(engine <-> (?:engine|wireguard-go))\s+fwd\s+(\d+)\s+((?:[\d.]+\s+){4,})", re.M)
            found = {}
            for m in pat.finditer(out or ""):
                nums = [float(x) for x in m.group(3).split()]
                found.setdefault(m.group(1), {})[int(m.group(2))] = {
                    "gbit": nums[0], "x_wg": nums[1], "x_veth": nums[2], "cpu_gb": nums[-1]}
            for label, n in (("engine <-> wireguard-go", name_mixed), ("engine <-> engine", name_engine)):
                self.external.append((n, found.get(label), None if found.get(label) else
                                      "not measured: bench/wireguard gave no figures (raw output below)"))
        elif os.path.exists(sh):
            out = self.call("bench/wireguard", ["bash", sh, b, str(self.args.seconds)], 900)
            m = re.search(r"engine <-> wireguard-go\s+([\d.]+) Gbit/s", out or "")
            x_wg = re.search(r"ratio engine / wireguard-go\s+([\d.]+)", out or "")
            x_veth = re.search(r"ratio engine / plain veth\s+([\d.]+)", out or "")
            if m and x_wg and x_veth:
                self.external.append((name_mixed, {1: {"gbit": float(m.group(1)), "x_wg": float(x_wg.group(1)),
                                                       "x_veth": float(x_veth.group(1)), "cpu_gb": None}},
                                      "one stream only in this build's benchmark"))
            else:
                self.external.append((name_mixed, None, "not measured: bench/wireguard gave no figures (raw output below)"))
            self.external.append((name_engine, None, "not measured: this build's bench/wireguard has no engine <-> engine path"))

    def lwip_bench(self):
        exe = os.path.join(self.args.build, "bench/lwip/lwip_tun_throughput")
        name = "TUN + stack to a local sink (bench/lwip)"
        if not os.path.exists(exe):
            self.external.append((name, None, "not measured: bench/lwip is not built in this build folder"))
            return
        with open(exe, "rb") as f:
            new_form = b"--flows" in f.read()
        argv = [exe, "--mb", "256", "--flows", ",".join(map(str, STREAMS)), "--dir", "up"] if new_form else [exe, "256"]
        out = self.call("bench/lwip", argv, 900) or ""
        pat = re.compile(r"(\d+) flows?\b.*?tun\+stack\s+([\d.]+) Gbit/s\s+([\d.]+) CPU s/GB.*?\| veth\s+([\d.]+) Gbit/s"
                         r".*?ratio ([\d.]+)")
        found = {}
        for m in pat.finditer(out):
            found.setdefault(int(m.group(1)), []).append({"gbit": float(m.group(2)), "cpu_gb": float(m.group(3)),
                                                          "x_veth": float(m.group(5)), "x_wg": None})
        cells = {n: {k: median([r[k] for r in rs]) for k in rs[0]} for n, rs in found.items()}
        self.external.append((name, cells or None, "x veth against its own veth pair" if cells else
                              "not measured: bench/lwip gave no figures (raw output below)"))

    def tun_bench(self):
        exe = os.path.join(self.args.build, "bench/tun/tun_inbound_bench")
        name_tcp, name_smart = "TUN inbound: stack and TCP proxy (bench/tun)", "smart mode, inbound only (bench/tun)"
        if not os.path.exists(exe):
            for n in (name_tcp, name_smart):
                self.external.append((n, None, "not measured: bench/tun is not in this build"))
            return
        out = self.call("bench/tun", [exe, "--only", "tcp"], 900) or ""
        tcp = {int(m.group(1)): {"x_veth": float(m.group(2)), "x_wg": None, "gbit": None, "cpu_gb": None}
               for m in re.finditer(r"=> (\d+) flows? up: median ratio ([\d.]+)", out)}
        self.external.append((name_tcp, tcp or None, "x veth only, against its own veth pair" if tcp else
                              "not measured: bench/tun gave no figures (raw output below)"))
        out = self.call("bench/tun smart", [exe, "--only", "smart"], 900) or ""
        m = re.search(r"=> smart mode up: median ratio ([\d.]+) to wireguard-go", out)
        self.external.append((name_smart, {1: {"x_wg": float(m.group(1)), "x_veth": None, "gbit": None, "cpu_gb": None}}
                              if m else None, "x wireguard-go only, one flow, its own baseline" if m else
                              "not measured: bench/tun gave no figures (raw output below)"))

    def ipc_bench(self):
        exe = os.path.join(self.args.build, "bench/ipc/ipc_pipe_bench")
        if not os.path.exists(exe):
            self.ipc_rows.append(("get_status", None, None, "not measured: bench/ipc is not in this build"))
            return
        out, rc = self.run_tool("bench/ipc", [exe, "--seconds", "3"], 900)
        out = out or ""
        label = r"((?:get_status|echo floor), \d+ clients?(?:, (?:(\d+) slow|one user|(\d+) users))?)"
        figures = re.compile(label + r"\s+[\d.]+ req/s\s+p50\s+([\d.]+) us\s+p99\s+([\d.]+) us")
        for line in out.splitlines():
            m = figures.match(line)
            if m:
                self.ipc_rows.append((m.group(1), float(m.group(4)), float(m.group(5)), self.ipc_note(m)))
                continue
            m = re.match(label + r"\s+not measured: (.+)$", line)
            if m:
                self.ipc_rows.append((m.group(1), None, None, f"not measured: {m.group(4)}"))
        # A run that stopped says why on its last line; the rows measured before it stay.
        if rc != 0:
            m = re.search(r"^ipc_pipe_bench: (.+)$", out, re.M)
            cause = m.group(1) if m else ("it ran out of time" if rc == "timeout" else
                                          f"it ended with status {rc} without saying why (raw output below)")
            self.ipc_rows.append(("the rest of bench/ipc", None, None, f"not measured: {cause}"))
        elif not self.ipc_rows:
            self.ipc_rows.append(("get_status", None, None, "not measured: bench/ipc gave no figures (raw output below)"))

    @staticmethod
    def ipc_note(m):
        if m.group(1).startswith("echo"):
            return "the floor: the same frames to a server in the benchmark that only answers"
        if m.group(2):
            return f"while {m.group(2)} slow bridged commands of four other users wait on a stalled backend"
        if m.group(1).endswith("one user"):
            return "one user's share: the most connections the pipe gives one user"
        if m.group(3):
            return f"16 from each of {m.group(3)} users (other uids): the most connections the pipe serves at once"
        return ""

    # ---- the table ----------------------------------------------------------------------------
    def markdown(self):
        def pair(a, b, fmt):
            sa = "–" if a is None else format(a, fmt)
            sb = "–" if b is None else format(b, fmt)
            return f"{sa} / {sb}"

        rounds = range(self.args.rounds)
        def ratio(name, base, n):
            r, b = self.rows.get(name, {}).get(n, {}), self.rows.get(base, {}).get(n, {})
            return median([r[i]["gbit"] / b[i]["gbit"] for i in rounds if i in r and i in b and b[i]["gbit"]])

        def fig(name, n, key):
            return median([x[key] for x in self.rows.get(name, {}).get(n, {}).values()])

        lines = []
        host = platform.node()
        lines += ["# The road's benchmark table", "",
                  f"Measured {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC on {host} "
                  f"({os.cpu_count()} CPUs, kernel {platform.release()}); load average (1 min) {self.load_start[0]:.1f} at the "
                  f"start and {os.getloadavg()[0]:.1f} at the end; run took {(time.time() - self.started) / 60:.1f} min; "
                  f"{self.args.rounds} round(s) of {self.args.seconds} s per figure, medians; ratios taken within each "
                  f"round against baselines measured in the same run. Produced by `scripts/bench.sh`.", "",
                  "## Throughput, ratios first", "",
                  "iperf3 from the client namespace to the internet namespace through the router (TCP, "
                  f"congestion control {', '.join(sorted({x['cc'] for r in self.rows.values() for s in r.values() for x in s.values()})) or '–'} "
                  "set per socket), 1 / 64 streams.", "",
                  "| path | × veth | × wireguard-go | Gbit/s | CPU s per GB | note |",
                  "|---|---|---|---|---|---|"]
        order = ["plain veth", "wireguard-go <-> wireguard-go", "WireGuard mode: service <-> wireguard-go",
                 "smart mode: service <-> Corvanta gateway"]
        for name in order:
            if name in self.skipped:
                lines.append(f"| {name} | not measured: {self.skipped[name]} | | | | |")
                continue
            if name not in self.rows:
                continue
            lines.append("| " + " | ".join([
                name,
                pair(ratio(name, "plain veth", 1), ratio(name, "plain veth", 64), ".3f"),
                pair(ratio(name, "wireguard-go <-> wireguard-go", 1), ratio(name, "wireguard-go <-> wireguard-go", 64), ".2f"),
                pair(fig(name, 1, "gbit"), fig(name, 64, "gbit"), ".2f"),
                pair(fig(name, 1, "cpu_gb"), fig(name, 64, "cpu_gb"), ".2f"),
                ""]) + " |")
        for name, cells, note in self.external:
            if cells is None:
                lines.append(f"| {name} | {note} | | | | |")
                continue
            get = lambda n, k: (cells.get(n) or {}).get(k)
            for n in STREAMS:
                c, base = cells.get(n), fig("wireguard-go <-> wireguard-go", n, "gbit")
                if c and c.get("x_wg") is None and c.get("gbit") and base:
                    c["x_wg"] = c["gbit"] / base
                    if "wireguard-go row above" not in note:
                        note += "; x wireguard-go against the wireguard-go row above (same run of this script)"
            lines.append("| " + " | ".join([
                name, pair(get(1, "x_veth"), get(64, "x_veth"), ".3f"), pair(get(1, "x_wg"), get(64, "x_wg"), ".2f"),
                pair(get(1, "gbit"), get(64, "gbit"), ".2f"), pair(get(1, "cpu_gb"), get(64, "cpu_gb"), ".2f"),
                note or "its own baselines, measured in its own run"]) + " |")
        lines += ["", "CPU s per GB counts the user and system time of the processes a path runs (iperf3 at both "
                  "ends; wireguard-go at both ends; the service and the gateway), per gigabyte received; kernel work "
                  "charged to no process (softirq on other CPUs, the router's forwarding) is not in it.", ""]

        lines += ["## Pipe round trips (get_status)", "",
                  "The pipe serves 64 connections at once, of which one user may hold 16 (more are closed at once): "
                  "the clients of each row keep to those bounds.", "",
                  "| clients | p50 µs | p99 µs | note |", "|---|---|---|---|"]
        for label, p50, p99, note in self.ipc_rows:
            lines.append(f"| {label} | {'' if p50 is None else f'{p50:.1f}'} | {'' if p99 is None else f'{p99:.1f}'} | {note} |")
        lines += ["", "## The service's memory and threads", "", "| state | resident MiB | threads | note |",
                  "|---|---|---|---|"]
        for state, rss, threads, note in self.resources:
            lines.append(f"| {state} | {'' if rss is None else f'{rss:.1f}'} | {'' if threads is None else threads} | {note} |")
        if self.extra:
            lines += ["", "## Output of the other benchmarks", ""]
            for title, raw in self.extra:
                lines += [f"<details><summary>{title}</summary>", "", "```", raw.rstrip(), "```", "", "</details>", ""]
        return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--out", default=os.path.join(HERE, "results.md"))
    ap.add_argument("--no-external", action="store_true", help="skip the project's other benchmarks")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if os.geteuid() != 0:
        print("needs root (network namespaces, TUN devices)", file=sys.stderr)
        return 77
    for tool in ("iperf3", "wireguard-go", "wg", "ip"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], stdout=subprocess.DEVNULL).returncode != 0:
            print(f"{tool} is not installed (scripts/setup.sh installs it)", file=sys.stderr)
            return 1

    # Ctrl+C and termination end the run through the clean-up below.
    def stop(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, stop)

    with tempfile.TemporaryDirectory(prefix="tarvelo-bench-") as tmp:
        world = World(args.build, tmp)
        bench = Bench(args, world, tmp)
        try:
            world.up()
            bench.run_world()
        except KeyboardInterrupt:
            print("interrupted: removing the world", file=sys.stderr)
            return 130
        finally:
            world.down()
        if not args.no_external:
            bench.wireguard_bench()
            bench.lwip_bench()
            bench.tun_bench()
            bench.ipc_bench()
        else:
            bench.ipc_rows.append(("get_status", None, None, "not measured: run without the other benchmarks"))
        text = bench.markdown()
    with open(args.out, "w") as f:
        f.write(text)
    print()
    print(text)
    print(f"written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
