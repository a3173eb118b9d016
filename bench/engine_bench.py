#!/usr/bin/env python3
"""Runs the engine benchmarks in full and prints each median with the target
ratios. Usage: engine_bench.py [PATH_TO_condengine_bench] [REPETITIONS]"""

import json
import os
import platform
import subprocess
import sys

binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/condengine_bench"
repetitions = sys.argv[2] if len(sys.argv) > 2 else "9"
result = subprocess.run([binary, "--benchmark_format=json",
                         "--benchmark_repetitions=" + repetitions,
                         "--benchmark_report_aggregates_only=true"],
                        capture_output=True, text=True, check=True)
report = json.loads(result.stdout)
median = {}
engine_bytes = None
for bench in report["benchmarks"]:
    if bench.get("aggregate_name") == "median":
        median[bench["run_name"]] = bench["real_time"]
        engine_bytes = bench.get("engine_bytes", engine_bytes)

print("machine: %s, %d cores, %s" % (platform.processor() or platform.machine(),
                                      os.cpu_count(), report["context"].get("date", "")))
print("%-44s %12s" % ("benchmark (median)", "ns"))
for name, ns in median.items():
    print("%-44s %12.1f" % (name, ns))
if engine_bytes:
    print("one ConditionEngine: %d bytes" % engine_bytes)


def ratio(label, numerator, denominator, target, at_least):
    value = median[numerator] / median[denominator]
    met = value >= target if at_least else value <= target
    print("%-62s %8.3f  (target %s %g: %s)" % (label, value, ">=" if at_least else "<=",
                                               target, "met" if met else "MISSED"))


print()
for condition, words in (("OneWord", 1), ("FiveWords24Nodes", 5)):
    value = median["EnginePrepareExact/" + condition] / median["XapianParse/" + condition]
    print("%-62s %8.3f" % ("prepare+exact analysis, %d words / Xapian parse" % words, value))
ratio("prepare+exact analysis, 12 words / Xapian parse",
      "EnginePrepareExact/TwelveWords23Nodes", "XapianParse/TwelveWords23Nodes", 0.2, False)
ratio("module prepare / exact prepare, 5 words in 24 nodes",
      "ModulePrepare/FiveWords24Nodes", "EnginePrepareExact/FiveWords24Nodes", 50, True)
for condition in ("FiveWords24Nodes", "TwentyThreeNots"):
    ratio("module evaluate / compiled callable, " + condition,
          "ModuleEvaluateConstant/" + condition, "EngineEvaluateConstant/" + condition, 10, True)
    ratio("module evaluate / bit-mask lookup, " + condition,
          "ModuleEvaluateConstant/" + condition, "EngineEvaluateMask/" + condition, 100, True)
