#!/usr/bin/env python3
"""The index as a user meets it: a long --index on a terminal shows one
redrawn progress line (nothing when standard error is not a terminal), a tree
written just before --index is indexed at once, and --index-status speaks to
people (no index yet, sizes in KiB, "1 file").

Usage: index_terminal_test.py CONDGREP
"""
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

CONDGREP = os.path.abspath(sys.argv[1])
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(env, *args):
    return subprocess.run([CONDGREP, *args], env=env, capture_output=True, timeout=120)


def on_terminal(env, *args):
    """Runs condgrep with standard error on a pseudo-terminal; returns its
    exit status and what the terminal got."""
    master, slave = pty.openpty()
    process = subprocess.Popen([CONDGREP, *args], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:  # the terminal's other end is closed
                break
            if not data:
                break
            seen += data
        elif process.poll() is not None:
            break
    status = process.wait(timeout=60)
    os.close(master)
    return status, seen


def big_tree(root):
    """A tree whose update takes a second or so: one large file, its bytes a
    hole (read as zeros, stored as nothing), and a few small ones."""
    os.makedirs(root)
    with open(os.path.join(root, "large.bin"), "wb") as f:
        f.write(b"\0phone\n")
        f.truncate(256 << 20)
    for i in range(5):
        with open(os.path.join(root, "f%d.txt" % i), "w") as f:
            f.write("phone %d\n" % i)


def main():
    base = tempfile.mkdtemp(prefix="condgrep-index-terminal-")
    try:
        env = dict(os.environ, CONDGREP_INDEX=os.path.join(base, "index"))
        none = run(env, "--index-status")
        check(none.returncode == 1 and
              none.stderr == b"condgrep: no index yet; build one with condgrep --index PATH\n",
              "status without an index: %d %r" % (none.returncode, none.stderr))

        tree = os.path.join(base, "tree")
        big_tree(tree)  # written just now: settled by the update itself
        status, seen = on_terminal(env, "--index", tree)
        check(status == 0, "indexed on a terminal")
        lines = re.findall(rb"\rcondgrep: indexing: ([^\r]*?)\x1b\[K", seen)
        check(len(lines) >= 2, "progress redrawn on one line: %r" % seen[:300])
        check(any(re.match(rb"\d+ of 6 files read, (\d+ bytes?|[\d.]+ [KMG]iB), "
                           rb"(\d+ bytes?|[\d.]+ [KMG]iB)/s$", l)
                  for l in lines), "files, bytes and rate shown: %r" % lines[:4])
        check(seen.endswith(b"\r\x1b[K"), "the line is cleared at the end: %r" % seen[-40:])
        check(b"\n" not in seen, "nothing else on the terminal: %r" % seen[-200:])

        piped = run(env, "--index", tree)
        check(piped.returncode == 0 and piped.stderr == b"",
              "no progress when standard error is not a terminal: %r" % piped.stderr)

        shown = run(env, "--index-status")
        text = shown.stdout.decode()
        check(shown.returncode == 0 and "files: 6 indexed, 0 searched directly" in text,
              "files written just before --index are indexed at once: %s" % text)
        check(re.search(r"^bytes: 256\.0 MiB$", text, re.M) is not None,
              "sizes for people: %s" % text)
        check(re.search(r"^size: [\d.]+ KiB, \d+ trigrams$", text, re.M) is not None,
              "index size for people: %s" % text)

        one = os.path.join(base, "one")
        os.makedirs(one)
        with open(os.path.join(one, "only.txt"), "w") as f:
            f.write("x\n")
        single = dict(env, CONDGREP_INDEX=os.path.join(base, "single"))
        built = run(single, "--index", one)
        check(b": 1 file read (2 bytes)," in built.stdout, "one file: %r" % built.stdout)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all index terminal checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
