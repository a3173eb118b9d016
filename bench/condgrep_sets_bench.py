#!/usr/bin/env python3
"""condgrep with 1, 100, 1,000 and 10,000 conditions at once (-f FILE) on the
Linux source tree, against one condition, and against ugrep's Boolean mode
given the same conditions joined by "|", after checking that both select the
same number of lines; and condgrep counting the lines (-c) instead of printing
them, against one condition counted. A large set's database is compiled
once and then loaded from condgrep's cache, as a set searched again is; the
last column counts once more with compiling anew. A last line measures a
set as large whose words stand on no line: the matcher's scan alone.

The conditions come from the corpus's own vocabulary: identifiers counted in
a sample of its files, split into rare and common ones, combined as
"A and B" (two identifiers seen on one line), "RARE or RARE" and
"(RARE or RARE) and not COMMON", so that most conditions have a required
word and none holds in a line without words.

Usage: condgrep_sets_bench.py [PATH_TO_condgrep] [RUNS]"""

import collections
import os
import random
import re
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import condgrep_bench  # noqa: E402  (the corpus and its size)

CONDGREP = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/tools/condgrep/condgrep")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
SIZES = [1, 100, 1000, 10000]


def vocabulary(root, rng):
    """Identifiers by how many sampled files hold them, and pairs of them
    that stand on one line."""
    paths = []
    for directory, _, names in os.walk(root):
        paths += [os.path.join(directory, n) for n in names if n.endswith((".c", ".h"))]
    counts = collections.Counter()
    lines = []
    for path in rng.sample(paths, min(3000, len(paths))):
        with open(path, "rb") as f:
            text = f.read().lower().decode("latin-1")
        # Sorted: the order of a set of strings changes from run to run.
        counts.update(sorted(set(re.findall(r"[a-z_][a-z0-9_]{5,}", text))))
        lines += rng.sample(text.splitlines(), min(5, text.count("\n")))
    common = [w for w, _ in counts.most_common(300)]
    rare = [w for w, c in counts.items() if 2 <= c <= 5]
    pairs = []  # one word of each rare, the other anything on its line
    for line in lines:
        words = re.findall(r"[a-z_][a-z0-9_]{5,}", line)
        scarce = [w for w in words if counts[w] <= 5]
        others = [w for w in words if w not in scarce[:1]]
        if scarce and others:
            pairs.append((scarce[0], rng.choice(others)))
    return common, rare, pairs


def conditions(common, rare, pairs, count, rng):
    """Mostly conjunctions of words seen together on a line, some of two
    rare words or'ed, some with a common word excluded."""
    made = []
    for i in range(count):
        kind = i % 10
        if kind < 7:
            a, b = rng.choice(pairs)
            made.append(("%s and %s" % (a, b), "%s %s" % (a, b)))
        elif kind < 9:
            a, b = rng.sample(rare, 2)
            made.append(("%s or %s" % (a, b), "%s|%s" % (a, b)))
        else:
            a, b, c = rng.choice(rare), rng.choice(rare), rng.choice(common)
            made.append(("(%s or %s) and not %s" % (a, b, c), "(%s|%s) -%s" % (a, b, c)))
    return made


def absent(count, rng):
    """Conditions "A and B" of made-up words that stand on no line of the
    corpus: each is indexed by one word, as most of the generated sets'
    conditions are, and none is ever a candidate, so a search does the
    matcher's scan and nothing else."""
    letters = "bcdfghjklmnpqrstvwxz"
    word = lambda: "q" + "".join(rng.choice(letters) for _ in range(9))
    return ["%s and %s" % (word(), word()) for _ in range(count)]


def measure(argv, cache="", runs=None):
    """Median seconds of RUNS runs, and the number of lines printed; condgrep
    keeps large sets' databases in `cache` ("": none)."""
    times, count = [], None
    for _ in range(runs or RUNS):
        start = time.perf_counter()
        process = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                   env=dict(os.environ, LC_ALL="C", CONDGREP_CACHE=cache))
        count = 0
        for chunk in iter(lambda: process.stdout.read(1 << 20), b""):
            count += chunk.count(b"\n")
        process.wait()
        times.append(time.perf_counter() - start)
    return statistics.median(times), count


# The longest single argument the system takes (MAX_ARG_STRLEN): ugrep's
# Boolean query must be one.
LONGEST_ARGUMENT = 32 * 4096 - 1
# ugrep's Boolean mode slows to about 10 MiB/s with a hundred conditions
# joined; beyond that a run would take many minutes.
UGREP_MOST = 100


def main():
    root = condgrep_bench.corpus()
    paths = condgrep_bench.files_of(root)
    total, files = sum(os.path.getsize(p) for p in paths), len(paths)
    rng = random.Random(2026)
    common, rare, pairs = vocabulary(root, rng)
    print("corpus: %s, %d files, %.1f MiB; vocabulary: %d common, %d rare identifiers, "
          "%d pairs seen on one line" % (root, files, total / 2**20, len(common), len(rare),
                                         len(pairs)))
    print("machine: %d cores; median of %d runs; MiB/s of corpus searched, all threads"
          % (os.cpu_count(), RUNS))
    subprocess.run("find %s -type f -print0 | xargs -0 cat > /dev/null" % shlex.quote(root),
                   shell=True, check=True)
    every = conditions(common, rare, pairs, max(SIZES), rng)
    print("| conditions | condgrep | of one condition | ugrep | condgrep / ugrep | lines "
          "| condgrep -c | of one condition -c | -c, compiling anew |")
    print("|---|---|---|---|---|---|---|---|---|")
    one = one_counted = None
    with tempfile.TemporaryDirectory() as work:
        for size in SIZES:
            chosen = every[:size]
            path = os.path.join(work, "conditions-%d" % size)
            with open(path, "w") as f:
                f.write("\n".join(c for c, _ in chosen) + "\n")
            # The database is compiled once and then taken from the cache, as
            # a set searched again would be; one run without the cache says
            # what compiling costs.
            cache = os.path.join(work, "cache")
            counting = [CONDGREP, "-a", "-h", "-uu", "-c", "-f", path, root]
            anew = measure(counting, "", 1)[0]
            measure(counting, cache, 1)
            mine = measure([CONDGREP, "-a", "-h", "-uu", "-f", path, root], cache)
            counted = measure(counting, cache)
            query = "|".join("(%s)" % q for _, q in chosen)
            theirs = None
            if len(query) <= LONGEST_ARGUMENT and size <= UGREP_MOST:
                theirs = measure(["ugrep", "-r", "-p", "-.", "-a", "-h", "-i", "-F", "--bool",
                                  query, root])
            speed = total / 2**20 / mine[0]
            one = one or speed
            counted_speed = total / 2**20 / counted[0]
            one_counted = one_counted or counted_speed
            if theirs is None:
                ugrep, ratio, note = "-", "-", " (not run with ugrep)"
            else:
                ugrep = "%.0f" % (total / 2**20 / theirs[0])
                ratio = "%.2f" % (theirs[0] / mine[0])
                note = "" if mine[1] == theirs[1] else " (ugrep: %d lines)" % theirs[1]
            print("| %d | %.0f | %.2f | %s | %s | %d%s | %.0f | %.2f | %.0f |"
                  % (size, speed, speed / one, ugrep, ratio, mine[1], note, counted_speed,
                     counted_speed / one_counted, total / 2**20 / anew))
        # The floor: a set as large whose words are on no line costs the
        # matcher's scan alone.
        path = os.path.join(work, "absent")
        with open(path, "w") as f:
            f.write("\n".join(absent(max(SIZES), rng)) + "\n")
        counting = [CONDGREP, "-a", "-h", "-uu", "-c", "-f", path, root]
        measure(counting, cache, 1)
        seconds, _ = measure(counting, cache)
        selected = subprocess.run(counting, stdout=subprocess.PIPE, check=False,
                                  env=dict(os.environ, CONDGREP_CACHE=cache)).stdout
        if any(line.strip() != b"0" for line in selected.splitlines()):
            sys.exit("a made-up word stands on a line of the corpus")
        print("\n%d conditions of words on no line, -c: %.0f MiB/s, %.2f of one condition"
              % (max(SIZES), total / 2**20 / seconds, total / 2**20 / seconds / one_counted))


if __name__ == "__main__":
    main()
