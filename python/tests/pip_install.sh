#!/usr/bin/env bash
# Installs the package with pip into a new virtual environment (the system's
# Python, its site packages visible, no package index) and runs the package's
# tests against the installed module, from outside the source tree. What is
# installed is named by MODE:
#   tree   the package folder, beside the parts of the project it builds from
#   sdist  the source distribution, made from a copy of the tree, which is
#          removed before the install: the archive must build on its own
# Usage: pip_install.sh SOURCE_DIR [MODE]
set -euo pipefail
source=$1 mode=${2:-tree}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(tr -d '[:space:]' <"$source/VERSION")

fail() { echo "$*"; exit 1; }

# pip and build write into the folder they build from; copies keep the tree
# clean.
case $mode in
  tree)
    cp -r "$source/python" "$work/python"
    cp "$source/VERSION" "$work/VERSION"
    ln -s "$source/CMakeLists.txt" "$source/engine" "$source/cmake" "$source/LICENSE" "$work/"
    package=$work/python
    ;;
  sdist)
    mkdir "$work/tree"
    tar -C "$source" --exclude='./build*' --exclude=./.git --exclude='*.egg-info' -cf - . |
      tar -C "$work/tree" -xf -
    /usr/bin/python3 -m build --sdist --no-isolation --outdir "$work/dist" "$work/tree/python" \
      >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the sdist was not built"; }
    rm -rf "$work/tree"
    package=$work/dist/condengine-$version.tar.gz
    [ -f "$package" ] || fail "no $package among: $(ls "$work/dist")"
    members=$(tar -tzf "$package")
    for needed in condengine-source/engine/include/condengine/ConditionSet.h \
                  condengine-source/CMakeLists.txt condengine-source/VERSION \
                  condengine-source/LICENSE setup.py condengine/_condengine.pyi; do
      grep -qx "condengine-$version/$needed" <<<"$members" || fail "the sdist lacks $needed"
    done
    [ -z "$(tar -tvzf "$package" | grep '^[lh]' || true)" ] || fail "the sdist holds links"
    ;;
  *) fail "unknown mode: $mode" ;;
esac

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
(cd "$work" && "$work/venv/bin/pip" install -q --no-index --no-build-isolation "$package")
cd "$work"
module=$("$work/venv/bin/python" -c 'import condengine; print(condengine.__file__)')
case $module in
  "$work/venv/"*) ;;
  *) fail "imported from $module, not from the environment" ;;
esac
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$source/python/tests"
