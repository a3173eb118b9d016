"""Lines per second per worker process: a condition filtering a Dask bag.

Filters the same lines three ways in a distributed.LocalCluster of worker
processes (one thread each, on 127.0.0.1 only, HTTP included, no dashboard):
with condengine's Condition.matches, with Python's re and an equivalent
pattern (lookaheads, IGNORECASE with ASCII so that only A-Z fold, as in the
engine), and with a pure-Python evaluation of the condition as `in` tests on
the line with A-Z lowercased. The lines are in the workers' memory and each way has run once
before timing starts; every way must select the same number of lines. Prints
the median of the repeats.

Usage: /usr/bin/python3 dask_bench.py PYTHON_PACKAGE_DIR [WORKERS] [LINES] [REPEATS]
"""

import logging
import random
import re
import statistics
import sys
import time

if len(sys.argv) < 2:
    raise SystemExit(__doc__)
sys.path.insert(0, sys.argv[1])

import condengine  # noqa: E402
import dask.bag  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

WORKERS = int(sys.argv[2]) if len(sys.argv) > 2 else 2
LINES = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000
REPEATS = int(sys.argv[4]) if len(sys.argv) > 4 else 5

CONDITION = "phone and (mary or sue)"
PATTERN = re.compile(r"(?=.*phone)(?=.*(?:mary|sue))", re.IGNORECASE | re.ASCII)
WORDS = ["phone", "Mary", "sue", "call", "later", "tonight", "PHONE",
         "office", "meeting", "café", "notes", "SUE"]
LOWER_A_TO_Z = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                             "abcdefghijklmnopqrstuvwxyz")


def by_re(line):
    return PATTERN.match(line) is not None


def by_python(line):
    folded = line.translate(LOWER_A_TO_Z)
    return "phone" in folded and ("mary" in folded or "sue" in folded)


def generated_lines(count):
    rng = random.Random(7)
    return [" ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 12)))
            for _ in range(count)]


def timed(bag, keep):
    start = time.perf_counter()
    selected = bag.filter(keep).count().compute()
    return time.perf_counter() - start, selected


def main():
    ways = {"condengine": condengine.Condition(CONDITION).matches,
            "re": by_re, "pure Python": by_python}
    with LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address=None,
                      scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                      worker_dashboard_address="127.0.0.1:0",  # HTTP on loopback
                      silence_logs=logging.ERROR) as cluster, \
            Client(cluster) as client:
        client.wait_for_workers(WORKERS)
        bag = dask.bag.from_sequence(generated_lines(LINES),
                                     npartitions=WORKERS * 4).persist()
        for keep in ways.values():  # untimed: the workers import and warm up
            timed(bag, keep)
        selected = {}
        seconds = {name: [] for name in ways}
        for _ in range(REPEATS):
            for name, keep in ways.items():
                elapsed, count = timed(bag, keep)
                seconds[name].append(elapsed)
                selected.setdefault(name, set()).add(count)
    if len({frozenset(counts) for counts in selected.values()}) != 1 or \
            len(selected["condengine"]) != 1:
        raise SystemExit(f"the ways disagree: {selected}")
    print(f"{LINES} lines, {WORKERS} worker processes, {CONDITION!r} selects "
          f"{min(selected['condengine'])}; median of {REPEATS}")
    base = statistics.median(seconds["condengine"])
    for name in ways:
        median = statistics.median(seconds[name])
        print(f"{name:12} {LINES / median / WORKERS:12,.0f} lines/s per worker"
              f"   {median / base:5.2f} x condengine's time")


if __name__ == "__main__":
    main()
