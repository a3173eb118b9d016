#!/usr/bin/env python3
"""Measures condgrep on the Linux kernel source tree, after checking that every
tool finds the same number of lines, in two tables:

speed: MiB/s of condgrep, ugrep's Boolean mode, a grep -i -F pipeline and an
  awk index(tolower($0), ...) program, on one thread and on all, printing
  every matching line.
floor: condgrep and ugrep as a fraction of the read floor at 1, 2, 4, 8 and
  all threads, printing every matching line and with -c. The floor is
  floor_reader (bench/FloorReader.cc): open, read into a reused 1 MiB buffer,
  close, over a ready-made list of the same files, on as many threads. It is
  run in turn with the tools, each time, so that each fraction is a median of
  paired ratios: 1.00 is as fast as only reading the files.

Usage: condgrep_bench.py [PATH_TO_condgrep] [RUNS] [--floor PATH] [--only TABLE]
                         [--corpus DIRECTORY]
The corpus comes from Debian's linux-source package, unpacked once into
$XDG_CACHE_HOME/condengine-bench (default ~/.cache/condengine-bench).
Exits with 1 when some counts differ or the floor did not read every file."""

import argparse
import functools
import glob
import os
import platform
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                     "condengine-bench")
CORES = os.cpu_count()
THREADS = (1, 2, 4, 8, 0)  # 0: all, each tool's own default (the floor: one per core)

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

# How a tool's output is counted: lines printed, or the sum of -c's counts.
COUNT_LINES = " | wc -l"
SUM_COUNTS = " | awk '{ s += $1 } END { print s + 0 }'"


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


def files_of(root):
    """The files condgrep searches under root, in the order it walks them:
    regular files in byte order of their names, hidden ones too, no symbolic
    links."""
    found = []
    entries = sorted(os.scandir(root), key=lambda entry: os.fsencode(entry.name))
    for entry in entries:
        if entry.is_symlink():
            continue
        if entry.is_dir(follow_symlinks=False):
            found.extend(files_of(entry.path))
        elif entry.is_file(follow_symlinks=False):
            found.append(entry.path)
    return found


def write_list(paths, directory):
    """The file list floor_reader reads: each path ended by a NUL."""
    list_path = os.path.join(directory, "files")
    with open(list_path, "wb") as out:
        for path in paths:
            out.write(os.fsencode(path) + b"\0")
    return list_path


def speed_tools(condgrep, root, condition, query, stages, awk_test, threads):
    """The commands of the speed table; threads 0 means each tool's own default."""
    grep_stages = ["grep -r -h -a -i -F " + " ".join("-e " + shlex.quote(w) for w in stages[0])
                   + " " + shlex.quote(root)]
    for stage in stages[1:]:
        invert = "-v " if stage[0] == "-v" else ""
        words = stage[1:] if invert else stage
        grep_stages.append("grep -a -i -F " + invert + " ".join("-e " + shlex.quote(w) for w in words))
    awk = ("find %s -type f -print0 | xargs -0 awk '{ l = tolower($0) } %s'"
           % (shlex.quote(root), awk_test))
    tools = {
        "condgrep": condgrep_command(condgrep, root, condition, threads, ""),
        "ugrep": ugrep_command(root, query, threads, ""),
    }
    if threads == 1:
        tools["grep pipeline"] = " | ".join(grep_stages)
        tools["awk"] = awk
    return {tool: command + COUNT_LINES for tool, command in tools.items()}


@functools.cache
def searches_everything(condgrep):
    """The option that makes condgrep search hidden files and those that
    ignore files exclude, as the other tools do; none for a condgrep that
    skips nothing."""
    usage = subprocess.run([condgrep, "--help"], capture_output=True, text=True).stdout
    return " -uu" if "--unrestricted" in usage else ""


def condgrep_command(condgrep, root, condition, threads, extra):
    jobs = " -j %d" % threads if threads else ""
    return "%s -a -h%s%s%s %s %s" % (condgrep, searches_everything(condgrep), jobs, extra,
                                     shlex.quote(condition), shlex.quote(root))


# Every tool reads the same files: grep -r and condgrep skip symbolic links met
# inside directories, so ugrep gets -p (no links) and -. (hidden files too),
# condgrep -uu (hidden files, and none skipped by ignore files); all treat
# binary files as text.
def ugrep_command(root, query, threads, extra):
    jobs = " -J %d" % threads if threads else ""
    return "ugrep -r -p -. -a -h -i -F%s%s --bool %s %s" % (jobs, extra, shlex.quote(query),
                                                           shlex.quote(root))


def floor_tools(condgrep, floor, list_path, root, condition, query, threads):
    """The commands of the floor table, the floor first."""
    return {
        "floor": "%s -j %d %s" % (floor, threads or CORES, shlex.quote(list_path)),
        "condgrep": condgrep_command(condgrep, root, condition, threads, "") + COUNT_LINES,
        "condgrep -c": condgrep_command(condgrep, root, condition, threads, " -c") + SUM_COUNTS,
        "ugrep": ugrep_command(root, query, threads, "") + COUNT_LINES,
        "ugrep -c": ugrep_command(root, query, threads, " -c") + SUM_COUNTS,
    }


def run_once(command):
    """Seconds, the last line of output and the peak memory in MiB of the
    command's first process (measured by GNU time, which runs it)."""
    with tempfile.NamedTemporaryFile("r", prefix="condgrep-bench-") as peak:
        start = time.perf_counter()
        result = subprocess.run(["bash", "-o", "pipefail", "-c", "LC_ALL=C /usr/bin/time -f %%M -o %s %s"
                                 % (peak.name, command)], stdout=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - start
        # grep's status 1 only says that no line was selected.
        if result.returncode not in (0, 1):
            sys.exit("failed (%d): %s" % (result.returncode, command))
        kib = peak.read().split()
    lines = result.stdout.strip().splitlines()
    return seconds, lines[-1] if lines else "", int(kib[-1]) / 1024 if kib else 0.0


def measure(tools, runs):
    """Runs the tools in turn, `runs` times: per tool the times, the output
    (its count) and the peak memory of each run."""
    results = {tool: {"seconds": [], "output": None, "peak": 0.0} for tool in tools}
    for _ in range(runs):
        for tool, command in tools.items():
            seconds, output, peak = run_once(command)
            result = results[tool]
            result["seconds"].append(seconds)
            result["output"] = output
            result["peak"] = max(result["peak"], peak)
    return results


def counts_agree(name, results, label):
    counts = {tool: result["output"] for tool, result in results.items()}
    if len(set(counts.values())) != 1:
        print("COUNTS DIFFER for %s%s: %s" % (name, label, counts))
        return False
    return True


def speed_table(condgrep, root, total, runs):
    print("\nspeed: MiB/s of corpus searched, every matching line printed, median of %d runs"
          % runs)
    print("| condition | threads | condgrep | ugrep | grep pipeline | awk | lines | condgrep / ugrep |")
    print("|---|---|---|---|---|---|---|---|")
    missed, agree = False, True
    for name, condition, query, stages, awk_test in CONDITIONS:
        for threads in (1, 0):
            results = measure(speed_tools(condgrep, root, condition, query, stages, awk_test,
                                          threads), runs)
            agree &= counts_agree(name, results, "")
            speed = {tool: total / 2**20 / statistics.median(result["seconds"])
                     for tool, result in results.items()}
            ratio = speed["condgrep"] / speed["ugrep"]
            missed |= ratio < 1.5
            cell = lambda tool: "%.0f" % speed[tool] if tool in speed else "-"
            print("| %s | %s | %s | %s | %s | %s | %s | %.2f |"
                  % (name, threads or "all", cell("condgrep"), cell("ugrep"),
                     cell("grep pipeline"), cell("awk"), results["condgrep"]["output"], ratio))
    print("target condgrep >= 1.5 x ugrep on every row: %s" % ("MISSED" if missed else "met"))
    return agree


def floor_table(condgrep, floor, list_path, root, files, total, runs):
    print("\nfloor: floor_reader's seconds, then each tool's speed as a fraction of the "
          "floor's (floor time / tool time, median of %d paired runs); lines: every "
          "matching line printed, -c: counts only; \"all\": each tool's default, the "
          "floor on %d threads" % (runs, CORES))
    print("| condition | threads | floor s | floor spread | condgrep lines | condgrep -c "
          "| ugrep lines | ugrep -c | condgrep / ugrep -c | condgrep peak MiB |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    expected = "files %d bytes %d failed 0" % (files, total)
    sound = True
    for name, condition, query, _, _ in CONDITIONS:
        for threads in THREADS:
            results = measure(floor_tools(condgrep, floor, list_path, root, condition, query,
                                          threads), runs)
            floor_result = results.pop("floor")
            if floor_result["output"] != expected:
                print("FLOOR READ %r, expected %r" % (floor_result["output"], expected))
                sound = False
            sound &= counts_agree(name, results, " (lines and -c)")
            floor_seconds = floor_result["seconds"]
            fraction = {tool: statistics.median(f / t for f, t in
                                                zip(floor_seconds, result["seconds"]))
                        for tool, result in results.items()}
            spread = (max(floor_seconds) - min(floor_seconds)) / statistics.median(floor_seconds)
            print("| %s | %s | %.3f | %.0f %% | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f |"
                  % (name, threads or "all", statistics.median(floor_seconds), 100 * spread,
                     fraction["condgrep"], fraction["condgrep -c"], fraction["ugrep"],
                     fraction["ugrep -c"], fraction["condgrep -c"] / fraction["ugrep -c"],
                     results["condgrep"]["peak"]))
    return sound


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("condgrep", nargs="?", default="build/tools/condgrep/condgrep")
    parser.add_argument("runs", nargs="?", type=int, default=5)
    parser.add_argument("--floor", help="floor_reader (default: beside condgrep's build)")
    parser.add_argument("--only", choices=("speed", "floor"))
    parser.add_argument("--corpus", help="the tree to search (default: the Linux tree)")
    args = parser.parse_args()
    condgrep = os.path.abspath(args.condgrep)
    floor = os.path.abspath(args.floor or os.path.join(os.path.dirname(condgrep), "..", "..",
                                                       "bench", "floor_reader"))
    root = os.path.abspath(args.corpus) if args.corpus else corpus()
    paths = files_of(root)
    total = sum(os.path.getsize(path) for path in paths)
    print("corpus: %s, %d files, %.1f MiB" % (root, len(paths), total / 2**20))
    print("machine: %s, %d cores" % (platform.machine(), CORES))
    subprocess.run("find %s -type f -print0 | xargs -0 cat > /dev/null" % shlex.quote(root),
                   shell=True, check=True)  # warm the page cache
    sound = True
    if args.only != "floor":
        sound &= speed_table(condgrep, root, total, args.runs)
    if args.only != "speed":
        if not os.access(floor, os.X_OK):
            sys.exit("no floor_reader at %s (build the benchmarks, or give --floor)" % floor)
        with tempfile.TemporaryDirectory(prefix="condgrep-bench-") as directory:
            sound &= floor_table(condgrep, floor, write_list(paths, directory), root,
                                 len(paths), total, args.runs)
    sys.exit(0 if sound else 1)


if __name__ == "__main__":
    main()
