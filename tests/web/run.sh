#!/usr/bin/env bash
# Runs the page's browser tests: the pinned npm packages installed into WORK
# (npm-install.sh), the tests copied beside them and run by node's test
# runner. Screenshots and the server's log go to WORK/artifacts.
# Usage: run.sh WORK CONDSERVE CONDGREP
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$1"
bash "$here/npm-install.sh" "$work"
mkdir -p "$work/artifacts"
cp "$here"/*.mjs "$work/"
cd "$work"
CONDSERVE="$2" CONDGREP="$3" ARTIFACTS="$work/artifacts" \
  exec node --test --test-reporter=spec page.test.mjs
