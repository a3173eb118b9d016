#!/usr/bin/env python3
"""End-to-end tests of condserve: a real server, started on 127.0.0.1 in a
temporary folder and always stopped, its answers compared with
`condgrep --json --no-index` on generated trees, before and after changes
made while it runs; its safety under hostile requests; its stop.
Usage: server_test.py PATH_TO_CONDSERVE PATH_TO_CONDGREP"""

import fcntl
import http.client
import json
import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

CONDSERVE = None
CONDGREP = None

ELAPSED = re.compile(rb'"elapsed(_total)?":\{"secs":\d+,"nanos":\d+,"human":"[0-9.]+s"\}')
WORDS = ["spin", "lock", "dead", "mutex", "irq", "wait", "queue", "page", "fault", "retry"]


def kernel_backlog():
    """The most connections the kernel keeps for a listener to take."""
    with open("/proc/sys/net/core/somaxconn") as f:
        return int(f.read())


def untaken(port):
    """The connections the kernel holds for the listener on port, not yet taken."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:  # listeners come first
            fields = line.split()
            if fields[3] != "0A":
                break
            if fields[1].endswith(":%04X" % port):
                return int(fields[4].split(":")[1], 16)
    return 0


def normalised(output):
    """The output with its times blanked, split into the lines before the
    summary and the summary's data."""
    lines = ELAPSED.sub(b'"elapsed":0', output).split(b"\n")
    assert lines[-1] == b"", output[-200:]
    summary = json.loads(lines[-2])
    assert summary["type"] == "summary", lines[-2]
    return b"\n".join(lines[:-2]), summary["data"]


class Server:
    """condserve over `trees`, on a free port of 127.0.0.1."""

    def __init__(self, trees, index, *extra):
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            # A sanitizer build is many times slower: no search compared whole
            # may be cut by the time limit, unless a test sets its own.
            [CONDSERVE, "--listen=127.0.0.1:0", "--index-dir=" + index,
             "--time-limit=300000"] + list(extra)
            + list(trees), stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 20
        self.port = None
        while self.port is None:
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise AssertionError("condserve did not start: " + self.text())
            match = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", self.text())
            if match:
                self.port = int(match.group(1))
            else:
                time.sleep(0.02)

    def text(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def get(self, path, headers=None, timeout=30):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request("GET", path, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def search(self, condition, **options):
        query = [("q", condition)] + [
            (k, v) for k, values in options.items()
            for v in (values if isinstance(values, list) else [values])]
        return self.get("/api/search?" + urllib.parse.urlencode(query))

    def metrics(self):
        status, _, body = self.get("/metrics")
        assert status == 200
        figures = {}
        for line in body.decode().splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                figures[name] = float(value)
        return figures

    def wait_trusted(self, seconds=20):
        deadline = time.monotonic() + seconds
        while self.metrics()["condserve_watch_trusted"] != 1:
            if time.monotonic() > deadline:
                raise AssertionError("the watch never vouched: " + self.text())
            time.sleep(0.05)


def condgrep(condition, roots, context=0, globs=(), whole=False):
    args = [CONDGREP, "--json", "--no-index", "-j", "2"]
    if context:
        args.append("-C%d" % context)
    args += ["--include=" + g for g in globs]
    if whole:
        args.append("--files")
    result = subprocess.run(args + ["--", condition] + list(roots),
                            capture_output=True, timeout=60)
    assert result.returncode in (0, 1), result.stderr
    return result.stdout


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def generate(root, rng, files=120):
    for i in range(files):
        lines = []
        for _ in range(rng.randint(0, 30)):
            lines.append(" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 6))))
        path = os.path.join(root, "d%d" % (i % 5), "e%d" % (i % 3), "f%03d.c" % i)
        write(path, ("\n".join(lines) + ("\n" if lines else "")).encode())
    write(os.path.join(root, ".gitignore"), b"*.o\n")
    write(os.path.join(root, "skip.o"), b"spin lock\n")
    write(os.path.join(root, "bin.dat"), b"spin lock\0dead\n")


class ServerTest(unittest.TestCase):
    CASES = [
        ("spin and lock", {}),
        ("dead and not mutex", {"context": "2"}),
        ("irq or wait", {"path": ["*.c"]}),
        ("not page", {}),
        ("fault and retry and queue", {"files": "1"}),
        ('"lock dead"', {"context": "1", "path": ["f0*"]}),
    ]

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="condserve-test-")
        self.index = os.path.join(self.tmp, "index")
        self.root = os.path.join(self.tmp, "tree")
        generate(self.root, random.Random(24))
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop(signal.SIGKILL)
            server.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, *extra, trees=None):
        server = Server(trees or [self.root], self.index, *extra)
        self.servers.append(server)
        return server

    def assertSame(self, server, condition, options, roots=None):
        status, headers, body = server.search(condition, max="1000000", **options)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "application/x-ndjson")
        expected = condgrep(condition, roots or [self.root], int(options.get("context", 0)),
                            options.get("path", []), options.get("files") == "1")
        got, summary = normalised(body)
        want, want_summary = normalised(expected)
        self.assertEqual(got, want, "%s %s" % (condition, options))
        # bytes_printed counts the times' text too, whose length varies.
        for figure in ("matched_lines", "matches", "searches_with_match"):
            self.assertEqual(summary["stats"][figure], want_summary["stats"][figure], figure)
        self.assertEqual(summary["selected_lines"], want_summary["stats"]["matched_lines"])
        self.assertFalse(summary["cut"])
        self.assertFalse(summary["stopped"])

    def assertAllSame(self, server, roots=None):
        for condition, options in self.CASES:
            self.assertSame(server, condition, options, roots)

    def test_answers_equal_condgrep_before_and_after_changes(self):
        server = self.start()
        self.assertAllSame(server)  # the first update may still run
        server.wait_trusted()
        self.assertAllSame(server)
        rng = random.Random(7)
        victims = sorted(os.path.join(d, f) for d, _, fs in os.walk(self.root)
                         for f in fs if f.endswith(".c"))
        with open(victims[0], "ab") as f:  # append
            f.write(b"spin spin lock appended\n")
        with open(victims[1], "r+b") as f:  # truncate
            f.truncate(3)
        replacement = victims[2] + ".tmp"  # replace by rename
        write(replacement, b"fault retry queue\ndead end\n")
        os.rename(replacement, victims[2])
        os.unlink(victims[3])  # delete
        write(os.path.join(self.root, "new", "deep", "er", "n.c"),  # new directories
              b"irq wait spin lock\n")
        os.rename(os.path.join(self.root, "d4"), os.path.join(self.root, "moved"))
        os.makedirs(os.path.join(self.root, "d4"))
        write(os.path.join(self.root, "d4", "e0", "f004.c"), b"page fault\n")
        self.assertAllSame(server)
        # What the walk skips changes with the ignore files.
        write(os.path.join(self.root, ".ignore"), b"f01*\n")
        self.assertAllSame(server)
        os.makedirs(os.path.join(self.root, ".git", "info"))  # now a repository
        self.assertAllSame(server)
        write(os.path.join(self.root, ".git", "info", "exclude"), b"d3/\n")
        self.assertAllSame(server)
        os.unlink(os.path.join(self.root, ".ignore"))
        os.unlink(victims[5])  # a file becomes a directory
        write(os.path.join(victims[5], "inside.c"), b"spin lock inside\n")
        self.assertAllSame(server)
        for _ in range(20):  # more changes under a later update
            write(rng.choice(victims[4:]), b"spin lock dead %d\n" % rng.randint(0, 9))
        server.wait_trusted()
        self.assertAllSame(server)
        self.assertEqual(server.metrics()["condserve_watch_overflows_total"], 0)

    def test_a_write_before_the_request_is_always_seen(self):
        server = self.start()
        server.wait_trusted()
        paths = [os.path.join(self.root, "d%d" % (i % 5), "w%d.c" % i) for i in range(10)]
        rng = random.Random(5)
        misses = 0
        for i in range(1000):
            path = rng.choice(paths)
            token = "token%dx" % i
            if i % 3 == 0:
                with open(path, "ab") as f:
                    f.write(b"%s\n" % token.encode())
            else:
                write(path, b"line\n%s here\n" % token.encode())
            status, _, body = server.search(token)
            self.assertEqual(status, 200)
            misses += path.encode() not in body
        self.assertEqual(misses, 0)

    def test_searches_at_once_see_every_change_completed_before_them(self):
        """Writers and searchers at once: each search, sent after its
        writer's file was written, finds every file whose write had completed
        by then, while other searches hold older views of the changed files
        and later changes are recorded over them; first with the index kept
        from taking the changes (its lock held), then while it takes them.
        Two reading threads for all: each search reads the changed files it
        needs into the overlay, as searches sharing a machine do."""
        server = self.start("--threads=2")
        server.wait_trusted()
        done, done_lock, failures = [], threading.Lock(), []

        def client(phase, k):
            for i in range(40):
                path = os.path.join(self.root, "c%d" % (i % 4), "%s%d_%d.c" % (phase, k, i))
                write(path, b"concurrent mark %d %d\n" % (k, i))
                with done_lock:
                    done.append(path)
                    before = list(done)
                status, _, body = server.search("concurrent and mark", max="1000000")
                missing = [p for p in before if p.encode() not in body]
                if status != 200 or missing:
                    failures.append((status, missing[:3]))

        lock = open(os.path.join(self.index, "lock"), "rb")
        for phase in ("held", "free"):
            if phase == "free":
                lock.close()
            else:
                fcntl.flock(lock, fcntl.LOCK_EX)
            clients = [threading.Thread(target=client, args=(phase, k)) for k in range(4)]
            for thread in clients:
                thread.start()
            for thread in clients:
                thread.join()
            self.assertEqual(failures, [], phase)
            self.assertSame(server, "concurrent and mark", {})
        # Then files the index holds are rewritten, none made or removed,
        # so that the searches of the query go on from the files the one
        # before them found: each client's own files come and go from the
        # results as it rewrites them.
        self.wait_folded(server)

        def rewriter(k):
            matches = {i: True for i in range(40)}  # as written above
            for i in range(60):
                mine = i % 12
                matches[mine] = (i // 12) % 2 == 1
                write(os.path.join(self.root, "c%d" % (mine % 4), "held%d_%d.c" % (k, mine)),
                      b"concurrent %s %d\n" % (b"mark" if matches[mine] else b"only", i))
                status, _, body = server.search("concurrent and mark", max="1000000")
                wrong = [n for n, match in matches.items() if match != (
                    ("held%d_%d.c" % (k, n)).encode() in body)]
                if status != 200 or wrong:
                    failures.append((status, k, i, wrong[:3]))

        clients = [threading.Thread(target=rewriter, args=(k,)) for k in range(4)]
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join()
        self.assertEqual(failures, [], "rewritten")
        self.assertSame(server, "concurrent and mark", {})

    def test_an_overflowed_queue_falls_back_and_resyncs(self):
        server = self.start()
        server.wait_trusted()
        # The server is stopped while the burst lands, so that its queue of
        # 16,384 events overflows for sure; it goes on when the burst is over.
        burst = os.path.join(self.root, "burst")
        for i in range(500):
            write(os.path.join(burst, "b%05d" % i), b"")
        self.assertEqual(server.search("spin")[0], 200)  # now watched
        server.process.send_signal(signal.SIGSTOP)
        try:
            for i in range(20000):  # more events than the queue holds
                with open(os.path.join(burst, "b%05d" % (i % 500)), "ab") as f:
                    f.write(b"x")
            write(os.path.join(burst, "b00001"), b"spin lock burst\n")
        finally:
            server.process.send_signal(signal.SIGCONT)
        self.assertAllSame(server)
        figures = server.metrics()
        self.assertGreaterEqual(figures["condserve_watch_overflows_total"], 1, server.text())
        self.assertGreaterEqual(figures["condserve_fallbacks_total"], 1)
        self.assertIn("overflowed", server.text())
        server.wait_trusted()
        self.assertGreaterEqual(server.metrics()["condserve_watch_resyncs_total"], 1)
        write(os.path.join(burst, "b00002"), b"dead and alive\n")
        self.assertAllSame(server)

    def test_cut_at_max_and_time_limit(self):
        server = self.start()
        status, _, body = server.search("spin or lock", max="5")
        lines, summary = normalised(body)
        self.assertEqual(lines.count(b'"type":"match"'), 5)
        self.assertTrue(summary["cut"])
        full = condgrep("spin or lock", [self.root], context=1)
        want = json.loads(full.splitlines()[-1])
        self.assertEqual(summary["selected_lines"], want["data"]["stats"]["matched_lines"])

        def matches(output):
            return [(e["data"]["path"]["text"], e["data"]["line_number"])
                    for e in map(json.loads, filter(lambda l: l != b"--", output.splitlines()))
                    if e.get("type") == "match"]

        for most in (1, 7, 50, 333):  # the first lines, whichever thread found them
            body = server.search("spin or lock", max=str(most), context="1")[2]
            self.assertEqual(matches(body), matches(full)[:most], most)
            self.assertEqual(normalised(body)[1]["selected_lines"],
                             want["data"]["stats"]["matched_lines"])
        write(os.path.join(self.root, "big", "big.c"), b"spin lock\n" * 3000000)
        slow = self.start("--time-limit=1")
        status, _, body = slow.search("spin", context="3")
        self.assertEqual(status, 200)
        self.assertTrue(normalised(body)[1]["stopped"])
        self.assertEqual(slow.search("spin")[0], 200)  # and it answers still

    def test_check_status_takes_no_word_of_the_watch(self):
        server = self.start("--check-status")
        server.wait_trusted()  # the watch vouches, but is not asked
        with open(os.path.join(self.root, "d0", "e0", "f000.c"), "ab") as f:
            f.write(b"spin lock checked\n")
        self.assertAllSame(server)
        # All but `not page`, which holds in any file: the index cannot narrow it.
        self.assertEqual(server.metrics()["condserve_fallbacks_total"], len(self.CASES) - 1)

    def test_bad_command_lines(self):
        """A command line that cannot be used exits with status 2 and a
        one-line reason naming the option, before anything is served."""
        cases = [
            (["--threads=0"], "--threads takes a number from 1 to 4096"),
            (["-j", "x"], "--threads takes a number from 1 to 4096"),
            (["--max-queries=0"], "--max-queries takes a number from 1 to 4096"),
            (["--workers=5000"], "--workers takes a number from 1 to 4096"),
            (["--time-limit=0"], "--time-limit takes milliseconds, from 1 to 3600000"),
            (["--cache-size=-1"], "--cache-size takes mebibytes, from 0 to 65536"),
            (["--listen=nohost"], "--listen takes HOST:PORT, not nohost"),
            (["--bogus=1"], "unknown option or missing value: --bogus"),
        ]
        for args, reason in cases:
            result = subprocess.run([CONDSERVE] + args + [self.root],
                                    capture_output=True, timeout=30)
            self.assertEqual(result.returncode, 2, args)
            self.assertEqual(result.stderr.decode().splitlines()[0],
                             "condserve: " + reason, args)
        result = subprocess.run([CONDSERVE, "--help"], capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"-j, --threads=N", result.stdout)

    def test_explain_and_bad_requests(self):
        server = self.start()
        status, headers, body = server.get("/api/explain?q=" + urllib.parse.quote("a and (b"))
        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertEqual((answer["ok"], answer["error"], answer["column"]),
                         (False, "unbalanced_parentheses", 7))
        answer = json.loads(server.get("/api/explain?q=spin+and+not+lock")[2])
        self.assertEqual(answer["required"], ["spin"])
        self.assertFalse(answer["never_true"])
        self.assertTrue(json.loads(server.get("/api/explain?q=a+and+not+a")[2])["never_true"])
        for path, code in [
                ("/api/search?q=a+and+(b", 400),   # refused condition
                ("/api/search", 400),              # no q
                ("/api/search?q=a&q=b", 400),
                ("/api/search?q=a&max=x", 400),
                ("/api/search?q=a&context=99999", 400),
                ("/api/search?q=a&bogus=1", 400),
                ("/api/search?q=" + "a" * 300, 400),  # past 255 bytes
                ("/api/file?path=" + "x", 403),
                ("/nothing-here", 404)]:
            status, _, body = server.get(path)
            self.assertEqual(status, code, path)
        status, _, body = server.get("/api/search?q=a+and+(b")
        self.assertEqual(json.loads(body)["column"], 7)

    def test_files_and_hostile_paths(self):
        outside = os.path.join(self.tmp, "secret.txt")
        write(outside, b"secret\n")
        os.symlink(outside, os.path.join(self.root, "link.c"))
        os.symlink(self.tmp, os.path.join(self.root, "updir"))
        write(os.path.join(self.root, ".hidden", "h.c"), b"spin\n")
        script = os.path.join(self.root, "<script>alert(1)</script>.c")
        write(script, b"<script>alert('spin')</script>\n")
        server = self.start()
        quote = urllib.parse.quote
        status, headers, body = server.get(
            "/api/file?path=%s&start=2&end=3" % quote(os.path.join(self.root, "d0/e0/f000.c")))
        self.assertEqual(status, 200, body)
        with open(os.path.join(self.root, "d0/e0/f000.c"), "rb") as f:
            want = f.read().decode().split("\n")[1:3]
        got = json.loads(body)
        self.assertEqual([line["text"] for line in got["lines"]], [w for w in want if w] or [])
        refused = [os.path.join(self.root, "..", "secret.txt"),
                   self.root + "/d0/../../secret.txt",
                   outside, "/etc/passwd", "secret.txt", "../secret.txt",
                   os.path.join(self.root, "link.c"),
                   os.path.join(self.root, "updir", "secret.txt"),
                   os.path.join(self.root, ".hidden", "h.c"),
                   self.root + "//d0/e0/f000.c", self.root + "/./d0/e0/f000.c",
                   self.root + "/d0/e0/f000.c\0"]
        for path in refused:
            status, _, body = server.get("/api/file?path=" + quote(path))
            self.assertIn(status, (403, 404), path)
            self.assertNotIn(b"secret", body)
        self.assertEqual(server.get("/api/file?path=" + quote(self.root + "/d0"))[0], 404)
        status, headers, body = server.search("alert")
        self.assertEqual(headers["Content-Type"], "application/x-ndjson")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertIn("default-src 'self'", headers["Content-Security-Policy"])
        self.assertIn(json.dumps(script).encode()[1:-1], body)
        self.assertSame(server, "alert", {})
        status, headers, body = server.get("/api/file?path=" + quote(script))
        self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
        status, headers, body = server.get("/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertEqual(headers["Content-Security-Policy"].split(";")[0], "default-src 'self'")
        self.assertNotIn("Access-Control-Allow-Origin", headers)

    def test_hostile_connections(self):
        server = self.start("--max-queries=2", "--workers=16", "--client-timeout=1")
        for host, code in [("evil.example:%d" % server.port, 421),
                           ("127.0.0.1.evil.example", 421), ("localhost:%d" % server.port, 200),
                           ("127.0.0.1:%d" % server.port, 200)]:
            self.assertEqual(server.get("/healthz", {"Host": host})[0], code, host)

        def raw(data, wait=5.0):
            with socket.create_connection(("127.0.0.1", server.port), timeout=wait) as s:
                s.sendall(data)
                return s.recv(200)

        self.assertIn(b" 421 ", raw(b"GET /healthz HTTP/1.1\r\n\r\n"))  # no Host
        self.assertIn(b" 414 ", raw(b"GET /api/search?q=" + b"a" * 10000 + b" HTTP/1.1\r\n"
                                    b"Host: localhost\r\n\r\n"))
        long_header = raw(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nX: " + b"a" * 10000
                          + b"\r\n\r\n")
        self.assertTrue(long_header == b"" or b" 4" in long_header[:13], long_header)
        self.assertIn(b" 405 ", raw(b"POST /api/search HTTP/1.1\r\nHost: localhost:%d\r\n"
                                    b"Content-Length: 0\r\n\r\n" % server.port))
        # Slow clients hold a connection each, but not the server.
        slow = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(10)]
        for s in slow:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: loc")
        start = time.monotonic()
        self.assertEqual(server.get("/healthz")[0], 200)
        time.sleep(1.5)  # past the client time-out
        for s in slow:
            s.settimeout(2)
            answer = b""
            try:  # an answer (400) or none, then the end of the connection
                while chunk := s.recv(4096):
                    answer += chunk
            except ConnectionResetError:
                pass
            self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 400"), answer)
            s.close()
        self.assertLess(time.monotonic() - start, 10)
        # 10,000 connections at once that send nothing: they wait for the 16
        # workers, each let go at the client time-out, and a client that comes
        # among them is answered by the next worker free, not after them all;
        # the server answers after they have gone.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        room = 10200 if hard == resource.RLIM_INFINITY else min(10200, hard)
        most = room - 200
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, room), hard))
        crowd = []
        try:
            # They come in waves no longer than half the kernel's queue of
            # connections not yet taken, each once the server has taken the
            # one before: a wave that overflowed it would leave connections
            # the kernel sends again only seconds later, arriving after the
            # client (the kernel's pace, not the server's), 30 s at most.
            wave = max(16, min(4096, kernel_backlog()) // 2)
            deadline = time.monotonic() + 30
            while len(crowd) < most and time.monotonic() < deadline:
                waiting, pending = select.poll(), min(wave, most - len(crowd))
                for _ in range(pending):
                    s = socket.socket()
                    s.setblocking(False)
                    crowd.append(s)
                    s.connect_ex(("127.0.0.1", server.port))
                    waiting.register(s, select.POLLOUT)
                while pending and time.monotonic() < deadline:
                    for fd, _ in waiting.poll(100):
                        waiting.unregister(fd)
                        pending -= 1
                while untaken(server.port) and time.monotonic() < deadline:
                    time.sleep(0.01)
            self.assertEqual(len(crowd), most)
            start = time.monotonic()
            self.assertEqual(server.get("/healthz", timeout=20)[0], 200)
            self.assertLess(time.monotonic() - start, 10)
        finally:
            for s in crowd:
                s.close()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(server.get("/healthz", timeout=20)[0], 200)
        # Searches beyond the limit are told to come back.
        write(os.path.join(self.root, "big", "big.c"), b"spin lock\n" * 1000000)
        codes, retry = [], []

        def one():
            status, headers, _ = server.search("spin", max="1")
            codes.append(status)
            retry.append(headers.get("Retry-After"))

        threads = [threading.Thread(target=one) for _ in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertIn(503, codes)
        self.assertIn(200, codes)
        self.assertEqual({r for c, r in zip(codes, retry) if c == 503}, {"1"})
        self.assertEqual(server.get("/healthz")[0], 200)

    def test_stop_drains_and_restart_after_kill_is_exact(self):
        write(os.path.join(self.root, "big", "big.c"), b"spin lock\n" * 400000)
        # The search under way ends by its time limit at the latest, so that
        # the stop's drain is bounded in a sanitizer build too.
        server = self.start("--time-limit=10000")
        server.wait_trusted()
        result = {}

        def slow():
            result["answer"] = server.search("spin and lock", max="1000000")

        thread = threading.Thread(target=slow)
        thread.start()
        time.sleep(0.05)
        self.assertEqual(server.stop(signal.SIGTERM), 0)
        thread.join(30)
        if "answer" in result:  # the search under way was finished whole
            self.assertEqual(result["answer"][0], 200)
            self.assertFalse(normalised(result["answer"][2])[1]["stopped"])
        self.assertIn("stopped", server.text())
        server = self.start()
        server.wait_trusted()
        server.stop(signal.SIGKILL)
        write(os.path.join(self.root, "d1", "e1", "after.c"), b"fault and retry and queue\n")
        with open(os.path.join(self.root, "d0", "e0", "f000.c"), "ab") as f:
            f.write(b"spin lock killed\n")
        server = self.start()
        self.assertAllSame(server)
        server.wait_trusted()
        self.assertAllSame(server)

    def condgrep_here(self, *args):
        env = dict(os.environ, CONDGREP_INDEX=self.index)
        result = subprocess.run([CONDGREP, "-j", "2"] + list(args), env=env,
                                capture_output=True, timeout=60)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        return result.stdout

    def test_condgrep_asks_a_running_server(self):
        server = self.start()
        server.wait_trusted()
        socket_path = os.path.join(self.index, "condserve.sock")
        self.assertEqual(os.stat(socket_path).st_mode & 0o777, 0o600)
        write(os.path.join(self.root, "d0", "e1", "new.c"), b"spin and lock, new\n")
        with open(os.path.join(self.root, "d1", "e0", "f001.c"), "ab") as f:
            f.write(b"spin lock appended\n")
        for args in (["spin and lock"], ["-c", "dead and not mutex"], ["-l", "irq or wait"]):
            self.assertEqual(self.condgrep_here(*args, self.root),
                             self.condgrep_here("--no-index", *args, self.root), args)
        server.stop()
        self.assertFalse(os.path.exists(socket_path))
        # A server that vouches for a stale index: condgrep believes its own
        # user's socket, and no other.
        target = os.path.join(self.root, "d2", "e2", "f002.c")
        with open(target, "ab") as f:
            f.write(b"zzzfresh\n")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(socket_path)
        os.chmod(socket_path, 0o600)
        listener.listen(8)
        listener.settimeout(0.2)
        answer = b"\0".join([b"condserve-changes-1", b"T", b"R" + self.root.encode(), b"E", b""])
        done = threading.Event()

        def fake():
            while not done.is_set():
                try:
                    client, _ = listener.accept()
                except socket.timeout:
                    continue
                client.sendall(answer)
                client.close()

        thread = threading.Thread(target=fake)
        thread.start()
        try:
            self.assertNotIn(target.encode(), self.condgrep_here("zzzfresh", self.root))
            os.chmod(socket_path, 0o644)
            self.assertIn(target.encode(), self.condgrep_here("zzzfresh", self.root))
            if os.geteuid() == 0:
                os.chmod(socket_path, 0o600)
                os.chown(socket_path, 65534, -1)
                self.assertIn(target.encode(), self.condgrep_here("zzzfresh", self.root))
            answer = b"garbage"
            os.chown(socket_path, os.geteuid(), -1)
            self.assertIn(target.encode(), self.condgrep_here("zzzfresh", self.root))
        finally:
            done.set()
            thread.join(5)
            listener.close()
        os.unlink(socket_path)
        self.assertIn(target.encode(), self.condgrep_here("zzzfresh", self.root))

    def wait_folded(self, server, seconds=30):
        """Until an update of the index has dropped every change's record."""
        deadline = time.monotonic() + seconds
        before = server.metrics()["condserve_index_updates_total"]
        while True:
            figures = server.metrics()
            if (figures["condserve_index_updates_total"] > before
                    and figures["condserve_overlay_entries"] == 0):
                return
            if time.monotonic() > deadline:
                raise AssertionError("the index was never brought up to date: " + server.text())
            time.sleep(0.05)

    def test_kept_results_never_outlive_a_change(self):
        server = self.start()
        server.wait_trusted()
        self.assertAllSame(server)
        hits = server.metrics()["condserve_cache_hits_total"]
        self.assertAllSame(server)  # the same searches again: from the cache
        self.assertGreater(server.metrics()["condserve_cache_hits_total"], hits)
        victim = os.path.join(self.root, "d1", "e1", "f001.c")
        moved = os.path.join(self.root, "d2")

        def append():
            with open(victim, "ab") as f:
                f.write(b"spin lock dead retry fault queue irq page\n")

        def replace_directory():  # the same paths, other files
            os.rename(moved, moved + ".old")
            generate(moved, random.Random(99), files=20)

        for change in (append, lambda: os.truncate(victim, 5), replace_directory):
            # No search between the change and the drop of its record, which
            # would put a fresh result in place of the kept one.
            change()
            self.wait_folded(server)
            self.assertAllSame(server)
        server.stop()
        none = self.start("--cache-size=0")
        none.wait_trusted()
        self.assertAllSame(none)
        self.assertAllSame(none)
        self.assertEqual(none.metrics()["condserve_cache_results"], 0)

    # condgrep's options through the server, each with whether the server's
    # list can answer it (else condgrep walks, as without a server).
    LISTED = [
        (["spin and lock"], True),
        (["-n", "--column", "-b", "dead and not mutex"], True),
        (["-l", "irq or wait"], True),
        (["-c", "--files", "fault and retry"], True),  # selected files only
        (["-C2", "--heading", "spin and dead"], True),
        (["-o", "--case-sensitive", "spin and lock"], True),
        (["-w", "-m1", "-H", "page and fault"], True),
        (["--json", "lock and queue"], True),
        (["--include=f0*", "--exclude-dir=e1", "spin or lock"], True),
        (["-T", "c", "spin and lock"], True),
        (["--binary-files=text", "spin and dead"], True),
        (["-e", "spin and irq", "-e", "page and zzznone", "--which"], True),
        (["zqxjv and qqzxw"], True),  # no file holds it
        (["-c", "spin"], False),  # a count of 0 for every file
        (["-L", "spin"], False),  # names the files without
        (["--hidden", "spin and lock"], False),
        (["-t", "c", "spin and lock"], False),  # a type lets hidden files in
        (["-g", "!d1/**", "spin and lock"], False),
        (["--max-depth=2", "spin"], False),
        (["--no-ignore", "spin and lock"], False),
        (["spin or not lock"], False),  # no required word: nothing to list
    ]

    def run_condgrep(self, *args, cwd=None, timeout=60, groups=None):
        env = dict(os.environ, CONDGREP_INDEX=self.index)
        result = subprocess.run([os.path.abspath(CONDGREP), "-j", "2"] + list(args),
                                env=env, cwd=cwd,
                                stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=timeout, extra_groups=groups)
        out = result.stdout
        if "--json" in args:
            out = normalised(out)[0]  # the summary counts the files read
        return result.returncode, out, result.stderr

    def answers(self, server):
        figures = server.metrics()
        return (figures['condserve_local_answers_total{kind="files"}'],
                figures['condserve_local_answers_total{kind="changes"}'])

    def assertListedSame(self, server, operands, cwd=None):
        for args, listed in self.LISTED:
            before = self.answers(server)
            got = self.run_condgrep(*args, *operands, cwd=cwd)
            after = self.answers(server)
            want = self.run_condgrep("--no-index", *args, *operands, cwd=cwd)
            self.assertEqual(got, want, (args, operands))
            kind = 0 if listed else 1
            self.assertEqual(after[kind], before[kind] + 1, (args, "listed" if listed else "walked"))

    def test_condgrep_reads_the_files_the_server_lists(self):
        write(os.path.join(self.root, ".hidden.c"), b"spin lock hidden\n")
        write(os.path.join(self.root, ".hdir", "x.c"), b"spin lock in a hidden directory\n")
        write(os.path.join(self.root, "d3", ".ignore"), b"e2/\n")
        server = self.start()
        server.wait_trusted()
        sub = os.path.join(self.root, "d1")
        self.assertListedSame(server, [self.root])
        self.assertListedSame(server, [sub, self.root + "/"])  # two operands
        self.assertListedSame(server, [], cwd=self.root)  # the current directory
        self.assertListedSame(server, ["."], cwd=sub)
        # While the server runs: a new file, an edit, a deletion, a new
        # directory; each seen by the next search.
        write(os.path.join(self.root, "d0", "e1", "new.c"), b"spin and lock, new\n")
        with open(os.path.join(self.root, "d1", "e0", "f001.c"), "ab") as f:
            f.write(b"spin lock appended irq\n")
        os.unlink(os.path.join(self.root, "d2", "e2", "f002.c"))
        write(os.path.join(self.root, "n1", "n2", "deep.c"), b"dead spin lock page fault\n")
        self.assertListedSame(server, [self.root])
        # The searches made in the background for the conditions asked kept
        # results that left unread files the condition selects no line of.
        self.assertGreater(server.metrics()["condserve_local_unselected_total"], 0)
        # A condgrep of other groups than the server's may read other files
        # than the server may: it is told the changes, and walks.
        if os.geteuid() == 0:
            before = self.answers(server)
            self.assertEqual(self.run_condgrep("spin and lock", self.root, groups=[54321]),
                             self.run_condgrep("--no-index", "spin and lock", self.root))
            self.assertEqual(self.answers(server), (before[0], before[1] + 1))
        # Directories the server's walk does not enter, or does not serve,
        # are walked by condgrep itself.
        for operands in ([os.path.join(self.root, ".hdir")],
                         [os.path.join(self.root, "d3", "e2")], [self.tmp]):
            before = self.answers(server)
            self.assertEqual(self.run_condgrep("spin and lock", *operands),
                             self.run_condgrep("--no-index", "spin and lock", *operands))
            self.assertEqual(self.answers(server)[0], before[0], operands)

    def test_condgrep_through_a_server_of_nested_trees(self):
        inner = os.path.join(self.root, "d1")
        server = self.start(trees=[self.root, inner])  # the inner one walked twice
        server.wait_trusted()
        for operands in ([inner], [self.root], [inner, self.root]):
            before = self.answers(server)
            self.assertEqual(self.run_condgrep("-n", "spin or lock", *operands),
                             self.run_condgrep("--no-index", "-n", "spin or lock", *operands))
            # Its list cannot tell which walk a file came from: condgrep walks.
            self.assertEqual(self.answers(server), (before[0], before[1] + 1), operands)

    def test_condgrep_falls_back_from_a_socket_it_cannot_take(self):
        socket_path = os.path.join(self.index, "condserve.sock")
        os.makedirs(self.index, mode=0o700)
        target = os.path.join(self.root, "d2", "e2", "f002.c")
        with open(target, "ab") as f:
            f.write(b"zzzfresh\n")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(socket_path)
        os.chmod(socket_path, 0o600)
        listener.listen(8)
        listener.settimeout(0.2)
        # A list naming no file to read: believed, the fresh file is missed.
        reply = [b"\0".join([b"condserve-list-2", b"T", b"L", b"O", b"S200", b"E", b""])]
        done = threading.Event()

        def fake():
            while not done.is_set():
                try:
                    client, _ = listener.accept()
                except socket.timeout:
                    continue
                client.settimeout(5)
                question = b""
                while not question.endswith(b"\0E\0"):
                    piece = client.recv(4096)
                    if not piece:
                        break
                    question += piece
                if reply[0] is not None:
                    client.sendall(reply[0])
                    client.close()
                else:  # never answers; closed once condgrep has given up
                    done.wait(3)
                    client.close()

        thread = threading.Thread(target=fake)
        thread.start()
        try:
            self.assertNotIn(target.encode(), self.run_condgrep("zzzfresh", self.root)[1])
            # Not the user's own: nothing taken from it.
            os.chmod(socket_path, 0o644)
            self.assertIn(target.encode(), self.run_condgrep("zzzfresh", self.root)[1])
            os.chmod(socket_path, 0o600)
            # A list for a directory not asked about, an answer in an unknown
            # protocol, a list with a bad count: nothing taken from them.
            for bad in ([b"condserve-list-2", b"T", b"L", b"O", b"O", b"S1", b"E", b""],
                        [b"condserve-list-3", b"T", b"L", b"O", b"S1", b"E", b""],
                        [b"condserve-list-2", b"T", b"L", b"O", b"Sx", b"E", b""]):
                reply[0] = b"\0".join(bad)
                self.assertIn(target.encode(), self.run_condgrep("zzzfresh", self.root)[1], bad)
            # One that does not answer: condgrep searches alone, in time.
            reply[0] = None
            start = time.monotonic()
            self.assertIn(target.encode(),
                          self.run_condgrep("zzzfresh", self.root, timeout=20)[1])
            self.assertLess(time.monotonic() - start, 10)
        finally:
            done.set()
            thread.join(10)
            listener.close()
        os.unlink(socket_path)

    def test_clients_of_the_first_protocol_are_answered_in_it(self):
        server = self.start()
        server.wait_trusted()
        socket_path = os.path.join(self.index, "condserve.sock")
        real = os.path.realpath(self.root).encode()
        for question in (b"",  # an older condgrep sends nothing
                         b"condserve-list-9\0Cspin\0D" + real + b"\0E\0"):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
                client.settimeout(10)
                client.connect(socket_path)
                client.sendall(question)
                answer = b""
                while True:
                    piece = client.recv(65536)
                    if not piece:
                        break
                    answer += piece
            records = answer.split(b"\0")
            self.assertEqual(records[:2], [b"condserve-changes-1", b"T"], question)
            self.assertIn(b"R" + real, records)
            self.assertEqual(records[-2:], [b"E", b""])

    def test_changed_files_are_narrowed_by_their_trigrams(self):
        server = self.start()
        server.wait_trusted()
        # The index is kept from taking the changes (its lock held, as by
        # another update), so that they stay changed files of the overlay.
        lock = open(os.path.join(self.index, "lock"), "rb")
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            paths = [os.path.join(self.root, "d%d" % (i % 5), "new", "n%03d.c" % i)
                     for i in range(200)]
            # Some big enough to be summed up as they are read, some of those
            # holding the conditions' words.
            filler = b"".join(b"nothing to see here, line %d\n" % n for n in range(200))
            for i, path in enumerate(paths):
                big = filler + (b"spin lock dead\n" if i % 20 == 4 else b"") if i % 4 == 0 else b""
                write(path, big or b"nothing to see here\n")
            self.assertAllSame(server)  # read, and their trigrams asked for
            deadline = time.monotonic() + 30
            while server.metrics()["condserve_overlay_trigram_files"] < len(paths):
                self.assertLess(time.monotonic(), deadline, server.text())
                time.sleep(0.05)
            self.assertAllSame(server)  # left unread, as their trigrams show
            # Changed after their trigrams were taken: read again.
            write(paths[7], b"spin lock dead queue fault retry irq wait page mutex\n")
            with open(paths[8], "ab") as f:
                f.write(b"spin and lock and dead\n")
            os.rename(paths[9], paths[10])
            self.assertAllSame(server)
        finally:
            lock.close()

    def test_several_trees(self):
        other = os.path.join(self.tmp, "other")
        generate(other, random.Random(3), files=30)
        server = self.start(trees=[self.root, other])
        server.wait_trusted()
        self.assertAllSame(server, [self.root, other])
        for operands in ([other], [other, self.root]):  # condgrep through its list
            before = self.answers(server)[0]
            self.assertEqual(self.run_condgrep("-n", "spin or lock", *operands),
                             self.run_condgrep("--no-index", "-n", "spin or lock", *operands))
            self.assertEqual(self.answers(server)[0], before + 1, operands)
        status, _, body = server.get("/api/file?path=" + urllib.parse.quote(
            os.path.join(other, "d0", "e0", "f000.c")))
        self.assertEqual(status, 200)

    def test_the_kept_list_follows_changes_of_names(self):
        """The list of the walk's files is brought up to date by listing
        again only what changed: after each kind of change the search that
        shows every file (each holds `mark`) equals condgrep's, in the
        walk's order, and no list was made by walking everything again. A
        tree is served inside another too, so that its files are listed
        twice."""
        tree = os.path.join(self.tmp, "names")
        inner = os.path.join(tree, "z")

        def mark(*parts):  # and `uno` in some, for the index to narrow
            name = "/".join(parts)
            write(os.path.join(tree, *parts),
                  b"mark %s%s\n" % (name.encode(), b" uno" if len(name) % 3 == 0 else b""))

        for parts in [("m.c",), ("a", "a1.c"), ("a", "a2.c"), ("a", "b", "b1.c"),
                      ("a", "b", "c", "c1.c"), ("a.x", "ax.c"), ("ab", "ab.c"),
                      ("z", "z1.c"), ("z", "keep.h"), ("q", "x1.c"), ("q", "y1.c"),
                      ("q", "q2", "x2.c")]:
            mark(*parts)
        for empty in ("e", "e2"):
            os.makedirs(os.path.join(tree, empty))  # walked, with no file yet
        write(os.path.join(tree, "q", ".gitignore"), b"x*\n")  # not yet a repository
        server = self.start(trees=[tree, inner])
        server.wait_trusted()

        def check(what):
            for condition, options in (("mark", {}), ("mark", {"files": "1", "path": ["*.c"]}),
                                       ("uno and mark", {})):
                with self.subTest(what, condition=condition, **options):
                    self.assertSame(server, condition, options, [tree, inner])

        check("as walked")
        walks = server.metrics()["condserve_list_walks_total"]
        steps = [
            ("directories made", lambda: (
                mark("a", "b", "new", "deep", "n.c"), mark("a.b", "ab.c"),
                mark("a", "b0", "b0.c"), mark("e", "e.c"), mark("z", "new", "zn.c"))),
            ("removed", lambda: (
                shutil.rmtree(os.path.join(tree, "a", "b", "c")),
                os.unlink(os.path.join(tree, "a", "a1.c")))),
            ("renamed", lambda: (
                os.rename(os.path.join(tree, "a", "b"), os.path.join(tree, "z", "moved")),
                os.rename(os.path.join(tree, "ab"), os.path.join(tree, ".hidden")),
                os.rename(os.path.join(tree, "a.x"), os.path.join(tree, "0first")))),
            ("an ignore file made", lambda: write(os.path.join(inner, ".ignore"), b"moved/\n")),
            ("an ignore file changed", lambda: write(os.path.join(inner, ".ignore"), b"*.h\n")),
            ("an ignore file above a served tree", lambda: write(
                os.path.join(tree, ".ignore"), b"zn.c\n")),
            ("a repository made", lambda: os.makedirs(os.path.join(tree, "q", ".git"))),
            ("a directory moved onto an empty one", lambda: (
                mark("w", "w.c"), os.rename(os.path.join(tree, "w"), os.path.join(tree, "e2")))),
            ("a file made a directory", lambda: (
                os.unlink(os.path.join(inner, "z1.c")), mark("z", "z1.c", "in.c"))),
        ]
        for what, change in steps:
            change()
            check(what)

        # A burst across many directories, new and old, while searches run.
        stop = threading.Event()
        statuses = []

        def searching():
            while not stop.is_set():
                statuses.append(server.search("mark")[0])

        searchers = [threading.Thread(target=searching) for _ in range(4)]
        for thread in searchers:
            thread.start()
        try:
            for i in range(600):
                mark("burst%02d" % (i % 30), "sub%d" % (i % 3), "f%03d.c" % i)
                mark("z", "moved", "b%03d.c" % i) if i % 50 == 0 else None
        finally:
            stop.set()
            for thread in searchers:
                thread.join()
        self.assertTrue(statuses and set(statuses) == {200}, statuses[:5])
        check("after a burst")
        # Once the index holds every file, a list made from the one before
        # keeps its files' places in the index.
        deadline = time.monotonic() + 20
        while server.metrics()["condserve_overlay_entries"] != 0:
            self.assertLess(time.monotonic(), deadline, server.text())
            time.sleep(0.05)
        check("indexed")
        shutil.rmtree(os.path.join(tree, "burst03"))
        mark("burst03", "again.c")
        mark("0first", "new.c")
        check("indexed, then changed")
        figures = server.metrics()
        self.assertEqual(figures["condserve_list_walks_total"], walks)
        self.assertGreaterEqual(figures["condserve_list_updates_total"], len(steps) + 1)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    CONDSERVE, CONDGREP = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
