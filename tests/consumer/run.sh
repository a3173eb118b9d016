#!/usr/bin/env bash
# Builds the consumers (a C++ program, a C program, a program using the SQL
# library, a plugin with both libraries and its host) against the engine in
# the way named by $1, and runs them:
#   installed     install the project's build into a temporary prefix and
#                 find_package it
#   subdirectory  add_subdirectory of the source tree
#   fetchcontent  FetchContent of the source tree
#   pkg-config    compile by hand with the installed pkg-config file, in C++23
#   shared        build and install the shared library beside the static one,
#                 check its SONAME and exports, find_package and pkg-config it
# Usage: run.sh MODE SOURCE_DIR BUILD_DIR
set -euo pipefail
mode=$1 source=$2 build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
consumer=$source/tests/consumer
prefix=$work/prefix
version=$(tr -d '[:space:]' <"$source/VERSION")
expected="true never $version $version"
expected_sql="(instr(lower(line), ?1) > 0 AND (NOT instr(lower(line), ?2) > 0)) phone mary \
| condition refused: unbalanced parentheses at column 11"

fail() { echo "$*"; exit 1; }

install_build() {  # build directory
  cmake --install "$1" --prefix "$prefix" >/dev/null
}

build_library() {  # build directory, then extra CMake arguments
  local dir=$1
  shift
  cmake -S "$source" -B "$dir" -G Ninja -DCONDENGINE_BUILD_TESTS=OFF \
    -DCONDENGINE_BUILD_DEMO=OFF -DCONDENGINE_BUILD_TOOLS=OFF \
    -DCONDENGINE_BUILD_BENCHMARKS=OFF -DCONDENGINE_BUILD_PYTHON=OFF \
    -DCONDENGINE_INSTALL=ON "$@" >/dev/null
  cmake --build "$dir" >/dev/null
}

# Configures and builds the consumers in $1 with further CMake arguments.
build_consumers() {
  local dir=$1
  shift
  cmake -S "$consumer" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" >/dev/null
}

run_consumers() {  # directory holding consumer, c_consumer, sql_consumer, plugin_host
  local output
  output=$("$1/consumer")
  [ "$output" = "$expected" ] || fail "consumer: unexpected output: $output"
  output=$("$1/c_consumer")
  [ "$output" = "true ( b and( c or d ))" ] || fail "c_consumer: unexpected output: $output"
  output=$("$1/sql_consumer")
  [ "$output" = "$expected_sql" ] || fail "sql_consumer: unexpected output: $output"
  if [ -e "$1/plugin_host" ]; then
    output=$("$1/plugin_host")
    [ "$output" = "2 -1 3" ] || fail "plugin_host: unexpected output: $output"
  fi
}

# The C++ and C programs compiled by hand with the pkg-config file; $1 says
# whether the library is linked statically.
build_with_pkg_config() {
  local dir=$work/pkg-config-$1 static=()
  [ "$1" = static ] && static=(--static)
  mkdir -p "$dir"
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
  # A consumer may build with a later standard than the library's.
  # shellcheck disable=SC2046
  c++ -std=c++23 "$consumer/main.cc" -o "$dir/consumer" $(pkg-config --cflags --libs condengine)
  # shellcheck disable=SC2046
  cc -std=c11 "$consumer/CConsumer.c" -o "$dir/c_consumer" \
    $(pkg-config --cflags --libs "${static[@]}" condengine)
  # shellcheck disable=SC2046
  c++ -std=c++20 "$consumer/SqlConsumer.cc" -o "$dir/sql_consumer" \
    $(pkg-config --cflags --libs "${static[@]}" condengine-sql)
  echo "$dir"
}

needs_shared_library() {  # program, yes or no
  local found=no
  readelf -d "$1" | grep -q 'NEEDED.*libcondengine\.so' && found=yes
  [ "$found" = "$2" ] || fail "$1: needs libcondengine.so: $found, expected $2"
}

check_shared_library() {
  local library=$prefix/lib/libcondengine.so
  readelf -d "$library" | grep -q "SONAME.*\[libcondengine\.so\.${version%%.*}\]" ||
    fail "SONAME: $(readelf -d "$library" | grep SONAME)"
  local exports
  exports=$(nm -D --defined-only "$library" | awk '$2 ~ /[TDBRV]/ {print $3}' | c++filt)
  for public in 'condengine::ConditionEngine::Prepare(' 'condengine::PrepareCondition(' \
                'condengine::ConditionStatus' 'condengine::Refusal::Message()' \
                'condengine_create' 'condengine_evaluate'; do
    grep -qF "$public" <<<"$exports" || fail "not exported: $public"
  done
  # Only the public interface: no internal routine, nothing of the
  # standard library.
  local others
  others=$(grep -vE '^(condengine::(ConditionEngine|PreparedView|Refusal|ConditionSet)::|condengine::(InitCondEngine|NormalizeCondition|LowerCaseText|PrepareCondition|EvaluateCondition|QuoteWord|ConditionStatus|LastLetter|WordTable|RequiredWord)\b|condengine_)' \
             <<<"$exports" || true)
  [ -z "$others" ] || fail "exported beyond the public interface: $others"
}

case $mode in
  installed)
    install_build "$build"
    build_consumers "$work/build" -DCMAKE_PREFIX_PATH="$prefix"
    run_consumers "$work/build"
    ;;
  subdirectory)
    build_consumers "$work/build" -DCONDENGINE_SOURCE_DIR="$source"
    run_consumers "$work/build"
    [ -e "$work/build/condengine/tests" ] && fail "tests were configured in a subproject"
    ;;
  fetchcontent)
    build_consumers "$work/build" -DCONDENGINE_SOURCE_DIR="$source" -DCONDENGINE_FETCH=ON
    run_consumers "$work/build"
    ;;
  pkg-config)
    install_build "$build"
    # The build under test may be the shared one.
    LD_LIBRARY_PATH=$prefix/lib run_consumers "$(build_with_pkg_config static)"
    ;;
  shared)
    build_library "$work/static" -DCONDENGINE_SHARED=OFF
    build_library "$work/shared" -DCONDENGINE_SHARED=ON
    install_build "$work/static"
    install_build "$work/shared"
    check_shared_library
    build_consumers "$work/build-shared" -DCMAKE_PREFIX_PATH="$prefix" -DCondEngine_SHARED=ON
    needs_shared_library "$work/build-shared/consumer" yes
    needs_shared_library "$work/build-shared/sql_consumer" yes
    run_consumers "$work/build-shared"
    build_consumers "$work/build-static" -DCMAKE_PREFIX_PATH="$prefix"
    needs_shared_library "$work/build-static/consumer" no
    needs_shared_library "$work/build-static/sql_consumer" no
    run_consumers "$work/build-static"
    dir=$(build_with_pkg_config shared)
    needs_shared_library "$dir/consumer" yes
    needs_shared_library "$dir/sql_consumer" yes
    LD_LIBRARY_PATH=$prefix/lib run_consumers "$dir"
    ;;
  *) fail "unknown mode: $mode" ;;
esac
echo "consumer ($mode): $expected"
