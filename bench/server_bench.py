#!/usr/bin/env python3
"""condserve under load on the Linux kernel source tree: CLIENTS concurrent
clients over loopback (keep-alive connections, each client a process of its
own) send QUERIES searches of each kind (rare conjunctions, common words, ors,
nots, no required word), the kind's few conditions in turn; per kind the
latency's p50 and p99 as a client sees it (request to last byte), the
queries per second and the server's peak RSS. Since the conditions repeat,
those are of searches whose files' results the server keeps; the first
search of a condition the server has not seen, sent alone (the kind's
conditions each spelled anew in parentheses, median), is beside them, and
so is condgrep through the server for a condition spelled anew (one run:
the server keeps no result of it yet, and condgrep reads every candidate). Beside them: one run of
`condgrep --no-index`, of condgrep through the running server, and of
Debian's csearch where a regular expression says the same (median of RUNS
runs each). Then the rare conjunctions again while a burst of changes lands,
as a checkout makes them: BURST files written into a second, scratch tree
that the server serves beside Linux (the Linux tree itself is left as it is,
for the other benchmarks); then again while BURST of Linux's C sources,
copied into the scratch tree and taken by the index first, are each
rewritten.

Every answer of the server is checked to end with its summary; the first of
each condition is compared with condgrep --json --no-index (times blanked).

With --only=condgrep, only the one-shot runs, per kind: condgrep --no-index,
condgrep through the server (which names the files to read), condgrep
walking with the server's word on the changes (--max-depth=1000 makes its
walk one the server's list does not answer, and finds the same files), and
csearch; median of --runs=N runs each (default 3).

Usage: server_bench.py [CONDSERVE] [CONDGREP] [--queries=N] [--clients=N]
                       [--burst-only] [--only=condgrep] [--runs=N]
--burst-only measures the burst alone (QUERIES // 4 searches, as in the whole
run), after one check of each rare conjunction against condgrep.
The corpus is bench/condgrep_bench.py's. The server's index is built in
$CONDGREP_INDEX when set, else ~/.cache/condengine-bench/condserve-index, the
scratch tree beside it (INDEX-scratch);
csearch's in $CSEARCHINDEX, else ~/.cache/condengine-bench/csearchindex
(built once, kept)."""

import http.client
import json
import multiprocessing
import os
import queue
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import condgrep_bench  # noqa: E402  (the corpus, shared with the other benchmarks)

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
OPTIONS = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
FLAGS = {a[2:] for a in sys.argv[1:] if a.startswith("--") and "=" not in a}
if FLAGS - {"burst-only"} or set(OPTIONS) - {"queries", "clients", "runs", "only"}:
    sys.exit(__doc__)
CONDSERVE = os.path.abspath(ARGS[0] if ARGS else "build/tools/condserve/condserve")
CONDGREP = os.path.abspath(ARGS[1] if len(ARGS) > 1 else "build/tools/condgrep/condgrep")
QUERIES = int(OPTIONS.get("queries", 2000))
CLIENTS = int(OPTIONS.get("clients", 16))
RUNS = int(OPTIONS.get("runs", 3))
ONLY = OPTIONS.get("only")
if ONLY not in (None, "condgrep"):
    sys.exit("--only takes condgrep")
BURST = 5000

# kind, conditions (sent in turn), csearch's regular expression for the first
KINDS = [
    ("rare conjunction", ["spinlock and deadlock", "kretprobe and handler",
                          "hrtimer and softirq and deadline"],
     "(?i)spinlock.*deadlock|deadlock.*spinlock"),
    ("common word", ["mutex_lock", "kmalloc", "printk"], "(?i)mutex_lock"),
    ("or of three words", ["spin_lock or mutex_lock or rcu_read_lock",
                           "kfree or vfree or kvfree"],
     "(?i)spin_lock|mutex_lock|rcu_read_lock"),
    ("with not", ["kmalloc and not kfree", "spinlock and not irq"], None),
    ("no required word", ["(spin_lock and not spin_unlock) or (mutex_lock and mutex_unlock)",
                          "(kretprobe and not handler) or (hrtimer and softirq)"], None),
]
ELAPSED = re.compile(rb'"elapsed(_total)?":\{"secs":\d+,"nanos":\d+,"human":"[0-9.]+s"\}')


def percentile(values, fraction):
    values = sorted(values)
    return values[min(len(values) - 1, int(fraction * len(values)))]


class Server:
    def __init__(self, roots, index):
        self.log = open(os.path.join(index + ".log"), "w+b")
        self.process = subprocess.Popen(
            [CONDSERVE, "--listen=127.0.0.1:0", "--index-dir=" + index,
             "--max-queries=%d" % CLIENTS, "--time-limit=60000"] + roots,
            stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 900
        self.port = None
        while self.port is None:
            if time.monotonic() > deadline or self.process.poll() is not None:
                sys.exit("condserve did not start")
            self.log.seek(0)
            match = re.search(rb"listening on http://127\.0\.0\.1:(\d+)/", self.log.read())
            self.port = int(match.group(1)) if match else None
            time.sleep(0.1)
        self.peak_rss = 0

    def rss(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    kib = int(line.split()[1])
                    self.peak_rss = max(self.peak_rss, kib)
                    return kib
        return 0

    def metrics(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        connection.request("GET", "/metrics")
        body = connection.getresponse().read().decode()
        connection.close()
        return {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1])
                for line in body.splitlines() if line and not line.startswith("#")}

    def wait_trusted(self):
        deadline = time.monotonic() + 900
        while self.metrics().get("condserve_watch_trusted") != 1:
            if time.monotonic() > deadline:
                sys.exit("the index was never brought up to date")
            time.sleep(0.5)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def path_of(condition):
    return "/api/search?" + urllib.parse.urlencode({"q": condition})


def client(port, conditions, count, next_query, results):
    """One client: takes the next search to send until `count` are sent."""
    latencies, failures = [], []
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    while True:
        with next_query.get_lock():
            i = next_query.value
            next_query.value += 1
        if i >= count:
            break
        start = time.perf_counter()
        connection.request("GET", path_of(conditions[i % len(conditions)]))
        response = connection.getresponse()
        body = response.read()
        latencies.append(time.perf_counter() - start)
        if response.status != 200 or b'"type":"summary"' not in body[-400:]:
            failures.append(response.status)
    connection.close()
    results.put((latencies, failures))


def load(server, conditions, count):
    """`count` searches by CLIENTS clients, each a process of its own (so
    that no client waits for another's turn at Python's lock); returns the
    latencies and the seconds taken."""
    context = multiprocessing.get_context("fork")
    next_query = context.Value("l", 0)
    results = context.Queue()
    clients = [context.Process(target=client, args=(server.port, conditions, count,
                                                    next_query, results))
               for _ in range(CLIENTS)]
    start = time.perf_counter()
    for process in clients:
        process.start()
    latencies, failures, done = [], [], 0
    while done < len(clients):
        server.rss()
        try:
            got, failed = results.get(timeout=0.05)
        except queue.Empty:
            continue
        latencies += got
        failures += failed
        done += 1
    seconds = time.perf_counter() - start
    for process in clients:
        process.join()
    if failures:
        sys.exit("%d searches failed: %s" % (len(failures), failures[:5]))
    return latencies, seconds


def timed(command, env, runs=None):
    times = []
    for _ in range(runs or RUNS):
        start = time.perf_counter()
        result = subprocess.run(command, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
        if result.returncode not in (0, 1):
            sys.exit("failed: %s" % " ".join(command))
    return statistics.median(times)


def first_search(server, condition):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
    start = time.perf_counter()
    connection.request("GET", path_of(condition))
    body = connection.getresponse().read()
    seconds = time.perf_counter() - start
    connection.close()
    if b'"type":"summary"' not in body[-400:]:
        sys.exit("no summary for " + condition)
    return seconds


def check(server, condition, root):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
    connection.request("GET", path_of(condition) + "&max=1000000")
    got = connection.getresponse().read()
    connection.close()
    want = subprocess.run([CONDGREP, "--json", "--no-index", condition, root],
                          capture_output=True).stdout
    strip = lambda out: ELAPSED.sub(b"", out).split(b"\n")[:-2]  # noqa: E731
    if strip(got) != strip(want):
        sys.exit("the server's answer differs from condgrep's for " + condition)


def main():
    root = condgrep_bench.corpus()
    cache = condgrep_bench.CACHE
    index = os.environ.get("CONDGREP_INDEX", os.path.join(cache, "condserve-index"))
    env = dict(os.environ, CONDGREP_INDEX=index)
    env.setdefault("CSEARCHINDEX", os.path.join(cache, "csearchindex"))
    if not os.path.exists(env["CSEARCHINDEX"]):
        subprocess.run(["cindex", root], env=env, check=True, capture_output=True)
    # Beside the index, so that runs with their own indexes keep apart.
    scratch = index.rstrip("/") + "-scratch"
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    started = time.perf_counter()
    server = Server([root, scratch], index)
    try:
        measure(server, root, scratch, env, started)
    finally:
        server.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def measure(server, root, scratch, env, started):
    server.wait_trusted()
    print("server ready with an up-to-date index in %.1f s; index %.0f MiB; RSS %.0f MiB"
          % (time.perf_counter() - started,
             server.metrics()["condserve_index_bytes"] / 2**20, server.rss() / 1024))
    print("load before the run: %s" % open("/proc/loadavg").read().split()[:3])
    if ONLY == "condgrep":
        return measure_condgrep(server, root, env)
    if "burst-only" in FLAGS:
        for condition in KINDS[0][1]:
            check(server, condition, root)
    else:
        measure_kinds(server, root, env)
    measure_burst(server, root, scratch)


def measure_kinds(server, root, env):
    print("\n%d clients, %d searches per kind\n" % (CLIENTS, QUERIES))
    print("| kind | first search ms | p50 ms | p99 ms | QPS | condgrep --no-index s "
          "| condgrep via server, first s | condgrep via server s | csearch s |\n"
          "|---|---|---|---|---|---|---|---|---|")
    server.peak_rss = 0  # from here: the searches'
    for kind, conditions, regex in KINDS:
        # A search the server has not seen, one at a time: each condition
        # spelled anew, so that no result of it is kept.
        first = [first_search(server, "(" * n + c + ")" * n)
                 for c in conditions for n in (1, 2)]
        for condition in conditions:
            check(server, condition, root)
        latencies, seconds = load(server, conditions, QUERIES)
        scan = timed([CONDGREP, "--no-index", conditions[0], root], env)
        # Spelled anew: none of its results kept yet (the server keeps them
        # after, in the background); then as searched above, kept.
        fresh = timed([CONDGREP, "(%s)" % conditions[0], root], env, runs=1)
        through = timed([CONDGREP, conditions[0], root], env)
        theirs = "%.3f" % timed(["csearch", "-n", regex], env) if regex else "-"
        print("| %s | %.1f | %.1f | %.1f | %.0f | %.3f | %.3f | %.3f | %s |" % (
            kind, 1000 * statistics.median(first), 1000 * percentile(latencies, 0.5),
            1000 * percentile(latencies, 0.99),
            len(latencies) / seconds, scan, fresh, through, theirs))


def checkout_sources(root):
    """BURST of the tree's C sources, the first in the walk of drivers/."""
    found = []
    for directory, subdirectories, names in os.walk(os.path.join(root, "drivers")):
        subdirectories.sort()
        found += [os.path.join(directory, n) for n in sorted(names) if n.endswith(".c")]
        if len(found) >= BURST:
            return found[:BURST]
    return found


def measure_burst(server, root, scratch):
    # A burst of changes while rare conjunctions are searched.
    def burst():
        for i in range(BURST):
            directory = os.path.join(scratch, "d%02d" % (i % 50))
            os.makedirs(directory, exist_ok=True)
            with open(os.path.join(directory, "f%05d.c" % i), "w") as f:
                f.write("burst %d\n" % i)

    searching = server.peak_rss
    server.peak_rss = 0
    toucher = threading.Thread(target=burst)
    toucher.start()
    latencies, seconds = load(server, KINDS[0][1], QUERIES // 4)
    toucher.join()
    print("\nrare conjunctions while %d files are written: p50 %.1f ms, p99 %.1f ms "
          "(%d searches)" % (BURST, 1000 * percentile(latencies, 0.5),
                             1000 * percentile(latencies, 0.99), len(latencies)))
    figures = server.metrics()
    print("server peak RSS %.0f MiB while searching, %.0f MiB while the burst lands; "
          "results kept %.0f MiB; fallbacks %d, overflows %d" % (
        searching / 1024, server.peak_rss / 1024, figures["condserve_cache_bytes"] / 2**20,
        figures["condserve_fallbacks_total"], figures["condserve_watch_overflows_total"]))
    print("load after the run: %s" % open("/proc/loadavg").read().split()[:3])
    measure_checkout(server, root, scratch)


def measure_checkout(server, root, scratch):
    # A checkout of files the index holds: the sources are copied into the
    # scratch tree, the index takes them, then each is rewritten (a line
    # added) while rare conjunctions are searched.
    files = []
    for i, path in enumerate(checkout_sources(root)):
        directory = os.path.join(scratch, "checkout", "c%02d" % (i % 50))
        os.makedirs(directory, exist_ok=True)
        files.append(os.path.join(directory, "s%05d.c" % i))
        shutil.copyfile(path, files[-1])
    deadline = time.monotonic() + 300
    while server.metrics().get("condserve_overlay_entries", 0) != 0:
        if time.monotonic() > deadline:
            sys.exit("the index never took the copied sources")
        time.sleep(0.2)

    def rewrite():
        for path in files:
            with open(path, "a") as f:
                f.write("/* checked out */\n")

    writer = threading.Thread(target=rewrite)
    writer.start()
    latencies, _ = load(server, KINDS[0][1], QUERIES // 4)
    writer.join()
    print("rare conjunctions while %d source files the index holds are rewritten: p50 %.1f "
          "ms, p99 %.1f ms (%d searches)" % (len(files), 1000 * percentile(latencies, 0.5),
                                             1000 * percentile(latencies, 0.99),
                                             len(latencies)))
    # The index takes the rewritten files once their changes pause.
    deadline = time.monotonic() + 300
    while server.metrics().get("condserve_overlay_entries", 0) != 0:
        if time.monotonic() > deadline:
            sys.exit("the index never took the rewritten sources")
        time.sleep(0.2)
    print("server peak RSS from the first burst on, the index taking both: %.0f MiB"
          % (server.peak_rss / 1024))


def measure_condgrep(server, root, env):
    """The one-shot runs alone, each checked to print what --no-index does."""
    print("\n%d runs each, median\n" % RUNS)
    print("| kind | condgrep --no-index s | condgrep via server s | walking, server's "
          "changes s | csearch s | csearch / via server |\n|---|---|---|---|---|---|")
    for kind, conditions, regex in KINDS:
        condition = conditions[0]
        want = subprocess.run([CONDGREP, "--no-index", condition, root], env=env,
                              capture_output=True).stdout
        for args in ([], ["--max-depth=1000"]):
            got = subprocess.run([CONDGREP] + args + [condition, root], env=env,
                                 capture_output=True).stdout
            if got != want:
                sys.exit("condgrep %s differs from --no-index for %s" % (args, condition))
        before = server.metrics()['condserve_local_answers_total{kind="files"}']
        scan = timed([CONDGREP, "--no-index", condition, root], env)
        through = timed([CONDGREP, condition, root], env)
        listed = server.metrics()['condserve_local_answers_total{kind="files"}'] - before
        walking = timed([CONDGREP, "--max-depth=1000", condition, root], env)
        theirs = timed(["csearch", "-n", regex], env) if regex else None
        print("| %s | %.3f | %.3f%s | %.3f | %s | %s |" % (
            kind, scan, through, "" if listed == RUNS else " (walked)", walking,
            "%.3f" % theirs if theirs else "-",
            "%.1f" % (theirs / through) if theirs else "-"))
    print("load after the run: %s" % open("/proc/loadavg").read().split()[:3])


if __name__ == "__main__":
    main()
