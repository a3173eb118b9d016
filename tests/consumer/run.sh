#!/usr/bin/env bash
# Builds the consumer program against the engine in the way named by $1:
#   installed     install the project into a temporary prefix and find_package it
#   subdirectory  add_subdirectory of the source tree
#   pkg-config    compile by hand with the installed pkg-config file
# Usage: run.sh MODE SOURCE_DIR BUILD_DIR
set -euo pipefail
mode=$1 source=$2 build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
consumer=$source/tests/consumer

install_project() {
  cmake --install "$build" --prefix "$work/prefix" >/dev/null
}

case $mode in
  installed)
    install_project
    cmake -S "$consumer" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
    ;;
  subdirectory)
    cmake -S "$consumer" -B "$work/build" -G Ninja -DCONDENGINE_SOURCE_DIR="$source" >/dev/null
    ;;
  pkg-config)
    install_project
    mkdir -p "$work/build"
    export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
    # shellcheck disable=SC2046
    c++ "$consumer/main.cc" -o "$work/build/consumer" $(pkg-config --cflags --libs condengine)
    ;;
esac
[ "$mode" = pkg-config ] || cmake --build "$work/build" >/dev/null
output=$("$work/build/consumer")
[ "$output" = "true never" ] || { echo "unexpected output: $output"; exit 1; }
if [ "$mode" = subdirectory ] && [ -e "$work/build/condengine/tests" ]; then
  echo "tests were configured in a subproject"; exit 1
fi
echo "consumer ($mode): $output"
