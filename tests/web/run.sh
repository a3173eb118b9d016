#!/usr/bin/env bash
# Runs the page's browser tests: installs the pinned npm packages into WORK
# (npm ci, again only when the lock file changed; npm's cache under the
# user's cache folder, outside the repository), copies the tests beside them
# and runs them with node's test runner. Screenshots and the server's log go
# to WORK/artifacts.
# Usage: run.sh WORK CONDSERVE CONDGREP
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$1"
mkdir -p "$work/artifacts"
cp "$here/package.json" "$here/package-lock.json" "$here/.npmrc" "$work/"
stamp="$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$work/node_modules/.condengine-lock" 2>/dev/null)" != "$stamp" ]; then
  (cd "$work" &&
   PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error \
     --cache "${XDG_CACHE_HOME:-$HOME/.cache}/condengine-npm")
  echo "$stamp" >"$work/node_modules/.condengine-lock"
fi
cp "$here"/*.mjs "$work/"
cd "$work"
CONDSERVE="$2" CONDGREP="$3" ARTIFACTS="$work/artifacts" \
  exec node --test --test-reporter=spec page.test.mjs
