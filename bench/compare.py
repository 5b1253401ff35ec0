"""The daemon side by side with anchor servers, in one interleaved run.

For each of --pairs rounds it starts fresh servers (nginx with 2 workers and
the Node relay from the shared anchors, the daemon in a sandbox with a test
certificate of the same type, ECDSA P-256, served by all three) and measures,
anchor then daemon each time:

  - HTTPS keep-alive (32 connections, empty-body POST) and a new connection
    per request: server CPU per request, p50 and p99 (wrk via https_bench.sh)
  - the WebSocket relay in a closed loop at 1, 10, 100 and 500 subscribers,
    under the Node client and under bench_ws_relay_client
  - 10 s of idleness with no client and with 1,000 idle WebSocket clients:
    context switches and CPU; RSS per idle connection; RSS after they leave
    against the fresh server's
  - `status` with 1,000 instances against none (the daemon's binary only)
  - in the first --burst-pairs rounds, a burst: --burst-events events of about
    100 bytes published at once to 1,000 clients

It prints a table: measure, anchor, daemon, daemon/anchor as the median of
the rounds with min and max, then what bound each run (server and client CPU
shares) and the machine's load.

Run as root from the work tree (it enters a private network namespace itself):
  python3 bench/compare.py --build build [--pairs 3] [--anchors ../shared/bench]
The client is built with:  cmake --build build --target bench_ws_relay_client

While working on one measure: --only ka,relay (idle, ka, hs, relay, burst,
status) and --subs 100,500 run a part; --profile DIR records each server (the
daemon and its anchor) with perf (cpu-clock, call graphs) during each selected
HTTPS, relay and burst run; --count-calls DIR counts their CPU time, system
calls and context switches instead: a server's whole cost in a run, where the
"what bound each run" shares only cover the measured window.
"""

import argparse
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

NGINX_PORT = 45443  # plus 2 x the round
NODE_PORT = 45444
ROUND = [0]
NODE_DIR = Path("/tmp/zq-bench-node")
NODE_FILES = ["package.json", "package-lock.json", "ws_anchor_server.mjs", "ws_relay_bench.mjs"]
SUBSCRIBERS = [1, 10, 100, 500]
# events per relay run, for runs of a few seconds on a busy 2-core machine (the C++ client is quicker)
EVENTS = {"node-client": {1: 5000, 10: 2000, 100: 1000, 500: 300},
          "c++-client": {1: 20000, 10: 6000, 100: 1500, 500: 400}}
IDLE_CLIENTS = 1000
PARTS = ["idle", "ka", "hs", "relay", "burst", "status"]


def wanted(part):
    return part in ARGS.only


def log(*a):
    print("[compare]", *a, file=sys.stderr, flush=True)


# --------------------------------------------------------------- outside

def prepare_node(anchors):
    """The Node anchor and client in a temporary copy with their module."""
    NODE_DIR.mkdir(exist_ok=True)
    for name in NODE_FILES:
        src, dst = anchors / name, NODE_DIR / name
        if not dst.exists() or dst.read_bytes() != src.read_bytes():
            shutil.copyfile(src, dst)
    if not (NODE_DIR / "node_modules" / "ws").is_dir():
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=NODE_DIR, check=True, timeout=300)


def enter_namespace():
    env = dict(os.environ, ZQ_BENCH_NETNS="1")
    argv = ["/usr/bin/python3", str(Path(__file__).resolve())] + sys.argv[1:]  # the one with pytest
    # ephemeral ports above the servers' so that no client connection holds a port a server wants
    script = 'ip link set lo up && echo "50000 60999" > /proc/sys/net/ipv4/ip_local_port_range && exec "$@"'
    os.execvpe("unshare", ["unshare", "--net", "--", "/bin/sh", "-c", script, "sh"] + argv, env)


# --------------------------------------------------------------- process figures

def process_tree(pid):
    """pid and its direct children: nginx's master and its workers."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [pid] + [int(c) for c in f.read().split()]
    except OSError:
        return [pid]


def cpu_ns(pid):
    """Run time of every thread of pid, ns (schedstat)."""
    total = 0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
    except OSError:
        pass
    return total


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def machine_ticks():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7]
    return busy, busy + v[3] + v[4]


def children_cpu_s():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def figures(text):
    out = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            try:
                out[parts[0]] = float(parts[1])
            except ValueError:
                out[parts[0]] = parts[1]
    return out


# --------------------------------------------------------------- servers

class Nginx:
    name = "nginx"

    def __init__(self, anchors, cert, key):
        for attempt in range(3):
            port = NGINX_PORT + ROUND[0] + 100 * attempt  # a port of its own per round
            run = subprocess.run([str(anchors / "nginx_anchor.sh"), "start", "-p", str(port), "-w", "2",
                                  "-C", str(cert), "-K", str(key), "-t", "3600"], capture_output=True, text=True)
            if run.returncode == 0:
                break
            log(f"nginx did not start on {port}: {run.stderr[-300:]}")
        else:
            raise RuntimeError("nginx did not start: " + run.stderr[-500:])
        f = dict(line.split(" ", 1) for line in run.stdout.splitlines() if " " in line)
        self.anchors, self.pid, self.dir, self.port = anchors, int(f["pid"]), f["dir"], port

    def stop(self):
        subprocess.run([str(self.anchors / "nginx_anchor.sh"), "stop", self.dir], capture_output=True)


class NodeRelay:
    name = "node"

    def __init__(self, cert, key):
        port = NODE_PORT + ROUND[0]
        self.proc = subprocess.Popen(["node", str(NODE_DIR / "ws_anchor_server.mjs"), "--port", str(port),
                                      "--cert", str(cert), "--key", str(key), "--quiet"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening"):
            raise RuntimeError("the Node anchor did not start")
        self.pid, self.port = self.proc.pid, port

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class DaemonServer:
    name = "daemon"

    def __init__(self, binary, pki, work, chain, key):
        from daemon_fixtures import LIVE, PORT, wait_for_port
        from peers import trust
        from sandbox import Sandbox
        self.box = Sandbox(binary)
        self.box.deploy_config()
        trust(self.box, pki)
        # the very certificate and key the anchors serve
        self.box.write(LIVE + "fullchain.pem", chain.read_bytes())
        self.box.write(LIVE + "privkey.pem", key.read_bytes())
        # output to a file: a pipe nobody reads would stall the daemon's logging
        self.output = open(work / "daemon.log", "ab")
        self.proc = self.box.popen([self.box.binary, "run"], stdin=subprocess.DEVNULL,
                                   stdout=self.output, stderr=subprocess.STDOUT)
        if not wait_for_port(limit=60):
            self.stop()
            raise RuntimeError("the daemon did not listen")
        self.pid, self.port = self.proc.pid, PORT
        comm = Path(f"/proc/{self.pid}/comm").read_text().strip()
        if not comm.startswith("zq-"):
            raise RuntimeError(f"process {self.pid} is {comm}, not the daemon")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.box.close()
        self.output.close()


# --------------------------------------------------------------- clients

# What --count-calls counts: where a relayed event's cost goes besides the work itself.
CALL_COUNTERS = ["task-clock", "context-switches", "raw_syscalls:sys_enter"] + [
    f"syscalls:sys_enter_{call}" for call in
    ("recvfrom", "sendto", "epoll_wait", "epoll_ctl", "ioctl", "futex", "timerfd_settime")]


class Profile:
    """perf record of a server for the length of a run (--profile), or its
    CPU time, system calls and context switches counted (--count-calls)."""

    def __init__(self, server, label):
        self.proc = None
        folder = ARGS.count_calls or ARGS.profile
        if folder:
            folder.mkdir(parents=True, exist_ok=True)
            if ARGS.count_calls:
                what, suffix = ["stat", "-e", ",".join(CALL_COUNTERS)], ".txt"
            else:
                what, suffix = ["record", "-q", "-e", "cpu-clock", "-g"], ".data"
            out = folder / (re.sub(r"[^a-z0-9]+", "-", label.lower()).strip("-") + f"-{server.name}-r{ROUND[0] // 2 + 1}{suffix}")
            self.proc = subprocess.Popen(["perf", *what, "-p", ",".join(map(str, process_tree(server.pid))),
                                          "-o", str(out)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(30)


class ClientRun:
    """A relay client process; the server's CPU is taken from the moment the
    client says every connection receives relayed events to its end."""

    READY = "clients receive relayed events"

    def __init__(self, argv, server_pid, limit):
        self.server_pid = server_pid
        self.t_ready = self.cpu_ready = None
        self.stderr = []
        b0, t0 = machine_ticks()
        c0, s0 = children_cpu_s(), cpu_ns(server_pid)
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        reader = threading.Thread(target=self._watch, args=(proc.stderr,), daemon=True)
        reader.start()
        killer = threading.Timer(limit, proc.kill)
        killer.start()
        out = proc.stdout.read()
        proc.wait()
        killer.cancel()
        reader.join(5)
        t_end, cpu_end = time.monotonic(), cpu_ns(server_pid)
        b1, t1 = machine_ticks()
        self.rc = proc.returncode
        self.f = figures(out)
        window = (t_end - self.t_ready) if self.t_ready else float("nan")
        self.server_share = ((cpu_end - self.cpu_ready) / 1e9 / window * 100) if self.t_ready else float("nan")
        hz = os.sysconf("SC_CLK_TCK")
        busy_s = (b1 - b0) / hz - (children_cpu_s() - c0) - (cpu_end - s0) / 1e9
        self.other_busy = max(0.0, busy_s / ((t1 - t0) / hz / os.cpu_count()) * 100)  # % of one core
        if self.rc not in (0, 1) or "lat_p50" not in self.f:
            log("client failed rc", self.rc, " ".join(argv[:4]), "".join(self.stderr[-5:]))

    def _watch(self, stream):
        for line in stream:
            if self.READY in line and self.t_ready is None:
                self.t_ready, self.cpu_ready = time.monotonic(), cpu_ns(self.server_pid)
            self.stderr.append(line)
        stream.close()


def node_client(port, subs, events):
    return ["node", str(NODE_DIR / "ws_relay_bench.mjs"), "--port", str(port), "--subs", str(subs),
            "--events", str(events), "--rate", "0", "--warmup", "20", "--timeout", "120"]


def cpp_client(binary, port, subs, events, mode="relay", extra=()):
    return [str(binary), "--port", str(port), "--subs", str(subs), "--events", str(events), "--mode", mode,
            "--warmup", "20", "--timeout", "300", *extra]


class IdleClients:
    """IDLE_CLIENTS connections held without traffic until stop()."""

    def __init__(self, binary, port):
        self.proc = subprocess.Popen(cpp_client(binary, port, IDLE_CLIENTS - 1, 1, "idle", ["--quiet"]),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready"):
            self.stop()
            raise RuntimeError("idle clients did not connect: " + line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def idle_probe(anchors, pid, seconds):
    out = subprocess.run([str(anchors / "idle_probe.sh"), str(pid), str(seconds)],
                         capture_output=True, text=True, env=dict(os.environ, IDLE_PROBE_PERF="0")).stdout
    return figures(out)


def idle_probes(anchors, pids, seconds):
    """Probes several idle processes over the same window."""
    results = {}
    threads = [threading.Thread(target=lambda p=p: results.__setitem__(p, idle_probe(anchors, p, seconds)))
               for p in pids]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return [results[p] for p in pids]


def https(anchors, server, mode):
    env = dict(os.environ, MODES=mode, KA_CONNS="32", HS_CONNS="32", DURATION=str(ARGS.https_seconds),
               RUNS="1", PAUSE="0", SERVER_PID=str(server.pid))
    with Profile(server, f"https {mode}"):
        out = subprocess.run([str(anchors / "https_bench.sh"), "127.0.0.1", str(server.port), "/start", "POST", ""],
                             capture_output=True, text=True, env=env)
    f = {k.split("_c32_", 1)[1]: v for k, v in figures(out.stdout).items() if "_c32_" in k}
    if "server_cpu_us_per_req" not in f:
        log("https_bench failed:", out.stderr[-400:])
    return f


# --------------------------------------------------------------- the table

class Table:
    def __init__(self):
        self.rows = {}    # measure -> list of (anchor, daemon)
        self.order = []
        self.bounds = {}  # measure -> list of (who, server %, client %, other %)
        self.loads = []   # 1-minute load average at the start of each round
        self.failures = []

    def add(self, measure, anchor, daemon, unit, anchor_name):
        if measure not in self.rows:
            self.rows[measure] = []
            self.order.append((measure, unit, anchor_name))
        self.rows[measure].append((anchor, daemon))

    def bound(self, measure, who, server, client, other):
        self.bounds.setdefault(measure, []).append((who, server, client, other))

    def render(self):
        def num(x):
            if x is None or x != x:
                return "n/a"
            return f"{x:.3g}" if abs(x) < 1000 else f"{x:.0f}"

        lines = [f"{'measure':58} {'anchor':>18} {'daemon':>10} {'daemon/anchor: median (min..max)':>34}"]
        for measure, unit, anchor_name in self.order:
            pairs = [(a, d) for a, d in self.rows[measure] if a == a and d == d]
            if not pairs:
                lines.append(f"{measure + ' [' + unit + ']':58} {'n/a':>18} {'n/a':>10}")
                continue
            a = statistics.median(p[0] for p in pairs)
            d = statistics.median(p[1] for p in pairs)
            ratios = [p[1] / p[0] for p in pairs if p[0]]
            r = (f"{num(statistics.median(ratios))} ({num(min(ratios))}..{num(max(ratios))})"
                 if ratios else "n/a")
            lines.append(f"{measure + ' [' + unit + ']':58} {anchor_name + ' ' + num(a):>18} {num(d):>10} "
                         f"{r:>34}  n={len(pairs)}")
        lines.append("")
        lines += [f"FAILED {f}" for f in self.failures]
        lines.append("load average (1 min) at the start of each round: " + " ".join(f"{x:.2f}" for x in self.loads))
        lines.append("what bound each run (medians over rounds; CPU in % of one core, 2 cores; other = busy CPU "
                     "charged to neither server nor client: other tenants):")
        lines.append(f"{'run':58} {'server':>8} {'server%':>8} {'client%':>8} {'other%':>8}")
        for measure, runs in self.bounds.items():
            for who in dict.fromkeys(r[0] for r in runs):
                mine = [r for r in runs if r[0] == who]
                med = [statistics.median(x[i] for x in mine if x[i] == x[i]) if any(x[i] == x[i] for x in mine)
                       else float("nan") for i in (1, 2, 3)]
                lines.append(f"{measure:58} {who:>8} {num(med[0]):>8} {num(med[1]):>8} {num(med[2]):>8}")
        return "\n".join(lines)


# --------------------------------------------------------------- one round

def relay_runs(table, client_bin, node, daemon):
    for subs in ARGS.subs:
        for cname in ARGS.clients:
            events = max(10, int(EVENTS[cname][subs] * ARGS.events_scale))
            res = {}
            for server in (node, daemon):
                argv = (node_client(server.port, subs, events) if cname == "node-client"
                        else cpp_client(client_bin, server.port, subs, events))
                with Profile(server, f"relay {subs} {cname}"):
                    run = ClientRun(argv, server.pid, 200)
                res[server.name] = run
                label = f"relay {subs} subs, {cname}"
                table.bound(label, server.name, run.server_share, run.f.get("client_cpu_share", float("nan")),
                            run.other_busy)
                faults = sum(int(run.f.get(k, 0)) for k in ("lost", "duplicates", "out_of_order", "corrupt"))
                log(f"{label} {server.name}: p50 {run.f.get('lat_p50')} p99 {run.f.get('lat_p99')} ms, "
                    f"{run.f.get('deliveries_per_s')} deliveries/s, lost/dup/ooo/corrupt {faults}, "
                    f"server {run.server_share:.0f}% client {run.f.get('client_cpu_share')}%")
            a, d = res["node"].f, res["daemon"].f
            nan = float("nan")
            label = f"relay {subs} subs, {cname}"
            table.add(f"{label}: p50", a.get("lat_p50", nan), d.get("lat_p50", nan), "ms", "node")
            table.add(f"{label}: p99", a.get("lat_p99", nan), d.get("lat_p99", nan), "ms", "node")
            table.add(f"{label}: deliveries/s", a.get("deliveries_per_s", nan), d.get("deliveries_per_s", nan),
                      "1/s", "node")
            table.add(f"{label}: lost+dup+out-of-order",
                      sum(a.get(k, nan) for k in ("lost", "duplicates", "out_of_order")),
                      sum(d.get(k, nan) for k in ("lost", "duplicates", "out_of_order")), "msgs", "node")


def one_round(i, table, client_bin, pki_files, pki, work):
    cert, key = pki_files
    log(f"round {i + 1}: starting servers (load {os.getloadavg()[0]:.2f})")
    table.loads.append(os.getloadavg()[0])
    servers = []
    try:
        nginx = Nginx(ARGS.anchors, cert, key)
        servers.append(nginx)
        node = NodeRelay(cert, key)
        servers.append(node)
        daemon = DaemonServer(ARGS.binary, pki, work, cert, key)
        servers.append(daemon)
        time.sleep(1)
        fresh = {s.name: rss_kb(s.pid) for s in (node, daemon)}
        if wanted("idle"):
            idle_round(table, client_bin, nginx, node, daemon, fresh)
        for mode, title in (("ka", "keep-alive 32 conns, empty POST"), ("hs", "new connection per request")):
            if wanted(mode):
                https_round(table, nginx, daemon, mode, title)
        if wanted("relay"):
            relay_runs(table, client_bin, node, daemon)
        if wanted("burst") and i < ARGS.burst_pairs:
            burst_round(table, client_bin, node, daemon)
    finally:
        for server in reversed(servers):
            server.stop()


def idle_round(table, client_bin, nginx, node, daemon, fresh):
    # idleness, no client
    pn, pd = idle_probes(ARGS.anchors, [nginx.pid, daemon.pid], ARGS.idle_seconds)
    table.add(f"idle {ARGS.idle_seconds} s, no client: context switches", pn.get("ctxsw_total"),
              pd.get("ctxsw_total"), "count", "nginx")
    table.add(f"idle {ARGS.idle_seconds} s, no client: CPU", pn.get("sched_cpu_us", 0) / 1000,
              pd.get("sched_cpu_us", 0) / 1000, "ms", "nginx")
    # 1,000 idle WebSocket clients
    held = []
    try:
        for server in (node, daemon):
            t0 = time.monotonic()
            held.append(IdleClients(client_bin, server.port))
            log(f"{IDLE_CLIENTS} idle clients on {server.name} in {time.monotonic() - t0:.1f} s")
        time.sleep(2)
        loaded = {s.name: rss_kb(s.pid) for s in (node, daemon)}
        pn, pd = idle_probes(ARGS.anchors, [node.pid, daemon.pid], ARGS.idle_seconds)
    finally:
        for h in held:
            h.stop()
    time.sleep(3)
    left = {s.name: rss_kb(s.pid) for s in (node, daemon)}
    table.add(f"idle {ARGS.idle_seconds} s, {IDLE_CLIENTS} WS clients: context switches", pn.get("ctxsw_total"),
              pd.get("ctxsw_total"), "count", "node")
    table.add(f"idle {ARGS.idle_seconds} s, {IDLE_CLIENTS} WS clients: CPU", pn.get("sched_cpu_us", 0) / 1000,
              pd.get("sched_cpu_us", 0) / 1000, "ms", "node")
    table.add("RSS fresh idle", fresh["node"] / 1024, fresh["daemon"] / 1024, "MB", "node")
    table.add(f"RSS per idle WS connection ({IDLE_CLIENTS} connected)",
              (loaded["node"] - fresh["node"]) / IDLE_CLIENTS, (loaded["daemon"] - fresh["daemon"]) / IDLE_CLIENTS,
              "KB", "node")
    table.add(f"RSS after {IDLE_CLIENTS} left / fresh idle RSS", left["node"] / fresh["node"],
              left["daemon"] / fresh["daemon"], "x", "node")
    log(f"RSS KB fresh {fresh} with clients {loaded} after {left}")


def https_round(table, nginx, daemon, mode, title):
    a, d = https(ARGS.anchors, nginx, mode), https(ARGS.anchors, daemon, mode)
    nan = float("nan")
    table.add(f"{title}: server CPU per request", a.get("server_cpu_us_per_req", nan),
              d.get("server_cpu_us_per_req", nan), "us", "nginx")
    table.add(f"{title}: p50", a.get("p50", nan), d.get("p50", nan), "ms", "nginx")
    table.add(f"{title}: p99", a.get("p99", nan), d.get("p99", nan), "ms", "nginx")
    table.add(f"{title}: requests/s", a.get("rps", nan), d.get("rps", nan), "1/s", "nginx")
    for who, f in (("nginx", a), ("daemon", d)):
        rps = f.get("rps", nan)
        table.bound(f"https {title}", who, rps * f.get("server_cpu_us_per_req", nan) / 1e4,
                    rps * f.get("client_cpu_us_per_req", nan) / 1e4,
                    f.get("other_busy_pct", nan) * os.cpu_count())
    log(f"https {mode}: nginx {a} daemon {d}")


def burst_round(table, client_bin, node, daemon):
    res = {}
    for server in (node, daemon):
        with Profile(server, "burst"):
            run = ClientRun(cpp_client(client_bin, server.port, IDLE_CLIENTS, ARGS.burst_events, "burst",
                                       ["--pad", "60", "--server-pid", str(server.pid), "--grace", "10"]),
                            server.pid, 600)
        res[server.name] = run.f
        table.bound(f"burst {ARGS.burst_events} events to {IDLE_CLIENTS} clients", server.name,
                    run.server_share, run.f.get("client_cpu_share", float("nan")), run.other_busy)
        log(f"burst {server.name}: {run.f}")
    a, d = res["node"], res["daemon"]
    nan = float("nan")
    b = f"burst {ARGS.burst_events} x ~100 B to {IDLE_CLIENTS} clients"
    table.add(f"{b}: time to deliver all", a.get("duration", nan), d.get("duration", nan), "s", "node")
    table.add(f"{b}: deliveries/s", a.get("deliveries_per_s", nan), d.get("deliveries_per_s", nan), "1/s",
              "node")
    table.add(f"{b}: lost+dup+out-of-order", sum(a.get(k, nan) for k in ("lost", "duplicates", "out_of_order")),
              sum(d.get(k, nan) for k in ("lost", "duplicates", "out_of_order")), "msgs", "node")
    for k in ("before", "peak", "after"):
        table.add(f"{b}: server RSS {k}", a.get(f"server_rss_{k}", nan), d.get(f"server_rss_{k}", nan),
                  "MB", "node")


def status_round(table, boxes, runs=15):
    # "kept": instances unchanged since an earlier run, as on a machine where
    # they were added before; "changed": nothing kept from an earlier run, as
    # if every instance had changed (the cache is removed outside the timed part).
    for layout, (none_box, full_box) in boxes.items():
        times = {"none": [], "kept": [], "changed": []}
        for _ in range(runs):
            for name, box in (("none", none_box), ("kept", full_box), ("changed", full_box)):
                if name == "changed":
                    box.sh("rm -rf /var/cache/kovrin-ng")
                t0 = time.perf_counter()
                r = box.run("status", timeout=120)
                times[name].append(time.perf_counter() - t0)
                if r.returncode != 0:
                    log("status failed:", r.stderr[-300:])
        none = statistics.median(times["none"]) * 1000
        for name, what in (("kept", ""), ("changed", ", nothing kept from an earlier run")):
            table.add(f"`status` wall time{what}, {layout} (anchor: no instance; daemon column: "
                      f"{IDLE_CLIENTS} instances)", none, statistics.median(times[name]) * 1000, "ms", "none")


def status_boxes(work):
    """Two sandboxes per layout of /etc/kovrin-ng: on the sandbox's overlay, and
    on a directory of the machine's own file system, as a deployed machine has it."""
    from sandbox import Sandbox
    boxes = {}
    for layout in ("overlay", "root file system"):
        none_box, full_box = Sandbox(ARGS.binary), Sandbox(ARGS.binary)
        for k, box in enumerate((none_box, full_box)):
            if layout != "overlay":
                own = work / f"kovrin-ng-{k}"
                own.mkdir(mode=0o700)
                box.sh(f"mount --bind {own} /etc/kovrin-ng")
            box.deploy_config()
        for i in range(IDLE_CLIENTS):
            ident = f"ad{i:04d}"
            full_box.add_instance(ident, {"app": 3, "id": ident, "port": 46000 + i, "exchange": 1,
                                          "ticker": "BTC-USDT", "symbol_account": "4410-kxvt"})
        boxes[layout] = (none_box, full_box)
    time.sleep(2.5)  # files that just changed are read on every run until they settle
    return boxes


def main():
    from daemon_fixtures import DAEMON_NAMES
    from peers import Authority
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    work = Path(tempfile.mkdtemp(prefix="zq-compare-"))
    pki = Authority(work / "pki", "zq-bench-ca")
    leaf, key = pki.issue("daemon", DAEMON_NAMES)
    chain = work / "fullchain.pem"  # what the daemon serves: leaf and authority
    chain.write_bytes(leaf.read_bytes() + pki.cert.read_bytes())
    client_bin = ARGS.build / "bench_ws_relay_client"
    table = Table()
    start = time.monotonic()
    head = (f"# {time.strftime('%Y-%m-%d %H:%M:%S %Z')} {os.uname().nodename} cpus={os.cpu_count()} "
            f"load={' '.join(f'{x:.2f}' for x in os.getloadavg())} pairs={ARGS.pairs} "
            f"binary={ARGS.binary} ({subprocess.run([str(ARGS.binary), '--build'], capture_output=True, text=True).stdout.strip()})")
    log(head)
    status = status_boxes(work) if wanted("status") else {}
    try:
        for i in range(ARGS.pairs):
            ROUND[0] = 2 * i
            try:
                if ARGS.only - {"status"}:
                    one_round(i, table, client_bin, (chain, key), pki, work)
            except Exception as e:  # the other rounds still count; the table says n
                log(f"round {i + 1} failed: {e!r}")
                table.failures.append(f"round {i + 1}: {e!r}")
            if wanted("status"):
                status_round(table, status)
    finally:
        for pair in status.values():
            for box in pair:
                box.close()
        shutil.rmtree(work, ignore_errors=True)
    print(head)
    print(f"# took {time.monotonic() - start:.0f} s; load at end {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(table.render())


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", type=Path, default=ROOT / "build", help="build dir with the daemon and the client")
    p.add_argument("--binary", type=Path, help="the daemon binary (default BUILD/zq-configurator)")
    p.add_argument("--anchors", type=Path, default=ROOT.parent / "shared" / "bench",
                   help="the shared anchors (nginx_anchor.sh, https_bench.sh, idle_probe.sh, Node files)")
    p.add_argument("--pairs", type=int, default=3, help="interleaved rounds (anchor, daemon)")
    p.add_argument("--burst-pairs", type=int, default=1, help="rounds that also run the burst")
    p.add_argument("--burst-events", type=int, default=5000)
    p.add_argument("--events-scale", type=float, default=1.0, help="scales the relay runs' event counts")
    p.add_argument("--idle-seconds", type=int, default=10)
    p.add_argument("--https-seconds", type=int, default=5)
    p.add_argument("--only", default=",".join(PARTS), help="parts to run, comma-separated: " + ",".join(PARTS))
    p.add_argument("--subs", default=",".join(map(str, SUBSCRIBERS)), help="relay subscriber counts")
    p.add_argument("--clients", default="node-client,c++-client", help="relay clients")
    looks = p.add_mutually_exclusive_group()
    looks.add_argument("--profile", type=Path, help="folder for perf records of each server's HTTPS, relay and burst runs")
    looks.add_argument("--count-calls", type=Path,
                   help="folder for each server's CPU time, system call and context switch counts in the same runs")
    a = p.parse_args()
    a.only = set(a.only.split(","))
    if a.only - set(PARTS):
        p.error("--only takes " + ",".join(PARTS))
    a.subs = [int(x) for x in a.subs.split(",")]
    a.clients = a.clients.split(",")
    a.profile = a.profile.resolve() if a.profile else None
    a.count_calls = a.count_calls.resolve() if a.count_calls else None
    a.build = a.build.resolve()
    a.binary = (a.binary or a.build / "zq-configurator").resolve()
    a.anchors = a.anchors.resolve()
    return a


ARGS = parse()

if __name__ == "__main__":
    if os.environ.get("ZQ_BENCH_NETNS") != "1":
        prepare_node(ARGS.anchors)
        enter_namespace()
    main()
