#!/usr/bin/env bash
# Installs the package with pip into a new virtual environment (the system's
# Python, its site packages visible, no package index) and runs the package's
# tests against the installed module, from outside the source tree.
# Usage: pip_install.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
# pip builds in the source folder; a copy keeps the tree clean.
cp -r "$source/python" "$work/python"
cp "$source/VERSION" "$work/VERSION"
ln -s "$source/CMakeLists.txt" "$source/engine" "$source/capi" "$source/cmake" "$source/LICENSE" "$work/"
(cd "$work/python" && "$work/venv/bin/pip" install -q --no-index --no-build-isolation .)
cd "$work"
module=$("$work/venv/bin/python" -c 'import condengine; print(condengine.__file__)')
case $module in
  "$work/venv/"*) ;;
  *) echo "imported from $module, not from the environment"; exit 1 ;;
esac
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$source/python/tests"
