#!/usr/bin/env bash
# Installs the pinned npm packages of tests/web (puppeteer-core, axe-core)
# into WORK/node_modules with npm ci, again only when the lock file changed.
# npm's cache lives under the user's cache folder, outside the repository.
# Usage: npm-install.sh WORK
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$1"
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/.npmrc" "$work/"
stamp="$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$work/node_modules/.condengine-lock" 2>/dev/null)" != "$stamp" ]; then
  (cd "$work" &&
   PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error \
     --cache "${XDG_CACHE_HOME:-$HOME/.cache}/condengine-npm")
  echo "$stamp" >"$work/node_modules/.condengine-lock"
fi
