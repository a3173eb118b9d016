#!/usr/bin/env bash
# Installs the package with pip into a new virtual environment (the system's
# Python, its site packages visible, no package index) and runs the package's
# tests against the installed module, from outside the source tree. What is
# installed is named by MODE:
#   tree   the repository's root (`pip install .`), from a copy of the tree
#          that is read-only (mounted so where that can be done, and without
#          write permission) and must be left exactly as it was
#   sdist  the source distribution, made from a copy of the tree, which is
#          removed before the install: the archive must build on its own
# Usage: pip_install.sh SOURCE_DIR [MODE]
set -euo pipefail
source=$1 mode=${2:-tree}
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
version=$(tr -d '[:space:]' <"$source/VERSION")

fail() { echo "$*"; exit 1; }

mkdir "$work/tree"
tar -C "$source" --exclude='./build*' --exclude=./.git --exclude='*.egg-info' -cf - . |
  tar -C "$work/tree" -xf -
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
pip=("$work/venv/bin/pip" install -q --no-index --no-build-isolation)

case $mode in
  tree)
    chmod -R a-w "$work/tree"
    listing() { (cd "$work/tree" && find . -printf '%p %y %s %T@ %m\n' | sort); }
    before=$(listing)
    # Root writes through permissions: a read-only bind mount of its own
    # stops it, where the kernel lets this user make one.
    if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
      unshare -m sh -c 'mount --bind -o ro "$1" "$1" && shift && exec "$@"' sh \
        "$work/tree" "${pip[@]}" "$work/tree"
    else
      "${pip[@]}" "$work/tree"
    fi
    [ "$(listing)" = "$before" ] || fail "the build wrote into the source tree:
$(diff <(echo "$before") <(listing) | head -n 20)"
    ;;
  sdist)
    /usr/bin/python3 -m build --sdist --no-isolation --outdir "$work/dist" "$work/tree" \
      >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the sdist was not built"; }
    rm -rf "$work/tree"
    package=$work/dist/condengine-$version.tar.gz
    [ -f "$package" ] || fail "no $package among: $(ls "$work/dist")"
    members=$(tar -tzf "$package")
    for needed in engine/include/condengine/ConditionSet.h CMakeLists.txt VERSION LICENSE \
                  setup.py pyproject.toml python/module.cc python/condengine/_condengine.pyi; do
      grep -qx "condengine-$version/$needed" <<<"$members" || fail "the sdist lacks $needed"
    done
    [ -z "$(tar -tvzf "$package" | grep '^[lh]' || true)" ] || fail "the sdist holds links"
    (cd "$work" && "${pip[@]}" "$package")
    ;;
  *) fail "unknown mode: $mode" ;;
esac

cd "$work"
module=$("$work/venv/bin/python" -c 'import condengine; print(condengine.__file__)')
case $module in
  "$work/venv/"*) ;;
  *) fail "imported from $module, not from the environment" ;;
esac
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$source/python/tests"
