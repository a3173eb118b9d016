#!/usr/bin/env python3
"""Compares condgrep with ugrep's Boolean mode, a grep -i -F pipeline and an
awk index(tolower($0), ...) program on the Linux kernel source tree, single-
and multi-threaded, after checking that all find the same number of lines.

Usage: condgrep_bench.py [PATH_TO_condgrep] [RUNS]
The corpus comes from Debian's linux-source package, unpacked once into
$XDG_CACHE_HOME/condengine-bench (default ~/.cache/condengine-bench)."""

import glob
import os
import platform
import shlex
import statistics
import subprocess
import sys
import time

CONDGREP = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/tools/condgrep/condgrep")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                     "condengine-bench")
CORES = os.cpu_count()

# name, condgrep condition, ugrep --bool query, grep pipeline stages, awk test
CONDITIONS = [
    ("rare required word", "kretprobe and handler", "kretprobe handler",
     [["kretprobe"], ["handler"]], 'index(l,"kretprobe") && index(l,"handler")'),
    ("common required word", "struct and (lock or mutex)", "struct (lock|mutex)",
     [["struct"], ["lock", "mutex"]], 'index(l,"struct") && (index(l,"lock") || index(l,"mutex"))'),
    ("or of three words", "mutex or semaphore or spinlock", "mutex|semaphore|spinlock",
     [["mutex", "semaphore", "spinlock"]],
     'index(l,"mutex") || index(l,"semaphore") || index(l,"spinlock")'),
    ("with not", "static and not const", "static -const",
     [["static"], ["-v", "const"]], 'index(l,"static") && !index(l,"const")'),
]


def corpus():
    root = os.path.join(CACHE, "linux")
    if os.path.isdir(root):
        return root
    tarballs = glob.glob("/usr/src/linux-source-*.tar.*")
    if not tarballs:
        subprocess.run(["bash", os.path.join(os.path.dirname(__file__), "..", "scripts",
                                             "install-deps.sh"), "linux-source", "ugrep"],
                       check=True)
        tarballs = glob.glob("/usr/src/linux-source-*.tar.*")
    os.makedirs(CACHE, exist_ok=True)
    partial = root + ".partial"
    subprocess.run(["rm", "-rf", partial], check=True)
    os.makedirs(partial)
    subprocess.run(["tar", "-xf", sorted(tarballs)[-1], "-C", partial], check=True)
    (top,) = os.listdir(partial)
    os.rename(os.path.join(partial, top), root)
    os.rmdir(partial)
    return root


def size_of(root):
    total, files = 0, 0
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            if os.path.isfile(path) and not os.path.islink(path):
                total += os.path.getsize(path)
                files += 1
    return total, files


def commands(root, condition, query, stages, awk_test, threads):
    """The commands to time; threads 0 means each tool's own default."""
    grep_stages = ["grep -r -h -a -i -F " + " ".join("-e " + shlex.quote(w) for w in stages[0])
                   + " " + shlex.quote(root)]
    for stage in stages[1:]:
        invert = "-v " if stage[0] == "-v" else ""
        words = stage[1:] if invert else stage
        grep_stages.append("grep -a -i -F " + invert + " ".join("-e " + shlex.quote(w) for w in words))
    awk = ("find %s -type f -print0 | xargs -0 awk '{ l = tolower($0) } %s'"
           % (shlex.quote(root), awk_test))
    # Every tool reads the same files: grep -r and condgrep skip symbolic links
    # met inside directories, so ugrep gets -p (no links) and -. (hidden
    # files too); all treat binary files as text.
    jobs = "-j 1" if threads == 1 else ""
    tools = {
        "condgrep": "%s -a -h %s %s %s" % (CONDGREP, jobs, shlex.quote(condition), shlex.quote(root)),
        "ugrep": "ugrep -r -p -. -a -h -i -F %s --bool %s %s" % (jobs.upper(), shlex.quote(query), shlex.quote(root)),
    }
    if threads == 1:
        tools["grep pipeline"] = " | ".join(grep_stages)
        tools["awk"] = awk
    return tools


def measure(command):
    times, count = [], None
    for _ in range(RUNS):
        start = time.perf_counter()
        out = subprocess.run("LC_ALL=C " + command + " | wc -l", shell=True, check=True,
                             capture_output=True, text=True).stdout
        times.append(time.perf_counter() - start)
        count = int(out.strip())
    return statistics.median(times), count


def main():
    root = corpus()
    total, files = size_of(root)
    print("corpus: %s, %d files, %.1f MiB" % (root, files, total / 2**20))
    print("machine: %s, %d cores; median of %d runs; MiB/s of corpus searched"
          % (platform.machine(), CORES, RUNS))
    measure("cat /dev/null")  # warm nothing, but fail early if the shell is odd
    subprocess.run("find %s -type f -print0 | xargs -0 cat > /dev/null" % shlex.quote(root),
                   shell=True, check=True)  # warm the page cache
    missed = False
    print("| condition | threads | condgrep | ugrep | grep pipeline | awk | lines | condgrep / ugrep |")
    print("|---|---|---|---|---|---|---|---|")
    for name, condition, query, stages, awk_test in CONDITIONS:
        for threads in (1, 0):
            results = {tool: measure(cmd) for tool, cmd in
                       commands(root, condition, query, stages, awk_test, threads).items()}
            counts = {tool: count for tool, (_, count) in results.items()}
            if len(set(counts.values())) != 1:
                print("COUNTS DIFFER for %s: %s" % (condition, counts))
                missed = True
            speed = {tool: total / 2**20 / seconds for tool, (seconds, _) in results.items()}
            ratio = speed["condgrep"] / speed["ugrep"]
            missed |= ratio < 1.5
            cell = lambda tool: "%.0f" % speed[tool] if tool in speed else "-"
            print("| %s | %s | %s | %s | %s | %s | %d | %.2f |"
                  % (name, threads or "all", cell("condgrep"), cell("ugrep"), cell("grep pipeline"),
                     cell("awk"), counts["condgrep"], ratio))
    print("target condgrep >= 1.5 x ugrep on every row: %s" % ("MISSED" if missed else "met"))


if __name__ == "__main__":
    main()
