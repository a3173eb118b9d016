#!/usr/bin/env bash
# Runs each fuzz target of build-fuzz/ for SECONDS (default 60) on a copy of
# its seed corpus; fails on any finding. Artifacts go to build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
mkdir -p build-fuzz/findings
for target in EngineFuzzer:engine KeyFuzzer:keys SearchFuzzer:search \
              WholeFileFuzzer:wholefile SqlFuzzer:sql IndexFuzzer:index \
              OptionsFuzzer:options ServerFuzzer:server LocalSocketFuzzer:local; do
  name=${target%%:*}
  corpus=build-fuzz/corpus-${target##*:}
  mkdir -p "$corpus"
  cp -n fuzz/corpus/${target##*:}/* "$corpus"/
  dict=()
  [ -f fuzz/${target##*:}.dict ] && dict=(-dict=fuzz/${target##*:}.dict)
  echo "fuzzing $name for ${seconds}s"
  if ! ./build-fuzz/fuzz/"$name" -max_total_time="$seconds" -max_len=600 "${dict[@]}" \
       -print_final_stats=1 -artifact_prefix=build-fuzz/findings/"$name"- "$corpus" \
       > build-fuzz/"$name".log 2>&1; then
    tail -n 40 build-fuzz/"$name".log
    echo "$name found a fault" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' build-fuzz/"$name".log || true
done
