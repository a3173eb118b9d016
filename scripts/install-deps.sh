#!/usr/bin/env bash
# Installs the Debian packages that are missing, of those the demonstration
# needs (--demo: its build tools only) or of everything the build, tests,
# Python package and benchmarks need (the default), plus any PACKAGE named.
# Needs root (or sudo) when something is missing.
# Usage: install-deps.sh [--demo] [PACKAGE]...
set -euo pipefail

demo_packages=(cmake ninja-build g++)
test_packages=(clang libclang-rt-dev binutils libgtest-dev libbenchmark-dev python3 dash
               clang-format pkg-config libxapian-dev libhyperscan-dev libxxhash-dev codesearch
               python3-dev pybind11-dev python3-pybind11 python3-pytest python3-venv
               python3-setuptools python3-wheel python3-build liburing-dev time ugrep
               libsqlite3-dev libpq-dev postgresql-15 python3-dask python3-distributed)
# The index benchmark's comparison with LMDB.
test_packages+=(python3-lmdb)
# condgrep's comparisons with ripgrep, and the shells its completions are
# tried in.
test_packages+=(ripgrep bash zsh fish)
# condserve: HTTP and JSON.
test_packages+=(libcpp-httplib-dev nlohmann-json3-dev)
# The search page's browser tests: headless chromium, driven from node. npm is
# a package of its own in Debian, but nodejs packages built elsewhere carry it
# (and conflict with Debian's): it is asked for only when there is no npm.
# A CJK font, so that the screenshots they leave show the text they test.
test_packages+=(chromium nodejs fonts-wqy-microhei)
command -v npm >/dev/null 2>&1 || test_packages+=(npm)
packages=("${demo_packages[@]}")
if [ "${1:-}" = --demo ]; then
  shift
else
  packages+=("${test_packages[@]}")
fi
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
