#!/usr/bin/env python3
"""condgrep's index against Debian's codesearch (cindex builds a trigram
index, csearch queries it) on the Linux kernel source tree: build time, peak
memory and index size; incremental updates after touching one file and 1 % of
the files; and query latency, warm (with condgrep's freshness check, with
--stale-ok, and without the index) and cold (with --cold: the page cache
dropped before condgrep's and before csearch's first query, twice in all).
Answers are checked: condgrep with and without its index must print the same
bytes, and csearch's matching lines, where a regular expression says the same,
are counted beside condgrep's.

Usage: index_bench.py [PATH_TO_condgrep] [RUNS] [--cold]
The corpus is bench/condgrep_bench.py's (Debian's linux-source, unpacked once
into ~/.cache/condengine-bench). The two indexes are built in
$CONDGREP_INDEX and $CSEARCHINDEX when those are set (whatever is there is
removed first and at the end), otherwise under that cache."""

import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
CONDGREP = os.path.abspath(ARGS[0] if ARGS else "build/tools/condgrep/condgrep")
RUNS = int(ARGS[1]) if len(ARGS) > 1 else 5
COLD = "--cold" in sys.argv

sys.path.insert(0, HERE)
import condgrep_bench  # noqa: E402  (the corpus, shared with the other benchmarks)

# name, condgrep's condition arguments, csearch's (None: no regular
# expression says the same)
QUERIES = [
    ("rare conjunction", ["spinlock and deadlock"],
     ["(?i)spinlock.*deadlock|deadlock.*spinlock"]),
    ("common word", ["mutex_lock"], ["(?i)mutex_lock"]),
    ("with not", ["kmalloc and not kfree"], None),
    ("or of three words", ["spin_lock or mutex_lock or rcu_read_lock"],
     ["(?i)spin_lock|mutex_lock|rcu_read_lock"]),
    ("no required word", ["(spin_lock and not spin_unlock) or (mutex_lock and mutex_unlock)"],
     None),
    ("set of two conditions", ["-e", "spinlock and deadlock", "-e", "kretprobe and handler"],
     None),
    ("whole files, -l", ["--files", "-l", "spinlock and deadlock"], None),
]


def run(command, env):
    """Runs `command`; returns seconds, peak memory in MiB and stdout."""
    start = time.perf_counter()
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        sys.exit("failed: %s" % " ".join(command))
    return seconds, usage.ru_maxrss / 1024, out


def median(command, env, runs=RUNS):
    times = []
    for _ in range(runs):
        seconds, _, out = run(command, env)
        times.append(seconds)
    return statistics.median(times), out


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def touch(paths):
    now = time.time()
    for path in paths:
        os.utime(path, (now, now))


def main():
    root = condgrep_bench.corpus()
    work = os.path.join(condgrep_bench.CACHE, "index-bench")
    env = dict(os.environ)
    env.setdefault("CONDGREP_INDEX", os.path.join(work, "condgrep"))
    env.setdefault("CSEARCHINDEX", os.path.join(work, "csearchindex"))

    def remove_indexes():
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(env["CONDGREP_INDEX"], ignore_errors=True)
        if os.path.exists(env["CSEARCHINDEX"]):
            os.remove(env["CSEARCHINDEX"])

    remove_indexes()
    os.makedirs(work)
    files = sorted(os.path.join(d, n) for d, _, ns in os.walk(root) for n in ns
                   if os.path.isfile(os.path.join(d, n)) and
                   not os.path.islink(os.path.join(d, n)))
    rows = []

    ours_build, ours_memory, _ = run([CONDGREP, "--index", root], env)
    theirs_build, theirs_memory, _ = run(["cindex", root], env)
    ours_size = os.path.getsize(os.path.join(env["CONDGREP_INDEX"], "index"))
    theirs_size = os.path.getsize(env["CSEARCHINDEX"])
    rows.append(("build, all threads (s)", ours_build, theirs_build))
    rows.append(("build peak memory (MiB)", ours_memory, theirs_memory))
    rows.append(("index size (MiB)", ours_size / 2**20, theirs_size / 2**20))
    time.sleep(1.1)  # file times settle before they are trusted

    update_one = []
    for i in range(RUNS):
        touch([files[i * 997 % len(files)]])
        update_one.append(run([CONDGREP, "--index"], env)[0])
    touch(files[::100])
    update_many = run([CONDGREP, "--index"], env)[0]
    reindex = run(["cindex"], env)[0]  # cindex can only index everything again
    rows.append(("update after touching 1 file (s)", statistics.median(update_one), reindex))
    rows.append(("update after touching 1 % of files (s)", update_many, reindex))
    time.sleep(1.1)
    run([CONDGREP, "--index"], env)

    print("corpus: %s, %d files" % (root, len(files)))
    print("\n| | condgrep | codesearch | codesearch / condgrep |\n|---|---|---|---|")
    for name, ours, theirs in rows:
        print("| %s | %.3g | %.3g | %.2f |" % (name, ours, theirs, theirs / ours))

    print("\n| query (warm, s) | condgrep | --stale-ok | --no-index | csearch | "
          "csearch / condgrep | lines (condgrep, csearch) |\n|---|---|---|---|---|---|---|")
    for name, condition, regex in QUERIES:
        indexed, out = median([CONDGREP, "-uu", "-n", *condition, root], env)
        stale, _ = median([CONDGREP, "-uu", "--stale-ok", "-n", *condition, root], env)
        scanned, scan_out = median([CONDGREP, "-uu", "--no-index", "-n", *condition, root],
                                    env)
        if out != scan_out:
            sys.exit("condgrep's answer with the index differs for %s" % condition)
        lines = out.count(b"\n")
        theirs, their_lines = "-", "-"
        if regex:
            seconds, their_out = median(["csearch", "-n", *regex], env)
            theirs = seconds
            their_lines = their_out.count(b"\n")
        ratio = "%.1f" % (theirs / indexed) if regex else "-"
        print("| %s | %.3f | %.3f | %.3f | %s | %s | %d, %s |" % (
            name, indexed, stale, scanned,
            "%.3f" % theirs if regex else "-", ratio, lines, their_lines))

    if COLD:
        # The page cache is dropped twice only (the machine is shared): once
        # before condgrep's query, once before csearch's, for the first query.
        name, condition, regex = QUERIES[0]
        drop_caches()
        ours, _, ours_out = run([CONDGREP, "-uu", "-n", *condition, root], env)
        drop_caches()
        theirs, _, their_out = run(["csearch", "-n", *regex], env)
        print("\n| query (cold, s) | condgrep | csearch | csearch / condgrep | lines |\n"
              "|---|---|---|---|---|")
        print("| %s | %.3f | %.3f | %.2f | %d, %d |" % (
            name, ours, theirs, theirs / ours, ours_out.count(b"\n"),
            their_out.count(b"\n")))
    remove_indexes()


if __name__ == "__main__":
    main()
